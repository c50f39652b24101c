// The biometric, capture and template commands: the template store and the enrolment that
// commits into it, the fingers a test places on the sensor (SimState::touches), the sample check,
// the duplicate check and the on-chip match of those fingers against the enrolled ones. Captures
// run on the platform clock: a touch is acquired for its acquisition time, then rests until its
// lift rule fires.
#include <algorithm>

#include "SimCrypto.h"
#include "simsensor/CommandTable.h"

namespace simsensor {
namespace {

constexpr size_t kShortEntry = 35;
constexpr size_t kLongEntry = 52;
constexpr size_t kIdentity = 32;
constexpr size_t kLongCommit = kIdentity + 1 + 16;  // identity, host slot, host UUID
constexpr size_t kDuplicateReply = 34;
constexpr uint8_t kAllSlots = 0xFF;
constexpr uint32_t kCheckTimeUs = 25000;

// Capture states (byte 0 of the capture status) and reply outcomes.
constexpr uint8_t kCaptureFinished = 0;
constexpr uint8_t kNoFinger = 1;
constexpr uint8_t kCaptureRestart = 2;
constexpr uint8_t kNoSample = 12;       // sample check / match: no finished sample to work on
constexpr uint8_t kNoMatch = 11;
constexpr uint8_t kOtherFinger = 10;    // a good enrolment sample of another finger
constexpr uint8_t kDuplicateFound = 0;
constexpr uint8_t kNoDuplicate = 1;
constexpr size_t kMatchMetricsAt = 34;        // plain replies: right after the identity
constexpr size_t kSecureMatchMetricsAt = 66;  // secure replies: after the 32-byte authorization

bool longEntries(const SimState& s) { return (s.config.capability[0] & 0x01) != 0; }
bool identityHash(const SimState& s) { return (s.config.capability[0] & 0x10) != 0; }

void putLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (size_t i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

uint8_t outcomeOr(CommandContext& c, uint8_t fallback) {
  if (c.faults != nullptr)
    if (auto o = c.faults->takeOutcome(c.block.code())) return *o;
  return fallback;
}

bool allZero(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to),
                     [](uint8_t b) { return b == 0; });
}

// An account SID, zero-padded: revision 1, n sub-authorities (1..5), then nothing after its
// 8 + 4n bytes.
bool sidShaped(const std::vector<uint8_t>& identity) {
  const size_t subAuthorities = identity[1];
  return identity[0] == 0x01 && subAuthorities >= 1 && subAuthorities <= 5 &&
         allZero(identity, 8 + 4 * subAuthorities, kIdentity);
}

// The commit commands carry no identity kind: a secure commit stores a secure identifier, a plain
// one is recognised by its shape. A SID is tried before a GUID, so that a SID of 16 bytes or
// fewer is not taken for one.
uint8_t inferKind(const std::vector<uint8_t>& identity, bool secure) {
  if (secure) return 1;
  if (allZero(identity, 0, kIdentity)) return 0;  // the wildcard identity
  if (sidShaped(identity)) return 0;  // an account SID
  if (allZero(identity, 16, kIdentity)) return 2;  // a GUID: 16 bytes, then zeros
  return 1;
}

// ---- Capture ----

using platform::core::Ticks;

constexpr uint8_t kAcquiring = 3;
constexpr uint8_t kFingerResting = 4;

Ticks acquisitionTime(const Touch& t) { return static_cast<Ticks>(t.captureTimeUs) * platform::core::kTicksPerMs / 1000; }

// The acquisition ends: the finger's sample becomes the finished one and the capture is over; the
// finger stays down, resting, until its lift rule fires.
void finishCapture(VolatileState& v, Ticks now) {
  v.capturePurpose.reset();
  if (!v.finger || v.finger->sampled) return;
  v.lastSample = v.finger->touch;
  v.captureTimeUs = v.finger->touch.captureTimeUs;
  v.finger->sampled = true;
  v.finger->sampledAt = now;
  v.finger->restingReads = 0;
}

// A capture state that ends or restarts the capture does so whoever chose it.
uint8_t apply(VolatileState& v, uint8_t state, Ticks now) {
  if (state == kCaptureFinished) finishCapture(v, now);
  if (state == kCaptureRestart) v.capturePurpose.reset();
  return state;
}

// The acquisition of the finger that is down: the touch's own states first, then by time.
uint8_t acquire(VolatileState& v, Ticks now) {
  FingerDown& f = *v.finger;
  if (f.scriptAt < f.touch.captureStatuses.size()) return apply(v, f.touch.captureStatuses[f.scriptAt++], now);
  if (now - v.acquireFrom < acquisitionTime(f.touch)) return kAcquiring;
  return apply(v, kCaptureFinished, now);
}

// Whether a resting finger lifts at this status read.
bool liftsNow(const FingerDown& f, Ticks now) {
  if (f.touch.liftAfter) return now - f.sampledAt >= *f.touch.liftAfter;
  return f.restingReads >= f.touch.liftAfterPolls;
}

void startCapture(CommandContext& c) {
  auto& v = c.state.volatileState;
  const Ticks now = platform::core::now();
  v.capturePurpose = c.block.b2;
  v.armedAt = now;
  // A new capture discards the previous sample and ends a deactivation.
  v.lastSample.reset();
  v.deactivated = false;
  v.restartPending = false;
  // A finger still being acquired starts again; a waiting one that has landed goes down now.
  if (v.finger && !v.finger->sampled) v.acquireFrom = now;
  landWaitingTouch(c.state, now);
}

void cancelCapture(CommandContext& c) { c.state.volatileState.capturePurpose.reset(); }

// The capture state a status read sees, after the steps of the sensor's model.
uint8_t captureState(CommandContext& c, Ticks now) {
  auto& v = c.state.volatileState;
  if (c.faults != nullptr)
    if (auto scripted = c.faults->takeCaptureStatus()) {
      // A scripted finish takes the finger being acquired, or the next one waiting.
      if (*scripted == kCaptureFinished && !v.finger) landWaitingTouch(c.state, now);
      return apply(v, *scripted, now);
    }
  if (v.restartPending) {
    v.restartPending = false;
    return apply(v, kCaptureRestart, now);
  }
  if (v.finger && v.finger->sampled) {
    if (liftsNow(*v.finger, now)) {
      v.finger.reset();
    } else {
      v.finger->restingReads++;
      return kFingerResting;  // a new capture needs a new touch
    }
  }
  if (!v.capturePurpose) return v.finger ? kFingerResting : kNoFinger;
  if (!v.finger) landWaitingTouch(c.state, now);
  if (!v.finger) return kNoFinger;
  return acquire(v, now);
}

void captureStatus(CommandContext& c) {
  auto& v = c.state.volatileState;
  const Ticks now = platform::core::now();
  uint8_t state = captureState(c, now);
  if (state != kFingerResting) {
    v.consecutiveResting = 0;
  } else if (++v.consecutiveResting > c.state.config.maxLiftPolls) {
    // A host that waits for the lift in a tight loop would spin for ever: the finger is taken as
    // lifted, and the test hears of it.
    c.violations.push_back({now, ViolationKind::LiftWait,
                            "finger resting through " + std::to_string(c.state.config.maxLiftPolls) +
                                " status reads in a row; taken as lifted"});
    v.finger.reset();
    v.consecutiveResting = 0;
    state = kNoFinger;
  }
  c.reply.assign(5, 0);
  c.reply[0] = state;
  putLe32(c.reply, 1, v.captureTimeUs);
}

bool enrolmentPurpose(uint8_t purpose) { return purpose == 4 || purpose == 8 || purpose == 16; }

void checkSample(CommandContext& c) {
  auto& v = c.state.volatileState;
  c.reply.assign(9, 0);
  putLe32(c.reply, 1, v.captureTimeUs);
  putLe32(c.reply, 5, kCheckTimeUs);
  if (c.faults != nullptr)
    if (auto scripted = c.faults->takeOutcome(c.block.code())) {
      c.reply[0] = *scripted;
      return;
    }
  if (!v.lastSample) {
    c.reply[0] = kNoSample;
    return;
  }
  uint8_t outcome = v.lastSample->sampleStatus;
  // Good samples of an open enrolment count towards it; the first one fixes its finger.
  if (outcome == 0 && v.enrollSlot && enrolmentPurpose(c.block.b2)) {
    if (!v.enrollFinger) v.enrollFinger = v.lastSample->finger;
    if (*v.enrollFinger == v.lastSample->finger)
      v.goodSamples++;
    else
      outcome = kOtherFinger;
  }
  c.reply[0] = outcome;
}

// The slots a match or duplicate check looks at: used ones, of the given host in long-entry mode.
bool candidate(const SimState& s, const TemplateSlot& slot, uint8_t hostSlot) {
  return slot.used && (!longEntries(s) || slot.hostSlot == hostSlot);
}

void checkDuplicate(CommandContext& c) {
  const auto& v = c.state.volatileState;
  c.reply.assign(kDuplicateReply, 0);
  c.reply[0] = kNoDuplicate;
  if (v.enrollSlot && v.enrollFinger) {
    for (const TemplateSlot& slot : c.state.flash.slots) {
      if (!candidate(c.state, slot, c.block.b3) || slot.finger != *v.enrollFinger) continue;
      c.reply[0] = kDuplicateFound;
      c.reply[1] = slot.subfactor;
      std::copy(slot.identity.begin(), slot.identity.end(), c.reply.begin() + 2);
      break;
    }
  }
  c.reply[0] = outcomeOr(c, c.reply[0]);
}

// Lays out a MatchReply of the block's length: status, subfactor and identity of the matched
// template, and the metrics words that fit from `metricsAt` on (2 or 7 of them).
void matchReply(CommandContext& c, uint8_t hostSlot, size_t metricsAt) {
  const auto& v = c.state.volatileState;
  c.reply.assign(c.block.length, 0);
  if (c.reply.empty()) return;
  uint8_t outcome = kNoSample;
  const TemplateSlot* matched = nullptr;
  if (v.lastSample) {
    uint32_t compared = 0;
    for (const TemplateSlot& slot : c.state.flash.slots) {
      if (!candidate(c.state, slot, hostSlot)) continue;
      compared++;
      if (matched == nullptr && !slot.finger.empty() && slot.finger == v.lastSample->finger) matched = &slot;
    }
    outcome = v.lastSample->sampleStatus != 0 ? kNoSample : matched != nullptr ? 0 : kNoMatch;
    if (v.lastSample->matchStatus) outcome = *v.lastSample->matchStatus;
    const MatchMetrics& m = v.lastSample->metrics.value_or(c.state.metrics);
    const uint32_t words[] = {v.lastSample->captureTimeUs, m.compareTimeUs, m.coverage, m.quality, compared,
                              m.spoofScore, m.spoofReturn};
    for (size_t i = 0; i < std::size(words) && metricsAt + 4 * i + 4 <= c.reply.size(); ++i)
      putLe32(c.reply, metricsAt + 4 * i, words[i]);
  }
  outcome = outcomeOr(c, outcome);
  c.reply[0] = outcome;
  if (outcome == 0 && matched != nullptr && c.reply.size() >= 2 + kIdentity) {
    c.reply[1] = matched->subfactor;
    std::copy(matched->identity.begin(), matched->identity.end(), c.reply.begin() + 2);
  }
}

void match(CommandContext& c) { matchReply(c, c.block.b2, kMatchMetricsAt); }

// ---- Template store ----

void readTemplateList(CommandContext& c) {
  const bool long_ = longEntries(c.state);
  const size_t entry = long_ ? kLongEntry : kShortEntry;
  c.reply.assign(c.state.flash.slots.size() * entry, 0);
  for (size_t i = 0; i < c.state.flash.slots.size(); ++i) {
    const TemplateSlot& s = c.state.flash.slots[i];
    if (!s.used) continue;
    uint8_t* e = c.reply.data() + i * entry;
    e[0] = s.entryByte0.value_or(1);
    e[1] = s.kind;
    e[2] = s.subfactor;
    // The host keeps a secure identifier as its SHA-256 when the capability asks for it.
    if (s.kind == 1 && identityHash(c.state)) {
      const auto hash = sha256(s.identity.data(), s.identity.size());
      std::copy(hash.begin(), hash.end(), e + 3);
    } else {
      std::copy(s.identity.begin(), s.identity.end(), e + 3);
    }
    if (long_) {
      e[35] = s.hostSlot;
      std::copy(s.hostUuid.begin(), s.hostUuid.end(), e + 36);
    }
  }
}

void deleteTemplate(CommandContext& c) {
  auto& slots = c.state.flash.slots;
  if (c.block.b2 == kAllSlots) {
    std::fill(slots.begin(), slots.end(), TemplateSlot{});
    return;
  }
  if (c.block.b2 >= slots.size()) return c.refuse(status::kSlotOutOfRange);
  slots[c.block.b2] = TemplateSlot{};
}

// ---- Enrolment ----

bool openEnrollment(CommandContext& c) {
  const auto& slots = c.state.flash.slots;
  if (c.block.b2 >= slots.size()) {
    c.refuse(status::kSlotOutOfRange);
    return false;
  }
  if (slots[c.block.b2].used) {
    c.refuse(status::kSlotInUse);
    return false;
  }
  // A begin while an enrolment is open replaces it.
  c.state.volatileState.enrollSlot = c.block.b2;
  c.state.volatileState.enrollFinger.reset();
  c.state.volatileState.goodSamples = 0;
  return true;
}

void enrollBegin(CommandContext& c) { openEnrollment(c); }

void secureEnrollBegin(CommandContext& c) {
  if (!openEnrollment(c)) return;
  auto& v = c.state.volatileState;
  uint32_t n = ++v.noncesDrawn;
  for (size_t i = 0; i < v.enrollNonce.size(); ++i) v.enrollNonce[i] = static_cast<uint8_t>(n * 37 + i * 11 + 0x5A);
  c.reply.assign(v.enrollNonce.begin(), v.enrollNonce.end());
}

void commit(CommandContext& c, bool secure) {
  auto& v = c.state.volatileState;
  const bool long_ = longEntries(c.state);
  if (c.dataOut.size() != (long_ ? kLongCommit : kIdentity)) return c.refuse(status::kBadParameter);
  if (!v.enrollSlot) return c.refuse(status::kWrongState);
  TemplateSlot& slot = c.state.flash.slots[*v.enrollSlot];
  if (slot.used) return c.refuse(status::kSlotInUse);
  if (c.block.b2 == 0) return c.refuse(status::kBadParameter);
  if (!c.state.config.relaxedEnrollment && v.goodSamples < c.state.config.samplesPerEnrollment)
    return c.refuse(status::kTooFewSamples);
  // A strict sensor takes as a secure identity only the enrolment MAC of its session over the
  // enrolment nonce.
  if (secure && c.state.config.strictSecureIdentity) {
    const SecureState& session = v.secure;
    if (!session.session) return c.refuse(status::kNoSecureSession);
    const Digest expected = labelledMac(session.macKey, "enroll", {{v.enrollNonce.data(), v.enrollNonce.size()}});
    if (!std::equal(expected.begin(), expected.end(), c.dataOut.begin())) return c.refuse(status::kIdentityCheckFailed);
  }
  slot = TemplateSlot{};
  slot.used = true;
  slot.finger = v.enrollFinger.value_or(std::string());
  slot.kind = inferKind(c.dataOut, secure);
  slot.subfactor = c.block.b2;
  std::copy_n(c.dataOut.begin(), kIdentity, slot.identity.begin());
  if (long_) {
    slot.hostSlot = c.dataOut[kIdentity];
    std::copy_n(c.dataOut.begin() + kIdentity + 1, slot.hostUuid.size(), slot.hostUuid.begin());
  }
  v.enrollSlot.reset();
  v.enrollFinger.reset();
  v.goodSamples = 0;
}

void enrollCommit(CommandContext& c) { commit(c, false); }
void secureEnrollCommit(CommandContext& c) { commit(c, true); }

// ---- Secure match ----

void secureMatchNonce(CommandContext& c) {
  if (c.dataOut.size() != kIdentity) return c.refuse(status::kBadParameter);
  std::array<uint8_t, 32> nonce{};
  std::copy_n(c.dataOut.begin(), nonce.size(), nonce.begin());
  c.state.volatileState.matchNonce = nonce;
}

// The secure reply carries a 32-byte authorization after the identity: the "identify" MAC of the
// session over the host's match nonce and the identity replied. Without session keys it stays 32
// zero bytes.
void secureMatchResult(CommandContext& c) {
  auto& v = c.state.volatileState;
  if (!v.matchNonce) {
    c.reply.assign(c.block.length, 0);
    if (!c.reply.empty()) c.reply[0] = kNoSample;
    return c.refuse(status::kWrongState);
  }
  const std::array<uint8_t, 32> nonce = *v.matchNonce;
  v.matchNonce.reset();
  matchReply(c, c.block.b2, kSecureMatchMetricsAt);
  if (!v.secure.session || c.reply.size() < kSecureMatchMetricsAt) return;
  const Digest authorization =
      labelledMac(v.secure.macKey, "identify", {{nonce.data(), nonce.size()}, {c.reply.data() + 2, kIdentity}});
  std::copy(authorization.begin(), authorization.end(), c.reply.begin() + 2 + kIdentity);
}

struct BiometricCommand {
  uint16_t code;
  const char* name;
  void (*run)(CommandContext&);
  bool outcomeReply;  // the host reads the outcome in reply byte 0, not in the status byte
};

constexpr BiometricCommand kBiometricCommands[] = {
    {cmd::kStartCapture, "StartCapture", startCapture, false},
    {cmd::kCancelCapture, "CancelCapture", cancelCapture, false},
    {cmd::kGetCaptureStatus, "GetCaptureStatus", captureStatus, false},
    {cmd::kCheckSample, "CheckSample", checkSample, true},
    {cmd::kCheckDuplicate, "CheckDuplicate", checkDuplicate, true},
    {cmd::kReadTemplateList, "ReadTemplateList", readTemplateList, false},
    {cmd::kDeleteTemplate, "DeleteTemplate", deleteTemplate, false},
    {cmd::kEnrollBegin, "EnrollBegin", enrollBegin, false},
    {cmd::kEnrollCommit, "EnrollCommit", enrollCommit, false},
    {cmd::kMatch, "Match", match, true},
    {cmd::kSecureEnrollBegin, "SecureEnrollBegin", secureEnrollBegin, false},
    {cmd::kSecureEnrollCommit, "SecureEnrollCommit", secureEnrollCommit, false},
    {cmd::kSecureMatchNonce, "SecureMatchNonce", secureMatchNonce, false},
    {cmd::kSecureMatchResult, "SecureMatchResult", secureMatchResult, true},
};

}  // namespace

bool landWaitingTouch(SimState& s, Ticks now) {
  auto& v = s.volatileState;
  if (!v.capturePurpose || v.finger || s.touches.empty() || s.touches.front().landsAt > now) return false;
  const PlacedTouch& next = s.touches.front();
  v.finger = FingerDown{next.touch};
  // The acquisition runs from the arming or the landing, whichever came last.
  v.acquireFrom = std::max(v.armedAt, next.landsAt);
  s.touches.pop_front();
  return true;
}

bool fingerAwaitsCapture(const SimState& s) {
  const auto& v = s.volatileState;
  return v.capturePurpose.has_value() && v.finger.has_value() && !v.finger->sampled;
}

void addBiometricCommands(CommandTable& table) {
  // None of them works while the sensor is not operational.
  for (const BiometricCommand& c : kBiometricCommands) table.add({c.code, c.name, true, true, c.run, c.outcomeReply});
}

}  // namespace simsensor
