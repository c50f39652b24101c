// The sensor's side of the two edition channels. The TLS channel runs an mbedtls client with
// non-blocking input: it is stepped whenever TLS bytes arrive from the host, and every record it
// writes goes to the host as its own IN transfer. The raw session hands each payload to the
// configured session handler and queues its records.
#include "EditionChannels.h"

#include <mbedtls/ssl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "CorvantaTlsPsk.h"
#include "SimCrypto.h"

namespace simsensor {
namespace {

// Raw command codes that addChannelCommands registers for the tlsMode and sessionOpen flags.
constexpr uint16_t kTlsModeCode = 0x2906;
constexpr uint16_t kSessionOpenCode = 0x010B;
// Both the TLS records and the raw session's records start with a 5-byte header whose bytes 3 and
// 4 hold the body length, big-endian.
constexpr size_t kRecordHeader = 5;
// takeRecord matches control frames on exact length as well as prefix, so a frame with a known
// prefix but any other length is reported as an unknown 0xF0 frame.
constexpr size_t kTlsFrameLength = 69;
constexpr size_t kSessionCloseLength = 85;
constexpr uint8_t kTlsLeavePrefix[] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x29, 0x01};
constexpr uint8_t kTlsStartPrefix[] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x05};
constexpr uint8_t kSessionClosePrefix[] = {0xF0, 0x00, 0x00, 0x50, 0x00, 0x0B, 0x01, 0x01};
constexpr uint8_t kTlsFrameHeader[] = {0xF0, 0x00, 0x00, 0x00, 0x40};
constexpr uint8_t kSessionFrameHeader[] = {0xF0, 0x00, 0x00, 0x50, 0x00};
// A fatal handshake_failure alert in a plain TLS 1.2 record.
constexpr uint8_t kFatalAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
// The 5-byte header plus this body makes a record of at most 65536 bytes.
constexpr size_t kMaxSessionBody = 65531;

// Returns false for input shorter than the prefix, so it never reads past the end.
template <size_t N>
bool startsWith(const Bytes& bytes, const uint8_t (&prefix)[N]) {
  return bytes.size() >= N && std::equal(prefix, prefix + N, bytes.begin());
}

// A control frame of `length` bytes: the given 5-byte header, the status at byte 5, zeros after.
template <size_t N>
Bytes controlFrame(const uint8_t (&header)[N], size_t length, uint8_t statusByte) {
  // Example: kTlsFrameHeader with length 69 gives 69 bytes, with the header in bytes 0-4, the
  // status in byte 5 and zeros in bytes 6-68.
  Bytes frame(length, 0);
  std::copy(header, header + N, frame.begin());
  frame[N] = statusByte;
  return frame;
}

SimViolation protocolViolation(const std::string& text) {
  return {platform::core::now(), ViolationKind::Protocol, text};
}

}  // namespace

// ---- The project's TLS key and identity ----

std::array<uint8_t, 32> SimConfig::defaultTlsPsk() {
  std::array<uint8_t, 32> key{};
  std::copy(std::begin(kCorvantaTlsPsk), std::end(kCorvantaTlsPsk), key.begin());
  return key;
}

// Takes exactly 48 bytes from the constant, so zero bytes inside it are kept and no terminator is
// needed.
std::string SimConfig::defaultTlsPskIdentity() { return std::string(kCorvantaTlsPskIdentity, 48); }

// ---- The raw session's records ----

Bytes sessionRecord(const Bytes& body) {
  // Bytes 1 and 2 stay zero. A longer body is cut to 65531 bytes. Example: a 300-byte body gives
  // record[3] = 0x01 and record[4] = 0x2C, 305 bytes in all.
  const size_t n = std::min(body.size(), kMaxSessionBody);
  Bytes record(kRecordHeader + n, 0);
  record[0] = 0xF1;
  record[3] = static_cast<uint8_t>(n >> 8);
  record[4] = static_cast<uint8_t>(n);
  std::copy_n(body.begin(), n, record.begin() + kRecordHeader);
  return record;
}

// Default session handler: it ignores the session-open flag and sends the payload back as one
// record.
std::vector<Bytes> echoSession(const Bytes& payload, bool) { return {sessionRecord(payload)}; }

// ---- The TLS client ----

