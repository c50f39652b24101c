// The P-256 operations of the crypto client: key agreement (PSA Crypto), key generation, random
// bytes, deterministic ECDSA signatures and their verification (mbedtls), and the device's side of
// a firmware claim.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <psa/crypto.h>

#include <cstring>

#include "sdcpcli_internal.h"

namespace {

constexpr char kKeygenPersonalization[] = "sdcpcli_keygen";   // 15 bytes with the NUL
constexpr char kRandPersonalization[] = "sdcpcli_gen_rand";   // 17 bytes with the NUL
constexpr size_t kMaxRandomRequest = 1024;

// Steps 2 to 4 of the master-secret derivation: the ECDH secret of the private key (its given
// length) and the peer key (its given length) into `secret` (`secretSize` bytes, 32 needed).
int32_t Agree(const uint8_t* peer, size_t peerLength, const uint8_t* privateKey, size_t privateKeyLength,
              uint8_t* secret, size_t secretSize) {
  sdcpcli_internal::PsaSession psa;
  if (!psa.Ready()) return SDCPCLI_ERROR_LIBRARY_INIT;
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
  psa_set_key_bits(&attributes, 256);
  psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_DERIVE);
  psa_set_key_algorithm(&attributes, PSA_ALG_ECDH);
  mbedtls_svc_key_id_t key = MBEDTLS_SVC_KEY_ID_INIT;
  if (psa_import_key(&attributes, privateKey, privateKeyLength, &key) != PSA_SUCCESS) {
    psa_reset_key_attributes(&attributes);
    return SDCPCLI_ERROR_INVALID_KEY;
  }
  size_t length = 0;
  const psa_status_t agreed = psa_raw_key_agreement(PSA_ALG_ECDH, key, peer, peerLength, secret, secretSize, &length);
  psa_destroy_key(key);
  psa_reset_key_attributes(&attributes);
  if (agreed != PSA_SUCCESS) return SDCPCLI_ERROR_INVALID_SIGNATURE;
  return length == 32 ? 0 : SDCPCLI_ERROR_INVALID_KEY;
}

// A CTR_DRBG seeded from the entropy collector, freed with the object.
class Generator {
 public:
  Generator() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
  }
  ~Generator() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // The personalization text is used with its NUL.
  int Seed(const char* personalization, size_t lengthWithNul) {
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                 reinterpret_cast<const unsigned char*>(personalization), lengthWithNul);
  }
  mbedtls_ctr_drbg_context* Drbg() { return &drbg_; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
};

// The P-256 group with the values of one operation, freed with the object.
class P256 {
 public:
  P256() {
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&point);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
  }
  ~P256() {
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&point);
    mbedtls_ecp_group_free(&group);
  }
  P256(const P256&) = delete;
  P256& operator=(const P256&) = delete;

  int Load() { return mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1); }

  mbedtls_ecp_group group;
  mbedtls_ecp_point point;
  mbedtls_mpi d, r, s;
};

// Deterministic ECDSA of a 32-byte hash with a 32-byte private scalar into 64 bytes r, s. The
// generator is set up only once the key has passed its check.
int32_t Sign(const uint8_t* privateKey, const uint8_t* hash, uint8_t* signature) {
  P256 p;
  int ret = p.Load();
  if (ret == 0) ret = mbedtls_mpi_read_binary(&p.d, privateKey, SDCPCLI_PRIVATE_KEY_SIZE);
  if (ret == 0) ret = mbedtls_ecp_check_privkey(&p.group, &p.d);
  if (ret != 0) return ret;
  Generator blinding;
  ret = blinding.Seed(kKeygenPersonalization, sizeof kKeygenPersonalization);
  if (ret == 0)
    ret = mbedtls_ecdsa_sign_det_ext(&p.group, &p.r, &p.s, &p.d, hash, SDCPCLI_DIGEST_SIZE, MBEDTLS_MD_SHA256,
                                     mbedtls_ctr_drbg_random, blinding.Drbg());
  uint8_t out[SDCPCLI_SIGNATURE_SIZE];
  if (ret == 0) ret = mbedtls_mpi_write_binary(&p.r, out, 32);
  if (ret == 0) ret = mbedtls_mpi_write_binary(&p.s, out + 32, 32);
  if (ret == 0) std::memcpy(signature, out, sizeof out);
  return ret;
}

// A fresh key pair: public point (65) then private scalar (32).
int32_t KeyGen(uint8_t* keyPair) {
  Generator generator;
  int ret = generator.Seed(kKeygenPersonalization, sizeof kKeygenPersonalization);
  P256 p;
  if (ret == 0) ret = p.Load();
  if (ret == 0) ret = mbedtls_ecp_gen_keypair(&p.group, &p.d, &p.point, mbedtls_ctr_drbg_random, generator.Drbg());
  uint8_t out[SDCPCLI_KEY_PAIR_SIZE];
  size_t length = 0;
  if (ret == 0)
    ret = mbedtls_ecp_point_write_binary(&p.group, &p.point, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, out,
                                         SDCPCLI_PUBLIC_KEY_SIZE);
  if (ret == 0 && length != SDCPCLI_PUBLIC_KEY_SIZE) ret = MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
  if (ret == 0) ret = mbedtls_mpi_write_binary(&p.d, out + SDCPCLI_PUBLIC_KEY_SIZE, SDCPCLI_PRIVATE_KEY_SIZE);
  if (ret == 0) std::memcpy(keyPair, out, sizeof out);
  mbedtls_platform_zeroize(out, sizeof out);
  return ret;
}

}  // namespace

