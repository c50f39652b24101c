// The simulated sensor's own cryptography, straight from mbedtls: it shares nothing with the
// product, so a fault in the product's helpers cannot be hidden by agreement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace simsensor {

using Digest = std::array<uint8_t, 32>;
using PrivateKey = std::array<uint8_t, 32>;   // P-256 scalar, big-endian
using PublicKey = std::array<uint8_t, 65>;    // 04, X, Y
using Signature = std::array<uint8_t, 64>;    // r, s, big-endian

struct Part {
  const uint8_t* data;
  size_t length;
};

Digest sha256(const uint8_t* data, size_t length);
Digest sha256(std::initializer_list<Part> parts);
Digest hmacSha256(const uint8_t* key, size_t keyLength, std::initializer_list<Part> parts);
// HMAC-SHA-256 keyed with 32 bytes over the label with its NUL, then the parts.
Digest labelledMac(const Digest& key, const char* label, std::initializer_list<Part> parts);
// The counter-mode KDF with HMAC-SHA-256: block i over BE32(i), the label, a zero byte, the
// context and BE32(length * 8).
std::vector<uint8_t> kdf(const uint8_t* key, size_t keyLength, const std::string& label,
                         const std::vector<uint8_t>& context, size_t length);

// Random bytes: from a generator seeded with (seed, purpose) when a seed is given, so that a test
// sees the same values each run; from the entropy collector otherwise.
class RandomSource {
 public:
  RandomSource(std::optional<uint64_t> seed, const std::string& purpose);
  ~RandomSource();
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  void fill(uint8_t* out, size_t length);
  // The mbedtls generator callback over a RandomSource.
  static int generate(void* self, unsigned char* out, size_t length);

 private:
  struct Entropy;
  std::optional<uint64_t> seed_;
  std::string purpose_;
  uint64_t counter_ = 0;
  Entropy* entropy_ = nullptr;  // only without a seed
};

// P-256. Each gives nothing when mbedtls refuses (a key off the curve, a scalar out of range).
std::optional<PublicKey> publicKeyOf(const PrivateKey& privateKey);
std::optional<std::pair<PrivateKey, PublicKey>> generateKeyPair(RandomSource& random);
// Deterministic ECDSA of a 32-byte hash (RFC 6979 with SHA-256).
std::optional<Signature> sign(const PrivateKey& privateKey, const Digest& hash);
// The ECDH shared secret (the X coordinate).
std::optional<Digest> agree(const PublicKey& peer, const PrivateKey& privateKey);

}  // namespace simsensor
