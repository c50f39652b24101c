// Firmware images as the simulated sensor accepts them, and a builder for tests: the fields the
// host reads (device code, USB ids, version) and the tail the sensor checks (announced length,
// version, SHA-256 of everything before the tail).
//
//   auto image = simsensor::FirmwareImage::build({.length = 2048, .version = {5, 0, 0, 1}});
//   image[100] ^= 1;   // a broken image: the sensor answers 0 to the status poll
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace simsensor {

struct FirmwareImage {
  static constexpr uint32_t kTailSize = 136;
  static constexpr uint32_t kDeviceCodeOffset = 518;
  static constexpr uint32_t kVendorIdOffset = 520;
  static constexpr uint32_t kProductIdOffset = 522;
  // The sensor's buffer for one image.
  static constexpr uint32_t kMaxLength = 4u << 20;

  struct Fields {
    uint32_t length = 2048;
    std::array<uint8_t, 4> version = {0x01, 0x00, 0x01, 0x03};  // i0..i3, i3 the most significant
    uint16_t deviceCode = 0x5A01;
    uint16_t vendorId = 0x2E7A;
    uint16_t productId = 0x0C21;
  };

  // A valid image: filler bytes, the ids at 518..523 (when the image is long enough to hold them),
  // then the tail. Lengths below the tail size give the bytes of a truncated image.
  static std::vector<uint8_t> build(const Fields& fields);
  // Recomputes the tail's hash after a test changed bytes before the tail on purpose.
  static void reseal(std::vector<uint8_t>& image);
  // True when the tail announces the image's length, the hash matches, and (for images that hold
  // one) the device code is `deviceCode`.
  static bool valid(const std::vector<uint8_t>& image, uint16_t deviceCode);
  // The version i0..i3 from the tail (zeros for an image shorter than the tail).
  static std::array<uint8_t, 4> versionOf(const std::vector<uint8_t>& image);
};

}  // namespace simsensor
