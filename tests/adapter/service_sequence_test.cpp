// The service host's call sequences through the real adapter deliverable on the whole stack: each
// step's slot calls, recorded by the host, against the biometric service's order (the enrolment
// rows as the framework's adapter workflow publishes them, the others as the host's sources
// state), with the error branches, a finger enrolled again, a configuration step that fails and
// the raw capture's sample ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseLayout.h"
#include "StackRig.h"
#include "StateRoot.h"
#include "platform/service_host.h"
#include "platform/test.h"
#include "platform/win32_test.h"

namespace {

using platform::hosts::DatabaseConfig;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;
using platform::hosts::StoredRecord;
using platform::test::FaultRule;
using Calls = std::vector<std::string>;

constexpr char kAdapter[] = "OskoryMocAdapter";
constexpr UCHAR kSubFactor = 2;
// The sensor's template-list read: refused, the driver cannot answer the first enrolment
// capture's question for a free slot, and FinishCapture fails.
constexpr uint16_t kTemplateListCommand = 0x0E45;

simsensor::Touch Finger(const std::string& name) {
  simsensor::Touch touch;
  touch.finger = name;
  return touch;
}

// A user account's SID, S-1-5-21-x-y-z-rid: 28 bytes.
WINBIO_IDENTITY Account(uint8_t seed) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = 28;
  const uint8_t sid[28] = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0x11, 0x22, 0x33, 0x44,
                           0x55, 0x66, 0x77, 0x08, 0x99, 0xAA, 0xBB, 0x0C, 0xE8, 0x03, 0, seed};
  std::memcpy(id.Value.AccountSid.Data, sid, sizeof sid);
  return id;
}

// A short SID, S-1-5-32-x: 12 bytes, fewer than a GUID's 16.
WINBIO_IDENTITY ShortAccount(uint8_t seed) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = 12;
  const uint8_t sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, seed};
  std::memcpy(id.Value.AccountSid.Data, sid, sizeof sid);
  return id;
}

// The capture for the engine that every enrolment sample, identification and verification starts
// with.
const Calls kCaptureForEngine = {"Sensor.StartCapture", "Sensor.FinishCapture", "Sensor.PushDataToEngine"};
// How the service prepares the pipeline for each operation it starts.
const Calls kClearContexts = {"Sensor.ClearContext", "Engine.ClearContext", "Storage.ClearContext"};
// How a discard, and a finger enrolled again as asked, end the pending enrolment.
const Calls kDiscard = {"Engine.DiscardEnrollment", "Engine.ClearContext", "Storage.ClearContext"};

Calls Then(Calls calls, const Calls& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// One step of a sequence table: what the caller asks, what it must answer, the slots it calls.
struct Step {
  const char* name;
  std::function<HRESULT()> run;
  HRESULT expected;
  Calls calls;
};

class ServiceSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    platform::test::registry().reset();
    platform::test::clearViolations();
    simsensor::SimConfig config;
    config.samplesPerEnrollment = 3;
    stack.start(config);
    ASSERT_EQ(host.load(platform::hosts::deliverablePath(kAdapter), std::string(kAdapter) + ".dll"), S_OK);
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
  }
  void TearDown() override {
    platform::test::faults().clear();
    unit.reset();
    host.unload();
    EXPECT_TRUE(platform::test::violations().empty()) << platform::test::violations().front();
  }
  void configure() {
    ASSERT_TRUE(unit->attach().ok());
    ASSERT_EQ(unit->openDatabase(), S_OK);
    ASSERT_TRUE(unit->pipelineInit().ok());
    ASSERT_TRUE(unit->activate().ok());
  }
  void runSteps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      unit->clearSlotCalls();
      EXPECT_EQ(step.run(), step.expected);
      EXPECT_EQ(unit->slotCalls(), step.calls);
    }
  }
  HRESULT ok(const platform::hosts::AdapterResults& r) { return r.ok() ? S_OK : E_FAIL; }
  // Every sample of an enrolment of `finger` until the engine has enough.
  HRESULT samples(const std::string& finger) {
    for (int i = 0; i < 10; ++i) {
      stack.sim->touch(Finger(finger));
      auto sample = unit->enrollCapture();
      if (FAILED(sample.result())) return sample.result();
      if (sample.complete()) return S_OK;
    }
    return E_FAIL;
  }

  StateRoot root;
  StackRig stack;  // outlives the host
  ServiceHost host;
  std::unique_ptr<ServicePipeline> unit;
};

