// The secure-connection crypto client against published vectors (RFC 4231 HMAC-SHA-256, RFC 6979
// A.2.5 deterministic P-256 signatures, RFC 5903 P-256 ECDH) and against the SP 800-108 KDF and
// the labelled MACs computed independently from their constructions; the size rules of the
// cipher, and the argument checks that leave every output untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include <mbedtls/ecp.h>

#include "CryptoReference.h"
#include "sdcpcli.h"
#include "sdcpcli_internal.h"

using cryptoref::Bytes;
using cryptoref::cat;
using cryptoref::fromHex;
using cryptoref::hmacSha256;
using cryptoref::text;
using cryptoref::toHex;

namespace {

// The invalid-argument code that most refusals below expect: every argument check, a wrong
// enrolment MAC, a null device key when the firmware keys are simulated, and a kdf output length
// that is too large.
constexpr int32_t kInvalid = SDCPCLI_ERROR_INVALID_ARGUMENT;

// Fills n bytes with first, first+7, first+14, and so on, wrapping modulo 256. For example,
// pattern(3, 0xFE) gives FE 05 0C. Each input gets its own start byte, so no two inputs are alike
// by accident.
Bytes pattern(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + 7 * i);
  return b;
}

// RFC 6979 A.2.5: the P-256 key pair.
const Bytes kRfc6979Private = fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// 65 bytes: the 0x04 prefix, then X and then Y, 32 bytes each. This is the uncompressed form that
// every public-key argument below takes with length 65.
const Bytes kRfc6979Public = fromHex(
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");

// Uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions that return void.
// A failed keygen therefore still returns the buffer, and the later checks fail on it.
Bytes keyPair() {
  Bytes pair(SDCPCLI_KEY_PAIR_SIZE);
  EXPECT_EQ(sdcpcli_keygen(pair.data()), 0);
  return pair;
}
// The pair holds the uncompressed public point in its first 65 bytes. privateOf takes whatever
// follows it, which is the 32-byte scalar in the 97-byte pairs used here.
Bytes publicOf(const Bytes& pair) { return Bytes(pair.begin(), pair.begin() + 65); }
Bytes privateOf(const Bytes& pair) { return Bytes(pair.begin() + 65, pair.end()); }

// ---- HMAC and the labelled MACs ----

TEST(CryptoClient, HmacSha256MatchesRfc4231) {
  // The names carry the RFC's own case numbers, so a failure points straight at the vector.
  struct Case {
    const char* name;
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {"1", Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("RFC 4231 test case ") + c.name);
    // The reference helper is checked first. If the client's value disagrees afterwards, a broken
    // reference can be ruled out.
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.mac) << "the tests' reference";
    Bytes mac(32);
    // The internal HMAC takes the message as a list of pointer-and-length pieces. Here the list
    // has a single piece.
    ASSERT_EQ(sdcpcli_internal::HmacSha256(c.key.data(), c.key.size(), {{c.data.data(), c.data.size()}}, mac.data()), 0);
    EXPECT_EQ(toHex(mac), c.mac) << "the client's HMAC";
  }
  // A key of 20 bytes gives the HMAC of its 32-byte zero extension (HMAC pads keys with zeros),
  // which is how the client's 32-byte MAC keys can be checked against the RFC.
  Bytes key32(32, 0);
  // A 32-byte key of twenty 0x0b bytes followed by twelve zeros. This is exactly the test case 1
  // key after HMAC's zero padding.
  std::fill_n(key32.begin(), 20, 0x0b);
  const Bytes label(1, 0);  // the empty label is its NUL alone
  Bytes mac(32);
  const sdcpcli_item item{reinterpret_cast<const uint8_t*>("Hi There"), 8};
  // The empty label still adds one byte to the MAC input. The message is therefore 00 followed by
  // the 8 bytes of "Hi There", 9 bytes in all, not the RFC's message.
  ASSERT_EQ(sdcpcli_mac(key32.data(), "", &item, 1, mac.data(), 32), 0);
  EXPECT_EQ(mac, hmacSha256(key32, cat({label, text("Hi There")})));
}

