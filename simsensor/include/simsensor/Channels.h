// The two edition channels of the simulated sensor as a test sees them: the raw session's handler,
// the faults a test arms on either channel, and what the channels did.
//
//   sim->editState([](simsensor::SimState& s) { s.channelFaults.tls.fatalAlert = true; });
//   sim->editState([](simsensor::SimState& s) { s.channelFaults.session.closeStatus = 0x01; });
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace simsensor {

using Bytes = std::vector<uint8_t>;

// Gets each payload the host sends on the raw session (and whether the session is open) and gives
// the records the sensor queues for the host, each its own IN transfer.
using SessionHandler = std::function<std::vector<Bytes>(const Bytes& payload, bool sessionOpen)>;

// A record of the sensor's own session protocol: F1 00 00, the body length (big-endian), the body.
Bytes sessionRecord(const Bytes& body);
// The default handler: every payload comes back as one record (at most 65531 bytes of it).
std::vector<Bytes> echoSession(const Bytes& payload, bool sessionOpen);

struct TlsFaults {
  bool ignoreStart = false;         // a start record begins no handshake: the host's reads time out
  bool fatalAlert = false;          // the client answers the server's flight with a fatal alert
  uint8_t leaveStatus = 0;          // byte 5 of the reply to the leave record
  uint8_t statusRecordStatus = 0;   // body byte 0 of the status record after the handshake
  uint8_t commandStatus = 0;        // when not 0, the status byte of every secure-command answer
  bool withholdAnswer = false;      // secure commands get no answer
  // The next answers go out cut short in the middle of their record, and the client drops its
  // session with them (counted down).
  uint32_t dropMidRecord = 0;
};

struct SessionFaults {
  uint8_t closeStatus = 0;  // byte 5 of the reply to the close record; not 0 leaves the session open
};

struct ChannelFaults {
  TlsFaults tls;
  SessionFaults session;
};

// What the channels did since the last boot.
struct ChannelState {
  bool tlsMode = false;
  bool sessionOpen = false;
  uint32_t tlsStarts = 0;        // start records taken in TLS mode
  uint32_t tlsHandshakes = 0;    // handshakes the client completed
  uint32_t secureActions = 0;    // secure actions (0x020C) carried out
  std::vector<uint16_t> secureCommands;  // every secure command received, in order
  std::vector<Bytes> sessionPayloads;    // every raw-session payload received, in order
};

}  // namespace simsensor
