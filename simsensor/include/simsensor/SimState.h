// The state behind the simulated sensor's replies. Flash survives a restart and a reconnect;
// volatile state is reset by both. Later features (templates, capture, secure session, firmware
// download, channels) add their own parts next to these.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "simsensor/SimConfig.h"

namespace simsensor {

// One template slot of the sensor's store.
struct TemplateSlot {
  bool used = false;
  uint8_t kind = 0;  // identity kind: 0 account SID, 1 secure identifier, 2 GUID
  uint8_t subfactor = 0;
  std::array<uint8_t, 32> identity{};  // as committed, never hashed
  uint8_t hostSlot = 0;                // long-entry mode: the enrolling computer's host slot
  std::array<uint8_t, 16> hostUuid{};  // long-entry mode: that computer's host UUID
  std::string finger;                  // the simulated finger it was enrolled from (never on the wire)
  // Byte 0 of the slot's entry instead of 1 while used (a store whose entries a test corrupts).
  std::optional<uint8_t> entryByte0;
};

// The seven words of a match reply's metrics (the first is the sample's capture time, the fifth
// the number of templates compared).
struct MatchMetrics {
  uint32_t compareTimeUs = 30000;
  uint32_t coverage = 95;
  uint32_t quality = 80;
  uint32_t spoofScore = 0;
  uint32_t spoofReturn = 0;
};

// A finger placed on the sensor for one capture. Touches wait in order; an armed capture takes the
// next one that has landed: the finger goes down and is acquired for `captureTimeUs`, then the
// capture finishes and leaves the sample that the sample check, the enrolment, the duplicate check
// and the match work on. The finger rests on the sensor until its lift rule fires.
struct Touch {
  std::string finger;                  // which finger: enrolment and match compare these
  uint8_t sampleStatus = 0;            // 0 good, else the reject value the sample check reports
  uint32_t captureTimeUs = 150000;     // acquisition time, reported as the sample's capture time
  std::optional<uint8_t> matchStatus;  // replaces the outcome of a match of this sample
  // The finger lands this long after the touch is placed (a landing while a capture waits on a
  // suspended bus signals remote wake).
  platform::core::Ticks delay = 0;
  // Capture states answered by the polls of this touch's acquisition instead of the time-based
  // ones (a 0 finishes the capture, a 2 asks the host to restart it).
  std::vector<uint8_t> captureStatuses = {};
  // Lift rule: the finger lifts after this many status reads that still see it resting after the
  // finishing one (0: the first read after it already sees no finger) ...
  uint32_t liftAfterPolls = 0;
  // ... or, when set, this long after the capture finished, whatever the reads.
  std::optional<platform::core::Ticks> liftAfter = std::nullopt;
  std::optional<MatchMetrics> metrics = std::nullopt;  // the sensor's own metrics when unset
};

// A touch waiting for a capture, with the time its finger lands.
struct PlacedTouch {
  Touch touch;
  platform::core::Ticks landsAt = 0;
};

// The finger on the sensor.
struct FingerDown {
  Touch touch;
  bool sampled = false;             // a finished capture took its sample: the finger now rests
  platform::core::Ticks sampledAt = 0;
  uint32_t restingReads = 0;        // status reads that saw it resting, for the lift rule
  size_t scriptAt = 0;              // the next of the touch's own capture states
};

// Device memory the vendor requests reach: RAM (volatile; the marker bytes start as A5 5A) and the
// flash controller's registers (4 bytes each, little-endian).
struct DeviceMemory {
  static constexpr uint32_t kRamBase = 0x20030000;
  static constexpr uint32_t kRamSize = 0x10000;
  static constexpr uint32_t kMarkerAddress = 0x20034000;
  static constexpr uint32_t kRegisterBase = 0x40000000;
  static constexpr uint32_t kRegisterSize = 0x100;
  static constexpr uint32_t kControlOffset = 0x2C;

  enum class Controller { Idle, Busy, Done, DoneWithError };
  struct RegisterWrite {
    uint32_t offset = 0;
    uint32_t value = 0;
    bool operator==(const RegisterWrite& o) const { return offset == o.offset && value == o.value; }
  };

  std::vector<uint8_t> ram = initialRam();
  std::array<uint8_t, kRegisterSize> registers{};
  // The flash controller: the register writes since it last started or was aborted, and what the
  // start did with them.
  std::vector<RegisterWrite> program;
  Controller controller = Controller::Idle;
  uint32_t busyReadsLeft = 0;
  uint32_t starts = 0;
  uint32_t aborts = 0;
  std::vector<RegisterWrite> lastProgram;  // the program of the last start

