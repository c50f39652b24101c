// The harness's verifier of the secure connection, in the place of the biometric framework: it
// plays the host side of a connect (an ephemeral key pair and nonces), parses the device's reply
// and checks what the framework checks, on the project's crypto client: the connect MAC under the
// agreed keys, the device's signature over the firmware claim, the model certificate's signature
// over the device key, and the model certificate's chain up to the test root. It also gives the
// values that later secure requests carry: the reconnect MAC, the enrolment identity and the match
// authorization.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<uint8_t>;

// The host's values of one connect.
struct HostHandshake {
  Bytes privateKey;  // 32
  Bytes publicKey;   // 65
  Bytes nonce;       // 32

  // A fresh key pair and a random nonce.
  static HostHandshake make();
  // The request of IOCTL_MOC_CONNECT_SECURE: PayloadSize 105, Version 1, Flags 0, nonce, key.
  Bytes connectRequest() const;
};

// The request of a reconnect: PayloadSize 40, Version 1, Flags 1, the nonce.
Bytes reconnectRequest(const Bytes& nonce);

// A connect reply taken apart by its length fields.
struct ConnectReply {
  Bytes deviceRandom;
  Bytes modelCertificate;
  Bytes devicePublicKey;
  Bytes firmwarePublicKey;
  Bytes firmwareHash;
  Bytes modelSignature;
  Bytes deviceSignature;
  Bytes mac;
  // Empty when the reply parsed; else what is wrong with it.
  std::string problem;

  static ConnectReply parse(const Bytes& reply);
};

struct ConnectVerdict {
  ConnectReply reply;
  bool macVerifies = false;
  bool deviceSignatureVerifies = false;
  bool modelSignatureVerifies = false;
  bool chainVerifies = false;  // model certificate -> its CA1 -> CA2 -> the test root
  Bytes macKey;                // 32 bytes of the session's application keys
  Bytes encryptionKey;         // the other 32
  std::string problem;         // the first check that failed, for the test's message

  bool all() const { return macVerifies && deviceSignatureVerifies && modelSignatureVerifies && chainVerifies; }
};

ConnectVerdict verifyConnect(const HostHandshake& host, const Bytes& reply);
// The 34-byte reconnect reply: length 32, then HMAC(MAC key, "reconnect" 00 || nonce).
bool verifyReconnect(const Bytes& macKey, const Bytes& nonce, const Bytes& reply);
// The identity a secure enrolment commits: HMAC(MAC key, "enroll" 00 || enrolment nonce).
Bytes enrolmentIdentity(const Bytes& macKey, const Bytes& enrolmentNonce);
// The authorization of a secure match: HMAC(MAC key, "identify" 00 || match nonce || identity).
bool verifyMatchAuthorization(const Bytes& macKey, const Bytes& matchNonce, const Bytes& identity,
                              const Bytes& authorization);

}  // namespace harness
