#include "DatabaseFixtures.h"

#include <algorithm>

namespace fixtures {
namespace {

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

const uint8_t kMagic[4] = {0x70, 0x80, 0x68, 0x66};

// The body shared by the record forms and the legacy records: InUse, kind, subfactor, identity,
// account SID, index vector, payload.
Bytes Body(uint8_t seed, uint8_t inUse, size_t size) {
  Bytes b(size, 0);
  b[0] = inUse;
  b[1] = 1;                                     // secure identifier
  b[2] = static_cast<uint8_t>(seed % 10 + 1);   // subfactor
  b[3] = 32;
  for (int i = 0; i < 32; ++i) b[4 + i] = static_cast<uint8_t>(seed * 7 + i);
  b[36] = 28;                                   // account SID length, zero SID
  b[65] = 1;                                    // one index element, big-endian
  b[66 + 3] = seed;
  b[103] = 4;                                   // payload length
  for (int i = 0; i < 4; ++i) b[104 + i] = static_cast<uint8_t>(0xC0 + seed + i);
  if (size > 124) {
    b[124] = 32;                                // sensor identifier
    for (int i = 0; i < 32; ++i) b[125 + i] = static_cast<uint8_t>(0x40 + i);
  }
  return b;
}

}  // namespace

Bytes Record(uint8_t type, uint8_t seed) {
  Bytes r(1024, 0);
  r[0] = type;
  r[1] = type == 16 ? 124 : type == 17 ? 157 : seed;
  Bytes body = Body(seed, 1, type == 17 ? 157 : 124);
  std::copy(body.begin(), body.end(), r.begin() + 19);
  return r;
}

Bytes LegacyA(uint8_t seed, uint8_t inUse) { return Body(seed, inUse, 124); }
Bytes LegacyB(uint8_t seed, uint8_t inUse) { return Body(seed, inUse, 157); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Build(const MainFile& file) {
  Bytes out(std::max<size_t>(file.headerLength, 29), file.headerFill);
  out.resize(std::max<size_t>(file.headerLength, 9));
  std::copy(kMagic, kMagic + 4, out.begin());
  out[4] = 3;
  Put16(out, 5, file.countOverride >= 0 ? static_cast<uint32_t>(file.countOverride) : file.records.size());
  Put16(out, 7, file.headerLength);
  for (int i = 0; i < 5 && 9 + 4 * i + 4 <= static_cast<int>(out.size()); ++i) Put32(out, 9 + 4 * i, file.counters[i]);
  for (const Bytes& r : file.records) out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), file.trailer.begin(), file.trailer.end());
  return out;
}

