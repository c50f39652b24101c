#include "sdcpcli_sha256.h"

#include <mbedtls/md.h>

#include "sdcpcli_internal.h"

namespace sdcpcli_internal {

int32_t Sha256(std::initializer_list<Span> parts, uint8_t* digest) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret = mbedtls_md_setup(&md, info, 0);
  if (ret == 0) ret = mbedtls_md_starts(&md);
  for (const Span& part : parts)
    if (ret == 0 && part.Length != 0) ret = mbedtls_md_update(&md, part.Data, part.Length);
  if (ret == 0) ret = mbedtls_md_finish(&md, digest);
  mbedtls_md_free(&md);
  return ret;
}

}  // namespace sdcpcli_internal

using sdcpcli_internal::Span;

extern "C" int32_t sdcpcli_sha256(const uint8_t* input, size_t input_length, uint8_t* output, size_t output_size) {
  // An empty input is refused rather than hashed: callers always hash a real identifier.
  if (input == nullptr || input_length == 0 || output == nullptr || output_size < 32)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return mbedtls_md(info, input, input_length, output);
}

extern "C" int32_t sdcpcli_hash_claim(const uint8_t* model_certificate, size_t model_certificate_length,
                                      const uint8_t* device_public_key, size_t device_public_key_length,
                                      const uint8_t* firmware_public_key, size_t firmware_public_key_length,
                                      const uint8_t* firmware_block, const uint8_t* model_signature,
                                      uint8_t* output, size_t output_size) {
  if (model_certificate == nullptr || model_certificate_length == 0 || device_public_key == nullptr ||
      device_public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || firmware_public_key == nullptr ||
      firmware_public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || firmware_block == nullptr ||
      model_signature == nullptr || output == nullptr || output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  // The order of the fields of the claim as the device sends it, except that the device
  // signature, which follows the firmware hash in the block, comes last.
  return sdcpcli_internal::Sha256({{model_certificate, model_certificate_length},
                                   {device_public_key, SDCPCLI_PUBLIC_KEY_SIZE},
                                   {firmware_public_key, SDCPCLI_PUBLIC_KEY_SIZE},
                                   {firmware_block, SDCPCLI_DIGEST_SIZE},
                                   {model_signature, SDCPCLI_SIGNATURE_SIZE},
                                   {firmware_block + SDCPCLI_DIGEST_SIZE, SDCPCLI_SIGNATURE_SIZE}},
                                  output);
}

extern "C" int32_t sdcpcli_hash_firmware_claim(const uint8_t* firmware_hash, size_t firmware_hash_length,
                                               const uint8_t* firmware_public_key,
                                               size_t firmware_public_key_length, uint8_t* output,
                                               size_t output_size) {
  if (firmware_hash == nullptr || firmware_hash_length == 0 || firmware_public_key == nullptr ||
      firmware_public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || output == nullptr || output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  static const uint8_t kTag[2] = {0xC0, 0x01};
  return sdcpcli_internal::Sha256(
      {{kTag, sizeof kTag}, {firmware_hash, firmware_hash_length}, {firmware_public_key, firmware_public_key_length}},
      output);
}
