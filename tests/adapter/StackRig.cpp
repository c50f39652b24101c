/*
 * Runs the real driver in the driver host against a simulated sensor and gives tests raw access to
 * its reader interface. start and restartDriver load the deliverable, plug the sensor in and
 * require the device to reach Started. request opens a fresh overlapped handle for each call and
 * closes it again. captureRecord builds capture parameters, touches the sensor and reads back the
 * 161-byte record. SensorForm derives the 32 identity bytes the sensor keeps.
 */
#include "StackRig.h"

#include <gtest/gtest.h>

#include <cstring>

#include "DeviceRequest.h"

namespace {

HANDLE OpenReader(platform::umdf::RuntimeDevice* device) {
  // Share mode 0 admits no other open handle meanwhile, which is why request closes its handle
  // before returning.
  return CreateFileW(device->interfaceLink().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

StackRig::~StackRig() { driver.unload(); }

void StackRig::start(simsensor::SimConfig config) {
  ASSERT_EQ(driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll"), STATUS_SUCCESS);
  // The vendor id is overwritten, whatever the config holds.
  config.idVendor = 0x2F0A;
  sim = simsensor::SimSensor::create(config);
  device = driver.plug(sim);
  ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
}

void StackRig::restartDriver() {
  driver.unload();
  // The old device pointer is cleared before reloading, so it cannot be used after the unload.
  device = nullptr;
  ASSERT_EQ(driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "KvaMocWbdi.dll"), STATUS_SUCCESS);
  device = driver.plug(sim);
  ASSERT_EQ(device->phase(), platform::umdf::DevicePhase::Started);
}

bool StackRig::request(ULONG code, const std::vector<uint8_t>& input, std::vector<uint8_t>& output) {
  HANDLE h = OpenReader(device);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  // A local copy lets a non-const pointer be passed.
  std::vector<uint8_t> in = input;
  bool ok = SendDeviceRequest(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              output.empty() ? nullptr : output.data(), static_cast<DWORD>(output.size()),
                              &returned) != FALSE;
  CloseHandle(h);
  // On success the output shrinks to the bytes returned; on failure it keeps its size.
  if (ok) output.resize(returned);
  return ok;
}

std::vector<uint8_t> StackRig::captureRecord(const simsensor::Touch& touch, UCHAR purpose) {
  WINBIO_CAPTURE_PARAMETERS parameters = {};
  parameters.PayloadSize = sizeof parameters;
  parameters.Purpose = purpose;
  parameters.Format = {WINBIO_ANSI_381_FORMAT_OWNER, WINBIO_ANSI_381_FORMAT_TYPE};
  parameters.Flags = WINBIO_DATA_FLAG_RAW;
  std::vector<uint8_t> in(sizeof parameters);
  std::memcpy(in.data(), &parameters, sizeof parameters);
  // The buffer has exactly the record's size; the check below fails if the driver returned fewer
  // bytes.
  std::vector<uint8_t> record(161);
  sim->touch(touch);
  EXPECT_TRUE(request(IOCTL_BIOMETRIC_CAPTURE_DATA, in, record));
  EXPECT_EQ(record.size(), 161u);
  return record;
}

std::array<uint8_t, 32> SensorForm(const WINBIO_IDENTITY& identity) {
  std::array<uint8_t, 32> form{};
  if (identity.Type == WINBIO_ID_TYPE_SECURE_ID) {
    std::memcpy(form.data(), identity.Value.SecureId, form.size());
  } else if (identity.Type == WINBIO_ID_TYPE_SID) {
    std::memcpy(form.data(), identity.Value.AccountSid.Data, identity.Value.AccountSid.Size);
  } else if (identity.Type == WINBIO_ID_TYPE_GUID) {
    // The first three GUID fields go most significant byte first, so Data1 0x11223344 becomes 11
    // 22 33 44; the eight Data4 bytes follow unchanged, filling 16 of the 32 bytes.
    const GUID& g = identity.Value.TemplateGuid;
    const uint8_t head[8] = {static_cast<uint8_t>(g.Data1 >> 24), static_cast<uint8_t>(g.Data1 >> 16),
                             static_cast<uint8_t>(g.Data1 >> 8),  static_cast<uint8_t>(g.Data1),
                             static_cast<uint8_t>(g.Data2 >> 8),  static_cast<uint8_t>(g.Data2),
                             static_cast<uint8_t>(g.Data3 >> 8),  static_cast<uint8_t>(g.Data3)};
    std::memcpy(form.data(), head, sizeof head);
    std::memcpy(form.data() + 8, g.Data4, sizeof g.Data4);
  }
  // Any other type, the wildcard among them, leaves all 32 bytes zero.
  return form;
}
