// The process-wide state of the PSA Crypto library. The library's state is one per process (one
// shared mbedtls), and version 2.28 neither initialises it nor hands out key slots safely from
// several threads. This is a shared object of its own, so every copy of the crypto client in the
// process (the driver's, the adapter's, a host's) and every other user of the library (the
// Corvanta driver's TLS channel) meets the same state:
// - the guard that serialises the crypto client's operations;
// - the count of the library's users: the first use initialises the library and the last one tears
//   it down, so that no user frees it under another (on Windows the driver and the adapter never
//   share a process; here they do).
#include <psa/crypto.h>

#include <mutex>

#include "CryptoLibraryUse.h"

namespace {

std::mutex g_lock;          // one crypto-client operation at a time
std::mutex g_usersLock;     // the count, and the library's initialisation and teardown
unsigned long g_users = 0;  // under g_usersLock

}  // namespace

extern "C" __attribute__((visibility("default"))) int CryptoLibraryAcquire() {
  std::lock_guard<std::mutex> hold(g_usersLock);
  if (g_users == 0 && psa_crypto_init() != PSA_SUCCESS) return 0;
  ++g_users;
  return 1;
}

extern "C" __attribute__((visibility("default"))) void CryptoLibraryRelease() {
  std::lock_guard<std::mutex> hold(g_usersLock);
  // A release without its acquire must not tear the library down under the users it has.
  if (g_users == 0) return;
  if (--g_users == 0) mbedtls_psa_crypto_free();
}

extern "C" __attribute__((visibility("default"))) unsigned long CryptoLibraryUsers() {
  std::lock_guard<std::mutex> hold(g_usersLock);
  return g_users;
}

extern "C" __attribute__((visibility("default"))) int sdcpcli_psa_enter() {
  g_lock.lock();
  return CryptoLibraryAcquire();
}

extern "C" __attribute__((visibility("default"))) void sdcpcli_psa_leave(int ready) {
  if (ready != 0) CryptoLibraryRelease();
  g_lock.unlock();
}
