/*
 * Runs the adapter's entry points in-process against a FakeEndpoint and supplies helpers the
 * adapter tests share. The rig's constructor runs the module's attach notification, fetches the
 * three interface tables and opens the fake reader's link overlapped into the pipeline. Its
 * destructor undoes this in reverse: it detaches the engine if one was attached, closes the handle
 * and runs the detach notification.
 */
#include "EndpointRig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "InterfaceTables.h"
#include "MocCaptureData.h"
#include "sdcpcli_sha256.h"

// Raised by InstallEngineEditionHook; tests compare it before and after queries.
int EngineHookCalls = 0;

// The test edition: counts the engine queries and leaves the table as built.
void InstallEngineEditionHook(PWINBIO_ENGINE_INTERFACE) { ++EngineHookCalls; }

std::string Sha256Text(const std::vector<uint8_t>& bytes) {
  uint8_t hash[32] = {};
  // A nonzero return fails the test, but the zeroed hash is still formatted.
  EXPECT_EQ(sdcpcli_sha256(bytes.data(), bytes.size(), hash, sizeof hash), 0);
  std::string text;
  char pair[3];
  for (uint8_t b : hash) {
    // Two upper-case hex digits per byte plus the terminator fill pair's three chars; 32 bytes
    // give 64 digits.
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

EndpointRig::EndpointRig() {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  EXPECT_EQ(WbioQueryEngineInterface(&engine), S_OK);
  EXPECT_EQ(WbioQuerySensorInterface(&sensor), S_OK);
  EXPECT_EQ(WbioQueryStorageInterface(&storage), S_OK);
  pipeline.SensorHandle = CreateFileW(endpoint.link().c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(pipeline.SensorHandle, INVALID_HANDLE_VALUE);
  // Only the sensor handle is opened here; the other two stay invalid.
  pipeline.EngineHandle = INVALID_HANDLE_VALUE;
  pipeline.StorageHandle = INVALID_HANDLE_VALUE;
  pipeline.SensorInterface = sensor;
  pipeline.EngineInterface = engine;
  pipeline.StorageInterface = storage;
}

EndpointRig::~EndpointRig() {
  // Detach runs only once an engine context exists, that is, after a test attached the engine.
  if (pipeline.EngineContext != nullptr) engine->Detach(&pipeline);
  CloseHandle(pipeline.SensorHandle);
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

// Fills the MocCaptureData layout with the given flags and format and every other field zero, then
// copies its bytes out.
std::vector<uint8_t> CaptureRecord(uint8_t dataFlags, uint16_t formatOwner, uint16_t formatType) {
  MocCaptureData record = {};
  record.PayloadSize = MocCapturePayloadSize;
  record.SensorStatus = WINBIO_SENSOR_ACCEPT;
  record.CaptureDataSize = MocCaptureBirSize;
  record.Bir.HeaderBlock.Offset = MocCaptureHeaderOffset;
  record.Bir.StandardDataBlock.Offset = MocCaptureStandardDataOffset;
  record.BirHeader.DataFlags = dataFlags;
  record.BirHeader.BiometricDataFormat.Owner = formatOwner;
  record.BirHeader.BiometricDataFormat.Type = formatType;
  record.StandardData[MocCaptureStandardWordOffset] = MocCaptureStandardWord;
  std::vector<uint8_t> bytes(sizeof record);
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}