// Attach, the database open, pipeline init, activation, deactivation and the teardown.
TEST_F(ServiceSequenceTest, UnitConfigurationAndTeardown) {
  runSteps({
      {"attach", [&] { return ok(unit->attach()); }, S_OK, {"Sensor.Attach", "Engine.Attach", "Storage.Attach"}},
      {"open a database that is not there yet", [&] { return unit->openDatabase(); }, S_OK,
       {"Storage.OpenDatabase", "Storage.CreateDatabase"}},
      {"pipeline init", [&] { return ok(unit->pipelineInit()); }, S_OK,
       {"Storage.PipelineInit", "Engine.PipelineInit", "Sensor.PipelineInit"}},
      {"activate", [&] { return ok(unit->activate()); }, S_OK,
       {"Storage.Activate", "Engine.Activate", "Sensor.Activate"}},
      {"deactivate", [&] { return ok(unit->deactivate()); }, S_OK,
       {"Sensor.Deactivate", "Engine.Deactivate", "Storage.Deactivate"}},
      {"teardown", [&] { return ok(unit->teardown()); }, S_OK,
       {"Sensor.PipelineCleanup", "Engine.PipelineCleanup", "Storage.PipelineCleanup", "Storage.CloseDatabase",
        "Storage.Detach", "Engine.Detach", "Sensor.Detach"}},
  });
  EXPECT_EQ(unit->pipeline()->SensorContext, nullptr);
  EXPECT_EQ(unit->pipeline()->EngineContext, nullptr);
  EXPECT_EQ(unit->pipeline()->StorageContext, nullptr);
}

// The enrolment's begin, capture, commit and discard, with the branches of a bad capture, another
// capture failure and a duplicate finger.
TEST_F(ServiceSequenceTest, EnrolmentAndItsErrorBranches) {
  configure();
  const Calls begin = {"Storage.QueryBySubject", "Sensor.ClearContext",      "Engine.ClearContext",
                       "Storage.ClearContext",   "Engine.CreateEnrollment", "Engine.SetEnrollmentParameters"};
  const Calls discard = kDiscard;
  bool ended = false;
  runSteps({
      {"begin", [&] { return unit->enrollBegin(Account(1), kSubFactor); }, S_OK, begin},
      {"a capture whose capacity question fails: the enrolment ends",
       [&] {
         EXPECT_FALSE(ended);
         stack.sim->faults().command(kTemplateListCommand).refuse(0x03).times(1);
         stack.sim->touch(Finger("alice"));
         auto sample = unit->enrollCapture();
         ended = sample.ended;
         return sample.result();
       },
       WINBIO_E_DEVICE_FAILURE, {"Sensor.StartCapture", "Sensor.FinishCapture", "Engine.ClearContext",
                                 "Storage.ClearContext"}},
      {"discard", [&] {
         EXPECT_TRUE(ended);
         return unit->enrollDiscard();
       },
       S_OK, discard},
      {"begin again", [&] { return unit->enrollBegin(Account(1), kSubFactor); }, S_OK, begin},
      {"a good sample",
       [&] {
         stack.sim->touch(Finger("alice"));
         return unit->enrollCapture().result();
       },
       WINBIO_I_MORE_DATA, Then(kCaptureForEngine, {"Engine.UpdateEnrollment"})},
      {"a bad sample: the caller tries again",
       [&] {
         simsensor::Touch bad = Finger("alice");
         bad.sampleStatus = 12;
         stack.sim->touch(bad);
         auto sample = unit->enrollCapture();
         ended = sample.ended;
         return sample.result();
       },
       WINBIO_E_BAD_CAPTURE, kCaptureForEngine},
      {"commit", [&] {
         EXPECT_FALSE(ended) << "a bad capture does not end the enrolment";
         EXPECT_EQ(samples("alice"), S_OK);
         unit->clearSlotCalls();
         return unit->enrollCommit(Account(1), kSubFactor).result;
       },
       S_OK, {"Engine.CheckForDuplicate", "Engine.CommitEnrollment"}},
      {"the same finger for another account", [&] {
         EXPECT_EQ(unit->enrollBegin(ShortAccount(2), 6), S_OK);
         EXPECT_EQ(samples("alice"), S_OK);
         unit->clearSlotCalls();
         auto commit = unit->enrollCommit(ShortAccount(2), 6);
         EXPECT_TRUE(commit.duplicate);
         return commit.result;
       },
       WINBIO_E_DUPLICATE_TEMPLATE, {"Engine.CheckForDuplicate"}},
      {"the caller discards the duplicate", [&] { return unit->enrollDiscard(); }, S_OK, discard},
  });
  std::vector<StoredRecord> records;
  ASSERT_EQ(unit->records(Account(1), WINBIO_SUBTYPE_ANY, records), S_OK);
  EXPECT_EQ(records.size(), 1u);
  ASSERT_EQ(unit->records(ShortAccount(2), WINBIO_SUBTYPE_ANY, records), S_OK);
  EXPECT_TRUE(records.empty());
}

