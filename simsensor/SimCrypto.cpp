/*
 * Implements the simulated sensor's hashing, HMAC, labelled MAC, counter-mode KDF, random bytes
 * and P-256 key, signature and agreement operations directly on mbedtls. Failures in hashing, HMAC
 * and random generation are reported through platform::core::violation by check, while the P-256
 * functions return nothing instead. The P256 struct owns the mbedtls group, point and integers for
 * a single call and frees them when it goes out of scope. RandomSource either draws from an
 * mbedtls CTR-DRBG or, when seeded, from a SHA-256 counter stream, and its static generate adapts
 * either mode to mbedtls's random callback.
 */
#include "SimCrypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <cstring>

#include "platform/core.h"

namespace simsensor {

namespace {

const mbedtls_md_info_t* sha256Info() {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  // Only an mbedtls built without SHA-256 fails here; the test hears of it.
  if (info == nullptr) platform::core::violation("simsensor", "SHA-256 not available from mbedtls");
  return info;
}

// Any nonzero mbedtls return is raised as a violation naming the step that failed.
void check(int ret, const char* what) {
  if (ret != 0) platform::core::violation("simsensor", std::string("mbedtls failed: ") + what);
}

// The group and values of one P-256 operation, freed with the object.
struct P256 {
  // Every member is initialised before the group is loaded, so the destructor can free them all
  // even when loading fails; ok records whether it succeeded.
  P256() {
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_mpi_init(&z);
    ok = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) == 0;
  }
  ~P256() {
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
  }
  P256(const P256&) = delete;
  P256& operator=(const P256&) = delete;

  // The private scalar, checked to be one of the group.
  bool readPrivate(const PrivateKey& key) {
    // The key is read as a big-endian integer; mbedtls then rejects zero or any scalar not below
    // the group order.
    return ok && mbedtls_mpi_read_binary(&d, key.data(), key.size()) == 0 && mbedtls_ecp_check_privkey(&group, &d) == 0;
  }

  // Succeeds only when the uncompressed encoding fills exactly the 65-byte PublicKey.
  bool writePoint(PublicKey& out) {
    size_t length = 0;
    return mbedtls_ecp_point_write_binary(&group, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, out.data(), out.size()) ==
               0 &&
           length == out.size();
  }

  // False when the curve could not be loaded; every operation refuses through readPrivate or its
  // own check of this flag.
  bool ok;
  mbedtls_ecp_group group;
  mbedtls_ecp_point q;
  mbedtls_mpi d, r, s, z;
};

}  // namespace

Digest sha256(const uint8_t* data, size_t length) { return sha256({{data, length}}); }

// The first failing step stops further mbedtls calls, but the context is still freed before check
// reports the error. Zero-length parts are skipped, so a part with a null pointer and length 0 is
// never passed on.
Digest sha256(std::initializer_list<Part> parts) {
  Digest digest{};
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int ret = mbedtls_md_setup(&md, sha256Info(), 0);
  if (ret == 0) ret = mbedtls_md_starts(&md);
  for (const Part& p : parts)
    if (ret == 0 && p.length != 0) ret = mbedtls_md_update(&md, p.data, p.length);
  if (ret == 0) ret = mbedtls_md_finish(&md, digest.data());
  mbedtls_md_free(&md);
  check(ret, "SHA-256");
  return digest;
}

Digest hmacSha256(const uint8_t* key, size_t keyLength, std::initializer_list<Part> parts) {
  Digest mac{};
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The final 1 asks mbedtls to set the context up for HMAC rather than a plain hash.
  int ret = mbedtls_md_setup(&md, sha256Info(), 1);
  if (ret == 0) ret = mbedtls_md_hmac_starts(&md, key, keyLength);
  for (const Part& p : parts)
    if (ret == 0 && p.length != 0) ret = mbedtls_md_hmac_update(&md, p.data, p.length);
  if (ret == 0) ret = mbedtls_md_hmac_finish(&md, mac.data());
  mbedtls_md_free(&md);
  check(ret, "HMAC-SHA-256");
  return mac;
}

Digest labelledMac(const Digest& key, const char* label, std::initializer_list<Part> parts) {
  // The label's NUL is kept: label "ab" contributes 'a', 'b', 0, then the parts follow in order in
  // one buffer.
  std::vector<uint8_t> message(label, label + std::strlen(label) + 1);
  for (const Part& p : parts) message.insert(message.end(), p.data, p.data + p.length);
  return hmacSha256(key.data(), key.size(), {{message.data(), message.size()}});
}

