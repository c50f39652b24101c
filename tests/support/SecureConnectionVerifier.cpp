#include "SecureConnectionVerifier.h"

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>

#include "sdcpcli.h"
#include "testcerts/TestCertificates.h"

namespace harness {
namespace {

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

Bytes slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

Bytes header(uint32_t payloadSize, uint16_t flags) {
  return {static_cast<uint8_t>(payloadSize), static_cast<uint8_t>(payloadSize >> 8), 0, 0, 1, 0,
          static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8)};
}

// The public key of a DER certificate as an uncompressed P-256 point; empty when it has none.
Bytes certificateKey(const Bytes& der) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  Bytes key;
  if (mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) == 0 &&
      mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_ECKEY) {
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(crt.pk);
    key.resize(65);
    size_t length = 0;
    if (ec->grp.id != MBEDTLS_ECP_DP_SECP256R1 ||
        mbedtls_ecp_point_write_binary(&ec->grp, &ec->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, key.data(),
                                       key.size()) != 0 ||
        length != 65)
      key.clear();
  }
  mbedtls_x509_crt_free(&crt);
  return key;
}

// The model certificate with the CA certificates of its table entry, verified up to the root.
bool chainVerifies(const Bytes& model) {
  const testcerts::CertificateChain* entry = nullptr;
  for (const auto& chain : testcerts::kChains)
    if (chain.ModelSize == model.size() && std::equal(model.begin(), model.end(), chain.Model)) entry = &chain;
  if (entry == nullptr) return false;
  mbedtls_x509_crt chain, root;
  mbedtls_x509_crt_init(&chain);
  mbedtls_x509_crt_init(&root);
  uint32_t flags = 0;
  const bool ok = mbedtls_x509_crt_parse_der(&chain, model.data(), model.size()) == 0 &&
                  mbedtls_x509_crt_parse_der(&chain, entry->Ca1, entry->Ca1Size) == 0 &&
                  mbedtls_x509_crt_parse_der(&chain, entry->Ca2, entry->Ca2Size) == 0 &&
                  mbedtls_x509_crt_parse_der(&root, testcerts::kRoot, sizeof testcerts::kRoot) == 0 &&
                  mbedtls_x509_crt_verify(&chain, &root, nullptr, nullptr, &flags, nullptr, nullptr) == 0 &&
                  flags == 0;
  mbedtls_x509_crt_free(&root);
  mbedtls_x509_crt_free(&chain);
  return ok;
}

}  // namespace

HostHandshake HostHandshake::make() {
  HostHandshake h;
  Bytes pair(SDCPCLI_KEY_PAIR_SIZE);
  sdcpcli_keygen(pair.data());
  h.publicKey = slice(pair, 0, 65);
  h.privateKey = slice(pair, 65, 32);
  h.nonce.resize(32);
  sdcpcli_gen_rand(h.nonce.data(), h.nonce.size());
  return h;
}

Bytes HostHandshake::connectRequest() const {
  Bytes r = header(105, 0);
  r.insert(r.end(), nonce.begin(), nonce.end());
  r.insert(r.end(), publicKey.begin(), publicKey.end());
  return r;
}

Bytes reconnectRequest(const Bytes& nonce) {
  Bytes r = header(40, 1);
  r.insert(r.end(), nonce.begin(), nonce.end());
  return r;
}

ConnectReply ConnectReply::parse(const Bytes& reply) {
  ConnectReply r;
  size_t at = 0;
  auto block = [&](size_t expected, const char* what) -> Bytes {
    if (!r.problem.empty()) return {};
    if (at + 2 > reply.size()) {
      r.problem = std::string(what) + ": no length field";
      return {};
    }
    const size_t n = le16(reply, at);
    if ((expected != 0 && n != expected) || at + 2 + n > reply.size()) {
      r.problem = std::string(what) + ": length " + std::to_string(n);
      return {};
    }
    Bytes b = slice(reply, at + 2, n);
    at += 2 + n;
    return b;
  };
  r.deviceRandom = block(32, "device random");
  const Bytes claim = block(0, "claim");
  r.mac = block(32, "MAC");
  if (!r.problem.empty()) return r;
  if (claim.size() < 290) {
    r.problem = "claim of " + std::to_string(claim.size()) + " bytes";
    return r;
  }
  const size_t m = claim.size() - 290;
  r.modelCertificate = slice(claim, 0, m);
  r.devicePublicKey = slice(claim, m, 65);
  r.firmwarePublicKey = slice(claim, m + 65, 65);
  r.firmwareHash = slice(claim, m + 130, 32);
  r.modelSignature = slice(claim, m + 162, 64);
  r.deviceSignature = slice(claim, m + 226, 64);
  return r;
}

