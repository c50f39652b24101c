// Sensor-level faults a test scripts: which command to refuse with which status byte. Transport
// faults (failed, stalled, short or missing transfers, detach) belong to the platform's USB port.
//
//   sim->faults().command(0x2005).refuse(0x04).times(1);
//   sim->faults().command(0x0640).whenByte2(13).refuse(0x01);
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "platform/test.h"
#include "simsensor/SensorProtocol.h"

namespace simsensor {

class FaultPlan;

// A handle on one armed rule; every call changes the rule in place. A new rule refuses with
// status kRefused on every matching command until told otherwise.
class CommandFault {
 public:
  CommandFault& whenByte2(uint8_t b2);
  CommandFault& refuse(uint8_t statusByte, std::optional<uint32_t> detail = std::nullopt);
  CommandFault& always();
  CommandFault& times(uint64_t k);
  CommandFault& nth(uint64_t n);
  CommandFault& from(uint64_t n);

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
  };

  CommandFault command(uint16_t code);
  void clear();

  // Counts the command against every rule for its code; the first rule that fires decides.
  std::optional<Refusal> refusalFor(const CommandBlock& block);

 private:
  friend class CommandFault;
  struct Rule {
    uint64_t id;
    uint16_t code;
    std::optional<uint8_t> byte2;
    Refusal refusal{status::kRefused, std::nullopt};
    platform::test::FaultRule when = platform::test::FaultRule::always();
    uint64_t seen = 0;
  };
  template <class Fn>
  void edit(uint64_t id, Fn fn);

  std::mutex mu_;
  std::list<Rule> rules_;
  uint64_t nextId_ = 0;
};

}  // namespace simsensor
