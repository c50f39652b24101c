// The adapter's common code linked into the test, on a pipeline whose sensor handle is opened
// (overlapped, as the service opens it) on a FakeEndpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FakeEndpoint.h"
#include "winbio_adapter.h"

// How often the test edition's engine hook ran.
extern int EngineHookCalls;

// The SHA-256 of `bytes` as 64 upper-case hexadecimal digits.
std::string Sha256Text(const std::vector<uint8_t>& bytes);

class EndpointRig {
 public:
  EndpointRig();
  ~EndpointRig();
  EndpointRig(const EndpointRig&) = delete;
  EndpointRig& operator=(const EndpointRig&) = delete;

  FakeEndpoint endpoint;
  WINBIO_PIPELINE pipeline = {};
  PWINBIO_ENGINE_INTERFACE engine = nullptr;
  PWINBIO_SENSOR_INTERFACE sensor = nullptr;
  PWINBIO_STORAGE_INTERFACE storage = nullptr;
};

// A capture record as the driver returns it for IOCTL_BIOMETRIC_CAPTURE_DATA (161 bytes), with its
// information record at byte 20.
std::vector<uint8_t> CaptureRecord(uint8_t dataFlags = 0x20, uint16_t formatOwner = 0x001B,
                                   uint16_t formatType = 0x0401);
constexpr size_t kCaptureRecordBir = 20;
constexpr size_t kCaptureRecordBirSize = 136;
