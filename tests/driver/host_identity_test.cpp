// The SMBIOS system UUID reader: byte order by version, which structure wins, the failures, and
// tables whose lengths lie (read under AddressSanitizer: the reader holds exactly the bytes the
// firmware call returned, so a stray read past them is reported).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostIdentity.h"
#include "Trace.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/win32_services_test.h"

using platform::test::smbios;
using platform::test::SmbiosStructure;

namespace {

using Uuid = std::array<BYTE, 16>;

constexpr Uuid kStored = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr Uuid kSwapped = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr Uuid kOther = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
Uuid filled(BYTE b) {
  Uuid u;
  u.fill(b);
  return u;
}

SmbiosStructure system(const Uuid& uuid, const std::string& manufacturer = "Maker") {
  return platform::test::smbiosSystemInformation(manufacturer, "Product", "Version", uuid);
}

// Raw data whose header length matches the structure bytes given.
std::vector<BYTE> rawData(BYTE major, BYTE minor, const std::vector<BYTE>& table) {
  std::vector<BYTE> raw = {0, major, minor, 0};
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<BYTE>(table.size() >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

// The structure bytes of a table built by the harness (without the raw header).
std::vector<BYTE> structures(const std::vector<SmbiosStructure>& list) {
  std::vector<BYTE> raw = platform::test::buildSmbiosTable(3, 0, list);
  return std::vector<BYTE>(raw.begin() + 8, raw.end());
}

struct ReadResult {
  bool found;
  Uuid uuid;
};
ReadResult read() {
  ReadResult r{false, filled(0x5A)};
  r.found = ReadSmbiosSystemUuid(r.uuid.data());
  return r;
}

bool traced(const std::string& text, int level) {
  return !platform::test::traces(platform::test::TraceFilter().containing(text).atLevel(level)).empty();
}

class HostIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WPP_INIT_TRACING(nullptr, nullptr);
    platform::test::clearTraces();
  }
  void TearDown() override {
    WPP_CLEANUP(nullptr);
    smbios().reset();
    platform::test::faults().clear();
  }
};

TEST_F(HostIdentityTest, VersionDecidesTheByteOrderOfTheFirstThreeFields) {
  struct Case {
    BYTE major, minor;
    const Uuid& want;
  } cases[] = {
      {2, 5, kStored}, {2, 0, kStored}, {1, 9, kStored}, {2, 6, kSwapped}, {2, 8, kSwapped}, {3, 0, kSwapped},
      {3, 3, kSwapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    smbios().set(c.major, c.minor, {system(kStored), platform::test::smbiosEndOfTable()});
    ReadResult r = read();
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.uuid, c.want);
  }
  smbios().reset();
  EXPECT_EQ(read().uuid, kSwapped) << "the harness default: SMBIOS 3.3, stored 00 11 .. FF";
}

TEST_F(HostIdentityTest, TheLastSystemStructureWinsAndNoneMeansNoUuid) {
  SmbiosStructure other{2, 0x0002, {1, 2, 3, 4}, {"Board"}};
  struct Case {
    const char* what;
    std::vector<SmbiosStructure> list;
    bool found;
    Uuid want;
  } cases[] = {
      {"two system structures", {system(kStored), other, system(kOther)}, true, kOther},
      {"a later one of all 0xDD undoes an earlier", {system(kOther), system(filled(0xDD))}, false, filled(0xDD)},
      {"all 0xDD", {system(filled(0xDD))}, false, filled(0xDD)},
      {"no system structure", {other, platform::test::smbiosEndOfTable()}, false, filled(0xDD)},
      {"empty table", {}, false, filled(0xDD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    smbios().set(2, 5, c.list);
    ReadResult r = read();
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.uuid, c.want);
  }
  EXPECT_TRUE(traced("no SMBIOS system UUID", TRACE_LEVEL_INFORMATION));
}

// Each failure leaves sixteen 0xDD bytes and traces an error.
TEST_F(HostIdentityTest, MissingOrInconsistentDataFails) {
  std::vector<BYTE> good = platform::test::buildSmbiosTable(3, 0, {system(kStored)});
  std::vector<BYTE> longer = good;
  longer.push_back(0);  // one byte more than the header's table length
  std::vector<BYTE> shorter = good;
  shorter[4] += 1;  // the header claims one byte more than there is
  std::vector<BYTE> huge = rawData(3, 0, std::vector<BYTE>(65536 - 8 + 1, 0));
  struct Case {
    const char* what;
    std::optional<std::vector<BYTE>> raw;
    const char* fault;  // armed on the firmware call, by call number
    uint64_t nth;
  } cases[] = {
      {"no table", std::nullopt, nullptr, 0},
      {"size query fails", good, "GetSystemFirmwareTable", 1},
      {"read fails", good, "GetSystemFirmwareTable", 2},
      {"more data than the table length", longer, nullptr, 0},
      {"less data than the table length", shorter, nullptr, 0},
      {"shorter than the header", std::vector<BYTE>{0, 3, 0, 0, 0}, nullptr, 0},
      {"larger than 64 KB", huge, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::test::clearTraces();
    if (c.raw)
      smbios().setRaw(*c.raw);
    else
      smbios().remove();
    if (c.fault != nullptr) platform::test::faults().arm(c.fault, platform::test::FaultRule::nth(c.nth), ERROR_GEN_FAILURE);
    ReadResult r = read();
    platform::test::faults().clear();
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.uuid, filled(0xDD));
    EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().atLevel(TRACE_LEVEL_ERROR)).empty());
  }
  platform::test::clearTraces();
  smbios().setRaw(rawData(3, 0, std::vector<BYTE>(65536 - 8, 0)));
  EXPECT_FALSE(read().found) << "64 KB exactly is read (and holds no structure)";
  EXPECT_FALSE(traced("larger than", TRACE_LEVEL_ERROR));
}

