// Enrolments through the whole stack (the service host, the Oskory adapter, its driver edition and
// the simulated sensor) against a single failed, refused or short read: a probe or read of a
// database file that fails for another reason than "not there", a template list cut short, a
// delete whose slot list cannot be read or whose slot deletion is refused, a commit the sensor
// refuses. After the fault and one good open, every enrolment reported committed is still found
// by QueryBySubject and by identify, and a delete or commit answered S_OK is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <errno.h>

#include "DatabaseFixtures.h"
#include "DatabaseLayout.h"
#include "MocIoctl.h"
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

// Win32 errors the stand-in's headers do not name: a file opened by another process without
// sharing, and a device I/O error.
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kIoDeviceError = 1117;
constexpr DWORD kDiskFull = 112;

using platform::hosts::MatchResult;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;
using platform::hosts::StoredRecord;
using platform::test::faults;
using platform::test::FaultRule;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;

constexpr char kAdapter[] = "OskoryMocAdapter.dll";
const std::string kFolder = "C:\\Windows\\System32\\WinBioDatabase\\";
const std::string kMainFile = kFolder + MAIN_DATABASE_FILE_NAME;
const std::string kLegacyMainFile = kFolder + LEGACY_MAIN_FILE_NAME;
const std::string kLegacyOldFile = kFolder + LEGACY_OLD_FILE_NAME;
// Where a delete keeps the file as it read it while the delete may be undone.
const std::string kKeptFile = kMainFile + ".kpt";
constexpr uint16_t kTemplateListCommand = 0x0E45;
constexpr uint16_t kDeleteTemplateCommand = 0x0F05;
constexpr uint16_t kEnrollCommitCommand = 0x2185;
constexpr uint16_t kSecureEnrollCommitCommand = 0x0A85;
constexpr uint8_t kBulkIn = 0x81;
constexpr UCHAR kSubFactor = 2;
constexpr size_t kSlots = 10;
constexpr size_t kShortEntry = 35;
constexpr size_t kLongEntry = 52;
constexpr size_t kRecordSize = 1024;
constexpr size_t kHeaderSize = 29;
// More file calls than any open or create makes; a sweep that reaches it has not ended.
constexpr uint64_t kMostFileCalls = 60;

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

// Short SIDs, fewer bytes than a GUID's 16 or as many: S-1-5-rid (12 bytes) and S-1-5-32-rid
// (16 bytes).
WINBIO_IDENTITY ShortSid(uint8_t rid, bool builtInDomain) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  const uint8_t head[8] = {1, static_cast<uint8_t>(builtInDomain ? 2 : 1), 0, 0, 0, 0, 0, 5};
  std::memcpy(id.Value.AccountSid.Data, head, sizeof head);
  size_t at = sizeof head;
  if (builtInDomain) {
    id.Value.AccountSid.Data[at] = 32;
    at += 4;
  }
  id.Value.AccountSid.Data[at] = rid;
  id.Value.AccountSid.Data[at + 1] = 2;
  id.Value.AccountSid.Size = static_cast<ULONG>(at + 4);
  return id;
}

// Identify hands a SID back in the 28 bytes of the sensor's identity field, zero-padded.
bool SameSid(const WINBIO_IDENTITY& found, const WINBIO_IDENTITY& enrolled) {
  if (found.Type != WINBIO_ID_TYPE_SID || enrolled.Type != WINBIO_ID_TYPE_SID) return false;
  const ULONG size = enrolled.Value.AccountSid.Size;
  if (found.Value.AccountSid.Size < size) return false;
  for (ULONG i = size; i < found.Value.AccountSid.Size; ++i)
    if (found.Value.AccountSid.Data[i] != 0) return false;
  return std::memcmp(found.Value.AccountSid.Data, enrolled.Value.AccountSid.Data, size) == 0;
}

// Identify names a template in the 28 bytes of an account SID, or as a secure identifier when the
// last four of its 32 bytes are not zero: the identity's sensor form.
bool IdentifiesAs(const WINBIO_IDENTITY& found, const WINBIO_IDENTITY& enrolled) {
  if (enrolled.Type == WINBIO_ID_TYPE_SID && found.Type == WINBIO_ID_TYPE_SID) return SameSid(found, enrolled);
  const auto form = SensorForm(enrolled);
  if (found.Type == WINBIO_ID_TYPE_SECURE_ID) return std::memcmp(found.Value.SecureId, form.data(), form.size()) == 0;
  return found.Type == WINBIO_ID_TYPE_SID && found.Value.AccountSid.Size == 28 &&
         std::memcmp(found.Value.AccountSid.Data, form.data(), 28) == 0;
}

simsensor::Touch Finger(const std::string& name) {
  simsensor::Touch touch;
  touch.finger = name;
  return touch;
}

struct Person {
  std::string name;
  WINBIO_IDENTITY identity;
  UCHAR subFactor = kSubFactor;
};

const Person kAlice{"alice right index", AccountSid(0xE9)};
const Person kBob{"bob left thumb", AccountSid(0xEA)};
const Person kCarol{"carol right thumb", AccountSid(0xEB)};
const Person kGwen{"gwen left ring", TemplateGuid(0x17)};
const Person kDave{"dave right little", Wildcard()};
const Person kErin{"erin left index", Wildcard()};
const Person kSam{"sam right middle", SecureIdentity(0x51)};
const Person kTess{"tess left middle", SecureIdentity(0x93)};

// The main file's records, 1024 bytes each.
std::vector<Bytes> RecordsOf(const Bytes& file) {
  std::vector<Bytes> out;
  if (file.size() < kHeaderSize) return out;
  const size_t header = file[7] | file[8] << 8;
  const size_t count = file[5] | file[6] << 8;
  for (size_t i = 0; i < count && header + (i + 1) * kRecordSize <= file.size(); ++i)
    out.emplace_back(file.begin() + header + i * kRecordSize, file.begin() + header + (i + 1) * kRecordSize);
  return out;
}

Bytes MainFile(const std::vector<Bytes>& records) {
  fixtures::MainFile file;
  file.records = records;
  return fixtures::Build(file);
}

// A record in the oldest file's bare form: its 124 bytes from InUse on.
Bytes LegacyForm(const Bytes& record) { return Bytes(record.begin() + 19, record.begin() + 19 + 124); }

class EnrolmentKeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();
    platform::test::consoleSession().reset();
    platform::test::clearTraces();
  }
  void TearDown() override {
    faults().clear();
    if (stack.device != nullptr) stack.device->usbPort()->faults().clear();
    if (stack.sim) stack.sim->faults().clear();
    unit.reset();
    host.unload();
  }

  void start(simsensor::SimConfig config = {}, const std::string& adapter = "OskoryMocAdapter") {
    config.slotCount = kSlots;
    config.samplesPerEnrollment = 3;
    stack.start(config);
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(adapter), adapter + ".dll"), S_OK);
  }
  // A unit attached and its database opened the service's way (open, and create on "cannot
  // find"); initialised and activated when the open succeeded. `beforeOpen` runs between the
  // attach and the open. The open's answer.
  HRESULT openUnit(const std::function<void()>& beforeOpen = nullptr) {
    unit = host.openPipeline();
    EXPECT_NE(unit, nullptr);
    if (unit == nullptr) return E_FAIL;
    EXPECT_TRUE(unit->attach().ok());
    if (beforeOpen) beforeOpen();
    const HRESULT result = unit->openDatabase();
    if (SUCCEEDED(result)) {
      EXPECT_TRUE(unit->pipelineInit().ok());
      EXPECT_TRUE(unit->activate().ok());
    }
    return result;
  }
  void closeUnit() {
    unit->teardown();
    unit.reset();
  }
  // A whole enrolment of the person's finger; the commit's answer (the begin's failure, if any).
  HRESULT enroll(const Person& person) { return enrollWhole(person).result; }
  // The samples of an enrolment of the person's finger, up to the commit; the begin's or a
  // sample's failure, or S_OK when the enrolment is complete.
  HRESULT enrollSamples(const Person& person) {
    // While the driver's secure session is up the framework begins with the sensor's nonce.
    HRESULT begin = sessionIsUp ? unit->enrollBeginAuthenticated(person.identity, person.subFactor).result
                                : unit->enrollBegin(person.identity, person.subFactor);
    if (FAILED(begin)) return begin;
    for (int samples = 0; samples < 10; ++samples) {
      stack.sim->touch(Finger(person.name));
      auto sample = unit->enrollCapture();
      if (FAILED(sample.result())) return sample.result();
      if (sample.complete()) return S_OK;
    }
    return E_FAIL;
  }
  // A whole enrolment and its commit as the service answers it.
  platform::hosts::EnrollCommitResult enrollWhole(const Person& person) {
    platform::hosts::EnrollCommitResult r;
    r.result = enrollSamples(person);
    if (SUCCEEDED(r.result)) r = unit->enrollCommit(person.identity, person.subFactor);
    return r;
  }
  // Every record of the database (the wildcard lists every account SID and GUID record, wildcard
  // records included).
  size_t allRecords() {
    std::vector<StoredRecord> found;
    EXPECT_EQ(unit->records(Wildcard(), WINBIO_SUBTYPE_ANY, found), S_OK);
    return found.size();
  }
  // Whether the person's finger identifies as the person; an identification that names another
  // template fails the test.
  bool identifies(const Person& person) {
    MatchResult id = identify(person);
    if (id.result == WINBIO_E_UNKNOWN_ID) return false;
    EXPECT_EQ(id.result, S_OK) << person.name;
    EXPECT_TRUE(IdentifiesAs(id.identity, person.identity)) << person.name;
    return id.result == S_OK;
  }
  // The records agree with the sensor: one record for each template, and each person named has a
  // record exactly when the finger identifies (wildcard enrolments are counted in the total only).
  void expectRecordsAgree(const std::vector<Person>& people, const std::string& when) {
    EXPECT_EQ(allRecords(), usedSlots()) << when << ": one record for each template";
    for (const Person& person : people) {
      const bool identified = identifies(person);
      if (person.identity.Type != WINBIO_ID_TYPE_WILDCARD) {
        EXPECT_EQ(recordsOf(person), identified ? 1u : 0u) << when << ": " << person.name;
      }
    }
  }
  // The person's finger enrolled again without a restart, as a new template with its record; the
  // records then agree with the sensor, and the next open keeps `kept`, one record for each
  // template.
  void expectEnrolledAgainAndKept(const Person& person, const std::vector<Person>& kept) {
    const auto again = enrollWhole(person);
    EXPECT_EQ(again.result, S_OK) << std::hex << again.result;
    EXPECT_TRUE(again.isNewTemplate) << "enrolled as a new template, with its record";
    expectRecordsAgree(kept, "after the second enrolment");
    closeUnit();
    expectKeptAfterAGoodOpen(kept, "the open after");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), kept.size()) << "one record for each template";
  }
  // An identification, and the driver's follow-up of its outcome (a report to the sensor, the wait
  // for the finger to lift) waited for: the sensor exchanges of the next step are that step's own.
  MatchResult identify(const Person& person) {
    // Only a secure identification names a secure identifier: the session comes up for it.
    if (person.identity.Type == WINBIO_ID_TYPE_SECURE_ID && !sessionIsUp) sessionUp();
    const size_t followUps = driverTraces("failed matches");
    stack.sim->touch(Finger(person.name));
    // While the driver's secure session is up the framework identifies with a nonce.
    MatchResult result = sessionIsUp ? unit->identifyAuthenticated(harness::HostHandshake::make().nonce).match
                                     : unit->identify();
    if (result.result == S_OK || result.result == WINBIO_E_UNKNOWN_ID) {
      EXPECT_TRUE(platform::test::runUntil([&] { return driverTraces("failed matches") > followUps; }, 5000))
          << "the driver's follow-up of the match outcome";
    }
    return result;
  }
  size_t driverTraces(const std::string& text) {
    return platform::test::traces(platform::test::TraceFilter().inModule("KvaMocWbdi.dll").containing(text)).size();
  }
  size_t adapterTraces(const std::string& text) {
    return platform::test::traces(platform::test::TraceFilter().inModule(kAdapter).containing(text)).size();
  }
  size_t recordsOf(const Person& person) {
    if (sessionIsUp) return fileRecordsOf(person);
    std::vector<StoredRecord> found;
    EXPECT_EQ(unit->records(person.identity, person.subFactor, found), S_OK);
    return found.size();
  }
  // The person's record is there (for a named identity) and the finger identifies the person.
  void expectFound(const Person& person, const std::string& when) {
    if (person.identity.Type != WINBIO_ID_TYPE_WILDCARD) {
      EXPECT_EQ(recordsOf(person), 1u) << when << ": " << person.name << "'s record";
    }
    MatchResult id = identify(person);
    EXPECT_EQ(id.result, S_OK) << when << ": " << person.name << " identified";
    EXPECT_TRUE(IdentifiesAs(id.identity, person.identity)) << when << ": " << person.name << " identified";
  }
  // After one good open every person's enrolment is there: the record and the identification.
  void expectKeptAfterAGoodOpen(const std::vector<Person>& people, const std::string& when) {
    ASSERT_EQ(openUnit(), S_OK) << when;
    for (const Person& person : people) expectFound(person, when);
    closeUnit();
  }
  size_t usedSlots() {
    size_t n = 0;
    for (const auto& slot : stack.sim->state().flash.slots) n += slot.used ? 1 : 0;
    return n;
  }
  uint32_t databaseVersion() {
    std::vector<uint8_t> out(5);
    EXPECT_TRUE(stack.request(IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, out));
    return out.size() == 5 ? out[1] | out[2] << 8 | out[3] << 16 | static_cast<uint32_t>(out[4]) << 24 : 0xFFFFFFFF;
  }
  void setDatabaseVersion(uint8_t version) {
    std::vector<uint8_t> out(5);
    EXPECT_TRUE(stack.request(IOCTL_MOC_DATABASE_VERSION, {0, version, 0, 0, 0}, out));
  }
  platform::usb::UsbFaultInjector& usbFaults() { return stack.device->usbPort()->faults(); }
  // The driver's secure session brought up through the unit, as the framework connects.
  void sessionUp() {
    const harness::HostHandshake hs = harness::HostHandshake::make();
    ASSERT_EQ(unit->connectSecure(hs.connectRequest()).result, S_OK);
    sessionIsUp = true;
  }
  // The driver restarted, which ends its secure session, and the unit opened again.
  void sessionDown() {
    closeUnit();
    stack.restartDriver();
    sessionIsUp = false;
    ASSERT_EQ(openUnit(), S_OK);
  }
  // The main file's records of the person's identity and subfactor, read from the file itself (a
  // query of a SID answers differently while the secure session is up). A secure identifier
  // counts in its own form and as its SHA-256.
  size_t fileRecordsOf(const Person& person) {
    const auto form = SensorForm(person.identity);
    std::array<uint8_t, 32> hash{};
    sdcpcli_sha256(form.data(), form.size(), hash.data(), hash.size());
    const uint8_t kind = person.identity.Type == WINBIO_ID_TYPE_SECURE_ID ? 1 : person.identity.Type == WINBIO_ID_TYPE_GUID ? 2 : 0;
    size_t n = 0;
    for (const Bytes& record : RecordsOf(root.get(kMainFile))) {
      if (record[19] != 1 || record[20] != kind || record[21] != person.subFactor) continue;
      if (std::memcmp(record.data() + 23, form.data(), 32) == 0 ||
          (kind == 1 && std::memcmp(record.data() + 23, hash.data(), 32) == 0))
        ++n;
    }
    return n;
  }
  // A sensor without templates, an empty database and a driver started afresh (its secure session
  // down); the unit opened on them.
  void startOver() {
    if (unit != nullptr) closeUnit();
    stack.sim->editState([](simsensor::SimState& st) {
      for (auto& slot : st.flash.slots) slot = simsensor::TemplateSlot{};
    });
    root.put(kMainFile, MainFile({}));
    stack.restartDriver();
    sessionIsUp = false;
    ASSERT_EQ(openUnit(), S_OK);
  }
  // The people enrolled on the started stack after a start over, in this order, and the unit closed
  // again.
  void enrolAfresh(const std::vector<Person>& people) {
    startOver();
    for (const Person& person : people) ASSERT_EQ(enroll(person), S_OK) << person.name;
    closeUnit();
    ASSERT_EQ(usedSlots(), people.size());
  }
  // The same finger under another identity or subfactor.
  static Person FingerOf(const Person& person, const WINBIO_IDENTITY& identity, UCHAR subFactor = kSubFactor) {
    return {person.name, identity, subFactor};
  }
  // The people enrolled on a fresh stack, in this order, and the unit closed again.
  void enrolAll(const std::vector<Person>& people) {
    start();
    ASSERT_EQ(openUnit(), S_OK);
    for (const Person& person : people) ASSERT_EQ(enroll(person), S_OK) << person.name;
    closeUnit();
    ASSERT_EQ(usedSlots(), people.size());
  }

  StateRoot root;
  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
  bool sessionIsUp = false;  // the driver's secure session, up from a connect until a restart
};

