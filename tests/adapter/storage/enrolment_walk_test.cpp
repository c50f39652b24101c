// Seeded random walks through the whole stack (the service host, each adapter edition, the Oskory
// driver edition and the simulated sensor in each profile), checked after every step against a
// model of what the service was answered: enrolments (new fingers, the same finger again under the
// same or another identity, another finger of an enrolled identity), deletes, identification of
// every finger, verification, the driver's secure session brought up and ended, the database
// opened again, and OS builds below and from 26100, with account SIDs of two people, GUIDs, secure
// identifiers and the wildcard, on a sensor that fills.
//
// The model holds only what was answered:
//  - every enrolment answered done identifies as its owner (and the sensor holds its template)
//    until a delete answered done takes it;
//  - every finger a delete answered done took no longer identifies;
//  - an enrolment is refused only for a reason the model knows: the finger is enrolled (under any
//    identity), its identity and subfactor are enrolled from another finger, or no slot is free;
//  - after every open, each record has its template and each template its record.
// Enrolments of no account the walk named are never replaced or purged by another enrolment or a
// query: the service host names the identity it enrols, never an account for a secure identifier.
//
// The one-fault variant puts one fault on a step (a file call that fails, a sensor command
// refused, a sensor answer lost on the way back, a template list garbled) at a call drawn from the
// seed; only that step may answer failure, and what it answered failed leaves no enrolment that
// identifies, while a delete answered failed still leaves a template of what it was to delete.
//
// Fixed seeds run by default. KVAMOC_WALK_SEEDS runs more ("50": seeds 1 to 50; "7-9"; "3,17"),
// KVAMOC_WALK_FAULT_SEEDS the same for the one-fault variant, KVAMOC_WALK_STEPS sets the steps of a
// walk and KVAMOC_WALK_SHRINK=1 shortens the step list of a failing walk before it is printed.
// A failure prints its seed and step list; running that seed alone replays it (KVAMOC_WALK_TRACE=1
// prints every step's answers). KVAMOC_WALK_LEAVE_OUT="old-build,session" walks without those
// steps, to look past a finding every walk makes first; it says so in the output.
// Every edition and profile draws plans of its own from the same seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <errno.h>

#include "DatabaseFixtures.h"
#include "DatabaseLayout.h"
#include "SecureConnectionVerifier.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "TestIdentities.h"
#include "platform/console_session.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/usb/UsbFaultInjector.h"
#include "platform/usb/UsbPort.h"
#include "platform/win32_test.h"
#include "sdcpcli_sha256.h"
#include "win32_files.h"

namespace {

using platform::hosts::MatchResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;
using platform::test::faults;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;

const std::string kFolder = "C:\\Windows\\System32\\WinBioDatabase\\";
const std::string kMainFile = kFolder + MAIN_DATABASE_FILE_NAME;
constexpr uint16_t kTemplateListCommand = 0x0E45;
constexpr uint16_t kDeleteTemplateCommand = 0x0F05;
constexpr uint16_t kEnrollCommitCommand = 0x2185;
constexpr uint16_t kSecureCommitCommand = 0x0A85;
constexpr uint8_t kBulkIn = 0x81;
constexpr size_t kSlots = 10;
constexpr size_t kShortEntry = 35;
constexpr size_t kLongEntry = 52;
constexpr size_t kRecordSize = 1024;
constexpr size_t kHeaderSize = 29;
constexpr DWORD kOldBuild = 22631;
constexpr DWORD kRecordBuild = 26100;
// Fingers the walk touches: more than the sensor has slots, so that it fills.
constexpr int kFingers = 13;
constexpr UCHAR kSubFactors[] = {2, 3};
// The virtual time one walk may take: a walk of 40 steps takes about 80 seconds.
constexpr uint64_t kWalkBudgetMs = 10 * 60 * 1000;

// ---- Identities ----

// A user account's SID, S-1-5-21-x-y-z-rid: 28 bytes.
WINBIO_IDENTITY AccountSid(uint8_t rid) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = 28;
  const uint8_t sid[28] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0x15, 0x9A, 0x2B, 0x7C,
                           0x33, 0x41, 0x0E, 0x5D, 0x62, 0x88, 0x1F, 0x4A, rid, 0x04, 0, 0};
  std::memcpy(id.Value.AccountSid.Data, sid, sizeof sid);
  return id;
}

struct NamedIdentity {
  const char* name;
  WINBIO_IDENTITY identity;
};
const NamedIdentity kIdentities[] = {
    {"alice (SID)", AccountSid(0xE9)},       {"bob (SID)", AccountSid(0xEA)},
    {"gwen (GUID)", TemplateGuid(0x17)},     {"hugo (GUID)", TemplateGuid(0x18)},
    {"sam (secure)", SecureIdentity(0x51)},  {"tess (secure)", SecureIdentity(0x93)},
    {"the wildcard", Wildcard()},
};
constexpr int kIdentityCount = static_cast<int>(sizeof kIdentities / sizeof kIdentities[0]);
constexpr int kWildcard = kIdentityCount - 1;
bool IsWildcard(int identity) { return identity == kWildcard; }
bool IsSecure(int identity) { return kIdentities[identity].identity.Type == WINBIO_ID_TYPE_SECURE_ID; }