TEST(CryptoClient, LabelledMacsCoverTheLabelWithItsNulThenTheItems) {
  // 40 key bytes: only the first 32 key the MAC.
  const Bytes key = pattern(40, 0x11);
  // The reference is keyed with only these 32 bytes. If the client keyed with all 40, every
  // comparison below would fail.
  const Bytes key32(key.begin(), key.begin() + 32);
  // The lengths are chosen so that truncation shows. connect and reconnect MAC only the first 32
  // of a's 48 bytes, and sample uses only the first 16 of the 24 IV bytes.
  const Bytes a = pattern(48, 0x30), b = pattern(5, 0x90), iv = pattern(24, 0x51), c = pattern(70, 0xA0);
  struct Case {
    const char* name;
    size_t labelBytes;
    std::function<int32_t(uint8_t*)> run;
    Bytes message;  // what the reference MACs
  } cases[] = {
      {"connect", 8, [&](uint8_t* out) { return sdcpcli_mac_connect(key.data(), a.data(), a.size(), out, 32); },
       cat({text("connect", true), Bytes(a.begin(), a.begin() + 32)})},
      {"reconnect", 10, [&](uint8_t* out) { return sdcpcli_mac_reconnect(key.data(), a.data(), a.size(), out, 32); },
       cat({text("reconnect", true), Bytes(a.begin(), a.begin() + 32)})},
      {"identify", 9,
       [&](uint8_t* out) { return sdcpcli_mac_identify(key.data(), a.data(), a.size(), b.data(), b.size(), out, 32); },
       cat({text("identify", true), a, b})},
      {"sample", 7,
       [&](uint8_t* out) {
         // A 24-byte IV is passed, but the expected message below takes only its first 16 bytes.
         return sdcpcli_mac_sample(key.data(), a.data(), a.size(), iv.data(), iv.size(), c.data(), c.size(), out, 32);
       },
       cat({text("sample", true), a, Bytes(iv.begin(), iv.begin() + 16), c})},
      {"generic, two items", 6,
       [&](uint8_t* out) {
         // The items are MACed in array order, directly after the label and its NUL.
         const sdcpcli_item items[] = {{a.data(), a.size()}, {b.data(), b.size()}};
         return sdcpcli_mac(key.data(), "label", items, 2, out, 32);
       },
       cat({text("label", true), a, b})},
      {"generic, no items", 6, [&](uint8_t* out) { return sdcpcli_mac(key.data(), "label", nullptr, 0, out, 32); },
       text("label", true)},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    // 8 spare bytes of 0xEE past the 32 the call is allowed to write. They would reveal a write
    // past the stated output size.
    Bytes out(40, 0xEE);
    ASSERT_EQ(x.run(out.data()), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), hmacSha256(key32, x.message));
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xEE)) << "only 32 bytes written";
    // strlen stops at the label's NUL, so adding 1 gives the number of label bytes at the front of
    // the message.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(x.message.data())) + 1, x.labelBytes);
  }
}

TEST(CryptoClient, EnrolmentCheckComparesTheEnrollMac) {
  const Bytes key = pattern(32, 0x21), nonce = pattern(32, 0x70);
  // The expected value is the HMAC over "enroll" with its NUL, followed by the nonce.
  const Bytes expected = hmacSha256(key, cat({text("enroll", true), nonce}));
  EXPECT_EQ(sdcpcli_check_enroll(key.data(), nonce.data(), nonce.size(), expected.data(), expected.size()), 0);
  // One flipped bit in the first, a middle or the last byte is enough to be refused. The refusal
  // uses the invalid-argument code, not a separate mismatch code.
  for (size_t at : {size_t{0}, size_t{17}, size_t{31}}) {
    Bytes wrong = expected;
    wrong[at] ^= 0x01;
    EXPECT_EQ(sdcpcli_check_enroll(key.data(), nonce.data(), nonce.size(), wrong.data(), wrong.size()), kInvalid);
  }
  // The correct value cut to 31 bytes is refused as well.
  EXPECT_EQ(sdcpcli_check_enroll(key.data(), nonce.data(), nonce.size(), expected.data(), 31), kInvalid);
}

// ---- Key derivation ----