// A probe of the main file that fails for another reason than "not there" fails the open with
// its code; the service creates nothing, and no slot or record goes.
TEST_F(EnrolmentKeepingTest, AFailedProbeOfTheMainFileIsNoMissingFile) {
  enrolAll({kAlice, kBob});
  const Bytes before = root.get(kMainFile);
  for (DWORD error : std::vector<DWORD>{ERROR_ACCESS_DENIED, kSharingViolation, ERROR_NOT_READY}) {
    SCOPED_TRACE(error);
    // The open's probe and the probe of the create that would follow it.
    faults().arm("GetFileAttributesExW", FaultRule::times(2), error, kAdapter);
    EXPECT_EQ(openUnit(), HRESULT_FROM_WIN32(error));
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    closeUnit();
    EXPECT_EQ(root.get(kMainFile), before) << "the database is not replaced";
    EXPECT_EQ(usedSlots(), 2u) << "no slot is deleted";
    expectKeptAfterAGoodOpen({kAlice, kBob}, "after the failed probes");
  }
}

// In a migrating open, a read of the older main-layout file that is refused (a sharing violation
// comes back as EACCES) fails the open before anything is reconciled or recorded; the next open
// merges the file.
TEST_F(EnrolmentKeepingTest, ARefusedReadOfAnOlderFileIsNoMissingFile) {
  enrolAll({kAlice, kBob});
  const std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
  ASSERT_EQ(records.size(), 2u);
  // Bob's record is only in the older main-layout file, which no open has merged yet.
  root.put(kMainFile, MainFile({records[0]}));
  root.put(kLegacyMainFile, MainFile({records[1]}));
  setDatabaseVersion(0);
  for (int error : {EACCES, EIO}) {
    SCOPED_TRACE(error);
    // The first file the open reads is the older main-layout file (the oldest file is absent).
    faults().arm("_fsopen", FaultRule::nth(1), error, kAdapter);
    EXPECT_TRUE(FAILED(openUnit()));
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    closeUnit();
    EXPECT_EQ(usedSlots(), 2u) << "bob's slot stays";
    EXPECT_EQ(databaseVersion(), 0u) << "the older files are still to be merged";
    EXPECT_EQ(root.get(kMainFile), MainFile({records[0]}));
  }
  expectKeptAfterAGoodOpen({kAlice, kBob}, "after the refused read");
  EXPECT_EQ(databaseVersion(), 3u);
  EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u) << "bob's record is in the main file now";
  expectKeptAfterAGoodOpen({kAlice, kBob}, "the open after");
}

// A template list cut short on the bulk IN (a short packet ends the transfer with success) is a
// failed read: the open writes nothing and records nothing, and no record is dropped for the
// slots it left out.
TEST_F(EnrolmentKeepingTest, AShortTemplateListAtOpenDropsNothing) {
  enrolAll({kAlice, kBob, kCarol});
  const Bytes before = root.get(kMainFile);
  const uint32_t version = databaseVersion();
  // The open's only sensor exchange is the template list: its data phase is the first bulk IN.
  EXPECT_EQ(openUnit([&] {
              usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(1),
                              UsbFaultAction::truncateTo(kShortEntry));
            }),
            S_OK)
      << "an open without a slot list keeps the file as it is";
  EXPECT_FALSE(usbFaults().log().empty());
  EXPECT_EQ(adapterTraces("slot list: 0xEF02000D"), 1u) << "the list came short";
  usbFaults().clear();
  closeUnit();
  EXPECT_EQ(root.get(kMainFile), before) << "no record is dropped";
  EXPECT_EQ(usedSlots(), 3u);
  EXPECT_EQ(databaseVersion(), version);
  expectKeptAfterAGoodOpen({kAlice, kBob, kCarol}, "after the short list");
  EXPECT_EQ(usedSlots(), 3u);
}

// A delete whose slot-list read fails (refused, a failed transfer, a reply cut short) fails with
// that read's code and keeps the record and the slot: the finger still identifies its owner, and
// that is what the caller is told. The next delete reads the list again and is done.
TEST_F(EnrolmentKeepingTest, ADeleteWhoseSlotListCannotBeReadIsNotDone) {
  enrolAll({kAlice, kBob});
  struct Case {
    const char* name;
    std::function<void()> arm;
  } cases[] = {
      {"refused", [&] { stack.sim->faults().command(kTemplateListCommand).refuse(0x03).times(1); }},
      {"failed transfer",
       [&] {
         usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(1), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
       }},
      {"cut short",
       [&] {
         usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(1),
                         UsbFaultAction::truncateTo(3 * kShortEntry));
       }},
  };
  ASSERT_EQ(openUnit(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit->clearContexts();  // a delete reads the slot list first after a reset
    c.arm();
    const HRESULT result = unit->deleteRecord(kAlice.identity, kSubFactor);
    EXPECT_EQ(static_cast<ULONG>(result) >> 16, 0xEF02u) << std::hex << result;
    if (std::string(c.name) == "cut short") {
      EXPECT_EQ(result, static_cast<HRESULT>(0xEF02000D)) << "the list came short";
    }
    stack.sim->faults().clear();
    usbFaults().clear();
    EXPECT_EQ(usedSlots(), 2u);
    expectFound(kAlice, c.name);
  }
  unit->clearContexts();
  ASSERT_EQ(unit->deleteRecord(kAlice.identity, kSubFactor), S_OK);
  EXPECT_EQ(recordsOf(kAlice), 0u);
  EXPECT_EQ(identify(kAlice).result, WINBIO_E_UNKNOWN_ID) << "a delete answered S_OK is done";
  expectFound(kBob, "after the delete");
  closeUnit();
  expectKeptAfterAGoodOpen({kBob}, "the open after");
}

// A slot deletion the sensor refuses, and refuses again when it is sent once more, fails the
// delete with its answer; the record lists stay as the file holds them, so a query finds the
// record whose finger still identifies. Refused only once, the deletion sent again is done.
TEST_F(EnrolmentKeepingTest, ARefusedSlotDeletionLeavesTheRecordsAsTheFileHoldsThem) {
  enrolAll({kAlice, kCarol});
  const Bytes before = root.get(kMainFile);
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(recordsOf(kCarol), 1u) << "the query reads the file once";
  stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(2);
  EXPECT_EQ(static_cast<ULONG>(unit->deleteRecord(kCarol.identity, kSubFactor)) >> 16, 0xEF01u);
  stack.sim->faults().clear();
  EXPECT_EQ(root.get(kMainFile), before);
  expectFound(kCarol, "after the refused deletion");
  expectFound(kAlice, "after the refused deletion");
  closeUnit();
  expectKeptAfterAGoodOpen({kAlice, kCarol}, "the open after");
  ASSERT_EQ(openUnit(), S_OK);
  stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(1);
  EXPECT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK);
  stack.sim->faults().clear();
  EXPECT_EQ(usedSlots(), 1u);
  expectRecordsAgree({kAlice, kCarol}, "after the deletion sent again");
  closeUnit();
}

// A copy of the database someone keeps beside it under the usual name of a hand-made backup (the
// file's name followed by ".bak") is theirs: no open or delete (done, or refused and undone)
// removes or changes it, and none reads it as the database.
TEST_F(EnrolmentKeepingTest, ABackupCopyBesideTheDatabaseIsNeverTakenForTheKeptFile) {
  enrolAll({kAlice, kCarol});
  const std::string backup = kMainFile + ".bak";
  const Bytes copy = root.get(kMainFile);
  root.put(backup, copy);
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(root.get(backup), copy) << "the open leaves it";
  stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(2);
  EXPECT_TRUE(FAILED(unit->deleteRecord(kCarol.identity, kSubFactor)));
  stack.sim->faults().clear();
  EXPECT_EQ(root.get(backup), copy) << "a refused delete, undone, leaves it";
  expectFound(kCarol, "after the refused delete");
  EXPECT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK);
  EXPECT_FALSE(identifies(kCarol));
  EXPECT_EQ(root.get(backup), copy) << "a delete done leaves it";
  closeUnit();
  ASSERT_EQ(openUnit(), S_OK);
  expectFound(kAlice, "the open after");
  EXPECT_FALSE(identifies(kCarol)) << "the copy is never read as the database";
  EXPECT_EQ(recordsOf(kCarol), 0u);
  closeUnit();
  EXPECT_EQ(root.get(backup), copy);
}

// What stands at the name under which a delete keeps the file aside, left or planted: a link
// leading nowhere, a link to someone's file elsewhere, a second name of someone's file. The name
// is cleared as a kept file left behind (a link is deleted, never what it leads to): the delete is
// done, no kept file stays, and the file elsewhere is untouched.
TEST_F(EnrolmentKeepingTest, WhateverStandsAtTheKeptFilesNameNeitherBlocksADeleteNorLosesAFile) {
  namespace fs = std::filesystem;
  enrolAll({kAlice, kCarol});
  const Bytes file = root.get(kMainFile);
  const auto slots = stack.sim->state().flash.slots;
  const std::string theirs = root.host("C:\\Users\\someone\\theirs.bin");
  const std::string kept = root.host(kKeptFile);
  enum class Kind { DanglingLink, LinkToTheirs, SecondNameOfTheirs };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"a link leading nowhere", Kind::DanglingLink},
               {"a link to someone's file", Kind::LinkToTheirs},
               {"a second name of someone's file", Kind::SecondNameOfTheirs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.put(kMainFile, file);
    stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
    fs::remove_all(fs::path(theirs).parent_path());
    root.put("C:\\Users\\someone\\theirs.bin", Bytes{'t', 'h', 'e', 'i', 'r', 's'});
    fs::remove(kept);
    switch (c.kind) {
      case Kind::DanglingLink: fs::create_symlink(theirs + ".gone", kept); break;
      case Kind::LinkToTheirs: fs::create_symlink(theirs, kept); break;
      case Kind::SecondNameOfTheirs: fs::create_hard_link(theirs, kept); break;
    }
    ASSERT_EQ(openUnit(), S_OK);
    EXPECT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK) << "the name does not block the delete";
    EXPECT_FALSE(identifies(kCarol));
    expectFound(kAlice, "after the delete");
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << "no kept file stays";
    closeUnit();
    EXPECT_EQ(root.get("C:\\Users\\someone\\theirs.bin"), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}))
        << "what the name led to is untouched";
    expectKeptAfterAGoodOpen({kAlice}, "the open after");
  }
}

// A commit the sensor refuses takes the record written before it back: no record is listed for
// the finger, and the same finger is enrolled again at once.
TEST_F(EnrolmentKeepingTest, ARefusedCommitLeavesNoRecord) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  const Bytes before = root.get(kMainFile);
  stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
  const HRESULT refused = enroll(kBob);
  EXPECT_EQ(static_cast<ULONG>(refused) >> 16, 0xEE04u) << std::hex << refused;
  stack.sim->faults().clear();
  EXPECT_EQ(recordsOf(kBob), 0u) << "no record without its template";
  EXPECT_EQ(root.get(kMainFile), before);
  EXPECT_EQ(usedSlots(), 1u);
  ASSERT_EQ(enroll(kBob), S_OK) << "the same finger again";
  expectFound(kBob, "after the second enrolment");
  expectFound(kAlice, "after the second enrolment");
  closeUnit();
  expectKeptAfterAGoodOpen({kAlice, kBob}, "the open after");
}

// A commit whose answer is lost on the way back (the sensor stored the template, the status
// transfer failed) is a failed commit: the record goes again, and with it the template the
// sensor kept, so that the finger neither identifies an enrolment the caller was told failed nor
// blocks enrolling it again.
TEST_F(EnrolmentKeepingTest, ACommitWhoseAnswerIsLostLeavesNeitherRecordNorTemplate) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(unit->enrollBegin(kBob.identity, kSubFactor), S_OK);
  bool complete = false;
  for (int samples = 0; samples < 10 && !complete; ++samples) {
    stack.sim->touch(Finger(kBob.name));
    auto sample = unit->enrollCapture();
    ASSERT_TRUE(SUCCEEDED(sample.result()));
    complete = sample.complete();
  }
  ASSERT_TRUE(complete);
  // The bulk INs of the commit step: the duplicate check's reply and status, the slot list and its
  // status, then the commit's status.
  usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  const HRESULT lost = unit->enrollCommit(kBob.identity, kSubFactor).result;
  EXPECT_EQ(static_cast<ULONG>(lost) >> 16, 0xEE04u) << std::hex << lost;
  usbFaults().clear();
  EXPECT_EQ(recordsOf(kBob), 0u);
  EXPECT_EQ(usedSlots(), 1u) << "the template the sensor kept is deleted with the record";
  EXPECT_EQ(identify(kBob).result, WINBIO_E_UNKNOWN_ID);
  ASSERT_EQ(enroll(kBob), S_OK) << "the same finger again";
  expectFound(kBob, "after the second enrolment");
  closeUnit();
  expectKeptAfterAGoodOpen({kAlice, kBob}, "the open after");
}

