// The command set against the simulated sensor: the block every member puts on the wire, its data
// phase, its result for a status byte of 0 and for a refusal, the argument checks, the
// console-session flag, the restart, and the edge cases of capture status, match and secure match.
#include <functional>

#include "ExtendedError.h"
#include "SensorLinkRig.h"
#include "platform/console_session.h"

using linktest::block;
using linktest::Rig;
using platform::test::ConsoleLockState;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;
using Bytes = std::vector<uint8_t>;

namespace {

// Sentinel written into the extended-error slot before each call, so the table test can tell a
// member that set no extended error from one that wrote 0.
constexpr ULONG kUntouched = 0xDEADBEEF;

// Gives 32 bytes counting up from 0xC0 (0xC0 to 0xDF). They are the identity sent by both enrol
// commits and stored in slot 1 for the template-list read.
Bytes identity() {
  Bytes id(32);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xC0 + i);
  return id;
}

// Each test starts with a reset console session and an empty platform fault table, so a lock state
// or armed failure cannot leak from an earlier test. TearDown fails the test if any answer from
// the session query was left unfreed by the code under test.
class CommandSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::consoleSession().reset();
    platform::test::faults().clear();
  }
  void TearDown() override {
    EXPECT_EQ(platform::test::consoleSession().outstandingAnswers(), 0u) << "every session answer is freed";
    platform::test::consoleSession().reset();
  }
};

// Describes one command-set member once. The table test runs it twice: first with status byte 0,
// then with `refused` refused by the sensor.
struct Row {
  const char* name;
  // Runs the member; `reply` receives what it handed back.
  std::function<NTSTATUS(CSensorCommand&, ULONG*, Bytes*)> call;
  std::vector<Bytes> blocks;  // on the wire, in order
  // These are the USB transfers as the rig records them. For example, "OUT12 IN5" is the 12-byte
  // command block out, then the 5-byte status in.
  const char* phases;
  Bytes sent;                 // the OUT data of the first exchange, if any
  uint16_t refused;           // the code the sensor refuses in the second run
  // The expected extended error on a judged refusal is this value in the high word with 0x17 in
  // the low word.
  ULONG judgedSite;           // 0: the status byte is not judged
  // Runs on the simulated sensor after the link is up and before the member is called. Null means
  // nothing to set up.
  std::function<void(simsensor::SimSensor&)> prepare;
  std::function<Bytes(Rig&)> reply;  // expected reply; null: none
};

