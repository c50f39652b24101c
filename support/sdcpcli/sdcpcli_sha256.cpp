#include "sdcpcli_sha256.h"

#include <mbedtls/md.h>

extern "C" int32_t sdcpcli_sha256(const uint8_t* input, size_t input_length, uint8_t* output, size_t output_size) {
  // An empty input is refused rather than hashed: callers always hash a real identifier.
  if (input == nullptr || input_length == 0 || output == nullptr || output_size < 32)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return mbedtls_md(info, input, input_length, output);
}
