// Firmware updates through a driver edition against the simulated sensor: a newer image among the
// edition's resources at device start, an image file flashed on request (and its recheck form that
// restarts the sensor), and the registry list of sensors that had the module maintenance.
#include <filesystem>
#include <fstream>

#include "SensorRig.h"
#include "platform/trace_test.h"
#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "simsensor/FirmwareImage.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simsensor::FirmwareImage;

constexpr char kModule[] = "UlvarenMocWbdi.dll";
constexpr WORD kResourceId = 110;           // the Ulvaren edition's resource for product 0x0201
constexpr uint16_t kEditionVendor = 0x2F12;
constexpr uint16_t kEditionProduct = 0x0201;
constexpr uint16_t kHeader = 0x0186;
constexpr uint16_t kRestart = 0x0606;
constexpr char kParameters[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\UlvarenMocWbdi\\Parameters";

// Version i0..i3 of the sensor's firmware 03.01.00.01 (i3 first when written), the version of the
// image the edition itself carries.
constexpr std::array<uint8_t, 4> kSensorVersion = {0x01, 0x00, 0x01, 0x03};

class FirmwareUpdateTest : public SensorRig {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    platform::test::registry().reset();
  }
  static simsensor::SimConfig sensor() {
    simsensor::SimConfig c = config();
    c.idProduct = kEditionProduct;
    c.firmwareVersion = kSensorVersion;
    return c;
  }
  // Loads the edition, gives its module this resource instead of its own (none: takes its own
  // away), plugs the sensor.
  void startWithResource(const simsensor::SimConfig& c, const Bytes* resource) {
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("UlvarenMocWbdi"), kModule), STATUS_SUCCESS);
    if (resource != nullptr)
      platform::test::modules().setResource(kModule, kResourceId, *resource);
    else
      platform::test::modules().removeResource(kModule, kResourceId);
    sim = simsensor::SimSensor::create(c);
    device = host.plug(sim);
    // A start that flashed restarts the sensor, which leaves the bus: the device may already be
    // on its way out.
    ASSERT_NE(device->phase(), platform::umdf::DevicePhase::StartFailed);
    ASSERT_NE(device->phase(), platform::umdf::DevicePhase::AddFailed);
  }
  void openHandle() {
    syncHandle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    ASSERT_NE(syncHandle, INVALID_HANDLE_VALUE);
  }
  // Ends one run of a table inside a test: the next start begins afresh.
  void finishRun() {
    TearDown();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
  bool passedThroughDownload() {
    return !platform::test::traces(platform::test::TraceFilter().containing("-> D0Download")).empty();
  }
  // Writes a file below the state root and returns its Windows path as the request's input.
  static Bytes fileRequest(const std::string& windowsPath, const Bytes& bytes) {
    auto host = platform::test::files().hostPath(windowsPath);
    EXPECT_TRUE(host.has_value());
    std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
    std::ofstream(*host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    Bytes in(windowsPath.begin(), windowsPath.end());
    in.push_back(0);
    return in;
  }
};

TEST_F(FirmwareUpdateTest, ResourceImageIsFlashedOnlyWhenNewerAndForThisDevice) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> version;
    uint16_t vendor, product, deviceCode;
    bool flashed;
  } cases[] = {
      {"newer in the last part: 03.01.00.02", {0x02, 0x00, 0x01, 0x03}, kEditionVendor, kEditionProduct, 0x5A01, true},
      {"equal", kSensorVersion, kEditionVendor, kEditionProduct, 0x5A01, false},
      {"older despite a larger last part: 03.00.00.09", {0x09, 0x00, 0x00, 0x03}, kEditionVendor, kEditionProduct,
       0x5A01, false},
      {"another vendor's image", {0x02, 0x00, 0x01, 0x03}, 0x1234, kEditionProduct, 0x5A01, false},
      {"another product's image", {0x02, 0x00, 0x01, 0x03}, kEditionVendor, 0x0202, 0x5A01, false},
      {"another device code", {0x02, 0x00, 0x01, 0x03}, kEditionVendor, kEditionProduct, 0x5A02, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::clearTraces();
    Bytes image = FirmwareImage::build(
        {.length = 5000, .version = c.version, .deviceCode = c.deviceCode, .vendorId = c.vendor, .productId = c.product});
    startWithResource(sensor(), &image);
    EXPECT_EQ(passedThroughDownload(), c.flashed);
    EXPECT_EQ(sim->log().count(kHeader), c.flashed ? 1u : 0u);
    EXPECT_EQ(sim->log().count(kRestart), c.flashed ? 1u : 0u);
    // The image never touches the disk on its way to the sensor.
    EXPECT_FALSE(std::filesystem::exists(*platform::test::files().hostPath("C:/Korvale")));
    if (c.flashed) {
      EXPECT_EQ(sim->log().commands(0x0386).back().dataOut,
                Bytes(image.end() - (5000 - 4096), image.end()))
          << "the whole image, tail included";
      // The sensor restarts into the new image and presents itself again: the next start reads the
      // new version back and offers nothing more.
      ASSERT_TRUE(platform::test::runUntil([&] { return sim->state().connected; }, 5000));
      device = host.plug(sim);
      ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
      openHandle();
      RigReply versions = send(IOCTL_MOC_GET_VERSIONS, {}, 32);
      ASSERT_EQ(versions.error, 0u);
      EXPECT_EQ(Bytes(versions.out.begin() + 8, versions.out.begin() + 12), Bytes(c.version.begin(), c.version.end()));
      EXPECT_EQ(sim->log().count(kHeader), 1u) << "an equal image is not flashed again";
      CloseHandle(syncHandle);
      syncHandle = INVALID_HANDLE_VALUE;
    }
    EXPECT_TRUE(sim->log().violations().empty());
    finishRun();
  }
}

