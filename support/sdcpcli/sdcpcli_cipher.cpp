// AES-256-CBC with PKCS#7 padding under the encryption half of the application keys.
#include <mbedtls/cipher.h>
#include <mbedtls/platform_util.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "sdcpcli_internal.h"

namespace {

constexpr size_t kBlock = 16;

// An AES-256-CBC cipher with PKCS#7 padding, freed with the object.
class Cbc {
 public:
  Cbc() { mbedtls_cipher_init(&ctx_); }
  ~Cbc() { mbedtls_cipher_free(&ctx_); }
  Cbc(const Cbc&) = delete;
  Cbc& operator=(const Cbc&) = delete;

  int Setup(const uint8_t* applicationKeys, mbedtls_operation_t direction) {
    int ret = mbedtls_cipher_setup(&ctx_, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC));
    if (ret == 0) ret = mbedtls_cipher_set_padding_mode(&ctx_, MBEDTLS_PADDING_PKCS7);
    if (ret == 0) ret = mbedtls_cipher_setkey(&ctx_, applicationKeys + 32, 256, direction);
    return ret;
  }
  mbedtls_cipher_context_t* Get() { return &ctx_; }

 private:
  mbedtls_cipher_context_t ctx_;
};

}  // namespace

extern "C" int32_t sdcpcli_encrypt(const uint8_t* application_keys, const uint32_t* counter,
                                   const uint8_t* plaintext, size_t plaintext_length, uint8_t* iv, size_t iv_size,
                                   uint8_t* ciphertext, size_t ciphertext_size, size_t* ciphertext_length) {
  if (application_keys == nullptr || counter == nullptr || plaintext == nullptr || plaintext_length == 0 ||
      iv == nullptr || iv_size < SDCPCLI_IV_SIZE || ciphertext == nullptr || ciphertext_length == nullptr ||
      plaintext_length > SIZE_MAX - kBlock)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  if (ciphertext_size < plaintext_length + kBlock) {
    *ciphertext_length = plaintext_length + kBlock;
    return SDCPCLI_ERROR_BUFFER_TOO_SMALL;
  }
  Cbc cbc;
  int32_t ret = cbc.Setup(application_keys, MBEDTLS_ENCRYPT);
  static const uint8_t kIvLabel[3] = {'i', 'v', 0};
  const uint8_t count[4] = {static_cast<uint8_t>(*counter >> 24), static_cast<uint8_t>(*counter >> 16),
                            static_cast<uint8_t>(*counter >> 8), static_cast<uint8_t>(*counter)};
  uint8_t mac[SDCPCLI_DIGEST_SIZE];
  if (ret == 0)
    ret = sdcpcli_internal::HmacSha256(application_keys, 32, {{kIvLabel, sizeof kIvLabel}, {count, sizeof count}}, mac);
  if (ret != 0) return ret;
  std::memcpy(iv, mac, SDCPCLI_IV_SIZE);
  size_t written = 0;
  ret = mbedtls_cipher_crypt(cbc.Get(), mac, SDCPCLI_IV_SIZE, plaintext, plaintext_length, ciphertext, &written);
  if (ret == 0) *ciphertext_length = written;
  return ret;
}

extern "C" int32_t sdcpcli_decrypt(const uint8_t* application_keys, const uint8_t* ciphertext,
                                   size_t ciphertext_length, const uint8_t* iv, size_t iv_length,
                                   uint8_t* plaintext, size_t plaintext_size, size_t* plaintext_length) {
  if (application_keys == nullptr || ciphertext == nullptr || ciphertext_length == 0 || iv == nullptr ||
      iv_length < SDCPCLI_IV_SIZE || plaintext == nullptr || plaintext_length == nullptr ||
      ciphertext_length > SIZE_MAX - kBlock)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  *plaintext_length = 0;
  // The padding takes at least one byte, so the plaintext is shorter than the ciphertext.
  if (plaintext_size < ciphertext_length) {
    *plaintext_length = ciphertext_length;
    return SDCPCLI_ERROR_BUFFER_TOO_SMALL;
  }
  Cbc cbc;
  int32_t ret = cbc.Setup(application_keys, MBEDTLS_DECRYPT);
  if (ret != 0) return ret;
  // The cipher may use a block more than it finally writes; the caller's buffer receives only the
  // plaintext of a decryption that succeeded, never the blocks of one whose padding was bad.
  const size_t workSize = ciphertext_length + kBlock;
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[workSize]);
  if (!work) return SDCPCLI_ERROR_INSUFFICIENT_MEMORY;
  size_t written = 0;
  ret = mbedtls_cipher_crypt(cbc.Get(), iv, iv_length, ciphertext, ciphertext_length, work.get(), &written);
  if (ret == 0 && written > plaintext_size) ret = SDCPCLI_ERROR_BUFFER_TOO_SMALL;
  if (ret == 0) {
    std::memcpy(plaintext, work.get(), written);
    *plaintext_length = written;
  }
  mbedtls_platform_zeroize(work.get(), workSize);
  return ret;
}
