// The sensor's side of the secure connection. The device holds a fixed device key pair, a model
// certificate with its key (from the test certificate set) and, each boot, a fresh firmware key
// pair whose firmware block (firmware hash, device signature over the firmware claim) it makes at
// the first connect. A connect agrees a master secret with the host's key, derives the MAC and
// encryption keys and builds the reply: device random, the claim and the MAC over the claim's
// hash. A reconnect answers a MAC over the new host nonce under the same keys.
#include <algorithm>
#include <cstring>

#include "SimCrypto.h"
#include "simsensor/CommandTable.h"
#include "testcerts/TestCertificateKeys.h"

namespace simsensor {
namespace {

constexpr size_t kNonce = 32;
constexpr size_t kKey = 65;
constexpr size_t kConnectPayload = 2 + kNonce + 2 + kKey;  // 101
constexpr size_t kReconnectPayload = 2 + kNonce;           // 34
constexpr uint8_t kFirmwareClaimTag[2] = {0xC0, 0x01};

uint16_t le16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] | (v[at + 1] << 8)); }

void putLe16(std::vector<uint8_t>& v, size_t value) {
  v.push_back(static_cast<uint8_t>(value));
  v.push_back(static_cast<uint8_t>(value >> 8));
}

template <size_t N>
void append(std::vector<uint8_t>& v, const std::array<uint8_t, N>& a) {
  v.insert(v.end(), a.begin(), a.end());
}

const testcerts::CertificateChain& chainOf(const SimConfig& config) {
  return testcerts::kChains[static_cast<size_t>(config.modelCertificate)];
}

std::vector<uint8_t> modelCertificate(const SimConfig& config) {
  if (config.modelCertificateBytes) return *config.modelCertificateBytes;
  const testcerts::CertificateChain& chain = chainOf(config);
  return std::vector<uint8_t>(chain.Model, chain.Model + chain.ModelSize);
}

PrivateKey modelKey(const SimConfig& config) {
  PrivateKey key{};
  std::copy_n(testcerts::kModelKeys[static_cast<size_t>(config.modelCertificate)], key.size(), key.begin());
  return key;
}

// The simulator keeps the running firmware's version, not its bytes: the firmware hash is taken
// over the version bytes (block 10 bytes 0..3).
Digest firmwareHash(const SimState& state) {
  return sha256(state.flash.firmwareVersion.data(), state.flash.firmwareVersion.size());
}

std::string seededPurpose(const SimState& state, const char* what, uint32_t n) {
  return std::string(what) + " boot " + std::to_string(state.boots) + " #" + std::to_string(n);
}

// The firmware key pair and block of this boot, made once.
bool ensureFirmwareClaim(CommandContext& c, const PrivateKey& devicePrivate) {
  SecureState& s = c.state.volatileState.secure;
  if (s.firmwareKeyPair) return true;
  RandomSource random(c.state.config.seed, seededPurpose(c.state, "firmware key pair", 0));
  auto pair = generateKeyPair(random);
  if (!pair) return false;
  const Digest hash = firmwareHash(c.state);
  const Digest claim = sha256({{kFirmwareClaimTag, sizeof kFirmwareClaimTag},
                               {hash.data(), hash.size()},
                               {pair->second.data(), pair->second.size()}});
  auto deviceSignature = sign(devicePrivate, claim);
  if (!deviceSignature) return false;
  std::array<uint8_t, 97> keyPair{};
  std::copy(pair->second.begin(), pair->second.end(), keyPair.begin());
  std::copy(pair->first.begin(), pair->first.end(), keyPair.begin() + kKey);
  s.firmwareKeyPair = keyPair;
  std::copy(hash.begin(), hash.end(), s.firmwareBlock.begin());
  std::copy(deviceSignature->begin(), deviceSignature->end(), s.firmwareBlock.begin() + 32);
  return true;
}