// A database on removable media: the commit asks the engine for the enrolment's hash first, which
// this engine does not make.
TEST_F(ServiceSequenceTest, CommitToARemovableDatabaseAsksForTheHashFirst) {
  ASSERT_TRUE(unit->attach().ok());
  DatabaseConfig removable;
  removable.removable = true;
  ASSERT_EQ(unit->openDatabase(removable), S_OK);
  ASSERT_TRUE(unit->pipelineInit().ok());
  ASSERT_TRUE(unit->activate().ok());
  ASSERT_EQ(unit->enrollBegin(Account(1), kSubFactor), S_OK);
  ASSERT_EQ(samples("alice"), S_OK);
  unit->clearSlotCalls();
  EXPECT_EQ(unit->enrollCommit(Account(1), kSubFactor).result, E_NOTIMPL);
  EXPECT_EQ(unit->slotCalls(), (Calls{"Engine.CheckForDuplicate", "Engine.GetEnrollmentHash"}));
}

// Identification, verification, the raw capture and the storage's steps; an account of a short
// SID enrolled besides.
TEST_F(ServiceSequenceTest, MatchCaptureAndStorageSequences) {
  configure();
  ASSERT_EQ(unit->enrollBegin(Account(1), kSubFactor), S_OK);
  ASSERT_EQ(samples("alice"), S_OK);
  ASSERT_EQ(unit->enrollCommit(Account(1), kSubFactor).result, S_OK);
  ASSERT_EQ(unit->enrollBegin(ShortAccount(3), kSubFactor), S_OK);
  ASSERT_EQ(samples("carol"), S_OK);
  ASSERT_EQ(unit->enrollCommit(ShortAccount(3), kSubFactor).result, S_OK);
  std::vector<StoredRecord> records;
  runSteps({
      {"identify", [&] {
         stack.sim->touch(Finger("alice"));
         return unit->identify().result;
       },
       S_OK, Then(Then(kClearContexts, kCaptureForEngine), {"Engine.IdentifyFeatureSet"})},
      {"verify", [&] {
         stack.sim->touch(Finger("alice"));
         return unit->verify(Account(1), kSubFactor).result;
       },
       S_OK, Then(Then(kClearContexts, kCaptureForEngine), {"Engine.VerifyFeatureSet"})},
      {"raw capture", [&] {
         stack.sim->touch(Finger("alice"));
         auto r = unit->captureSample(WINBIO_PURPOSE_IDENTIFY);
         EXPECT_EQ(r.sample.size(), 136u);
         return r.result();
       },
       S_OK, Then(kClearContexts, {"Sensor.StartCapture", "Sensor.FinishCapture", "Sensor.ExportSensorData"})},
      {"records", [&] { return unit->records(Account(1), kSubFactor, records); }, S_OK,
       Then(kClearContexts,
            {"Storage.QueryBySubject", "Storage.FirstRecord", "Storage.GetCurrentRecord", "Storage.NextRecord"})},
      {"delete", [&] { return unit->deleteRecord(Account(1), kSubFactor); }, S_OK,
       Then(kClearContexts, {"Storage.DeleteRecord"})},
      {"identify after the delete", [&] {
         stack.sim->touch(Finger("alice"));
         return unit->identify().result;
       },
       WINBIO_E_UNKNOWN_ID, Then(Then(kClearContexts, kCaptureForEngine), {"Engine.IdentifyFeatureSet"})},
      {"the short SID's finger", [&] {
         stack.sim->touch(Finger("carol"));
         return unit->verify(ShortAccount(3), kSubFactor).result;
       },
       S_OK, Then(Then(kClearContexts, kCaptureForEngine), {"Engine.VerifyFeatureSet"})},
  });
  EXPECT_EQ(records.size(), 1u);
}

