// The edition channels beside the command protocol on the bulk pipes: the framed control records,
// the pre-shared-key TLS channel with the sensor's TLS client, and the raw session. Pure sensor
// logic: the sensor holds its lock around every call; replies go to the wire's reply queue,
// records to its stream queue.
#pragma once

#include <memory>
#include <vector>

#include "Wire.h"
#include "simsensor/CommandTable.h"
#include "simsensor/SimLog.h"
#include "simsensor/SimState.h"

namespace simsensor {

class TlsClient;

class EditionChannels {
 public:
  EditionChannels();
  ~EditionChannels();
  EditionChannels(const EditionChannels&) = delete;
  EditionChannels& operator=(const EditionChannels&) = delete;

  // A framed control record (first byte 0xF0) or, in TLS mode, TLS records: true when `bytes` was
  // one of them (answered, or put in `violations`).
  bool takeRecord(const Bytes& bytes, SimState& state, Wire& wire, std::vector<SimViolation>& violations);
  // Raw-session data: true when the session handler took `bytes`.
  bool takeSessionData(const Bytes& bytes, SimState& state, Wire& wire);
  // A new boot: no TLS client.
  void reset();

 private:
  std::unique_ptr<TlsClient> tls_;
};

// The raw commands of the channels: TLS mode (0x2906) and session open (0x010B).
void addChannelCommands(CommandTable& table);

}  // namespace simsensor
