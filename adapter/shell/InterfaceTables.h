// The three process-wide interface tables that the adapter hands to the biometric service, and
// the edition hooks that the exports run on them before handing them out.
#pragma once

#include <exception>
#include <new>

#include <windows.h>

#include "winbio_adapter.h"

// {B876FDC8-34E7-471A-82C8-9CBA6A3538EC}
constexpr GUID EngineAdapterId = {0xB876FDC8, 0x34E7, 0x471A, {0x82, 0xC8, 0x9C, 0xBA, 0x6A, 0x35, 0x38, 0xEC}};
// {F6012694-BED2-4223-81EE-F07B44F06913}
constexpr GUID SensorAdapterId = {0xF6012694, 0xBED2, 0x4223, {0x81, 0xEE, 0xF0, 0x7B, 0x44, 0xF0, 0x69, 0x13}};
// {DEC3F1F2-44C0-4E84-9597-8880EC893277}
constexpr GUID StorageAdapterId = {0xDEC3F1F2, 0x44C0, 0x4E84, {0x95, 0x97, 0x88, 0x80, 0xEC, 0x89, 0x32, 0x77}};

// What the framework calls in each slot: the role's function behind a guard that keeps C++
// exceptions inside the library. A failed allocation fails the call with E_OUTOFMEMORY, any other
// exception with E_FAIL; both are traced.
HRESULT SlotExceptionResult(const char* what) noexcept;

template <auto Slot>
struct SlotGuard;

template <typename... Args, HRESULT (*Slot)(Args...)>
struct SlotGuard<Slot> {
  static HRESULT WINAPI Call(Args... args) noexcept {
    try {
      return Slot(args...);
    } catch (const std::bad_alloc&) {
      return SlotExceptionResult(nullptr);
    } catch (const std::exception& e) {
      return SlotExceptionResult(e.what());
    } catch (...) {
      return SlotExceptionResult("");
    }
  }
};

template <auto Slot>
inline constexpr auto Guarded = &SlotGuard<Slot>::Call;

// Writable for the life of the library: the hooks patch them in place, nothing frees them.
extern WINBIO_ENGINE_INTERFACE EngineInterfaceTable;
extern WINBIO_SENSOR_INTERFACE SensorInterfaceTable;
extern WINBIO_STORAGE_INTERFACE StorageInterfaceTable;

// The edition's own hook on the engine table (each adapter edition defines it).
void InstallEngineEditionHook(PWINBIO_ENGINE_INTERFACE table);
// Writes the guarded SensorAttach into the Attach slot; the same in every edition.
void InstallSensorEditionHook(PWINBIO_SENSOR_INTERFACE table);
// Leaves the storage table as built; the same in every edition.
void InstallStorageEditionHook(PWINBIO_STORAGE_INTERFACE table);

// The library's exports.
#define ADAPTER_EXPORT extern "C" __attribute__((visibility("default")))
ADAPTER_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
ADAPTER_EXPORT HRESULT WINAPI WbioQueryEngineInterface(PWINBIO_ENGINE_INTERFACE* EngineInterface);
ADAPTER_EXPORT HRESULT WINAPI WbioQuerySensorInterface(PWINBIO_SENSOR_INTERFACE* SensorInterface);
ADAPTER_EXPORT HRESULT WINAPI WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface);
