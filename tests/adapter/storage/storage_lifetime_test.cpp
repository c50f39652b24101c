// The storage context from attach to detach and the slots that act on the whole database: the
// sensor's mode and slot policy at attach, erase, close, data format and database size, on a
// pipeline whose sensor is a scripted endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "StorageSlotFixture.h"

namespace fs = std::filesystem;

namespace {

using namespace storage_test;

class StorageLifetimeTest : public StorageSlotTest {
 protected:
  // A long-entry slot: in use, kind 1, subfactor 3, zero identity, the owner.
  static Bytes longSlot(uint8_t inUse, const Bytes& owner) { return SlotEntry(inUse, 1, 3, {}, &owner); }
  static Bytes longRecord(uint8_t seed, const Bytes& hostKey, const Bytes& sensorId = kSensorId) {
    return LongRecord(seed, hostKey, sensorId);
  }
};

// Each case attaches and detaches inside the loop, so the next attach starts from a pipeline whose
// context has been cleared by the detach.
TEST_F(StorageLifetimeTest, AttachTakesTheEntryModeFromParameterByte2AndThePolicyFromTheFeatureBits) {
  // Each case scripts the entry-mode byte and two capability bytes and expects a slot-list size
  // and policy. The size is the slot count times the entry width: 8 × 35 = 280 when the mode byte
  // is zero, and 8 × 52 = 416 for any nonzero byte, 2 included.
  struct Case {
    uint8_t longEntries, capability1, capability2;
    ULONG slotListSize;
    UCHAR policy;
  } cases[] = {
      {0, 0x00, 0x00, 8 * 35, 0}, {1, 0x40, 0x00, 8 * 52, 1}, {2, 0x80, 0x00, 8 * 52, 2},
      {0, 0xC0, 0x00, 8 * 35, 3}, {1, 0x3F, 0x01, 8 * 52, 4}, {0, 0xFF, 0xFF, 8 * 35, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "long " << int(c.longEntries) << " caps " << int(c.capability1) << "/"
                                    << int(c.capability2));
    // The arguments follow the Case fields: slot count 8, then the mode byte and the two
    // capability bytes.
    script(8, c.longEntries, c.capability1, c.capability2);
    // Earlier requests are dropped so that the host-UUID request count below covers this attach
    // only.
    endpoint().clearRequests();
    ASSERT_EQ(attach(), S_OK);
    EXPECT_EQ(context().LongEntryMode, c.longEntries);
    EXPECT_EQ(context().SlotCount, 8u);
    EXPECT_EQ(context().SlotListSize, c.slotListSize);
    EXPECT_EQ(context().SlotPolicy, c.policy);
    EXPECT_EQ(context().AccountSidLength, 0u) << "no account is named yet";
    EXPECT_EQ(context().PurgeOncePending, 1u);
    EXPECT_EQ(context().Magic, DatabaseMagic);
    EXPECT_EQ(Bytes(context().SensorId, context().SensorId + 32), kSensorId);
    // The trace prefix is the SHA-256 text of the 32-byte sensor id, so a sensor that never
    // answers gives the hash of 32 zero bytes.
    EXPECT_EQ(context().TracePrefix, Sha256Text(kSensorId));
    bool longMode = c.longEntries != 0;
    // In short mode the UUID is never requested, so the field keeps its 16 zero bytes.
    EXPECT_EQ(Bytes(context().HostUuid, context().HostUuid + 16), longMode ? kHostUuid : Bytes(16, 0));
    EXPECT_EQ(endpoint().requests(IOCTL_MOC_GET_HOST_UUID).size(), longMode ? 1u : 0u)
        << "the host UUID is read in long-entry mode only";
    EXPECT_EQ(context().BuildVersionInfo.dwBuildNumber, 26100u);
    ASSERT_EQ(storage()->Detach(pipeline()), S_OK);
    EXPECT_EQ(pipeline()->StorageContext, nullptr);
  }
}

// With every request failing, the attach still succeeds and falls back to defaults rather than
// failing.
TEST_F(StorageLifetimeTest, AttachWithoutSensorAnswersTakesTenShortSlotsAndTheHashOfZeros) {
  // Nothing scripted: every request fails.
  ASSERT_EQ(attach(), S_OK);
  EXPECT_EQ(context().SlotCount, 10u);
  EXPECT_EQ(context().LongEntryMode, 0u);
  // Ten short entries of 35 bytes each: 10 × 35 = 350.
  EXPECT_EQ(context().SlotListSize, 350u);
  EXPECT_EQ(context().SlotPolicy, 0);
  EXPECT_EQ(context().TracePrefix, Sha256Text(Bytes(32, 0)));

  // A second attach leaves the first context as it was.
  PWINIBIO_STORAGE_CONTEXT first = pipeline()->StorageContext;
  // The second attach is refused before it touches anything, so the pointer and the slot count of
  // the first context are unchanged.
  EXPECT_EQ(attach(), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(pipeline()->StorageContext, first);
  EXPECT_EQ(first->SlotCount, 10u);
}

// The framework does not detach an adapter whose attach failed: the attach frees what it made
// (the leak checker watches that) and leaves the pipeline without a context, and a later attach
// succeeds.
TEST_F(StorageLifetimeTest, AFailedAttachFreesItsContext) {
  // Each case makes one step of a long-entry attach go wrong and names the code the attach must
  // return for it.
  struct Case {
    const char* name;
    NTSTATUS hostUuidStatus;  // STATUS_SUCCESS: the host UUID comes, something later fails;
                              // STATUS_PENDING: it comes as zeros
    const char* fault;
    HRESULT result;
  } cases[] = {
      {"host uuid refused", STATUS_NOT_SUPPORTED, nullptr, WINBIO_E_DEVICE_FAILURE},
      {"host uuid cancelled", STATUS_CANCELLED, nullptr, WINBIO_E_CANCELED},
      // Every slot would read as another computer's, and the slot policy would purge this one's.
      {"host uuid empty", STATUS_PENDING, nullptr, WINBIO_E_DEVICE_FAILURE},
      {"no memory for the slot list", STATUS_SUCCESS, "HeapAlloc", E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five slots in long mode, so the attach requests the host UUID and the failures scripted
    // below are reached.
    script(5, 1);
    if (c.hostUuidStatus == STATUS_PENDING)
      endpoint().answer(IOCTL_MOC_GET_HOST_UUID, FakeEndpoint::bytes(Bytes(16, 0)));
    else if (c.hostUuidStatus != STATUS_SUCCESS)
      endpoint().answer(IOCTL_MOC_GET_HOST_UUID, FakeEndpoint::fail(c.hostUuidStatus));
    // The context is the first heap block of the attach, the slot list the second.
    if (c.fault != nullptr) platform::test::faults().arm(c.fault, platform::test::FaultRule::nth(2), 0);
    EXPECT_EQ(attach(), c.result);
    // Faults are cleared right after the attach, so the checks and the retried attach allocate
    // normally.
    platform::test::faults().clear();
    // The pipeline must look as it did before the attach: no context, an invalid handle, and
    // nothing for Detach to free.
    EXPECT_EQ(pipeline()->StorageContext, nullptr);
    EXPECT_EQ(pipeline()->StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(storage()->Detach(pipeline()), WINBIO_E_INVALID_DEVICE_STATE) << "nothing left to detach";
    script(5, 1);
    // A successful retry shows the failed attach left nothing behind that blocks a new one; the
    // detach that follows frees what the retry made.
    ASSERT_EQ(attach(), S_OK) << "the retried attach";
    EXPECT_EQ(storage()->Detach(pipeline()), S_OK);
  }
}

// Before any attach, each slot checks its pointer arguments and then the context: a null output
// pointer gives E_POINTER even with no context, and otherwise the missing context gives
// WINBIO_E_INVALID_DEVICE_STATE.
TEST_F(StorageLifetimeTest, SlotsCheckThePipelineAndTheContextFirst) {
  SIZE_T available = 1, total = 1;
  WINBIO_UUID format{};
  WINBIO_VERSION version{};
  EXPECT_EQ(storage()->Attach(nullptr), E_POINTER);
  EXPECT_EQ(storage()->Detach(pipeline()), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->ClearContext(pipeline()), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->CloseDatabase(pipeline()), WINBIO_E_INVALID_DEVICE_STATE);
  // A null version pointer is reported ahead of the missing context, which shows the order of the
  // two checks.
  EXPECT_EQ(storage()->GetDataFormat(pipeline(), &format, nullptr), E_POINTER);
  EXPECT_EQ(storage()->GetDataFormat(pipeline(), &format, &version), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->GetDatabaseSize(pipeline(), &available, nullptr), E_POINTER);
  EXPECT_EQ(storage()->GetDatabaseSize(pipeline(), &available, &total), WINBIO_E_INVALID_DEVICE_STATE);
  // A null third argument is refused as E_POINTER with no context present either.
  EXPECT_EQ(storage()->EraseDatabase(pipeline(), &format, nullptr, u""), E_POINTER);

  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  // The format is preset to 99, so reading 0 afterwards proves the call wrote it.
  format.Data1 = 99;
  ASSERT_EQ(storage()->GetDataFormat(pipeline(), &format, &version), S_OK);
  EXPECT_EQ(format.Data1, 0u) << "no format before a database is created";
  EXPECT_EQ(version.MajorVersion, 1u);
  EXPECT_EQ(version.MinorVersion, 3u);
  // Every field of the query state is made nonzero so that ClearContext visibly resets each one;
  // the unsigned sum below is zero only if all three are zero.
  context().ResultCount = 4;
  context().ResultCursor = 2;
  context().DeleteCount = 1;
  context().ResultPositions = {0, 1024};
  EXPECT_EQ(storage()->ClearContext(pipeline()), S_OK);
  EXPECT_EQ(context().ResultCount + context().ResultCursor + context().DeleteCount, 0u);
  EXPECT_TRUE(context().ResultPositions.empty());
  // Closing with no file open succeeds and leaves the handle invalid.
  EXPECT_EQ(storage()->CloseDatabase(pipeline()), S_OK);
  EXPECT_EQ(pipeline()->StorageHandle, INVALID_HANDLE_VALUE);
}

TEST_F(StorageLifetimeTest, DatabaseSizeCountsThisSensorsAndHostsRecordsAgainstTheSlots) {
  // This key is not all zeros but starts with a zero byte; it is one of the records the long case
  // expects to be counted.
  const Bytes zeroLeadKey = {0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // Byte 19 is cleared to make the record not in use, which must not count.
  Bytes notInUse = longRecord(6, kHostUuid);
  notInUse[19] = 0;
  // Total is the number of records counted for this sensor and host, and available is the slot
  // count minus that. Short case: 3 records in 10 slots gives 3 and 7. Long case: three of the
  // seven records count, giving 3 and 10 − 3 = 7.
  struct Case {
    const char* name;
    uint8_t slots, longEntries;
    std::vector<Bytes> records;
    SIZE_T total, available;
    size_t held = 0;  // the sensor holds the templates of the first `held` records
  } cases[] = {
      {"short: in-use records", 10, 0, {fixtures::Record(16, 1), fixtures::Record(16, 2), fixtures::Record(16, 3)}, 3, 7},
      {"long: this host, a zero-led key, a converted record",
       10,
       1,
       {longRecord(1, kHostUuid), longRecord(2, zeroLeadKey), longRecord(3, Bytes(16, 0)), longRecord(4, kOtherHost),
        longRecord(5, kHostUuid, Bytes(32, 1)), notInUse, fixtures::Record(16, 7)},
       3,
       7},
      // At or above the slot count the slot list is read: only records with a template count, as
      // for the add.
      {"more records than slots, with their templates, leaves none available", 2, 0,
       {fixtures::Record(16, 1), fixtures::Record(16, 2), fixtures::Record(16, 3)}, 2, 0, 2},
      {"more records than slots, one with its template", 2, 0,
       {fixtures::Record(16, 1), fixtures::Record(16, 2), fixtures::Record(16, 3)}, 1, 1, 1},
      {"more records than slots, none with its template", 2, 0,
       {fixtures::Record(16, 1), fixtures::Record(16, 2), fixtures::Record(16, 3)}, 0, 2, 0},
  };
  // When records reach the slot count, total is the number of held templates and available is the
  // rest. With 2 slots and 3 records: 2 held gives 2 and 0, 1 held gives 1 and 1, none held gives
  // 0 and 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.slots, c.longEntries);
    ASSERT_EQ(attach(), S_OK);
    std::vector<Bytes> held;
    // SlotOf gives the sensor's slot entry for a record, so the first `held` records are the ones
    // on the sensor.
    for (size_t i = 0; i < c.held; ++i) held.push_back(SlotOf(c.records[i]));
    slots(held);
    fixtures::MainFile file;
    file.records = c.records;
    put(kMainFile, fixtures::Build(file));
    // The path is copied into the fixed buffer, truncated to its size and terminated.
    std::snprintf(context().DatabasePath, sizeof context().DatabasePath, "%s", kMainFile);
    // The outputs are preset to 99, so the test sees that the call writes them.
    SIZE_T available = 99, total = 99;
    ASSERT_EQ(storage()->GetDatabaseSize(pipeline(), &available, &total), S_OK);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(available, c.available);
    // Reading the file for its size leaves neither a header nor a trailer kept in the context.
    EXPECT_TRUE(context().KeptHeader.empty() && context().KeptTrailer.empty());
    ASSERT_EQ(storage()->Detach(pipeline()), S_OK);
  }

  // A slot list that cannot be read is no empty sensor: the size fails.
  script(2, 0);
  ASSERT_EQ(attach(), S_OK);
  fixtures::MainFile full;
  full.records = {fixtures::Record(16, 1), fixtures::Record(16, 2)};
  put(kMainFile, fixtures::Build(full));
  std::snprintf(context().DatabasePath, sizeof context().DatabasePath, "%s", kMainFile);
  // Two records at two slots reach the slot count, so the list is read; its failure must fail the
  // call and zero both outputs rather than count as an empty sensor.
  endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  SIZE_T failedAvailable = 99, failedTotal = 99;
  EXPECT_TRUE(FAILED(storage()->GetDatabaseSize(pipeline(), &failedAvailable, &failedTotal)));
  EXPECT_EQ(failedAvailable + failedTotal, 0u);
  ASSERT_EQ(storage()->Detach(pipeline()), S_OK);

  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  std::snprintf(context().DatabasePath, sizeof context().DatabasePath, "%s", kMainFile);
  // Both corrupt files must give WINBIO_E_DATABASE_CORRUPTED with both outputs zeroed.
  for (const char* name : {"main-header-beyond-end", "main-count-past-end"}) {
    put(kMainFile, FixtureFile(name));
    SIZE_T available = 99, total = 99;
    EXPECT_EQ(storage()->GetDatabaseSize(pipeline(), &available, &total), WINBIO_E_DATABASE_CORRUPTED) << name;
    EXPECT_EQ(available + total, 0u);
  }
}

// The reset behind a new database: an empty main file first, then this host's templates off the
// sensor; a file that cannot be written leaves the sensor alone.
TEST_F(StorageLifetimeTest, ResetWritesAnEmptyFileThenClearsThisHostsSlots) {
  // Slots 0 and 3 are this host's and in use, slot 1 belongs to another host, and slot 2 is not in
  // use, so long mode deletes 0 and 3.
  const Bytes slots = fixtures::Concat({longSlot(1, kHostUuid), longSlot(1, kOtherHost), longSlot(0, kHostUuid),
                                        longSlot(1, kHostUuid)});
  struct Case {
    const char* name;
    uint8_t longEntries;
    const char* path;
    NTSTATUS listStatus;
    int failingDelete;  // 1-based, 0 = none
    // For template-store codes only the upper 16 bits are fixed by the test, so the comparison
    // masks the low word.
    HRESULT result;     // high 16 bits for a template-store code
    std::vector<uint8_t> deleted;
    bool fileWritten;
  } cases[] = {
      {"short: delete-all refused, still done", 0, kMainFile, STATUS_SUCCESS, 1, S_OK, {255}, true},
      {"long: this host's in-use slots", 1, kMainFile, STATUS_SUCCESS, 0, S_OK, {0, 3}, true},
      {"long: slot list unreadable", 1, kMainFile, STATUS_UNSUCCESSFUL, 0, static_cast<HRESULT>(0xEF020000), {}, true},
      {"long: second deletion fails", 1, kMainFile, STATUS_SUCCESS, 2, static_cast<HRESULT>(0xEF010000), {0, 3}, true},
      {"file cannot be written", 0, "C:\\Missing\\" MAIN_DATABASE_FILE_NAME, STATUS_SUCCESS, 0,
       WINBIO_E_DATABASE_CANT_CREATE, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(4, c.longEntries);
    endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST,
                      c.listStatus == STATUS_SUCCESS ? FakeEndpoint::bytes(slots) : FakeEndpoint::fail(c.listStatus));
    // The deletions before the failing one each succeed once, then one fails. With failingDelete
    // 2, slot 0 succeeds and slot 3 fails, and deletedSlots still lists both, since it records
    // every deletion requested.
    for (int i = 1; i < c.failingDelete; ++i) endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::bytes({}));
    // In short mode one delete request with 255 stands for all slots; its refusal still gives
    // S_OK.
    if (c.failingDelete != 0) endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    ASSERT_EQ(attach(), S_OK);
    fixtures::MainFile old;
    old.records = {fixtures::Record(16, 1)};
    put(kMainFile, fixtures::Build(old));
    std::snprintf(context().DatabasePath, sizeof context().DatabasePath, "%s", c.path);
    context().ShortRecords = fixtures::Record(16, 2);
    // Only the reset's own requests are kept, so an empty list proves the sensor was not touched.
    endpoint().clearRequests();
    HRESULT result = ResetDatabaseFile(context());
    // The two exact codes are compared whole; any other expectation is a template-store code
    // compared on its high word.
    if (c.result == S_OK || c.result == WINBIO_E_DATABASE_CANT_CREATE)
      EXPECT_EQ(result, c.result);
    else
      EXPECT_EQ(static_cast<ULONG>(result) & 0xFFFF0000u, static_cast<ULONG>(c.result));
    EXPECT_EQ(deletedSlots(), c.deleted);
    if (!c.fileWritten) {
      EXPECT_TRUE(endpoint().requests().empty()) << "the sensor is left alone";
    }
    // When the folder is missing, the old one-record file stays, so it differs from the empty
    // fixture.
    EXPECT_EQ(root_.get(kMainFile) == FixtureFile("main-empty"), c.fileWritten);
    // The reset changes files and slots but not the record list held in memory.
    EXPECT_EQ(context().ShortRecords, fixtures::Record(16, 2)) << "the lists in memory stay";
    ASSERT_EQ(storage()->Detach(pipeline()), S_OK);
  }
}

// Slots 0 and 3 are this host's and in use; the other three belong to another host or are free.
TEST_F(StorageLifetimeTest, EraseDeletesTheFilesAndThisHostsTemplates) {
  Bytes slots = fixtures::Concat({longSlot(1, kHostUuid), longSlot(1, kOtherHost), longSlot(0, kHostUuid),
                                  longSlot(1, kHostUuid), longSlot(1, kOtherHost)});
  struct Case {
    const char* name;
    uint8_t longEntries;
    std::vector<uint8_t> deleted;
  } cases[] = {
      {"long: only this host's slots in use", 1, {0, 3}},
      {"short: one request for every slot", 0, {255}},
  };
  // This framework file is made read-only below, so the erase must delete it despite that
  // attribute.
  const std::string frameworkFile = std::string(kFolder) + "\\{framework}.DAT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(5, c.longEntries);
    endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(slots));
    ASSERT_EQ(attach(), S_OK);
    put(frameworkFile, {1});
    put(kMainFile, fixtures::Build({}));
    ASSERT_TRUE(SetFileAttributesA(frameworkFile.c_str(), FILE_ATTRIBUTE_READONLY));
    // Each field is made nonzero so that the erase's reset of it is visible afterwards.
    context().QueryCount = 2;
    context().DataFormat.Data1 = 5;
    context().AccountSid[0] = 0x33;
    context().ShortRecords = fixtures::Record(16, 1);
    endpoint().clearRequests();
    WINBIO_UUID id{};
    ASSERT_EQ(storage()->EraseDatabase(pipeline(), &id, kFrameworkFile, u""), S_OK);
    // After the erase the context's path is the main file's, even though the file itself is gone.
    EXPECT_STREQ(context().DatabasePath, kMainFile);
    EXPECT_FALSE(fs::exists(host(frameworkFile))) << "a read-only file is deleted too";
    EXPECT_FALSE(fs::exists(host(kMainFile)));
    EXPECT_EQ(deletedSlots(), c.deleted);
    EXPECT_EQ(context().QueryCount, 0u);
    EXPECT_EQ(context().DataFormat.Data1, 0u);
    EXPECT_EQ(context().AccountSid[0], 0);
    EXPECT_EQ(context().AccountSidLength, 0u);
    EXPECT_TRUE(context().ShortRecords.empty());
    ASSERT_EQ(storage()->Detach(pipeline()), S_OK);
  }
}

// Before the erase, five long slots are scripted of which only slots 0 and 1 are this host's and
// in use.
TEST_F(StorageLifetimeTest, EraseRefusesAMissingFolderAndStopsAtAFailedSlotDeletion) {
  script(5, 1);
  endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST,
                    FakeEndpoint::bytes(fixtures::Concat({longSlot(1, kHostUuid), longSlot(1, kHostUuid),
                                                          longSlot(0, kHostUuid), longSlot(0, kHostUuid),
                                                          longSlot(0, kHostUuid)})));
  ASSERT_EQ(attach(), S_OK);
  put(kMainFile, fixtures::Build({}));
  endpoint().clearRequests();
  WINBIO_UUID id{};
  const std::u16string tooLong = u"C:\\" + std::u16string(1100, u'a') + u"\\x.DAT";
  // Three refused paths: a missing folder, a bare file name, and a path of more than 1100
  // characters. Each is refused before any sensor request, leaving the path empty and the main
  // file in place.
  for (const char16_t* path : {u"C:\\Missing\\x.DAT", u"x.DAT", tooLong.c_str()}) {
    EXPECT_EQ(storage()->EraseDatabase(pipeline(), &id, path, u""), WINBIO_E_DATABASE_CANT_CREATE);
    EXPECT_TRUE(endpoint().requests().empty()) << "the sensor is not touched";
    EXPECT_EQ(context().DatabasePath[0], 0);
  }
  EXPECT_TRUE(fs::exists(host(kMainFile)));

  // The first deletion succeeds and the second fails, so the result carries the failed deletion's
  // code.
  endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::bytes({}));
  endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  context().QueryCount = 3;
  HRESULT result = storage()->EraseDatabase(pipeline(), &id, kFrameworkFile, u"");
  EXPECT_EQ(static_cast<ULONG>(result) >> 16, 0xEF01u) << "the failed deletion's template-store code";
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0, 1}));
  // A failed deletion leaves the query count as it was, showing the context reset is not reached.
  EXPECT_EQ(context().QueryCount, 3u) << "the context is not reset";
}

}  // namespace