TEST(CryptoClient, KdfIsTheCounterModeConstructionOfSp800108) {
  // Each case varies the key length, the label, the context length and the output length
  // independently.
  struct Case {
    size_t keyLength;
    const char* label;
    size_t contextLength;
    size_t outputLength;
  } cases[] = {
      {32, "master secret", 64, 32},
      {32, "application keys", 0, 64},
      {32, "x", 5, 40},   // block 1 whole, then the first 8 bytes of block 2
      {48, "longer key", 3, 33},  // every key byte is used
      {32, "", 0, 1},
      {32, "many blocks", 17, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.label << " " << c.keyLength << "/" << c.contextLength << "/" << c.outputLength);
    // Key and context start from different pattern bytes, so a swap of the two would not go
    // unnoticed.
    const Bytes key = pattern(c.keyLength, 0x05), context = pattern(c.contextLength, 0xC1);
    Bytes out(c.outputLength + 8, 0xEE);
    // An empty context is passed as nullptr with length 0, which is accepted. A null context with
    // a nonzero length is refused in the argument checks.
    ASSERT_EQ(sdcpcli_kdf(key.data(), key.size(), c.label, context.empty() ? nullptr : context.data(), context.size(),
                          out.data(), c.outputLength),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.outputLength)),
              cryptoref::kdfCounterMode(key, c.label, context, c.outputLength));
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xEE));
  }
  // The 40-byte output is not the first 40 bytes of a longer one: L is part of every block.
  const Bytes key = pattern(32, 0x05);
  Bytes forty(40), sixtyFour(64);
  // Both calls differ only in the requested length, 40 versus 64. Any difference in the first 40
  // bytes must therefore come from that length.
  ASSERT_EQ(sdcpcli_kdf(key.data(), 32, "x", nullptr, 0, forty.data(), 40), 0);
  ASSERT_EQ(sdcpcli_kdf(key.data(), 32, "x", nullptr, 0, sixtyFour.data(), 64), 0);
  EXPECT_NE(Bytes(sixtyFour.begin(), sixtyFour.begin() + 40), forty);

  Bytes untouched(8, 0xEE);
  // A zero-length request succeeds and writes nothing.
  EXPECT_EQ(sdcpcli_kdf(key.data(), 32, "x", nullptr, 0, untouched.data(), 0), 0) << "nothing asked, nothing written";
  // A length of 0x20000000 is refused before any byte is written. The buffer is only 8 bytes long,
  // so any write would have gone past it.
  EXPECT_EQ(sdcpcli_kdf(key.data(), 32, "x", nullptr, 0, untouched.data(), 0x20000000), kInvalid);
  EXPECT_EQ(untouched, Bytes(8, 0xEE));

  // Application keys are that KDF with no context.
  const Bytes master = pattern(32, 0x44);
  Bytes app(64);
  // 64 bytes: the KDF with the label "application keys" and an empty context, checked against the
  // reference.
  ASSERT_EQ(sdcpcli_derive_application_keys(master.data(), master.size(), app.data()), 0);
  EXPECT_EQ(app, cryptoref::kdfCounterMode(master, "application keys", {}, 64));
}

// ---- Signatures ----

