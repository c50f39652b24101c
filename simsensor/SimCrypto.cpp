#include "SimCrypto.h"

#include <mbedtls/md.h>

#include "platform/core.h"

namespace simsensor {

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t length) {
  std::array<uint8_t, 32> digest{};
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // Only an mbedtls built without SHA-256 fails here; the test hears of it.
  if (info == nullptr || mbedtls_md(info, data, length, digest.data()) != 0)
    platform::core::violation("simsensor", "SHA-256 not available from mbedtls");
  return digest;
}

}  // namespace simsensor