// Each command block puts its code low byte first (0x0645 becomes 0x45, 0x06), then the argument
// in byte 2 and the console flag in byte 3. Bytes 10 and 11 hold the data-phase length, low byte
// first: 350 = 0x015E becomes 0x5E, 0x01.
std::vector<Row> commandTable() {
  auto out = [](const Bytes& data) { return data; };
  const Bytes id = identity();
  const Bytes nonce(32, 0x4E);
  // An enrolment open on slot 4, committed without samples: the sensor is told to allow that.
  auto openEnrolment = [](simsensor::SimSensor& s) {
    s.editState([](simsensor::SimState& st) {
      st.volatileState.enrollSlot = 4;
      st.config.relaxedEnrollment = true;
    });
  };
  return {
      {"StartCapture", [](CSensorCommand& c, ULONG* e, Bytes*) { return c.StartCapture(2, e); },
       {block({0x05, 0x05, 0x02, 0x02})}, "OUT12 IN5", {}, 0x0505, 0xE0B6, nullptr, nullptr},
      {"CancelCapture", [](CSensorCommand& c, ULONG* e, Bytes*) { return c.CancelCapture(4, e); },
       {block({0x05, 0x07, 0x04, 0x02})}, "OUT12 IN5", {}, 0x0705, 0xE0D6, nullptr, nullptr},
      {"GetCaptureStatus",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         // The 0xEE fill shows any byte the member did not write.
         r->assign(5, 0xEE);
         return c.GetCaptureStatus(2, r->data(), 5, e);
       },
       {block({0x45, 0x06, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x05, 0})}, "OUT12 IN5 IN5", {}, 0x0645, 0xE0C6,
       [](simsensor::SimSensor& s) {
         // The next capture status is 3, and the capture time comes back low byte first. The
         // expected reply is therefore 3, 0x11, 0x22, 0x33, 0x44.
         s.faults().captureStatuses({3});
         s.editState([](simsensor::SimState& st) { st.volatileState.captureTimeUs = 0x44332211; });
       },
       [](Rig&) { return Bytes{3, 0x11, 0x22, 0x33, 0x44}; }},
      {"CheckSample",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         // The reply starts with the outcome 0x21 set below, then the capture time 0x04030201 low
         // byte first.
         r->assign(9, 0xEE);
         return c.CheckSample(2, r->data(), 9, e);
       },
       {block({0x45, 0x08, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x09, 0})}, "OUT12 IN9 IN5", {}, 0x0845, 0,
       [](simsensor::SimSensor& s) {
         s.faults().nextOutcome(0x0845, 0x21);
         s.editState([](simsensor::SimState& st) { st.volatileState.captureTimeUs = 0x04030201; });
       },
       [](Rig&) { return Bytes{0x21, 1, 2, 3, 4, 0xA8, 0x61, 0, 0}; }},
      {"CheckDuplicate",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         r->assign(34, 0xEE);
         return c.CheckDuplicate(1, r->data(), 34, e);
       },
       {block({0x45, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x22, 0})}, "OUT12 IN34 IN5", {}, 0x1045, 0,
       [](simsensor::SimSensor& s) { s.faults().nextOutcome(0x1045, 0x22); },
       [](Rig&) {
         Bytes r(34, 0);
         r[0] = 0x22;
         return r;
       }},
      {"ReadTemplateList",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         // 350 bytes is beyond 255, so this row also checks that the high length byte is set.
         r->assign(350, 0xEE);
         return c.ReadTemplateList(r->data(), 350, e);
       },
       {block({0x45, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x01})}, "OUT12 IN350 IN5", {}, 0x0E45, 0xE116,
       [id](simsensor::SimSensor& s) {
         s.editState([id](simsensor::SimState& st) {
           st.flash.slots[1].used = true;
           st.flash.slots[1].kind = 2;
           st.flash.slots[1].subfactor = 3;
           std::copy(id.begin(), id.end(), st.flash.slots[1].identity.begin());
         });
       },
       [id](Rig&) {
         // Slot 0's part stays zero. Bytes 35 to 37 carry 1, 2, 3 for the used flag, kind and
         // subfactor set above, and the identity follows from byte 38.
         Bytes r(350, 0);
         r[35] = 1;
         r[36] = 2;
         r[37] = 3;
         std::copy(id.begin(), id.end(), r.begin() + 38);
         return r;
       }},
      {"DeleteTemplate", [](CSensorCommand& c, ULONG* e, Bytes*) { return c.DeleteTemplate(7, e); },
       {block({0x05, 0x0F, 0x07})}, "OUT12 IN5", {}, 0x0F05, 0xE106, nullptr, nullptr},
      {"EnrollBegin", [](CSensorCommand& c, ULONG* e, Bytes*) { return c.EnrollBegin(3, e); },
       {block({0x05, 0x20, 0x03})}, "OUT12 IN5", {}, 0x2005, 0xE086, nullptr, nullptr},
      {"EnrollCommit",
       [id](CSensorCommand& c, ULONG* e, Bytes*) { return c.EnrollCommit(5, id.data(), 32, e); },
       {block({0x85, 0x21, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x20, 0})}, "OUT12 OUT32 IN5", out(id), 0x2185, 0xE096,
       openEnrolment, nullptr},
      {"Match",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         // With 42 bytes asked, the length field is 42 and byte 3 carries the console flag asked
         // afresh. With the session just reset, that flag is 2.
         r->assign(42, 0xEE);
         return c.Match(r->data(), 42, e);
       },
       {block({0x45, 0x22, 0, 0x02, 0, 0, 0, 0, 0, 0, 0x2A, 0})}, "OUT12 IN42 IN5", {}, 0x2245, 0,
       [](simsensor::SimSensor& s) { s.faults().nextOutcome(0x2245, 0x23); },
       [](Rig&) {
         Bytes r(42, 0);
         r[0] = 0x23;
         return r;
       }},
      {"SecureEnrollBegin",
       [](CSensorCommand& c, ULONG* e, Bytes* r) {
         r->assign(32, 0xEE);
         return c.SecureEnrollBegin(3, r->data(), 32, e);
       },
       {block({0x45, 0x09, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x20, 0})}, "OUT12 IN32 IN5", {}, 0x0945, 0xE046, nullptr,
       [](Rig& rig) {
         // The expected reply is read from the sensor state after the call: the enrolment nonce
         // the sensor chose and kept.
         auto nonce = rig.sim().state().volatileState.enrollNonce;
         return Bytes(nonce.begin(), nonce.end());
       }},
      {"SecureEnrollCommit",
       [id](CSensorCommand& c, ULONG* e, Bytes*) { return c.SecureEnrollCommit(6, id.data(), 32, e); },
       {block({0x85, 0x0A, 0x06, 0, 0, 0, 0, 0, 0, 0, 0x20, 0})}, "OUT12 OUT32 IN5", out(id), 0x0A85, 0xE056,
       openEnrolment, nullptr},
      {"SecureMatch",
       [nonce](CSensorCommand& c, ULONG* e, Bytes* r) {
         // Secure match runs two commands. 0x0B85 sends the nonce with a 32-byte OUT phase and a
         // status, then 0x0C45 reads the 74-byte result. Only 0x0C45 is refused in this row, and
         // its status is not judged.
         r->assign(74, 0xEE);
         return c.SecureMatch(nonce.data(), 32, r->data(), 74, e);
       },
       {block({0x85, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}), block({0x45, 0x0C, 0, 0x02, 0, 0, 0, 0, 0, 0, 0x4A, 0})},
       "OUT12 OUT32 IN5 OUT12 IN74 IN5", nonce, 0x0C45, 0,
       [](simsensor::SimSensor& s) { s.faults().nextOutcome(0x0C45, 0x24); },
       [](Rig&) {
         Bytes r(74, 0);
         r[0] = 0x24;
         return r;
       }},
  };
}

