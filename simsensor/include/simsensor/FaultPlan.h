// Sensor-level faults a test scripts: which command to refuse with which status byte, the outcome
// byte of the next reply, the capture states of the next polls. Transport faults (failed,
// stalled, short or missing transfers, detach) belong to the platform's USB port.
//
//   sim->faults().command(0x2005).refuse(0x04).times(1);
//   sim->faults().command(0x0640).whenByte2(13).refuse(0x01);
//   sim->faults().command(0x0386).whenAddress(4096).refuse(0x05);  // the block at offset 4096
//   sim->faults().command(0x0845).refuse(0x03).keepReply();   // status 3 with the reply as usual
//   sim->faults().nextOutcome(0x2245, 11);                     // the next match: no match
//   sim->faults().captureStatuses({3, 3, 0});
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/test.h"
#include "simsensor/SensorProtocol.h"

namespace simsensor {

class FaultPlan;

// A handle on one armed rule; every call changes the rule in place. A new rule refuses with
// status kRefused on every matching command until told otherwise.
class CommandFault {
 public:
  CommandFault& whenByte2(uint8_t b2);
  // Only commands whose bytes 6..9 carry this address (a memory-write block at this offset).
  CommandFault& whenAddress(uint32_t address);
  CommandFault& refuse(uint8_t statusByte, std::optional<uint32_t> detail = std::nullopt);
  CommandFault& always();
  CommandFault& times(uint64_t k);
  CommandFault& nth(uint64_t n);
  CommandFault& from(uint64_t n);
  // The refused command still answers its IN data phase with the reply it would have sent (the
  // sensor's state does not change): how a sensor reports an outcome it does not count as success.
  CommandFault& keepReply();

 private:
  friend class FaultPlan;
  CommandFault(FaultPlan* plan, uint64_t id) : plan_(plan), id_(id) {}
  FaultPlan* plan_;
  uint64_t id_;
};

class FaultPlan {
 public:
  struct Refusal {
    uint8_t status;
    std::optional<uint32_t> detail;
    bool keepReply = false;
  };

  CommandFault command(uint16_t code);
  // Byte 0 of the next reply of `code` (sample check, duplicate check, match, secure match).
  void nextOutcome(uint16_t code, uint8_t outcome);
  // Capture states answered by the next capture-status polls, in order, before the sensor's own.
  void captureStatuses(std::vector<uint8_t> states);
  void clear();
  // Changes every connect reply before the sensor keeps it (a reply that lies: a changed byte, a
  // wrong length field, a bad MAC or signature), until cleared.
  void editConnectReply(std::function<void(std::vector<uint8_t>&)> edit);
  std::function<void(std::vector<uint8_t>&)> connectReplyEdit();
  // Changes the reply of the `code` commands that succeed, at the calls `when` picks (counted from
  // here): a reply that comes back whole and successful but wrong. Until cleared.
  void editReply(uint16_t code, platform::test::FaultRule when, std::function<void(std::vector<uint8_t>&)> edit);
  // Used by the sensor: counts a successful `code` command and gives the edit for it, if any.
  std::function<void(std::vector<uint8_t>&)> replyEditFor(uint16_t code);

  // Used by the sensor: each scripted value is handed out once.
  std::optional<uint8_t> takeOutcome(uint16_t code);
  std::optional<uint8_t> takeCaptureStatus();

  // Counts the command against every rule for its code; the first rule that fires decides.
  std::optional<Refusal> refusalFor(const CommandBlock& block);

 private:
  friend class CommandFault;
  struct Rule {
    uint64_t id;
    uint16_t code;
    std::optional<uint8_t> byte2;
    std::optional<uint32_t> address;
    Refusal refusal{status::kRefused, std::nullopt, false};
    platform::test::FaultRule when = platform::test::FaultRule::always();
    uint64_t seen = 0;
  };
  template <class Fn>
  void edit(uint64_t id, Fn fn);

  std::mutex mu_;
  std::list<Rule> rules_;
  uint64_t nextId_ = 0;
  std::map<uint16_t, uint8_t> outcomes_;
  std::deque<uint8_t> captureStates_;
  std::function<void(std::vector<uint8_t>&)> connectReplyEdit_;
  struct ReplyEdit {
    uint16_t code;
    platform::test::FaultRule when;
    std::function<void(std::vector<uint8_t>&)> edit;
    uint64_t seen = 0;
  };
  std::vector<ReplyEdit> replyEdits_;
};

}  // namespace simsensor
