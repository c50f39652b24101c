// Create and open on a scripted sensor: where the main file goes, the older files merged into it,
// the records reconciled with the sensor's slots, the database version in the driver, and what a
// failure leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "StorageSlotFixture.h"

namespace {

// Win32 errors the stand-in's headers do not name: a file opened by another process without
// sharing, and a device I/O error.
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kIoDeviceError = 1117;

using namespace storage_test;

using DatabaseOpenTest = StorageSlotTest;

TEST_F(DatabaseOpenTest, OpenOnAnEmptyFolderCannotFindThenCreateMakesTheMainFileAndClearsTheSensor) {
  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  // The framework names a file of its own; the adapter keeps its main file beside it.
  EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  EXPECT_EQ(context().DatabasePathSet, 1u);
  EXPECT_STREQ(context().DatabasePath, kMainFile);
  EXPECT_TRUE(deletedSlots().empty());
  EXPECT_TRUE(versionsWritten().empty());

  ASSERT_EQ(create(), S_OK);
  EXPECT_EQ(get(kMainFile), FixtureFile("main-empty"));
  EXPECT_FALSE(exists(kFrameworkFileNarrow));
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{255})) << "short-entry mode clears every slot";
  EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(context().DatabasePathSet, 0u);
  EXPECT_EQ(std::memcmp(&context().DataFormat, &kFormat, sizeof kFormat), 0);

  // The next open finds it, reconciles and records the version again.
  slots({});
  EXPECT_EQ(open(), S_OK);
  EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3, 3}));
  EXPECT_TRUE(context().KeptHeader.empty() && context().KeptTrailer.empty());
}

TEST_F(DatabaseOpenTest, CreateWithoutAnOpenWritesOnlyTheFrameworksFile) {
  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  endpoint().clearRequests();
  ASSERT_EQ(create(kFrameworkFile, 0), S_OK);
  EXPECT_EQ(get(kFrameworkFileNarrow), FixtureFile("main-empty"));
  EXPECT_FALSE(exists(kMainFile));
  EXPECT_TRUE(endpoint().requests().empty()) << "neither the sensor nor the version is touched";

  // The file is there now; so is the main file after an open and a create.
  EXPECT_EQ(create(), WINBIO_E_DATABASE_ALREADY_EXISTS);
  put(kMainFile, MainFileOf({}));
  EXPECT_EQ(open(), S_OK);
  EXPECT_EQ(create(), WINBIO_E_DATABASE_ALREADY_EXISTS);
  EXPECT_EQ(context().DatabasePathSet, 0u) << "a second create tests the framework's file again";
  EXPECT_EQ(create(), WINBIO_E_DATABASE_ALREADY_EXISTS);
}

TEST_F(DatabaseOpenTest, ArgumentsContextAndFolderAreCheckedFirst) {
  WINBIO_UUID id{};
  EXPECT_EQ(storage()->OpenDatabase(pipeline(), nullptr, kFrameworkFile, u""), E_POINTER);
  EXPECT_EQ(storage()->OpenDatabase(pipeline(), &id, kFrameworkFile, nullptr), E_POINTER);
  EXPECT_EQ(storage()->CreateDatabase(pipeline(), &id, 8, nullptr, kFrameworkFile, u"", 0, 0), E_POINTER);
  EXPECT_EQ(storage()->CreateDatabase(nullptr, &id, 8, &id, kFrameworkFile, u"", 0, 0), E_POINTER);
  EXPECT_EQ(open(), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(create(), WINBIO_E_INVALID_DEVICE_STATE);

  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  endpoint().clearRequests();
  const std::u16string tooLong = u"C:\\" + std::u16string(1100, u'a') + u"\\x.DAT";
  for (const char16_t* path : {u"C:\\Missing\\x.DAT", u"x.DAT", tooLong.c_str()}) {
    EXPECT_EQ(open(path), WINBIO_E_DATABASE_CANT_CREATE);
    EXPECT_EQ(create(path), WINBIO_E_DATABASE_CANT_CREATE);
  }
  EXPECT_EQ(context().DatabasePathSet, 0u);
  EXPECT_TRUE(endpoint().requests().empty());

  pipeline()->StorageHandle = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(create(), WINBIO_E_INVALID_DEVICE_STATE);
  pipeline()->StorageHandle = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(exists(kFrameworkFileNarrow));

  for (const char* name : {"main-header-beyond-end", "main-count-past-end"}) {
    put(kMainFile, FixtureFile(name));
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED) << name;
    EXPECT_EQ(get(kMainFile), FixtureFile(name)) << "a corrupt file is left as it is";
  }
  EXPECT_TRUE(deletedSlots().empty());
  EXPECT_TRUE(versionsWritten().empty());
}

