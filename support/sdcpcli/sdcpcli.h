// The host side's crypto client of the sensor's secure connection: P-256 key agreement, a
// counter-mode key derivation, HMAC-SHA-256 MACs over labelled inputs, hashes of the device's
// claim, AES-256-CBC, deterministic ECDSA, key generation and random bytes. Every operation works
// on caller-owned buffers and returns a status: 0 on success, SDCPCLI_ERROR_INVALID_ARGUMENT (and
// no output touched) when an argument check fails, one of the codes below, or the failing mbedtls
// or PSA step's own negative code.
//
// Layouts: a P-256 private key is 32 bytes (big-endian scalar); a public key 65 bytes (04, X, Y);
// application keys 64 bytes (MAC key 0-31, encryption key 32-63); MACs and hashes 32 bytes; a
// signature 64 bytes (r, s, big-endian); a key pair 97 bytes (public 65, private 32); a firmware
// block 96 bytes (firmware hash 32, device signature 64). A length said to be "at least n" uses
// only the first n bytes unless an operation says otherwise.
//
// The operations keep no state between calls and may run on any number of threads at once. The
// PSA Crypto library under the key agreement is initialised once per process, and its key store
// is used by one agreement at a time, however many copies of this library the process holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sdcpcli_sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDCPCLI_ERROR_LIBRARY_INIT (-134)        // the PSA Crypto library could not be initialised
#define SDCPCLI_ERROR_BUFFER_TOO_SMALL (-138)    // the needed size is reported
#define SDCPCLI_ERROR_INSUFFICIENT_MEMORY (-141) // no memory for an HMAC state or a work buffer
#define SDCPCLI_ERROR_INVALID_SIGNATURE (-149)   // a signature that does not verify; a failed agreement
#define SDCPCLI_ERROR_INVALID_KEY (-19584)       // a private key that cannot be imported

#define SDCPCLI_PRIVATE_KEY_SIZE 32
#define SDCPCLI_PUBLIC_KEY_SIZE 65
#define SDCPCLI_KEY_PAIR_SIZE 97
#define SDCPCLI_DIGEST_SIZE 32
#define SDCPCLI_SIGNATURE_SIZE 64
#define SDCPCLI_APPLICATION_KEYS_SIZE 64
#define SDCPCLI_FIRMWARE_BLOCK_SIZE 96
#define SDCPCLI_IV_SIZE 16
#define SDCPCLI_KDF_MAX_OUTPUT 0x1FFFFFFFu

typedef struct sdcpcli_item {
  const uint8_t* data;
  size_t length;
} sdcpcli_item;

// NIST SP 800-108 counter-mode KDF with HMAC-SHA-256: block i = HMAC(key, BE32(i) || label || 00 ||
// context || BE32(output_length * 8)). The key needs 32 bytes or more (all are used); the label is
// NUL-terminated; the context may be null only when its length is 0; at most 0x1FFFFFFF bytes out.
int32_t sdcpcli_kdf(const uint8_t* key, size_t key_length, const char* label, const uint8_t* context,
                    size_t context_length, uint8_t* output, size_t output_length);

// ECDH of the private key with the peer's public key, then the KDF "master secret" over the first
// 32 bytes of each random (host first). Both randoms need 32 bytes, the peer key 65, the private
// key 32. The shared secret and the context are wiped before returning.
int32_t sdcpcli_derive_master_secret(const uint8_t* peer_public_key, size_t peer_public_key_length,
                                     const uint8_t* private_key, size_t private_key_length,
                                     const uint8_t* host_random, size_t host_random_length,
                                     const uint8_t* device_random, size_t device_random_length, uint8_t* output,
                                     size_t output_length);

// 64 bytes of the KDF "application keys" of the master secret, without context.
int32_t sdcpcli_derive_application_keys(const uint8_t* master_secret, size_t master_secret_length,
                                        uint8_t* output);

// The 32-byte ECDH shared secret into the output (32 bytes or more).
int32_t sdcpcli_ecdh(const uint8_t* peer_public_key, size_t peer_public_key_length, const uint8_t* private_key,
                     size_t private_key_length, uint8_t* output, size_t output_size);

// HMAC-SHA-256 keyed with the first 32 bytes of the MAC key over the label with its NUL, then the
// items in order. Items may be null only when the count is 0.
int32_t sdcpcli_mac(const uint8_t* mac_key, const char* label, const sdcpcli_item* items, size_t item_count,
                    uint8_t* output, size_t output_size);
// "connect" / "reconnect" over the first 32 bytes of the input.
int32_t sdcpcli_mac_connect(const uint8_t* mac_key, const uint8_t* input, size_t input_length, uint8_t* output,
                            size_t output_size);
int32_t sdcpcli_mac_reconnect(const uint8_t* mac_key, const uint8_t* input, size_t input_length, uint8_t* output,
                              size_t output_size);
