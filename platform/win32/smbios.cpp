// The raw SMBIOS data behind GetSystemFirmwareTable('RSMB'), and its harness builder.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/win32_services_test.h"
#include "win32_firmware.h"

namespace platform::win32 {
namespace {

constexpr DWORD kRawSmbiosProvider = 0x52534D42;  // 'RSMB'

// Builds the table reported until the harness replaces or removes it: one system-information
// structure, then the terminator, tagged version 3.3. The UUID bytes run 0x00, 0x11 … 0xFF (i *
// 0x11 for i = 0..15). Built, it is 65 bytes: the 8-byte prefix, 51 bytes for the first structure
// and 6 for the terminator.
std::vector<BYTE> defaultTable() {
  std::array<BYTE, 16> uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<BYTE>(i * 0x11);
  using namespace platform::test;
  return buildSmbiosTable(3, 3, {smbiosSystemInformation("Harness", "Simulated PC", "1", uuid), smbiosEndOfTable()});
}

// Shared by the exported function and the harness, and every access holds mu. An empty optional
// means there is no table at all, which is not the same as an empty vector.
struct SmbiosState {
  std::mutex mu;
  std::optional<std::vector<BYTE>> table = defaultTable();
};
SmbiosState& S() {
  // Allocated once and never deleted, so the state stays usable even from code that runs during
  // static destruction.
  static SmbiosState* s = new SmbiosState;
  return *s;
}

}  // namespace
}  // namespace platform::win32

// The table id argument is unnamed and never read, so every id gets the same whole table.
UINT GetSystemFirmwareTable(DWORD firmwareTableProviderSignature, DWORD, PVOID firmwareTableBuffer, DWORD bufferSize) {
  using namespace platform::win32;
  platform::core::noteCall("GetSystemFirmwareTable");
  if (firmwareTableProviderSignature != kRawSmbiosProvider) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // When faultHit yields a code, the call fails with that code as the last error before the lock
  // is taken.
  if (auto f = platform::core::faultHit("GetSystemFirmwareTable")) {
    SetLastError(static_cast<DWORD>(*f));
    return 0;
  }
  std::lock_guard<std::mutex> lk(S().mu);
  if (!S().table) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  const std::vector<BYTE>& t = *S().table;
  UINT needed = static_cast<UINT>(t.size());
  // A null buffer, or one smaller than the table, is a size query: it returns the full size (65
  // for the default table), copies nothing and sets no last error.
  if (firmwareTableBuffer == nullptr || bufferSize < needed) return needed;
  if (needed > 0) std::memcpy(firmwareTableBuffer, t.data(), needed);
  return needed;
}

// ---- Harness ----
namespace platform::test {

SmbiosStructure smbiosSystemInformation(const std::string& manufacturer, const std::string& product,
                                        const std::string& version, const std::array<BYTE, 16>& uuid) {
  SmbiosStructure s;
  s.type = 1;
  s.handle = 0x0001;
  // Bytes 4.. of the structure: manufacturer, product, version, serial number (none), UUID,
  // wake-up type (power switch), SKU and family (none).
  s.formatted.assign(23, 0);
  // Indexes into strings start at 1: 1, 2 and 3 name manufacturer, product and version, and the 0
  // left at [3] means there is no serial string.
  s.formatted[0] = 1;
  s.formatted[1] = 2;
  s.formatted[2] = 3;
  std::copy(uuid.begin(), uuid.end(), s.formatted.begin() + 4);
  s.formatted[20] = 6;
  s.strings = {manufacturer, product, version};
  return s;
}

SmbiosStructure smbiosEndOfTable() {
  SmbiosStructure s;
  s.type = 127;
  s.handle = 0xFEFF;
  return s;
}

std::vector<BYTE> buildSmbiosTable(BYTE major, BYTE minor, const std::vector<SmbiosStructure>& structures) {
  std::vector<BYTE> table;
  for (const SmbiosStructure& s : structures) {
    // The length byte counts the 4 header bytes plus the formatted area, so the area may hold at
    // most 251 bytes.
    if (s.formatted.size() > 255 - 4) throw std::invalid_argument("SMBIOS structure: formatted area too long");
    table.push_back(s.type);
    table.push_back(static_cast<BYTE>(4 + s.formatted.size()));
    table.push_back(static_cast<BYTE>(s.handle));
    table.push_back(static_cast<BYTE>(s.handle >> 8));
    table.insert(table.end(), s.formatted.begin(), s.formatted.end());
    for (const std::string& text : s.strings) {
      table.insert(table.end(), text.begin(), text.end());
      table.push_back(0);
    }
    // Each string ends in a NUL and one more NUL closes the set, so a structure without strings
    // still ends in two NULs.
    if (s.strings.empty()) table.push_back(0);
    table.push_back(0);
  }
  // Prefix of 0, major, minor and 0, then the table length as a little-endian 32-bit value; 57 for
  // the default table becomes 0x39, 0, 0, 0.
  std::vector<BYTE> raw = {0, major, minor, 0};
  uint32_t length = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<BYTE>(length >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

void Smbios::reset() {
  auto table = platform::win32::defaultTable();
  std::lock_guard<std::mutex> lk(platform::win32::S().mu);
  platform::win32::S().table = std::move(table);
}

void Smbios::setRaw(std::vector<BYTE> bytes) {
  std::lock_guard<std::mutex> lk(platform::win32::S().mu);
  platform::win32::S().table = std::move(bytes);
}

// A std::invalid_argument from buildSmbiosTable is thrown before setRaw runs, so the stored table
// stays as it was.
void Smbios::set(BYTE major, BYTE minor, const std::vector<SmbiosStructure>& structures) {
  setRaw(buildSmbiosTable(major, minor, structures));
}

void Smbios::remove() {
  std::lock_guard<std::mutex> lk(platform::win32::S().mu);
  platform::win32::S().table.reset();
}

std::optional<std::vector<BYTE>> Smbios::raw() const {
  std::lock_guard<std::mutex> lk(platform::win32::S().mu);
  return platform::win32::S().table;
}

Smbios& smbios() {
  static Smbios s;
  return s;
}

}  // namespace platform::test