// Compares the blocks and phases to the same values in both runs. This holds because a refusal
// with keepReply still delivers the data phase.
TEST_F(CommandSetTest, EveryMemberOnTheWireWithAndWithoutARefusal) {
  for (const Row& row : commandTable()) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (refuse ? ", refused" : ", status 0"));
      Rig rig;
      rig.link();
      if (row.prepare) row.prepare(rig.sim());
      // Refuses with status byte 0x04 but still sends the reply data, so only the status judgement
      // can differ between the two runs.
      if (refuse) rig.sim().faults().command(row.refused).refuse(0x04).keepReply();
      ULONG ext = kUntouched;
      Bytes reply;
      NTSTATUS result = row.call(*rig.command, &ext, &reply);

      EXPECT_EQ(rig.blocks(), row.blocks);
      EXPECT_EQ(rig.phases(), row.phases);
      if (!row.sent.empty()) {
        EXPECT_EQ(rig.sim().log().exchanges().at(0).dataOut, row.sent);
      }
      // A refusal fails the call only where the member judges the status byte. Rows with site 0
      // pass either way.
      bool fails = refuse && row.judgedSite != 0;
      EXPECT_EQ(result, fails ? STATUS_DATA_ERROR : STATUS_SUCCESS);
      EXPECT_EQ(ext, fails ? (row.judgedSite << 16 | 0x17) : kUntouched);
      // A command whose status is not judged hands its reply over whatever the status byte says.
      if (row.reply && !fails) {
        EXPECT_EQ(reply, row.reply(rig));
      }
      // The simulated sensor logs any transfer that breaks its protocol, such as a wrong length or
      // a phase out of order.
      EXPECT_TRUE(rig.sim().log().violations().empty());
    }
  }
}

