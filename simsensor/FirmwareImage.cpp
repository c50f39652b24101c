/*
 * Builds and checks simulated firmware images. build fills the image with a byte pattern, writes
 * the device, vendor and product ids when the image is long enough, and ends with a tail. The tail
 * holds the total length (little-endian 32-bit) at offset 0, the version at offset 4 and, at
 * offset 8, the digest over everything before the tail. reseal recomputes that digest after a
 * caller edits the body. valid checks the length, the digest and the device code. versionOf reads
 * the version back, or zeros if the image has no tail.
 */
#include "simsensor/FirmwareImage.h"

#include <algorithm>

#include "SimCrypto.h"

namespace simsensor {
namespace {

constexpr uint32_t kHashOffsetInTail = 8;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<uint8_t> FirmwareImage::build(const Fields& f) {
  std::vector<uint8_t> image(f.length);
  // Filler pattern: byte 0 is 7, byte 1 is 38, byte 2 is 69.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31 + 7) & 0xFF);
  // An image shorter than the tail is returned as filler only, with no tail or seal.
  if (f.length < kTailSize) return image;
  if (f.length >= kProductIdOffset + 2) {
    put16(image, kDeviceCodeOffset, f.deviceCode);
    put16(image, kVendorIdOffset, f.vendorId);
    put16(image, kProductIdOffset, f.productId);
  }
  uint8_t* tail = image.data() + f.length - kTailSize;
  // The tail is zeroed first, so its bytes between the fields are zero rather than filler.
  std::fill(tail, tail + kTailSize, 0);
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(f.length >> (8 * i));
  std::copy(f.version.begin(), f.version.end(), tail + 4);
  // The seal comes last, so the digest covers the ids written above.
  reseal(image);
  return image;
}

void FirmwareImage::reseal(std::vector<uint8_t>& image) {
  if (image.size() < kTailSize) return;
  const size_t body = image.size() - kTailSize;
  auto digest = sha256(image.data(), body);
  std::copy(digest.begin(), digest.end(), image.begin() + static_cast<std::ptrdiff_t>(body + kHashOffsetInTail));
}

bool FirmwareImage::valid(const std::vector<uint8_t>& image, uint16_t deviceCode) {
  if (image.size() < kTailSize) return false;
  const size_t body = image.size() - kTailSize;
  const uint8_t* tail = image.data() + body;
  if (get32(tail) != image.size()) return false;
  auto digest = sha256(image.data(), body);
  if (!std::equal(digest.begin(), digest.end(), tail + kHashOffsetInTail)) return false;
  // The device code is checked only when the image can hold it.
  if (image.size() >= kDeviceCodeOffset + 2 &&
      static_cast<uint16_t>(image[kDeviceCodeOffset] | (image[kDeviceCodeOffset + 1] << 8)) != deviceCode)
    return false;
  return true;
}

std::array<uint8_t, 4> FirmwareImage::versionOf(const std::vector<uint8_t>& image) {
  std::array<uint8_t, 4> v{};
  if (image.size() >= kTailSize) std::copy_n(image.end() - kTailSize + 4, 4, v.begin());
  return v;
}

}  // namespace simsensor
