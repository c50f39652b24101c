// The driver editions start the simulated sensor in the driver host: identification, capability
// flags, the start sequence's idle policy and firmware offer, and the release.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <vector>

#include "MocIoctl.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/win32_test.h"
#include "sdcpcli_sha256.h"
#include "simsensor/SimSensor.h"

using platform::hosts::DriverHost;
using platform::test::TraceFilter;
using platform::umdf::DevicePhase;

namespace {

struct Edition {
  const char* deliverable;
  const char* loadName;
  uint16_t vendorId;
  const char* name;
};

constexpr Edition kCorvanta{"CorvantaMocWbdi", "CorvantaMocWbdi.dll", 0x2F10, "Corvanta"};
constexpr Edition kOskory{"OskoryMocWbdi", "KvaMocWbdi.dll", 0x2F0A, "Oskory"};
constexpr Edition kTarnwick{"TarnwickMocWbdi", "TarnwickMocWbdi.dll", 0x2F11, "Tarnwick"};
constexpr Edition kUlvaren{"UlvarenMocWbdi", "UlvarenMocWbdi.dll", 0x2F12, "Ulvaren"};

bool traced(const std::string& text) { return !platform::test::traces(TraceFilter().containing(text)).empty(); }

std::string hexUpper(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    out += b;
  }
  return out;
}

class EditionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    host.unload();
  }

  simsensor::SimConfig configFor(const Edition& e) {
    simsensor::SimConfig c;
    c.idVendor = e.vendorId;
    return c;
  }

  DevicePhase start(const Edition& e, const simsensor::SimConfig& config) {
    EXPECT_EQ(host.load(platform::hosts::deliverablePath(e.deliverable), e.loadName), STATUS_SUCCESS);
    sim = simsensor::SimSensor::create(config);
    device = host.plug(sim);
    return device->phase();
  }

  DWORD send(ULONG code) {
    if (handle == INVALID_HANDLE_VALUE)
      handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    DWORD n = 0;
    uint8_t out[64] = {};
    return DeviceIoControl(handle, code, nullptr, 0, out, sizeof out, &n, nullptr) ? 0 : GetLastError();
  }

  DriverHost host;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(EditionTest, EachEditionStartsTheSensorAndNamesItsMaker) {
  const std::vector<ULONG> sessionCodes = {IOCTL_MOC_SESSION_OPEN, IOCTL_MOC_SESSION_CLOSE, IOCTL_MOC_SESSION_SEND,
                                           IOCTL_MOC_SESSION_RECEIVE};
  const std::vector<ULONG> secureCodes = {IOCTL_MOC_SECURE_ACTION, IOCTL_MOC_SECURE_READ_BYTE,
                                          IOCTL_MOC_SECURE_READ_BLOCK};
  for (const Edition* e : {&kCorvanta, &kOskory, &kTarnwick, &kUlvaren}) {
    // Nobody serves another edition's codes; the Oskory and Ulvaren editions have none.
    std::vector<ULONG> editionCodes;
    if (e != &kTarnwick) editionCodes.insert(editionCodes.end(), sessionCodes.begin(), sessionCodes.end());
    if (e != &kCorvanta) editionCodes.insert(editionCodes.end(), secureCodes.begin(), secureCodes.end());
    SCOPED_TRACE(e->name);
    platform::test::clearTraces();
    ASSERT_EQ(start(*e, configFor(*e)), DevicePhase::Started);
    EXPECT_TRUE(traced(std::string("manufacturer ") + e->name));
    EXPECT_EQ(sim->log().count(0x1305), 1u) << "the start sequence initialises the sensor";
    for (ULONG code : editionCodes) EXPECT_EQ(send(code), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << code;
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    host.unload();
  }
}

TEST_F(EditionTest, SensorIdHashTextIsTheHashOfTheSensorsIdentifier) {
  simsensor::SimConfig config = configFor(kUlvaren);
  uint8_t hash[32];
  ASSERT_EQ(sdcpcli_sha256(config.uniqueId.data(), 32, hash, sizeof hash), 0);
  ASSERT_EQ(start(kUlvaren, config), DevicePhase::Started);
  EXPECT_FALSE(platform::test::traces(TraceFilter().withFirstArgument(hexUpper(hash, 32))).empty());
}

TEST_F(EditionTest, FailedIdentifierReadHashesZeros) {
  simsensor::SimConfig config = configFor(kUlvaren);
  uint8_t zeros[32] = {};
  uint8_t hash[32];
  ASSERT_EQ(sdcpcli_sha256(zeros, 32, hash, sizeof hash), 0);
  ASSERT_EQ(host.load(platform::hosts::deliverablePath(kUlvaren.deliverable), kUlvaren.loadName), STATUS_SUCCESS);
  sim = simsensor::SimSensor::create(config);
  sim->faults().command(0x1646).refuse(0x01).always();
  device = host.plug(sim);
  ASSERT_EQ(device->phase(), DevicePhase::Started);
  EXPECT_FALSE(platform::test::traces(TraceFilter().withFirstArgument(hexUpper(hash, 32))).empty());
}

TEST_F(EditionTest, OperatingModeAndBlock12DecideTheStart) {
  struct {
    uint8_t mode;
    uint8_t byte5;
    uint8_t byte6;
    DevicePhase phase;
  } cases[] = {{1, 3, 1, DevicePhase::StartFailed}, {1, 4, 1, DevicePhase::Started}, {1, 0, 2, DevicePhase::Started},
               {0, 3, 1, DevicePhase::Started}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << int(c.byte5) << " " << int(c.byte6));
    simsensor::SimConfig config = configFor(kTarnwick);
    config.operatingMode = c.mode;
    config.block12[5] = c.byte5;
    config.block12[6] = c.byte6;
    EXPECT_EQ(start(kTarnwick, config), c.phase);
    if (c.phase == DevicePhase::StartFailed) {
      EXPECT_EQ(device->failureStatus(), STATUS_UNSUCCESSFUL);
    }
    host.unload();
  }
}