TEST(CryptoClient, SignaturesAreTheDeterministicOnesOfRfc6979) {
  // r and s are the RFC's hex values for SHA-256 with the A.2.5 key.
  struct Case {
    const char* message;
    const char* r;
    const char* s;
  } cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The client signs and verifies a 32-byte hash, not the message. The hash is computed by the
    // reference.
    const Bytes hash = cryptoref::sha256(text(c.message));
    // The signature is r followed by s, 32 bytes each, as the two checks below read it.
    Bytes signature(64);
    ASSERT_EQ(sdcpcli_sign(kRfc6979Private.data(), 32, hash.data(), 32, signature.data()), 0);
    EXPECT_EQ(toHex(signature.data(), 32), c.r);
    EXPECT_EQ(toHex(signature.data() + 32, 32), c.s);
    EXPECT_EQ(sdcpcli_verify(kRfc6979Public.data(), 65, hash.data(), 32, signature.data()), 0);
    // Any changed bit of r or s, or another hash, is refused with the invalid-signature code.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      Bytes flipped = signature;
      flipped[at] ^= 0x01;
      EXPECT_EQ(sdcpcli_verify(kRfc6979Public.data(), 65, hash.data(), 32, flipped.data()),
                SDCPCLI_ERROR_INVALID_SIGNATURE)
          << "byte " << at;
    }
    Bytes otherHash = hash;
    // Flips the top bit of one hash byte. The signature is unchanged.
    otherHash[5] ^= 0x80;
    EXPECT_EQ(sdcpcli_verify(kRfc6979Public.data(), 65, otherHash.data(), 32, signature.data()),
              SDCPCLI_ERROR_INVALID_SIGNATURE);
  }
  const Bytes hash = cryptoref::sha256(text("sample"));
  Bytes signature(64, 0xEE);
  // A scalar of zero is no private key: the check's own code, nothing written.
  const Bytes zero(32, 0);
  // The zero scalar makes sign return the mbedtls ECP invalid-key code itself, not an SDCPCLI
  // code. The 0xEE buffer shows that nothing was written.
  EXPECT_EQ(sdcpcli_sign(zero.data(), 32, hash.data(), 32, signature.data()), MBEDTLS_ERR_ECP_INVALID_KEY);
  EXPECT_EQ(signature, Bytes(64, 0xEE));
  // A point off the curve is no public key.
  Bytes offCurve = kRfc6979Public;
  // Flips the low bit of the last byte of Y, which moves the point off the curve.
  offCurve[64] ^= 0x01;
  // Signs afresh with the correct key, so the verify refusal below can only come from the altered
  // public point.
  ASSERT_EQ(sdcpcli_sign(kRfc6979Private.data(), 32, hash.data(), 32, signature.data()), 0);
  // verify returns the mbedtls ECP invalid-key code for a point off the curve, not the
  // invalid-signature code.
  EXPECT_EQ(sdcpcli_verify(offCurve.data(), 65, hash.data(), 32, signature.data()), MBEDTLS_ERR_ECP_INVALID_KEY);
}

TEST(CryptoClient, GeneratedKeyPairsSignAndVerify) {
  const Bytes pair = keyPair();
  // The pair starts with the public point, whose first byte is 0x04.
  EXPECT_EQ(pair[0], 0x04) << "uncompressed point";
  // A second keyGen call must not repeat the first pair.
  EXPECT_NE(keyPair(), pair) << "fresh keys each time";
  const Bytes hash = cryptoref::sha256(text("generated"));
  Bytes signature(64);
  ASSERT_EQ(sdcpcli_sign(privateOf(pair).data(), 32, hash.data(), 32, signature.data()), 0);
  EXPECT_EQ(sdcpcli_verify(publicOf(pair).data(), 65, hash.data(), 32, signature.data()), 0);
  // Signing the same hash twice gives identical bytes, because the nonce comes from the key and
  // the hash.
  Bytes again(64);
  ASSERT_EQ(sdcpcli_sign(privateOf(pair).data(), 32, hash.data(), 32, again.data()), 0);
  EXPECT_EQ(again, signature) << "deterministic";
}

// ---- Key agreement ----

