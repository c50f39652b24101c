// The template database through the whole stack: the service host opens or creates the database
// with a real adapter deliverable, on a driver edition whose simulated sensor keeps its slots
// across a driver restart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixtures.h"
#include "DatabaseLayout.h"
#include "MocIoctl.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/service_host.h"
#include "platform/win32_test.h"

namespace {

using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME;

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

class StorageStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();  // no DBVersion from an earlier case
  }
  void TearDown() override {
    unit.reset();
    host.unload();
  }

  // The Oskory adapter on the stack's reader, attached in the service's order.
  void openUnit() {
    if (!host.loaded()) {
      ASSERT_EQ(host.load(platform::hosts::deliverablePath("OskoryMocAdapter"), "OskoryMocAdapter.dll"), S_OK);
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

}  // namespace
