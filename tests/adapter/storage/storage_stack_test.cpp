// The template database through the whole stack: the service host opens or creates the database
// with a real adapter deliverable, on a driver edition whose simulated sensor keeps its slots
// across a driver restart; a failed allocation in any storage slot costs no enrolment.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixtures.h"
#include "DatabaseLayout.h"
#include "MocIoctl.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_test.h"

namespace {

using platform::hosts::ServiceHost;
using platform::test::faults;
using platform::test::FaultRule;
using platform::hosts::ServicePipeline;

constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME;
const std::string kFolder = "C:\\Windows\\System32\\WinBioDatabase\\";
const std::string kLegacyMainFile = kFolder + LEGACY_MAIN_FILE_NAME;
const std::string kLegacyOldFile = kFolder + LEGACY_OLD_FILE_NAME;
const std::string kFrameworkFile = kFolder + "framework.DAT";
constexpr char kAdapter[] = "OskoryMocAdapter.dll";
// More allocations than any of the operations makes; a sweep that reaches it has not ended.
constexpr uint64_t kMostAllocations = 400;

Bytes MainFile(const std::vector<Bytes>& records) {
  fixtures::MainFile file;
  file.records = records;
  return fixtures::Build(file);
}

// A slot of the simulated sensor holding the template that `record` describes.
simsensor::TemplateSlot SlotOf(const Bytes& record) {
  simsensor::TemplateSlot slot;
  slot.used = true;
  slot.kind = record[20];
  slot.subfactor = record[21];
  std::copy(record.begin() + 23, record.begin() + 55, slot.identity.begin());
  slot.finger = "finger " + std::to_string(record[21]);
  return slot;
}

WINBIO_IDENTITY IdentityOf(const Bytes& record) {
  WINBIO_IDENTITY identity{};
  identity.Type = WINBIO_ID_TYPE_SECURE_ID;
  std::copy(record.begin() + 23, record.begin() + 55, identity.Value.SecureId);
  return identity;
}

class StorageStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();  // no DBVersion from an earlier case
  }
  void TearDown() override {
    faults().clear();
    unit.reset();
    host.unload();
  }

  // The Oskory adapter on the stack's reader, attached in the service's order.
  void openUnit() {
    if (!host.loaded()) {
      ASSERT_EQ(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), kAdapter), S_OK);
    }
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(unit->attach().storage, S_OK);
  }
  void closeUnit() {
    unit->teardown();
    unit.reset();
  }
  void preload(const std::vector<std::pair<size_t, simsensor::TemplateSlot>>& slots) {
    stack.sim->editState([&](simsensor::SimState& s) {
      for (auto& [index, slot] : slots) s.flash.slots.at(index) = slot;
    });
  }
  std::vector<bool> used() {
    std::vector<bool> out;
    for (const auto& slot : stack.sim->state().flash.slots) out.push_back(slot.used);
    return out;
  }
  // The DBVersion value, read as the adapter reads it.
  uint32_t databaseVersion() {
    std::vector<uint8_t> out(5);
    EXPECT_TRUE(stack.request(IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, out));
    return out.size() == 5 ? out[1] | out[2] << 8 | out[3] << 16 | static_cast<uint32_t>(out[4]) << 24 : 0xFFFFFFFF;
  }

  // A fresh start for one run: the files given, the sensor holding a slot for each enrolment.
  void lay(const std::vector<std::pair<std::string, Bytes>>& files, const std::vector<Bytes>& enrolled) {
    for (const std::string& path : {std::string(kMainFile), kLegacyMainFile, kLegacyOldFile, kFrameworkFile})
      if (root.exists(path)) std::filesystem::remove(root.host(path));
    for (const auto& [path, bytes] : files) root.put(path, bytes);
    stack.sim->editState([&](simsensor::SimState& s) {
      for (auto& slot : s.flash.slots) slot = simsensor::TemplateSlot{};
      for (size_t i = 0; i < enrolled.size(); ++i) s.flash.slots.at(2 * i + 1) = SlotOf(enrolled[i]);
    });
  }
  // After a restart of the driver and of the unit, the database opens and each record is found by
  // its identity.
  void expectIdentified(const std::vector<Bytes>& records, const std::string& run) {
    stack.restartDriver();
    openUnit();
    ASSERT_EQ(unit->openDatabase(), S_OK) << run;
    for (size_t i = 0; i < records.size(); ++i) {
      WINBIO_IDENTITY identity = IdentityOf(records[i]);
      const UCHAR subFactor = records[i][21];
      EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) {
        return p->StorageInterface->QueryBySubject(p, &identity, subFactor);
      }),
                S_OK)
          << run << ": record " << i;
    }
    closeUnit();
  }

  StateRoot root;
  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