TEST(CryptoClient, EcdhAgreesWithRfc5903AndOnBothSides) {
  // RFC 5903, 8.1: the initiator's and the responder's values on the 256-bit group.
  const Bytes i = fromHex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
  // The initiator's public value in uncompressed form, 65 bytes starting with 04.
  const Bytes gi = fromHex(
      "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
      "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
  const Bytes r = fromHex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
  const Bytes gr = fromHex(
      "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
      "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
  const char* shared = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";
  // Each side combines the peer's public point with its own private scalar. Both arrive at the
  // RFC's 32-byte shared value.
  Bytes a(32), b(32);
  ASSERT_EQ(sdcpcli_ecdh(gr.data(), 65, i.data(), 32, a.data(), 32), 0);
  ASSERT_EQ(sdcpcli_ecdh(gi.data(), 65, r.data(), 32, b.data(), 32), 0);
  EXPECT_EQ(toHex(a), shared);
  EXPECT_EQ(toHex(b), shared);

  // Two fresh key pairs: both sides reach one master secret, the KDF "master secret" of the shared
  // secret over the host random and then the device random.
  const Bytes host = keyPair(), device = keyPair();
  const Bytes hostRandom = pattern(32, 0x10), deviceRandom = pattern(40, 0x80);
  Bytes hostSide(32), deviceSide(32), secret(32);
  ASSERT_EQ(sdcpcli_derive_master_secret(publicOf(device).data(), 65, privateOf(host).data(), 32, hostRandom.data(),
                                         32, deviceRandom.data(), deviceRandom.size(), hostSide.data(), 32),
            0);
  // The device side swaps the keys but passes the randoms in the same order: host random first,
  // then device random.
  ASSERT_EQ(sdcpcli_derive_master_secret(publicOf(host).data(), 65, privateOf(device).data(), 32, hostRandom.data(),
                                         32, deviceRandom.data(), 32, deviceSide.data(), 32),
            0);
  EXPECT_EQ(hostSide, deviceSide);
  // Recomputes the raw ECDH secret. The master secret is that secret run through the KDF with the
  // label "master secret", a 64-byte context of host random and device random, and 32 bytes of
  // output.
  ASSERT_EQ(sdcpcli_ecdh(publicOf(device).data(), 65, privateOf(host).data(), 32, secret.data(), 32), 0);
  EXPECT_EQ(hostSide, cryptoref::kdfCounterMode(secret, "master secret",
                                                cat({hostRandom, Bytes(deviceRandom.begin(), deviceRandom.begin() + 32)}),
                                                32));

  // Refusals: a peer point off the curve, a private key that cannot be imported.
  Bytes offCurve = publicOf(device);
  // Byte 40 lies inside Y (bytes 33 to 64), so the altered point leaves the curve.
  offCurve[40] ^= 0x01;
  Bytes out(32, 0xEE);
  EXPECT_EQ(sdcpcli_ecdh(offCurve.data(), 65, privateOf(host).data(), 32, out.data(), 32),
            SDCPCLI_ERROR_INVALID_SIGNATURE);
  const Bytes zero(32, 0);
  // The same zero scalar that sign refuses with the mbedtls code is refused here with
  // SDCPCLI_ERROR_INVALID_KEY.
  EXPECT_EQ(sdcpcli_ecdh(publicOf(device).data(), 65, zero.data(), 32, out.data(), 32), SDCPCLI_ERROR_INVALID_KEY);
  Bytes longKey = privateOf(host);
  longKey.push_back(0);
  EXPECT_EQ(sdcpcli_derive_master_secret(publicOf(device).data(), 65, longKey.data(), 33, hostRandom.data(), 32,
                                         deviceRandom.data(), 32, out.data(), 32),
            SDCPCLI_ERROR_INVALID_KEY)
      << "the private key is imported with its given length";
  // None of the three refusals wrote to out.
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

// ---- Cipher ----

TEST(CryptoClient, EncryptionSizeRulesAndRoundTrips) {
  const Bytes keys = pattern(64, 0x61);
  const uint32_t counter = 0x01020304;
  const Bytes plain16 = pattern(16, 0x01);
  Bytes iv(16), ct(48, 0xEE);
  size_t length = 0;
  // 16 plaintext bytes need (16/16 + 1) * 16 = 32 bytes of ciphertext. With room for 31 the call
  // refuses, reports 32 through length, and leaves ct untouched.
  EXPECT_EQ(sdcpcli_encrypt(keys.data(), &counter, plain16.data(), 16, iv.data(), 16, ct.data(), 31, &length),
            SDCPCLI_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u) << "the needed size";
  EXPECT_EQ(ct, Bytes(48, 0xEE));
  ASSERT_EQ(sdcpcli_encrypt(keys.data(), &counter, plain16.data(), 16, iv.data(), 16, ct.data(), 32, &length), 0);
  EXPECT_EQ(length, 32u) << "a whole block of padding after a whole block";
  EXPECT_EQ(counter, 0x01020304u);
  // The expected IV is the first 16 bytes of the HMAC, under the first 32 key bytes, of "iv" with
  // its NUL followed by the counter as big-endian bytes 01 02 03 04.
  const Bytes ivMac = hmacSha256(Bytes(keys.begin(), keys.begin() + 32), cat({text("iv", true), cryptoref::be32(counter)}));
  EXPECT_EQ(iv, Bytes(ivMac.begin(), ivMac.begin() + 16)) << "IV from the counter";

  // The sizes straddle the block boundary. 1 and 15 give 16, 16 and 17 give 32, and 100 gives 112,
  // because padding always adds between 1 and 16 bytes.
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n, 0x33);
    // n + 16 bytes always hold the padded ciphertext.
    Bytes cipher(n + 16);
    ASSERT_EQ(sdcpcli_encrypt(keys.data(), &counter, plain.data(), n, iv.data(), 16, cipher.data(), cipher.size(),
                              &length),
              0);
    EXPECT_EQ(length, (n / 16 + 1) * 16);
    cipher.resize(length);
    // The plaintext buffer needs the ciphertext's length at least.
    Bytes back(length + 4, 0xEE);
    size_t got = 99;
    // The plaintext buffer must be as long as the ciphertext even though the plaintext is shorter.
    // One byte less is refused, got reports the ciphertext length, and back stays all 0xEE.
    EXPECT_EQ(sdcpcli_decrypt(keys.data(), cipher.data(), length, iv.data(), 16, back.data(), length - 1, &got),
              SDCPCLI_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, length);
    EXPECT_EQ(back, Bytes(length + 4, 0xEE));
    ASSERT_EQ(sdcpcli_decrypt(keys.data(), cipher.data(), length, iv.data(), 16, back.data(), length, &got), 0);
    EXPECT_EQ(got, n);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(n)), plain);
    // The 4 bytes past the ciphertext length are never written.
    EXPECT_EQ(Bytes(back.begin() + static_cast<std::ptrdiff_t>(length), back.end()), Bytes(4, 0xEE));
  }

  // A wrong key gives a padding error, and none of the blocks reach the caller.
  Bytes cipher(32);
  ASSERT_EQ(sdcpcli_encrypt(keys.data(), &counter, plain16.data(), 16, iv.data(), 16, cipher.data(), 32, &length), 0);
  Bytes otherKeys = keys;
  otherKeys[40] ^= 0x01;
  Bytes back(32, 0xEE);
  size_t got = 99;
  // Any nonzero code is accepted for the wrong key. What matters is that got is set to 0 and that
  // back shows no decrypted byte.
  EXPECT_NE(sdcpcli_decrypt(otherKeys.data(), cipher.data(), 32, iv.data(), 16, back.data(), 32, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(back, Bytes(32, 0xEE));
}

// ---- Claim hashes and the firmware claim ----

TEST(CryptoClient, ClaimHashesFollowTheFieldOrder) {
  // The certificate length is arbitrary. Both public keys are 65 bytes, as the hash call requires.
  const Bytes cert = pattern(807, 0x30), devicePublic = pattern(65, 0x04), firmwarePublic = pattern(65, 0x05);
  const Bytes block = pattern(96, 0x60), modelSignature = pattern(64, 0x70);
  Bytes out(32);
  ASSERT_EQ(sdcpcli_hash_claim(cert.data(), cert.size(), devicePublic.data(), 65, firmwarePublic.data(), 65,
                               block.data(), modelSignature.data(), out.data(), 32),
            0);
  // The model signature is hashed between the block's first 32 bytes and its remaining 64 bytes.
  // The block is not hashed as one piece.
  EXPECT_EQ(out, cryptoref::sha256(cat({cert, devicePublic, firmwarePublic, Bytes(block.begin(), block.begin() + 32),
                                        modelSignature, Bytes(block.begin() + 32, block.end())})));
  const Bytes firmwareHash = pattern(20, 0x90);
  ASSERT_EQ(sdcpcli_hash_firmware_claim(firmwareHash.data(), firmwareHash.size(), firmwarePublic.data(), 65,
                                        out.data(), 32),
            0);
  // The firmware claim is SHA-256 over two fixed prefix bytes, then the firmware hash (20 bytes
  // here, so its length is not fixed at 32), then the firmware public key.
  EXPECT_EQ(out, cryptoref::sha256(cat({{0xC0, 0x01}, firmwareHash, firmwarePublic})));
}

TEST(CryptoClient, SimulatedFirmwareKeysCarryAVerifiableDeviceSignature) {
  const Bytes device = keyPair();
  const Bytes image = pattern(1024, 0x12);
  // firmwareKeys is a 97-byte pair: public key first, private key at offset 65. block holds the
  // image's SHA-256 in bytes 0 to 31 and a 64-byte device signature after it.
  Bytes firmwareKeys(97), block(96);
  ASSERT_EQ(sdcpcli_sim_firmware_keys(privateOf(device).data(), 32, image.data(), image.size(), firmwareKeys.data(),
                                      block.data()),
            0);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 32), cryptoref::sha256(image));
  Bytes claim(32);
  // Rebuilds the firmware claim from the block's image hash and the new public key. The device's
  // public key must verify the signature stored in block + 32 over that claim.
  ASSERT_EQ(sdcpcli_hash_firmware_claim(block.data(), 32, firmwareKeys.data(), 65, claim.data(), 32), 0);
  EXPECT_EQ(sdcpcli_verify(publicOf(device).data(), 65, claim.data(), 32, block.data() + 32), 0);
  // The firmware key pair is a working pair.
  Bytes signature(64);
  ASSERT_EQ(sdcpcli_sign(firmwareKeys.data() + 65, 32, claim.data(), 32, signature.data()), 0);
  EXPECT_EQ(sdcpcli_verify(firmwareKeys.data(), 65, claim.data(), 32, signature.data()), 0);

  // The device key is looked at only when the signing step comes.
  Bytes keys(97, 0xEE), partial(96, 0xEE);
  // With no device key the call is refused, but only after the firmware pair and the image hash
  // are written. The signature half of partial stays 0xEE. Unlike the argument checks below, this
  // refusal comes after some output is written.
  EXPECT_EQ(sdcpcli_sim_firmware_keys(nullptr, 0, image.data(), image.size(), keys.data(), partial.data()), kInvalid);
  EXPECT_NE(keys, Bytes(97, 0xEE));
  EXPECT_EQ(Bytes(partial.begin(), partial.begin() + 32), cryptoref::sha256(image));
  EXPECT_EQ(Bytes(partial.begin() + 32, partial.end()), Bytes(64, 0xEE));
}