// Reconciliation as one table, through open: which slots the sensor is asked to delete and which
// records the rewritten file keeps.
TEST_F(DatabaseOpenTest, OpenReconcilesTheRecordsWithTheSensorsSlots) {
  const Bytes kOtherSensor(32, 0x11);
  const Bytes zeroLead = {0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const Bytes kept = LongRecord(1), subFactorDiffers = LongRecord(2), twin = LongRecord(3);
  Bytes notInUse = LongRecord(4);
  notInUse[19] = 0;
  const Bytes otherHost = LongRecord(5, kOtherHost), otherSensor = LongRecord(6, kHostUuid, kOtherSensor);
  const Bytes converted = LongRecord(7, Bytes(16, 0)), zeroLed = LongRecord(8, zeroLead), zeroLedKept = LongRecord(9, zeroLead);
  Bytes otherSubFactorSlot = SlotOf(subFactorDiffers, &kHostUuid);
  otherSubFactorSlot[2] ^= 0x40;
  const Bytes orphanSlot = SlotEntry(1, 1, 3, Bytes(32, 0xAB), &kHostUuid);
  const Bytes shortKept = ShortRecord(1), shortOrphan = ShortRecord(2), other = fixtures::Record(5, 3);
  Bytes shortNotInUse = ShortRecord(3);
  shortNotInUse[19] = 0;
  Bytes neitherSlot = SlotEntry(2, 1, 3, Bytes(32, 0xCD), nullptr);

  struct Case {
    const char* name;
    uint8_t longEntries;
    std::vector<Bytes> slotList;
    std::vector<Bytes> records;  // in the file, in this order
    std::vector<uint8_t> deleted;
    std::vector<Bytes> after;  // the rewritten file's records
  } cases[] = {
      {"long entries",
       1,
       {SlotOf(kept, &kHostUuid), SlotEntry(0, 0, 0, {}, &kHostUuid), orphanSlot,
        SlotEntry(1, 1, 3, Bytes(32, 0xAC), &kOtherHost), otherSubFactorSlot, SlotOf(twin, &kHostUuid),
        SlotOf(notInUse, &kHostUuid), SlotOf(zeroLedKept, &kHostUuid)},
       {shortKept, kept, subFactorDiffers, twin, twin, notInUse, otherHost, otherSensor, converted, zeroLed, zeroLedKept,
        other},
       {2, 4, 6},
       // One template keeps one of two records of its key.
       {shortKept, kept, twin, notInUse, otherHost, otherSensor, zeroLedKept, other}},
      {"short entries",
       0,
       {SlotOf(shortKept), SlotEntry(1, 0, 2, Bytes(28, 0x31), nullptr), neitherSlot, SlotOf(shortNotInUse)},
       {shortKept, shortOrphan, shortNotInUse, converted, other},
       {1, 3},
       {shortKept, shortNotInUse, converted, other}},
      {"no slot in use", 0, {}, {shortKept, shortOrphan, kept}, {}, {kept}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(8, c.longEntries);
    slots(c.slotList);
    ASSERT_EQ(attach(), S_OK);
    put(kMainFile, MainFileOf(c.records));
    endpoint().clearRequests();
    ASSERT_EQ(open(), S_OK);
    EXPECT_EQ(deletedSlots(), c.deleted);
    EXPECT_EQ(mainRecords(), c.after);
    EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3}));
    ASSERT_EQ(detach(), S_OK);
  }
}