TEST_F(StorageStackTest, AnEmptyFolderGetsANewDatabaseAndTheSensorIsCleared) {
  stack.start();
  preload({{0, SlotOf(fixtures::Record(16, 1))}, {4, SlotOf(fixtures::Record(16, 2))}});
  ASSERT_EQ(databaseVersion(), 0u);
  openUnit();

  platform::hosts::DatabaseConfig config;
  config.autoCreate = false;
  EXPECT_EQ(unit->openDatabase(config), WINBIO_E_DATABASE_CANT_FIND);
  EXPECT_FALSE(root.exists(kMainFile));
  // The framework's order: open, and on "cannot find" with auto-create, create.
  ASSERT_EQ(unit->openDatabase(), S_OK);
  EXPECT_EQ(root.get(kMainFile), FixtureFile("main-empty"));
  EXPECT_EQ(used(), std::vector<bool>(10, false)) << "short-entry mode clears every slot";
  closeUnit();
  EXPECT_EQ(databaseVersion(), 3u);
}

// Records and slots meet after a driver restart: the slot the file does not know is deleted on the
// sensor, the record whose template is gone is dropped, and the rest stays.
TEST_F(StorageStackTest, AfterADriverRestartOpenReconcilesWithTheSlotsTheSensorKept) {
  const Bytes kept = fixtures::Record(16, 1), orphanRecord = fixtures::Record(16, 2), keptToo = fixtures::Record(16, 3);
  stack.start();
  preload({{0, SlotOf(kept)}, {3, SlotOf(fixtures::Record(16, 4))}, {7, SlotOf(keptToo)}});
  stack.restartDriver();
  EXPECT_EQ(used(), (std::vector<bool>{true, false, false, true, false, false, false, true, false, false}));

  fixtures::MainFile file;
  file.counters[0] = 12;
  file.records = {kept, orphanRecord, keptToo};
  root.put(kMainFile, fixtures::Build(file));
  openUnit();
  ASSERT_EQ(unit->openDatabase(), S_OK);
  EXPECT_EQ(used(), (std::vector<bool>{true, false, false, false, false, false, false, true, false, false}));
  file.records = {kept, keptToo};
  EXPECT_EQ(root.get(kMainFile), fixtures::Build(file)) << "the counters stay";
  closeUnit();
  EXPECT_EQ(databaseVersion(), 3u);
}

// A multi-host sensor whose identifier was not read at the driver's start: the open refuses to
// reconcile on it (no slot purged, no record dropped), and after a good restart this computer's
// enrolment is all there.
TEST_F(StorageStackTest, AStartWithoutTheSensorIdentifierLosesNoEnrolment) {
  simsensor::SimConfig config = simsensor::SimConfig::profile(simsensor::Profile::MultiHostRich);
  config.capability[0] &= static_cast<uint8_t>(~0x10);  // identities kept as they are, not hashed
  stack.start(config);
  std::vector<uint8_t> hostUuid(16), sensorId(32);
  ASSERT_TRUE(stack.request(IOCTL_MOC_GET_HOST_UUID, {}, hostUuid));
  ASSERT_TRUE(stack.request(IOCTL_MOC_GET_SENSOR_ID, {}, sensorId));
  Bytes record = fixtures::Record(17, 1);
  std::copy(hostUuid.begin(), hostUuid.end(), record.begin() + 3);
  std::copy(sensorId.begin(), sensorId.end(), record.begin() + 144);
  simsensor::TemplateSlot slot = SlotOf(record);
  std::copy(hostUuid.begin(), hostUuid.end(), slot.hostUuid.begin());
  preload({{0, slot}});
  fixtures::MainFile file;
  file.records = {record};
  const Bytes before = fixtures::Build(file);
  root.put(kMainFile, before);

  stack.sim->faults().command(0x1646).refuse(0x01).times(1);
  stack.restartDriver();
  openUnit();
  EXPECT_NE(unit->openDatabase(), S_OK);
  EXPECT_TRUE(used()[0]) << "the slot is not purged";
  EXPECT_EQ(root.get(kMainFile), before) << "the record is not dropped";
  closeUnit();

  stack.restartDriver();
  openUnit();
  ASSERT_EQ(unit->openDatabase(), S_OK);
  EXPECT_TRUE(used()[0]);
  EXPECT_EQ(root.get(kMainFile), before);
  closeUnit();
}