// Account SIDs of every length keep their kind on the sensor, so that an open does not take the
// slot and the record for two different identities and delete both.
TEST_F(EnrolmentKeepingTest, ShortAndLongAccountSidsSurviveAnOpen) {
  const Person group{"dave left index", ShortSid(0x21, true)};
  const Person service{"erin right ring", ShortSid(0x13, false)};
  ASSERT_EQ(group.identity.Value.AccountSid.Size, 16u);
  ASSERT_EQ(service.identity.Value.AccountSid.Size, 12u);
  enrolAll({group, kAlice, service});
  for (const auto& slot : stack.sim->state().flash.slots) {
    if (slot.used) {
      EXPECT_EQ(slot.kind, 0) << slot.finger << ": an account SID";
    }
  }
  expectKeptAfterAGoodOpen({group, kAlice, service}, "the first open after");
  expectKeptAfterAGoodOpen({group, kAlice, service}, "the second open after");
  EXPECT_EQ(usedSlots(), 3u);
}

// Every file probe and read of an open, a migrating open and a migrating create fails in turn,
// alone (nth) and with every call after it (from), for each error: a failed open records no
// version, no slot is deleted, and after one good open every record is found.
TEST_F(EnrolmentKeepingTest, NoFailedProbeOrReadCostsAnEnrolment) {
  enrolAll({kAlice, kBob, kCarol});
  const std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
  ASSERT_EQ(records.size(), 3u);
  const auto slots = stack.sim->state().flash.slots;
  const std::vector<Person> people = {kAlice, kBob, kCarol};

  struct Scenario {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> files;
    uint8_t version;
  } scenarios[] = {
      {"open", {{kMainFile, MainFile(records)}}, 3},
      {"migrating open",
       {{kMainFile, MainFile({records[0]})},
        {kLegacyMainFile, MainFile({records[1]})},
        {kLegacyOldFile, fixtures::Bare({LegacyForm(records[2])})}},
       0},
      {"migrating create",
       {{kLegacyMainFile, MainFile({records[1]})}, {kLegacyOldFile, fixtures::Bare({LegacyForm(records[0]), LegacyForm(records[2])})}},
       0},
  };
  struct Point {
    const char* call;
    int64_t error;
  } points[] = {
      {"GetFileAttributesExW", ERROR_ACCESS_DENIED}, {"GetFileAttributesExW", kSharingViolation},
      {"GetFileAttributesExW", ERROR_NOT_READY},     {"GetFileAttributesExW", kIoDeviceError},
      {"_fsopen", EACCES},                           {"_fsopen", EIO},
  };
  auto lay = [&](const Scenario& scenario) {
    for (const std::string& path : {kMainFile, kLegacyMainFile, kLegacyOldFile})
      if (root.exists(path)) std::filesystem::remove(root.host(path));
    for (const auto& [path, bytes] : scenario.files) root.put(path, bytes);
    stack.sim->editState([&](simsensor::SimState& s) { s.flash.slots = slots; });
    setDatabaseVersion(scenario.version);
  };

  for (const Scenario& scenario : scenarios) {
    for (const Point& point : points) {
      for (bool alone : {true, false}) {
        uint64_t call = 1;
        for (; call <= kMostFileCalls; ++call) {
          const std::string run = std::string(scenario.name) + ", " + point.call + " " + std::to_string(point.error) +
                                  (alone ? " at call " : " from call ") + std::to_string(call);
          SCOPED_TRACE(run);
          lay(scenario);
          faults().arm(point.call, alone ? FaultRule::nth(call) : FaultRule::from(call), point.error, kAdapter);
          const HRESULT result = openUnit();
          const bool hit = !faults().log().empty();
          faults().clear();
          closeUnit();
          if (hit) {
            EXPECT_TRUE(FAILED(result)) << std::hex << result;
            EXPECT_EQ(databaseVersion(), scenario.version) << "a failed open records no version";
          } else {
            EXPECT_EQ(result, S_OK);
          }
          EXPECT_EQ(usedSlots(), people.size()) << "no slot is deleted";
          ASSERT_EQ(openUnit(), S_OK) << run;
          for (const Person& person : people) EXPECT_EQ(recordsOf(person), 1u) << run << ": " << person.name;
          closeUnit();
          EXPECT_EQ(databaseVersion(), 3u);
          if (!hit) break;
          if (HasFailure()) return;
        }
        EXPECT_LE(call, kMostFileCalls) << scenario.name << ": the sweep did not reach its end";
        EXPECT_GT(call, 1u) << scenario.name << ", " << point.call << ": the sweep is not empty";
      }
    }
  }
}

// Template-list replies cut to every length from 0 to one entry short: the open keeps the file,
// records no version and deletes no slot, and the next good open finds every enrolment.
TEST_F(EnrolmentKeepingTest, NoTemplateListCutShortCostsAnEnrolment) {
  enrolAll({kAlice, kBob, kCarol});
  const Bytes before = root.get(kMainFile);
  setDatabaseVersion(0);  // so that a version recorded by the open would show
  for (size_t length = 0; length < kSlots * kShortEntry; ++length) {
    SCOPED_TRACE(length);
    platform::test::clearTraces();
    EXPECT_EQ(openUnit([&] {
                usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(1),
                                UsbFaultAction::truncateTo(length));
              }),
              S_OK);
    EXPECT_FALSE(usbFaults().log().empty());
    EXPECT_EQ(adapterTraces("slot list: 0xEF02"), 1u) << "the list was not read";
    usbFaults().clear();
    closeUnit();
    EXPECT_EQ(root.get(kMainFile), before);
    EXPECT_EQ(usedSlots(), 3u);
    EXPECT_EQ(databaseVersion(), 0u);
    if (HasFailure()) return;
  }
  expectKeptAfterAGoodOpen({kAlice, kBob, kCarol}, "after every short list");
}

// The high half of a driver-client code: its class and operation.
ULONG Operation(HRESULT result) { return static_cast<ULONG>(result) >> 16; }

// A commit refused by the sensor is taken back; the same enrolment committed again is stored by
// the sensor but its answer is lost. That second take-back reads the slot list for itself and
// deletes the template the sensor kept: the finger identifies no one, has no record, and is
// enrolled again as a new template.
TEST_F(EnrolmentKeepingTest, ARetriedCommitWhoseAnswerIsLostLeavesNoTemplate) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enrollSamples(kCarol), S_OK);
  stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
  EXPECT_EQ(Operation(unit->enrollCommit(kCarol.identity, kSubFactor).result), 0xEE04u);
  stack.sim->faults().clear();
  // The bulk INs of the commit: the duplicate check's reply and status, the slot list and its
  // status, then the commit's status.
  usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(Operation(unit->enrollCommit(kCarol.identity, kSubFactor).result), 0xEE04u);
  EXPECT_FALSE(usbFaults().log().empty());
  usbFaults().clear();
  EXPECT_EQ(usedSlots(), 1u) << "the template the sensor kept is taken back";
  expectRecordsAgree({kAlice, kCarol}, "after the lost answer");
  expectEnrolledAgainAndKept(kCarol, {kAlice, kCarol});
}

// A finger the sensor holds under the same identity and subfactor while the database holds no
// record of it is not "enrolled already": enrolling it again writes the record and answers as for
// a new template, and the next open keeps the enrolment.
TEST_F(EnrolmentKeepingTest, AFingerHeldWithoutARecordIsEnrolledWithItsRecord) {
  enrolAll({kAlice, kCarol, kGwen});
  const std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(openUnit(), S_OK);
  // Carol's and Gwen's records are gone, their templates stay.
  root.put(kMainFile, MainFile({records[0]}));
  const auto carol = enrollWhole(kCarol);
  EXPECT_EQ(carol.result, S_OK);
  EXPECT_TRUE(carol.isNewTemplate);
  expectEnrolledAgainAndKept(kGwen, {kAlice, kCarol, kGwen});
  EXPECT_EQ(usedSlots(), 3u) << "the templates the sensor holds are the enrolments";
}

// The chip reports a finger enrolled under a GUID in the form of an account SID; the GUID's record
// still counts as that finger's record: enrolled again, the finger is a duplicate template as
// before, and nothing is written.
TEST_F(EnrolmentKeepingTest, AFingerEnrolledUnderAGuidIsNoFingerWithoutARecord) {
  enrolAll({kGwen});
  const Bytes before = root.get(kMainFile);
  ASSERT_EQ(openUnit(), S_OK);
  const auto again = enrollWhole(kGwen);
  EXPECT_EQ(again.result, WINBIO_E_DUPLICATE_TEMPLATE);
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(unit->enrollDiscard(), S_OK);
  EXPECT_EQ(root.get(kMainFile), before);
  EXPECT_EQ(usedSlots(), 1u);
  expectFound(kGwen, "after the second enrolment");
  closeUnit();
}

// Refused commits of the wildcard identity take back exactly the record each added, although
// another wildcard enrolment of the same finger keeps a slot whose key those records share: an
// open then holds one record for the one template, and the database takes the next enrolment.
TEST_F(EnrolmentKeepingTest, RefusedWildcardCommitsLeaveNoRecord) {
  enrolAll({kDave});
  ASSERT_EQ(openUnit(), S_OK);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(enrollSamples(kErin), S_OK);
    stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
    EXPECT_EQ(Operation(unit->enrollCommit(kErin.identity, kSubFactor).result), 0xEE04u);
    stack.sim->faults().clear();
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    EXPECT_EQ(allRecords(), 1u);
  }
  closeUnit();
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 1u) << "one record for the one template";
  EXPECT_EQ(enroll(kAlice), S_OK) << "nine of ten slots are free";
  expectFound(kAlice, "after the refused commits");
  expectFound(kDave, "after the refused commits");
  closeUnit();
}

// A wildcard commit whose answer is lost takes back the template the sensor kept (which it
// reports as a zero SID, not as the wildcard) with its record: the finger is enrolled again.
TEST_F(EnrolmentKeepingTest, AWildcardCommitWhoseAnswerIsLostCanBeEnrolledAgain) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enrollSamples(kErin), S_OK);
  usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(Operation(unit->enrollCommit(kErin.identity, kSubFactor).result), 0xEE04u);
  usbFaults().clear();
  EXPECT_EQ(usedSlots(), 1u);
  expectRecordsAgree({kAlice, kErin}, "after the lost answer");
  expectEnrolledAgainAndKept(kErin, {kAlice, kErin});
}

// A take-back whose file read or write fails once tries again and is done; one that fails every
// time leaves a record that blocks no enrolment of the finger, and the next open drops it.
TEST_F(EnrolmentKeepingTest, ATakeBackThatFailsDoesNotBlockTheFinger) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  struct Case {
    const char* name;
    bool lost;  // the commit's answer is lost (the sensor stored the template); else refused
    const char* call;
    FaultRule rule;
    int64_t error;
    bool once;
  } cases[] = {
      // The add reads the file (1) and writes its temporary file (2); the take-back reads it (3).
      {"take-back read refused", false, "_fsopen", FaultRule::nth(3), EACCES, true},
      {"take-back read fails", false, "_fsopen", FaultRule::nth(3), EIO, true},
      {"template deleted, file not replaced", true, "MoveFileExW", FaultRule::nth(2), ERROR_ACCESS_DENIED, true},
      {"every take-back read fails", false, "_fsopen", FaultRule::from(3), EIO, false},
      {"every replace fails", true, "MoveFileExW", FaultRule::from(2), ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(enrollSamples(kCarol), S_OK);
    if (c.lost) {
      usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
    } else {
      stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
    }
    faults().arm(c.call, c.rule, c.error, kAdapter);
    EXPECT_EQ(Operation(unit->enrollCommit(kCarol.identity, kSubFactor).result), 0xEE04u);
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    usbFaults().clear();
    stack.sim->faults().clear();
    EXPECT_EQ(usedSlots(), 1u);
    if (c.once) expectRecordsAgree({kAlice, kCarol}, "after the take-back");
    expectEnrolledAgainAndKept(kCarol, {kAlice, kCarol});
    ASSERT_EQ(openUnit(), S_OK);
    ASSERT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK);
  }
}

// An add or a delete whose file read fails leaves the record lists as the file holds them: the
// queries that follow answer from them, and agree with identify.
TEST_F(EnrolmentKeepingTest, AFailedReadLeavesTheRecordListsAsTheFileHoldsThem) {
  enrolAll({kAlice, kBob});
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(recordsOf(kAlice), 1u) << "the query reads the file once";
  for (int error : {EIO, EACCES}) {
    SCOPED_TRACE(error);
    faults().arm("_fsopen", FaultRule::nth(1), error, kAdapter);
    EXPECT_TRUE(FAILED(unit->deleteRecord(kBob.identity, kSubFactor)));
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    expectFound(kAlice, "after the failed delete");
    expectFound(kBob, "after the failed delete");
    ASSERT_EQ(enrollSamples(kCarol), S_OK);
    faults().arm("_fsopen", FaultRule::nth(1), error, kAdapter);
    EXPECT_TRUE(FAILED(unit->enrollCommit(kCarol.identity, kSubFactor).result));
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    expectRecordsAgree({kAlice, kBob, kCarol}, "after the failed enrolment read");
  }
  closeUnit();
  expectKeptAfterAGoodOpen({kAlice, kBob}, "the open after");
}

