// Byte fixtures for the template database files: records and whole files in the three layouts,
// well-formed and crafted. The tests build their files from these, and the seed writer of the file
// fuzz target writes every named one out as a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace fixtures {

// A 1024-byte record of `type` whose identity, subfactor and payload are derived from `seed`, so
// records with different seeds differ. Types 16 and 17 get their body lengths; InUse is 1.
Bytes Record(uint8_t type, uint8_t seed);
// Legacy record bodies: A (124 bytes) and B (157 bytes), InUse as given.
Bytes LegacyA(uint8_t seed, uint8_t inUse = 1);
Bytes LegacyB(uint8_t seed, uint8_t inUse = 1);

// A main-layout file: the 9 fixed header bytes (count = the records given unless `countOverride`
// is not negative), counters, `extraHeader` bytes up to `headerLength`, the records, the trailer.
struct MainFile {
  uint16_t headerLength = 29;
  uint32_t counters[5] = {};
  std::vector<Bytes> records;
  Bytes trailer;
  int countOverride = -1;
  uint8_t headerFill = 0xA5;  // bytes 29..headerLength-1
};
Bytes Build(const MainFile& file);

// One section of a section-table legacy file.
struct Section {
  uint8_t type;
  std::vector<Bytes> records;
  int countOverride = -1;   // the count written, when not negative
  int offsetOverride = -1;  // the first-record offset written, when not negative
};
// Magic, a byte, the section count (or `sectionCountOverride`), the table, the records of each
// section back to back in table order.
Bytes SectionTable(const std::vector<Section>& sections, int sectionCountOverride = -1);
// u16 count, then B records.
Bytes CountLed(const std::vector<Bytes>& records, int countOverride = -1);
// A records back to back.
Bytes Bare(const std::vector<Bytes>& records);

Bytes Concat(std::initializer_list<Bytes> parts);

// Which reader a file is meant for.
enum class Layout { Main, Legacy };
struct NamedFile {
  std::string name;
  Layout layout;
  Bytes bytes;
};
// Every file of the tests, well-formed and malformed.
std::vector<NamedFile> AllFiles();

}  // namespace fixtures
