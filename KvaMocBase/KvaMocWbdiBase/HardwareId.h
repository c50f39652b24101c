// The sensor's USB vendor id, product id and revision, parsed from the framework's hardware-id
// list (a list of NUL-terminated wide strings ended by an empty string).
#pragma once

#include <string>
#include <vector>

#include <windows.h>

class CHardwareId {
 public:
  static constexpr ULONG BufferCapacity = 256;  // bytes

  CHardwareId();
  ~CHardwareId();
  CHardwareId(const CHardwareId&) = delete;
  CHardwareId& operator=(const CHardwareId&) = delete;

  // The byte length the property query reported for the list in Buffer; 0 when the query failed.
  // Never taken beyond the buffer.
  void SetLength(ULONG length);
  // Fills Ids with the non-empty strings of the list, in order.
  void SplitStrings();
  // Sets the three ids to 0xFFFF, then looks for "VID_", "PID_" and "REV_". Always true.
  bool ParseIds();
  // For each id string: the first "&"-separated piece that contains `token` gives the hexadecimal
  // number after its first "_" (low 16 bits). A later string overrides an earlier one; a piece
  // without a number leaves `destination` unchanged. Always true.
  bool FindId(const WCHAR* token, USHORT* destination);

  // The id buffer handed to the property query (BufferCapacity bytes; null when it could not be
  // allocated, and then the list is always empty).
  WCHAR* Buffer = nullptr;
  ULONG Capacity = 0;
  ULONG Length = 0;
  std::vector<std::u16string> Ids;
  USHORT VendorId = 0;
  USHORT ProductId = 0;
  USHORT Revision = 0;
};