// A delete whose slot list comes back whole and successful but with one byte changed, at each
// position in turn, either fails or deletes: it never answers S_OK while the finger still
// identifies. Bob's enrolment is never touched.
class GarbledSlotListTest : public EnrolmentKeepingTest {
 protected:
  void sweep(simsensor::SimConfig config, const std::string& adapter, size_t entrySize) {
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kBob), S_OK);
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    size_t deleted = 0;
    for (size_t at = 0; at < kSlots * entrySize; ++at) {
      SCOPED_TRACE(at);
      stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(1),
                                    [at](std::vector<uint8_t>& reply) {
                                      if (at < reply.size()) reply[at] ^= 0xFF;
                                    });
      const HRESULT result = unit->deleteRecord(kAlice.identity, kSubFactor);
      stack.sim->faults().clear();
      const bool identified = identifies(kAlice);
      if (result == S_OK) {
        ++deleted;
        EXPECT_FALSE(identified) << "a delete answered S_OK is done";
        EXPECT_EQ(recordsOf(kAlice), 0u);
      } else {
        EXPECT_EQ(recordsOf(kAlice), identified ? 1u : 0u) << std::hex << result;
      }
      EXPECT_EQ(usedSlots(), identified ? 2u : 1u);
      // Alice enrolled again for the next position, as she was.
      root.put(kMainFile, file);
      stack.sim->editState([&](simsensor::SimState& s) { s.flash.slots = slots; });
      if (HasFailure()) return;
    }
    EXPECT_GT(deleted, 0u);
    expectFound(kBob, "after the sweep");
    closeUnit();
  }
};

TEST_F(GarbledSlotListTest, MinimalSensorWithTheTarnwickAdapter) {
  sweep(simsensor::SimConfig::profile(simsensor::Profile::Minimal), "TarnwickMocAdapter", kShortEntry);
}
TEST_F(GarbledSlotListTest, RichSensorWithTheTarnwickAdapter) {
  sweep(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter", kShortEntry);
}
TEST_F(GarbledSlotListTest, LongEntriesWithTheCorvantaAdapter) {
  sweep(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter", kLongEntry);
}

// Two faults in one commit: a first at each step (a sensor read of the commit failing, the sensor
// refusing the commit, its answer lost, each file call failing), and a second at each call of the
// take-back that follows. After each, the same finger is enrolled again without a restart, and the
// database is opened again: every finger answered as enrolled identifies and has its record, none
// answered as not enrolled identifies, and the records agree with identify after every failed
// operation.
class DoubleFaultTest : public EnrolmentKeepingTest {
 protected:
  struct Fault {
    std::string name;
    std::function<void(uint64_t)> arm;  // armed at the k-th matching call
    std::function<bool()> hit;
    bool swept;  // tried at k = 1, 2, ... until it no longer fires; else at k = 1 only
  };
  Fault fileFault(const char* call, int64_t error) {
    return {std::string(call) + " " + std::to_string(error),
            [=](uint64_t k) { faults().arm(call, FaultRule::nth(k), error, kAdapter); },
            [] { return !faults().log().empty(); }, true};
  }
  // The k-th bulk IN after the commit's own five.
  Fault laterBulkIn(size_t before) {
    return {"take-back bulk IN",
            [this](uint64_t k) {
              usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5 + k),
                              UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
            },
            [this, before] { return usbFaults().log().size() > before; }, true};
  }
  Fault sensorRefusal(const char* name, uint16_t command, uint64_t nth) {
    return {name, [this, command, nth](uint64_t) { stack.sim->faults().command(command).refuse(0x04).nth(nth); },
            [] { return true; }, false};
  }

  void sweep(const Person& subject, const std::vector<Person>& enrolled) {
    enrolAll(enrolled);
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    std::vector<Person> people = enrolled;
    people.push_back(subject);

    const std::vector<Fault> fileFaults = {fileFault("_fsopen", EIO), fileFault("_fsopen", EACCES),
                                           fileFault("GetFileAttributesExW", ERROR_ACCESS_DENIED),
                                           fileFault("_commit", EIO),
                                           fileFault("MoveFileExW", ERROR_ACCESS_DENIED),
                                           // a replace that lands but answers failure
                                           fileFault("MoveFileExW landed", ERROR_ACCESS_DENIED)};
    struct First {
      std::string name;
      std::function<void()> arm;
      size_t bulkInFaults;  // bulk IN faults it arms
      bool takesBack;       // the commit reaches the sensor and fails there
    };
    std::vector<First> firsts = {{"no sensor fault", [] {}, 0, false},
                                 {"commit refused",
                                  [this] { stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1); }, 0,
                                  true},
                                 {"commit answer lost",
                                  [this] {
                                    usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5),
                                                    UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
                                  },
                                  1, true}};
    // The commit's own sensor reads failing: the duplicate check and the slot list.
    for (uint64_t n = 1; n <= 4; ++n) {
      firsts.push_back({"commit bulk IN " + std::to_string(n),
                        [this, n] {
                          usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(n),
                                          UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
                        },
                        1, false});
    }
    size_t runs = 0;
    for (const First& first : firsts) {
      std::vector<Fault> seconds = {{"none", [](uint64_t) {}, [] { return true; }, false}};
      if (first.takesBack) {
        seconds.insert(seconds.end(), fileFaults.begin(), fileFaults.end());
        seconds.push_back(laterBulkIn(first.bulkInFaults));
        seconds.push_back(sensorRefusal("take-back slot list refused", kTemplateListCommand, 2));
        seconds.push_back(sensorRefusal("take-back deletion refused", kDeleteTemplateCommand, 1));
      } else if (first.bulkInFaults == 0) {
        seconds.insert(seconds.end(), fileFaults.begin(), fileFaults.end());
      }
      for (const Fault& second : seconds) {
        for (uint64_t k = 1; k <= kMostFileCalls; ++k) {
          const std::string run = first.name + ", then " + second.name + " at " + std::to_string(k);
          SCOPED_TRACE(run);
          root.put(kMainFile, file);
          stack.sim->editState([&](simsensor::SimState& s) { s.flash.slots = slots; });
          ASSERT_EQ(openUnit(), S_OK);
          ASSERT_EQ(enrollSamples(subject), S_OK);
          first.arm();
          second.arm(k);
          const auto committed = unit->enrollCommit(subject.identity, kSubFactor);
          const bool hit = second.hit();
          faults().clear();
          usbFaults().clear();
          stack.sim->faults().clear();
          ++runs;
          if (committed.result == S_OK) {
            expectFound(subject, run + ": answered enrolled");
          } else {
            EXPECT_EQ(unit->enrollDiscard(), S_OK);
          }
          expectRecordsAgree(people, run + ": after the commit");
          if (committed.result != S_OK) {
            const auto again = enrollWhole(subject);
            EXPECT_EQ(again.result, S_OK) << run << std::hex << ": " << again.result;
            expectRecordsAgree(people, run + ": after the second enrolment");
          }
          closeUnit();
          ASSERT_EQ(openUnit(), S_OK);
          for (const Person& person : people) expectFound(person, run + ": after the reopen");
          EXPECT_EQ(allRecords(), usedSlots()) << run << ": after the reopen";
          closeUnit();
          if (HasFailure()) return;
          if (!second.swept || !hit) break;
        }
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
  }
};

TEST_F(DoubleFaultTest, AccountSid) { sweep(kCarol, {kAlice}); }
TEST_F(DoubleFaultTest, Guid) { sweep(kGwen, {kAlice}); }
TEST_F(DoubleFaultTest, Wildcard) { sweep(kErin, {kAlice, kDave}); }

// The driver reports a finger the chip holds as a secure identifier while its secure session is up
// and in the 28 bytes of an account SID while it is down, whatever the finger was enrolled as.
// Either way the finger is a duplicate of its enrolment with a record: enrolled again for another
// account, it is refused, nothing is written, and it still identifies its owner.
TEST_F(EnrolmentKeepingTest, AFingerIsADuplicateWhicheverFormTheDriverReportsItIn) {
  struct Case {
    const char* name;
    Person enrolled;
    bool upAtEnrolment, upAtCheck;
    WINBIO_IDENTITY other;
  } cases[] = {
      {"a SID, then a secure identifier with the session up", kAlice, false, true, kSam.identity},
      {"a secure identifier, then a SID after a driver restart", kSam, true, false, kBob.identity},
      {"a GUID, then a secure identifier with the session up", kGwen, false, true, kTess.identity},
      {"the wildcard, then a secure identifier with the session up", kDave, false, true, kTess.identity},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    if (c.upAtEnrolment) sessionUp();
    ASSERT_EQ(enroll(c.enrolled), S_OK);
    if (c.upAtCheck && !c.upAtEnrolment) sessionUp();
    if (!c.upAtCheck && c.upAtEnrolment) sessionDown();
    const Bytes before = root.get(kMainFile);
    const auto again = enrollWhole(FingerOf(c.enrolled, c.other));
    EXPECT_TRUE(FAILED(again.result)) << std::hex << again.result;
    EXPECT_FALSE(again.isNewTemplate);
    if (FAILED(again.result)) {
      EXPECT_EQ(unit->enrollDiscard(), S_OK);
    }
    EXPECT_EQ(root.get(kMainFile), before) << "nothing written";
    EXPECT_EQ(usedSlots(), 1u) << "no second template of the finger";
    EXPECT_TRUE(identifies(c.enrolled)) << "the finger still identifies its owner";
    closeUnit();
    expectKeptAfterAGoodOpen({c.enrolled}, "the open after");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 1u);
  }
}

// A commit whose answer is lost, and whose take-back cannot delete the template (the sensor
// refuses the deletion and its resend), leaves Carol's finger held without a record. Held without
// a record is true only of the identity and subfactor under which the chip holds it: enrolled as
// another account, under another subfactor, as a GUID, a secure identifier or the wildcard, the
// finger is refused and nothing is written or committed; enrolled as Carol on the same subfactor,
// the record is written for the template the chip holds.
TEST_F(EnrolmentKeepingTest, AFingerHeldWithoutARecordIsEnrolledOnlyAsTheIdentityTheChipHolds) {
  enrolAll({kAlice});
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enrollSamples(kCarol), S_OK);
  usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(2);
  EXPECT_EQ(Operation(unit->enrollCommit(kCarol.identity, kSubFactor).result), 0xEE04u);
  usbFaults().clear();
  stack.sim->faults().clear();
  EXPECT_EQ(unit->enrollDiscard(), S_OK);
  ASSERT_EQ(usedSlots(), 2u) << "the template stays";
  ASSERT_EQ(allRecords(), 1u) << "its record was taken back";
  const Bytes before = root.get(kMainFile);
  const Person others[] = {FingerOf(kCarol, kBob.identity), FingerOf(kCarol, kCarol.identity, 3),
                           FingerOf(kCarol, kGwen.identity), FingerOf(kCarol, kSam.identity),
                           FingerOf(kCarol, Wildcard())};
  for (const Person& other : others) {
    SCOPED_TRACE(testing::Message() << "identity type " << other.identity.Type << ", subfactor "
                                    << static_cast<int>(other.subFactor));
    const auto again = enrollWhole(other);
    EXPECT_TRUE(FAILED(again.result)) << std::hex << again.result;
    EXPECT_FALSE(again.isNewTemplate);
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    EXPECT_EQ(root.get(kMainFile), before) << "nothing written";
    EXPECT_EQ(usedSlots(), 2u) << "nothing committed";
  }
  const auto carol = enrollWhole(kCarol);
  EXPECT_EQ(carol.result, S_OK);
  EXPECT_EQ(usedSlots(), 2u) << "the template the chip holds is the enrolment";
  expectRecordsAgree({kAlice, kCarol}, "after Carol's enrolment");
  closeUnit();
  expectKeptAfterAGoodOpen({kAlice, kCarol}, "the open after");
}

// An add whose slot lists wrongly show an enrolled identity's slot free takes that identity's
// record for a leftover only when a second read agrees; the commit after it is refused. The
// take-back writes back the records as they were, the one taken for a leftover included: the next
// open keeps that enrolment. A GUID is never found in the commit's own list, so the add's two wrong
// lists do it; a SID needs the commit's as well. One wrong list of the add: a second read
// disagrees, and the add refuses before anything changes.
TEST_F(EnrolmentKeepingTest, ARecordTakenForALeftoverComesBackWhenTheCommitIsRefused) {
  struct Case {
    const char* name;
    Person enrolled;
    FaultRule wrongLists;
    unsigned operation;
  } cases[] = {
      {"a GUID", kGwen, FaultRule::from(2), 0xEE04u},
      {"an account SID", kBob, FaultRule::times(3), 0xEE04u},
      {"a GUID, one wrong list", kGwen, FaultRule::nth(2), Operation(WINBIO_E_DEVICE_FAILURE)},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enrolAfresh({kAlice, c.enrolled});
    ASSERT_EQ(openUnit(), S_OK);
    // Another finger of the same identity and subfactor: no duplicate on the chip.
    ASSERT_EQ(enrollSamples(FingerOf(kTess, c.enrolled.identity)), S_OK);
    stack.sim->faults().editReply(kTemplateListCommand, c.wrongLists, [](std::vector<uint8_t>& reply) {
      if (reply.size() >= 2 * kShortEntry) reply[kShortEntry] = 0;  // the second slot shows free
    });
    stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
    EXPECT_EQ(Operation(unit->enrollCommit(c.enrolled.identity, kSubFactor).result), c.operation);
    stack.sim->faults().clear();
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    expectRecordsAgree({kAlice, c.enrolled}, "after the refused commit");
    closeUnit();
    expectKeptAfterAGoodOpen({kAlice, c.enrolled}, "the open after");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u);
  }
}

// A take-back whose rewrite lands but answers failure is tried again; the second try writes the
// same records and removes nothing more, although every wildcard record of a subfactor is the same
// bytes: Dave's enrolment stays.
TEST_F(EnrolmentKeepingTest, ATakeBackTriedAgainRemovesNoOtherRecord) {
  start();
  for (const Person& subject : {kErin, kCarol}) {
    SCOPED_TRACE(subject.name);
    enrolAfresh({kAlice, kDave});
    ASSERT_EQ(openUnit(), S_OK);
    ASSERT_EQ(enrollSamples(subject), S_OK);
    stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
    // The add's replace is the first, the take-back's the second.
    faults().arm("MoveFileExW landed", FaultRule::nth(2), ERROR_ACCESS_DENIED, kAdapter);
    EXPECT_EQ(Operation(unit->enrollCommit(subject.identity, kSubFactor).result), 0xEE04u);
    EXPECT_FALSE(faults().log().empty());
    faults().clear();
    stack.sim->faults().clear();
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    EXPECT_EQ(allRecords(), 2u);
    expectRecordsAgree({kAlice, kDave}, "after the take-back");
    closeUnit();
    expectKeptAfterAGoodOpen({kAlice, kDave}, "the open after");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u);
  }
}

