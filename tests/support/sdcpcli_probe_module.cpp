// A module that carries its own copy of the crypto client, as each deliverable does, and runs a
// key agreement with it.
#include "sdcpcli.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int32_t probe_ecdh(const uint8_t* peer, const uint8_t* privateKey, uint8_t* secret) {
  return sdcpcli_ecdh(peer, 65, privateKey, 32, secret, 32);
}