TEST_F(StorageStackTest, ASecondDeletionRefusedBySensorLeavesTheFileAndTheVersion) {
  stack.start();
  preload({{1, SlotOf(fixtures::Record(16, 1))}, {2, SlotOf(fixtures::Record(16, 2))},
           {5, SlotOf(fixtures::Record(16, 3))}});
  const Bytes before = FixtureFile("main-header40-trailer5");
  root.put(kMainFile, before);
  stack.sim->faults().command(0x0F05).nth(2);
  openUnit();
  HRESULT result = unit->openDatabase();
  EXPECT_EQ(static_cast<ULONG>(result) >> 16, 0xEF01u) << std::hex << result;
  EXPECT_EQ(root.get(kMainFile), before);
  EXPECT_EQ(used(), (std::vector<bool>{false, true, false, false, false, true, false, false, false, false}))
      << "slot 2 went before the refusal";
  closeUnit();
  EXPECT_EQ(databaseVersion(), 0u);
}

// A record deleted through the service host takes its slot on the simulated sensor with it, in
// the same call; the other finger's record and slot stay.
TEST_F(StorageStackTest, DeleteRemovesTheRecordAndItsSlotOnTheSensor) {
  const Bytes first = fixtures::Record(16, 1), second = fixtures::Record(16, 2);
  stack.start();
  preload({{2, SlotOf(first)}, {6, SlotOf(second)}});
  root.put(kMainFile, MainFile({first, second}));
  openUnit();
  ASSERT_EQ(unit->openDatabase(), S_OK);

  WINBIO_IDENTITY identity{};
  identity.Type = WINBIO_ID_TYPE_SECURE_ID;
  std::copy(first.begin() + 23, first.begin() + 55, identity.Value.SecureId);
  const UCHAR subFactor = first[21];
  EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->StorageInterface->QueryBySubject(p, &identity, subFactor); }),
            S_OK);
  ASSERT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->StorageInterface->DeleteRecord(p, &identity, subFactor); }),
            S_OK);
  EXPECT_FALSE(stack.sim->state().flash.slots[2].used);
  EXPECT_TRUE(stack.sim->state().flash.slots[6].used);
  EXPECT_EQ(root.get(kMainFile), MainFile({second}));
  EXPECT_EQ(unit->run([&](PWINBIO_PIPELINE p) { return p->StorageInterface->DeleteRecord(p, &identity, subFactor); }),
            WINBIO_E_DATABASE_NO_SUCH_RECORD);
}

