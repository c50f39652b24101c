/*
 * Turns the hardware-id list that the property query wrote into Buffer into three numbers. The
 * caller sets Length from the query, then SplitStrings cuts the raw bytes into Ids, then ParseIds
 * scans Ids once for each token. ParseIds reads only Ids, so it finds nothing unless SplitStrings
 * has run first. An id with no match stays at 0xFFFF.
 */
#include "HardwareId.h"

#include <cstdlib>

#include "DriverUtil.h"

namespace {

constexpr USHORT kNotFound = 0xFFFF;

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

CHardwareId::CHardwareId() {
  Buffer = static_cast<WCHAR*>(std::calloc(1, BufferCapacity));
  // A failed allocation leaves Capacity at 0, so SetLength clamps Length to 0 and SplitStrings
  // yields no ids.
  Capacity = Buffer != nullptr ? BufferCapacity : 0;
}

CHardwareId::~CHardwareId() { std::free(Buffer); }

void CHardwareId::SetLength(ULONG length) { Length = length < Capacity ? length : Capacity; }

void CHardwareId::SplitStrings() {
  Ids.clear();
  if (Buffer == nullptr) return;
  // Whole characters only; a last string without its NUL ends at the length.
  const size_t units = Length / sizeof(WCHAR);
  size_t at = 0;
  while (at < units) {
    size_t end = at;
    while (end < units && Buffer[end] != 0) ++end;
    if (end > at) Ids.emplace_back(Buffer + at, end - at);
    at = end + 1;
  }
}

bool CHardwareId::ParseIds() {
  VendorId = kNotFound;
  ProductId = kNotFound;
  Revision = kNotFound;
  FindId(u"VID_", &VendorId);
  FindId(u"PID_", &ProductId);
  FindId(u"REV_", &Revision);
  return true;
}

bool CHardwareId::FindId(const WCHAR* token, USHORT* destination) {
  if (token == nullptr || token[0] == 0 || destination == nullptr) return true;
  const std::u16string wanted(token);
  for (const std::u16string& id : Ids) {
    for (const std::u16string& piece : SplitByPattern(id, u"&")) {
      if (piece.find(wanted) == std::u16string::npos) continue;
      std::vector<std::u16string> parts = SplitByPattern(piece, u"_");
      // An empty number maps to character 0, which HexDigit rejects, so the destination is left
      // alone. For "USB\VID_1A2B&PID_00C3", the piece "USB\VID_1A2B" splits into "USB\VID" and
      // "1A2B", giving 0x1A2B.
      if (parts.size() >= 2 && HexDigit(parts[1].empty() ? 0 : parts[1][0]) >= 0) {
        USHORT value = 0;
        for (char16_t c : parts[1]) {
          int digit = HexDigit(c);
          if (digit < 0) break;
          // For "12345", the leading 1 is shifted out, giving 0x2345.
          value = static_cast<USHORT>(value << 4 | digit);  // keeps the low 16 bits
        }
        *destination = value;
      }
      break;  // only the first piece with the token counts
    }
  }
  return true;
}
