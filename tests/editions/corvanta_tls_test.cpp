// The Corvanta driver serves its private codes over a pre-shared-key TLS 1.2 session with the
// simulated sensor: each request enters TLS mode, shakes hands, sends one secure command, reads
// the answer and leaves TLS mode again, on the virtual clock.
#include <psa/crypto.h>

#include <algorithm>
#include <cstdio>

#include "CryptoLibraryUse.h"
#include "SensorRig.h"
#include "platform/trace_test.h"
#include "platform/win32_test.h"
#include "sdcpcli_sha256.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr NTSTATUS kBadBuffers = static_cast<NTSTATUS>(0x80070057);
constexpr uint8_t kTlsStartPrefix[] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x05};
constexpr uint8_t kTlsLeavePrefix[] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x29, 0x01};
constexpr uint8_t kTlsModePrefix[] = {0x06, 0x29, 0x02, 0x00};
const char kParameters[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CorvantaMocWbdi\\Parameters";

class CorvantaTest : public SensorRig {
 protected:
  void SetUp() override { platform::test::registry().reset(); }
  void TearDown() override {
    stop();
    platform::test::registry().reset();
  }
  // Unloads the driver, so that a case of a table can start afresh.
  void stop() {
    if (sim) {
      EXPECT_TRUE(sim->log().violations().empty());
    }
    SensorRig::TearDown();
    syncHandle = INVALID_HANDLE_VALUE;
    overlappedHandle = INVALID_HANDLE_VALUE;
    captures.clear();
    sim.reset();
  }
  static simsensor::SimConfig config() {
    simsensor::SimConfig c;
    c.idVendor = 0x2F10;
    return c;
  }
  void startCorvanta(const simsensor::SimConfig& c = config()) { start(c, "CorvantaMocWbdi", "CorvantaMocWbdi.dll"); }

  // Bulk OUT transfers to the sensor that begin with `prefix`.
  template <size_t N>
  size_t sent(const uint8_t (&prefix)[N]) {
    size_t n = 0;
    for (const auto& t : sim->log().transfers(0x01))
      if (t.bytes.size() >= N && std::equal(prefix, prefix + N, t.bytes.begin())) ++n;
    return n;
  }
  simsensor::ChannelState channels() { return sim->state().volatileState.channels; }
  void editFaults(const std::function<void(simsensor::ChannelFaults&)>& edit) {
    sim->editState([&](simsensor::SimState& s) { edit(s.channelFaults); });
  }
  void editSensorConfig(const std::function<void(simsensor::SimConfig&)>& edit) {
    sim->editState([&](simsensor::SimState& s) { edit(s.config); });
  }
  Bytes blockOfSensor() {
    Bytes hash(32);
    EXPECT_EQ(sdcpcli_sha256(sim->state().config.uniqueId.data(), 32, hash.data(), 32), 0);
    return hash;
  }
};

struct BufferCase {
  const char* name;
  ULONG code;
  size_t inLength;
  DWORD outLength;
  NTSTATUS status;
  ULONG_PTR information;
  uint16_t command;  // the secure command the sensor receives, 0 for none
};

// Each code's buffer table: the sizes that pass reach the sensor and report only the bytes
// written; the others fail before anything is sent.
TEST_F(CorvantaTest, EachCodesBufferTable) {
  startCorvanta();
  const BufferCase cases[] = {
      {"action", IOCTL_MOC_SECURE_ACTION, 1, 1, STATUS_SUCCESS, 0, 0x020C},
      {"action, 2-byte input", IOCTL_MOC_SECURE_ACTION, 2, 1, kBadBuffers, 0, 0},
      {"action, 2-byte output", IOCTL_MOC_SECURE_ACTION, 1, 2, kBadBuffers, 0, 0},
      {"action, no input", IOCTL_MOC_SECURE_ACTION, 0, 1, kBadBuffers, 0, 0},
      {"action, no output", IOCTL_MOC_SECURE_ACTION, 1, 0, kBadBuffers, 0, 0},
      {"read byte", IOCTL_MOC_SECURE_READ_BYTE, 1, 1, STATUS_SUCCESS, 1, 0x034C},
      {"read byte into 8", IOCTL_MOC_SECURE_READ_BYTE, 4, 8, STATUS_SUCCESS, 1, 0x034C},
      {"read byte, no input", IOCTL_MOC_SECURE_READ_BYTE, 0, 1, kBadBuffers, 0, 0},
      {"read byte, no output", IOCTL_MOC_SECURE_READ_BYTE, 1, 0, kBadBuffers, 0, 0},
      {"read block", IOCTL_MOC_SECURE_READ_BLOCK, 1, 32, STATUS_SUCCESS, 32, 0x044C},
      {"read block into 40", IOCTL_MOC_SECURE_READ_BLOCK, 1, 40, STATUS_SUCCESS, 32, 0x044C},
      {"read block into 31", IOCTL_MOC_SECURE_READ_BLOCK, 1, 31, kBadBuffers, 0, 0},
      {"read block, no input", IOCTL_MOC_SECURE_READ_BLOCK, 0, 32, kBadBuffers, 0, 0},
  };
  const Bytes block = blockOfSensor();
  uint32_t handshakes = 0;
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t modesBefore = sent(kTlsModePrefix);
    auto r = complete(c.code, Bytes(c.inLength, 0x11), c.outLength);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    const simsensor::ChannelState ch = channels();
    EXPECT_FALSE(ch.tlsMode) << "every request leaves TLS mode";
    if (c.command == 0) {
      EXPECT_EQ(sent(kTlsModePrefix), modesBefore) << "a bad buffer sends nothing";
      continue;
    }
    EXPECT_EQ(ch.tlsHandshakes, ++handshakes) << "a new session per request";
    ASSERT_FALSE(ch.secureCommands.empty());
    EXPECT_EQ(ch.secureCommands.back(), c.command);
    if (c.code == IOCTL_MOC_SECURE_READ_BYTE) {
      EXPECT_EQ(r.out[0], 0x5A);
      EXPECT_TRUE(std::all_of(r.out.begin() + 1, r.out.end(), [](uint8_t b) { return b == 0xCC; }))
          << "only the answer byte is written";
    } else if (c.code == IOCTL_MOC_SECURE_READ_BLOCK) {
      EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 32), block);
      EXPECT_TRUE(std::all_of(r.out.begin() + 32, r.out.end(), [](uint8_t b) { return b == 0xCC; }));
    }
  }
  EXPECT_EQ(channels().secureActions, 1u);
  EXPECT_EQ(sent(kTlsLeavePrefix), sent(kTlsModePrefix));
}

