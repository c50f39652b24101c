// The published sensor requests, answered by a driver edition on a simulated sensor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/driver_host.h"
#include "platform/test.h"
#include "simsensor/SimSensor.h"
#include "winbio_types.h"

namespace {

// Each start loads the TarnwickMocWbdi edition, plugs one simulated sensor and opens a handle on
// its interface. Requests are sent through that handle and block until they complete.
class PublishedTest : public ::testing::Test {
 protected:
  void start(simsensor::SimConfig config) {
    // Overrides whatever vendor id the caller's config holds, so every case runs as this edition's
    // sensor.
    config.idVendor = 0x2F11;
    ASSERT_EQ(host.load(platform::hosts::deliverablePath("TarnwickMocWbdi"), "TarnwickMocWbdi.dll"), STATUS_SUCCESS);
    device = host.plug(simsensor::SimSensor::create(config));
    ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
    // Share mode 0 and no overlapped flag: one exclusive handle whose DeviceIoControl calls block
    // until completion.
    handle = CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  // The handle check covers the attributes test, which closes and resets the handle itself after
  // each case.
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    host.unload();
  }
  // Error (0 on success), bytes returned and the output.
  DWORD send(ULONG code, DWORD outLen, DWORD* returned, std::vector<uint8_t>* out) {
    // Prefilled with 0xEE so bytes the driver does not write stay visible. A zero length passes a
    // null buffer rather than the data pointer of an empty vector.
    out->assign(outLen, 0xEE);
    *returned = 0;
    return DeviceIoControl(handle, code, nullptr, 0, out->empty() ? nullptr : out->data(), outLen, returned, nullptr)
               ? 0
               : GetLastError();
  }

  platform::hosts::DriverHost host;
  platform::umdf::RuntimeDevice* device = nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// If the buffer is at least 4 bytes but smaller than the payload, the request succeeds with only
// the 4-byte size field. For example, attributes into 1579 bytes return 4 bytes holding 1580.
// Status into 3 bytes and reset into 0 bytes fail, since the size field cannot fit.
TEST_F(PublishedTest, OutputSizeRule) {
  start({});
  struct {
    ULONG code;
    DWORD outLen;
    DWORD error;
    DWORD information;
    DWORD payloadSize;
  } cases[] = {
      {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1579, 0, 4, 1580}, {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1600, 0, 1580, 1580},
      {IOCTL_BIOMETRIC_RESET, 6, 0, 4, 8},                {IOCTL_BIOMETRIC_RESET, 8, 0, 8, 8},
      {IOCTL_BIOMETRIC_CALIBRATE, 8, 0, 4, 16},           {IOCTL_BIOMETRIC_CALIBRATE, 16, 0, 16, 16},
      {IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 20, 0, 20, 20}, {IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 3, ERROR_INVALID_PARAMETER, 0, 0},
      {IOCTL_BIOMETRIC_RESET, 0, ERROR_INVALID_PARAMETER, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " into " << std::dec << c.outLen);
    DWORD n = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(send(c.code, c.outLen, &n, &out), c.error);
    EXPECT_EQ(n, c.information);
    if (c.error == 0) {
      DWORD payload = 0;
      // Every successful reply starts with its full payload size, whether or not the rest was
      // copied.
      std::memcpy(&payload, out.data(), 4);
      EXPECT_EQ(payload, c.payloadSize);
    }
  }
  // Status reports a ready sensor; the rest of a larger buffer is zero.
  DWORD n = 0;
  std::vector<uint8_t> out;
  ASSERT_EQ(send(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 24, &n, &out), 0u);
  auto* d = reinterpret_cast<WINBIO_DIAGNOSTICS*>(out.data());
  EXPECT_EQ(d->SensorStatus, WINBIO_SENSOR_READY);
  EXPECT_EQ(d->WinBioHresult, S_OK);
}

// Each row changes one config byte. Mode 0 drops 0x300 from the capabilities (0x311 becomes 0x11),
// and capability byte 0 of 0x80 switches the subtype from 2 to 1. The firmware bytes 01 00 05 03
// give major 3 and minor 5.
TEST_F(PublishedTest, AttributesDescribeTheSensor) {
  struct {
    const char* name;
    uint8_t mode;
    uint8_t capability0;
    ULONG subtype;
    ULONG capabilities;
  } cases[] = {{"touch", 1, 0x00, 2, 0x311}, {"swipe", 1, 0x80, 1, 0x311}, {"not operational", 0, 0x00, 2, 0x11}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simsensor::SimConfig config;
    config.operatingMode = c.mode;
    config.capability[0] = c.capability0;
    config.firmwareVersion = {0x01, 0x00, 0x05, 0x03};  // V03.05.0001
    start(config);
    DWORD n = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(send(IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1580, &n, &out), 0u);
    ASSERT_EQ(n, 1580u);
    auto* a = reinterpret_cast<WINBIO_SENSOR_ATTRIBUTES*>(out.data());
    EXPECT_EQ(a->PayloadSize, 1580u);
    EXPECT_EQ(a->SensorType, 8u);
    EXPECT_EQ(a->SensorSubType, c.subtype);
    EXPECT_EQ(a->Capabilities, c.capabilities);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a->ManufacturerName)), u"Tarnwick");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a->ModelName)), u"Zurarevozizur Avi Rovaza Zivodi");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(a->SerialNumber)), u"201801010001");
    EXPECT_EQ(a->FirmwareVersion.MajorVersion, 3u);
    EXPECT_EQ(a->FirmwareVersion.MinorVersion, 5u);
    EXPECT_EQ(a->SupportedFormatEntries, 1u);
    EXPECT_EQ(a->SupportedFormat[0].Owner, 0x001B);
    EXPECT_EQ(a->SupportedFormat[0].Type, 0x0401);
    // Ends the case by hand so the next start loads the edition again on a new sensor. The reset
    // handle keeps TearDown from closing it twice.
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    host.unload();
  }
}

}  // namespace
