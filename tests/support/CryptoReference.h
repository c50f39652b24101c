// Reference constructions for the crypto client's tests, built from the standards on the bare
// SHA-256 of mbedtls, not on the HMAC that the client uses: HMAC (RFC 2104) and the NIST SP
// 800-108 counter-mode KDF. They are themselves checked against the published vectors.
#pragma once

#include <mbedtls/sha256.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cryptoref {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s, bool withNul = false) {
  Bytes b(s.begin(), s.end());
  if (withNul) b.push_back(0);
  return b;
}

inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  mbedtls_sha256_ret(data.data(), data.size(), out.data(), 0);
  return out;
}

// RFC 2104 with a 64-byte block.
inline Bytes hmacSha256(Bytes key, const Bytes& data) {
  if (key.size() > 64) key = sha256(key);
  key.resize(64, 0);
  Bytes inner(64), outer(64);
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5C;
  }
  return sha256(cat({outer, sha256(cat({inner, data}))}));
}

// SP 800-108 counter mode, PRF HMAC-SHA-256, r = 32: K(i) = PRF(key, [i]_32 || Label || 0x00 ||
// Context || [L]_32), the output the first L bits of K(1) || K(2) || ...
inline Bytes kdfCounterMode(const Bytes& key, const std::string& label, const Bytes& context, size_t length) {
  Bytes out;
  for (uint32_t i = 1; out.size() < length; ++i) {
    Bytes k = hmacSha256(key, cat({be32(i), text(label), {0x00}, context, be32(static_cast<uint32_t>(length * 8))}));
    out.insert(out.end(), k.begin(), k.end());
  }
  out.resize(length);
  return out;
}

}  // namespace cryptoref
