// The event log: event sources are handles of their own (not kernel handles); every report is
// captured for the harness.
#include <map>
#include <mutex>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/utf.h"
#include "platform/win32_services_test.h"
#include "win32_eventlog.h"

namespace {

// Shared by the three Win32 calls and the harness below; every field is read or changed only under
// `mu`.
struct EventLogState {
  mutable std::mutex mu;
  std::map<uintptr_t, std::string> sources;  // open handle -> source name
  uintptr_t next = 0x00E70000;               // apart from kernel and registry handles
  std::vector<platform::test::EventLogRecord> records;
};
// Allocated once and never deleted, so calls made while the process exits still find the state.
EventLogState& E() {
  static EventLogState* e = new EventLogState;
  return *e;
}

}  // namespace

// Each successful call makes a new handle, even for a source name already registered, so one name
// can have several open handles.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) {
  platform::core::noteCall("RegisterEventSourceW");
  if (serverName != nullptr) {
    platform::core::violation("win32", "RegisterEventSourceW: only the local computer's event log is available");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (sourceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (auto f = platform::core::faultHit("RegisterEventSourceW")) {
    SetLastError(static_cast<DWORD>(*f));
    return nullptr;
  }
  std::string source = platform::text::toUtf8(std::u16string_view(sourceName, platform::text::wideLength(sourceName)));
  EventLogState& e = E();
  std::lock_guard<std::mutex> lk(e.mu);
  // Incremented before use, so the first handle is 0x00E70008 and the second 0x00E70010; `next`
  // never goes down, so a closed handle's value is not handed out again.
  e.next += 8;
  e.sources[e.next] = std::move(source);
  return reinterpret_cast<HANDLE>(e.next);
}

// Checks run in order: handle, then argument pointers, then each string; any failure returns
// before the record is stored, so a failed report leaves no trace. The strings and raw bytes are
// copied, so the caller's buffers may change afterwards.
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD dataSize,
                  LPCSTR* strings, LPVOID rawData) {
  platform::core::noteCall("ReportEventA");
  platform::test::EventLogRecord record;
  {
    std::lock_guard<std::mutex> lk(E().mu);
    auto it = E().sources.find(reinterpret_cast<uintptr_t>(eventLog));
    if (it != E().sources.end()) record.source = it->second;
    else eventLog = nullptr;
  }
  if (eventLog == nullptr) {
    platform::core::violation("win32", "ReportEventA on a handle that is not an open event source");
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && rawData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (WORD i = 0; i < numStrings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    record.strings.emplace_back(strings[i]);
  }
  const auto* data = static_cast<const BYTE*>(rawData);
  if (dataSize > 0) record.data.assign(data, data + dataSize);
  record.type = type;
  record.category = category;
  record.eventId = eventId;
  record.time = platform::core::now();
  std::lock_guard<std::mutex> lk(E().mu);
  E().records.push_back(std::move(record));
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  platform::core::noteCall("DeregisterEventSource");
  {
    std::lock_guard<std::mutex> lk(E().mu);
    // Erasing returns 1 only for an open handle, so closing the same handle twice fails the second
    // time with ERROR_INVALID_HANDLE.
    if (E().sources.erase(reinterpret_cast<uintptr_t>(eventLog)) == 1) return TRUE;
  }
  platform::core::violation("win32", "DeregisterEventSource on a handle that is not an open event source");
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// ---- Harness ----
namespace platform::test {

// Returns a copy, so the caller can keep it after the lock is released while reports go on.
std::vector<EventLogRecord> EventLog::records() const {
  std::lock_guard<std::mutex> lk(E().mu);
  return E().records;
}

// Only the captured reports are dropped; open sources stay registered.
void EventLog::clear() {
  std::lock_guard<std::mutex> lk(E().mu);
  E().records.clear();
}

size_t EventLog::openSources() const {
  std::lock_guard<std::mutex> lk(E().mu);
  return E().sources.size();
}

EventLog& eventLog() {
  static EventLog l;
  return l;
}

}  // namespace platform::test