TEST_F(EditionTest, NotOperationalSensorGetsNoStartCommandsAndNoIdlePolicy) {
  simsensor::SimConfig config = configFor(kCorvanta);
  config.operatingMode = 0;
  ASSERT_EQ(start(kCorvanta, config), DevicePhase::Started);
  EXPECT_EQ(sim->log().count(0x1305), 0u);
  EXPECT_EQ(sim->log().count(0x0D45), 0u);
  EXPECT_FALSE(platform::umdf::powerPolicyOf(device).idleAssigned);
  EXPECT_EQ(sim->log().count(0x0640), 6u) << "blocks 13 (link), 8, 10, 11, 12 and 13 are still read";
}

TEST_F(EditionTest, CapabilityBitsSetTheirFlags) {
  struct {
    uint8_t byte;
    uint8_t mask;
    const char* flag;
  } cases[] = {{0, 0x04, "deactivate"},       {0, 0x08, "capture sensor mode"}, {0, 0x10, "identity hash"},
               {0, 0x20, "capture holds idle"}, {0, 0x40, "low-power poll"},     {0, 0x80, "swipe sensor"},
               {1, 0x08, "finger-lift wait"}, {1, 0x10, "interrupt reader"},    {1, 0x20, "display sensor mode"},
               {2, 0x02, "display-off suspend"}, {2, 0x04, "event log"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flag);
    simsensor::SimConfig config = configFor(kOskory);
    config.capability[c.byte] = c.mask;
    platform::test::clearTraces();
    ASSERT_EQ(start(kOskory, config), DevicePhase::Started);
    EXPECT_EQ(platform::test::traces(TraceFilter().containing("capability: ")).size(), 1u);
    EXPECT_TRUE(traced(std::string("capability: ") + c.flag));
    host.unload();
  }
}

TEST_F(EditionTest, IdlePolicyFollowsRemoteWake) {
  struct {
    uint32_t traits;
    int registryTimeout;  // -1: no value
    ULONG timeoutMs;
    WDF_POWER_DEVICE_STATE dx;
  } cases[] = {{0x6, -1, 500, WdfPowerDeviceD2}, {0x6, 750, 750, WdfPowerDeviceD2}, {0x4, 750, 5000, WdfPowerDeviceD3}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.traits << " " << c.registryTimeout);
    platform::test::registry().reset();
    simsensor::SimConfig config = configFor(kUlvaren);
    config.traits = c.traits;
    if (c.registryTimeout >= 0) {
      char path[160];
      std::snprintf(path, sizeof path,
                    "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_%04X&PID_%04X\\%s\\Device Parameters",
                    config.idVendor, config.idProduct, config.serial.c_str());
      platform::test::registry().set(path, "IdleTimeout",
                                     platform::test::RegistryValue::dword(static_cast<DWORD>(c.registryTimeout)));
    }
    ASSERT_EQ(start(kUlvaren, config), DevicePhase::Started);
    auto policy = platform::umdf::powerPolicyOf(device);
    EXPECT_TRUE(policy.idleAssigned);
    EXPECT_TRUE(policy.idleEnabled);
    EXPECT_EQ(policy.idleTimeoutMs, c.timeoutMs);
    EXPECT_EQ(policy.idleDxState, c.dx);
    EXPECT_FALSE(policy.sxWakeEnabled);
    host.unload();
  }
}

// An image of `size` bytes for the edition's own chip: device code, ids and version bytes in place.
std::vector<BYTE> firmwareImage(uint16_t vendor, uint16_t product, uint16_t deviceCode, std::array<uint8_t, 4> version) {
  std::vector<BYTE> image(1024, 0);
  image[518] = static_cast<BYTE>(deviceCode);
  image[519] = static_cast<BYTE>(deviceCode >> 8);
  image[520] = static_cast<BYTE>(vendor);
  image[521] = static_cast<BYTE>(vendor >> 8);
  image[522] = static_cast<BYTE>(product);
  image[523] = static_cast<BYTE>(product >> 8);
  std::copy(version.begin(), version.end(), image.end() - 132);
  return image;
}