// "identify" over both inputs whole.
int32_t sdcpcli_mac_identify(const uint8_t* mac_key, const uint8_t* input1, size_t input1_length,
                             const uint8_t* input2, size_t input2_length, uint8_t* output, size_t output_size);
// "sample" over input 1 whole, the first 16 bytes of the IV and input 3 whole.
int32_t sdcpcli_mac_sample(const uint8_t* mac_key, const uint8_t* input1, size_t input1_length, const uint8_t* iv,
                           size_t iv_length, const uint8_t* input3, size_t input3_length, uint8_t* output,
                           size_t output_size);
// 0 when HMAC(MAC key, "enroll" 00 || input) equals the first 32 bytes of the expected MAC;
// SDCPCLI_ERROR_INVALID_ARGUMENT when it differs.
int32_t sdcpcli_check_enroll(const uint8_t* mac_key, const uint8_t* input, size_t input_length,
                             const uint8_t* expected_mac, size_t expected_mac_length);

// AES-256-CBC with PKCS#7 padding under application keys 32-63. The IV is the first 16 bytes of
// HMAC(keys 0-31, "iv" 00 || BE32(*counter)) and is written to the IV output (16 bytes or more);
// the counter is read, not changed. A ciphertext buffer smaller than plaintext + 16 bytes gives
// SDCPCLI_ERROR_BUFFER_TOO_SMALL with that size in *ciphertext_length.
int32_t sdcpcli_encrypt(const uint8_t* application_keys, const uint32_t* counter, const uint8_t* plaintext,
                        size_t plaintext_length, uint8_t* iv, size_t iv_size, uint8_t* ciphertext,
                        size_t ciphertext_size, size_t* ciphertext_length);
// The reverse, with the given IV (16 bytes or more; the cipher uses the first 16). The plaintext is
// never longer than the ciphertext: a plaintext buffer smaller than the ciphertext gives
// SDCPCLI_ERROR_BUFFER_TOO_SMALL with the ciphertext length in *plaintext_length. The buffer is
// written only when the decryption succeeds.
int32_t sdcpcli_decrypt(const uint8_t* application_keys, const uint8_t* ciphertext, size_t ciphertext_length,
                        const uint8_t* iv, size_t iv_length, uint8_t* plaintext, size_t plaintext_size,
                        size_t* plaintext_length);

// 1 to 1024 random bytes from a CTR_DRBG seeded from the entropy collector.
int32_t sdcpcli_gen_rand(uint8_t* output, size_t length);
// A fresh P-256 key pair: public key (65) then private key (32).
int32_t sdcpcli_keygen(uint8_t* key_pair);
// Deterministic ECDSA (RFC 6979 with SHA-256) of the first 32 hash bytes with the first 32 key
// bytes; 64 bytes r, s.
int32_t sdcpcli_sign(const uint8_t* private_key, size_t private_key_length, const uint8_t* hash, size_t hash_length,
                     uint8_t* signature);
// 0 when the signature (64 bytes r, s) verifies over the whole hash with the public key (all its
// bytes are parsed as the point); SDCPCLI_ERROR_INVALID_SIGNATURE when it does not.
int32_t sdcpcli_verify(const uint8_t* public_key, size_t public_key_length, const uint8_t* hash, size_t hash_length,
                       const uint8_t* signature);

// SHA-256 of the device's claim: model certificate (whole), device public key (65), firmware
// public key (65), firmware hash (block 0-31), model signature (64), device signature (block 32-95).
int32_t sdcpcli_hash_claim(const uint8_t* model_certificate, size_t model_certificate_length,
                           const uint8_t* device_public_key, size_t device_public_key_length,
                           const uint8_t* firmware_public_key, size_t firmware_public_key_length,
                           const uint8_t* firmware_block, const uint8_t* model_signature, uint8_t* output,
                           size_t output_size);
// SHA-256 of C0 01, the firmware hash (whole) and the firmware public key (whole).
int32_t sdcpcli_hash_firmware_claim(const uint8_t* firmware_hash, size_t firmware_hash_length,
                                    const uint8_t* firmware_public_key, size_t firmware_public_key_length,
                                    uint8_t* output, size_t output_size);
// The device's side of a firmware claim: a fresh firmware key pair (97 bytes), the firmware hash
// (SHA-256 of the image) and the device's signature over the firmware claim hash (block, 96 bytes).
// The device key is checked only when the signing step is reached, so a missing or short key
// gives SDCPCLI_ERROR_INVALID_ARGUMENT with the key pair and the hash already written.
int32_t sdcpcli_sim_firmware_keys(const uint8_t* device_private_key, size_t device_private_key_length,
                                  const uint8_t* firmware_image, size_t firmware_image_length,
                                  uint8_t* firmware_key_pair, uint8_t* firmware_block);

#ifdef __cplusplus
}
#endif
