// The SHA-256 helper: standard digests, and refusals that leave the output untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CryptoReference.h"
#include "sdcpcli_sha256.h"

namespace {

using cryptoref::toHex;

// The input is a std::string so that embedded zero bytes, as in the 55-byte case, keep their full
// length.
struct Vector {
  const char* name;
  std::string input;
  const char* digest;
};

// FIPS 180-4 examples, a one-byte message, and the lengths around the padding boundary
// (55 bytes fit one block with the length, 56 need a second one).
const std::vector<Vector>& vectors() {
  // A function-local static, so it is built once, and C++ guarantees that first use from several
  // threads is safe. The threaded test below relies on this.
  static const std::vector<Vector> v = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one byte", std::string(1, '\xbd'), "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {"55 zero bytes", std::string(55, '\0'), "02779466cdec163811d078815c633f21901413081449002f24aa3e80f0b88ef7"},
      {"56 zero bytes", std::string(56, '\0'), "d4817aa5497628e7c77e6b606107042bbba3130888c5f47a375e6179be789fbb"},
      {"64 zero bytes", std::string(64, '\0'), "f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(Sha256, StandardDigests) {
  for (const auto& v : vectors()) {
    std::array<uint8_t, 32> out{};
    // The output size passed is exactly 32.
    EXPECT_EQ(sdcpcli_sha256(bytes(v.input), v.input.size(), out.data(), out.size()), 0) << v.name;
    EXPECT_EQ(toHex(out.data(), out.size()), v.digest) << v.name;
  }
}

TEST(Sha256, WritesOnlyTheFirst32BytesOfALargerOutput) {
  std::array<uint8_t, 64> out;
  out.fill(0xEE);
  // The output size given is 64. Only the digest's 32 bytes may be written, and the loop below
  // checks the other 32.
  ASSERT_EQ(sdcpcli_sha256(bytes("abc"), 3, out.data(), out.size()), 0);
  EXPECT_EQ(toHex(out.data(), 32), vectors()[0].digest);
  for (size_t i = 32; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i;
}

TEST(Sha256, BadArgumentsAreRefusedWithoutTouchingTheOutput) {
  const uint8_t in[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    const uint8_t* input;
    size_t inputLength;
    bool nullOutput;
    size_t outputSize;
  };
  // An empty input is refused rather than hashed, so this helper never produces the digest of the
  // empty string.
  const Case cases[] = {
      {"null input", nullptr, 4, false, 32},
      {"empty input (not the digest of the empty string)", in, 0, false, 32},
      {"null output", in, 4, true, 32},
      {"31-byte output", in, 4, false, 31},
      {"zero-size output", in, 4, false, 0},
  };
  for (const Case& c : cases) {
    // A fresh array for each case, filled with 0xEE. The null-output case passes nullptr, so for
    // it the array only confirms that nothing else was touched.
    std::array<uint8_t, 32> out;
    out.fill(0xEE);
    EXPECT_EQ(sdcpcli_sha256(c.input, c.inputLength, c.nullOutput ? nullptr : out.data(), c.outputSize),
              SDCPCLI_ERROR_INVALID_ARGUMENT)
        << c.name;
    // ASSERT stops at the first touched byte, so a failing case reports once, not 32 times.
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE) << c.name << ": output touched";
  }
}

TEST(Sha256, ThreadsHashAtOnceWithoutSharedState) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  // 8 threads of 200 rounds each. Every thread counts failures in its own element, so the threads
  // never write to a shared place.
  for (size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        // Taking the index modulo 7 cycles through the first seven vectors and leaves out the
        // million-byte one. Neighbouring threads start on different vectors.
        const Vector& v = vectors()[(t + static_cast<size_t>(round)) % 7];
        std::array<uint8_t, 32> out{};
        if (sdcpcli_sha256(bytes(v.input), v.input.size(), out.data(), out.size()) != 0 ||
            toHex(out.data(), out.size()) != v.digest)
          failures[t]++;
      }
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