// Identify names a template in the 28 bytes of an account SID (zero-padded), or as a secure
// identifier when the last four of its 32 bytes are not zero: the identity's sensor form.
bool IdentifiesAs(const WINBIO_IDENTITY& found, const WINBIO_IDENTITY& enrolled) {
  const auto form = SensorForm(enrolled);
  if (found.Type == WINBIO_ID_TYPE_SECURE_ID) return std::memcmp(found.Value.SecureId, form.data(), form.size()) == 0;
  if (found.Type != WINBIO_ID_TYPE_SID) return false;
  const ULONG size = found.Value.AccountSid.Size;
  if (size > 28) return false;
  std::array<uint8_t, 28> shown{};
  std::memcpy(shown.data(), found.Value.AccountSid.Data, size);
  return std::memcmp(shown.data(), form.data(), shown.size()) == 0;
}

std::string FingerName(int finger) { return "walk finger " + std::to_string(finger); }

std::string Hex(HRESULT result) {
  std::ostringstream s;
  s << "0x" << std::hex << static_cast<uint32_t>(result);
  return s.str();
}

// ---- Steps ----

enum class Op { Enrol, Delete, IdentifyAll, Verify, SessionUp, SessionDown, Reopen, OldBuild, RecordBuild };

enum class FaultKind { None, FileCall, Refused, LostAnswer, GarbledList };

struct FileFault {
  const char* call;
  int64_t error;
};
const FileFault kFileFaults[] = {{"_fsopen", EIO},
                                 {"_fsopen", EACCES},
                                 {"GetFileAttributesExW", ERROR_ACCESS_DENIED},
                                 {"_commit", EIO},
                                 {"MoveFileExW", ERROR_ACCESS_DENIED},
                                 // a replace that lands but answers failure
                                 {"MoveFileExW landed", ERROR_ACCESS_DENIED},
                                 // the file a delete keeps aside: not made (a full disk), not removed
                                 {"CreateHardLinkW", 112},
                                 {"DeleteFileW", ERROR_ACCESS_DENIED}};
const uint16_t kRefusable[] = {kTemplateListCommand, kDeleteTemplateCommand, kEnrollCommitCommand,
                               kSecureCommitCommand};

struct Fault {
  FaultKind kind = FaultKind::None;
  int which = 0;     // the file call (kFileFaults) or the command (kRefusable)
  uint64_t at = 1;   // the k-th matching call of the step
  size_t byte = 0;   // the garbled byte of the list
};

struct Step {
  Op op = Op::IdentifyAll;
  int finger = -1;
  int identity = -1;
  UCHAR subFactor = 0;
  Fault fault;
};

std::string Describe(const Step& s) {
  std::ostringstream o;
  const std::string sub = s.subFactor == WINBIO_SUBTYPE_ANY ? "any" : std::to_string(s.subFactor);
  switch (s.op) {
    case Op::Enrol:
      o << "enrol " << FingerName(s.finger) << " as " << kIdentities[s.identity].name << ", subfactor " << sub;
      break;
    case Op::Delete:
      o << "delete " << kIdentities[s.identity].name << ", subfactor " << sub;
      break;
    case Op::IdentifyAll: o << "identify every finger"; break;
    case Op::Verify:
      o << "verify " << FingerName(s.finger) << " as " << kIdentities[s.identity].name << ", subfactor " << sub;
      break;
    case Op::SessionUp: o << "secure session up"; break;
    case Op::SessionDown: o << "secure session down (driver restart, open)"; break;
    case Op::Reopen: o << "open the database again"; break;
    case Op::OldBuild: o << "OS build " << kOldBuild; break;
    case Op::RecordBuild: o << "OS build " << kRecordBuild; break;
  }
  switch (s.fault.kind) {
    case FaultKind::None: break;
    case FaultKind::FileCall:
      o << " [fault: " << kFileFaults[s.fault.which].call << " fails (" << kFileFaults[s.fault.which].error
        << ") at its call " << s.fault.at << "]";
      break;
    case FaultKind::Refused:
      o << " [fault: command " << Hex(kRefusable[s.fault.which]) << " refused at its call " << s.fault.at << "]";
      break;
    case FaultKind::LostAnswer: o << " [fault: bulk IN " << s.fault.at << " lost]"; break;
    case FaultKind::GarbledList:
      o << " [fault: template list " << s.fault.at << " garbled at byte " << s.fault.byte << "]";
      break;
  }
  return o.str();
}

// ---- The model ----

struct Enrolment {
  int identity;
  UCHAR subFactor;
  bool operator==(const Enrolment&) const = default;
};

// What the service was answered, and so what must hold.
struct Model {
  std::map<int, Enrolment> enrolled;  // finger -> its standing enrolment
  bool sessionUp = false;
  bool oldBuild = false;

  enum class Verdict { New, Already, FingerTaken, KeyTaken, Full };
  Verdict judge(int finger, int identity, UCHAR subFactor) const {
    auto it = enrolled.find(finger);
    if (it != enrolled.end())
      return it->second == Enrolment{identity, subFactor} ? Verdict::Already : Verdict::FingerTaken;
    if (!IsWildcard(identity))
      for (const auto& [other, e] : enrolled)
        if (e == Enrolment{identity, subFactor}) return Verdict::KeyTaken;
    return enrolled.size() >= kSlots ? Verdict::Full : Verdict::New;
  }
  static bool targets(const Enrolment& e, int identity, UCHAR subFactor) {
    return (IsWildcard(identity) || e.identity == identity) &&
           (subFactor == WINBIO_SUBTYPE_ANY || e.subFactor == subFactor);
  }
  std::vector<int> deleteTargets(int identity, UCHAR subFactor) const {
    std::vector<int> out;
    for (const auto& [finger, e] : enrolled)
      if (targets(e, identity, subFactor)) out.push_back(finger);
    return out;
  }
};

// ---- The plan of a walk ----

