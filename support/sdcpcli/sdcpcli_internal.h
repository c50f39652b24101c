// What the crypto client's operations share: multi-part SHA-256 and HMAC-SHA-256 over lists of
// byte ranges, and the process-wide guard of the PSA Crypto library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "sdcpcli.h"

namespace sdcpcli_internal {

struct Span {
  const uint8_t* Data;
  size_t Length;
};

// SHA-256 of the ranges in order into 32 bytes; 0 or the digest's code.
int32_t Sha256(std::initializer_list<Span> parts, uint8_t* digest);
// HMAC-SHA-256 keyed with `key` over the ranges in order (then `more`, `moreCount` items) into 32
// bytes; 0, SDCPCLI_ERROR_INSUFFICIENT_MEMORY when no HMAC state can be had, or the HMAC's code.
int32_t HmacSha256(const uint8_t* key, size_t keyLength, std::initializer_list<Span> parts, uint8_t* mac,
                   const sdcpcli_item* more = nullptr, size_t moreCount = 0);

// The PSA Crypto library's global state is one per process (one shared mbedtls), and version 2.28
// neither initialises it nor hands out key slots safely from several threads. This guard is shared
// by every copy of the crypto client in the process (a unique symbol across shared objects), so the
// driver's and the adapter's copies, or a host's, serialise on one lock.
struct PsaGuard {
  std::mutex Lock;
  bool Ready = false;  // psa_crypto_init succeeded; under Lock
};
__attribute__((visibility("default"))) inline PsaGuard g_psaGuard;

// Holds the guard's lock and initialises the library on first use; Ready() false when it could not.
class PsaSession {
 public:
  PsaSession();
  bool Ready() const { return g_psaGuard.Ready; }

 private:
  std::lock_guard<std::mutex> hold_;
};

}  // namespace sdcpcli_internal
