// Replies that come up short: a fixed-size IN data phase or vendor read that delivers fewer bytes
// than the reply needs fails at its site and hands the caller none of what came; the template list,
// whose length varies, passes the count up instead. Either way the next exchange starts in step.
#include <functional>
#include <set>

#include "ExtendedError.h"
#include "SensorLinkRig.h"
#include "ServiceSensorCommand.h"

using linktest::Rig;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using Bytes = std::vector<uint8_t>;

namespace {

// The fill shows whether a member wrote its output; kUntouched shows whether it set the extended
// error.
constexpr uint8_t kFill = 0xEE;
constexpr ULONG kUntouched = 0xDEADBEEF;
constexpr ULONG kShortDataIn = 0xE0040018;  // data-phase site, ERROR_BAD_LENGTH

struct ShortRow {
  const char* name;
  ULONG replyLength;
  // This is the nth bulk IN on 0x81 that gets truncated. It is 2 for the secure match, where the
  // nonce's status reply comes first.
  uint64_t dataIn;  // which bulk IN of the member is the data phase
  // Runs the member into `out` (filled by the caller, or as the member's contract says).
  std::function<NTSTATUS(CSensorCommand&, CServiceSensorCommand&, Bytes&, ULONG*)> call;
  std::function<void(simsensor::SimSensor&)> prepare;  // makes the reply's bytes differ from the fill
  // Members that zero their output leave zeros rather than the fill after a short reply.
  bool zeroedFirst = false;                            // the member zeroes its output before the read
};

std::vector<ShortRow> fixedReplies() {
  auto outcome = [](uint16_t code) {
    // Gives the sensor's next reply to this command the outcome 0x21, so its bytes differ from the
    // fill.
    return [code](simsensor::SimSensor& s) { s.faults().nextOutcome(code, 0x21); };
  };
  const Bytes nonce(32, 0x4E);
  return {
      {"capture status", 5, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) {
         return c.GetCaptureStatus(2, out.data(), 5, e);
       },
       [](simsensor::SimSensor& s) { s.faults().captureStatuses({3}); }},
      {"sample check", 9, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) { return c.CheckSample(2, out.data(), 9, e); },
       outcome(0x0845)},
      {"duplicate check", 34, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) {
         return c.CheckDuplicate(0, out.data(), 34, e);
       },
       outcome(0x1045)},
      {"match", 42, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) { return c.Match(out.data(), 42, e); },
       outcome(0x2245)},
      {"match, extended length", 62, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) { return c.Match(out.data(), 62, e); },
       outcome(0x2245)},
      {"secure enrolment begin", 32, 1,
       [](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) {
         return c.SecureEnrollBegin(3, out.data(), 32, e);
       },
       nullptr},
      {"secure match", 74, 2,  // the nonce's status comes first
       [nonce](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) {
         return c.SecureMatch(nonce.data(), 32, out.data(), 74, e);
       },
       outcome(0x0C45)},
      {"secure match, extended length", 94, 2,
       [nonce](CSensorCommand& c, CServiceSensorCommand&, Bytes& out, ULONG* e) {
         return c.SecureMatch(nonce.data(), 32, out.data(), 94, e);
       },
       outcome(0x0C45)},
      {"sensor id", 32, 1,
       [](CSensorCommand&, CServiceSensorCommand& s, Bytes& out, ULONG* e) { return s.ReadSensorId(out.data(), 32, e); },
       nullptr},
      {"sensor parameters", 2, 1,
       [](CSensorCommand&, CServiceSensorCommand& s, Bytes& out, ULONG* e) {
         return s.ReadSensorParameters(out.data(), e);
       },
       nullptr, true},
      {"operating mode", 1, 1,
       [](CSensorCommand&, CServiceSensorCommand& s, Bytes& out, ULONG* e) { return s.ReadOperatingMode(out.data(), e); },
       nullptr},
  };
}