// A finger enrolled again: under the same identity and subfactor the commit answers S_OK with the
// existing template's identity and "not new", writes nothing and ends the pending enrolment as a
// discard does; under another subfactor or another identity it is WINBIO_E_DUPLICATE_TEMPLATE,
// naming the template it matches, and the enrolment waits for the caller's discard.
TEST_F(ServiceSequenceTest, AFingerEnrolledAgain) {
  configure();
  auto usedSlots = [&] {
    size_t used = 0;
    for (const auto& slot : stack.sim->state().flash.slots) used += slot.used ? 1 : 0;
    return used;
  };
  auto storedRecords = [&] {
    WINBIO_IDENTITY wildcard = {};
    wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
    wildcard.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    std::vector<StoredRecord> found;
    EXPECT_EQ(unit->records(wildcard, WINBIO_SUBTYPE_ANY, found), S_OK);
    return found.size();
  };
  ASSERT_EQ(unit->enrollBegin(Account(1), kSubFactor), S_OK);
  ASSERT_EQ(samples("alice"), S_OK);
  auto first = unit->enrollCommit(Account(1), kSubFactor);
  ASSERT_EQ(first.result, S_OK);
  EXPECT_TRUE(first.isNewTemplate);
  EXPECT_TRUE(platform::hosts::SameIdentity(first.identity, Account(1)));
  EXPECT_EQ(first.subFactor, kSubFactor);
  ASSERT_EQ(usedSlots(), 1u);

  struct Case {
    const char* name;
    WINBIO_IDENTITY identity;
    UCHAR subFactor;
    HRESULT expected;
    Calls calls;
  } cases[] = {
      {"the same identity and subfactor", Account(1), kSubFactor, S_OK, Then({"Engine.CheckForDuplicate"}, kDiscard)},
      {"the same identity, another subfactor", Account(1), 6, WINBIO_E_DUPLICATE_TEMPLATE,
       {"Engine.CheckForDuplicate"}},
      {"another identity, the same subfactor", Account(2), kSubFactor, WINBIO_E_DUPLICATE_TEMPLATE,
       {"Engine.CheckForDuplicate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(unit->enrollBegin(c.identity, c.subFactor), S_OK);
    ASSERT_EQ(samples("alice"), S_OK);
    unit->clearSlotCalls();
    auto commit = unit->enrollCommit(c.identity, c.subFactor);
    EXPECT_EQ(commit.result, c.expected);
    EXPECT_EQ(unit->slotCalls(), c.calls);
    EXPECT_FALSE(commit.isNewTemplate);
    if (c.expected == S_OK) {
      EXPECT_FALSE(commit.duplicate);
      EXPECT_TRUE(platform::hosts::SameIdentity(commit.identity, Account(1))) << "the existing template's identity";
      EXPECT_EQ(commit.subFactor, kSubFactor);
    } else {
      EXPECT_TRUE(commit.duplicate);
      EXPECT_TRUE(platform::hosts::SameIdentity(commit.duplicateIdentity, Account(1))) << "whose finger it is";
      EXPECT_EQ(commit.duplicateSubFactor, kSubFactor);
      EXPECT_EQ(unit->enrollDiscard(), S_OK);
    }
    EXPECT_EQ(usedSlots(), 1u) << "one slot used";
    EXPECT_EQ(storedRecords(), 1u) << "one record stored";
  }

  // The unit goes on: another finger enrols as a new template.
  ASSERT_EQ(unit->enrollBegin(Account(2), 6), S_OK);
  ASSERT_EQ(samples("bob"), S_OK);
  auto bobs = unit->enrollCommit(Account(2), 6);
  EXPECT_EQ(bobs.result, S_OK);
  EXPECT_TRUE(bobs.isNewTemplate);
  EXPECT_EQ(usedSlots(), 2u);
  stack.sim->touch(Finger("alice"));
  auto id = unit->identify();
  EXPECT_EQ(id.result, S_OK);
  EXPECT_TRUE(platform::hosts::SameIdentity(id.identity, Account(1)));
}

// Each delete starts with ClearContext, which lets the storage read the sensor's slots afresh: a
// template stored in a slot after an earlier delete read them (here put there as another
// computer sharing the sensor would, without a record in this database) is found and deleted.
TEST_F(ServiceSequenceTest, EachDeleteReadsTheSensorsSlotsAfresh) {
  configure();
  ASSERT_EQ(unit->enrollBegin(Account(1), kSubFactor), S_OK);
  ASSERT_EQ(samples("alice"), S_OK);
  ASSERT_EQ(unit->enrollCommit(Account(1), kSubFactor).result, S_OK);
  ASSERT_EQ(unit->deleteRecord(Account(1), kSubFactor), S_OK);
  ASSERT_FALSE(stack.sim->state().flash.slots.at(0).used);

  const WINBIO_IDENTITY carol = Account(3);
  stack.sim->editState([&](simsensor::SimState& s) {
    simsensor::TemplateSlot& slot = s.flash.slots.at(0);
    slot.used = true;
    slot.kind = 0;
    slot.subfactor = kSubFactor;
    slot.identity = {};
    std::memcpy(slot.identity.data(), carol.Value.AccountSid.Data, carol.Value.AccountSid.Size);
    slot.finger = "carol";
  });
  unit->clearSlotCalls();
  EXPECT_EQ(unit->deleteRecord(carol, kSubFactor), WINBIO_E_DATABASE_NO_SUCH_RECORD) << "no record of it here";
  EXPECT_EQ(unit->slotCalls(), Then(kClearContexts, {"Storage.DeleteRecord"}));
  EXPECT_FALSE(stack.sim->state().flash.slots.at(0).used) << "carol's template is gone from the sensor";
  stack.sim->touch(Finger("carol"));
  EXPECT_EQ(unit->identify().result, WINBIO_E_UNKNOWN_ID);
}

// A failing slot of one role in place of the adapter's.
HRESULT WINAPI FailingSlot(PWINBIO_PIPELINE) { return WINBIO_E_DEVICE_FAILURE; }

// An attach, pipeline init or activation that fails for one role ends its step there: the roles
// after it are not called, and the unit answers that failure to every later step and operation
// without calling a slot. Its teardown releases what was set up, and no more: the cleanup of each
// role whose PipelineInit succeeded, the database's close and the detach of each attached role;
// then the unit is a fresh one. The failing slot stands in for the adapter's in a copy of its
// table; every other slot is the real edition's.
TEST_F(ServiceSequenceTest, AFailedConfigurationStepStopsThereAndLeavesTheUnitUnusable) {
  enum Step { kAttach, kInit, kActivate };
  struct Case {
    const char* name;
    Step step;
    int role;  // 0 sensor, 1 engine, 2 storage
    Calls calls;  // of the step
    Calls teardown;
  } cases[] = {
      {"sensor attach", kAttach, 0, {"Sensor.Attach"}, {}},
      {"engine attach", kAttach, 1, {"Sensor.Attach", "Engine.Attach"}, {"Sensor.Detach"}},
      {"storage attach", kAttach, 2, {"Sensor.Attach", "Engine.Attach", "Storage.Attach"},
       {"Engine.Detach", "Sensor.Detach"}},
      {"storage pipeline init", kInit, 2, {"Storage.PipelineInit"},
       {"Storage.CloseDatabase", "Storage.Detach", "Engine.Detach", "Sensor.Detach"}},
      {"engine pipeline init", kInit, 1, {"Storage.PipelineInit", "Engine.PipelineInit"},
       {"Storage.PipelineCleanup", "Storage.CloseDatabase", "Storage.Detach", "Engine.Detach", "Sensor.Detach"}},
      {"sensor pipeline init", kInit, 0, {"Storage.PipelineInit", "Engine.PipelineInit", "Sensor.PipelineInit"},
       {"Engine.PipelineCleanup", "Storage.PipelineCleanup", "Storage.CloseDatabase", "Storage.Detach", "Engine.Detach",
        "Sensor.Detach"}},
      // The roles activated before the failing one are deactivated by the teardown, and only they.
      {"storage activate", kActivate, 2, {"Storage.Activate"}, {}},
      {"engine activate", kActivate, 1, {"Storage.Activate", "Engine.Activate"}, {"Storage.Deactivate"}},
      {"sensor activate", kActivate, 0, {"Storage.Activate", "Engine.Activate", "Sensor.Activate"},
       {"Engine.Deactivate", "Storage.Deactivate"}},
  };
  const Calls fullTeardown = {"Sensor.PipelineCleanup", "Engine.PipelineCleanup", "Storage.PipelineCleanup",
                              "Storage.CloseDatabase",  "Storage.Detach",         "Engine.Detach",
                              "Sensor.Detach"};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit = host.openPipeline();
    ASSERT_NE(unit, nullptr);
    WINBIO_SENSOR_INTERFACE sensor = *host.sensorInterface();
    WINBIO_ENGINE_INTERFACE engine = *host.engineInterface();
    WINBIO_STORAGE_INTERFACE storage = *host.storageInterface();
    switch (c.step) {
      case kAttach:
        (c.role == 0 ? sensor.Attach : c.role == 1 ? engine.Attach : storage.Attach) = FailingSlot;
        break;
      case kInit:
        (c.role == 0 ? sensor.PipelineInit : c.role == 1 ? engine.PipelineInit : storage.PipelineInit) = FailingSlot;
        break;
      case kActivate:
        (c.role == 0 ? sensor.Activate : c.role == 1 ? engine.Activate : storage.Activate) = FailingSlot;
        break;
    }
    unit->pipeline()->SensorInterface = &sensor;
    unit->pipeline()->EngineInterface = &engine;
    unit->pipeline()->StorageInterface = &storage;
    if (c.step == kActivate) c.teardown = Then(c.teardown, fullTeardown);

    // The steps before the failing one go through.
    if (c.step != kAttach) {
      ASSERT_TRUE(unit->attach().ok());
      ASSERT_EQ(unit->openDatabase(), S_OK);
    }
    if (c.step == kActivate) {
      ASSERT_TRUE(unit->pipelineInit().ok());
    }

    unit->clearSlotCalls();
    auto r = c.step == kAttach ? unit->attach() : c.step == kInit ? unit->pipelineInit() : unit->activate();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(c.role == 0 ? r.sensor : c.role == 1 ? r.engine : r.storage, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->slotCalls(), c.calls) << "the roles after the failing one are not called";
    EXPECT_EQ(unit->unusable(), WINBIO_E_DEVICE_FAILURE);

    // Everything later answers the failure and calls nothing.
    unit->clearSlotCalls();
    EXPECT_EQ(unit->attach().unusable, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->openDatabase(), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->pipelineInit().unusable, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->activate().unusable, WINBIO_E_DEVICE_FAILURE);
    EXPECT_FALSE(unit->activate().ok());
    EXPECT_EQ(unit->enrollBegin(Account(1), kSubFactor), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->enrollCapture().result(), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->enrollCommit(Account(1), kSubFactor).result, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->identify().result, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->verify(Account(1), kSubFactor).result, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->captureSample(WINBIO_PURPOSE_IDENTIFY).result(), WINBIO_E_DEVICE_FAILURE);
    std::vector<StoredRecord> records;
    EXPECT_EQ(unit->records(Account(1), kSubFactor, records), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->deleteRecord(Account(1), kSubFactor), WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->controlUnit(WINBIO_ADAPTER_TYPE_SENSOR, false, 1, {}, 4).result, WINBIO_E_DEVICE_FAILURE);
    EXPECT_EQ(unit->deactivate().unusable, WINBIO_E_DEVICE_FAILURE);
    EXPECT_TRUE(unit->slotCalls().empty()) << unit->slotCalls().front();

    unit->teardown();
    EXPECT_EQ(unit->slotCalls(), c.teardown) << "what was set up is released, and no more";
    EXPECT_EQ(unit->unusable(), S_OK);
    EXPECT_EQ(unit->pipeline()->SensorContext, nullptr);
    EXPECT_EQ(unit->pipeline()->EngineContext, nullptr);
    EXPECT_EQ(unit->pipeline()->StorageContext, nullptr);
    unit.reset();
  }
}

// The teardown undoes what was done and nothing more: after a database that did not open, nothing
// was activated (no Deactivate reaches the adapter, whose engine would send the driver its
// deactivate request) and no database is closed; a unit never activated is not deactivated; a
// unit torn down while active is deactivated first; a role is deactivated once.
TEST_F(ServiceSequenceTest, TeardownUndoesOnlyWhatWasDone) {
  const Calls detach = {"Storage.Detach", "Engine.Detach", "Sensor.Detach"};
  const Calls cleanup = {"Sensor.PipelineCleanup", "Engine.PipelineCleanup", "Storage.PipelineCleanup",
                         "Storage.CloseDatabase"};
  const Calls deactivate = {"Sensor.Deactivate", "Engine.Deactivate", "Storage.Deactivate"};
  const std::string mainFile = "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME;

  // A database cut short: its header counts two records, the file holds one.
  fixtures::MainFile cut;
  cut.records = {fixtures::Record(16, 1)};
  cut.countOverride = 2;
  root.put(mainFile, fixtures::Build(cut));
  ASSERT_TRUE(unit->attach().ok());
  unit->clearSlotCalls();
  EXPECT_EQ(unit->openDatabase(), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(unit->slotCalls(), Calls{"Storage.OpenDatabase"});
  runSteps({
      {"deactivate after a failed open", [&] { return ok(unit->deactivate()); }, S_OK, {}},
      {"teardown after a failed open", [&] { return ok(unit->teardown()); }, S_OK, detach},
  });

  std::filesystem::remove(root.host(mainFile));
  ASSERT_TRUE(unit->attach().ok());
  ASSERT_EQ(unit->openDatabase(), S_OK);
  runSteps({
      {"deactivate of a unit never activated", [&] { return ok(unit->deactivate()); }, S_OK, {}},
      {"teardown of an open database", [&] { return ok(unit->teardown()); }, S_OK,
       Then({"Storage.CloseDatabase"}, detach)},
  });

  configure();
  runSteps({
      {"teardown of an active unit", [&] { return ok(unit->teardown()); }, S_OK,
       Then(Then(deactivate, cleanup), detach)},
  });

  configure();
  runSteps({
      {"deactivate", [&] { return ok(unit->deactivate()); }, S_OK, deactivate},
      {"deactivate again", [&] { return ok(unit->deactivate()); }, S_OK, {}},
      {"teardown after the deactivate", [&] { return ok(unit->teardown()); }, S_OK, Then(cleanup, detach)},
  });
}

// A real attach failure: the sensor adapter cannot make its event, fails its attach with
// E_OUTOFMEMORY and frees what it made. The host does not detach it, attaches nothing after it,
// and the unit is unusable until its teardown; then a new configuration succeeds.
TEST_F(ServiceSequenceTest, AFailedAttachLeavesNothingBehindAndATornDownUnitConfiguresAgain) {
  platform::test::faults().arm("CreateEventW", FaultRule::always(), ERROR_NOT_ENOUGH_MEMORY,
                               std::string(kAdapter) + ".dll");
  auto first = unit->attach();
  platform::test::faults().clear();
  EXPECT_EQ(first.sensor, E_OUTOFMEMORY);
  EXPECT_EQ(first.engine, S_FALSE);
  EXPECT_EQ(first.storage, S_FALSE);
  EXPECT_EQ(unit->slotCalls(), (Calls{"Sensor.Attach"})) << "no detach, no later role";
  EXPECT_EQ(unit->pipeline()->SensorContext, nullptr);
  EXPECT_FALSE(unit->attached(WINBIO_ADAPTER_TYPE_SENSOR));
  EXPECT_EQ(unit->unusable(), E_OUTOFMEMORY);

  unit->clearSlotCalls();
  EXPECT_EQ(unit->attach().unusable, E_OUTOFMEMORY) << "no retry on an unusable unit";
  unit->teardown();
  EXPECT_TRUE(unit->slotCalls().empty()) << "nothing to release";

  configure();
  stack.sim->touch(Finger("alice"));
  EXPECT_EQ(unit->captureSample(WINBIO_PURPOSE_IDENTIFY).result(), S_OK);
  EXPECT_TRUE(unit->teardown().ok());
}

// The raw capture's sample is the host's: it frees it after each capture, and the sensor adapter
// neither reuses nor frees it (AddressSanitizer sees the later export and the detach).
TEST_F(ServiceSequenceTest, TheExportedSampleBelongsToTheHost) {
  configure();
  std::vector<uint8_t> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    stack.sim->touch(Finger(round == 0 ? "alice" : "bob"));
    auto r = unit->captureSample(WINBIO_PURPOSE_IDENTIFY);
    ASSERT_EQ(r.result(), S_OK);
    ASSERT_EQ(r.sample.size(), 136u);
    if (round == 0) first = r.sample;
  }
  stack.sim->touch(Finger("alice"));
  EXPECT_EQ(unit->identify().capture.result(), S_OK) << "a capture for the engine after the raw ones";
  EXPECT_TRUE(unit->teardown().ok());
}

}  // namespace