  static std::vector<uint8_t> initialRam();
};

struct FlashState {
  static constexpr uint32_t kSize = 0x200000;  // 2 MB of 4 KB sectors, erased = 0xFF
  static constexpr uint32_t kSectorSize = 0x1000;

  std::array<uint8_t, 4> firmwareVersion{};
  uint8_t operatingMode = 1;
  std::vector<TemplateSlot> slots;  // slotCount entries
  std::vector<uint32_t> sectorErases = std::vector<uint32_t>(kSize / kSectorSize, 0);  // per sector

  uint32_t erasesAt(uint32_t address) const { return sectorErases.at(address / kSectorSize); }
  // Whether the slots, the firmware version and the operating mode (what outlives the device
  // itself when the flash is persisted) are the same.
  bool sameKeptPart(const FlashState& other) const;
};

// A firmware download: started by the image header, filled by memory-write blocks in order,
// judged by the status polls. A good image is staged and installed by the next restart.
struct FirmwareDownload {
  bool started = false;
  std::array<uint8_t, 8> header{};
  std::vector<uint8_t> image;  // the announced length
  uint32_t filled = 0;         // bytes written in order from offset 0
  uint32_t busyPollsLeft = 0;  // polls after the last byte that still answer "busy"
  std::optional<std::array<uint8_t, 4>> staged;  // the version of a good image
};

// The secure connection of one boot: the firmware key pair and firmware block made at the first
// connect, and the session of the last connect (keys, the values of the handshake and the replies
// that 0x0245 and 0x0445 serve).
struct SecureState {
  std::optional<std::array<uint8_t, 97>> firmwareKeyPair;  // public 65, private 32
  std::array<uint8_t, 96> firmwareBlock{};                 // firmware hash 32, device signature 64
  bool session = false;                                    // keys from a successful connect
  std::array<uint8_t, 32> hostNonce{};
  std::array<uint8_t, 65> hostPublicKey{};
  std::array<uint8_t, 32> deviceRandom{};
  std::array<uint8_t, 32> macKey{};
  std::array<uint8_t, 32> encryptionKey{};
  std::vector<uint8_t> connectReply;                       // empty until a connect succeeded
  std::optional<std::array<uint8_t, 34>> reconnectReply;   // the last reconnect's
  uint32_t connects = 0;                                   // connect commands this boot
};

struct VolatileState {
  std::optional<uint8_t> sensorMode;    // last mode set (3 display on, 4 display off / idle)
  std::optional<uint8_t> displayState;  // last display notification (0 off, 1 on)
  bool deactivated = false;
  uint32_t matchSuccessReports = 0;
  uint32_t initializeCount = 0;

  // Capture: armed by 0x0505 until cancelled, finished or disarmed by a capture state 2. While it
  // is armed a finger that is down and not yet sampled is being acquired since `acquireFrom`.
  std::optional<uint8_t> capturePurpose;
  platform::core::Ticks armedAt = 0;
  platform::core::Ticks acquireFrom = 0;
  std::optional<FingerDown> finger;       // up when empty
  uint32_t consecutiveResting = 0;        // status reads in a row that answered "finger resting"
  bool restartPending = false;            // deactivated with deactivateDisarms: the next read says 2
  uint32_t captureTimeUs = 0;             // bytes 1..4 of the capture status
  std::optional<uint8_t> enrollSlot;      // the enrolment opened by 0x2005 or 0x0945
  std::array<uint8_t, 32> enrollNonce{};  // drawn by 0x0945
  std::optional<std::array<uint8_t, 32>> matchNonce;  // kept by 0x0B85 for the next 0x0C45
  uint32_t noncesDrawn = 0;

  std::optional<Touch> lastSample;         // the finished capture, until the next 0x0505
  std::optional<std::string> enrollFinger;  // fixed by the first good enrolment sample
  uint32_t goodSamples = 0;                 // good samples of the open enrolment

  DeviceMemory memory;
  FirmwareDownload download;
  SecureState secure;
  ChannelState channels;  // TLS mode, the raw session and what both did
};

struct SimState {
  SimConfig config;
  FlashState flash;
  VolatileState volatileState;
  bool connected = true;
  bool suspended = false;
  bool wakeArmed = false;
  uint32_t boots = 1;  // presentations on the bus since the device was created
  std::deque<PlacedTouch> touches;  // fingers waiting for a capture, in order (the test's script)
  MatchMetrics metrics;        // reported with every match that compared a sample
  ChannelFaults channelFaults;  // the TLS and raw-session faults a test armed

  // Information block n (8, 10, 11, 12 or 13), or nothing for a block the sensor does not have.
  std::optional<InfoBlock> infoBlock(uint8_t n) const;

  static SimState fromConfig(const SimConfig& config);
};

}  // namespace simsensor