struct WalkOptions {
  size_t steps = 40;
  bool faults = false;
  size_t entrySize = kShortEntry;
  // Step kinds left out of the plans (to look past a finding that every walk makes first).
  bool withOldBuilds = true;
  bool withSessions = true;
};

// The steps of a walk, drawn from the seed with a model that predicts the answers, so that the
// walk reaches the cases that matter (a full sensor, fingers enrolled again, deletes of what is
// there). The plan is fixed before it runs: a shortened plan replays what is left of it.
// `salt` makes each edition and profile walk plans of its own from the same seeds.
std::vector<Step> PlanWalk(uint64_t seed, uint64_t salt, const WalkOptions& options) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + salt * 0xC2B2AE3D27D4EB4Full + 0x5A17);
  auto pick = [&](size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  Model m;
  std::vector<Step> plan;
  while (plan.size() < options.steps) {
    Step s;
    const int roll = pick(100);
    const UCHAR sub = kSubFactors[pick(std::size(kSubFactors))];
    std::vector<int> enrolledFingers, freeFingers;
    for (int f = 0; f < kFingers; ++f) (m.enrolled.count(f) ? enrolledFingers : freeFingers).push_back(f);
    if (roll < 45) {
      s.op = Op::Enrol;
      s.identity = pick(kIdentityCount);
      s.subFactor = sub;
      const int kind = pick(100);
      if (!enrolledFingers.empty() && kind < 15) {
        // The same finger again, under the same identity and subfactor.
        s.finger = enrolledFingers[pick(enrolledFingers.size())];
        s.identity = m.enrolled[s.finger].identity;
        s.subFactor = m.enrolled[s.finger].subFactor;
      } else if (!enrolledFingers.empty() && kind < 35) {
        // The same finger as another person, another kind of identity or another subfactor.
        s.finger = enrolledFingers[pick(enrolledFingers.size())];
      } else if (!enrolledFingers.empty() && kind < 50 && !freeFingers.empty()) {
        // Another finger of an enrolled identity.
        const Enrolment e = m.enrolled[enrolledFingers[pick(enrolledFingers.size())]];
        s.identity = e.identity;
        s.subFactor = chance(60) ? e.subFactor : sub;
        s.finger = freeFingers[pick(freeFingers.size())];
      } else {
        s.finger = freeFingers.empty() ? pick(kFingers) : freeFingers[pick(freeFingers.size())];
      }
      if (m.judge(s.finger, s.identity, s.subFactor) == Model::Verdict::New)
        m.enrolled[s.finger] = {s.identity, s.subFactor};
    } else if (roll < 58) {
      s.op = Op::Delete;
      if (!enrolledFingers.empty() && chance(80)) {
        const Enrolment e = m.enrolled[enrolledFingers[pick(enrolledFingers.size())]];
        s.identity = e.identity;
        s.subFactor = chance(25) ? static_cast<UCHAR>(WINBIO_SUBTYPE_ANY) : e.subFactor;
        if (chance(10)) s.identity = kWildcard;
      } else {
        s.identity = pick(kIdentityCount);
        s.subFactor = chance(20) ? static_cast<UCHAR>(WINBIO_SUBTYPE_ANY) : sub;
      }
      for (int f : m.deleteTargets(s.identity, s.subFactor)) m.enrolled.erase(f);
    } else if (roll < 66) {
      s.op = Op::IdentifyAll;
    } else if (roll < 72) {
      s.op = Op::Verify;
      s.finger = pick(kFingers);
      auto it = m.enrolled.find(s.finger);
      if (it != m.enrolled.end() && chance(70)) {
        s.identity = it->second.identity;
        s.subFactor = it->second.subFactor;
      } else {
        s.identity = pick(2);
        s.subFactor = sub;
      }
      // Verification is of account SIDs (the first two identities).
      if (kIdentities[s.identity].identity.Type != WINBIO_ID_TYPE_SID) s.identity = pick(2);
    } else if (roll < 80) {
      if (!options.withSessions) continue;
      s.op = m.sessionUp ? Op::SessionDown : Op::SessionUp;
      m.sessionUp = !m.sessionUp;
    } else if (roll < 90) {
      s.op = Op::Reopen;
    } else {
      if (!options.withOldBuilds) continue;
      s.op = m.oldBuild ? Op::RecordBuild : Op::OldBuild;
      m.oldBuild = !m.oldBuild;
    }
    // The one-fault variant: a fault on most steps that call the storage or the sensor's template
    // store, at a call drawn here; a fault past the step's last call of its kind does not fire.
    if (options.faults && (s.op == Op::Enrol || s.op == Op::Delete || s.op == Op::Reopen) && chance(75)) {
      Fault& f = s.fault;
      switch (pick(4)) {
        case 0:
          f.kind = FaultKind::FileCall;
          f.which = pick(std::size(kFileFaults));
          f.at = 1 + pick(6);
          break;
        case 1:
          f.kind = FaultKind::Refused;
          f.which = pick(std::size(kRefusable));
          f.at = 1 + pick(3);
          break;
        case 2:
          f.kind = FaultKind::LostAnswer;
          f.at = 1 + pick(24);
          break;
        default:
          f.kind = FaultKind::GarbledList;
          f.at = 1 + pick(3);
          f.byte = pick(kSlots * options.entrySize);
          break;
      }
    }
    plan.push_back(s);
  }
  return plan;
}

// ---- One walk on a fresh stack ----

struct Combination {
  const char* adapter;
  const char* profileName;
  simsensor::Profile profile;
};

struct Finding {
  size_t step = 0;  // index into the plan; the plan's size for the checks after the last step
  std::string what;
};

