// Everything the simulated sensor reports about itself, fixed for one simulated device: its USB
// shape, information blocks, capability block, operating mode and identity. Tests start from a
// profile and override single fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "platform/usb/UsbTypes.h"
#include "simsensor/Channels.h"

namespace simsensor {

using InfoBlock = std::array<uint8_t, 8>;

// The model certificate the sensor presents in its connect reply: A, B or C of the project's test
// certificate set (the adapter's certificate table holds the same three).
enum class ModelCertificate { A, B, C };

enum class Profile {
  Minimal,         // capability block all zero
  SingleHostRich,  // short template entries, most capture and display features
  MultiHostRich,   // long template entries (several hosts), slot policy 1
};

struct SimConfig {
  // USB shape.
  uint16_t idVendor = 0x2E7A;
  uint16_t idProduct = 0x0C21;
  uint16_t bcdDevice = 0x0100;
  std::string serial = "SIM000001";
  uint32_t traits = platform::usb::kTraitRemoteWake | platform::usb::kTraitHighSpeed;
  bool hasInterface0 = true;  // false: the configuration offers only an interface 1
  std::vector<platform::usb::EndpointDesc> endpoints = defaultEndpoints();

  // Information blocks 8, 11, 12 and the capability block (13); block 10 comes from the
  // firmware version.
  InfoBlock block8 = {0x53, 0x49, 0x4D, 0x00, 0x00, 0x00, 0x01, 0x5A};  // bytes 6..7: device code 0x5A01
  InfoBlock block11 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  InfoBlock block12 = {0x01, 0x00, 0x00, 0x00, 0x05, 0x04, 0x02, 0x00};  // bytes 5, 6: 4, 2 (operational)
  InfoBlock capability = {};
  // f0..f3, f3 most significant: version 3.1.0001.
  std::array<uint8_t, 4> firmwareVersion = {0x01, 0x00, 0x01, 0x03};

  uint8_t operatingMode = 1;  // 0 = not operational
  uint8_t samplesPerEnrollment = 8;
  uint8_t slotCount = 10;
  // A commit needs samplesPerEnrollment good samples of the enrolment's finger (status 0x06
  // without them); relaxed, it needs only an open enrolment.
  bool relaxedEnrollment = false;
  // A deactivation makes the next capture-status read answer 2 (restart the capture) instead of
  // leaving the armed capture alone.
  bool deactivateDisarms = false;
  // A finger that rests through this many status reads in a row is taken as lifted (answer 1, and
  // a logged violation): a host that waits for the lift in a tight loop would spin for ever.
  uint32_t maxLiftPolls = 1000;
  // The flash controller: reads of its control register that still show it busy after a start,
  // and whether it then reports an error.
  uint32_t flashBusyReads = 3;
  bool flashError = false;
  std::array<uint8_t, 32> uniqueId = defaultUniqueId();
  // Status polls that answer "busy" (2) once a downloaded image is complete, before the verdict.
  uint32_t downloadBusyPolls = 1;

  // Secure connection. The device key pair is fixed per sensor: its private key is configured, the
  // public key follows from it. The model certificate comes from the test certificate set; when
  // `modelCertificateBytes` is set those bytes are presented instead (a certificate the host does
  // not carry), still signed with the chosen certificate's key.
  std::array<uint8_t, 32> devicePrivateKey = defaultDevicePrivateKey();
  ModelCertificate modelCertificate = ModelCertificate::A;
  std::optional<std::vector<uint8_t>> modelCertificateBytes;
  // With a seed, the device randoms and the firmware key pairs come from a generator seeded with it
  // (and the boot count), the same each run; without, from the entropy collector.
  std::optional<uint64_t> seed;
  // A secure commit (0x0A85) must carry the enrolment MAC of the session over the enrolment nonce
  // (status 0x09 otherwise, 0x07 without a session).
  bool strictSecureIdentity = false;

  // Time from a restart command to the device presenting itself again.
  platform::core::Ticks restartDelay = platform::core::msToTicks(200);

  // The pre-shared-key TLS channel: the key and identity the sensor's TLS client proves (the
  // project's Corvanta setting by default), the suites it offers, and the answers of the secure
  // read commands (the block defaults to the SHA-256 of the unique id).
  std::array<uint8_t, 32> tlsPsk = defaultTlsPsk();
  std::string tlsPskIdentity = defaultTlsPskIdentity();
  std::vector<uint16_t> tlsCipherSuites = {0x00AE};
  uint8_t secureByte = 0x5A;
  std::optional<std::array<uint8_t, 32>> secureBlock;
  // The raw session: who answers the host's session data, and whether data sent outside an open
  // session reaches it too (by default such data is a protocol violation, answered with nothing).
  SessionHandler sessionHandler = echoSession;
  bool sessionDataOutsideSession = false;

  static SimConfig profile(Profile profile);
  // Bulk OUT 0x01 and bulk IN 0x81 (512 bytes), interrupt IN 0x83 and 0x84 (8 bytes).
  static std::vector<platform::usb::EndpointDesc> defaultEndpoints();
  static std::array<uint8_t, 32> defaultUniqueId();
  static std::array<uint8_t, 32> defaultDevicePrivateKey();
  static std::array<uint8_t, 32> defaultTlsPsk();
  static std::string defaultTlsPskIdentity();
};

}  // namespace simsensor