Bytes SectionTable(const std::vector<Section>& sections, int sectionCountOverride) {
  Bytes out(7 + 7 * sections.size(), 0);
  std::copy(kMagic, kMagic + 4, out.begin());
  Put16(out, 5, sectionCountOverride >= 0 ? static_cast<uint32_t>(sectionCountOverride) : sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    size_t entry = 7 + 7 * i;
    out[entry] = s.type;
    Put16(out, entry + 1, s.countOverride >= 0 ? static_cast<uint32_t>(s.countOverride) : s.records.size());
    Put16(out, entry + 4, s.offsetOverride >= 0 ? static_cast<uint32_t>(s.offsetOverride) : out.size());
    out[entry + 3] = 0xEE;  // bytes the reader skips
    out[entry + 6] = 0xEE;
    for (const Bytes& r : s.records) out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

Bytes CountLed(const std::vector<Bytes>& records, int countOverride) {
  Bytes out(2, 0);
  Put16(out, 0, countOverride >= 0 ? static_cast<uint32_t>(countOverride) : records.size());
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes Bare(const std::vector<Bytes>& records) {
  Bytes out;
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::vector<NamedFile> AllFiles() {
  std::vector<NamedFile> files;
  auto main = [&](std::string name, Bytes b) { files.push_back({std::move(name), Layout::Main, std::move(b)}); };
  auto legacy = [&](std::string name, Bytes b) { files.push_back({std::move(name), Layout::Legacy, std::move(b)}); };

  main("main-empty", Build({}));
  MainFile wide;
  wide.headerLength = 40;
  wide.counters[0] = 7, wide.counters[1] = 5, wide.counters[4] = 2;
  wide.records = {Record(16, 1), Record(17, 2)};
  wide.trailer = {0x01, 0x02, 0x03, 0x04, 0x05};
  main("main-header40-trailer5", Build(wide));
  MainFile mixed;
  mixed.records = {Record(16, 1), Record(17, 2), Record(5, 3)};
  main("main-type5-after-16-17", Build(mixed));
  mixed.records = {Record(5, 3), Record(17, 2), Record(16, 1), Record(16, 4)};
  main("main-types-interleaved", Build(mixed));
  MainFile oddIndex;
  oddIndex.records = {Record(16, 9)};
  oddIndex.records[0][84] = 200;  // an index count no record can hold is carried, not interpreted
  main("main-index-count-200", Build(oddIndex));
  // Records whose lengths are larger than their fields: the file reads, the record is corrupt.
  struct Crafted {
    const char* name;
    size_t offset;
    uint8_t value;
  } crafted[] = {{"main-record-identity-length-33", 22, 33},
                 {"main-record-template-size-21", 101, 21},
                 {"main-record-payload-length-255", 122, 255},
                 {"main-record-index-count-5", 84, 5}};
  for (const Crafted& c : crafted) {
    MainFile file;
    file.records = {Record(16, 6)};
    file.records[0][c.offset] = c.value;
    main(c.name, Build(file));
  }
  MainFile zeroHeader;
  zeroHeader.headerLength = 0;
  zeroHeader.records = {Record(16, 1)};
  main("main-header-length-0", Build(zeroHeader));

  Bytes empty = Build({});
  main("main-8-bytes", Bytes(empty.begin(), empty.begin() + 8));
  main("main-no-magic", Concat({Bytes(4, 0), Bytes(empty.begin() + 4, empty.end()), Record(16, 1)}));
  main("main-truncated-header", Bytes(empty.begin(), empty.begin() + 20));
  MainFile beyond;
  beyond.headerLength = 100;
  beyond.trailer = Bytes(10, 0);
  Bytes beyondBytes = Build(beyond);
  beyondBytes.resize(60);
  main("main-header-beyond-end", beyondBytes);
  MainFile countPast;
  countPast.records = {Record(16, 1), Record(16, 2)};
  countPast.countOverride = 3;
  main("main-count-past-end", Build(countPast));
  countPast.countOverride = 0xFFFF;
  main("main-count-65535", Build(countPast));
  countPast.countOverride = -1;
  Bytes cut = Build(countPast);
  cut.resize(cut.size() - 512);
  main("main-record-cut-short", cut);

  legacy("legacy-5-bytes", Bytes{0x70, 0x80, 0x68, 0x66, 0x00});
  legacy("legacy-sections",
         SectionTable({{16, {LegacyA(1), LegacyA(2, 0)}}, {18, {Bytes(40, 0xEE)}}, {17, {LegacyB(3)}}}));
  legacy("legacy-no-sections", SectionTable({}));
  legacy("legacy-section-count-past-end", SectionTable({{16, {LegacyA(1)}, 2}}));
  legacy("legacy-section-offset-past-end", SectionTable({{17, {LegacyB(1)}, -1, 0xFFF0}}));
  legacy("legacy-section-table-past-end", SectionTable({{16, {LegacyA(1)}}}, 50));
  legacy("legacy-section-table-65535", SectionTable({}, 0xFFFF));
  legacy("legacy-count-led", CountLed({LegacyB(1), LegacyB(2, 0)}));
  legacy("legacy-count-led-lies", CountLed({LegacyB(1), LegacyB(2)}, 5));
  std::vector<Bytes> thirtyEight;
  for (int i = 0; i < 38; ++i) thirtyEight.push_back(LegacyA(static_cast<uint8_t>(i)));
  // 4712 - 2 is 30 x 157: read as the count-led form, led by the first two bytes of record 0.
  legacy("legacy-bare-4712-count-lies", Bare(thirtyEight));  // InUse 1, kind 1: 257 records
  thirtyEight[0][0] = 2;
  thirtyEight[0][1] = 0;
  legacy("legacy-bare-4712", Bare(thirtyEight));
  legacy("legacy-bare", Bare({LegacyA(1), LegacyA(2, 0), LegacyA(3), LegacyA(4, 2)}));
  legacy("legacy-bare-partial", Concat({Bare({LegacyA(1)}), Bytes(100, 1)}));
  return files;
}

}  // namespace fixtures