ConnectVerdict verifyConnect(const HostHandshake& host, const Bytes& reply) {
  ConnectVerdict v;
  v.reply = ConnectReply::parse(reply);
  const ConnectReply& r = v.reply;
  if (!r.problem.empty()) {
    v.problem = "reply: " + r.problem;
    return v;
  }
  // The keys: the master secret of the host's private key and the device's firmware key, then the
  // application keys.
  Bytes master(32), keys(64), claimHash(32), mac(32);
  if (sdcpcli_derive_master_secret(r.firmwarePublicKey.data(), 65, host.privateKey.data(), 32, host.nonce.data(), 32,
                                   r.deviceRandom.data(), 32, master.data(), 32) != 0 ||
      sdcpcli_derive_application_keys(master.data(), 32, keys.data()) != 0) {
    v.problem = "no master secret with the firmware key";
    return v;
  }
  v.macKey = slice(keys, 0, 32);
  v.encryptionKey = slice(keys, 32, 32);
  Bytes block = r.firmwareHash;
  block.insert(block.end(), r.deviceSignature.begin(), r.deviceSignature.end());
  v.macVerifies =
      sdcpcli_hash_claim(r.modelCertificate.data(), r.modelCertificate.size(), r.devicePublicKey.data(), 65,
                         r.firmwarePublicKey.data(), 65, block.data(), r.modelSignature.data(), claimHash.data(),
                         32) == 0 &&
      sdcpcli_mac_connect(v.macKey.data(), claimHash.data(), 32, mac.data(), 32) == 0 && mac == r.mac;
  Bytes firmwareClaim(32);
  v.deviceSignatureVerifies =
      sdcpcli_hash_firmware_claim(r.firmwareHash.data(), 32, r.firmwarePublicKey.data(), 65, firmwareClaim.data(),
                                  32) == 0 &&
      sdcpcli_verify(r.devicePublicKey.data(), 65, firmwareClaim.data(), 32, r.deviceSignature.data()) == 0;
  const Bytes modelKey = certificateKey(r.modelCertificate);
  Bytes deviceKeyHash(32);
  v.modelSignatureVerifies =
      !modelKey.empty() && sdcpcli_sha256(r.devicePublicKey.data(), 65, deviceKeyHash.data(), 32) == 0 &&
      sdcpcli_verify(modelKey.data(), 65, deviceKeyHash.data(), 32, r.modelSignature.data()) == 0;
  v.chainVerifies = chainVerifies(r.modelCertificate);
  if (!v.macVerifies)
    v.problem = "connect MAC";
  else if (!v.deviceSignatureVerifies)
    v.problem = "device signature";
  else if (!v.modelSignatureVerifies)
    v.problem = "model signature";
  else if (!v.chainVerifies)
    v.problem = "certificate chain";
  return v;
}

bool verifyReconnect(const Bytes& macKey, const Bytes& nonce, const Bytes& reply) {
  if (reply.size() != 34 || le16(reply, 0) != 32 || macKey.size() != 32 || nonce.size() != 32) return false;
  Bytes mac(32);
  return sdcpcli_mac_reconnect(macKey.data(), nonce.data(), 32, mac.data(), 32) == 0 && mac == slice(reply, 2, 32);
}

Bytes enrolmentIdentity(const Bytes& macKey, const Bytes& enrolmentNonce) {
  Bytes identity(32);
  const sdcpcli_item item{enrolmentNonce.data(), enrolmentNonce.size()};
  if (macKey.size() != 32 || sdcpcli_mac(macKey.data(), "enroll", &item, 1, identity.data(), 32) != 0) return {};
  return identity;
}

bool verifyMatchAuthorization(const Bytes& macKey, const Bytes& matchNonce, const Bytes& identity,
                              const Bytes& authorization) {
  if (macKey.size() != 32 || matchNonce.empty() || identity.empty() || authorization.size() != 32) return false;
  Bytes mac(32);
  return sdcpcli_mac_identify(macKey.data(), matchNonce.data(), matchNonce.size(), identity.data(), identity.size(),
                              mac.data(), 32) == 0 &&
         mac == authorization;
}

}  // namespace harness