// A failed deletion ends the open with its code before anything is written: the slots deleted
// before it stay deleted, the file keeps every byte and the version is not recorded.
TEST_F(DatabaseOpenTest, AFailedSlotDeletionLeavesTheFileAndTheVersionAsTheyWere) {
  for (bool creating : {false, true}) {
    SCOPED_TRACE(creating ? "create, migrating" : "open");
    script(5, 1);
    slots({SlotEntry(1, 1, 1, Bytes(32, 1), &kHostUuid), SlotEntry(1, 1, 1, Bytes(32, 2), &kHostUuid),
           SlotEntry(1, 1, 1, Bytes(32, 3), &kHostUuid)});
    endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::bytes({}));
    endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    ASSERT_EQ(attach(), S_OK);
    fixtures::MainFile file;
    file.headerLength = 40;
    file.counters[0] = 9;
    file.records = {LongRecord(1, kOtherHost)};
    file.trailer = {1, 2, 3};
    const Bytes before = fixtures::Build(file);
    put(creating ? kLegacyMainFile : kMainFile, before);
    if (creating) {
      ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
    }
    endpoint().clearRequests();
    HRESULT result = creating ? create() : open();
    EXPECT_EQ(static_cast<ULONG>(result) >> 16, 0xEF01u);
    EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0, 1}));
    if (creating) {
      EXPECT_FALSE(exists(kMainFile));
      EXPECT_EQ(get(kLegacyMainFile), before);
    } else {
      EXPECT_EQ(get(kMainFile), before);
    }
    EXPECT_TRUE(versionsWritten().empty());
    ASSERT_EQ(detach(), S_OK);
    DeleteFileA(kLegacyMainFile);
    DeleteFileA(kMainFile);
  }
}

TEST_F(DatabaseOpenTest, OpenWithoutASlotListKeepsTheFileAndRecordsNoVersion) {
  script(4, 0);
  endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  ASSERT_EQ(attach(), S_OK);
  const Bytes before = FixtureFile("main-header40-trailer5");
  put(kMainFile, before);
  EXPECT_EQ(open(), S_OK);
  EXPECT_EQ(get(kMainFile), before);
  EXPECT_TRUE(deletedSlots().empty());
  EXPECT_TRUE(versionsWritten().empty());
}

TEST_F(DatabaseOpenTest, AMainFileWithoutTheMagicOpensEmptyAndClearsThisHostsSlots) {
  script(3, 1);
  slots({SlotEntry(1, 1, 1, Bytes(32, 1), &kHostUuid), SlotEntry(1, 1, 1, Bytes(32, 2), &kOtherHost),
         SlotEntry(1, 2, 1, Bytes(32, 3), &kHostUuid)});
  ASSERT_EQ(attach(), S_OK);
  put(kMainFile, FixtureFile("main-no-magic"));
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(get(kMainFile), FixtureFile("main-empty"));
}

TEST_F(DatabaseOpenTest, SlotPolicyOneDeletesOtherHostsSlotsOncePerAttach) {
  const std::vector<Bytes> list = {SlotEntry(1, 1, 1, Bytes(32, 1), &kOtherHost),
                                   SlotEntry(1, 1, 1, Bytes(32, 2), &kHostUuid),
                                   SlotEntry(0, 0, 0, {}, &kOtherHost), SlotEntry(1, 1, 1, Bytes(32, 4), &kOtherHost)};
  // The first open finds no main file, so only the purge deletes; the second finds an empty one,
  // and its reconciliation deletes this host's slot 1, which has no record.
  struct Case {
    const char* name;
    uint8_t longEntries, capability1;
    std::vector<uint8_t> firstOpen, secondOpen;
  } cases[] = {
      {"long entries, policy 1", 1, 0x40, {0, 3}, {1}},
      {"long entries, policy 0", 1, 0x00, {}, {1}},
      {"short entries, policy 1: no owners to tell apart", 0, 0x40, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(4, c.longEntries, c.capability1);
    slots(c.longEntries != 0 ? list : std::vector<Bytes>{});
    ASSERT_EQ(attach(), S_OK);
    endpoint().clearRequests();
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
    EXPECT_EQ(deletedSlots(), c.firstOpen);
    put(kMainFile, MainFileOf({}));
    endpoint().clearRequests();
    ASSERT_EQ(open(), S_OK);
    EXPECT_EQ(deletedSlots(), c.secondOpen);
    ASSERT_EQ(detach(), S_OK);
    DeleteFileA(kMainFile);
  }

  // A purge that cannot read the slot list fails the open before the path is filled and is tried
  // again by the next open.
  script(4, 1, 0x40);
  endpoint().answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  slots(list);
  ASSERT_EQ(attach(), S_OK);
  endpoint().clearRequests();
  EXPECT_EQ(static_cast<ULONG>(open()) >> 16, 0xEF02u);
  EXPECT_EQ(context().DatabasePathSet, 0u);
  EXPECT_EQ(context().SlotPolicy, 1);
  EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0, 3}));
  EXPECT_EQ(context().SlotPolicy, 0);
}

