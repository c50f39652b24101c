// Parsing the USB vendor id, product id and revision from the hardware-id list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HardwareId.h"

namespace {

// Writes the list (each id NUL-terminated, then the empty string) into the id buffer as the
// property query would, and returns its byte length.
ULONG fill(CHardwareId& h, const std::vector<std::u16string>& ids) {
  std::u16string list;
  for (const auto& id : ids) {
    list += id;
    list.push_back(0);
  }
  list.push_back(0);
  size_t bytes = list.size() * sizeof(WCHAR);
  EXPECT_LE(bytes, h.Capacity);
  std::memcpy(h.Buffer, list.data(), bytes);
  return static_cast<ULONG>(bytes);
}

struct Ids {
  USHORT vid, pid, rev;
  bool operator==(const Ids&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ids& i) {
  return o << std::hex << i.vid << "/" << i.pid << "/" << i.rev;
}

Ids parse(const std::vector<std::u16string>& ids) {
  CHardwareId h;
  h.SetLength(fill(h, ids));
  h.SplitStrings();
  EXPECT_TRUE(h.ParseIds());
  return {h.VendorId, h.ProductId, h.Revision};
}

TEST(HardwareId, IdsComeFromTheFirstPieceWithTheirToken) {
  struct Case {
    const char* what;
    std::vector<std::u16string> ids;
    Ids want;
  } cases[] = {
      {"full list", {u"USB\\VID_1234&PID_5678&REV_0100", u"USB\\VID_1234&PID_5678"}, {0x1234, 0x5678, 0x0100}},
      {"no REV_", {u"USB\\VID_1234&PID_5678"}, {0x1234, 0x5678, 0xFFFF}},
      {"VID_ with nothing after", {u"USB\\VID_&PID_0012"}, {0xFFFF, 0x0012, 0xFFFF}},
      {"a later string overrides", {u"USB\\VID_1111&PID_2222", u"USB\\VID_3333"}, {0x3333, 0x2222, 0xFFFF}},
      {"not a hex digit after _", {u"USB\\VID_XYZ&PID_G1"}, {0xFFFF, 0xFFFF, 0xFFFF}},
      {"mixed-case hex digits", {u"USB\\VID_abCD&PID_0aF0"}, {0xABCD, 0x0AF0, 0xFFFF}},
      {"digits stop at the first non-digit", {u"USB\\VID_12G4&PID_7"}, {0x0012, 0x0007, 0xFFFF}},
      {"low 16 bits of a longer number", {u"USB\\VID_123456"}, {0x3456, 0xFFFF, 0xFFFF}},
      {"only the first piece with the token counts", {u"VID_ZZ&VID_12"}, {0xFFFF, 0xFFFF, 0xFFFF}},
      {"tokens are case-sensitive", {u"USB\\vid_1234"}, {0xFFFF, 0xFFFF, 0xFFFF}},
      {"a bad later string keeps the earlier value", {u"USB\\VID_1234", u"USB\\VID_"}, {0x1234, 0xFFFF, 0xFFFF}},
      {"no ids", {}, {0xFFFF, 0xFFFF, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.ids), c.want);
  }
}

TEST(HardwareId, SplittingStaysWithinTheReportedLengthAndTheBuffer) {
  CHardwareId h;
  ASSERT_NE(h.Buffer, nullptr);
  EXPECT_EQ(h.Capacity, 256u);
  EXPECT_EQ((Ids{h.VendorId, h.ProductId, h.Revision}), (Ids{0, 0, 0})) << "0 before the first parse";

  // Empty strings inside the list are skipped; whatever follows within the length is kept.
  ULONG bytes = fill(h, {u"A", u"", u"B"});
  h.SetLength(bytes);
  h.SplitStrings();
  EXPECT_EQ(h.Ids, (std::vector<std::u16string>{u"A", u"B"}));

  // A failed query: the list is empty and every id 0xFFFF.
  h.SetLength(0);
  h.SplitStrings();
  EXPECT_TRUE(h.Ids.empty());
  h.ParseIds();
  EXPECT_EQ((Ids{h.VendorId, h.ProductId, h.Revision}), (Ids{0xFFFF, 0xFFFF, 0xFFFF}));

  // A whole buffer without any NUL, with a length beyond the buffer: one string of 128 units.
  for (ULONG i = 0; i < h.Capacity / sizeof(WCHAR); ++i) h.Buffer[i] = u'F';
  h.SetLength(100000);
  EXPECT_EQ(h.Length, 256u);
  h.SplitStrings();
  ASSERT_EQ(h.Ids.size(), 1u);
  EXPECT_EQ(h.Ids[0].size(), 128u);

  // An odd length counts whole characters only.
  bytes = fill(h, {u"USB\\VID_12"});
  h.SetLength(7);  // "USB" and half of '\'
  h.SplitStrings();
  EXPECT_EQ(h.Ids, (std::vector<std::u16string>{u"USB"}));
}

TEST(HardwareId, FindIdToleratesMissingArguments) {
  CHardwareId h;
  h.SetLength(fill(h, {u"USB\\VID_1234"}));
  h.SplitStrings();
  USHORT value = 7;
  EXPECT_TRUE(h.FindId(nullptr, &value));
  EXPECT_TRUE(h.FindId(u"", &value));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(h.FindId(u"VID_", nullptr));
  EXPECT_TRUE(h.FindId(u"VID_", &value));
  EXPECT_EQ(value, 0x1234);
}

}  // namespace