// A handshake that cannot succeed is tried five times, each with a new start record and a 200 ms
// pause after the failure; the request then fails with the last handshake result, nothing is
// served and TLS mode is left.
TEST_F(CorvantaTest, FailedHandshakesAreTriedFiveTimes) {
  struct Case {
    const char* name;
    std::function<void(simsensor::SimConfig&)> sensor;
    simsensor::TlsFaults faults;
    int mbedtlsCode;  // the request's status
  };
  auto keep = [](simsensor::SimConfig&) {};
  simsensor::TlsFaults none, alert, ignore;
  alert.fatalAlert = true;
  ignore.ignoreStart = true;
  const Case cases[] = {
      {"wrong key on the sensor", [](simsensor::SimConfig& c) { c.tlsPsk[0] ^= 0x01; }, none, -0x7180},
      {"wrong identity on the sensor", [](simsensor::SimConfig& c) { c.tlsPskIdentity[0] = 'X'; }, none, -0x6C80},
      {"only other suites offered", [](simsensor::SimConfig& c) { c.tlsCipherSuites = {0x008C}; }, none, -0x7380},
      {"fatal alert on every try", keep, alert, -0x7780},
      {"start record ignored: every read times out", keep, ignore, -0x6800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simsensor::SimConfig sensor = config();
    c.sensor(sensor);
    startCorvanta(sensor);
    editFaults([&](simsensor::ChannelFaults& f) { f.tls = c.faults; });
    const platform::core::Ticks before = platform::core::now();
    auto r = complete(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
    EXPECT_EQ(r.status, static_cast<NTSTATUS>(c.mbedtlsCode));
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(r.out, Bytes(32, 0xCC));
    EXPECT_EQ(sent(kTlsStartPrefix), 5u);
    EXPECT_GE(platform::core::now() - before, platform::core::msToTicks(5 * 200));
    const simsensor::ChannelState ch = channels();
    EXPECT_EQ(ch.tlsHandshakes, 0u);
    EXPECT_TRUE(ch.secureCommands.empty()) << "nothing is served";
    EXPECT_FALSE(ch.tlsMode);
    EXPECT_EQ(sent(kTlsLeavePrefix), 1u);
    stop();
  }
}

// A sensor that drops its session in the middle of the answer's record: the request fails, TLS
// mode is still left, and the next request succeeds with a new session.
TEST_F(CorvantaTest, SessionDroppedMidRecord) {
  startCorvanta();
  editFaults([](simsensor::ChannelFaults& f) { f.tls.dropMidRecord = 1; });
  auto r = complete(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(r.out, Bytes(32, 0xCC));
  EXPECT_FALSE(channels().tlsMode);
  EXPECT_EQ(sent(kTlsLeavePrefix), 1u);

  r = complete(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.out, blockOfSensor());
  EXPECT_EQ(channels().tlsHandshakes, 2u);
}

// The sensor's answers that are no success: each fails the request, writes nothing and still
// leaves TLS mode.
TEST_F(CorvantaTest, SensorRefusalsFailTheRequest) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    bool reachesCommand;
  };
  const Case cases[] = {
      {"final status not 0", [this] { editFaults([](auto& f) { f.tls.commandStatus = 0x03; }); }, true},
      {"TLS mode refused", [this] { sim->faults().command(0x2906).refuse(0x01); }, false},
      {"TLS mode reply short",
       [this] {
         device->usbPort()->faults().arm(platform::usb::UsbFaultMatch::onEndpoint(0x81),
                                           platform::test::FaultRule::times(1),
                                           platform::usb::UsbFaultAction::truncateTo(1));
       },
       false},
      {"answer withheld", [this] { editFaults([](auto& f) { f.tls.withholdAnswer = true; }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCorvanta();
    c.arm();
    auto r = complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 4);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(r.out, Bytes(4, 0xCC)) << "the output keeps its contents";
    EXPECT_EQ(sent(kTlsLeavePrefix), 1u) << "TLS mode is left in every case";
    EXPECT_EQ(channels().secureCommands.size(), c.reachesCommand ? 1u : 0u);
    if (!c.reachesCommand) {
      EXPECT_EQ(sent(kTlsStartPrefix), 0u);
    }
    stop();
  }
}

// A status record with a non-zero status is only traced; the session stands and the request is
// served.
TEST_F(CorvantaTest, StatusRecordStatusIsOnlyTraced) {
  startCorvanta();
  editFaults([](simsensor::ChannelFaults& f) { f.tls.statusRecordStatus = 0x04; });
  auto r = complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.out, Bytes{0x5A});
}

// The key and identity come from the driver's settings, the firmware's values being the default;
// a malformed setting fails the request before any handshake, and the key is never traced.
TEST_F(CorvantaTest, KeyAndIdentityFromTheSettings) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x40 + i);
  const std::string identity = "Administrators-Chosen-Identity-For-This-Site-001";
  ASSERT_EQ(identity.size(), 48u);
  simsensor::SimConfig sensor = config();
  std::copy(key.begin(), key.end(), sensor.tlsPsk.begin());
  sensor.tlsPskIdentity = identity;

  // The defaults no longer match the sensor: the server does not know the identity it names.
  startCorvanta(sensor);
  EXPECT_EQ(complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1).status, static_cast<NTSTATUS>(-0x6C80));

  platform::test::registry().set(kParameters, "TlsPsk", platform::test::RegistryValue::binary(key));
  platform::test::registry().set(kParameters, "TlsPskIdentity", platform::test::RegistryValue::string(identity));
  platform::test::clearTraces();
  auto r = complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.out, Bytes{0x5A});
  std::string hex;
  for (uint8_t b : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  for (const auto& t : platform::test::traces())
    EXPECT_EQ(t.text.find(hex.substr(0, 16)), std::string::npos) << t.text;

  struct Malformed {
    const char* name;
    const char* value;
    platform::test::RegistryValue data;
  };
  const Malformed malformed[] = {
      {"key of 31 bytes", "TlsPsk", platform::test::RegistryValue::binary(Bytes(31, 1))},
      {"key of 33 bytes", "TlsPsk", platform::test::RegistryValue::binary(Bytes(33, 1))},
      {"key as text", "TlsPsk", platform::test::RegistryValue::string(std::string(32, 'k'))},
      {"identity of 47 characters", "TlsPskIdentity", platform::test::RegistryValue::string(identity.substr(1))},
      {"identity with a control character", "TlsPskIdentity",
       platform::test::RegistryValue::string(std::string(47, 'i') + "\t")},
      {"identity as binary", "TlsPskIdentity",
       platform::test::RegistryValue::binary(Bytes(identity.begin(), identity.end()))},
  };
  for (const Malformed& m : malformed) {
    SCOPED_TRACE(m.name);
    platform::test::registry().set(kParameters, "TlsPsk", platform::test::RegistryValue::binary(key));
    platform::test::registry().set(kParameters, "TlsPskIdentity", platform::test::RegistryValue::string(identity));
    platform::test::registry().set(kParameters, m.value, m.data);
    const size_t starts = sent(kTlsStartPrefix);
    EXPECT_EQ(complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sent(kTlsStartPrefix), starts) << "no handshake with a setting that was got wrong";
    EXPECT_FALSE(channels().tlsMode);
  }
}

// Here the driver shares its process with other users of the PSA Crypto library (the adapter's
// secure connection): a request's clean-up must not tear the library down under them.
TEST_F(CorvantaTest, RequestsLeaveTheCryptoLibraryToItsOtherUsers) {
  startCorvanta();
  CryptoLibraryUse other;
  ASSERT_TRUE(other.Held());
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attributes, PSA_KEY_TYPE_HMAC);
  psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_SIGN_MESSAGE);
  psa_set_key_algorithm(&attributes, PSA_ALG_HMAC(PSA_ALG_SHA_256));
  const uint8_t material[32] = {7};
  psa_key_id_t key = 0;
  ASSERT_EQ(psa_import_key(&attributes, material, sizeof material, &key), PSA_SUCCESS);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(complete(IOCTL_MOC_SECURE_ACTION, {0}, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(CryptoLibraryUsers(), 1u) << "each request gave its use back";
  psa_key_attributes_t read = PSA_KEY_ATTRIBUTES_INIT;
  EXPECT_EQ(psa_get_key_attributes(key, &read), PSA_SUCCESS) << "the other user's key survived the requests";
  psa_reset_key_attributes(&read);
  EXPECT_EQ(psa_destroy_key(key), PSA_SUCCESS);
}

}  // namespace