// Tables whose lengths lie: the walk ends at the lying structure, keeps what it found before it,
// and never reads past the data.
TEST_F(HostIdentityTest, LyingLengthsEndTheWalkWithoutReadingPastTheTable) {
  const std::vector<BYTE> first = structures({system(kOther)});
  auto after = [&](std::vector<BYTE> tail) {
    std::vector<BYTE> t = first;
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
  };
  std::vector<BYTE> type1 = structures({system(kStored)});
  auto withSystem = [&](std::vector<BYTE> head) {
    head.insert(head.end(), type1.begin(), type1.end());
    return head;
  };
  std::vector<BYTE> unterminated = type1;
  unterminated.resize(unterminated.size() - 2);  // "Version" without its NUL, no closing NUL
  std::vector<BYTE> oneNul = type1;
  oneNul.pop_back();  // the last string's NUL but not the set's
  std::vector<BYTE> cutFormatted(type1.begin(), type1.begin() + 20);  // length says 27
  std::vector<BYTE> runsPast = type1;
  runsPast[1] = 200;  // formatted area claimed longer than the rest of the table
  std::vector<BYTE> shortSystem = {1, 8, 0x10, 0, 1, 0, 0, 0, 'M', 0, 0};  // SMBIOS 2.0 style: no UUID
  struct Case {
    const char* what;
    std::vector<BYTE> table;
    bool found;
    Uuid want;
  } cases[] = {
      {"formatted area past the end", after(runsPast), true, kOther},
      {"formatted area cut by the end", after(cutFormatted), true, kOther},
      {"strings without any terminator", after(unterminated), true, kOther},
      {"strings without the closing NUL", after(oneNul), true, kOther},
      // A structure after the short one would be reached if the walk went on.
      {"length 0", after(withSystem({1, 0, 0, 0, 0, 0})), true, kOther},
      {"length 1", after(withSystem({1, 1, 0, 0, 0, 0})), true, kOther},
      {"length 3", after(withSystem({1, 3, 0, 0, 0, 0})), true, kOther},
      {"a header cut after 1 byte", after({1}), true, kOther},
      {"a header cut after 3 bytes", after({1, 27, 0}), true, kOther},
      {"a lone NUL after the formatted area", after({2, 4, 0, 0, 0}), true, kOther},
      {"lying structure first", runsPast, false, filled(0xDD)},
      {"system structure too short for a UUID", shortSystem, false, filled(0xDD)},
      {"only a formatted area, no strings at all", {127, 4, 0xFF, 0xFE}, false, filled(0xDD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    smbios().setRaw(rawData(2, 5, c.table));  // UUIDs as stored
    ReadResult r = read();
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.uuid, c.want);
  }
  EXPECT_TRUE(traced("holds no UUID", TRACE_LEVEL_ERROR));
  EXPECT_TRUE(traced("runs past the table", TRACE_LEVEL_ERROR));
}

TEST_F(HostIdentityTest, SystemStringsAreTracedPrintable) {
  SmbiosStructure s = system(kStored, std::string("Bad\x7FMaker\x80\x01!"));
  SmbiosStructure noVersion = s;
  noVersion.formatted[2] = 9;  // a version string number past the set
  smbios().set(3, 0, {s});
  EXPECT_TRUE(read().found);
  EXPECT_TRUE(traced("manufacturer Bad.Maker..!, version Version, product Product", TRACE_LEVEL_INFORMATION));
  smbios().set(3, 0, {noVersion});
  EXPECT_TRUE(read().found);
  EXPECT_TRUE(traced("version BAD_INDEX", TRACE_LEVEL_INFORMATION));
  // A formatted area of 5 bytes holds the manufacturer's number only.
  smbios().setRaw(rawData(3, 0, {1, 5, 0, 0, 1, 'M', 'k', 0, 0}));
  EXPECT_FALSE(read().found);
  EXPECT_TRUE(traced("manufacturer Mk, version Not Specified, product Not Specified", TRACE_LEVEL_INFORMATION));
}

TEST(SmbiosString, NumbersPickStringsWithinTheStructure) {
  struct Case {
    std::vector<BYTE> structure;
    BYTE number;
    const char* want;
  } cases[] = {
      {{9, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0}, 0, "Not Specified"},
      {{9, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0}, 1, "a"},
      {{9, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0}, 2, "bc"},
      {{9, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0}, 3, "BAD_INDEX"},
      {{9, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0}, 255, "BAD_INDEX"},
      {{9, 4, 0, 0, 0, 0}, 1, "BAD_INDEX"},                       // no strings
      {{9, 4, 0, 0, 'x', 0x7F, 0x1F, 0xFF, ' ', '~', 0, 0}, 1, "x... ~"},
      {{9, 4, 0, 0, 'a', 'b'}, 1, "BAD_INDEX"},                   // no terminator inside
      {{9, 4, 0, 0, 'a', 0, 'b'}, 2, "BAD_INDEX"},
      {{9, 4, 0, 0, 'a', 0}, 2, "BAD_INDEX"},
      {{9, 40, 0, 0, 'a', 0, 0}, 1, "BAD_INDEX"},                 // formatted area past the structure
      {{9, 6, 0, 0, 'z', 0, 'a', 0, 0}, 1, "a"},                  // strings start after the formatted area
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " -> " + c.want);
    // An exact-size heap copy: a read past it is an AddressSanitizer report.
    auto bytes = std::make_unique<BYTE[]>(c.structure.size());
    std::copy(c.structure.begin(), c.structure.end(), bytes.get());
    EXPECT_STREQ(GetSmbiosString(bytes.get(), c.structure.size(), c.number), c.want);
  }
  EXPECT_STREQ(GetSmbiosString(nullptr, 0, 1), "BAD_INDEX");
}

TEST(SmbiosUuid, StoreTurnsTheFirstThreeFieldsFromVersion26) {
  Uuid out{};
  StoreSmbiosUuid(kStored.data(), 0x0205, out.data());
  EXPECT_EQ(out, kStored);
  StoreSmbiosUuid(kStored.data(), 0x0206, out.data());
  EXPECT_EQ(out, kSwapped);
  StoreSmbiosUuid(nullptr, 0x0300, out.data());
  EXPECT_EQ(out, kSwapped) << "nothing to store";
  EXPECT_FALSE(ReadSmbiosSystemUuid(nullptr));
}

}  // namespace