TEST(CryptoClient, RandomBytesUpToTheGeneratorsLimit) {
  // One byte larger than the largest accepted request, so the 1025-byte call cannot overrun.
  Bytes out(1025, 0);
  ASSERT_EQ(sdcpcli_gen_rand(out.data(), 1024), 0);
  // All 1024 bytes coming out zero from a working generator is practically impossible, so this
  // shows that bytes were written.
  EXPECT_NE(Bytes(out.begin(), out.begin() + 1024), Bytes(1024, 0));
  // One byte past the limit returns -0x36, not the invalid-argument code.
  EXPECT_EQ(sdcpcli_gen_rand(out.data(), 1025), -0x36);
  EXPECT_EQ(sdcpcli_gen_rand(out.data(), 0), kInvalid);
  EXPECT_EQ(sdcpcli_gen_rand(nullptr, 16), kInvalid);
}

// ---- Argument checks ----

TEST(CryptoClient, ArgumentChecksRefuseBeforeAnyOutputIsTouched) {
  // The same input bytes serve as keys, points, hashes and data. Each case is wrong only in a
  // length or a null pointer, so its refusal must come from that check.
  const Bytes k = pattern(97, 0x01), in = pattern(200, 0x02);
  const uint8_t* p = in.data();
  const uint32_t counter = 1;
  // out and length are sentinels, filled with 0xEE and set to 77. Encrypt cases write the IV at o
  // and the ciphertext at o + 20, so both land inside out.
  Bytes out(200, 0xEE);
  uint8_t* o = out.data();
  size_t length = 77;
  struct Case {
    const char* name;
    std::function<int32_t()> run;
  } cases[] = {
      {"kdf short key", [&] { return sdcpcli_kdf(p, 31, "l", nullptr, 0, o, 32); }},
      {"kdf null label", [&] { return sdcpcli_kdf(p, 32, nullptr, nullptr, 0, o, 32); }},
      {"kdf null context with a length", [&] { return sdcpcli_kdf(p, 32, "l", nullptr, 4, o, 32); }},
      {"kdf null output", [&] { return sdcpcli_kdf(p, 32, "l", nullptr, 0, nullptr, 32); }},
      {"master secret short host random",
       [&] { return sdcpcli_derive_master_secret(p, 65, p, 32, p, 31, p, 32, o, 32); }},
      {"master secret short device random",
       [&] { return sdcpcli_derive_master_secret(p, 65, p, 32, p, 32, nullptr, 32, o, 32); }},
      {"master secret short peer key", [&] { return sdcpcli_derive_master_secret(p, 64, p, 32, p, 32, p, 32, o, 32); }},
      {"master secret short private key",
       [&] { return sdcpcli_derive_master_secret(p, 65, p, 31, p, 32, p, 32, o, 32); }},
      {"application keys short secret", [&] { return sdcpcli_derive_application_keys(p, 31, o); }},
      {"ecdh short output", [&] { return sdcpcli_ecdh(p, 65, p, 32, o, 31); }},
      {"mac null key", [&] { return sdcpcli_mac(nullptr, "l", nullptr, 0, o, 32); }},
      {"mac null items with a count", [&] { return sdcpcli_mac(p, "l", nullptr, 1, o, 32); }},
      {"mac short output", [&] { return sdcpcli_mac(p, "l", nullptr, 0, o, 31); }},
      {"connect short input", [&] { return sdcpcli_mac_connect(p, p, 31, o, 32); }},
      {"reconnect null input", [&] { return sdcpcli_mac_reconnect(p, nullptr, 32, o, 32); }},
      {"identify empty input", [&] { return sdcpcli_mac_identify(p, p, 0, p, 4, o, 32); }},
      {"sample short IV", [&] { return sdcpcli_mac_sample(p, p, 4, p, 15, p, 4, o, 32); }},
      {"check enroll empty input", [&] { return sdcpcli_check_enroll(p, p, 0, p, 32); }},
      {"encrypt empty plaintext", [&] { return sdcpcli_encrypt(p, &counter, p, 0, o, 16, o + 20, 64, &length); }},
      {"encrypt short IV output", [&] { return sdcpcli_encrypt(p, &counter, p, 16, o, 15, o + 20, 64, &length); }},
      {"encrypt null counter", [&] { return sdcpcli_encrypt(p, nullptr, p, 16, o, 16, o + 20, 64, &length); }},
      {"decrypt short IV", [&] { return sdcpcli_decrypt(p, p, 16, p, 15, o, 64, &length); }},
      {"decrypt null length", [&] { return sdcpcli_decrypt(p, p, 16, p, 16, o, 64, nullptr); }},
      {"keygen null output", [&] { return sdcpcli_keygen(nullptr); }},
      {"sign short hash", [&] { return sdcpcli_sign(p, 32, p, 31, o); }},
      {"verify short public key", [&] { return sdcpcli_verify(p, 64, p, 32, p); }},
      {"claim empty certificate", [&] { return sdcpcli_hash_claim(p, 0, p, 65, p, 65, p, p, o, 32); }},
      {"claim short firmware key", [&] { return sdcpcli_hash_claim(p, 10, p, 65, p, 64, p, p, o, 32); }},
      {"firmware claim empty hash", [&] { return sdcpcli_hash_firmware_claim(p, 0, p, 65, o, 32); }},
      {"sim firmware keys empty image", [&] { return sdcpcli_sim_firmware_keys(p, 32, p, 0, o, o + 100); }},
  };
  // Each case must return the invalid-argument code and leave out and length as they were. Length
  // stays 77 even in encrypt, which otherwise reports a needed size when the buffer is too small.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), kInvalid);
    EXPECT_EQ(out, Bytes(200, 0xEE));
    EXPECT_EQ(length, 77u);
  }
}

}  // namespace
