// What the crypto client's operations share: multi-part SHA-256 and HMAC-SHA-256 over lists of
// byte ranges, and the process-wide guard of the PSA Crypto library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// The process-wide guard of the PSA Crypto library (sdcpcli_psa.cpp, a shared object of its own):
// enter takes its lock and counts one use of the library (CryptoLibraryUse.h), which initialises
// it for the first user, 1 when it is ready; every enter is followed by one leave with that result,
// which ends the use (the last user's leave frees the library) and the lock.
extern "C" int sdcpcli_psa_enter();
extern "C" void sdcpcli_psa_leave(int ready);

// Holds the guard for the life of the object; Ready() false when the library could not be
// initialised.
class PsaSession {
 public:
  PsaSession() : ready_(sdcpcli_psa_enter() != 0) {}
  ~PsaSession() { sdcpcli_psa_leave(ready_ ? 1 : 0); }
  PsaSession(const PsaSession&) = delete;
  PsaSession& operator=(const PsaSession&) = delete;
  bool Ready() const { return ready_; }

 private:
  bool ready_;
};

}  // namespace sdcpcli_internal