class TlsClient {
 public:
  // The random stream is derived from the seed, the boot count and tlsStarts. takeRecord raises
  // tlsStarts before it constructs a client, so each start in a boot gets its own stream, and that
  // stream is the same on every run.
  explicit TlsClient(const SimState& state)
      : random_(state.config.seed, "tls client boot " + std::to_string(state.boots) + " #" +
                                       std::to_string(state.volatileState.channels.tlsStarts)),
        psk_(state.config.tlsPsk),
        identity_(state.config.tlsPskIdentity) {
    // mbedtls reads the cipher-suite list up to a zero entry and keeps the pointer, so suites_
    // must stay unchanged for as long as conf_ is in use.
    for (uint16_t suite : state.config.tlsCipherSuites) suites_.push_back(suite);
    suites_.push_back(0);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    ok_ = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    // If any setup call fails, ok_ stays false and step returns at once, so this client never
    // writes anything.
    if (!ok_) return;
    mbedtls_ssl_conf_rng(&conf_, RandomSource::generate, &random_);
    // The minimum and maximum are both version 3.3, so only TLS 1.2 is negotiated.
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&conf_, suites_.data());
    mbedtls_ssl_conf_session_tickets(&conf_, MBEDTLS_SSL_SESSION_TICKETS_DISABLED);
    mbedtls_ssl_conf_renegotiation(&conf_, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    ok_ = mbedtls_ssl_conf_psk(&conf_, psk_.data(), psk_.size(), reinterpret_cast<const unsigned char*>(identity_.data()),
                               identity_.size()) == 0 &&
          mbedtls_ssl_setup(&ssl_, &conf_) == 0;
    // No timeout callback is set. The WANT_READ from receive therefore makes the handshake and
    // reads return at once instead of blocking.
    if (ok_) mbedtls_ssl_set_bio(&ssl_, this, &TlsClient::send, &TlsClient::receive, nullptr);
  }
  // ssl_ is freed before the conf_ it was set up with.
  ~TlsClient() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Writes the ClientHello.
  void start(SimState& state, Wire& wire) { step(state, wire); }

  // TLS bytes from the host.
  void feed(const Bytes& bytes, SimState& state, Wire& wire) {
    // After a failure, every later input is dropped.
    if (failed_) return;
    // This check runs before the bytes are buffered, so the host's flight is discarded unread.
    if (state.channelFaults.tls.fatalAlert) {
      // The server's flight is answered with a fatal alert, and the client gives up.
      wire.queueStream(Bytes(kFatalAlert, kFatalAlert + sizeof kFatalAlert));
      failed_ = true;
      return;
    }
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    step(state, wire);
  }