// Failed allocations inside the storage slots: each operation runs once for every allocation the
// adapter makes in it, with that one allocation failing. No run may end the process, and once the
// faults are cleared and the stack restarted every enrolment is still identified: nothing the
// failed call did cost a record or a template slot.
TEST_F(StorageStackTest, NoFailedAllocationEndsTheServiceOrCostsAnEnrolment) {
  const Bytes first = fixtures::Record(16, 1), second = fixtures::Record(16, 2), third = fixtures::Record(16, 3);
  stack.start();
  const std::vector<std::pair<std::string, Bytes>> mainOnly = {{kMainFile, MainFile({first, second})}};
  // The oldest file holds the first record in its legacy form, the older main-layout file the second.
  const std::vector<std::pair<std::string, Bytes>> olderOnly = {
      {kLegacyOldFile, fixtures::Bare({fixtures::LegacyA(1)})}, {kLegacyMainFile, MainFile({second})}};
  const WINBIO_IDENTITY secondId = IdentityOf(second);
  const UCHAR secondSubFactor = second[21];
  WINBIO_UUID id = platform::hosts::DatabaseConfig{}.databaseId;
  WINBIO_UUID format{};

  struct Operation {
    const char* name;
    const std::vector<std::pair<std::string, Bytes>>& files;
    bool openFirst;  // the database is opened, unfaulted, before the faulted call
    std::function<HRESULT(PWINBIO_PIPELINE)> call;
    bool removes;  // a success takes every enrolment away
  } operations[] = {
      {"open", mainOnly, false, nullptr, false},
      {"migrating create", olderOnly, false, nullptr, false},
      {"create without open", mainOnly, false,
       [&](PWINBIO_PIPELINE p) {
         return p->StorageInterface->CreateDatabase(p, &id, WINBIO_TYPE_FINGERPRINT, &format,
                                                    u"C:\\Windows\\System32\\WinBioDatabase\\framework.DAT", u"", 1,
                                                    0);
       },
       false},
      {"add", mainOnly, true,
       [&](PWINBIO_PIPELINE p) {
         WINBIO_IDENTITY identity = IdentityOf(third);
         UCHAR payload[4] = {1, 2, 3, 4};
         WINBIO_STORAGE_RECORD r{};
         r.Identity = &identity;
         r.SubFactor = third[21];
         r.PayloadBlob = payload;
         r.PayloadBlobSize = sizeof payload;
         return p->StorageInterface->AddRecord(p, &r);
       },
       false},
      {"delete", mainOnly, true,
       [&](PWINBIO_PIPELINE p) {
         WINBIO_IDENTITY identity = secondId;
         return p->StorageInterface->DeleteRecord(p, &identity, secondSubFactor);
       },
       false},
      {"query", mainOnly, true,
       [&](PWINBIO_PIPELINE p) {
         WINBIO_IDENTITY identity = secondId;
         return p->StorageInterface->QueryBySubject(p, &identity, secondSubFactor);
       },
       false},
      {"database size", mainOnly, true,
       [&](PWINBIO_PIPELINE p) {
         SIZE_T available = 0, total = 0;
         return p->StorageInterface->GetDatabaseSize(p, &available, &total);
       },
       false},
      {"erase", mainOnly, true,
       [&](PWINBIO_PIPELINE p) {
         return p->StorageInterface->EraseDatabase(p, &id, u"C:\\Windows\\System32\\WinBioDatabase\\framework.DAT",
                                                   u"");
       },
       true},
  };

  for (const char* point : {"new", "malloc"}) {
    for (const Operation& op : operations) {
      uint64_t failing = 1;
      for (; failing <= kMostAllocations; ++failing) {
        const std::string run = std::string(op.name) + ", " + point + " #" + std::to_string(failing);
        SCOPED_TRACE(run);
        faults().clear();
        lay(op.files, {first, second});
        openUnit();
        if (op.openFirst) {
          ASSERT_EQ(unit->openDatabase(), S_OK);
        }
        faults().arm(point, FaultRule::nth(failing), 0, kAdapter);
        // Open and the migrating create go the framework's way: open, and create on "cannot find".
        const HRESULT result =
            op.call ? unit->run([&](PWINBIO_PIPELINE p) { return op.call(p); }) : unit->openDatabase();
        const bool hit = !faults().log().empty();
        // Unfaulted, the call does what it is for (the sweep would otherwise test a refusal).
        if (!hit) {
          EXPECT_TRUE(SUCCEEDED(result)) << std::hex << result;
        }
        faults().clear();
        closeUnit();
        // A deletion or an erase that succeeded took what it was asked to; everything else stays.
        std::vector<Bytes> expected = {first, second};
        // The record a deletion was asked for may be gone even when the deletion failed.
        if (std::string(op.name) == "delete") expected = {first};
        if (SUCCEEDED(result) && op.removes) expected.clear();
        expectIdentified(expected, run);
        if (std::string(op.name) == "migrating create") {
          EXPECT_EQ(root.get(kMainFile), MainFile({first, second})) << "the older records are in the main file";
        }
        if (!hit) break;
      }
      EXPECT_LE(failing, kMostAllocations) << op.name << ": the sweep did not reach its end";
      // Every operation reads or names a file through the C++ library: the sweep is not empty.
      if (std::string(point) == "new") {
        EXPECT_GT(failing, 1u) << op.name;
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
