// Key derivation and the labelled HMAC-SHA-256 codes of the crypto client.
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "sdcpcli_internal.h"

namespace sdcpcli_internal {

int32_t HmacSha256(const uint8_t* key, size_t keyLength, std::initializer_list<Span> parts, uint8_t* mac,
                   const sdcpcli_item* more, size_t moreCount) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret = mbedtls_md_setup(&md, info, 1);
  if (ret == MBEDTLS_ERR_MD_ALLOC_FAILED) ret = SDCPCLI_ERROR_INSUFFICIENT_MEMORY;
  if (ret == 0) ret = mbedtls_md_hmac_starts(&md, key, keyLength);
  for (const Span& part : parts)
    if (ret == 0 && part.Length != 0) ret = mbedtls_md_hmac_update(&md, part.Data, part.Length);
  for (size_t i = 0; i < moreCount && ret == 0; ++i)
    if (more[i].length != 0) ret = mbedtls_md_hmac_update(&md, more[i].data, more[i].length);
  if (ret == 0) ret = mbedtls_md_hmac_finish(&md, mac);
  mbedtls_md_free(&md);
  return ret;
}

}  // namespace sdcpcli_internal

using sdcpcli_internal::HmacSha256;

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The label with its terminating NUL: the NUL is part of what is MACed.
sdcpcli_internal::Span Label(const char* label) {
  return {reinterpret_cast<const uint8_t*>(label), std::strlen(label) + 1};
}

}  // namespace

extern "C" int32_t sdcpcli_kdf(const uint8_t* key, size_t key_length, const char* label, const uint8_t* context,
                               size_t context_length, uint8_t* output, size_t output_length) {
  if (key == nullptr || key_length < 32 || label == nullptr || (context == nullptr && context_length != 0) ||
      output == nullptr || output_length > SDCPCLI_KDF_MAX_OUTPUT)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  uint8_t bits[4];
  PutBe32(bits, static_cast<uint32_t>(output_length * 8));
  const sdcpcli_internal::Span label_span = Label(label);

  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret = mbedtls_md_setup(&md, info, 1);
  if (ret == MBEDTLS_ERR_MD_ALLOC_FAILED) ret = SDCPCLI_ERROR_INSUFFICIENT_MEMORY;
  if (ret == 0) ret = mbedtls_md_hmac_starts(&md, key, key_length);
  uint8_t block[32];
  for (size_t done = 0, i = 1; ret == 0 && done < output_length; ++i) {
    uint8_t counter[4];
    PutBe32(counter, static_cast<uint32_t>(i));
    ret = mbedtls_md_hmac_update(&md, counter, sizeof counter);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, label_span.Data, label_span.Length);
    if (ret == 0 && context_length != 0) ret = mbedtls_md_hmac_update(&md, context, context_length);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, bits, sizeof bits);
    if (ret == 0) ret = mbedtls_md_hmac_finish(&md, block);
    if (ret != 0) break;
    const size_t take = output_length - done < sizeof block ? output_length - done : sizeof block;
    std::memcpy(output + done, block, take);
    done += take;
    ret = mbedtls_md_hmac_reset(&md);
  }
  mbedtls_platform_zeroize(block, sizeof block);
  mbedtls_md_free(&md);
  return ret;
}

extern "C" int32_t sdcpcli_derive_application_keys(const uint8_t* master_secret, size_t master_secret_length,
                                                   uint8_t* output) {
  return sdcpcli_kdf(master_secret, master_secret_length, "application keys", nullptr, 0, output,
                     SDCPCLI_APPLICATION_KEYS_SIZE);
}

extern "C" int32_t sdcpcli_mac(const uint8_t* mac_key, const char* label, const sdcpcli_item* items,
                               size_t item_count, uint8_t* output, size_t output_size) {
  if (mac_key == nullptr || label == nullptr || (items == nullptr && item_count != 0) || output == nullptr ||
      output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  for (size_t i = 0; i < item_count; ++i)
    if (items[i].data == nullptr && items[i].length != 0) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return HmacSha256(mac_key, 32, {Label(label)}, output, items, item_count);
}

namespace {

int32_t MacOfFirst32(const char* label, const uint8_t* mac_key, const uint8_t* input, size_t input_length,
                     uint8_t* output, size_t output_size) {
  if (mac_key == nullptr || input == nullptr || input_length < 32 || output == nullptr ||
      output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return HmacSha256(mac_key, 32, {Label(label), {input, 32}}, output);
}

}  // namespace

extern "C" int32_t sdcpcli_mac_connect(const uint8_t* mac_key, const uint8_t* input, size_t input_length,
                                       uint8_t* output, size_t output_size) {
  return MacOfFirst32("connect", mac_key, input, input_length, output, output_size);
}

extern "C" int32_t sdcpcli_mac_reconnect(const uint8_t* mac_key, const uint8_t* input, size_t input_length,
                                         uint8_t* output, size_t output_size) {
  return MacOfFirst32("reconnect", mac_key, input, input_length, output, output_size);
}

extern "C" int32_t sdcpcli_mac_identify(const uint8_t* mac_key, const uint8_t* input1, size_t input1_length,
                                        const uint8_t* input2, size_t input2_length, uint8_t* output,
                                        size_t output_size) {
  if (mac_key == nullptr || input1 == nullptr || input1_length == 0 || input2 == nullptr || input2_length == 0 ||
      output == nullptr || output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return HmacSha256(mac_key, 32, {Label("identify"), {input1, input1_length}, {input2, input2_length}}, output);
}

extern "C" int32_t sdcpcli_mac_sample(const uint8_t* mac_key, const uint8_t* input1, size_t input1_length,
                                      const uint8_t* iv, size_t iv_length, const uint8_t* input3,
                                      size_t input3_length, uint8_t* output, size_t output_size) {
  if (mac_key == nullptr || input1 == nullptr || input1_length == 0 || iv == nullptr ||
      iv_length < SDCPCLI_IV_SIZE || input3 == nullptr || input3_length == 0 || output == nullptr ||
      output_size < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return HmacSha256(mac_key, 32,
                    {Label("sample"), {input1, input1_length}, {iv, SDCPCLI_IV_SIZE}, {input3, input3_length}},
                    output);
}

extern "C" int32_t sdcpcli_check_enroll(const uint8_t* mac_key, const uint8_t* input, size_t input_length,
                                        const uint8_t* expected_mac, size_t expected_mac_length) {
  if (mac_key == nullptr || input == nullptr || input_length == 0 || expected_mac == nullptr ||
      expected_mac_length < SDCPCLI_DIGEST_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  uint8_t mac[SDCPCLI_DIGEST_SIZE];
  int32_t ret = HmacSha256(mac_key, 32, {Label("enroll"), {input, input_length}}, mac);
  if (ret != 0) return ret;
  // Compared in constant time: how far the two agree says nothing to a caller.
  uint8_t difference = 0;
  for (size_t i = 0; i < sizeof mac; ++i) difference |= static_cast<uint8_t>(mac[i] ^ expected_mac[i]);
  return difference == 0 ? 0 : SDCPCLI_ERROR_INVALID_ARGUMENT;
}