extern "C" int32_t sdcpcli_ecdh(const uint8_t* peer_public_key, size_t peer_public_key_length,
                                const uint8_t* private_key, size_t private_key_length, uint8_t* output,
                                size_t output_size) {
  if (peer_public_key == nullptr || peer_public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || private_key == nullptr ||
      private_key_length < SDCPCLI_PRIVATE_KEY_SIZE || output == nullptr || output_size < 32)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  // The library fills the output of a failed agreement with random bytes: the caller's buffer gets
  // the secret of a successful one only.
  uint8_t secret[32];
  const int32_t ret =
      Agree(peer_public_key, peer_public_key_length, private_key, private_key_length, secret, sizeof secret);
  if (ret == 0) std::memcpy(output, secret, sizeof secret);
  mbedtls_platform_zeroize(secret, sizeof secret);
  return ret;
}

extern "C" int32_t sdcpcli_derive_master_secret(const uint8_t* peer_public_key, size_t peer_public_key_length,
                                                const uint8_t* private_key, size_t private_key_length,
                                                const uint8_t* host_random, size_t host_random_length,
                                                const uint8_t* device_random, size_t device_random_length,
                                                uint8_t* output, size_t output_length) {
  if (host_random == nullptr || host_random_length < 32 || device_random == nullptr || device_random_length < 32)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  if (peer_public_key == nullptr || peer_public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || private_key == nullptr ||
      private_key_length < SDCPCLI_PRIVATE_KEY_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  uint8_t context[64];
  std::memcpy(context, host_random, 32);
  std::memcpy(context + 32, device_random, 32);
  uint8_t secret[32] = {};
  int32_t ret = Agree(peer_public_key, peer_public_key_length, private_key, private_key_length, secret, sizeof secret);
  if (ret == 0)
    ret = sdcpcli_kdf(secret, sizeof secret, "master secret", context, sizeof context, output, output_length);
  mbedtls_platform_zeroize(secret, sizeof secret);
  mbedtls_platform_zeroize(context, sizeof context);
  return ret;
}

extern "C" int32_t sdcpcli_gen_rand(uint8_t* output, size_t length) {
  if (output == nullptr || length == 0) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  Generator generator;
  int ret = generator.Seed(kRandPersonalization, sizeof kRandPersonalization);
  // A request above the generator's limit fails with the generator's own code.
  if (ret == 0) ret = mbedtls_ctr_drbg_random(generator.Drbg(), output, length);
  static_assert(kMaxRandomRequest == MBEDTLS_CTR_DRBG_MAX_REQUEST);
  return ret;
}

extern "C" int32_t sdcpcli_keygen(uint8_t* key_pair) {
  if (key_pair == nullptr) return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return KeyGen(key_pair);
}

extern "C" int32_t sdcpcli_sign(const uint8_t* private_key, size_t private_key_length, const uint8_t* hash,
                                size_t hash_length, uint8_t* signature) {
  if (private_key == nullptr || private_key_length < SDCPCLI_PRIVATE_KEY_SIZE || hash == nullptr ||
      hash_length < SDCPCLI_DIGEST_SIZE || signature == nullptr)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return Sign(private_key, hash, signature);
}

extern "C" int32_t sdcpcli_verify(const uint8_t* public_key, size_t public_key_length, const uint8_t* hash,
                                  size_t hash_length, const uint8_t* signature) {
  if (public_key == nullptr || public_key_length < SDCPCLI_PUBLIC_KEY_SIZE || hash == nullptr ||
      hash_length < SDCPCLI_DIGEST_SIZE || signature == nullptr)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  P256 p;
  int ret = p.Load();
  if (ret == 0) ret = mbedtls_ecp_point_read_binary(&p.group, &p.point, public_key, public_key_length);
  if (ret == 0) ret = mbedtls_ecp_check_pubkey(&p.group, &p.point);
  if (ret == 0) ret = mbedtls_mpi_read_binary(&p.r, signature, 32);
  if (ret == 0) ret = mbedtls_mpi_read_binary(&p.s, signature + 32, 32);
  if (ret == 0) ret = mbedtls_ecdsa_verify(&p.group, hash, hash_length, &p.point, &p.r, &p.s);
  // A signature that does not verify is reported with the PSA code for it.
  return ret == MBEDTLS_ERR_ECP_VERIFY_FAILED ? SDCPCLI_ERROR_INVALID_SIGNATURE : ret;
}

extern "C" int32_t sdcpcli_sim_firmware_keys(const uint8_t* device_private_key, size_t device_private_key_length,
                                             const uint8_t* firmware_image, size_t firmware_image_length,
                                             uint8_t* firmware_key_pair, uint8_t* firmware_block) {
  if (firmware_image == nullptr || firmware_image_length == 0 || firmware_block == nullptr ||
      firmware_key_pair == nullptr)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  int32_t ret = KeyGen(firmware_key_pair);
  if (ret == 0) ret = sdcpcli_sha256(firmware_image, firmware_image_length, firmware_block, SDCPCLI_DIGEST_SIZE);
  uint8_t claim[SDCPCLI_DIGEST_SIZE];
  if (ret == 0)
    ret = sdcpcli_hash_firmware_claim(firmware_block, SDCPCLI_DIGEST_SIZE, firmware_key_pair, SDCPCLI_PUBLIC_KEY_SIZE,
                                      claim, sizeof claim);
  if (ret != 0) return ret;
  if (device_private_key == nullptr || device_private_key_length < SDCPCLI_PRIVATE_KEY_SIZE)
    return SDCPCLI_ERROR_INVALID_ARGUMENT;
  return Sign(device_private_key, claim, firmware_block + SDCPCLI_DIGEST_SIZE);
}