// The older files: merged by a create whenever one exists, by an open only while the driver's
// version is below 3; never changed.
TEST_F(DatabaseOpenTest, MigrationMergesTheOlderFilesIntoTheMainFile) {
  const Bytes a1 = ShortRecord(1), a2 = ShortRecord(2), m3 = ShortRecord(3), main4 = ShortRecord(4);
  const Bytes legacyOld = fixtures::SectionTable({{16, {fixtures::LegacyA(1), fixtures::LegacyA(2)}}});
  fixtures::MainFile legacyMainFile;
  legacyMainFile.headerLength = 40;
  legacyMainFile.counters[0] = 7, legacyMainFile.counters[1] = 5;
  legacyMainFile.records = {a2, m3};  // a2 repeats a converted record of the oldest file
  legacyMainFile.trailer = {0xF1, 0xF2};
  const Bytes legacyMain = fixtures::Build(legacyMainFile);

  script(8, 0);
  slots({SlotOf(a1), SlotOf(a2), SlotOf(m3), SlotOf(main4)});
  ASSERT_EQ(attach(), S_OK);
  put(kLegacyOldFile, legacyOld);
  put(kLegacyMainFile, legacyMain);
  put(kMainFile, MainFileOf({main4}));

  // Version 0: the older files' records first, then the main file's that repeat none of them.
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{a1, a2, m3, main4}));
  EXPECT_EQ(get(kMainFile).size(), 29u + 4 * 1024) << "an open keeps the main file's own header";
  EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(get(kLegacyOldFile), legacyOld);
  EXPECT_EQ(get(kLegacyMainFile), legacyMain);

  // Version 3: the older files are not read, even when they change.
  const Bytes merged = get(kMainFile);
  endpoint().answer(IOCTL_MOC_DATABASE_VERSION, FakeEndpoint::bytes({1, 3, 0, 0, 0}));
  put(kLegacyMainFile, MainFileOf({ShortRecord(9)}));
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(get(kMainFile), merged);

  // A version that cannot be read counts as 0.
  endpoint().answer(IOCTL_MOC_DATABASE_VERSION, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  put(kLegacyMainFile, legacyMain);
  put(kMainFile, MainFileOf({main4}));
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{a1, a2, m3, main4}));

  // A create carries the older main-layout file's counters, further header bytes and trailer.
  ASSERT_TRUE(DeleteFileA(kMainFile));
  ASSERT_TRUE(DeleteFileA(kLegacyOldFile));
  endpoint().answer(IOCTL_MOC_DATABASE_VERSION, FakeEndpoint::bytes({1, 3, 0, 0, 0}));
  ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  endpoint().clearRequests();
  ASSERT_EQ(create(), S_OK);
  legacyMainFile.records = {a2, m3};
  EXPECT_EQ(get(kMainFile), fixtures::Build(legacyMainFile));
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0, 3})) << "the slots of records the files no longer hold";
  EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3}));
}

TEST_F(DatabaseOpenTest, AnOpenMergesARecordOfBothFilesOnce) {
  script(4, 0);
  slots({SlotOf(ShortRecord(1))});
  ASSERT_EQ(attach(), S_OK);
  put(kLegacyOldFile, fixtures::Bare({fixtures::LegacyA(1)}));
  put(kMainFile, MainFileOf({ShortRecord(1)}));
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{ShortRecord(1)}));
  EXPECT_TRUE(deletedSlots().empty());
}