class Walk {
 public:
  Walk(const Combination& combination, const WalkOptions& options) : c_(combination), options_(options) {}
  ~Walk() {
    faults().clear();
    if (stack_.device != nullptr) stack_.device->usbPort()->faults().clear();
    if (stack_.sim) stack_.sim->faults().clear();
    if (unit_ != nullptr) unit_->teardown();
    unit_.reset();
    host_.unload();
    platform::test::setOsProfile({});
  }

  // Runs the plan; the first finding, if any. `faultsFired` counts the faults that fired.
  std::optional<Finding> run(const std::vector<Step>& plan, size_t* faultsFired = nullptr) {
    if (!setUp()) return Finding{0, "the stack did not start"};
    for (size_t i = 0; i < plan.size(); ++i) {
      step_ = i;
      runStep(plan[i]);
      if (faultsFired != nullptr) *faultsFired = fired_;
      if (finding_) return finding_;
      checkTemplates("after the step");
      if (finding_) return finding_;
    }
    if (faultsFired != nullptr) *faultsFired = fired_;
    // The end of every walk: all fingers, then one more open and all fingers again.
    step_ = plan.size();
    identifyAll("at the end");
    if (!finding_) reopen(Step{}, "at the end");
    if (!finding_) identifyAll("at the end, after the open");
    if (faultsFired != nullptr) *faultsFired = fired_;
    return finding_;
  }

 private:
  bool setUp() {
    if (!root_.ok()) return false;
    platform::test::registry().reset();
    platform::test::consoleSession().reset();
    platform::test::clearTraces();
    platform::test::setOsProfile({});
    faults().clear();
    // The process's virtual-time budget is for one walk (its shortening runs many).
    platform::test::setVirtualBudgetMs(kWalkBudgetMs);
    simsensor::SimConfig config = simsensor::SimConfig::profile(c_.profile);
    config.slotCount = kSlots;
    config.samplesPerEnrollment = 3;
    stack_.start(config);
    if (stack_.device == nullptr) return false;
    const std::string adapter = c_.adapter;
    loadName_ = adapter + ".dll";
    if (host_.load(platform::hosts::deliverablePath(adapter), loadName_) != S_OK) return false;
    return openUnit() == S_OK;
  }

  // KVAMOC_WALK_TRACE=1 prints each step's answers as it runs (for a replay).
  void note(const std::string& what) {
    static const bool on = std::getenv("KVAMOC_WALK_TRACE") != nullptr;
    if (on) std::printf("[ step %2zu  ] %s\n", step_ + 1, what.c_str());
  }

  void find(const std::string& what) {
    if (!finding_) finding_ = Finding{step_, what};
  }

  // ---- The unit ----

  HRESULT openUnit() {
    unit_ = host_.openPipeline();
    if (unit_ == nullptr) return E_FAIL;
    const auto attached = unit_->attach();
    if (!attached.ok()) return FAILED(attached.unusable) ? attached.unusable : E_FAIL;
    HRESULT result = unit_->openDatabase();
    if (FAILED(result)) return result;
    auto init = unit_->pipelineInit();
    if (!init.ok()) return E_FAIL;
    auto active = unit_->activate();
    if (!active.ok()) return E_FAIL;
    return S_OK;
  }
  void closeUnit() {
    if (unit_ != nullptr) unit_->teardown();
    unit_.reset();
  }

  platform::usb::UsbFaultInjector& usbFaults() { return stack_.device->usbPort()->faults(); }

  // ---- Faults ----

