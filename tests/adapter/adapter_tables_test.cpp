// The adapter's entry points: the three exports, their tables (headers and slot order) and the
// edition hooks they run; the slots the adapter does not implement.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "EngineAdapter.h"
#include "InterfaceTables.h"
#include "SensorAdapter.h"
#include "StorageAdapter.h"

namespace {

// Treats the first 32 bytes of a table as its header, as the slot count check does; slot i then
// sits at byte 32 + 8i.
template <class Table>
void* const* Slots(const Table* table) {
  return reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(table) + 32);
}
// Turns a function, or one instance of Guarded, into an untyped pointer, so slots of different
// signatures fit in one vector.
template <class Fn>
void* Address(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

// All three queries must succeed, and each header must carry the expected version, adapter type,
// table size and adapter GUID.
TEST(AdapterTablesTest, HeadersNameVersionTypeSizeAndAdapter) {
  PWINBIO_ENGINE_INTERFACE engine = nullptr;
  PWINBIO_SENSOR_INTERFACE sensor = nullptr;
  PWINBIO_STORAGE_INTERFACE storage = nullptr;
  ASSERT_EQ(WbioQueryEngineInterface(&engine), S_OK);
  ASSERT_EQ(WbioQuerySensorInterface(&sensor), S_OK);
  ASSERT_EQ(WbioQueryStorageInterface(&storage), S_OK);
  // Each row pairs what a table reports with what it should report; the GUID is compared as text
  // so a mismatch prints readably.
  struct {
    const char* name;
    WINBIO_ADAPTER_INTERFACE_VERSION version;
    WINBIO_ADAPTER_TYPE type;
    SIZE_T size;
    GUID id;
    WINBIO_ADAPTER_INTERFACE_VERSION wantVersion;
    ULONG wantType;
    SIZE_T wantSize;
    const char* wantId;
  } cases[] = {
      {"engine", engine->Version, engine->Type, engine->Size, engine->AdapterId, {6, 0}, 2, 360,
       "B876FDC8-34E7-471A-82C8-9CBA6A3538EC"},
      {"sensor", sensor->Version, sensor->Type, sensor->Size, sensor->AdapterId, {6, 0}, 1, 280,
       "F6012694-BED2-4223-81EE-F07B44F06913"},
      {"storage", storage->Version, storage->Type, storage->Size, storage->AdapterId, {5, 0}, 3, 272,
       "DEC3F1F2-44C0-4E84-9597-8880EC893277"},
  };
  for (auto& c : cases) {
    // Names the table, so a failure inside the loop says which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.version.MajorVersion, c.wantVersion.MajorVersion);
    EXPECT_EQ(c.version.MinorVersion, c.wantVersion.MinorVersion);
    EXPECT_EQ(c.type, c.wantType);
    EXPECT_EQ(c.size, c.wantSize);
    // The 36 characters of the GUID text plus the terminator fit in 40.
    char text[40];
    // Data1 takes 8 digits and Data2 and Data3 take 4 each, then come Data4's first two and last
    // six bytes, matching the shape of wantId.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", c.id.Data1, c.id.Data2,
                  c.id.Data3, c.id.Data4[0], c.id.Data4[1], c.id.Data4[2], c.id.Data4[3], c.id.Data4[4],
                  c.id.Data4[5], c.id.Data4[6], c.id.Data4[7]);
    EXPECT_STREQ(text, c.wantId);
  }
}

// A null out pointer runs no hook and changes no table, whatever queries ran before in this
// process (ctest runs one test a process; the whole binary runs them all in one).
TEST(AdapterTablesTest, NullOutPointerIsRefusedBeforeAnyHookRuns) {
  // Both values are sampled just before the null queries, so any hook run or table change they
  // cause shows as a difference, whatever ran earlier in the process.
  const int hookCallsBefore = EngineHookCalls;
  const auto attachBefore = SensorInterfaceTable.Attach;
  EXPECT_EQ(WbioQueryEngineInterface(nullptr), E_POINTER);
  EXPECT_EQ(WbioQuerySensorInterface(nullptr), E_POINTER);
  EXPECT_EQ(WbioQueryStorageInterface(nullptr), E_POINTER);
  EXPECT_EQ(EngineHookCalls, hookCallsBefore);
  EXPECT_EQ(SensorInterfaceTable.Attach, attachBefore);
}