TEST_F(FirmwareUpdateTest, ResourceDownloadRefusedBySensorLeavesTheDeviceIdleAndStarted) {
  Bytes image = FirmwareImage::build({.length = 3000, .version = {0x02, 0, 0x01, 0x03}, .vendorId = kEditionVendor,
                                      .productId = kEditionProduct});
  image[5] ^= 1;  // the sensor's check fails: 0 on the poll
  startWithResource(sensor(), &image);
  EXPECT_TRUE(passedThroughDownload());
  EXPECT_EQ(sim->log().count(kHeader), 1u);
  EXPECT_EQ(sim->log().count(kRestart), 0u) << "no restart after a failed download";
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing("D0Download -> D0Idle")).empty());
  openHandle();
  EXPECT_EQ(send(IOCTL_MOC_GET_PARAMETERS, {}, 8).error, 0u);
}

TEST_F(FirmwareUpdateTest, EditionWithoutResourceNeverOffersAnUpdate) {
  startWithResource(sensor(), nullptr);
  EXPECT_FALSE(passedThroughDownload());
  EXPECT_EQ(sim->log().count(kHeader), 0u);
}

// A file whose length says more than a read brings (a kernel attribute file announces 4096 bytes
// and reads a few) is refused as unreadable instead of being flashed in part.
TEST_F(FirmwareUpdateTest, FlashFileThatReadsShortIsRefused) {
  const char* source = "/sys/kernel/address_bits";
  std::error_code ec;
  if (std::filesystem::file_size(source, ec) != 4096 || ec) GTEST_SKIP() << "no attribute file of 4096 bytes here";
  start(sensor());
  auto host = platform::test::files().hostPath("C:\\Images\\short.bin");
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
  std::filesystem::create_symlink(source, *host);
  const std::string path = "C:\\Images\\short.bin";
  Bytes in(path.begin(), path.end());
  in.push_back(0);
  EXPECT_EQ(send(IOCTL_MOC_FLASH_FILE, in, 0).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(sim->log().count(kHeader), 0u) << "nothing downloaded";
  std::filesystem::remove_all(*platform::test::files().hostPath("C:\\Images"));
}

TEST_F(FirmwareUpdateTest, FlashFileOnRequest) {
  const Bytes good = FirmwareImage::build({.length = 4000, .version = {7, 0, 0, 1}});
  Bytes bad = good;
  bad[3] ^= 1;
  struct Case {
    const char* name;
    ULONG code;
    const Bytes* file;  // null: no file
    DWORD error;        // Win32 error of the completion, 0 on success
    bool downloaded;
    bool restarted;
  } cases[] = {
      {"flash", IOCTL_MOC_FLASH_FILE, &good, 0, true, false},
      {"flash and restart", IOCTL_MOC_FLASH_FILE_RECHECK, &good, 0, true, true},
      {"missing file", IOCTL_MOC_FLASH_FILE, nullptr, ERROR_INVALID_PARAMETER, false, false},
      {"empty file", IOCTL_MOC_FLASH_FILE_RECHECK, &good, ERROR_INVALID_PARAMETER, false, false},
      {"image the sensor refuses", IOCTL_MOC_FLASH_FILE_RECHECK, &bad, 0xFFFFFFFF, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(sensor());
    const bool empty = std::string(c.name) == "empty file";
    Bytes in = c.file != nullptr ? fileRequest("C:\\Images\\fw.bin", empty ? Bytes{} : *c.file)
                                 : Bytes{'C', ':', '\\', 'n', 'o', '.', 'b', 'i', 'n', 0};
    RigReply r = send(c.code, in, 4);
    if (c.error == 0xFFFFFFFF)
      EXPECT_NE(r.error, 0u) << "the download's error completes the request";
    else
      EXPECT_EQ(r.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(r.information, 4u);
    }
    EXPECT_EQ(sim->log().count(kHeader), c.downloaded ? 1u : 0u);
    EXPECT_EQ(sim->log().count(kRestart), c.restarted ? 1u : 0u);
    if (c.downloaded && c.error == 0) {
      EXPECT_EQ(sim->log().commands(0x0386).front().dataOut, Bytes(good.begin(), good.begin() + 1024));
    }
    finishRun();
    std::filesystem::remove_all(*platform::test::files().hostPath("C:\\Images"));
  }
}

// DriverState: the list of sensors that had the module maintenance.
Bytes driverState(const std::vector<std::array<uint8_t, 32>>& ids, uint32_t format = 1, int sizeSkew = 0) {
  Bytes v(20 + 32 * ids.size(), 0);
  const uint32_t total = static_cast<uint32_t>(v.size()) + static_cast<uint32_t>(sizeSkew);
  for (int i = 0; i < 4; ++i) {
    v[i] = static_cast<uint8_t>(format >> (8 * i));
    v[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    v[16 + i] = static_cast<uint8_t>(ids.size() >> (8 * i));
  }
  for (size_t n = 0; n < ids.size(); ++n) std::copy(ids[n].begin(), ids[n].end(), v.begin() + 20 + 32 * n);
  return v;
}

class ModuleMaintenanceTest : public FirmwareUpdateTest {
 protected:
  // The module and firmware for which the start sets the flash marker and arms the maintenance.
  static simsensor::SimConfig module() {
    simsensor::SimConfig c = config();
    c.idVendor = 0x2F0C;
    c.idProduct = 0x0C31;
    c.firmwareVersion = {0x08, 0x00, 0x03, 0x03};
    return c;
  }
  std::optional<Bytes> stored() {
    auto v = platform::test::registry().get(kParameters, "DriverState");
    return v ? std::optional<Bytes>(v->data) : std::nullopt;
  }
  // Starts, lets the device idle and the 5 s maintenance step run.
  void runMaintenance() {
    start(module());
    ASSERT_TRUE(idles());
    platform::test::runFor(6000);
  }
};

TEST_F(ModuleMaintenanceTest, RecordsTheSensorOnceAndNotAgain) {
  const auto id = simsensor::SimConfig::defaultUniqueId();
  runMaintenance();
  EXPECT_EQ(stored(), driverState({id}));
  EXPECT_EQ(sim->state().volatileState.memory.starts, 1u);
  finishRun();
  // The next start finds the sensor listed: no marker, no sequence, the list unchanged.
  runMaintenance();
  EXPECT_EQ(sim->state().volatileState.memory.starts, 0u);
  EXPECT_TRUE(sim->log().vendorRequests(0x40).empty()) << "no marker written";
  EXPECT_EQ(stored(), driverState({id}));
}

TEST_F(ModuleMaintenanceTest, MalformedListsCountAsEmpty) {
  const auto id = simsensor::SimConfig::defaultUniqueId();
  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"total size does not match", driverState({id}, 1, 32)},
      {"format 2", driverState({id}, 2)},
      {"shorter than the header", Bytes(19, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::registry().set(kParameters, "DriverState", platform::test::RegistryValue::binary(c.value));
    runMaintenance();
    EXPECT_EQ(sim->state().volatileState.memory.starts, 1u) << "the listed id does not count";
    EXPECT_EQ(stored(), driverState({id})) << "a fresh one-entry list";
    finishRun();
  }
}

TEST_F(ModuleMaintenanceTest, FullListIsNotWritten) {
  std::vector<std::array<uint8_t, 32>> ids(64);
  for (size_t i = 0; i < ids.size(); ++i) ids[i].fill(static_cast<uint8_t>(i + 1));
  const Bytes full = driverState(ids);
  platform::test::registry().set(kParameters, "DriverState", platform::test::RegistryValue::binary(full));
  runMaintenance();
  EXPECT_EQ(sim->state().volatileState.memory.starts, 1u);
  EXPECT_EQ(stored(), full) << "nothing written";
  bool traced = false;
  for (const auto& t : platform::test::traces(platform::test::TraceFilter().containing("DriverState")))
    traced = traced || t.text.find("C0000023") != std::string::npos;
  EXPECT_TRUE(traced) << "STATUS_BUFFER_TOO_SMALL traced";
}

// A system sleep while the module's flash sequence polls its controller: the sleep waits for the
// whole sequence, nothing reaches the suspended bus, and the sensor is recorded once.
TEST_F(ModuleMaintenanceTest, ASleepDuringTheFlashSequenceWaitsForIt) {
  simsensor::SimConfig c = module();
  c.flashBusyReads = 50;  // 50 polls, 10 ms apart
  start(c);
  ASSERT_TRUE(idles());
  const size_t before = sim->log().vendorRequests().size();
  ASSERT_TRUE(platform::test::runUntil([&] { return sim->log().vendorRequests().size() > before + 5; }, 20000));
  ASSERT_FALSE(stored().has_value()) << "the sequence still polls";
  device->systemSleep(PowerActionSleep);
  platform::test::runFor(1000);
  device->systemResume();
  EXPECT_TRUE(platform::test::runUntil([&] { return stored().has_value(); }, 30000)) << "the sensor is recorded";
  EXPECT_EQ(stored(), driverState({simsensor::SimConfig::defaultUniqueId()}));
  EXPECT_EQ(sim->log().violations(simsensor::ViolationKind::Suspended).size(), 0u) << "nothing on the suspended bus";
  EXPECT_EQ(device->usbPort()->recorder().outsidePoweredWindow().size(), 0u);
}

}  // namespace