// Every bad pointer or length is refused before any transfer. The extended error is the member's
// own site in the high word and the Win32 form of the returned status in the low word. Note which
// cases give an invalid parameter and which an invalid buffer size: 0 bytes is a parameter error
// for the capture status but a size error for the template list.
TEST_F(CommandSetTest, ArgumentErrorsSendNothing) {
  const NTSTATUS kParam = STATUS_INVALID_PARAMETER;
  const NTSTATUS kSize = STATUS_INVALID_BUFFER_SIZE;
  uint8_t buf[128] = {};
  struct Case {
    const char* name;
    std::function<NTSTATUS(CSensorCommand&, ULONG*)> call;
    NTSTATUS expected;
    ULONG site;
  } cases[] = {
      {"capture status without buffer", [&](CSensorCommand& c, ULONG* e) { return c.GetCaptureStatus(1, nullptr, 5, e); },
       kParam, 0xE0C1},
      {"capture status of 0 bytes", [&](CSensorCommand& c, ULONG* e) { return c.GetCaptureStatus(1, buf, 0, e); }, kParam,
       0xE0C1},
      {"capture status of 6 bytes", [&](CSensorCommand& c, ULONG* e) { return c.GetCaptureStatus(1, buf, 6, e); }, kParam,
       0xE0C1},
      {"sample check without reply", [&](CSensorCommand& c, ULONG* e) { return c.CheckSample(1, nullptr, 9, e); },
       kParam, 0xE0E1},
      {"sample check of 8 bytes", [&](CSensorCommand& c, ULONG* e) { return c.CheckSample(1, buf, 8, e); }, kParam,
       0xE0E1},
      {"duplicate check without reply", [&](CSensorCommand& c, ULONG* e) { return c.CheckDuplicate(0, nullptr, 34, e); },
       kParam, 0xE0F1},
      {"duplicate check of 35 bytes", [&](CSensorCommand& c, ULONG* e) { return c.CheckDuplicate(0, buf, 35, e); },
       kSize, 0xE0F1},
      {"template list without buffer", [&](CSensorCommand& c, ULONG* e) { return c.ReadTemplateList(nullptr, 35, e); },
       kParam, 0xE111},
      {"template list of 0 bytes", [&](CSensorCommand& c, ULONG* e) { return c.ReadTemplateList(buf, 0, e); }, kSize,
       0xE111},
      {"template list past the 16-bit length field",
       [&](CSensorCommand& c, ULONG* e) { return c.ReadTemplateList(buf, 0x10000, e); }, kSize, 0xE111},
      {"enrol commit without identity", [&](CSensorCommand& c, ULONG* e) { return c.EnrollCommit(1, nullptr, 32, e); },
       kParam, 0xE091},
      {"enrol commit of 31 bytes", [&](CSensorCommand& c, ULONG* e) { return c.EnrollCommit(1, buf, 31, e); }, kSize,
       0xE091},
      {"match without reply", [&](CSensorCommand& c, ULONG* e) { return c.Match(nullptr, 42, e); }, kParam, 0xE0A1},
      {"match into less than 42 bytes", [&](CSensorCommand& c, ULONG* e) { return c.Match(buf, 41, e); }, kSize,
       0xE0A1},
      {"secure enrol begin without reply",
       [&](CSensorCommand& c, ULONG* e) { return c.SecureEnrollBegin(1, nullptr, 32, e); }, kParam, 0xE041},
      {"secure enrol begin of 33 bytes", [&](CSensorCommand& c, ULONG* e) { return c.SecureEnrollBegin(1, buf, 33, e); },
       kSize, 0xE041},
      {"secure enrol commit without identity",
       [&](CSensorCommand& c, ULONG* e) { return c.SecureEnrollCommit(1, nullptr, 32, e); }, kParam, 0xE051},
      {"secure enrol commit of 33 bytes",
       [&](CSensorCommand& c, ULONG* e) { return c.SecureEnrollCommit(1, buf, 33, e); }, kSize, 0xE051},
      {"secure match without nonce",
       [&](CSensorCommand& c, ULONG* e) { return c.SecureMatch(nullptr, 32, buf, 74, e); }, kParam, 0xE061},
      {"secure match nonce of 31 bytes", [&](CSensorCommand& c, ULONG* e) { return c.SecureMatch(buf, 31, buf, 74, e); },
       kSize, 0xE061},
      {"secure match without reply",
       [&](CSensorCommand& c, ULONG* e) { return c.SecureMatch(buf, 32, nullptr, 74, e); }, kParam, 0xE071},
      {"secure match reply of 75 bytes", [&](CSensorCommand& c, ULONG* e) { return c.SecureMatch(buf, 32, buf, 75, e); },
       kSize, 0xE071},
  };
  // One linked rig serves all cases. Logs are cleared each time, so the empty phase string covers
  // only that call.
  Rig rig;
  rig.link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clearLogs();
    ULONG ext = 0;
    EXPECT_EQ(c.call(*rig.command, &ext), c.expected);
    EXPECT_EQ(ext, c.site << 16 | StatusToWin32(c.expected));
    EXPECT_EQ(rig.phases(), "");
  }
}