TEST_F(EditionTest, OnlyANewerImageForThisSensorIsOffered) {
  simsensor::SimConfig base = configFor(kOskory);
  base.idProduct = 0x0101;
  base.firmwareVersion = {0x04, 0x00, 0x00, 0x01};  // 01.00.00.04
  const uint16_t code = static_cast<uint16_t>(base.block8[6] | (base.block8[7] << 8));
  struct {
    const char* name;
    std::vector<BYTE> image;
    bool offered;
  } cases[] = {
      {"newer", firmwareImage(0x2F0A, 0x0101, code, {0x05, 0x00, 0x00, 0x01}), true},
      {"equal", firmwareImage(0x2F0A, 0x0101, code, {0x04, 0x00, 0x00, 0x01}), false},
      {"older by an upper byte", firmwareImage(0x2F0A, 0x0101, code, {0x05, 0x00, 0x00, 0x00}), false},
      {"another chip", firmwareImage(0x2F0A, 0x0102, code, {0x05, 0x00, 0x00, 0x01}), false},
      {"another device code", firmwareImage(0x2F0A, 0x0101, code + 1, {0x05, 0x00, 0x00, 0x01}), false},
      {"too short", std::vector<BYTE>(400, 0), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::clearTraces();
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(kOskory.deliverable), kOskory.loadName), STATUS_SUCCESS);
    platform::test::modules().setResource(kOskory.loadName, 110, c.image);
    sim = simsensor::SimSensor::create(base);
    device = host.plug(sim);
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    EXPECT_EQ(traced("-> D0Download"), c.offered);
    host.unload();
  }
}

TEST_F(EditionTest, ForeignVendorNeverConsultsTheMap) {
  simsensor::SimConfig config = configFor(kOskory);
  config.idVendor = 0x1234;
  config.idProduct = 0x0101;
  platform::test::clearTraces();
  ASSERT_EQ(start(kOskory, config), DevicePhase::Started);
  EXPECT_FALSE(traced("firmware resource"));
}

TEST_F(EditionTest, FailedReaderFailsTheStartAfterTheModuleWorkAround) {
  // The one sensor module that needs a flash sequence: its ids and firmware V03.03.0008.
  simsensor::SimConfig config = configFor(kTarnwick);
  config.idVendor = 0x2F0C;
  config.idProduct = 0x0C31;
  config.firmwareVersion = {0x08, 0x00, 0x03, 0x03};
  config.capability[1] = 0x10;  // interrupt reader
  platform::test::faults().arm("WdfUsbTargetPipeConfigContinuousReader", platform::test::FaultRule::always(),
                               STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(start(kTarnwick, config), DevicePhase::StartFailed);
  EXPECT_EQ(device->failureStatus(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(sim->log().vendorRequests(0x40).empty()) << "the flash marker was written before the start failed";
  platform::test::faults().clear();
}

// A multi-host sensor whose host slot cannot be bound does not start: enrolments made under no
// host slot would be purged as another computer's at the next start. A refusal now and then is
// tried again a few times before the start fails.
TEST_F(EditionTest, AMultiHostSensorWithoutItsHostSlotDoesNotStart) {
  struct {
    const char* name;
    uint64_t refusals;  // 0: every read
    DevicePhase phase;
  } cases[] = {
      {"one refused read", 1, DevicePhase::Started},
      {"two refused reads", 2, DevicePhase::Started},
      {"every read refused", 0, DevicePhase::StartFailed},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    simsensor::SimConfig config = simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich);
    config.idVendor = kCorvanta.vendorId;
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(kCorvanta.deliverable), kCorvanta.loadName), STATUS_SUCCESS);
    sim = simsensor::SimSensor::create(config);
    simsensor::CommandFault rule = sim->faults().command(0x0E45).refuse(0x01);
    if (k.refusals == 0)
      rule.always();
    else
      rule.times(k.refusals);
    platform::test::clearTraces();
    device = host.plug(sim);
    EXPECT_EQ(device->phase(), k.phase);
    EXPECT_TRUE(traced("host slot not bound"));
    EXPECT_TRUE(sim->log().violations().empty());
    host.unload();
    device = nullptr;
  }
}

TEST_F(EditionTest, PartialPrepareHardwareReleasesCleanly) {
  simsensor::SimConfig config = configFor(kCorvanta);
  config.endpoints.erase(config.endpoints.begin());  // no bulk OUT: the link cannot be made
  EXPECT_EQ(start(kCorvanta, config), DevicePhase::StartFailed);
  EXPECT_EQ(device->failureStatus(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(platform::test::violations().empty());
}

}  // namespace