TEST(ShortReply, FixedSizeRepliesFailAtTheDataPhaseAndLeaveTheOutputAlone) {
  for (const ShortRow& row : fixedReplies()) {
    const ULONG n = row.replyLength;
    // The set drops duplicates. For the one-byte mode read, {0, 1, 0, 1} becomes {0, 1}.
    for (ULONG delivered : std::set<ULONG>{0, 1, n - 1, n}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(delivered) + " of " + std::to_string(n));
      Rig rig;
      rig.link();
      CServiceSensorCommand service(rig.transport.get());
      if (row.prepare) row.prepare(rig.sim());
      // Only the data phase is cut short; the command block and the status phase run normally.
      rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(row.dataIn),
                              UsbFaultAction::truncateTo(delivered));
      Bytes out(n, kFill);
      ULONG ext = kUntouched;
      const NTSTATUS result = row.call(*rig.command, service, out, &ext);
      const std::string data = "IN" + std::to_string(n);
      if (delivered == n) {
        EXPECT_EQ(result, STATUS_SUCCESS);
        EXPECT_EQ(ext, kUntouched);
        EXPECT_NE(out, Bytes(n, kFill)) << "the whole reply is handed over";
        // A whole reply needs no endpoint reset.
        EXPECT_EQ(rig.phases().find("RESET"), std::string::npos);
      } else {
        EXPECT_EQ(result, STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(ext, kShortDataIn);
        EXPECT_EQ(out, Bytes(n, row.zeroedFirst ? 0 : kFill)) << "none of the short reply";
        const std::string phases = rig.phases();
        // The exchange must end with the data phase and then " RESET81", which is eight
        // characters. For n = 32 the tail is "IN32 RESET81", with no status phase after it.
        EXPECT_EQ(phases.substr(phases.size() - (data.size() + 8)), data + " RESET81")
            << "the data phase ends the exchange: " << phases;
      }
      // Whatever the sensor still owed went with the reset: the next exchange is whole.
      rig.clearLogs();
      // A mode read straight afterwards gets its full reply, the model's mode 1, with nothing left
      // over from the cut exchange.
      UCHAR mode = 0xFF;
      ASSERT_EQ(service.ReadOperatingMode(&mode, nullptr), STATUS_SUCCESS);
      EXPECT_EQ(mode, 1);
      EXPECT_TRUE(rig.sim().log().violations().empty());
    }
  }
}

TEST(ShortReply, TemplateListPassesTheCountUpAndKeepsTheRest) {
  const ULONG n = 350;
  for (ULONG delivered : std::set<ULONG>{0, 1, n - 1, n}) {
    SCOPED_TRACE(delivered);
    Rig rig;
    rig.link();
    // Every slot is filled, so the list has non-zero bytes that can be told apart from the fill.
    rig.sim().editState([](simsensor::SimState& s) {
      for (auto& slot : s.flash.slots) {
        slot.used = true;
        slot.kind = 2;
        slot.subfactor = 7;
        slot.identity.fill(0x31);
      }
    });
    rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1), UsbFaultAction::truncateTo(delivered));
    Bytes out(n, kFill);
    ULONG ext = kUntouched;
    ULONG transferred = kUntouched;
    // A short template list still succeeds and reports how many bytes came, without setting an
    // extended error.
    ASSERT_EQ(rig.command->ReadTemplateList(out.data(), n, &ext, &transferred), STATUS_SUCCESS);
    EXPECT_EQ(ext, kUntouched);
    EXPECT_EQ(transferred, delivered);
    EXPECT_EQ(rig.phases(), "OUT12 IN350 IN5") << "the status phase follows as usual";
    Bytes full(n, 0);
    // The 350 bytes are ten 35-byte entries. Here each entry reads 1, then the kind 2, then the
    // subfactor 7, then 32 identity bytes of 0x31.
    for (size_t i = 0; i < 10; ++i) {
      full[i * 35] = 1;
      full[i * 35 + 1] = 2;
      full[i * 35 + 2] = 7;
      std::fill_n(full.begin() + static_cast<std::ptrdiff_t>(i * 35 + 3), 32, 0x31);
    }
    // The delivered prefix matches the list, and the bytes past it keep the fill.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + delivered), Bytes(full.begin(), full.begin() + delivered));
    EXPECT_EQ(Bytes(out.begin() + delivered, out.end()), Bytes(n - delivered, kFill)) << "past the count: as it was";
  }
}

TEST(ShortReply, VendorReadsMustComeWhole) {
  for (size_t delivered : {0u, 1u, 7u, 8u}) {
    SCOPED_TRACE(delivered);
    Rig rig;
    rig.link();
    rig.sim().editState([](simsensor::SimState& s) { s.config.block12 = {1, 2, 3, 4, 5, 6, 7, 8}; });
    rig.port().faults().arm(UsbFaultMatch::onControl(0x07), FaultRule::nth(1), UsbFaultAction::truncateTo(delivered));
    Bytes block(8, kFill);
    // This reads block 12 directly with the same setup the info-block fallback uses.
    const NTSTATUS result = rig.command->ControlTransfer(0xC0, 0x07, 12, 0, 8, block.data(), 8);
    if (delivered == 8) {
      EXPECT_EQ(result, STATUS_SUCCESS);
      EXPECT_EQ(block, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    } else {
      EXPECT_EQ(result, STATUS_INFO_LENGTH_MISMATCH);
      // A short vendor read leaves zeros, not the partial bytes.
      EXPECT_EQ(block, Bytes(8, 0)) << "none of the short reply";
    }
  }
  // A register read of the flash sequence that brings nothing is a failed read: the marker is not
  // set, and nothing is written.
  Rig rig;
  rig.link();
  CServiceSensorCommand service(rig.transport.get());
  // The second vendor read, of the second marker byte, returns nothing. It counts as failed, so
  // the marker is not set and no write follows.
  rig.port().faults().arm(UsbFaultMatch::onControl(0x41), FaultRule::nth(2), UsbFaultAction::truncateTo(0));
  EXPECT_EQ(service.SetFlashMarker(), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_TRUE(rig.sim().log().vendorRequests(0x40).empty());
}

}  // namespace