// Records without their templates never fill the database: wildcard records a failed take-back
// left beside one wildcard template go at the next open (one template keeps one record of its
// key), and a leftover record of an enrolment whose template is gone does not count against the
// capacity when its finger is enrolled again.
TEST_F(EnrolmentKeepingTest, RecordsWithoutTheirTemplatesDoNotFillTheDatabase) {
  enrolAll({kAlice, kDave});
  {
    std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
    ASSERT_EQ(records.size(), 2u);
    for (int i = 0; i < 8; ++i) records.push_back(records[1]);  // Dave's wildcard record, 8 more times
    root.put(kMainFile, MainFile(records));
  }
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u) << "one record for the one wildcard template";
  ASSERT_EQ(enroll(kBob), S_OK) << "seven of ten slots are free";
  expectRecordsAgree({kAlice, kDave, kBob}, "after the open");
  closeUnit();

  // Nine of ten enrolled; Carol's template is gone, her record stays, as a take-back whose every
  // file call failed leaves it.
  std::vector<Person> people = {kAlice, kBob, kCarol, kGwen};
  for (uint8_t rid = 0x40; people.size() < 9; ++rid) people.push_back({"finger " + std::to_string(rid), AccountSid(rid)});
  enrolAfresh(people);
  ASSERT_EQ(openUnit(), S_OK);
  stack.sim->editState([](simsensor::SimState& st) { st.flash.slots[2] = simsensor::TemplateSlot{}; });
  const auto again = enrollWhole(kCarol);
  EXPECT_EQ(again.result, S_OK) << std::hex << again.result;
  EXPECT_TRUE(again.isNewTemplate);
  expectRecordsAgree(people, "after Carol's enrolment");
  EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 9u) << "the leftover went once the commit stood";
  closeUnit();
  expectKeptAfterAGoodOpen(people, "the open after");
}

// On a full sensor, a template of this host without a record keeps no begin from finding a slot:
// the begin frees it, as the next open would, for the same finger or another one.
TEST_F(EnrolmentKeepingTest, ATemplateWithoutARecordDoesNotFillTheSensor) {
  std::vector<Person> people = {kAlice, kBob, kCarol};
  for (uint8_t rid = 0x40; people.size() < kSlots; ++rid) people.push_back({"finger " + std::to_string(rid), AccountSid(rid)});
  start();
  const Person kZed{"zed right ring", AccountSid(0xEC)};
  for (const Person& next : {kCarol, kZed}) {
    SCOPED_TRACE(next.name);
    enrolAfresh(people);
    ASSERT_EQ(openUnit(), S_OK);
    // Carol's record is gone, her template stays.
    std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
    records.erase(records.begin() + 2);
    root.put(kMainFile, MainFile(records));
    const auto enrolled = enrollWhole(next);
    EXPECT_EQ(enrolled.result, S_OK) << std::hex << enrolled.result;
    std::vector<Person> kept = people;
    kept.erase(kept.begin() + 2);
    kept.push_back(next);
    expectRecordsAgree(kept, "after the enrolment");
    EXPECT_EQ(usedSlots(), kSlots);
    closeUnit();
    expectKeptAfterAGoodOpen(kept, "the open after");
  }
}

// A slot list that comes back whole but garbled after its first byte does not overrule what the
// sensor answered in the same operation: a refused slot deletion counts as done only once it was
// sent again, and a take-back that finds no template where the commit went reads the list again.
class GarbledListAgainstTheSensorTest : public EnrolmentKeepingTest {
 protected:
  void run(simsensor::SimConfig config, const std::string& adapter) {
    auto garble = [](std::vector<uint8_t>& reply) {
      for (size_t i = 1; i < reply.size(); ++i) reply[i] ^= 0xFF;
    };
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    // The deletion refused once; the list read after the deletions garbled.
    stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(1);
    stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(2), garble);
    const HRESULT deleted = unit->deleteRecord(kCarol.identity, kSubFactor);
    stack.sim->faults().clear();
    if (deleted == S_OK) {
      EXPECT_EQ(identify(kCarol).result, WINBIO_E_UNKNOWN_ID) << "a delete answered S_OK is done";
    }
    expectRecordsAgree({kAlice, kCarol}, "after the delete");
    // Bob's commit stored, its answer lost; the take-back's first list garbled.
    ASSERT_EQ(enrollSamples(kBob), S_OK);
    usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(5), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
    stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(2), garble);
    EXPECT_TRUE(FAILED(unit->enrollCommit(kBob.identity, kSubFactor).result));
    usbFaults().clear();
    stack.sim->faults().clear();
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    expectRecordsAgree({kAlice, kCarol, kBob}, "after the failed commit");
    EXPECT_FALSE(identifies(kBob)) << "a commit answered failed leaves no enrolment";
    closeUnit();
  }
};

TEST_F(GarbledListAgainstTheSensorTest, MinimalSensorWithTheTarnwickAdapter) {
  run(simsensor::SimConfig::profile(simsensor::Profile::Minimal), "TarnwickMocAdapter");
}
TEST_F(GarbledListAgainstTheSensorTest, RichSensorWithTheTarnwickAdapter) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter");
}
TEST_F(GarbledListAgainstTheSensorTest, TheOskoryAdapter) { run({}, "OskoryMocAdapter"); }

// A finger enrolled under each kind of identity, with the driver's secure session up or down at
// the enrolment and at the later check, in one of three states (whole; its record taken back with
// the template kept; its template taken back with the record kept), then enrolled again: under
// the same identity and subfactor, another subfactor, and another identity of each kind. After
// each, the finger identifies only as the identity it was last answered enrolled as, that
// enrolment verifies and has one record, and the next open changes none of that and leaves one
// record for each template.
class PairingSweepTest : public EnrolmentKeepingTest {
 protected:
  enum class State { Whole, RecordTakenBack, TemplateTakenBack };

  // The wildcard's records of the subfactor, from the file.
  size_t wildcardRecords(UCHAR subFactor) {
    size_t n = 0;
    for (const Bytes& record : RecordsOf(root.get(kMainFile)))
      n += record[19] == 1 && record[20] == 0 && record[21] == subFactor && record[22] == 0 ? 1 : 0;
    return n;
  }
  // The finger identifies as `expected` (or as nobody), which has one record and verifies.
  // `held`: the template the chip still holds without a record (its take-back could not delete
  // it), which names its identity until the next open deletes it; nullptr when there is none.
  void expectEnrolledAs(const std::string& finger, const Person* expected, const Person* held, const std::string& when) {
    if (expected == nullptr) {
      MatchResult id = identify(held != nullptr ? *held : Person{finger, kBob.identity});
      if (held != nullptr && id.result == S_OK) {
        EXPECT_TRUE(IdentifiesAs(id.identity, held->identity)) << when << ": the template held without a record";
      } else {
        EXPECT_NE(id.result, S_OK) << when << ": the finger identifies nobody";
      }
      return;
    }
    MatchResult id = identify(*expected);
    EXPECT_EQ(id.result, S_OK) << when << ": the finger identifies";
    EXPECT_TRUE(id.result != S_OK || IdentifiesAs(id.identity, expected->identity)) << when << ": as the last enrolment";
    if (expected->identity.Type == WINBIO_ID_TYPE_WILDCARD) {
      EXPECT_EQ(wildcardRecords(expected->subFactor), 1u) << when << ": its record";
      return;
    }
    EXPECT_EQ(fileRecordsOf(*expected), 1u) << when << ": its record";
    if (!sessionIsUp && expected->identity.Type == WINBIO_ID_TYPE_SID) {
      stack.sim->touch(Finger(finger));
      const MatchResult verified = unit->verify(expected->identity, expected->subFactor);
      EXPECT_TRUE(verified.match) << when << std::hex << ": it verifies, 0x" << verified.result;
    }
  }

  // The sensor profile and adapter the sweep runs on (the Oskory adapter on the default sensor
  // unless a test names others).
  simsensor::SimConfig sweepConfig{};
  std::string sweepAdapter = "OskoryMocAdapter";
  // Whether the sensor keeps identities committed as secure identifiers as their SHA-256.
  bool hashesSecureCommits = false;

  void sweep(const Person& first, bool upAtEnrolment) {
    const std::vector<std::pair<const char*, Person>> seconds = {
        {"the same identity and subfactor", first},
        {"another subfactor", FingerOf(first, first.identity, 3)},
        {"an account SID", FingerOf(first, kBob.identity)},
        {"a GUID", FingerOf(first, TemplateGuid(0x18))},
        {"a secure identifier", FingerOf(first, kTess.identity)},
        {"the wildcard", FingerOf(first, Wildcard())},
    };
    start(sweepConfig, sweepAdapter);
    size_t runs = 0;
    for (bool upAtCheck : {false, true}) {
      for (State state : {State::Whole, State::RecordTakenBack, State::TemplateTakenBack}) {
        for (const auto& [secondName, second] : seconds) {
          if (second.identity.Type == first.identity.Type && secondName != seconds[0].first &&
              std::memcmp(&second.identity, &first.identity, sizeof first.identity) == 0)
            continue;  // the wildcard again: the first case
          const std::string run = std::string(secondName) + ", session " + (upAtCheck ? "up" : "down") +
                                  " at the check, first enrolment " +
                                  (state == State::Whole             ? "whole"
                                   : state == State::RecordTakenBack ? "without its record"
                                                                     : "without its template");
          SCOPED_TRACE(run);
          startOver();
          if (upAtEnrolment) sessionUp();
          ASSERT_EQ(enroll(first), S_OK);
          if (upAtCheck && !sessionIsUp) sessionUp();
          if (!upAtCheck && sessionIsUp) sessionDown();
          if (state == State::RecordTakenBack) root.put(kMainFile, MainFile({}));
          if (state == State::TemplateTakenBack)
            stack.sim->editState([](simsensor::SimState& st) {
              for (auto& slot : st.flash.slots) slot = simsensor::TemplateSlot{};
            });
          ++runs;
          const bool sameKey = second.subFactor == first.subFactor &&
                               std::memcmp(&second.identity, &first.identity, sizeof first.identity) == 0;
          const auto again = enrollWhole(second);
          if (FAILED(again.result)) {
            EXPECT_EQ(unit->enrollDiscard(), S_OK);
          }
          switch (state) {
            case State::Whole:
              // A duplicate; the service answers "enrolled already" when the chip's report names
              // the same identity and subfactor.
              EXPECT_TRUE(FAILED(again.result) || sameKey) << std::hex << again.result;
              EXPECT_FALSE(again.isNewTemplate) << "no second template of one finger";
              break;
            case State::RecordTakenBack:
              // On a hashing sensor, a secure identifier reported in account SID form with the
              // session down has lost 4 of its bytes and cannot be told from another finger's:
              // the held finger stays a duplicate, and the next open deletes its template.
              if (hashesSecureCommits && !upAtCheck && first.identity.Type == WINBIO_ID_TYPE_SECURE_ID) {
                EXPECT_TRUE(FAILED(again.result)) << std::hex << again.result;
                break;
              }
              EXPECT_EQ(SUCCEEDED(again.result), sameKey) << std::hex << again.result;
              break;
            case State::TemplateTakenBack:
              EXPECT_EQ(again.result, S_OK) << std::hex << again.result;
              break;
          }
          const Person* expected = SUCCEEDED(again.result) ? &second : state == State::Whole ? &first : nullptr;
          EXPECT_LE(usedSlots(), 1u) << "one template of the finger";
          const Person* held = state == State::RecordTakenBack && expected == nullptr ? &first : nullptr;
          expectEnrolledAs(first.name, expected, held, "after the second enrolment");
          closeUnit();
          ASSERT_EQ(openUnit(), S_OK);
          expectEnrolledAs(first.name, expected, nullptr, "after the next open");
          EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
          if (HasFailure()) return;
        }
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
  }
};

TEST_F(PairingSweepTest, AccountSidEnrolledWithTheSessionDown) { sweep(kAlice, false); }
TEST_F(PairingSweepTest, AccountSidEnrolledWithTheSessionUp) { sweep(kAlice, true); }
TEST_F(PairingSweepTest, GuidEnrolledWithTheSessionDown) { sweep(kGwen, false); }
TEST_F(PairingSweepTest, GuidEnrolledWithTheSessionUp) { sweep(kGwen, true); }
TEST_F(PairingSweepTest, SecureIdentifierEnrolledWithTheSessionDown) { sweep(kSam, false); }
TEST_F(PairingSweepTest, SecureIdentifierEnrolledWithTheSessionUp) { sweep(kSam, true); }
TEST_F(PairingSweepTest, WildcardEnrolledWithTheSessionDown) { sweep(kDave, false); }
TEST_F(PairingSweepTest, WildcardEnrolledWithTheSessionUp) { sweep(kDave, true); }

// Reviewer's cases: the step that drops an add's leftovers once the commit stands, and a leftover
// written back beside a template the take-back could not delete.
class LeftoverKeepingTest : public EnrolmentKeepingTest {
 protected:
  // Alice and Carol enrolled; the unit open; Carol's template gone from the sensor after the open,
  // her record left (a leftover).
  void carolsTemplateGone() {
    enrolAfresh({kAlice, kCarol});
    ASSERT_EQ(openUnit(), S_OK);
    stack.sim->editState([](simsensor::SimState& st) { st.flash.slots[1] = simsensor::TemplateSlot{}; });
    ASSERT_EQ(usedSlots(), 1u);
  }
};

// A commit answered S_OK stands whichever file call of the step that drops the add's leftover
// fails (the add reads the file (1), writes it (2) and replaces it (1); the step after the commit
// reads (3), writes (4) and replaces (2), and tries once more when that fails). One failure: the
// second try drops the leftover, one record for the template. Both tries failing: the leftover
// stays beside the new record until the next open, which keeps the newest of them.
TEST_F(LeftoverKeepingTest, ACommitThatStandsKeepsOneRecordWhenItsLeftoverCannotBeDropped) {
  struct Case {
    const char* name;
    const char* call;
    FaultRule rule;
    int64_t error;
    size_t carolsRecordsBeforeTheOpen;
  } cases[] = {
      {"replace refused", "MoveFileExW", FaultRule::nth(2), ERROR_ACCESS_DENIED, 1},
      {"read fails", "_fsopen", FaultRule::nth(3), EIO, 1},
      {"write fails", "_fsopen", FaultRule::nth(4), EIO, 1},
      {"flush fails", "_commit", FaultRule::nth(2), EIO, 1},
      {"replace refused at both tries", "MoveFileExW", FaultRule::from(2), ERROR_ACCESS_DENIED, 2},
      {"read fails at both tries", "_fsopen", FaultRule::from(3), EIO, 2},
      {"write fails at both tries", "_fsopen", FaultRule::from(4), EIO, 2},
      {"flush fails at both tries", "_commit", FaultRule::from(2), EIO, 2},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carolsTemplateGone();
    ASSERT_EQ(enrollSamples(kCarol), S_OK);
    faults().arm(c.call, c.rule, c.error, kAdapter);
    const auto committed = unit->enrollCommit(kCarol.identity, kSubFactor);
    faults().clear();
    ASSERT_EQ(committed.result, S_OK) << std::hex << committed.result;
    EXPECT_EQ(recordsOf(kCarol), c.carolsRecordsBeforeTheOpen) << "Carol's records for her one template";
    EXPECT_EQ(allRecords(), usedSlots() + c.carolsRecordsBeforeTheOpen - 1) << "records beside the templates";
    closeUnit();
    expectKeptAfterAGoodOpen({kAlice, kCarol}, "the open after");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u) << "one record for each template after the open";
  }
}

// Carol's template is gone and her record stays; she enrols another finger under the same
// identity and subfactor; the commit's answer is lost (the sensor stored the template) and the
// sensor refuses both deletions of the take-back. The take-back writes back Carol's old record,
// whose key is that of the template the sensor kept: a finger whose enrolment was answered failed
// must not identify as Carol after an open (before it, a template without a record identifies
// anyway: a plain identification does not look at the records).
TEST_F(LeftoverKeepingTest, AFailedEnrolmentsTemplateIsNotAdoptedByTheLeftoverItsAddKept) {
  start();
  carolsTemplateGone();
  const Person other{"carol left ring", kCarol.identity};
  ASSERT_EQ(enrollSamples(other), S_OK);
  // The bulk INs of the commit step: the duplicate check's reply and status, the commit's slot list
  // and its status, the add's slot list for Carol's leftover and its status, the second list that
  // confirms it and its status, the commit's status.
  usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(9), UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
  stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(2);
  const auto committed = unit->enrollCommit(other.identity, kSubFactor);
  usbFaults().clear();
  stack.sim->faults().clear();
  ASSERT_TRUE(FAILED(committed.result)) << std::hex << committed.result;
  EXPECT_EQ(unit->enrollDiscard(), S_OK);
  ASSERT_EQ(usedSlots(), 2u) << "the sensor kept the template of the failed commit";
  closeUnit();
  ASSERT_EQ(openUnit(), S_OK);
  EXPECT_EQ(identify(other).result, WINBIO_E_UNKNOWN_ID) << "after an open: answered failed, yet identifies";
  EXPECT_EQ(allRecords(), usedSlots());
  closeUnit();
}

// The same sweep on a sensor that keeps identities committed as secure identifiers as their
// SHA-256, with long slot entries, through the Corvanta adapter.
class HashingPairingSweepTest : public PairingSweepTest {
 protected:
  void SetUp() override {
    PairingSweepTest::SetUp();
    sweepConfig = simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich);
    sweepAdapter = "CorvantaMocAdapter";
    hashesSecureCommits = true;
  }
};
TEST_F(HashingPairingSweepTest, AccountSidEnrolledWithTheSessionDown) { sweep(kAlice, false); }
TEST_F(HashingPairingSweepTest, AccountSidEnrolledWithTheSessionUp) { sweep(kAlice, true); }
TEST_F(HashingPairingSweepTest, GuidEnrolledWithTheSessionDown) { sweep(kGwen, false); }
TEST_F(HashingPairingSweepTest, GuidEnrolledWithTheSessionUp) { sweep(kGwen, true); }
TEST_F(HashingPairingSweepTest, SecureIdentifierEnrolledWithTheSessionDown) { sweep(kSam, false); }
TEST_F(HashingPairingSweepTest, SecureIdentifierEnrolledWithTheSessionUp) { sweep(kSam, true); }
TEST_F(HashingPairingSweepTest, WildcardEnrolledWithTheSessionDown) { sweep(kDave, false); }
TEST_F(HashingPairingSweepTest, WildcardEnrolledWithTheSessionUp) { sweep(kDave, true); }