TEST(AdapterTablesTest, QueriesHandOutTheSameTablesAfterTheirHooks) {
  // A copy taken before this case's queries, compared byte for byte after two rounds of them.
  WINBIO_STORAGE_INTERFACE storageBefore = StorageInterfaceTable;
  const int hookCallsBefore = EngineHookCalls;
  PWINBIO_ENGINE_INTERFACE engine[2] = {};
  PWINBIO_SENSOR_INTERFACE sensor[2] = {};
  PWINBIO_STORAGE_INTERFACE storage[2] = {};
  // Each query runs twice, so the pointers can be compared and the hook counter should rise by
  // two.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(WbioQueryEngineInterface(&engine[i]), S_OK);
    ASSERT_EQ(WbioQuerySensorInterface(&sensor[i]), S_OK);
    ASSERT_EQ(WbioQueryStorageInterface(&storage[i]), S_OK);
  }
  EXPECT_EQ(engine[0], engine[1]);
  EXPECT_EQ(sensor[0], sensor[1]);
  EXPECT_EQ(storage[0], storage[1]);
  EXPECT_EQ(EngineHookCalls - hookCallsBefore, 2) << "the engine hook runs at every query";
  // After the sensor hook has run, the Attach slot must still hold the guarded wrapper.
  EXPECT_EQ(sensor[0]->Attach, Guarded<SensorAttach>);
  EXPECT_EQ(std::memcmp(storage[0], &storageBefore, sizeof storageBefore), 0) << "the storage hook changes nothing";
}

// Slot-shaped functions for Guarded: one throws bad_alloc, one throws another exception, and one
// returns its second argument, so extra arguments are seen to pass through.
HRESULT WINAPI ThrowsBadAlloc(PWINBIO_PIPELINE) { throw std::bad_alloc(); }
HRESULT WINAPI ThrowsOther(PWINBIO_PIPELINE) { throw std::runtime_error("broken"); }
HRESULT WINAPI Answers(PWINBIO_PIPELINE Pipeline, HRESULT value) { return Pipeline == nullptr ? E_POINTER : value; }