  struct Armed {
    FaultKind kind = FaultKind::None;
    size_t exchangesBefore = 0;
  };
  Armed arm(const Step& s) {
    Armed a{s.fault.kind, s.fault.kind == FaultKind::None ? 0 : stack_.sim->log().exchanges().size()};
    const Fault& f = s.fault;
    switch (f.kind) {
      case FaultKind::None: break;
      case FaultKind::FileCall:
        faults().arm(kFileFaults[f.which].call, FaultRule::nth(f.at), kFileFaults[f.which].error, loadName_);
        break;
      case FaultKind::Refused:
        stack_.sim->faults().command(kRefusable[f.which]).refuse(0x04).nth(f.at);
        break;
      case FaultKind::LostAnswer:
        usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(f.at),
                        UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
        break;
      case FaultKind::GarbledList: {
        const size_t at = f.byte;
        stack_.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(f.at), [at](std::vector<uint8_t>& reply) {
          if (at < reply.size()) reply[at] ^= 0xFF;
        });
        break;
      }
    }
    return a;
  }
  // Disarms every fault; whether the step's fault fired.
  bool disarm(const Armed& a, const Step& s) {
    bool hit = false;
    switch (a.kind) {
      case FaultKind::None: break;
      case FaultKind::FileCall: hit = !faults().log().empty(); break;
      case FaultKind::Refused: {
        const auto all = stack_.sim->log().exchanges();
        for (size_t i = a.exchangesBefore; i < all.size(); ++i) hit = hit || all[i].scripted;
        break;
      }
      case FaultKind::LostAnswer: hit = !usbFaults().log().empty(); break;
      case FaultKind::GarbledList: {
        const auto all = stack_.sim->log().exchanges();
        uint64_t lists = 0;
        for (size_t i = a.exchangesBefore; i < all.size(); ++i)
          lists += all[i].block.code() == kTemplateListCommand && all[i].status == 0 ? 1 : 0;
        hit = lists >= s.fault.at && s.fault.byte < kSlots * options_.entrySize;
        break;
      }
    }
    faults().clear();
    usbFaults().clear();
    stack_.sim->faults().clear();
    if (hit) {
      ++fired_;
      // A capture the fault broke off may leave its finger resting or its touch waiting: the user
      // lifts it before the next step, so that the next capture takes the next step's finger.
      stack_.sim->editState([](simsensor::SimState& st) {
        st.touches.clear();
        st.volatileState.finger.reset();
      });
    }
    return hit;
  }

  // ---- Observations ----

  size_t driverTraces(const std::string& text) {
    return platform::test::traces(platform::test::TraceFilter().inModule("KvaMocWbdi.dll").containing(text)).size();
  }
  // An identification of the finger as the service runs it (with the sensor's nonce while the
  // secure session is up), and the driver's follow-up of its outcome waited for.
  MatchResult identify(int finger) {
    const size_t followUps = driverTraces("failed matches");
    simsensor::Touch touch;
    touch.finger = FingerName(finger);
    stack_.sim->touch(touch);
    MatchResult result = sessionUp_ ? unit_->identifyAuthenticated(harness::HostHandshake::make().nonce).match
                                    : unit_->identify();
    if (result.result == S_OK || result.result == WINBIO_E_UNKNOWN_ID)
      platform::test::runUntil([&] { return driverTraces("failed matches") > followUps; }, 5000);
    return result;
  }
  // The finger identifies as its enrolment in the model, or as nobody.
  void checkIdentifies(int finger, const std::string& when) {
    const MatchResult id = identify(finger);
    auto it = model_.enrolled.find(finger);
    if (it == model_.enrolled.end()) {
      if (id.result == S_OK)
        find(when + ": " + FingerName(finger) + " identifies although no enrolment of it stands");
      else if (id.result != WINBIO_E_UNKNOWN_ID)
        find(when + ": identifying " + FingerName(finger) + " failed with " + Hex(id.result));
      return;
    }
    const Enrolment e = it->second;
    // A plain identification names accounts only: a finger enrolled as a secure identifier is
    // named by the authenticated one, while the secure session is up (its template is checked on
    // the sensor after every step).
    if (!sessionUp_ && IsSecure(e.identity) && id.result == WINBIO_E_UNKNOWN_ID) return;
    if (id.result != S_OK) {
      find(when + ": " + FingerName(finger) + ", enrolled as " + kIdentities[e.identity].name + " (subfactor " +
           std::to_string(e.subFactor) + "), does not identify: " + Hex(id.result));
    } else if (!IdentifiesAs(id.identity, kIdentities[e.identity].identity) || id.subFactor != e.subFactor) {
      find(when + ": " + FingerName(finger) + ", enrolled as " + kIdentities[e.identity].name + " (subfactor " +
           std::to_string(e.subFactor) + "), identifies as another identity or subfactor (" +
           std::to_string(id.subFactor) + ")");
    }
  }
  void identifyAll(const std::string& when) {
    for (int f = 0; f < kFingers && !finding_; ++f) checkIdentifies(f, when);
  }
  bool holdsTemplate(int finger) {
    for (const auto& slot : stack_.sim->state().flash.slots)
      if (slot.used && slot.finger == FingerName(finger)) return true;
    return false;
  }
  // The sensor's own flash: a template of every finger the model holds enrolled, none of any other.
  void checkTemplates(const std::string& when) {
    std::map<std::string, int> held;
    for (const auto& slot : stack_.sim->state().flash.slots)
      if (slot.used) ++held[slot.finger];
    for (int f = 0; f < kFingers; ++f) {
      const int n = held.count(FingerName(f)) ? held[FingerName(f)] : 0;
      const bool enrolled = model_.enrolled.count(f) != 0;
      if (enrolled && n == 0) {
        const Enrolment e = model_.enrolled[f];
        find(when + ": the template of " + FingerName(f) + ", enrolled as " + kIdentities[e.identity].name +
             " (subfactor " + std::to_string(e.subFactor) + "), is gone from the sensor");
      } else if (!enrolled && n > 0) {
        find(when + ": the sensor holds a template of " + FingerName(f) + ", of which no enrolment stands");
      } else if (n > 1) {
        find(when + ": the sensor holds " + std::to_string(n) + " templates of " + FingerName(f));
      }
    }
  }
  // After an open: each record of the main file pairs with a template of its key (the subfactor and
  // the identity bytes as the record holds them, plain or as the SHA-256 the sensor shows), and
  // there are as many records as templates.
  void checkRecordsAgree(const std::string& when) {
    const Bytes file = root_.get(kMainFile);
    std::vector<Bytes> records;
    if (file.size() >= kHeaderSize) {
      const size_t header = file[7] | file[8] << 8;
      const size_t count = file[5] | file[6] << 8;
      for (size_t i = 0; i < count && header + (i + 1) * kRecordSize <= file.size(); ++i)
        records.emplace_back(file.begin() + header + i * kRecordSize, file.begin() + header + (i + 1) * kRecordSize);
    }
    size_t used = 0;
    std::vector<std::array<uint8_t, 33>> keys;
    for (const auto& slot : stack_.sim->state().flash.slots) {
      if (!slot.used) continue;
      ++used;
      std::array<uint8_t, 33> plain{}, hashed{};
      plain[0] = hashed[0] = slot.subfactor;
      std::memcpy(plain.data() + 1, slot.identity.data(), 32);
      sdcpcli_sha256(slot.identity.data(), 32, hashed.data() + 1, 32);
      keys.push_back(plain);
      keys.push_back(hashed);
    }
    size_t inUse = 0;
    for (const Bytes& record : records) {
      if (record[19] != 1) continue;
      ++inUse;
      std::array<uint8_t, 33> key{};
      key[0] = record[21];
      std::memcpy(key.data() + 1, record.data() + 23, 32);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        find(when + ": a record of subfactor " + std::to_string(record[21]) + ", kind " + std::to_string(record[20]) +
             ", has no template");
        return;
      }
    }
    if (inUse != used)
      find(when + ": " + std::to_string(inUse) + " records for " + std::to_string(used) + " templates");
  }

  // ---- Steps ----

  void runStep(const Step& s) {
    switch (s.op) {
      case Op::Enrol: enrol(s); break;
      case Op::Delete: remove(s); break;
      case Op::IdentifyAll: identifyAll("identify every finger"); break;
      case Op::Verify: verify(s); break;
      case Op::SessionUp:
        if (!sessionUp_) {
          const harness::HostHandshake hs = harness::HostHandshake::make();
          const HRESULT connected = unit_->connectSecure(hs.connectRequest()).result;
          if (connected != S_OK) find("the secure connect failed: " + Hex(connected));
          sessionUp_ = true;
          model_.sessionUp = true;
        }
        break;
      case Op::SessionDown:
        closeUnit();
        stack_.restartDriver();
        sessionUp_ = false;
        model_.sessionUp = false;
        reopen(s, "after the driver restart", /*closeFirst=*/false);
        break;
      case Op::Reopen: reopen(s, "after the open"); break;
      case Op::OldBuild:
        platform::test::setOsProfile({.build = kOldBuild});
        model_.oldBuild = true;
        break;
      case Op::RecordBuild:
        platform::test::setOsProfile({.build = kRecordBuild});
        model_.oldBuild = false;
        break;
    }
  }

  void reopen(const Step& s, const std::string& when, bool closeFirst = true) {
    if (closeFirst) closeUnit();
    const Armed a = arm(s);
    HRESULT opened = openUnit();
    const bool hit = disarm(a, s);
    note(when + ": " + Hex(opened) + (hit ? ", the fault fired" : ""));
    if (FAILED(opened)) {
      if (!hit) {
        find(when + ": the open failed without a fault: " + Hex(opened));
        return;
      }
      // The open the fault failed; the next one must find everything as it was.
      closeUnit();
      opened = openUnit();
      if (FAILED(opened)) {
        find(when + ": the open after a failed one failed too: " + Hex(opened));
        return;
      }
    }
    checkTemplates(when);
    if (!finding_) checkRecordsAgree(when);
  }

  void enrol(const Step& s) {
    const WINBIO_IDENTITY& identity = kIdentities[s.identity].identity;
    const Model::Verdict verdict = model_.judge(s.finger, s.identity, s.subFactor);
    const Armed a = arm(s);
    platform::hosts::EnrollCommitResult r;
    // While the driver's secure session is up the framework begins with the sensor's nonce.
    r.result = sessionUp_ ? unit_->enrollBeginAuthenticated(identity, s.subFactor).result
                          : unit_->enrollBegin(identity, s.subFactor);
    bool began = SUCCEEDED(r.result);
    for (int samples = 0; SUCCEEDED(r.result) && samples < 10; ++samples) {
      simsensor::Touch touch;
      touch.finger = FingerName(s.finger);
      stack_.sim->touch(touch);
      const auto sample = unit_->enrollCapture();
      if (sample.ended) began = false;
      // A bad capture leaves the enrolment open: the service asks for the finger again.
      if (sample.result() == WINBIO_E_BAD_CAPTURE && !sample.ended && samples < 9) continue;
      if (FAILED(sample.result())) {
        r.result = sample.result();
        break;
      }
      if (sample.complete()) break;
      if (samples == 9) r.result = E_FAIL;
    }
    if (SUCCEEDED(r.result)) r = unit_->enrollCommit(identity, s.subFactor);
    const bool hit = disarm(a, s);
    if (FAILED(r.result) && began) unit_->enrollDiscard();
    note(Describe(s) + ": " + Hex(r.result) + (r.isNewTemplate ? ", new template" : "") +
         (hit ? ", the fault fired" : ""));

    const std::string what = FingerName(s.finger) + " as " + kIdentities[s.identity].name;
    const bool done = r.result == S_OK;
    switch (verdict) {
      case Model::Verdict::New:
        if (done && r.isNewTemplate) {
          model_.enrolled[s.finger] = {s.identity, s.subFactor};
        } else if (done) {
          find("the enrolment of " + what + " was answered as enrolled already, with no enrolment of the finger");
        } else if (!hit) {
          find("the enrolment of " + what + " was refused while a slot is free: " + Hex(r.result));
        }
        break;
      case Model::Verdict::Already:
        if (done && r.isNewTemplate) find("the enrolment of " + what + ", enrolled already, made a second template");
        break;
      case Model::Verdict::FingerTaken:
        if (done) {
          const Enrolment e = model_.enrolled[s.finger];
          find("the enrolment of " + what + " was answered done while the finger is enrolled as " +
               kIdentities[e.identity].name + " (subfactor " + std::to_string(e.subFactor) + ")");
        }
        break;
      case Model::Verdict::KeyTaken:
        if (done) {
          find(std::string("a second finger of ") + kIdentities[s.identity].name + ", subfactor " + std::to_string(s.subFactor) +
               ", was answered enrolled (" + FingerName(s.finger) + ")");
        }
        break;
      case Model::Verdict::Full:
        if (done && r.isNewTemplate) find("the enrolment of " + what + " was answered done with every slot taken");
        break;
    }
    if (finding_) return;
    checkIdentifies(s.finger, "after the enrolment of " + what + " (answered " + Hex(r.result) + ")");
  }

  void remove(const Step& s) {
    const std::vector<int> targets = model_.deleteTargets(s.identity, s.subFactor);
    const Armed a = arm(s);
    const HRESULT deleted = unit_->deleteRecord(kIdentities[s.identity].identity, s.subFactor);
    const bool hit = disarm(a, s);
    note(Describe(s) + ": " + Hex(deleted) + (hit ? ", the fault fired" : ""));
    const std::string what = std::string("the delete of ") + kIdentities[s.identity].name + ", subfactor " +
                             (s.subFactor == WINBIO_SUBTYPE_ANY ? "any" : std::to_string(s.subFactor));
    if (deleted == S_OK) {
      if (targets.empty()) find(what + " was answered done with nothing of it enrolled");
      for (int f : targets) model_.enrolled.erase(f);
      for (int f : targets)
        if (!finding_) checkIdentifies(f, "after " + what + " (answered done)");
      return;
    }
    if (targets.empty()) return;
    if (!hit) {
      find(what + " failed without a fault: " + Hex(deleted));
      return;
    }
    // A delete that failed either left a finger or took it; it answers failure only while the
    // sensor still holds a template of what it was to delete.
    size_t left = 0;
    for (int f : targets) {
      if (holdsTemplate(f)) {
        ++left;
      } else {
        model_.enrolled.erase(f);
      }
    }
    if (left == 0) find(what + " failed (" + Hex(deleted) + ") although no template of it is left");
    for (int f : targets)
      if (!finding_) checkIdentifies(f, "after " + what + " (answered " + Hex(deleted) + ")");
  }

  void verify(const Step& s) {
    // Verification is of accounts: account SIDs, with the secure session down (while it is up a
    // named finger of a SID is the secure identification's).
    if (sessionUp_ || kIdentities[s.identity].identity.Type != WINBIO_ID_TYPE_SID) return;
    simsensor::Touch touch;
    touch.finger = FingerName(s.finger);
    stack_.sim->touch(touch);
    const MatchResult verified = unit_->verify(kIdentities[s.identity].identity, s.subFactor);
    auto it = model_.enrolled.find(s.finger);
    const bool expected = it != model_.enrolled.end() && it->second == Enrolment{s.identity, s.subFactor};
    if (verified.match != expected)
      find("verifying " + FingerName(s.finger) + " as " + kIdentities[s.identity].name + ", subfactor " +
           std::to_string(s.subFactor) + (expected ? " did not match" : " matched") + " (" + Hex(verified.result) + ")");
  }

  Combination c_;
  WalkOptions options_;
  StateRoot root_;
  StackRig stack_;  // outlives the host
  ServiceHost host_;
  std::unique_ptr<ServicePipeline> unit_;
  std::string loadName_;
  bool sessionUp_ = false;
  Model model_;
  size_t step_ = 0;
  size_t fired_ = 0;
  std::optional<Finding> finding_;
};