// Every comparison of a record, an identity or an account with a slot goes through one pairing,
// in every form the sensor may show the key in; nothing is deleted on one list or for another
// account; a delete finishes or is undone. Each case through the service host as an application
// would go.
class OnePairingTest : public EnrolmentKeepingTest {
 protected:
  // The hashing sensor (identities committed as secure identifiers kept as their SHA-256, long
  // entries) through the Corvanta adapter, opened.
  void startHashing() {
    start(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter");
    ASSERT_EQ(openUnit(), S_OK);
  }
  // Flips one identity byte of the entry that shows `person` in a template list reply.
  static std::function<void(std::vector<uint8_t>&)> GarbleEntryOf(const Person& person) {
    const auto form = SensorForm(person.identity);
    return [form](std::vector<uint8_t>& reply) {
      for (size_t i = 0; i + form.size() <= reply.size(); ++i)
        if (std::memcmp(reply.data() + i, form.data(), form.size()) == 0) {
          reply[i + 5] ^= 0x5A;
          return;
        }
    };
  }
};

// An account SID or GUID enrolled with the secure session up shows as its SHA-256 on a hashing
// sensor: a delete answered done, with the session up or down, leaves the finger identifying no
// one, and the next open finds neither record nor template.
TEST_F(OnePairingTest, ADeleteOnAHashingSensorFindsTheHashedTemplate) {
  startHashing();
  for (const Person& person : {kAlice, kGwen}) {
    for (bool upAtDelete : {true, false}) {
      SCOPED_TRACE(person.name + (upAtDelete ? ", session up at the delete" : ", session down at the delete"));
      startOver();
      sessionUp();
      ASSERT_EQ(enroll(person), S_OK);
      if (!upAtDelete) sessionDown();
      EXPECT_EQ(unit->deleteRecord(person.identity, person.subFactor), S_OK);
      EXPECT_EQ(usedSlots(), 0u) << "the template went with the record";
      EXPECT_FALSE(identifies(person)) << "a delete answered done no longer identifies";
      closeUnit();
      ASSERT_EQ(openUnit(), S_OK);
      EXPECT_EQ(allRecords(), 0u);
      EXPECT_FALSE(identifies(person));
    }
  }
  closeUnit();
}

// Two wildcard enrolments of one subfactor on a hashing sensor, one made with the session down and
// one with it up (plain and hashed key): both answered done, both stay through the next opens.
TEST_F(OnePairingTest, TwoWildcardEnrolmentsInBothFormsBothStay) {
  startHashing();
  ASSERT_EQ(enroll(kDave), S_OK);
  sessionUp();
  ASSERT_EQ(enroll(kErin), S_OK);
  ASSERT_EQ(usedSlots(), 2u);
  for (int open = 0; open < 2; ++open) {
    closeUnit();
    ASSERT_EQ(openUnit(), S_OK);
    EXPECT_EQ(usedSlots(), 2u) << "open " << open << " keeps both templates";
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u) << "and both records";
  }
  expectFound(kDave, "after the opens");
  expectFound(kErin, "after the opens");
  closeUnit();
}

// Builds below 26100: another person's secure enrolment replaces nothing of an enrolment answered
// done, whatever account the last query named; with one fault at the commit, the earlier enrolment
// still stands.
TEST_F(OnePairingTest, AnotherPersonsSecureEnrolmentReplacesNothingOnAnOlderBuild) {
  platform::test::setOsProfile({.build = 22631});
  struct Case {
    const char* name;
    bool commitRefused;
  } cases[] = {{"no fault", false}, {"the commit refused", true}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOver();
    ASSERT_EQ(enroll(kAlice), S_OK);  // her query leaves her SID as the account
    sessionUp();
    if (!c.commitRefused) {
      ASSERT_EQ(enroll(kTess), S_OK);
    } else {
      ASSERT_EQ(enrollSamples(kTess), S_OK);
      stack.sim->faults().command(kEnrollCommitCommand).refuse(0x04).times(1);
      stack.sim->faults().command(kSecureEnrollCommitCommand).refuse(0x04).times(1);
      EXPECT_TRUE(FAILED(unit->enrollCommit(kTess.identity, kTess.subFactor).result));
      stack.sim->faults().clear();
      EXPECT_EQ(unit->enrollDiscard(), S_OK);
    }
    expectFound(kAlice, "after the secure enrolment");
    closeUnit();
    expectKeptAfterAGoodOpen(c.commitRefused ? std::vector<Person>{kAlice} : std::vector<Person>{kAlice, kTess},
                             "the next open");
  }
  platform::test::setOsProfile({});
}

// The account purge of a SID's first query with the session up takes no secure enrolment of
// another person, even one made right after that SID's query left it as the account.
TEST_F(OnePairingTest, TheAccountPurgeTakesNoOtherPersonsEnrolment) {
  start();
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enroll(kAlice), S_OK);  // session down: her query leaves her SID as the account
  sessionUp();
  ASSERT_EQ(enroll(kSam), S_OK);
  closeUnit();
  ASSERT_EQ(openUnit(), S_OK);
  sessionUp();
  std::vector<StoredRecord> found;
  // The first query after the open, of Alice's SID on her finger, finds nothing with the session up.
  EXPECT_EQ(unit->records(kAlice.identity, kAlice.subFactor, found), S_OK);
  EXPECT_TRUE(found.empty());
  EXPECT_GE(adapterTraces("query: subfactor 2, 0 match(es)"), 1u);
  EXPECT_EQ(usedSlots(), 2u) << "Sam's template stays";
  EXPECT_EQ(fileRecordsOf(kSam), 1u) << "and his record";
  EXPECT_TRUE(identifies(kSam));
  closeUnit();
}

// A database written by an earlier version: it stored every secure enrolment under the account of
// whatever SID query last found nothing, so Sam's record names Alice's account although his
// enrolment never named it. Alice's first SID query with the session up after the open must not
// purge Sam's enrolment.
// Disabled: the file cannot tell such an account from one an enrolment named (a record carries no
// mark of the version that wrote it); the service never names an account for a secure enrolment,
// so every known account of a secure record in a file is one of these. Mending it needs a mark in
// the record or the file, or the purge left out, which is a design decision.
TEST_F(OnePairingTest, DISABLED_TheAccountPurgeTakesNoEnrolmentAnEarlierVersionStoredUnderAnotherAccount) {
  start();
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enroll(kAlice), S_OK);
  sessionUp();
  ASSERT_EQ(enroll(kSam), S_OK);
  closeUnit();
  // Sam's record as the earlier version wrote it: Alice's SID as its account.
  std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
  ASSERT_EQ(records.size(), 2u);
  const auto alice = SensorForm(kAlice.identity);
  for (Bytes& record : records) {
    if (record[20] != 1) continue;  // a secure identifier's record
    record[55] = 28;
    std::memcpy(record.data() + 56, alice.data(), 28);
  }
  root.put(kMainFile, MainFile(records));
  ASSERT_EQ(openUnit(), S_OK);
  sessionUp();
  std::vector<StoredRecord> found;
  EXPECT_EQ(unit->records(kAlice.identity, kAlice.subFactor, found), S_OK);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(usedSlots(), 2u) << "Sam's template stays";
  EXPECT_EQ(fileRecordsOf(kSam), 1u) << "and his record";
  EXPECT_TRUE(identifies(kSam));
  closeUnit();
}

// One garbled slot list deletes nothing: a full sensor's begin whose second list shows a slot
// without its record answers the database full, and an open whose list is garbled keeps every
// enrolment (the disagreement is traced).
TEST_F(OnePairingTest, OneGarbledSlotListDeletesNoEnrolment) {
  std::vector<Person> people;
  for (uint8_t i = 0; i < kSlots; ++i)
    people.push_back({"finger " + std::to_string(i), AccountSid(static_cast<uint8_t>(0x30 + i))});
  start();
  ASSERT_EQ(openUnit(), S_OK);
  for (const Person& person : people) ASSERT_EQ(enroll(person), S_OK) << person.name;
  ASSERT_EQ(usedSlots(), kSlots);
  // The begin's own list shows the sensor full; the list read to free a slot is garbled.
  stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(2), GarbleEntryOf(people[0]));
  EXPECT_EQ(unit->enrollBegin(kCarol.identity, kSubFactor), WINBIO_E_DATABASE_FULL);
  stack.sim->faults().clear();
  EXPECT_EQ(usedSlots(), kSlots) << "no enrolment's slot is freed";
  EXPECT_GE(adapterTraces("disagrees"), 1u);
  closeUnit();
  // The open's list garbled.
  stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(1), GarbleEntryOf(people[0]));
  ASSERT_EQ(openUnit(), S_OK);
  stack.sim->faults().clear();
  EXPECT_EQ(usedSlots(), kSlots);
  EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), kSlots);
  expectFound(people[0], "after the garbled open");
  closeUnit();
}

// On a sensor shared by several hosts whose slot policy deletes other hosts' slots (at an open,
// policy 1; at an identity query with the console unlocked, policy 2), one garbled list naming the
// host of an entry wrongly (a byte of its host identifier changed) at each list read of the open or
// the query deletes no enrolment of this host: a slot is deleted as another host's only when a
// second list shows the same.
class GarbledHostTest : public OnePairingTest {
 protected:
  // Flips byte `offset` of the entry that shows the person in a template list reply: 52 bytes,
  // its identity at 3 and its host identifier at 36.
  static std::function<void(std::vector<uint8_t>&)> garbleHostOf(const Person& person, size_t offset) {
    const auto form = SensorForm(person.identity);
    return [form, offset](std::vector<uint8_t>& reply) {
      for (size_t i = 3; i + form.size() <= reply.size(); ++i)
        if (std::memcmp(reply.data() + i, form.data(), form.size()) == 0) {
          if (i - 3 + offset < reply.size()) reply[i - 3 + offset] ^= 0xFF;
          return;
        }
    };
  }
  // `capability1`: capability byte 1, whose top two bits are the low bits of the slot policy.
  void run(uint8_t capability1, bool atQuery) {
    platform::test::consoleSession().setLockState(platform::test::ConsoleLockState::Unlocked);
    simsensor::SimConfig config = simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich);
    config.capability[1] = capability1;
    start(config, "CorvantaMocAdapter");
    ASSERT_EQ(openUnit(), S_OK);
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    closeUnit();
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    size_t runs = 0;
    for (size_t offset : {size_t{36}, size_t{43}, size_t{51}}) {
      for (uint64_t k = 1; k <= 3; ++k) {
        const std::string run = "entry byte " + std::to_string(offset) + " garbled in list " + std::to_string(k);
        SCOPED_TRACE(run);
        root.put(kMainFile, file);
        stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
        unit = host.openPipeline();
        ASSERT_NE(unit, nullptr);
        ASSERT_TRUE(unit->attach().ok());
        if (!atQuery)
          stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), garbleHostOf(kAlice, offset));
        HRESULT result = unit->openDatabase();
        if (SUCCEEDED(result)) {
          ASSERT_TRUE(unit->pipelineInit().ok());
          ASSERT_TRUE(unit->activate().ok());
        }
        if (atQuery) {
          ASSERT_EQ(result, S_OK);
          stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), garbleHostOf(kAlice, offset));
          std::vector<StoredRecord> found;
          result = unit->records(kBob.identity, kBob.subFactor, found);
        }
        stack.sim->faults().clear();
        ++runs;
        EXPECT_EQ(usedSlots(), 2u) << "no template of this host is deleted on one list: " << std::hex << result;
        closeUnit();
        expectKeptAfterAGoodOpen({kAlice, kCarol}, "the next open");
        if (HasFailure()) return;
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
  }
};
TEST_F(GarbledHostTest, SlotPolicyOneAtAnOpen) { run(0x79, false); }
TEST_F(GarbledHostTest, SlotPolicyTwoAtAQuery) { run(0xB9, true); }

