// The SMBIOS system UUID reader. The raw table comes from the firmware and is read defensively:
// no length in it is trusted beyond the bytes actually returned.
#include "HostIdentity.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "SensorLinkTrace.h"

namespace {

constexpr DWORD kRawSmbiosProvider = 0x52534D42;  // 'RSMB'
constexpr UINT kMaxSmbiosData = 65536;
// Raw data header: calling method, major, minor, DMI revision, u32 table length.
constexpr size_t kRawHeaderSize = 8;
constexpr size_t kStructureHeaderSize = 4;  // type, formatted length, u16 handle
constexpr BYTE kSystemInformationType = 1;
// Type 1: string numbers of manufacturer, product name and version; the UUID's place.
constexpr size_t kManufacturerAt = 4;
constexpr size_t kProductAt = 5;
constexpr size_t kVersionAt = 6;
constexpr size_t kUuidAt = 8;
constexpr WORD kLittleEndianUuidVersion = 0x0206;

// The size of the structure at `offset`: formatted area, strings and the terminating NUL pair,
// when all of it lies before `end` and the formatted area holds at least the header.
std::optional<size_t> StructureSize(const BYTE* table, size_t offset, size_t end) {
  if (offset >= end || end - offset < kStructureHeaderSize) return std::nullopt;
  size_t formatted = table[offset + 1];
  if (formatted < kStructureHeaderSize || formatted > end - offset) return std::nullopt;
  for (size_t at = offset + formatted; at + 1 < end; ++at) {
    if (table[at] == 0 && table[at + 1] == 0) return at + 2 - offset;
  }
  return std::nullopt;
}

bool IsNoUuid(const BYTE* uuid) {
  for (size_t i = 0; i < HostUuidSize; ++i)
    if (uuid[i] != NoHostUuidByte) return false;
  return true;
}

}  // namespace

const char* GetSmbiosString(BYTE* structure, size_t size, BYTE number) {
  static constexpr char kNotSpecified[] = "Not Specified";
  static constexpr char kBadIndex[] = "BAD_INDEX";
  if (number == 0) return kNotSpecified;
  if (structure == nullptr || size < kStructureHeaderSize || structure[1] > size) return kBadIndex;
  size_t at = structure[1];
  // Step over number - 1 strings; the empty string that ends the set stops the search.
  for (BYTE skipped = 1; skipped < number; ++skipped) {
    if (at >= size || structure[at] == 0) return kBadIndex;
    while (at < size && structure[at] != 0) ++at;
    ++at;
  }
  if (at >= size || structure[at] == 0) return kBadIndex;
  size_t end = at;
  while (end < size && structure[end] != 0) ++end;
  if (end >= size) return kBadIndex;  // no terminator inside the structure
  for (size_t i = at; i < end; ++i) {
    if (structure[i] < 0x20 || structure[i] > 0x7E) structure[i] = '.';
  }
  return reinterpret_cast<const char*>(structure + at);
}

void StoreSmbiosUuid(const BYTE* uuid, WORD version, BYTE* destination) {
  if (uuid == nullptr || destination == nullptr) return;
  if (version < kLittleEndianUuidVersion) {
    std::memcpy(destination, uuid, HostUuidSize);
    return;
  }
  static constexpr BYTE kOrder[HostUuidSize] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < HostUuidSize; ++i) destination[i] = uuid[kOrder[i]];
}

bool ReadSmbiosSystemUuid(BYTE* destination) {
  if (destination == nullptr) return false;
  std::memset(destination, NoHostUuidByte, HostUuidSize);

  UINT size = GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
  if (size == 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no SMBIOS data (error %u)", GetLastError());
    return false;
  }
  if (size > kMaxSmbiosData) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SMBIOS data of %u bytes is larger than %u", size, kMaxSmbiosData);
    return false;
  }
  // Exactly the reported size: a walk that strayed past the data would leave the allocation.
  std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size]());
  if (!data) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "no memory for %u bytes of SMBIOS data", size);
    return false;
  }
  UINT read = GetSystemFirmwareTable(kRawSmbiosProvider, 0, data.get(), size);
  if (read == 0 || read > size) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SMBIOS read failed (%u of %u bytes, error %u)", read, size,
                GetLastError());
    return false;
  }
  DWORD tableLength = 0;
  if (read >= kRawHeaderSize) std::memcpy(&tableLength, data.get() + 4, sizeof tableLength);
  if (read < kRawHeaderSize || static_cast<ULONGLONG>(tableLength) + kRawHeaderSize != read) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SMBIOS data of %u bytes does not match its table length %u", read,
                tableLength);
    return false;
  }

  const WORD version = static_cast<WORD>(data[1] << 8 | data[2]);
  const size_t end = read;
  size_t offset = kRawHeaderSize;
  while (std::optional<size_t> structureSize = StructureSize(data.get(), offset, end)) {
    BYTE* s = data.get() + offset;
    if (s[0] == kSystemInformationType) {
      const size_t formatted = s[1];
      // A string number outside the formatted area is not there: "Not Specified".
      auto stringAt = [&](size_t at) { return GetSmbiosString(s, *structureSize, at < formatted ? s[at] : 0); };
      const char* manufacturer = stringAt(kManufacturerAt);
      const char* systemVersion = stringAt(kVersionAt);
      const char* product = stringAt(kProductAt);
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "SMBIOS %u.%u system: manufacturer %s, version %s, product %s",
                  data[1], data[2], manufacturer, systemVersion, product);
      if (formatted >= kUuidAt + HostUuidSize)
        StoreSmbiosUuid(s + kUuidAt, version, destination);
      else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SMBIOS system structure of %u bytes holds no UUID",
                    static_cast<unsigned>(formatted));
    }
    offset += *structureSize;
  }
  if (offset < end)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SMBIOS structure at offset %u runs past the table; walk ended",
                static_cast<unsigned>(offset));

  if (IsNoUuid(destination)) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no SMBIOS system UUID");
    return false;
  }
  return true;
}
