// A module that carries its own copy of the crypto client, as each deliverable does: it reports
// where its copy's guard of the PSA Crypto library lives and runs a key agreement.
#include "sdcpcli.h"
#include "sdcpcli_internal.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT const void* probe_psa_guard() { return &sdcpcli_internal::g_psaGuard; }

PROBE_EXPORT int32_t probe_ecdh(const uint8_t* peer, const uint8_t* privateKey, uint8_t* secret) {
  return sdcpcli_ecdh(peer, 65, privateKey, 32, secret, 32);
}