std::vector<uint8_t> kdf(const uint8_t* key, size_t keyLength, const std::string& label,
                         const std::vector<uint8_t>& context, size_t length) {
  auto be32 = [](uint32_t v) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  };
  // The output size in bits goes in big-endian; length 40 gives 320, bytes 00 00 01 40.
  const auto bits = be32(static_cast<uint32_t>(length * 8));
  std::vector<uint8_t> out;
  // Counters start at 1, and whole 32-byte blocks are produced until enough bytes exist. Length 40
  // takes two blocks (64 bytes) and is then cut to 40; length 0 runs no block and returns empty.
  for (uint32_t i = 1; out.size() < length; ++i) {
    const auto counter = be32(i);
    const Digest block =
        hmacSha256(key, keyLength,
                   {{counter.data(), counter.size()},
                    {reinterpret_cast<const uint8_t*>(label.c_str()), label.size() + 1},
                    {context.data(), context.size()},
                    {bits.data(), bits.size()}});
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// ---- Random bytes ----

struct RandomSource::Entropy {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

RandomSource::RandomSource(std::optional<uint64_t> seed, const std::string& purpose)
    : seed_(seed), purpose_(purpose) {
  // A seeded source never allocates the DRBG; a null entropy_ is how fill and the destructor tell
  // the two modes apart.
  if (seed_) return;
  entropy_ = new Entropy;
  mbedtls_entropy_init(&entropy_->entropy);
  mbedtls_ctr_drbg_init(&entropy_->drbg);
  // The purpose string is the DRBG's personalisation input.
  check(mbedtls_ctr_drbg_seed(&entropy_->drbg, mbedtls_entropy_func, &entropy_->entropy,
                              reinterpret_cast<const unsigned char*>(purpose_.data()), purpose_.size()),
        "random generator");
}

RandomSource::~RandomSource() {
  if (entropy_ == nullptr) return;
  mbedtls_ctr_drbg_free(&entropy_->drbg);
  mbedtls_entropy_free(&entropy_->entropy);
  delete entropy_;
}

void RandomSource::fill(uint8_t* out, size_t length) {
  if (entropy_ != nullptr) {
    for (size_t done = 0; done < length;) {
      // Requests are split into chunks of at most MBEDTLS_CTR_DRBG_MAX_REQUEST, since the DRBG
      // refuses larger ones.
      const size_t n = std::min<size_t>(length - done, MBEDTLS_CTR_DRBG_MAX_REQUEST);
      check(mbedtls_ctr_drbg_random(&entropy_->drbg, out + done, n), "random bytes");
      done += n;
    }
    return;
  }
  // Seeded: SHA-256 over the seed, the purpose and a running counter.
  for (size_t done = 0; done < length; ++counter_) {
    // The seed and counter are hashed in the host's native byte order.
    const uint64_t seed = *seed_;
    const uint64_t counter = counter_;
    const Digest block = sha256({{reinterpret_cast<const uint8_t*>(&seed), sizeof seed},
                                 {reinterpret_cast<const uint8_t*>(purpose_.data()), purpose_.size()},
                                 {reinterpret_cast<const uint8_t*>(&counter), sizeof counter}});
    const size_t n = std::min(length - done, block.size());
    std::memcpy(out + done, block.data(), n);
    done += n;
  }
}

// Always reports success to mbedtls; failures in fill surface through check instead.
int RandomSource::generate(void* self, unsigned char* out, size_t length) {
  static_cast<RandomSource*>(self)->fill(out, length);
  return 0;
}

// ---- P-256 ----

std::optional<PublicKey> publicKeyOf(const PrivateKey& privateKey) {
  P256 p;
  PublicKey out{};
  // This unseeded source feeds only mbedtls's blinding during the multiplication; the public key
  // itself does not depend on it.
  RandomSource blinding(std::nullopt, "simsensor public key");
  if (!p.readPrivate(privateKey) ||
      mbedtls_ecp_mul(&p.group, &p.q, &p.d, &p.group.G, RandomSource::generate, &blinding) != 0 || !p.writePoint(out))
    return std::nullopt;
  return out;
}

std::optional<std::pair<PrivateKey, PublicKey>> generateKeyPair(RandomSource& random) {
  P256 p;
  std::pair<PrivateKey, PublicKey> pair{};
  // The flag is tested here because this path does not go through readPrivate. write_binary
  // left-pads the scalar with zeros to 32 bytes.
  if (!p.ok || mbedtls_ecp_gen_keypair(&p.group, &p.d, &p.q, RandomSource::generate, &random) != 0 ||
      mbedtls_mpi_write_binary(&p.d, pair.first.data(), pair.first.size()) != 0 || !p.writePoint(pair.second))
    return std::nullopt;
  return pair;
}

std::optional<Signature> sign(const PrivateKey& privateKey, const Digest& hash) {
  P256 p;
  Signature out{};
  RandomSource blinding(std::nullopt, "simsensor signature");
  // r and s are each written big-endian into their own 32-byte half, left-padded with zeros.
  if (!p.readPrivate(privateKey) ||
      mbedtls_ecdsa_sign_det_ext(&p.group, &p.r, &p.s, &p.d, hash.data(), hash.size(), MBEDTLS_MD_SHA256,
                                 RandomSource::generate, &blinding) != 0 ||
      mbedtls_mpi_write_binary(&p.r, out.data(), 32) != 0 || mbedtls_mpi_write_binary(&p.s, out.data() + 32, 32) != 0)
    return std::nullopt;
  return out;
}

std::optional<Digest> agree(const PublicKey& peer, const PrivateKey& privateKey) {
  P256 p;
  Digest out{};
  RandomSource blinding(std::nullopt, "simsensor agreement");
  // The peer point is decoded and checked to be on the curve before the ECDH; the shared X
  // coordinate is written as 32 big-endian bytes.
  if (!p.readPrivate(privateKey) || mbedtls_ecp_point_read_binary(&p.group, &p.q, peer.data(), peer.size()) != 0 ||
      mbedtls_ecp_check_pubkey(&p.group, &p.q) != 0 ||
      mbedtls_ecdh_compute_shared(&p.group, &p.z, &p.q, &p.d, RandomSource::generate, &blinding) != 0 ||
      mbedtls_mpi_write_binary(&p.z, out.data(), out.size()) != 0)
    return std::nullopt;
  return out;
}

}  // namespace simsensor