// A delete of every enrolment (the wildcard on every subfactor) on a long-entry sensor, whose first
// slot list shows one of this host's entries with a garbled host identifier: answered done, it
// leaves no record of the enrolments it took; answered failed, it leaves every enrolment whole.
TEST_F(GarbledHostTest, ADeleteOfEverythingLeavesNoRecordOnOneGarbledList) {
  start(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter");
  ASSERT_EQ(openUnit(), S_OK);
  ASSERT_EQ(enroll(kAlice), S_OK);
  ASSERT_EQ(enroll(kCarol), S_OK);
  closeUnit();
  const Bytes file = root.get(kMainFile);
  const auto slots = stack.sim->state().flash.slots;
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE("list " + std::to_string(k) + " garbled");
    root.put(kMainFile, file);
    stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
    ASSERT_EQ(openUnit(), S_OK);
    stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), garbleHostOf(kAlice, 40));
    const HRESULT deleted = unit->deleteRecord(Wildcard(), WINBIO_SUBTYPE_ANY);
    stack.sim->faults().clear();
    if (deleted == S_OK) {
      EXPECT_EQ(usedSlots(), 0u);
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 0u) << "no record stays for a template the delete took";
      EXPECT_EQ(allRecords(), 0u) << "and none is listed";
    } else {
      EXPECT_GE(usedSlots(), 1u) << std::hex << deleted << ": a failed delete leaves a template";
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "and a record for each template";
    }
    closeUnit();
    if (HasFailure()) return;
  }
}

// An add whose file replace lands but answers failure: the commit answers failed and the file is
// written back as the add read it, so that no record stays without its template.
TEST_F(OnePairingTest, AnAddWhoseReplaceLandsButFailsLeavesNoRecord) {
  start();
  for (const Person& person : {kCarol, kTess, kErin}) {
    SCOPED_TRACE(person.name);
    enrolAfresh({kAlice});
    ASSERT_EQ(openUnit(), S_OK);
    sessionUp();
    ASSERT_EQ(enrollSamples(person), S_OK);
    faults().arm("MoveFileExW landed", FaultRule::nth(1), ERROR_ACCESS_DENIED, kAdapter);
    const auto committed = unit->enrollCommit(person.identity, person.subFactor);
    ASSERT_FALSE(faults().log().empty());
    faults().clear();
    EXPECT_TRUE(FAILED(committed.result)) << std::hex << committed.result;
    EXPECT_EQ(unit->enrollDiscard(), S_OK);
    EXPECT_EQ(usedSlots(), 1u) << "no template was committed";
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 1u) << "and no record stays for it";
    closeUnit();
    expectKeptAfterAGoodOpen({kAlice}, "the next open");
  }
  // A second fault at each file call of the writing back: the commit still answers failed, and
  // what the writing back could not undo the next open does.
  size_t runs = 0;
  for (const auto& [call, error] : std::vector<std::pair<const char*, int64_t>>{
           {"_fsopen", EIO}, {"_commit", EIO}, {"MoveFileExW", ERROR_ACCESS_DENIED}}) {
    for (uint64_t k = 1; k <= kMostFileCalls; ++k) {
      SCOPED_TRACE(std::string(call) + " at " + std::to_string(k));
      enrolAfresh({kAlice});
      ASSERT_EQ(openUnit(), S_OK);
      sessionUp();
      ASSERT_EQ(enrollSamples(kCarol), S_OK);
      faults().arm("MoveFileExW landed", FaultRule::nth(1), ERROR_ACCESS_DENIED, kAdapter);
      faults().arm(call, FaultRule::nth(k), error, kAdapter);
      const auto committed = unit->enrollCommit(kCarol.identity, kCarol.subFactor);
      const auto log = faults().log();
      faults().clear();
      ++runs;
      const bool hit = std::find(log.begin(), log.end(), std::string(call)) != log.end();
      if (committed.result == S_OK) {
        expectFound(kCarol, "answered enrolled");
      } else {
        EXPECT_EQ(unit->enrollDiscard(), S_OK);
        EXPECT_FALSE(identifies(kCarol)) << "answered failed";
      }
      closeUnit();
      ASSERT_EQ(openUnit(), S_OK);
      expectFound(kAlice, "the next open");
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
      closeUnit();
      if (HasFailure() || !hit) break;
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
}

// A delete finishes or is undone: a refused slot deletion is sent again on every entry size, and a
// record goes when, and only when, its template is gone.
class DeleteEndsTest : public OnePairingTest {
 protected:
  void run(simsensor::SimConfig config, const std::string& adapter) {
    start(config, adapter);
    const std::string module = adapter + ".dll";
    // One refusal: sent again, the delete is done.
    enrolAfresh({kAlice, kCarol});
    ASSERT_EQ(openUnit(), S_OK);
    stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).times(1);
    EXPECT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK);
    stack.sim->faults().clear();
    EXPECT_FALSE(identifies(kCarol));
    expectRecordsAgree({kAlice, kCarol}, "after one refusal");
    // Alice on two fingers, deleted on every subfactor, the second slot's deletion refused every
    // time: the first template went and its record with it; the second stays with its record.
    const Person alice3 = FingerOf({"alice left index", kAlice.identity}, kAlice.identity, 3);
    ASSERT_EQ(enroll(alice3), S_OK);
    stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).from(2);
    EXPECT_TRUE(FAILED(unit->deleteRecord(kAlice.identity, WINBIO_SUBTYPE_ANY)));
    stack.sim->faults().clear();
    EXPECT_EQ(usedSlots(), 1u);
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 1u) << "one record for the one template";
    closeUnit();
    ASSERT_EQ(openUnit(), S_OK);
    EXPECT_EQ(usedSlots(), 1u);
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 1u);
    // The file write of a delete fails: the delete is undone, the finger still identifies and keeps
    // its record; or it is done.
    enrolAfresh({kAlice, kCarol});
    ASSERT_EQ(openUnit(), S_OK);
    faults().arm("MoveFileExW", FaultRule::nth(1), ERROR_ACCESS_DENIED, module);
    const HRESULT deleted = unit->deleteRecord(kCarol.identity, kSubFactor);
    faults().clear();
    EXPECT_TRUE(FAILED(deleted));
    EXPECT_TRUE(identifies(kCarol)) << "a failed delete is undone";
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), 2u);
    closeUnit();
    expectKeptAfterAGoodOpen({kAlice, kCarol}, "after the failed write");
  }
};
TEST_F(DeleteEndsTest, ShortEntries) { run({}, "OskoryMocAdapter"); }
TEST_F(DeleteEndsTest, LongEntries) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter");
}

