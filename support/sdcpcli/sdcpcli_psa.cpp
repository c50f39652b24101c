// The process-wide guard of the PSA Crypto library. The library's state is one per process (one
// shared mbedtls), and version 2.28 neither initialises it nor hands out key slots safely from
// several threads. This guard is a shared object of its own, so every copy of the crypto client in
// the process (the driver's, the adapter's, a host's) takes the same lock.
#include <psa/crypto.h>

#include <mutex>

namespace {

std::mutex g_lock;
bool g_ready = false;  // psa_crypto_init succeeded; under g_lock

}  // namespace

extern "C" __attribute__((visibility("default"))) int sdcpcli_psa_enter() {
  g_lock.lock();
  if (!g_ready) g_ready = psa_crypto_init() == PSA_SUCCESS;
  return g_ready ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) void sdcpcli_psa_leave() { g_lock.unlock(); }
