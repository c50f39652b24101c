// The simulated sensor's own cryptography, straight from mbedtls: it shares nothing with the
// product, so a fault in the product's helpers cannot be hidden by agreement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace simsensor {

std::array<uint8_t, 32> sha256(const uint8_t* data, size_t length);

}  // namespace simsensor