// ---- Seeds and reports ----

// "N": seeds 1 to N; "a-b": a to b; "a,b,c": those.
std::vector<uint64_t> SeedsFrom(const char* variable, std::vector<uint64_t> fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == 0) return fallback;
  std::string s = text;
  std::vector<uint64_t> seeds;
  if (s.find(',') != std::string::npos) {
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) seeds.push_back(std::stoull(item));
  } else if (auto dash = s.find('-'); dash != std::string::npos) {
    for (uint64_t i = std::stoull(s.substr(0, dash)); i <= std::stoull(s.substr(dash + 1)); ++i) seeds.push_back(i);
  } else {
    for (uint64_t i = 1; i <= std::stoull(s); ++i) seeds.push_back(i);
  }
  return seeds;
}

size_t StepsFromEnvironment(size_t fallback) {
  const char* text = std::getenv("KVAMOC_WALK_STEPS");
  return text != nullptr && *text != 0 ? std::stoul(text) : fallback;
}

bool ShrinkFromEnvironment() {
  const char* text = std::getenv("KVAMOC_WALK_SHRINK");
  return text != nullptr && std::string(text) == "1";
}

std::string StepList(const std::vector<Step>& plan, size_t upTo) {
  std::ostringstream o;
  for (size_t i = 0; i < plan.size() && i <= upTo; ++i) o << "  " << (i + 1) << ". " << Describe(plan[i]) << "\n";
  if (upTo >= plan.size()) o << "  (then: identify every finger, open again, identify every finger)\n";
  return o.str();
}