// A create that migrates but cannot read the slot list writes nothing and records no version, so
// that the next create migrates again instead of starting empty.
TEST_F(DatabaseOpenTest, ACreateWithoutASlotListFailsAndMigratesAgainLater) {
  script(4, 0);
  endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  ASSERT_EQ(attach(), S_OK);
  const Bytes legacyOld = fixtures::Bare({fixtures::LegacyA(1)});
  put(kLegacyOldFile, legacyOld);
  ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  HRESULT result = create();
  EXPECT_EQ(static_cast<ULONG>(result) >> 16, 0xEF02u) << "the slot list's code, not success";
  EXPECT_FALSE(exists(kMainFile));
  EXPECT_TRUE(versionsWritten().empty());
  EXPECT_TRUE(deletedSlots().empty());

  slots({SlotOf(ShortRecord(1))});
  ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  ASSERT_EQ(create(), S_OK);
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{ShortRecord(1)}));
  EXPECT_EQ(versionsWritten(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(get(kLegacyOldFile), legacyOld);
}

// An older file that is there but cannot be read (refused, for lack of memory, on a failing disk)
// is not a file without records: the create fails with that code before it touches the sensor,
// writes no main file and records no version, and the next create migrates the records.
TEST_F(DatabaseOpenTest, AnOlderFileThatFailsToReadFailsTheCreateAndIsMigratedLater) {
  script(4, 0);
  slots({SlotOf(ShortRecord(1)), SlotOf(ShortRecord(2))});
  ASSERT_EQ(attach(), S_OK);
  put(kLegacyOldFile, fixtures::Bare({fixtures::LegacyA(1)}));
  put(kLegacyMainFile, MainFileOf({ShortRecord(2)}));
  struct {
    int error;
    HRESULT result;
  } cases[] = {{ENOMEM, E_OUTOFMEMORY},
               {EIO, HRESULT_FROM_WIN32(ERROR_READ_FAULT)},
               {EACCES, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)}};
  for (const auto& c : cases) {
    for (uint64_t nth : {1, 2}) {  // the oldest file, then the older main-layout file
      SCOPED_TRACE(std::to_string(c.error) + " at read " + std::to_string(nth));
      ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
      endpoint().clearRequests();
      platform::test::faults().arm("_fsopen", platform::test::FaultRule::nth(nth), c.error);
      EXPECT_EQ(create(), c.result);
      platform::test::faults().clear();
      EXPECT_FALSE(exists(kMainFile));
      EXPECT_TRUE(deletedSlots().empty());
      EXPECT_TRUE(versionsWritten().empty());
    }
  }
  ASSERT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
  ASSERT_EQ(create(), S_OK);
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{ShortRecord(1), ShortRecord(2)}));
  EXPECT_TRUE(deletedSlots().empty());
}