void connect(CommandContext& c) {
  SecureState& s = c.state.volatileState.secure;
  // A connect starts a new session whatever comes of it.
  s.session = false;
  s.connectReply.clear();
  s.reconnectReply.reset();
  s.connects++;
  const std::vector<uint8_t>& in = c.dataOut;
  if (in.size() != kConnectPayload || le16(in, 0) != kNonce || le16(in, 2 + kNonce) != kKey)
    return c.refuse(status::kBadParameter);
  std::array<uint8_t, kNonce> hostNonce{};
  PublicKey hostKey{};
  std::copy_n(in.begin() + 2, kNonce, hostNonce.begin());
  std::copy_n(in.begin() + 4 + kNonce, kKey, hostKey.begin());

  const SimConfig& config = c.state.config;
  PrivateKey devicePrivate = config.devicePrivateKey;
  auto devicePublic = publicKeyOf(devicePrivate);
  if (!devicePublic || !ensureFirmwareClaim(c, devicePrivate)) return c.refuse(status::kCryptoFailure);
  PrivateKey firmwarePrivate{};
  PublicKey firmwarePublic{};
  std::copy_n(s.firmwareKeyPair->begin(), kKey, firmwarePublic.begin());
  std::copy_n(s.firmwareKeyPair->begin() + kKey, firmwarePrivate.size(), firmwarePrivate.begin());

  // The host key must be a point of the curve for the agreement.
  auto secret = agree(hostKey, firmwarePrivate);
  if (!secret) return c.refuse(status::kCryptoFailure);
  std::array<uint8_t, 32> deviceRandom{};
  RandomSource random(config.seed, seededPurpose(c.state, "device random", s.connects));
  random.fill(deviceRandom.data(), deviceRandom.size());
  std::vector<uint8_t> context(hostNonce.begin(), hostNonce.end());
  context.insert(context.end(), deviceRandom.begin(), deviceRandom.end());
  const std::vector<uint8_t> master = kdf(secret->data(), secret->size(), "master secret", context, 32);
  const std::vector<uint8_t> keys = kdf(master.data(), master.size(), "application keys", {}, 64);

  // The model signature covers the device public key; the claim hash covers the whole claim.
  const std::vector<uint8_t> certificate = modelCertificate(config);
  auto modelSignature = sign(modelKey(config), sha256(devicePublic->data(), devicePublic->size()));
  if (!modelSignature) return c.refuse(status::kCryptoFailure);
  const Digest claimHash = sha256({{certificate.data(), certificate.size()},
                                   {devicePublic->data(), devicePublic->size()},
                                   {firmwarePublic.data(), firmwarePublic.size()},
                                   {s.firmwareBlock.data(), 32},
                                   {modelSignature->data(), modelSignature->size()},
                                   {s.firmwareBlock.data() + 32, 64}});
  Digest macKey{};
  std::copy_n(keys.begin(), macKey.size(), macKey.begin());
  const Digest connectMac = labelledMac(macKey, "connect", {{claimHash.data(), claimHash.size()}});

  std::vector<uint8_t> reply;
  putLe16(reply, deviceRandom.size());
  append(reply, deviceRandom);
  putLe16(reply, certificate.size() + 290);
  reply.insert(reply.end(), certificate.begin(), certificate.end());
  append(reply, *devicePublic);
  append(reply, firmwarePublic);
  reply.insert(reply.end(), s.firmwareBlock.begin(), s.firmwareBlock.begin() + 32);
  append(reply, *modelSignature);
  reply.insert(reply.end(), s.firmwareBlock.begin() + 32, s.firmwareBlock.end());
  putLe16(reply, connectMac.size());
  append(reply, connectMac);
  if (c.faults != nullptr)
    if (auto edit = c.faults->connectReplyEdit()) edit(reply);

  s.session = true;
  s.hostNonce = hostNonce;
  s.hostPublicKey = hostKey;
  s.deviceRandom = deviceRandom;
  s.macKey = macKey;
  std::copy_n(keys.begin() + 32, s.encryptionKey.size(), s.encryptionKey.begin());
  s.connectReply = std::move(reply);
}

// Bytes [offset, offset + length) of the connect reply; the wire zero-fills past its end.
void readConnectResponse(CommandContext& c) {
  const SecureState& s = c.state.volatileState.secure;
  if (s.connectReply.empty()) return c.refuse(status::kNoSecureSession);
  const size_t from = std::min<size_t>(c.block.address, s.connectReply.size());
  const size_t to = std::min<size_t>(from + c.block.length, s.connectReply.size());
  c.reply.assign(s.connectReply.begin() + static_cast<std::ptrdiff_t>(from),
                 s.connectReply.begin() + static_cast<std::ptrdiff_t>(to));
}

void reconnect(CommandContext& c) {
  SecureState& s = c.state.volatileState.secure;
  const std::vector<uint8_t>& in = c.dataOut;
  if (in.size() != kReconnectPayload || le16(in, 0) != kNonce) return c.refuse(status::kBadParameter);
  if (!s.session) return c.refuse(status::kNoSecureSession);
  const Digest mac = labelledMac(s.macKey, "reconnect", {{in.data() + 2, kNonce}});
  std::array<uint8_t, 34> reply{};
  reply[0] = static_cast<uint8_t>(mac.size());
  std::copy(mac.begin(), mac.end(), reply.begin() + 2);
  s.reconnectReply = reply;
}

void readReconnectResponse(CommandContext& c) {
  const SecureState& s = c.state.volatileState.secure;
  if (!s.session) return c.refuse(status::kNoSecureSession);
  if (!s.reconnectReply) return c.refuse(status::kWrongState);
  c.reply.assign(s.reconnectReply->begin(), s.reconnectReply->end());
}

struct SecureCommand {
  uint16_t code;
  const char* name;
  void (*run)(CommandContext&);
};

constexpr SecureCommand kSecureCommands[] = {
    {cmd::kConnect, "Connect", connect},
    {cmd::kReadConnectResponse, "ReadConnectResponse", readConnectResponse},
    {cmd::kReconnect, "Reconnect", reconnect},
    {cmd::kReadReconnectResponse, "ReadReconnectResponse", readReconnectResponse},
};

}  // namespace

void addSecureCommands(CommandTable& table) {
  for (const SecureCommand& c : kSecureCommands) table.add({c.code, c.name, true, true, c.run});
}

}  // namespace simsensor
