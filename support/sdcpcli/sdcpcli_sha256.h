// SHA-256 over caller-owned buffers, with the status codes of the secure-connection crypto
// client: 0 on success, -135 for a bad argument (then the output is left untouched), otherwise
// the digest's own error code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SDCPCLI_SUCCESS 0
#define SDCPCLI_ERROR_INVALID_ARGUMENT (-135)

// Writes the digest of `input` into the first 32 bytes of `output`. Needs a non-null input of at
// least one byte and a non-null output of at least 32 bytes; bytes past 32 are not written.
int32_t sdcpcli_sha256(const uint8_t* input, size_t input_length, uint8_t* output, size_t output_size);

#ifdef __cplusplus
}
#endif
