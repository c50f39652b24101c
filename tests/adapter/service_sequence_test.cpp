// The service host's call sequences through the real adapter deliverable on the whole stack: each
// step's slot calls, recorded by the host, against the biometric service's order (the enrolment
// rows as the framework's adapter workflow publishes them, the others as the host's sources
// state), with the error branches, a failed attach and the raw capture's sample ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  const Calls discard = {"Engine.DiscardEnrollment", "Engine.ClearContext", "Storage.ClearContext"};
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
       S_OK, Then(kCaptureForEngine, {"Engine.IdentifyFeatureSet"})},
      {"verify", [&] {
         stack.sim->touch(Finger("alice"));
         return unit->verify(Account(1), kSubFactor).result;
       },
       S_OK, Then(kCaptureForEngine, {"Engine.VerifyFeatureSet"})},
      {"raw capture", [&] {
         stack.sim->touch(Finger("alice"));
         auto r = unit->captureSample(WINBIO_PURPOSE_IDENTIFY);
         EXPECT_EQ(r.sample.size(), 136u);
         return r.result();
       },
       S_OK, {"Sensor.StartCapture", "Sensor.FinishCapture", "Sensor.ExportSensorData"}},
      {"records", [&] { return unit->records(Account(1), kSubFactor, records); }, S_OK,
       {"Storage.QueryBySubject", "Storage.FirstRecord", "Storage.GetCurrentRecord", "Storage.NextRecord"}},
      {"delete", [&] { return unit->deleteRecord(Account(1), kSubFactor); }, S_OK, {"Storage.DeleteRecord"}},
      {"identify after the delete", [&] {
         stack.sim->touch(Finger("alice"));
         return unit->identify().result;
       },
       WINBIO_E_UNKNOWN_ID, Then(kCaptureForEngine, {"Engine.IdentifyFeatureSet"})},
      {"the short SID's finger", [&] {
         stack.sim->touch(Finger("carol"));
         return unit->verify(ShortAccount(3), kSubFactor).result;
       },
       S_OK, Then(kCaptureForEngine, {"Engine.VerifyFeatureSet"})},
  });
  EXPECT_EQ(records.size(), 1u);
}

// A role whose attach fails has freed what it made and left the pipeline without a context: the
// host does not detach it, nothing of it is left open, and a later attach of that role succeeds.
// No event can be made: the sensor's and the engine's attach fail; the storage's requests fail
// too, which its attach only traces.
TEST_F(ServiceSequenceTest, AFailedAttachLeavesNothingBehindAndCanBeRetried) {
  platform::test::faults().arm("CreateEventW", FaultRule::always(), ERROR_NOT_ENOUGH_MEMORY,
                               std::string(kAdapter) + ".dll");
  auto first = unit->attach();
  platform::test::faults().clear();
  EXPECT_EQ(first.sensor, E_OUTOFMEMORY);
  EXPECT_EQ(first.engine, E_OUTOFMEMORY);
  EXPECT_EQ(first.storage, S_OK);
  EXPECT_EQ(unit->slotCalls(), (Calls{"Sensor.Attach", "Engine.Attach", "Storage.Attach"})) << "no detach";
  EXPECT_EQ(unit->pipeline()->SensorContext, nullptr);
  EXPECT_EQ(unit->pipeline()->EngineContext, nullptr);
  EXPECT_FALSE(unit->attached(WINBIO_ADAPTER_TYPE_SENSOR));
  EXPECT_FALSE(unit->attached(WINBIO_ADAPTER_TYPE_ENGINE));

  unit->clearSlotCalls();
  auto again = unit->attach();
  EXPECT_EQ(again.sensor, S_OK) << "the retried attach";
  EXPECT_EQ(again.engine, S_OK) << "the retried attach";
  EXPECT_EQ(again.storage, S_FALSE);
  EXPECT_EQ(unit->slotCalls(), (Calls{"Sensor.Attach", "Engine.Attach"}));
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