// No exception leaves a slot: a failed allocation is E_OUTOFMEMORY, anything else E_FAIL, and a
// slot that returns passes its answer and arguments through.
TEST(AdapterTablesTest, TheSlotGuardTurnsExceptionsIntoFailures) {
  EXPECT_EQ(Guarded<ThrowsBadAlloc>(nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(Guarded<ThrowsOther>(nullptr), E_FAIL);
  // With a null pipeline the answer is E_POINTER, not the 7 passed in.
  EXPECT_EQ(Guarded<Answers>(nullptr, 7), E_POINTER);
  WINBIO_PIPELINE pipeline{};
  // With a real pipeline Answers returns its value argument, so getting 7 back shows the extra
  // argument reached it.
  EXPECT_EQ(Guarded<Answers>(&pipeline, 7), 7);
}

// Each slot holds the function of its role, behind its exception guard, in the framework's order.
TEST(AdapterTablesTest, SlotsHoldTheirFunctionsInTableOrder) {
  PWINBIO_ENGINE_INTERFACE engine = nullptr;
  PWINBIO_SENSOR_INTERFACE sensor = nullptr;
  PWINBIO_STORAGE_INTERFACE storage = nullptr;
  ASSERT_EQ(WbioQueryEngineInterface(&engine), S_OK);
  ASSERT_EQ(WbioQuerySensorInterface(&sensor), S_OK);
  ASSERT_EQ(WbioQueryStorageInterface(&storage), S_OK);
  // The 41 engine slots in framework order, each the Guarded instance of its function.
  const std::vector<void*> engineSlots = {
      Address(Guarded<EngineAttach>), Address(Guarded<EngineDetach>), Address(Guarded<EngineClearContext>),
      Address(Guarded<EngineQueryPreferredFormat>), Address(Guarded<EngineQueryIndexVectorSize>),
      Address(Guarded<EngineQueryHashAlgorithms>), Address(Guarded<EngineSetHashAlgorithm>),
      Address(Guarded<EngineQuerySampleHint>), Address(Guarded<EngineAcceptSampleData>),
      Address(Guarded<EngineExportEngineData>), Address(Guarded<EngineVerifyFeatureSet>),
      Address(Guarded<EngineIdentifyFeatureSet>), Address(Guarded<EngineCreateEnrollment>),
      Address(Guarded<EngineUpdateEnrollment>), Address(Guarded<EngineGetEnrollmentStatus>),
      Address(Guarded<EngineGetEnrollmentHash>), Address(Guarded<EngineCheckForDuplicate>),
      Address(Guarded<EngineCommitEnrollment>), Address(Guarded<EngineDiscardEnrollment>),
      Address(Guarded<EngineControlUnit>), Address(Guarded<EngineControlUnitPrivileged>),
      Address(Guarded<EngineNotifyPowerChange>), Address(Guarded<EngineReserved1>),
      Address(Guarded<EnginePipelineInit>), Address(Guarded<EnginePipelineCleanup>), Address(Guarded<EngineActivate>),
      Address(Guarded<EngineDeactivate>), Address(Guarded<EngineQueryExtendedInfo>),
      Address(Guarded<EngineIdentifyAll>), Address(Guarded<EngineSetEnrollmentSelector>),
      Address(Guarded<EngineSetEnrollmentParameters>), Address(Guarded<EngineQueryExtendedEnrollmentStatus>),
      Address(Guarded<EngineRefreshCache>), Address(Guarded<EngineSelectCalibrationFormat>),
      Address(Guarded<EngineQueryCalibrationData>), Address(Guarded<EngineSetAccountPolicy>),
      Address(Guarded<EngineCreateKey>), Address(Guarded<EngineIdentifyFeatureSetSecure>),
      Address(Guarded<EngineAcceptPrivateSensorTypeInfo>), Address(Guarded<EngineCreateEnrollmentAuthenticated>),
      Address(Guarded<EngineIdentifyFeatureSetAuthenticated>)};
  // The 31 sensor slots in framework order.
  const std::vector<void*> sensorSlots = {
      Address(Guarded<SensorAttach>), Address(Guarded<SensorDetach>), Address(Guarded<SensorClearContext>),
      Address(Guarded<SensorQueryStatus>), Address(Guarded<SensorReset>), Address(Guarded<SensorSetMode>),
      Address(Guarded<SensorSetIndicatorStatus>), Address(Guarded<SensorGetIndicatorStatus>),
      Address(Guarded<SensorStartCapture>), Address(Guarded<SensorFinishCapture>),
      Address(Guarded<SensorExportSensorData>), Address(Guarded<SensorCancel>),
      Address(Guarded<SensorPushDataToEngine>), Address(Guarded<SensorControlUnit>),
      Address(Guarded<SensorControlUnitPrivileged>), Address(Guarded<SensorNotifyPowerChange>),
      Address(Guarded<SensorPipelineInit>), Address(Guarded<SensorPipelineCleanup>), Address(Guarded<SensorActivate>),
      Address(Guarded<SensorDeactivate>), Address(Guarded<SensorQueryExtendedInfo>),
      Address(Guarded<SensorQueryCalibrationFormats>), Address(Guarded<SensorSetCalibrationFormat>),
      Address(Guarded<SensorAcceptCalibrationData>), Address(Guarded<SensorAsyncImportRawBuffer>),
      Address(Guarded<SensorAsyncImportSecureBuffer>), Address(Guarded<SensorQueryPrivateSensorType>),
      Address(Guarded<SensorConnectSecure>), Address(Guarded<SensorStartCaptureEx>),
      Address(Guarded<SensorStartNotifyWake>), Address(Guarded<SensorFinishNotifyWake>)};
  // The 30 storage slots in framework order.
  const std::vector<void*> storageSlots = {
      Address(Guarded<StorageAttach>), Address(Guarded<StorageDetach>), Address(Guarded<StorageClearContext>),
      Address(Guarded<StorageCreateDatabase>), Address(Guarded<StorageEraseDatabase>),
      Address(Guarded<StorageOpenDatabase>), Address(Guarded<StorageCloseDatabase>),
      Address(Guarded<StorageGetDataFormat>), Address(Guarded<StorageGetDatabaseSize>),
      Address(Guarded<StorageAddRecord>), Address(Guarded<StorageDeleteRecord>),
      Address(Guarded<StorageQueryBySubject>), Address(Guarded<StorageQueryByContent>),
      Address(Guarded<StorageGetRecordCount>), Address(Guarded<StorageFirstRecord>),
      Address(Guarded<StorageNextRecord>), Address(Guarded<StorageGetCurrentRecord>),
      Address(Guarded<StorageControlUnit>), Address(Guarded<StorageControlUnitPrivileged>),
      Address(Guarded<StorageNotifyPowerChange>), Address(Guarded<StoragePipelineInit>),
      Address(Guarded<StoragePipelineCleanup>), Address(Guarded<StorageActivate>), Address(Guarded<StorageDeactivate>),
      Address(Guarded<StorageQueryExtendedInfo>), Address(Guarded<StorageNotifyDatabaseChange>),
      Address(Guarded<StorageReserved1>), Address(Guarded<StorageReserved2>),
      Address(Guarded<StorageUpdateRecordBegin>), Address(Guarded<StorageUpdateRecordCommit>)};
  // Rows pair a table's slots and reported size with the expected list; want refers to the vectors
  // above, which outlive the loop.
  struct {
    const char* name;
    void* const* slots;
    SIZE_T size;
    const std::vector<void*>& want;
  } tables[] = {{"engine", Slots(engine), engine->Size, engineSlots},
                {"sensor", Slots(sensor), sensor->Size, sensorSlots},
                {"storage", Slots(storage), storage->Size, storageSlots}};
  for (auto& t : tables) {
    // Size minus the 32-byte header, at 8 bytes a slot, must equal the list length: engine gives
    // (360 − 32) / 8 = 41, sensor (280 − 32) / 8 = 31, storage (272 − 32) / 8 = 30. ASSERT stops
    // before a short table is indexed past its end.
    ASSERT_EQ((t.size - 32) / 8, t.want.size()) << t.name;
    // Addresses are compared, so a slot holding the bare function instead of its Guarded wrapper
    // also fails.
    for (size_t i = 0; i < t.want.size(); ++i) EXPECT_EQ(t.slots[i], t.want[i]) << t.name << " slot " << i;
  }
}

// The slots the adapter does not implement answer E_NOTIMPL without looking at any argument.
TEST(AdapterTablesTest, StubSlotsAnswerNotImplementedEvenWithoutAPipeline) {
  PWINBIO_ENGINE_INTERFACE e = nullptr;
  PWINBIO_SENSOR_INTERFACE s = nullptr;
  PWINBIO_STORAGE_INTERFACE st = nullptr;
  ASSERT_EQ(WbioQueryEngineInterface(&e), S_OK);
  ASSERT_EQ(WbioQuerySensorInterface(&s), S_OK);
  ASSERT_EQ(WbioQueryStorageInterface(&st), S_OK);
  // A zeroed GUID for AsyncImportSecureBuffer, which takes one by value rather than by pointer.
  GUID guid = {};
  // Every argument is null or zero, so any stub that depended on an argument could not answer
  // E_NOTIMPL here.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> stubs = {
      {"QueryHashAlgorithms", [&] { return e->QueryHashAlgorithms(nullptr, nullptr, nullptr, nullptr); }},
      {"SetHashAlgorithm", [&] { return e->SetHashAlgorithm(nullptr, 0, nullptr); }},
      {"ExportEngineData", [&] { return e->ExportEngineData(nullptr, 0, nullptr, nullptr); }},
      {"GetEnrollmentHash", [&] { return e->GetEnrollmentHash(nullptr, nullptr, nullptr); }},
      {"Reserved_1", [&] { return e->Reserved_1(nullptr, nullptr); }},
      {"IdentifyAll", [&] { return e->IdentifyAll(nullptr, nullptr, nullptr); }},
      {"SetEnrollmentSelector", [&] { return e->SetEnrollmentSelector(nullptr, 0); }},
      {"SelectCalibrationFormat", [&] { return e->SelectCalibrationFormat(nullptr, nullptr, 0, nullptr, nullptr); }},
      {"QueryCalibrationData", [&] { return e->QueryCalibrationData(nullptr, nullptr, nullptr, nullptr, 0); }},
      {"SetAccountPolicy", [&] { return e->SetAccountPolicy(nullptr, nullptr, 0); }},
      {"CreateKey", [&] { return e->CreateKey(nullptr, nullptr, 0, nullptr, 0, nullptr); }},
      {"IdentifyFeatureSetSecure",
       [&] {
         return e->IdentifyFeatureSetSecure(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
       }},
      {"AcceptPrivateSensorTypeInfo", [&] { return e->AcceptPrivateSensorTypeInfo(nullptr, nullptr, 0); }},
      {"GetIndicatorStatus", [&] { return s->GetIndicatorStatus(nullptr, nullptr); }},
      {"QueryCalibrationFormats", [&] { return s->QueryCalibrationFormats(nullptr, nullptr, 0, nullptr); }},
      {"SetCalibrationFormat", [&] { return s->SetCalibrationFormat(nullptr, nullptr); }},
      {"AcceptCalibrationData", [&] { return s->AcceptCalibrationData(nullptr, nullptr, 0); }},
      {"AsyncImportRawBuffer", [&] { return s->AsyncImportRawBuffer(nullptr, nullptr, 0, nullptr, nullptr); }},
      {"AsyncImportSecureBuffer",
       [&] { return s->AsyncImportSecureBuffer(nullptr, guid, nullptr, 0, nullptr, nullptr); }},
      {"QueryPrivateSensorType", [&] { return s->QueryPrivateSensorType(nullptr, nullptr, 0, nullptr); }},
      {"StartCaptureEx", [&] { return s->StartCaptureEx(nullptr, 0, nullptr, 0, 0, nullptr); }},
      {"StartNotifyWake", [&] { return s->StartNotifyWake(nullptr, nullptr); }},
      {"FinishNotifyWake", [&] { return s->FinishNotifyWake(nullptr, nullptr); }},
      {"storage ControlUnitPrivileged",
       [&] { return st->ControlUnitPrivileged(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
      {"Reserved1", [&] { return st->Reserved1(nullptr, nullptr, nullptr); }},
      {"Reserved2", [&] { return st->Reserved2(nullptr, nullptr); }},
      {"UpdateRecordBegin", [&] { return st->UpdateRecordBegin(nullptr, nullptr, 0, nullptr); }},
      {"UpdateRecordCommit", [&] { return st->UpdateRecordCommit(nullptr, nullptr); }},
  };
  // 13 engine, 10 sensor and 5 storage stubs; the count catches an entry dropped from the list.
  EXPECT_EQ(stubs.size(), 13u + 10u + 5u);
  // Each stub is called through the real table, and its name labels a failure.
  for (auto& [name, call] : stubs) EXPECT_EQ(call(), E_NOTIMPL) << name;
}

}  // namespace
