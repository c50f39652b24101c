// The users of the PSA Crypto library in one process, counted: the first use initialises the
// library (psa_crypto_init) and the last one frees it (mbedtls_psa_crypto_free). Every user of the
// library goes through here instead of calling those two itself, so that none tears the library
// down under another. Defined once per process, in the shared object support_sdcpcli_psa.
#pragma once

extern "C" {
// 1 when the library is ready and the use counted; 0 when it could not be initialised (nothing
// counted, so no release follows).
int CryptoLibraryAcquire();
// Ends one counted use.
void CryptoLibraryRelease();
// The uses counted now.
unsigned long CryptoLibraryUsers();
}

// One use for the life of the object.
class CryptoLibraryUse {
 public:
  CryptoLibraryUse() : held_(CryptoLibraryAcquire() != 0) {}
  ~CryptoLibraryUse() {
    if (held_) CryptoLibraryRelease();
  }
  CryptoLibraryUse(const CryptoLibraryUse&) = delete;
  CryptoLibraryUse& operator=(const CryptoLibraryUse&) = delete;
  bool Held() const { return held_; }

 private:
  bool held_;
};
