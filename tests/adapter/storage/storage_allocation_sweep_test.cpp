// Failed allocations inside the storage slots, through the service host: each operation runs once
// for every allocation the adapter makes in it, with that one allocation failing. No run may end
// the process, and once the faults are cleared and the stack restarted every enrolment is still
// identified: nothing the failed call did cost a record or a template slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixtures.h"
#include "DatabaseLayout.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_test.h"

namespace {

using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;
using platform::test::faults;
using platform::test::FaultRule;

constexpr char kFolder[] = "C:\\Windows\\System32\\WinBioDatabase\\";
const std::string kMainFile = std::string(kFolder) + MAIN_DATABASE_FILE_NAME;
const std::string kLegacyMainFile = std::string(kFolder) + LEGACY_MAIN_FILE_NAME;
const std::string kLegacyOldFile = std::string(kFolder) + LEGACY_OLD_FILE_NAME;
const std::string kFrameworkFile = std::string(kFolder) + "framework.DAT";
constexpr char kAdapter[] = "OskoryMocAdapter.dll";
// More allocations than any of the operations makes; a sweep that reaches it has not ended.
constexpr uint64_t kMostAllocations = 400;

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

Bytes MainFile(const std::vector<Bytes>& records) {
  fixtures::MainFile file;
  file.records = records;
  return fixtures::Build(file);
}

class StorageAllocationSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();  // no DBVersion from an earlier case
    stack.start();
  }
  void TearDown() override {
    faults().clear();
    unit.reset();
    host.unload();
  }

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

  // A fresh start for one run: the files given, the sensor holding a slot for each enrolment.
  void lay(const std::vector<std::pair<std::string, Bytes>>& files, const std::vector<Bytes>& enrolled) {
    for (const std::string& path : {kMainFile, kLegacyMainFile, kLegacyOldFile, kFrameworkFile})
      if (root.exists(path)) std::filesystem::remove(root.host(path));
    for (const auto& [path, bytes] : files) root.put(path, bytes);
    stack.sim->editState([&](simsensor::SimState& s) {
      for (auto& slot : s.flash.slots) slot = simsensor::TemplateSlot{};
      for (size_t i = 0; i < enrolled.size(); ++i) s.flash.slots.at(2 * i + 1) = SlotOf(enrolled[i]);
    });
  }

  // After a restart of the driver and of the unit, the database opens and each record is found by
  // its identity, its slot still in use on the sensor.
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

TEST_F(StorageAllocationSweepTest, NoFailedAllocationEndsTheServiceOrCostsAnEnrolment) {
  const Bytes first = fixtures::Record(16, 1), second = fixtures::Record(16, 2), third = fixtures::Record(16, 3);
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