// The finding's first words, which a shortened plan must reproduce.
std::string Kind(const std::string& what) {
  const auto colon = what.find(':');
  std::string head = what.substr(0, std::min(what.size(), colon == std::string::npos ? size_t{40} : colon));
  return head.substr(0, std::min(head.size(), size_t{24}));
}

// Drops steps while the walk still finds something of the same kind: the shortest list it can.
std::vector<Step> Shrink(const Combination& c, const WalkOptions& options, std::vector<Step> plan, Finding& finding) {
  plan.resize(std::min(plan.size(), finding.step + 1));
  const std::string kind = Kind(finding.what);
  for (bool shorter = true; shorter;) {
    shorter = false;
    // Each step left out, then each fault left off its step, in turn.
    for (size_t t = 2 * plan.size(); t-- > 0;) {
      if (plan.empty()) break;
      const size_t i = t % plan.size();
      std::vector<Step> trial = plan;
      if (t >= plan.size()) {
        trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (trial[i].fault.kind != FaultKind::None) {
        trial[i].fault = Fault{};
      } else {
        continue;
      }
      std::optional<Finding> again;
      {
        Walk walk(c, options);
        again = walk.run(trial);
      }
      if (again && Kind(again->what) == kind) {
        trial.resize(std::min(trial.size(), again->step + 1));
        plan = trial;
        finding = *again;
        shorter = true;
      }
    }
  }
  return plan;
}

const Combination kCombinations[] = {
    {"TarnwickMocAdapter", "Minimal", simsensor::Profile::Minimal},
    {"TarnwickMocAdapter", "SingleHostRich", simsensor::Profile::SingleHostRich},
    {"TarnwickMocAdapter", "MultiHostRich", simsensor::Profile::MultiHostRich},
    {"CorvantaMocAdapter", "Minimal", simsensor::Profile::Minimal},
    {"CorvantaMocAdapter", "SingleHostRich", simsensor::Profile::SingleHostRich},
    {"CorvantaMocAdapter", "MultiHostRich", simsensor::Profile::MultiHostRich},
    {"OskoryMocAdapter", "Minimal", simsensor::Profile::Minimal},
    {"OskoryMocAdapter", "SingleHostRich", simsensor::Profile::SingleHostRich},
    {"OskoryMocAdapter", "MultiHostRich", simsensor::Profile::MultiHostRich},
    {"MorvistaneMocAdapter", "Minimal", simsensor::Profile::Minimal},
    {"MorvistaneMocAdapter", "SingleHostRich", simsensor::Profile::SingleHostRich},
    {"MorvistaneMocAdapter", "MultiHostRich", simsensor::Profile::MultiHostRich},
};

uint64_t Salt(const Combination& c) {
  uint64_t salt = 0;
  for (const char* p : {c.adapter, c.profileName})
    for (; *p != 0; ++p) salt = salt * 131 + static_cast<unsigned char>(*p);
  return salt;
}

void PrintTo(const Combination& c, std::ostream* os) { *os << c.adapter << " on " << c.profileName; }

class EnrolmentWalkTest : public ::testing::TestWithParam<Combination> {
 protected:
  void walkSeeds(const std::vector<uint64_t>& seeds, bool withFaults) {
    const Combination& c = GetParam();
    WalkOptions options;
    options.faults = withFaults;
    options.steps = StepsFromEnvironment(withFaults ? 30 : 40);
    options.entrySize = c.profile == simsensor::Profile::MultiHostRich ? kLongEntry : kShortEntry;
    if (const char* leaveOut = std::getenv("KVAMOC_WALK_LEAVE_OUT")) {
      options.withOldBuilds = std::strstr(leaveOut, "old-build") == nullptr;
      options.withSessions = std::strstr(leaveOut, "session") == nullptr;
      std::printf("[ walk     ] leaving out:%s%s\n", options.withOldBuilds ? "" : " builds below 26100",
                  options.withSessions ? "" : " secure sessions");
    }
    size_t walks = 0, fired = 0;
    std::vector<uint64_t> failing;
    for (uint64_t seed : seeds) {
      const std::vector<Step> plan = PlanWalk(seed, Salt(c), options);
      std::optional<Finding> finding;
      size_t hits = 0;
      const bool failedBefore = HasFailure();
      {
        Walk walk(c, options);
        finding = walk.run(plan, &hits);
      }
      ++walks;
      fired += hits;
      if (!finding && HasFailure() && !failedBefore) {
        // A runtime check of the stand-in failed during the walk: its seed and steps.
        failing.push_back(seed);
        ADD_FAILURE() << c.adapter << " on the " << c.profileName << " sensor, " << (withFaults ? "one-fault " : "")
                      << "walk seed " << seed << ": a check failed during the walk\nsteps:\n"
                      << StepList(plan, plan.size());
      }
      if (!finding) continue;
      failing.push_back(seed);
      std::vector<Step> shown = plan;
      if (ShrinkFromEnvironment()) shown = Shrink(c, options, plan, *finding);
      ADD_FAILURE() << c.adapter << " on the " << c.profileName << " sensor, " << (withFaults ? "one-fault " : "")
                    << "walk seed " << seed << ", step " << (finding->step + 1) << ": " << finding->what
                    << "\nsteps" << (ShrinkFromEnvironment() ? " (shortened)" : "") << ":\n"
                    << StepList(shown, finding->step);
    }
    std::ostringstream summary;
    summary << walks << " walks of " << options.steps << " steps, " << failing.size() << " with a finding";
    if (withFaults) summary << ", " << fired << " faults fired";
    if (!failing.empty()) {
      summary << "; failing seeds:";
      for (uint64_t s : failing) summary << " " << s;
    }
    RecordProperty("walks", summary.str());
    std::printf("[ walk     ] %s on %s: %s\n", c.adapter, c.profileName, summary.str().c_str());
  }
};

// Fixed seeds in every run; KVAMOC_WALK_SEEDS for more.
TEST_P(EnrolmentWalkTest, EveryAnswerHolds) { walkSeeds(SeedsFrom("KVAMOC_WALK_SEEDS", {1, 2}), false); }

// One fault on most steps that touch the database or the template store; only that step may fail.
TEST_P(EnrolmentWalkTest, OneFaultFailsOnlyItsStep) {
  walkSeeds(SeedsFrom("KVAMOC_WALK_FAULT_SEEDS", {1}), true);
}

INSTANTIATE_TEST_SUITE_P(EditionsAndProfiles, EnrolmentWalkTest, ::testing::ValuesIn(kCombinations),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                           std::string name = info.param.adapter;
                           name = name.substr(0, name.find("Moc"));
                           return name + "_" + info.param.profileName;
                         });

}  // namespace
