// The PSA Crypto library is one per process, shared by every user in it: the crypto client's
// operations and the Corvanta driver's TLS channel count their uses, and only the last use tears
// the library down, so that no user frees it under another.
#include <gtest/gtest.h>
#include <psa/crypto.h>

#include <vector>

#include "CryptoLibraryUse.h"
#include "sdcpcli.h"

namespace {

// A key that lives in the library's key store: gone when the library is torn down.
psa_key_id_t ImportHashKey() {
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_type(&attributes, PSA_KEY_TYPE_HMAC);
  psa_set_key_usage_flags(&attributes, PSA_KEY_USAGE_SIGN_MESSAGE);
  psa_set_key_algorithm(&attributes, PSA_ALG_HMAC(PSA_ALG_SHA_256));
  const uint8_t material[32] = {1, 2, 3};
  psa_key_id_t key = 0;
  EXPECT_EQ(psa_import_key(&attributes, material, sizeof material, &key), PSA_SUCCESS);
  return key;
}

bool KeyUsable(psa_key_id_t key) {
  psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
  const bool usable = psa_get_key_attributes(key, &attributes) == PSA_SUCCESS;
  psa_reset_key_attributes(&attributes);
  return usable;
}

TEST(CryptoLibraryUse, OnlyTheLastUseTearsTheLibraryDown) {
  ASSERT_EQ(CryptoLibraryUsers(), 0u);
  psa_key_id_t key = 0;
  {
    CryptoLibraryUse first;
    ASSERT_TRUE(first.Held());
    key = ImportHashKey();
    {
      CryptoLibraryUse second;  // another user comes and goes, as the TLS channel does per request
      EXPECT_EQ(CryptoLibraryUsers(), 2u);
    }
    EXPECT_TRUE(KeyUsable(key)) << "a user that leaves does not free the library under the first";
    // The crypto client counts its operations the same way.
    std::vector<uint8_t> pair(97);
    ASSERT_EQ(sdcpcli_keygen(pair.data()), 0);
    EXPECT_TRUE(KeyUsable(key)) << "nor does a crypto-client operation";
    EXPECT_EQ(CryptoLibraryUsers(), 1u);
  }
  EXPECT_EQ(CryptoLibraryUsers(), 0u);
  EXPECT_FALSE(KeyUsable(key)) << "the last use tore the library down";
}

TEST(CryptoLibraryUse, AStrayReleaseCountsNothing) {
  CryptoLibraryRelease();
  EXPECT_EQ(CryptoLibraryUsers(), 0u);
  CryptoLibraryUse use;
  ASSERT_TRUE(use.Held());
  EXPECT_EQ(CryptoLibraryUsers(), 1u);
}

}  // namespace
