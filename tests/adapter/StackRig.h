// The whole stack under the service host: a driver edition in the driver host with the simulated
// sensor plugged in, publishing the biometric reader interface the adapters open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/driver_host.h"
#include "simsensor/SimSensor.h"
#include "winbio_adapter.h"
#include "winbio_types.h"

// The 32 identity bytes the sensor keeps for an identity: a SID zero-padded, a GUID with its first
// three fields most significant byte first, a secure identifier as it is, nothing for the wildcard.
std::array<uint8_t, 32> SensorForm(const WINBIO_IDENTITY& identity);

// The wildcard identity, under which an enrolment is kept without an account.
inline WINBIO_IDENTITY Wildcard() {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_WILDCARD;
  id.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  return id;
}

class StackRig {
 public:
  StackRig() = default;
  ~StackRig();
  StackRig(const StackRig&) = delete;
  StackRig& operator=(const StackRig&) = delete;

  // Loads the Oskory driver under its installed name and plugs a sensor of its maker, made from
  // `config` (its vendor id is set to the maker's).
  void start(simsensor::SimConfig config = {});
  // Unloads the driver and loads it again with the same sensor plugged in: the sensor keeps its
  // flash (template slots), the driver starts afresh. Handles on the old interface are gone.
  void restartDriver();
  // One request of the test's own on the reader interface (an overlapped handle, waited for).
  bool request(ULONG code, const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
  // A capture straight through the driver: the 161-byte record it completes with, after the
  // sensor was touched with `touch`.
  std::vector<uint8_t> captureRecord(const simsensor::Touch& touch, UCHAR purpose = WINBIO_PURPOSE_IDENTIFY);

  platform::hosts::DriverHost driver;
  std::shared_ptr<simsensor::SimSensor> sim;
  platform::umdf::RuntimeDevice* device = nullptr;
};
