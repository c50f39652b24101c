// The simulated match-on-chip sensor, as a USB device backend: interface 0 with a bulk pair and
// interrupt endpoints, the CommandBlock / StatusBlock protocol on the bulk pipes, vendor requests
// on endpoint 0, and a log of everything it saw.
//
//   auto sim = simsensor::SimSensor::create(simsensor::SimConfig::profile(simsensor::Profile::Minimal));
//   platform::usb::UsbPort port(sim, "usb1");   // the platform side the runtime transfers through
//   sim->faults().command(0x0640).refuse(0x01).times(1);
//   ... traffic ...
//   EXPECT_TRUE(sim->log().violations().empty());
//
// Exchange rules (the sensor checks the host as much as it answers it):
// - a CommandBlock is exactly 12 bytes alone in one bulk OUT; an announced OUT data phase of L
//   bytes is the next bulk OUT and must be exactly L bytes (else status kBadParameter);
// - an announced IN data phase is queued as exactly L bytes, then the 5-byte StatusBlock; the
//   restart command has no status phase;
// - a bulk OUT that arrives while an exchange still owes phases is an interleaving violation
//   (reported to the platform as a runtime check); a pipe reset or a detach ends an exchange
//   without one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/UsbDeviceBackend.h"
#include "simsensor/CommandTable.h"
#include "simsensor/FaultPlan.h"
#include "simsensor/SimConfig.h"
#include "simsensor/SimLog.h"
#include "simsensor/SimState.h"

namespace simsensor {

class Wire;
class EditionChannels;

class SimSensor final : public platform::usb::UsbDeviceBackend, public std::enable_shared_from_this<SimSensor> {
 public:
  // Shared ownership: the USB port and the sensor's own timers hold it.
  static std::shared_ptr<SimSensor> create(SimConfig config = SimConfig{});
  ~SimSensor() override;
  SimSensor(const SimSensor&) = delete;
  SimSensor& operator=(const SimSensor&) = delete;

  // --- UsbDeviceBackend ---
  platform::usb::DeviceDescriptor descriptor() const override;
  NTSTATUS bulkOut(uint8_t endpoint, const uint8_t* data, size_t length) override;
  uint64_t submitIn(uint8_t endpoint, size_t maxLength, platform::usb::InCompletion completion) override;
  void cancelIn(uint8_t endpoint, uint64_t token) override;
  std::optional<platform::usb::ControlReply> control(const platform::usb::SetupPacket& setup,
                                                     const std::vector<uint8_t>& dataOut) override;
  NTSTATUS resetPipe(uint8_t endpoint) override;
  void suspend(bool armWake) override;
  void resume() override;

  // --- Harness ---
  // Unplug: pending and new transfers fail with STATUS_NO_SUCH_DEVICE, the host sees a detach.
  void disconnect();
  // Plug back in: volatile state is reset and the host sees an attach.
  void reconnect();
  // Queues one byte on interrupt endpoint 0x83 (at most 16 wait for a read; the oldest goes).
  void interrupt(uint8_t byte);
  // Places a finger for a capture: touches wait in order and land after their delay. One that
  // lands while a capture is armed goes down at once, and signals remote wake when the bus is
  // suspended; so does a bus that suspends while that finger's sample has not been read yet.
  void touch(Touch touch);

  FaultPlan& faults() { return faults_; }
  const SimLog& log() const { return log_; }
  SimLog& log() { return log_; }
  SimState state() const;
  void editState(const std::function<void(SimState&)>& edit);

  // The flash as persistent memory: once set, `store` is handed the whole flash each time a
  // command changes its slots, firmware version or operating mode, before that command is answered
  // (a commit, a deletion, a host-slot binding, a firmware install). When it returns false the
  // flash is put back as it was and the command is answered with status kFlashWriteFailed (its
  // outcome byte, for the commands that have one, says refused). editState() stores nothing.
  using FlashStore = std::function<bool(const FlashState&)>;
  void persistFlash(FlashStore store);

  // Extension points for the sensor's features (and for tests of the wire machine): entries are
  // added before traffic starts; a later entry for the same code replaces the earlier one.
  void addCommand(CommandEntry entry);
  void addVendorRequest(VendorEntry entry);

  static constexpr uint8_t kInterruptEndpoint = 0x83;
  static constexpr size_t kInterruptBacklog = 16;
  // What a stalled control request completes with.
  static constexpr NTSTATUS kStallStatus = STATUS_UNSUCCESSFUL;

 private:
  explicit SimSensor(SimConfig config);

  struct Deferred;
  void runDeferred(Deferred& d);

  // Under mu_.
  const platform::usb::EndpointDesc* endpoint(uint8_t address) const;
  void noteTraffic(uint8_t endpoint, bool in, const uint8_t* data, size_t length, Deferred& d);
  void violate(ViolationKind kind, const std::string& text, Deferred& d);
  void classifyOut(std::vector<uint8_t> bytes, Deferred& d);
  void startCommand(const CommandBlock& block, Deferred& d);
  // Runs the command (or answers it with `forced`) and queues its IN data and status phases.
  void runCommand(const CommandBlock& block, const std::vector<uint8_t>& dataOut, Deferred& d,
                  std::optional<uint8_t> forced = std::nullopt);
  void serveIn(Deferred& d);
  void disconnectLocked(Deferred& d);
  // A touch's landing time came: it goes down if a capture is waiting for it.
  void onTouchLanded();
  void landTouchLocked(Deferred& d);

  mutable std::mutex mu_;  // one lock; completions and host events run after it is released
  SimState state_;
  CommandTable commands_;
  VendorTable vendor_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<EditionChannels> channels_;  // the TLS channel's client and the raw session
  FaultPlan faults_;
  SimLog log_;
  uint64_t reattachTimer_ = 0;
  std::vector<uint64_t> touchTimers_;  // landings still to come
  FlashStore flashStore_;              // called under mu_
};

}  // namespace simsensor