 private:
  // Gathers every byte mbedtls writes into out_ and reports all of it as sent, so a write never
  // returns WANT_WRITE. flushRecords later splits out_ into records.
  static int send(void* self, const unsigned char* data, size_t length) {
    auto* client = static_cast<TlsClient*>(self);
    client->out_.insert(client->out_.end(), data, data + length);
    return static_cast<int>(length);
  }
  static int receive(void* self, unsigned char* data, size_t length) {
    auto* client = static_cast<TlsClient*>(self);
    // An empty buffer yields WANT_READ, which ends the handshake or read loop until the next feed.
    if (client->in_.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = std::min(length, client->in_.size());
    std::copy_n(client->in_.begin(), n, data);
    client->in_.erase(client->in_.begin(), client->in_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }

  void step(SimState& state, Wire& wire) {
    if (!ok_ || failed_) return;
    if (!done_) {
      // Records are flushed after every handshake call, whatever it returns, so a flight written
      // just before waiting (such as the ClientHello) still reaches the host.
      const int r = mbedtls_ssl_handshake(&ssl_);
      flushRecords(wire, false);
      if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return;
      if (r != 0) {
        failed_ = true;
        return;
      }
      // Reached once per client. The host then gets a 69-byte control frame carrying the
      // fault-chosen status.
      done_ = true;
      state.volatileState.channels.tlsHandshakes++;
      wire.queueStream(controlFrame(kTlsFrameHeader, kTlsFrameLength, state.channelFaults.tls.statusRecordStatus));
    }
    // Reads until no decrypted data is left. Any result other than WANT_READ, including a closed
    // connection, fails the client for good.
    for (;;) {
      unsigned char buffer[256];
      const int r = mbedtls_ssl_read(&ssl_, buffer, sizeof buffer);
      if (r > 0) {
        commands_.insert(commands_.end(), buffer, buffer + r);
        continue;
      }
      if (r != MBEDTLS_ERR_SSL_WANT_READ) failed_ = true;
      break;
    }
    // Commands are 12 bytes each, and a remainder waits for more data. Example: 30 decrypted bytes
    // give two commands and leave 6 buffered.
    while (!failed_ && commands_.size() >= 12) {
      Bytes command(commands_.begin(), commands_.begin() + 12);
      commands_.erase(commands_.begin(), commands_.begin() + 12);
      answer(command, state, wire);
    }
  }

  // One secure command: its answer bytes, then a StatusBlock, as one application record.
  void answer(const Bytes& command, SimState& state, Wire& wire) {
    // The code is little-endian in bytes 0-1 and the answer length in bytes 10-11. Example: 4C 03
    // … 01 00 is code 0x034C with length 1.
    const uint16_t code = static_cast<uint16_t>(command[0] | (command[1] << 8));
    const size_t length = static_cast<size_t>(command[10] | (command[11] << 8));
    ChannelState& channels = state.volatileState.channels;
    // The command is logged before the withhold check, so withheld commands are still recorded.
    channels.secureCommands.push_back(code);
    const TlsFaults& faults = state.channelFaults.tls;
    if (faults.withholdAnswer) return;
    // Even a refused command gets `length` zero bytes before its status.
    Bytes reply(length, 0);
    uint8_t statusByte = status::kSuccess;
    if (code == 0x020C && length == 0) {
      channels.secureActions++;
    } else if (code == 0x034C && length == 1) {
      reply[0] = state.config.secureByte;
    } else if (code == 0x044C && length == 32) {
      const Digest block = state.config.secureBlock ? *state.config.secureBlock
                                                    : sha256(state.config.uniqueId.data(), state.config.uniqueId.size());
      std::copy(block.begin(), block.end(), reply.begin());
    } else {
      // A known code with the wrong length is a bad parameter. Any other code is unknown.
      statusByte = code == 0x020C || code == 0x034C || code == 0x044C ? status::kBadParameter : status::kUnknownCommand;
    }
    // A nonzero fault status replaces whatever status the command chose.
    if (faults.commandStatus != 0) statusByte = faults.commandStatus;
    reply.push_back(statusByte);
    // The plaintext is the answer, then the status byte, then four zeros. Example: 0x044C with
    // length 32 sends 37 bytes.
    reply.insert(reply.end(), 4, 0);
    if (mbedtls_ssl_write(&ssl_, reply.data(), reply.size()) < 0) {
      failed_ = true;
      return;
    }
    // Each cut decrements the fault counter and fails this client. One client therefore cuts at
    // most once, and any remaining count carries over to the next client.
    const bool cut = state.channelFaults.tls.dropMidRecord > 0;
    if (cut) state.channelFaults.tls.dropMidRecord--;
    flushRecords(wire, cut);
    // A client that dropped its session mid-record answers nothing more.
    if (cut) failed_ = true;
  }

  // Every whole record written so far goes out as its own IN transfer; `cut` sends each only
  // half-way.
  void flushRecords(Wire& wire, bool cut) {
    size_t at = 0;
    // Walks whole records from the front of out_. A trailing partial record stays for the next
    // flush.
    while (out_.size() - at >= kRecordHeader) {
      const size_t length = kRecordHeader + static_cast<size_t>((out_[at + 3] << 8) | out_[at + 4]);
      if (out_.size() - at < length) break;
      // Example: a length field of 100 makes a 105-byte record. A cut sends 5 + 50 = 55 bytes of
      // it, but `at` still skips the full 105.
      const size_t sent = cut ? kRecordHeader + (length - kRecordHeader) / 2 : length;
      wire.queueStream(Bytes(out_.begin() + static_cast<std::ptrdiff_t>(at),
                             out_.begin() + static_cast<std::ptrdiff_t>(at + sent)));
      at += length;
    }
    // Only records that were sent are removed.
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  RandomSource random_;
  std::array<uint8_t, 32> psk_;
  std::string identity_;
  std::vector<int> suites_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  // ok_ is true only when every setup call succeeded.
  bool ok_ = false;
  bool done_ = false;
  // failed_ is never cleared. Only a new client, made by a start frame, resumes the channel.
  bool failed_ = false;
  // A deque, because receive consumes bytes from the front.
  std::deque<uint8_t> in_;
  Bytes out_;
  // Decrypted bytes waiting to form a full 12-byte command.
  Bytes commands_;
};

// ---- The channels ----

EditionChannels::EditionChannels() = default;
EditionChannels::~EditionChannels() = default;

// Destroys any TLS client along with its mbedtls state.
void EditionChannels::reset() { tls_.reset(); }

bool EditionChannels::takeRecord(const Bytes& bytes, SimState& state, Wire& wire,
                                 std::vector<SimViolation>& violations) {
  ChannelState& channels = state.volatileState.channels;
  // Every frame starting with 0xF0 is taken (true), even an unknown one, which is only logged as a
  // violation.
  if (!bytes.empty() && bytes[0] == 0xF0) {
    if (bytes.size() == kTlsFrameLength && startsWith(bytes, kTlsLeavePrefix)) {
      // Outside TLS mode there is nothing to leave: accepted all the same.
      const uint8_t statusByte = channels.tlsMode ? state.channelFaults.tls.leaveStatus : status::kSuccess;
      // A refused leave keeps both the client and TLS mode. On success the client is dropped and
      // the stream queue flushed before the mode goes off.
      if (statusByte == status::kSuccess) {
        tls_.reset();
        wire.flushStream();
        channels.tlsMode = false;
      }
      // The reply frame is queued whatever the status.
      wire.queueReply(controlFrame(kTlsFrameHeader, kTlsFrameLength, statusByte));
    } else if (bytes.size() == kTlsFrameLength && startsWith(bytes, kTlsStartPrefix)) {
      if (!channels.tlsMode) {
        violations.push_back(protocolViolation("TLS start record outside TLS mode; ignored"));
        return true;
      }
      // tlsStarts rises before the new client is built, which gives that client a fresh seed
      // purpose. The old client is destroyed before its successor exists.
      channels.tlsStarts++;
      wire.flushStream();
      tls_.reset();
      // With ignoreStart no client is left, so later TLS records become violations.
      if (state.channelFaults.tls.ignoreStart) return true;
      tls_ = std::make_unique<TlsClient>(state);
      tls_->start(state, wire);
    } else if (bytes.size() == kSessionCloseLength && startsWith(bytes, kSessionClosePrefix)) {
      // Accepted whether or not a session is open. Only a success status closes it.
      const uint8_t statusByte = state.channelFaults.session.closeStatus;
      if (statusByte == status::kSuccess) channels.sessionOpen = false;
      wire.queueReply(controlFrame(kSessionFrameHeader, kSessionCloseLength, statusByte));
    } else {
      violations.push_back(protocolViolation("unknown 0xF0 frame of " + std::to_string(bytes.size()) + " bytes"));
    }
    return true;
  }
  // 0x14 to 0x17 are the TLS record content types: change_cipher_spec, alert, handshake and
  // application_data.
  if (channels.tlsMode && !bytes.empty() && bytes[0] >= 0x14 && bytes[0] <= 0x17) {
    if (tls_)
      tls_->feed(bytes, state, wire);
    else
      violations.push_back(protocolViolation("TLS record without a handshake; ignored"));
    return true;
  }
  // Anything else is not taken, including TLS-looking bytes outside TLS mode.
  return false;
}

bool EditionChannels::takeSessionData(const Bytes& bytes, SimState& state, Wire& wire) {
  ChannelState& channels = state.volatileState.channels;
  // Outside a session a 12-byte transfer stays an (unknown) command, so the host never hangs.
  if (!channels.sessionOpen && (!state.config.sessionDataOutsideSession || bytes.size() == kCommandBlockSize))
    return false;
  if (bytes.empty()) return false;
  // The payload is recorded before the handler runs. The method returns true even when no handler
  // is configured.
  channels.sessionPayloads.push_back(bytes);
  if (state.config.sessionHandler)
    for (Bytes& record : state.config.sessionHandler(bytes, channels.sessionOpen)) wire.queueStream(std::move(record));
  return true;
}

void addChannelCommands(CommandTable& table) {
  // Each raw command switches its channel on with parameter 2; any other parameter is refused.
  struct Switch {
    uint16_t code;
    const char* name;
    // A pointer to member, so one lambda can set either flag in ChannelState.
    bool ChannelState::*flag;
  };
  for (const Switch& s : {Switch{kTlsModeCode, "TlsMode", &ChannelState::tlsMode},
                          Switch{kSessionOpenCode, "SessionOpen", &ChannelState::sessionOpen}}) {
    CommandEntry entry;
    entry.code = s.code;
    entry.name = s.name;
    // Both commands run even on a sensor that is not operational.
    entry.operationalOnly = false;
    entry.run = [flag = s.flag](CommandContext& c) {
      // These commands only ever set their flag. TLS mode is cleared by the leave frame and the
      // session by the close frame.
      if (c.block.b2 == 2)
        c.state.volatileState.channels.*flag = true;
      else
        c.refuse(status::kBadParameter);
    };
    table.add(std::move(entry));
  }
}

}  // namespace simsensor