// The delete swept: one fault at each of its calls (each file call failing, the file kept aside or
// its removal failing, a replace that lands but answers failure, each sensor read failing, a slot
// deletion or a list refused, a list garbled), and, where a refusal sent again was refused again,
// a second fault at each file call of the undoing: the kept file put back (every deletion
// refused), or the records of the template that stays written back and, when that fails, the
// kept file put back (one of two deletions refused). After each: a delete answered done no longer
// identifies; a failed one leaves the finger identifying with its record, also after a second
// fault; after the next open every record has its template, the other enrolment is whole, the
// template that stayed keeps its record and no kept file is left; a delete then without faults is
// done.
class DeleteSweepTest : public OnePairingTest {
 protected:
  struct Fault {
    std::string name;
    std::function<void(uint64_t)> arm;  // at the k-th matching call
    std::function<bool()> hit;
    uint64_t fixed = 0;  // swept at k = 1..fixed, else until it no longer fires
  };
  void run(simsensor::SimConfig config, const std::string& adapter, bool up) {
    const std::string module = adapter + ".dll";
    auto fileFault = [&](const char* call, int64_t error) {
      return Fault{std::string(call) + " " + std::to_string(error),
                   [=](uint64_t k) { faults().arm(call, FaultRule::nth(k), error, module); },
                   [] { return !faults().log().empty(); }};
    };
    const std::vector<Fault> fileFaults = {fileFault("_fsopen", EIO), fileFault("_commit", EIO),
                                           fileFault("GetFileAttributesExW", ERROR_ACCESS_DENIED),
                                           fileFault("MoveFileExW", ERROR_ACCESS_DENIED),
                                           fileFault("MoveFileExW landed", ERROR_ACCESS_DENIED),
                                           fileFault("CreateHardLinkW", kDiskFull),
                                           fileFault("DeleteFileW", ERROR_ACCESS_DENIED)};
    std::vector<Fault> firsts = fileFaults;
    firsts.push_back({"bulk IN failed",
                      [this](uint64_t k) {
                        usbFaults().arm(UsbFaultMatch::onEndpoint(kBulkIn), FaultRule::nth(k),
                                        UsbFaultAction::fail(STATUS_UNSUCCESSFUL));
                      },
                      [this] { return !usbFaults().log().empty(); }});
    firsts.push_back({"deletion refused",
                      [this](uint64_t k) { stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).nth(k); },
                      [] { return true; }, 3});
    firsts.push_back({"slot list refused",
                      [this](uint64_t k) { stack.sim->faults().command(kTemplateListCommand).refuse(0x03).nth(k); },
                      [] { return true; }, 4});
    firsts.push_back({"slot list garbled",
                      [this](uint64_t k) {
                        stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), GarbleEntryOf(kCarol));
                      },
                      [] { return true; }, 4});
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    if (up) sessionUp();
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    closeUnit();
    size_t runs = 0;
    auto once = [&](const std::string& name, const std::function<void()>& arm, bool& hit,
                    const std::function<bool()>& fired, bool) {
      SCOPED_TRACE(name);
      std::filesystem::remove(root.host(kKeptFile));
      root.put(kMainFile, file);
      stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
      ASSERT_EQ(openUnit(), S_OK);
      arm();
      const HRESULT deleted = unit->deleteRecord(kCarol.identity, kSubFactor);
      const auto log = faults().log();
      hit = fired();
      faults().clear();
      usbFaults().clear();
      stack.sim->faults().clear();
      ++runs;
      const bool identified = identifies(kCarol);
      if (deleted == S_OK) {
        EXPECT_FALSE(identified) << "a delete answered done no longer identifies";
      } else {
        EXPECT_TRUE(identified) << std::hex << "a failed delete is undone: 0x" << deleted;
      }
      EXPECT_EQ(fileRecordsOf(kCarol), identified ? 1u : 0u) << "a record exactly while its template stays";
      if (std::find(log.begin(), log.end(), "DeleteFileW") == log.end()) {
        EXPECT_FALSE(root.exists(kKeptFile)) << "the kept file goes once the delete stands or is undone";
      }
      closeUnit();
      ASSERT_EQ(openUnit(), S_OK);
      EXPECT_FALSE(root.exists(kKeptFile)) << "an open removes a kept file left behind";
      expectFound(kAlice, "after the reopen");
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
      const bool still = identifies(kCarol);
      EXPECT_EQ(fileRecordsOf(kCarol), still ? 1u : 0u);
      if (still) {
        EXPECT_EQ(unit->deleteRecord(kCarol.identity, kSubFactor), S_OK);
      }
      EXPECT_FALSE(identifies(kCarol));
      closeUnit();
    };
    for (const Fault& first : firsts) {
      for (uint64_t k = 1; k <= (first.fixed != 0 ? first.fixed : kMostFileCalls); ++k) {
        bool hit = false;
        once(first.name + " at " + std::to_string(k), [&] { first.arm(k); }, hit, first.hit, false);
        if (HasFailure()) return;
        if (first.fixed == 0 && !hit) break;
      }
    }
    // Every deletion refused: no template went and the kept file is put back, with a second fault
    // at each file call of that.
    for (const Fault& second : fileFaults) {
      for (uint64_t k = 1; k <= kMostFileCalls; ++k) {
        bool hit = false;
        once("every deletion refused, then " + second.name + " at " + std::to_string(k),
             [&] {
               stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).always();
               second.arm(k);
             },
             hit, second.hit, true);
        if (HasFailure()) return;
        if (!hit) break;
      }
    }
    // Carol on two fingers, deleted on every subfactor, the second deletion refused every time: the
    // first template went, and the record of the one that stays is written back or, when that
    // fails, the kept file is put back whole; a second fault at each file call of both. The record
    // of the template that went is dropped by the next open at the latest; the other never goes.
    const Person carol3 = FingerOf({"carol left thumb", kCarol.identity}, kCarol.identity, 3);
    std::filesystem::remove(root.host(kKeptFile));
    root.put(kMainFile, file);
    stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
    ASSERT_EQ(openUnit(), S_OK);  // the driver's session as it was at the first enrolments
    ASSERT_EQ(enroll(carol3), S_OK);
    const Bytes twoFile = root.get(kMainFile);
    const auto twoSlots = stack.sim->state().flash.slots;
    closeUnit();
    for (const Fault& second : fileFaults) {
      for (uint64_t k = 1; k <= kMostFileCalls; ++k) {
        SCOPED_TRACE("one of two deletions refused, then " + second.name + " at " + std::to_string(k));
        std::filesystem::remove(root.host(kKeptFile));
        root.put(kMainFile, twoFile);
        stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = twoSlots; });
        ASSERT_EQ(openUnit(), S_OK);
        stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).from(2);
        second.arm(k);
        const HRESULT deleted = unit->deleteRecord(kCarol.identity, WINBIO_SUBTYPE_ANY);
        const bool hit = second.hit();
        faults().clear();
        stack.sim->faults().clear();
        ++runs;
        EXPECT_TRUE(FAILED(deleted)) << std::hex << deleted;
        // A fault before the deletions fails the delete with nothing changed.
        if (identifies(kCarol)) {
          EXPECT_EQ(fileRecordsOf(kCarol), 1u) << "undone whole";
        }
        EXPECT_TRUE(identifies(carol3)) << "the second stays";
        EXPECT_EQ(fileRecordsOf(carol3), 1u) << "with its record";
        closeUnit();
        ASSERT_EQ(openUnit(), S_OK);
        EXPECT_FALSE(root.exists(kKeptFile));
        expectFound(kAlice, "after the reopen");
        EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
        EXPECT_EQ(fileRecordsOf(kCarol), identifies(kCarol) ? 1u : 0u);
        EXPECT_TRUE(identifies(carol3));
        EXPECT_EQ(fileRecordsOf(carol3), 1u) << "the template that stayed keeps its record";
        closeUnit();
        if (HasFailure()) return;
        if (!hit) break;
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
  }
};
TEST_F(DeleteSweepTest, ShortEntries) { run({}, "OskoryMocAdapter", false); }
TEST_F(DeleteSweepTest, LongEntries) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter", false);
}
TEST_F(DeleteSweepTest, HashingSensorWithTheSessionUp) {
  run(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter", true);
}

// A full disk: the sensor cannot save its flash, so it refuses the deletions, and no file can be
// written after the delete's own first write. A delete answered failed loses nothing: the kept
// file goes back by a rename, which needs no space. With one of two templates gone, the one that
// stays keeps its record; the record of the one that went the next open drops.
class FullDiskDeleteTest : public OnePairingTest {
 protected:
  void run(simsensor::SimConfig config, const std::string& adapter, bool up) {
    const std::string module = adapter + ".dll";
    const Person carol3 = FingerOf({"carol left thumb", kCarol.identity}, kCarol.identity, 3);
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    if (up) sessionUp();
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    ASSERT_EQ(enroll(carol3), S_OK);
    const Bytes twoFile = root.get(kMainFile);
    const auto twoSlots = stack.sim->state().flash.slots;
    closeUnit();
    struct Case {
      const char* name;
      bool two;             // carol on two fingers, deleted on every subfactor
      uint64_t savesBefore;  // flash saves that still find room
    } cases[] = {{"no template goes", false, 0}, {"one of two templates goes", true, 1}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove(root.host(kKeptFile));
      root.put(kMainFile, c.two ? twoFile : file);
      stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = c.two ? twoSlots : slots; });
      ASSERT_EQ(openUnit(), S_OK);
      uint64_t saves = 0;
      stack.sim->persistFlash([&](const simsensor::FlashState&) { return saves++ < c.savesBefore; });
      // Every file write after the delete's first fails as a full disk fails it.
      faults().arm("_commit", FaultRule::from(2), ENOSPC, module);
      const HRESULT deleted = unit->deleteRecord(kCarol.identity, c.two ? WINBIO_SUBTYPE_ANY : kSubFactor);
      faults().clear();
      stack.sim->persistFlash(nullptr);
      EXPECT_TRUE(FAILED(deleted)) << std::hex << deleted;
      if (c.two) {
        EXPECT_FALSE(identifies(kCarol)) << "the first template went";
        EXPECT_TRUE(identifies(carol3)) << "the second stays";
        EXPECT_EQ(fileRecordsOf(carol3), 1u) << "with its record";
      } else {
        EXPECT_TRUE(identifies(kCarol)) << "nothing was deleted";
        EXPECT_EQ(fileRecordsOf(kCarol), 1u) << "and nothing lost";
      }
      EXPECT_FALSE(root.exists(kKeptFile));
      closeUnit();
      ASSERT_EQ(openUnit(), S_OK);
      expectFound(kAlice, "after the reopen");
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
      if (c.two) {
        expectFound(carol3, "after the reopen");
        EXPECT_EQ(fileRecordsOf(kCarol), 0u) << "the record of the template that went is dropped";
      } else {
        expectFound(kCarol, "after the reopen");
      }
      closeUnit();
    }
  }
};
TEST_F(FullDiskDeleteTest, ShortEntries) { run({}, "OskoryMocAdapter", false); }
TEST_F(FullDiskDeleteTest, LongEntries) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter", false);
}
TEST_F(FullDiskDeleteTest, HashingSensorWithTheSessionUp) {
  run(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter", true);
}

// A full disk, and the rename that puts the kept file back refused once (a reader holding the
// file, as a scanner may): the rename is tried again, so the delete answered failed still loses
// nothing; writing the file again instead would need the space the disk does not have, and the
// next open would then delete the template whose record it lost.
class KeptFileRenameRefusedTest : public OnePairingTest {
 protected:
  void run(simsensor::SimConfig config, const std::string& adapter, bool up) {
    constexpr DWORD kSharingViolationOnce = 32;
    const std::string module = adapter + ".dll";
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    if (up) sessionUp();
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    // The sensor cannot save its flash: every deletion is refused.
    stack.sim->persistFlash([](const simsensor::FlashState&) { return false; });
    faults().arm("_commit", FaultRule::from(2), ENOSPC, module);
    // The delete's own replace is the first rename; the kept file's rename back the second.
    faults().arm("MoveFileExW", FaultRule::nth(2), kSharingViolationOnce, module);
    const HRESULT deleted = unit->deleteRecord(kCarol.identity, kSubFactor);
    faults().clear();
    stack.sim->persistFlash(nullptr);
    EXPECT_TRUE(FAILED(deleted)) << std::hex << deleted;
    EXPECT_TRUE(identifies(kCarol)) << "nothing was deleted";
    EXPECT_EQ(fileRecordsOf(kCarol), 1u) << "and nothing lost";
    EXPECT_FALSE(root.exists(kKeptFile));
    closeUnit();
    ASSERT_EQ(openUnit(), S_OK);
    if (up) sessionUp();
    expectFound(kAlice, "after the reopen");
    expectFound(kCarol, "after the reopen");
    EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
    closeUnit();
  }
};
TEST_F(KeptFileRenameRefusedTest, ShortEntries) { run({}, "OskoryMocAdapter", false); }
TEST_F(KeptFileRenameRefusedTest, LongEntries) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter", false);
}
TEST_F(KeptFileRenameRefusedTest, HashingSensorWithTheSessionUp) {
  run(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter", true);
}

// A power cut at each file call of a delete and right after each flash save of its deletions, in a
// plain delete and in one whose deletions are all refused (the kept file put back), then a second
// cut at each file call and flash save of the next start's open. After a good open: the delete
// stood or did not (the finger identifies exactly while its record is there), the other enrolment
// is whole, one record for each template, no kept file left.
class DeletePowerCutTest : public OnePairingTest {
 protected:
  // A cut at the n-th call of `call` from the arming, or at "flash": right after the n-th flash
  // save (the sensor saved the change, its answer never arrives).
  struct Cut {
    std::string call;
    uint64_t n = 0;
  };
  void arm(const Cut& cut) {
    saves_ = 0;
    cutAtSave_ = cut.call == "flash" ? cut.n : 0;
    if (cut.call != "flash") platform::test::files().armPowerCut(cut.call, cut.n);
  }
  // Whether the armed cut came; disarms it and turns the power back on, for the next start.
  bool reboot() {
    const bool came = platform::test::files().poweredOff();
    platform::test::files().armPowerCut("", 0);
    cutAtSave_ = 0;
    platform::test::files().powerOn();
    if (unit != nullptr) closeUnit();
    stack.restartDriver();
    sessionIsUp = false;
    return came;
  }
  void run(simsensor::SimConfig config, const std::string& adapter, bool up) {
    start(config, adapter);
    // Once the power is off nothing is saved; the armed save is saved, then the power goes.
    stack.sim->persistFlash([this](const simsensor::FlashState&) {
      if (platform::test::files().poweredOff()) return false;
      if (cutAtSave_ != 0 && ++saves_ == cutAtSave_) platform::test::files().powerCut();
      return true;
    });
    ASSERT_EQ(openUnit(), S_OK);
    if (up) sessionUp();
    ASSERT_EQ(enroll(kAlice), S_OK);
    ASSERT_EQ(enroll(kCarol), S_OK);
    const Bytes file = root.get(kMainFile);
    const auto slots = stack.sim->state().flash.slots;
    closeUnit();
    const std::vector<std::string> calls = {"GetFileAttributesExW", "DeleteFileW", "CreateHardLinkW", "_fsopen",
                                            "_commit", "MoveFileExW", "flash"};
    size_t runs = 0;
    for (bool refused : {false, true}) {
      for (const std::string& first : calls) {
        for (uint64_t n = 1; n <= kMostFileCalls; ++n) {
          bool firstCame = false;
          for (const std::string& second : calls) {
            bool secondCame = true;
            for (uint64_t m = 1; m <= kMostFileCalls && secondCame; ++m) {
              const std::string name = std::string(refused ? "every deletion refused, " : "") + "cut at " + first +
                                       " " + std::to_string(n) + ", then at " + second + " " + std::to_string(m) +
                                       " of the next open";
              SCOPED_TRACE(name);
              std::filesystem::remove(root.host(kKeptFile));
              root.put(kMainFile, file);
              stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = slots; });
              ASSERT_EQ(openUnit(), S_OK);
              if (up) sessionUp();
              if (refused) stack.sim->faults().command(kDeleteTemplateCommand).refuse(0x04).always();
              arm({first, n});
              unit->deleteRecord(kCarol.identity, kSubFactor);
              stack.sim->faults().clear();
              firstCame = reboot();
              if (!firstCame) break;
              arm({second, m});
              openUnit();
              secondCame = reboot();
              ++runs;
              ASSERT_EQ(openUnit(), S_OK);
              if (up) sessionUp();
              EXPECT_FALSE(root.exists(kKeptFile)) << "no kept file is left";
              expectFound(kAlice, "after a good open");
              EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << "one record for each template";
              EXPECT_EQ(fileRecordsOf(kCarol), identifies(kCarol) ? 1u : 0u) << "the delete stood or did not";
              closeUnit();
              if (HasFailure()) return;
            }
            if (!firstCame) break;
          }
          if (!firstCame) break;
        }
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
    stack.sim->persistFlash(nullptr);
  }

 private:
  uint64_t saves_ = 0;
  uint64_t cutAtSave_ = 0;
};
TEST_F(DeletePowerCutTest, ShortEntries) { run({}, "OskoryMocAdapter", false); }
TEST_F(DeletePowerCutTest, LongEntries) {
  run(simsensor::SimConfig::profile(simsensor::Profile::SingleHostRich), "TarnwickMocAdapter", false);
}
TEST_F(DeletePowerCutTest, HashingSensorWithTheSessionUp) {
  run(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter", true);
}

// One garbled list at each list read of an open that has a slot to delete (a template without its
// record) and a record to drop (a record without its template), and of a full sensor's begin that
// has a slot to free: whichever entry the garbling hits, nothing is deleted on that list alone,
// every enrolment with both its record and its template stays, and an open with clean lists then
// settles the pairing.
class GarbledListSweepTest : public OnePairingTest {
 protected:
  void run(simsensor::SimConfig config, const std::string& adapter) {
    std::vector<Person> people;
    for (uint8_t i = 0; i < kSlots; ++i)
      people.push_back({"finger " + std::to_string(i), AccountSid(static_cast<uint8_t>(0x30 + i))});
    start(config, adapter);
    ASSERT_EQ(openUnit(), S_OK);
    for (const Person& person : people) ASSERT_EQ(enroll(person), S_OK) << person.name;
    closeUnit();
    // The last finger's record gone: its template is one without a record.
    std::vector<Bytes> records = RecordsOf(root.get(kMainFile));
    ASSERT_EQ(records.size(), kSlots);
    const Bytes fullFile = root.get(kMainFile);
    records.pop_back();
    const Bytes file = MainFile(records);
    const auto full = stack.sim->state().flash.slots;
    const std::vector<Person> whole(people.begin(), people.end() - 2);
    size_t runs = 0;
    auto settle = [&](const std::string& when) {
      closeUnit();
      ASSERT_EQ(openUnit(), S_OK);
      EXPECT_EQ(RecordsOf(root.get(kMainFile)).size(), usedSlots()) << when << ": one record for each template";
      for (const Person& person : {whole.front(), whole.back()}) expectFound(person, when);
      EXPECT_FALSE(identifies(people.back())) << when << ": the template without a record went";
      closeUnit();
    };
    for (const Person* garbled : {&people.front(), &people[kSlots - 2], &people.back()}) {
      // The open: the second-to-last finger's template gone too, its record left.
      for (uint64_t k = 1; k <= 3; ++k) {
        const std::string run = "open, " + garbled->name + " garbled in list " + std::to_string(k);
        SCOPED_TRACE(run);
        root.put(kMainFile, file);
        stack.sim->editState([&](simsensor::SimState& st) {
          st.flash.slots = full;
          st.flash.slots[kSlots - 2] = simsensor::TemplateSlot{};
        });
        unit = host.openPipeline();
        ASSERT_NE(unit, nullptr);
        ASSERT_TRUE(unit->attach().ok());
        stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), GarbleEntryOf(*garbled));
        ASSERT_EQ(unit->openDatabase(), S_OK);
        stack.sim->faults().clear();
        ASSERT_TRUE(unit->pipelineInit().ok());
        ASSERT_TRUE(unit->activate().ok());
        ++runs;
        EXPECT_GE(usedSlots(), whole.size()) << run;
        EXPECT_GE(RecordsOf(root.get(kMainFile)).size(), whole.size()) << run;
        settle(run);
        if (HasFailure()) return;
      }
      // The full sensor's begin.
      for (uint64_t k = 1; k <= 4; ++k) {
        const std::string run = "begin, " + garbled->name + " garbled in list " + std::to_string(k);
        SCOPED_TRACE(run);
        root.put(kMainFile, fullFile);
        stack.sim->editState([&](simsensor::SimState& st) { st.flash.slots = full; });
        ASSERT_EQ(openUnit(), S_OK);
        root.put(kMainFile, file);  // the last finger's record gone after the open
        stack.sim->faults().editReply(kTemplateListCommand, FaultRule::nth(k), GarbleEntryOf(*garbled));
        const HRESULT begun = unit->enrollBegin(kCarol.identity, kSubFactor);
        stack.sim->faults().clear();
        ++runs;
        EXPECT_TRUE(begun == S_OK || begun == WINBIO_E_DATABASE_FULL) << std::hex << begun;
        EXPECT_EQ(usedSlots(), begun == S_OK ? kSlots - 1 : kSlots) << run << ": only the slot without a record";
        if (begun == S_OK) {
          EXPECT_EQ(unit->enrollDiscard(), S_OK);
        }
        settle(run);
        if (HasFailure()) return;
      }
    }
    RecordProperty("runs", static_cast<int>(runs));
  }
};
TEST_F(GarbledListSweepTest, ShortEntries) { run({}, "OskoryMocAdapter"); }
TEST_F(GarbledListSweepTest, HashingSensor) {
  run(simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich), "CorvantaMocAdapter");
}

}  // namespace