// The flag is 1 only when the session query answers "locked". Every other answer, and every
// failure to get one, gives 2.
TEST_F(CommandSetTest, ConsoleSessionFlag) {
  struct Case {
    const char* name;
    std::function<void()> set;
    UCHAR flag;
  } cases[] = {
      {"locked", [] { platform::test::consoleSession().setLockState(ConsoleLockState::Locked); }, 1},
      {"unlocked", [] { platform::test::consoleSession().setLockState(ConsoleLockState::Unlocked); }, 2},
      {"unknown", [] { platform::test::consoleSession().setLockState(ConsoleLockState::Unknown); }, 2},
      {"answer of another level",
       [] {
         platform::test::consoleSession().setLockState(ConsoleLockState::Locked);
         platform::test::consoleSession().setLevel(2);
       },
       2},
      {"no console session",
       [] {
         platform::test::consoleSession().setLockState(ConsoleLockState::Locked);
         platform::test::consoleSession().detachConsole();
       },
       2},
      {"query fails",
       [] {
         platform::test::consoleSession().setLockState(ConsoleLockState::Locked);
         // Every session query fails, so the flag must fall back to 2 even though the lock state
         // says locked.
         platform::test::faults().arm("WTSQuerySessionInformationW", FaultRule::always(), ERROR_NOT_ENOUGH_MEMORY);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::consoleSession().reset();
    platform::test::faults().clear();
    c.set();
    // The flag is checked twice: once from the function directly, and again as byte 3 of a capture
    // start sent with no extended-error pointer.
    EXPECT_EQ(GetConsoleSessionFlag(), c.flag);
    Rig rig;
    rig.link();
    ASSERT_EQ(rig.command->StartCapture(2, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(rig.blocks().at(0)[3], c.flag) << "byte 3 of the capture start";
  }
  // Clears the always-failing session query so it is not armed during TearDown's checks.
  platform::test::faults().clear();
}

TEST_F(CommandSetTest, CaptureStartStoresTheFlagTheOthersAskAfresh) {
  Rig rig;
  rig.link();
  uint8_t status[5];
  // The 94 bytes hold both the 42-byte match reply and the 74-byte secure-match reply.
  uint8_t reply[94];
  ASSERT_EQ(rig.command->GetCaptureStatus(2, status, 5, nullptr), STATUS_SUCCESS);
  platform::test::consoleSession().setLockState(ConsoleLockState::Locked);
  ASSERT_EQ(rig.command->StartCapture(2, nullptr), STATUS_SUCCESS);
  platform::test::consoleSession().setLockState(ConsoleLockState::Unlocked);
  ASSERT_EQ(rig.command->GetCaptureStatus(2, status, 5, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(rig.command->CancelCapture(2, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(rig.command->Match(reply, 42, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(rig.command->GetCaptureStatus(2, status, 5, nullptr), STATUS_SUCCESS);
  uint8_t nonce[32] = {};
  ASSERT_EQ(rig.command->SecureMatch(nonce, 32, reply, 74, nullptr), STATUS_SUCCESS);
  std::vector<std::pair<uint8_t, uint8_t>> codeAndFlag;
  // Byte 0 is the low byte of each command code and byte 3 the console flag. The pairs therefore
  // tell which command carried which flag.
  for (const auto& b : rig.blocks()) codeAndFlag.emplace_back(b[0], b[3]);
  EXPECT_EQ(codeAndFlag, (std::vector<std::pair<uint8_t, uint8_t>>{
                             {0x45, 0},  // capture status before any start carries 0
                             {0x05, 1},  // start while locked: 1, stored
                             {0x45, 1},  // the stored flag, although the console is unlocked now
                             {0x05, 2},  // cancel asks afresh
                             {0x45, 2},  // match asks afresh
                             {0x45, 1},  // ...and neither changed the stored flag
                             {0x85, 0},  // secure match nonce: no flag
                             {0x45, 2},  // secure match result asks afresh
                         }));
}

TEST_F(CommandSetTest, CaptureStatusCopiesOnlyWhatWasAskedFor) {
  Rig rig;
  rig.link();
  // The sensor answers status 3 with time 0x44332211. Only the first three bytes (3, 0x11, 0x22)
  // may land in the buffer.
  rig.sim().faults().captureStatuses({3});
  rig.sim().editState([](simsensor::SimState& s) { s.volatileState.captureTimeUs = 0x44332211; });
  uint8_t status[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  // The caller asks for 3 bytes. The member still reads the full 5 from the wire but copies only
  // the first 3, so the two 0xEE bytes stay.
  ASSERT_EQ(rig.command->GetCaptureStatus(2, status, 3, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(status, status + 5), (Bytes{3, 0x11, 0x22, 0xEE, 0xEE}));
  EXPECT_EQ(rig.phases(), "OUT12 IN5 IN5") << "all five bytes are read";
}

TEST_F(CommandSetTest, MatchReadsSixtyTwoOnlyWhenAskedForExactlyThat) {
  struct Case {
    ULONG asked;
    uint8_t lengthField;
  } cases[] = {{42, 42}, {62, 62}, {94, 42}, {74, 42}, {200, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Rig rig;
    rig.link();
    Bytes reply(c.asked, 0xEE);
    ASSERT_EQ(rig.command->Match(reply.data(), c.asked, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(rig.blocks().at(0)[10], c.lengthField);
    EXPECT_EQ(rig.phases(), "OUT12 IN" + std::to_string(c.lengthField) + " IN5");
    // The sensor's reply is zeros, so a zero at the last index proves the read filled the buffer
    // up to the length field.
    EXPECT_EQ(reply[c.lengthField - 1], 0) << "read up to the length";
    if (c.asked > c.lengthField) {
      EXPECT_EQ(reply[c.lengthField], 0xEE) << "and no further";
    }
  }
}

TEST_F(CommandSetTest, RefusedSecureMatchNonceEndsTheMatch) {
  Rig rig;
  rig.link();
  // The nonce command's status is judged. Its refusal ends the call before the result command is
  // sent.
  rig.sim().faults().command(0x0B85).refuse(0x05);
  uint8_t nonce[32] = {};
  uint8_t reply[94];
  ULONG ext = 0;
  EXPECT_EQ(rig.command->SecureMatch(nonce, 32, reply, 94, &ext), STATUS_DATA_ERROR);
  // The high word 0xE066 is the nonce step's site, and the low word 0x17 matches the table test's
  // refusals.
  EXPECT_EQ(ext, 0xE0660017u);
  EXPECT_EQ(rig.sim().log().count(0x0C45), 0u) << "the result command is never sent";
  EXPECT_EQ(rig.phases(), "OUT12 OUT32 IN5");
}

TEST_F(CommandSetTest, DeleteAllSlots) {
  Rig rig;
  rig.link();
  rig.sim().editState([](simsensor::SimState& s) {
    for (auto& slot : s.flash.slots) slot.used = true;
  });
  // Argument 255 goes out unchanged in byte 2, and the sensor then marks every slot unused.
  ASSERT_EQ(rig.command->DeleteTemplate(255, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(rig.blocks().at(0), block({0x05, 0x0F, 0xFF}));
  for (const auto& slot : rig.sim().state().flash.slots) EXPECT_FALSE(slot.used);
}

TEST_F(CommandSetTest, RestartWritesTheBlockWithoutAStatusPhase) {
  {
    Rig rig;
    rig.link();
    // The restart returns its extended error itself, 0 on success, rather than a status. It sends
    // only the two-byte block, with no status read.
    EXPECT_EQ(rig.command->RestartSensor(), 0u);
    EXPECT_EQ(rig.blocks(), std::vector<Bytes>{block({0x06, 0x06})});
    EXPECT_EQ(rig.phases(), "OUT12");
    EXPECT_TRUE(rig.sim().log().violations().empty());
  }
  Rig rig;
  rig.link();
  // The first OUT on endpoint 0x01, the command block, fails as if the device were gone.
  rig.port().faults().arm(UsbFaultMatch::onEndpoint(0x01), FaultRule::nth(1),
                          UsbFaultAction::fail(STATUS_NO_SUCH_DEVICE));
  // The high word is 0xE152 and the low word 0x01B1 reflects the failed transfer. The phases show
  // a reset of pipe 0x01 after the failed write.
  EXPECT_EQ(rig.command->RestartSensor(), 0xE15201B1u) << "the restart returns its ExtendedError itself";
  EXPECT_EQ(rig.phases(), "OUT12 RESET01");
}

}  // namespace