// Only "not there" (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) makes a database file absent. Any
// other failure of a probe fails the open or create with its code before anything is deleted,
// reset, migrated or recorded: of the main file at open and at create, of an older file, of the
// framework's own file at a create without an open.
TEST_F(DatabaseOpenTest, OnlyANotFoundProbeMakesAFileAbsent) {
  script(4, 0);
  slots({SlotOf(ShortRecord(1)), SlotOf(ShortRecord(2))});
  ASSERT_EQ(attach(), S_OK);
  const Bytes main = MainFileOf({ShortRecord(1)});
  const Bytes older = MainFileOf({ShortRecord(2)});
  const Bytes framework = MainFileOf({ShortRecord(3)});
  for (DWORD error : std::vector<DWORD>{ERROR_ACCESS_DENIED, kSharingViolation, ERROR_NOT_READY, kIoDeviceError,
                                       ERROR_NOT_ENOUGH_MEMORY}) {
    const HRESULT expected = error == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(error);
    struct Case {
      const char* name;
      uint64_t probe;  // the failing probe, counted from the call
      std::function<HRESULT()> call;
    } cases[] = {
        {"the main file at open", 1, [&] { return open(); }},
        {"the oldest file at open", 2, [&] { return open(); }},
        {"the older main-layout file at open", 3, [&] { return open(); }},
        {"the main file at create",
         1,
         [&] {
           setDatabasePath(kMainFile);
           context().DatabasePathSet = 1;
           return create();
         }},
        {"the framework's file at a create without an open",
         1,
         [&] {
           context().DatabasePathSet = 0;
           return create();
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", error " + std::to_string(error));
      put(kMainFile, main);
      put(kLegacyOldFile, fixtures::Bare({fixtures::LegacyA(2)}));
      put(kLegacyMainFile, older);
      put(kFrameworkFileNarrow, framework);
      endpoint().clearRequests();
      platform::test::faults().arm("GetFileAttributesExW", platform::test::FaultRule::nth(c.probe), error);
      EXPECT_EQ(c.call(), expected);
      EXPECT_FALSE(platform::test::faults().log().empty());
      platform::test::faults().clear();
      EXPECT_TRUE(deletedSlots().empty());
      EXPECT_TRUE(versionsWritten().empty());
      EXPECT_TRUE(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).empty());
      EXPECT_EQ(get(kMainFile), main);
      EXPECT_EQ(get(kFrameworkFileNarrow), framework);
    }
  }
  // "Not there" is absent: the open cannot find the main file, and the create that follows finds
  // it after all.
  for (DWORD error : std::vector<DWORD>{ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) {
    SCOPED_TRACE(error);
    platform::test::faults().arm("GetFileAttributesExW", platform::test::FaultRule::nth(1), error);
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
    platform::test::faults().clear();
    EXPECT_EQ(create(), WINBIO_E_DATABASE_ALREADY_EXISTS);
  }
}

// The path of the main file comes from the open: an open whose folder cannot be examined for lack
// of memory fails and fills nothing, and the slots that work on the main file refuse to run
// before an open has filled the path.
TEST_F(DatabaseOpenTest, NoSlotWorksOnTheMainFileBeforeAnOpenFilledItsPath) {
  script(4, 0);
  slots({SlotOf(ShortRecord(1))});
  ASSERT_EQ(attach(), S_OK);
  put(kMainFile, MainFileOf({ShortRecord(1)}));
  platform::test::faults().arm("_access", platform::test::FaultRule::always(), ENOMEM);
  EXPECT_EQ(open(), E_OUTOFMEMORY);
  platform::test::faults().clear();
  EXPECT_EQ(context().DatabasePathSet, 0u);
  EXPECT_STREQ(context().DatabasePath, "");

  WINBIO_IDENTITY identity{};
  identity.Type = WINBIO_ID_TYPE_WILDCARD;
  identity.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  SIZE_T available = 0, total = 0;
  WINBIO_STORAGE_RECORD record{};
  WINBIO_IDENTITY secure{};
  secure.Type = WINBIO_ID_TYPE_SECURE_ID;
  record.Identity = &secure;
  record.SubFactor = 1;
  EXPECT_EQ(storage()->GetDatabaseSize(pipeline(), &available, &total), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->AddRecord(pipeline(), &record), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->DeleteRecord(pipeline(), &identity, WINBIO_SUBTYPE_ANY), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->QueryBySubject(pipeline(), &secure, 1), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 1, nullptr, 0), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(get(kMainFile), MainFileOf({ShortRecord(1)}));
  EXPECT_TRUE(deletedSlots().empty());

  // A create after the failed open makes only the framework's own file.
  EXPECT_EQ(create(), S_OK);
  EXPECT_TRUE(exists(kFrameworkFileNarrow));
  ASSERT_EQ(open(), S_OK);
  EXPECT_EQ(storage()->GetDatabaseSize(pipeline(), &available, &total), S_OK);
  EXPECT_EQ(total, 1u);
}

// Without the sensor's own identifier (unread or empty) no record or slot can be judged as this
// sensor's: the database slots answer an error before any reconciliation or purge.
TEST_F(DatabaseOpenTest, AnUnknownSensorIdentifierIsNeverReconciled) {
  struct Case {
    const char* name;
    FakeEndpoint::Reply answer;
  } cases[] = {{"refused", FakeEndpoint::fail(STATUS_UNSUCCESSFUL)}, {"empty", FakeEndpoint::bytes(Bytes(32, 0))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(4, 1, 0x40);  // long entries, slot policy 1: an open would purge other hosts' slots
    endpoint().answer(IOCTL_MOC_GET_SENSOR_ID, c.answer);
    const Bytes otherHost(16, 0x77);
    slots({SlotOf(LongRecord(1), &kHostUuid), SlotEntry(1, 1, 1, Bytes(32, 2), &otherHost)});
    ASSERT_EQ(attach(), S_OK);
    EXPECT_NE(context().IdentityError, 0u);
    const Bytes before = MainFileOf({LongRecord(1)});
    put(kMainFile, before);
    endpoint().clearRequests();
    EXPECT_EQ(open(), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(get(kMainFile), before);
    EXPECT_TRUE(deletedSlots().empty());
    EXPECT_TRUE(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).empty());
    context().DatabasePathSet = 1;
    setDatabasePath("C:\\Windows\\System32\\WinBioDatabase\\fresh.DAT");
    EXPECT_EQ(create(), WINBIO_E_DEVICE_FAILURE);
    EXPECT_TRUE(deletedSlots().empty());
    ASSERT_EQ(detach(), S_OK);
  }
}

// Without the sensor's parameters the slot count and entry mode are guesses: the database slots
// refuse to reconcile on them and answer the read's error; nothing is deleted or written.
TEST_F(DatabaseOpenTest, AGuessedSlotListIsNeverReconciled) {
  struct Case {
    const char* name;
    NTSTATUS parameters;
    HRESULT result;
  } cases[] = {{"refused", STATUS_UNSUCCESSFUL, WINBIO_E_DEVICE_FAILURE},
               {"cancelled", STATUS_CANCELLED, WINBIO_E_CANCELED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(4, 0);
    endpoint().answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::fail(c.parameters));
    slots({SlotEntry(1, 1, 1, Bytes(32, 1), nullptr)});
    ASSERT_EQ(attach(), S_OK);
    EXPECT_EQ(context().SlotCount, 10u);
    EXPECT_NE(context().ParametersError, 0u);
    const Bytes before = MainFileOf({ShortRecord(1)});
    put(kMainFile, before);
    endpoint().clearRequests();
    EXPECT_EQ(open(), c.result);
    EXPECT_EQ(context().DatabasePathSet, 0u);
    EXPECT_EQ(get(kMainFile), before);

    // The create that the framework sends next makes only its own empty file.
    ASSERT_EQ(create(), S_OK);
    EXPECT_EQ(get(kFrameworkFileNarrow), FixtureFile("main-empty"));
    EXPECT_EQ(get(kMainFile), before);
    EXPECT_TRUE(deletedSlots().empty());
    EXPECT_TRUE(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).empty());
    EXPECT_TRUE(versionsWritten().empty());

    // Even with DatabasePath filled by an earlier open, the create does not clear the sensor.
    context().DatabasePathSet = 1;
    setDatabasePath("C:\\Windows\\System32\\WinBioDatabase\\fresh.DAT");
    EXPECT_EQ(create(), c.result);
    EXPECT_TRUE(deletedSlots().empty());
    ASSERT_EQ(detach(), S_OK);
    DeleteFileA(kFrameworkFileNarrow);
  }
}

// The storage slots without database work of their own.
TEST_F(DatabaseOpenTest, ControlUnitsPowerActivationAndTheRemainingSlots) {
  UCHAR send[4] = {}, receive[4] = {};
  SIZE_T received = 7;
  ULONG status = 7;
  auto control = [&](ULONG code, PUCHAR in, PUCHAR out, PSIZE_T size, PULONG operation) {
    return storage()->ControlUnit(pipeline(), code, in, sizeof send, out, sizeof receive, size, operation);
  };
  EXPECT_EQ(control(IOCTL_MOC_GET_HOST_UUID, send, receive, &received, &status), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->Activate(pipeline()), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(storage()->NotifyPowerChange(nullptr, 4), E_POINTER);

  script(10, 0);
  ASSERT_EQ(attach(), S_OK);
  endpoint().clearRequests();
  struct ControlCase {
    ULONG code;
    bool sendGiven, receiveGiven;
    HRESULT result;
  } controls[] = {
      {IOCTL_MOC_GET_PARAMETERS, true, true, S_OK},       {IOCTL_MOC_GET_HOST_UUID, true, true, S_OK},
      {IOCTL_MOC_GET_FEATURE_BITS, true, true, S_OK},     {IOCTL_MOC_DATABASE_VERSION, true, true, S_OK},
      {IOCTL_MOC_SET_IMAGE_SIZE, true, true, E_INVALIDARG}, {IOCTL_MOC_GET_TEMPLATE_LIST, true, true, E_INVALIDARG},
      {IOCTL_MOC_GET_HOST_UUID, true, false, E_POINTER},  {IOCTL_MOC_GET_HOST_UUID, false, true, E_POINTER},
  };
  for (const ControlCase& c : controls) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    received = 7, status = 7;
    std::memset(receive, 0xA5, sizeof receive);
    EXPECT_EQ(control(c.code, c.sendGiven ? send : nullptr, c.receiveGiven ? receive : nullptr, &received, &status),
              c.result);
    if (c.result != E_POINTER) {
      EXPECT_EQ(received + status, 0u);
    }
    EXPECT_EQ(Bytes(receive, receive + sizeof receive), Bytes(sizeof receive, 0xA5)) << "no bytes are answered";
  }
  EXPECT_EQ(control(IOCTL_MOC_GET_HOST_UUID, send, receive, nullptr, &status), E_POINTER);
  EXPECT_TRUE(endpoint().requests().empty()) << "the control unit relays nothing";

  // The privileged unit checks nothing and only clears the outputs it is given.
  received = 7, status = 7;
  EXPECT_EQ(storage()->ControlUnitPrivileged(nullptr, 0, nullptr, 0, nullptr, 0, &received, &status), E_NOTIMPL);
  EXPECT_EQ(received + status, 0u);
  EXPECT_EQ(storage()->ControlUnitPrivileged(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), E_NOTIMPL);

  for (ULONG event : {4u, 10u, 18u}) EXPECT_EQ(storage()->NotifyPowerChange(pipeline(), event), S_OK) << event;
  for (ULONG event : {7u, 0u, 0x8013u}) EXPECT_EQ(storage()->NotifyPowerChange(pipeline(), event), E_INVALIDARG);
  EXPECT_EQ(storage()->PipelineInit(pipeline()), S_OK);
  EXPECT_EQ(storage()->PipelineCleanup(pipeline()), S_OK);
  EXPECT_EQ(storage()->NotifyDatabaseChange(pipeline(), TRUE), S_OK);
  WINBIO_EXTENDED_STORAGE_INFO info;
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(storage()->QueryExtendedInfo(pipeline(), nullptr, sizeof info), E_POINTER);
  EXPECT_EQ(storage()->QueryExtendedInfo(pipeline(), &info, 0), S_OK);
  EXPECT_EQ(info.GenericStorageCapabilities, 0u);
  EXPECT_EQ(info.Factor, WINBIO_TYPE_FINGERPRINT);
  EXPECT_EQ(info.Specific.Fingerprint.Capabilities, 0u);
  EXPECT_EQ(storage()->UpdateRecordBegin(nullptr, nullptr, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(storage()->UpdateRecordCommit(nullptr, nullptr), E_NOTIMPL);

  // Activate starts the result set and counters again; deactivate drops only the positions.
  context().ResultCount = 2, context().ResultCursor = 1, context().ResultPositions = {0, 1024};
  context().QueryCount = 3, context().DeleteCount = 2, context().IndexElementCount = 2;
  context().AccountSid[0] = 0x33, context().CurrentIndexVector[0] = 9, context().DataFormat.Data1 = 5;
  context().ShortRecords = ShortRecord(1);
  ASSERT_EQ(storage()->Deactivate(pipeline()), S_OK);
  EXPECT_EQ(context().ResultCount, 2u);
  EXPECT_TRUE(context().ResultPositions.empty());
  EXPECT_EQ(context().DeleteCount, 0u);
  EXPECT_EQ(context().QueryCount, 3u);
  ASSERT_EQ(storage()->Activate(pipeline()), S_OK);
  EXPECT_EQ(context().ResultCount + context().ResultCursor + context().QueryCount + context().IndexElementCount, 0u);
  EXPECT_EQ(context().AccountSid[0], 0);
  EXPECT_EQ(context().AccountSidLength, 0u);
  EXPECT_EQ(context().CurrentIndexVector[0], 0u);
  EXPECT_EQ(context().ShortRecords, ShortRecord(1)) << "the record lists stay";
  WINBIO_UUID format{};
  WINBIO_VERSION version{};
  format.Data1 = 1;
  ASSERT_EQ(storage()->GetDataFormat(pipeline(), &format, &version), S_OK);
  EXPECT_EQ(format.Data1, 0u);
}

}  // namespace
