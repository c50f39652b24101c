// The database file codec: the main layout read and rebuilt, the legacy layout's three forms, the
// conversion of legacy records and the merge of record lists; malformed files are refused without a
// read outside their bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DatabaseCodec.h"
#include "DatabaseFixtures.h"

namespace {

using fixtures::Record;

// The records of a list, one 1024-byte vector each.
std::vector<Bytes> Records(const RecordList& list, size_t size = TemplateRecordSize) {
  std::vector<Bytes> out;
  for (size_t at = 0; at + size <= list.size(); at += size) out.emplace_back(list.begin() + at, list.begin() + at + size);
  return out;
}

RecordList ListOf(std::initializer_list<Bytes> records) { return fixtures::Concat(records); }

TEST(DatabaseCodecTest, ANewMainFileIsTheFixedTwentyNineBytes) {
  Bytes expected = {0x70, 0x80, 0x68, 0x66, 0x03, 0x00, 0x00, 0x1D, 0x00};
  expected.resize(29, 0);
  UCHAR empty[DatabaseHeaderSize];
  EmptyDatabaseImage(empty);
  EXPECT_EQ(Bytes(empty, empty + DatabaseHeaderSize), expected);

  DatabaseContent fresh;  // has read no file: a zero header with the fixed bytes
  Bytes image;
  ASSERT_EQ(EncodeDatabaseImage(fresh, image), S_OK);
  EXPECT_EQ(image, expected);
  EXPECT_EQ(fresh.HeaderLength, 29u);
}

// What each main-layout fixture reads as: result, records by list, header length afterwards.
TEST(DatabaseCodecTest, MainLayoutFilesReadAsTheirRecordsOrAreRefused) {
  struct Expect {
    HRESULT result;
    size_t shorts, longs, others;
    ULONG headerLength;  // 77 = left as it was
  };
  const std::map<std::string, Expect> expected = {
      {"main-empty", {S_OK, 0, 0, 0, 29}},
      {"main-header40-trailer5", {S_OK, 1, 1, 0, 40}},
      {"main-type5-after-16-17", {S_OK, 1, 1, 1, 29}},
      {"main-types-interleaved", {S_OK, 2, 1, 1, 29}},
      {"main-index-count-200", {S_OK, 1, 0, 0, 29}},
      {"main-record-identity-length-33", {S_OK, 1, 0, 0, 29}},
      {"main-record-template-size-21", {S_OK, 1, 0, 0, 29}},
      {"main-record-payload-length-255", {S_OK, 1, 0, 0, 29}},
      {"main-record-index-count-5", {S_OK, 1, 0, 0, 29}},
      {"main-header-length-0", {S_OK, 0, 0, 1, 0}},
      {"main-8-bytes", {S_OK, 0, 0, 0, 77}},
      {"main-no-magic", {S_OK, 0, 0, 0, 77}},
      {"main-truncated-header", {WINBIO_E_DATABASE_CORRUPTED, 0, 0, 0, 29}},
      {"main-header-beyond-end", {WINBIO_E_DATABASE_CORRUPTED, 0, 0, 0, 29}},
      {"main-count-past-end", {WINBIO_E_DATABASE_CORRUPTED, 0, 0, 0, 29}},
      {"main-count-65535", {WINBIO_E_DATABASE_CORRUPTED, 0, 0, 0, 29}},
      {"main-record-cut-short", {WINBIO_E_DATABASE_CORRUPTED, 0, 0, 0, 29}},
  };
  size_t seen = 0;
  for (const fixtures::NamedFile& f : fixtures::AllFiles()) {
    if (f.layout != fixtures::Layout::Main) continue;
    SCOPED_TRACE(f.name);
    auto it = expected.find(f.name);
    ASSERT_NE(it, expected.end()) << "every main fixture has an expectation";
    ++seen;
    DatabaseContent c;
    c.HeaderLength = 77;
    c.KeptHeader = {1, 2, 3};
    c.KeptTrailer = {4};
    EXPECT_EQ(DecodeDatabaseImage(f.bytes, c), it->second.result);
    EXPECT_EQ(RecordCount(c.ShortRecords), it->second.shorts);
    EXPECT_EQ(RecordCount(c.LongRecords), it->second.longs);
    EXPECT_EQ(RecordCount(c.OtherRecords), it->second.others);
    EXPECT_EQ(c.HeaderLength, it->second.headerLength);
    bool replaced = it->second.result == S_OK && it->second.headerLength != 77;
    if (!replaced) {
      EXPECT_EQ(c.KeptHeader, (Bytes{1, 2, 3})) << "a file that is not read keeps what was kept";
      EXPECT_EQ(c.KeptTrailer, (Bytes{4}));
    } else {
      EXPECT_EQ(c.KeptHeader, Bytes(f.bytes.begin(), f.bytes.begin() + c.HeaderLength));
    }
  }
  EXPECT_EQ(seen, expected.size());
}

TEST(DatabaseCodecTest, ALongerHeaderAndATrailerSurviveARewriteByteForByte) {
  const Bytes file = [] {
    for (auto& f : fixtures::AllFiles())
      if (f.name == "main-header40-trailer5") return f.bytes;
    return Bytes();
  }();
  ASSERT_EQ(file.size(), 40u + 2 * 1024 + 5);
  DatabaseContent c;
  ASSERT_EQ(DecodeDatabaseImage(file, c), S_OK);
  EXPECT_EQ(c.KeptTrailer, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(Records(c.ShortRecords)[0], Record(16, 1)) << "the first record starts at offset 40";
  Bytes image;
  ASSERT_EQ(EncodeDatabaseImage(c, image), S_OK);
  EXPECT_EQ(image, file);

  // Records added or dropped: the header bytes and the trailer stay, around the new records.
  c.ShortRecords.clear();
  const Bytes added = Record(17, 8);
  c.LongRecords.insert(c.LongRecords.end(), added.begin(), added.end());
  ASSERT_EQ(EncodeDatabaseImage(c, image), S_OK);
  ASSERT_EQ(image.size(), 40u + 2 * 1024 + 5);
  EXPECT_EQ(Bytes(image.begin() + 9, image.begin() + 40), Bytes(file.begin() + 9, file.begin() + 40));
  EXPECT_EQ(image[5], 2);
  EXPECT_EQ(Bytes(image.begin() + 40, image.begin() + 1064), Record(17, 2));
  EXPECT_EQ(Bytes(image.end() - 5, image.end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(DatabaseCodecTest, RecordsOfOtherTypesAreKeptAndWrittenAfterTypes16And17) {
  fixtures::MainFile f;
  f.records = {Record(5, 3), Record(17, 2), Record(16, 1), Record(16, 4)};
  DatabaseContent c;
  ASSERT_EQ(DecodeDatabaseImage(fixtures::Build(f), c), S_OK);
  EXPECT_EQ(Records(c.OtherRecords), std::vector<Bytes>{Record(5, 3)});
  Bytes image;
  ASSERT_EQ(EncodeDatabaseImage(c, image), S_OK);
  f.records = {Record(16, 1), Record(16, 4), Record(17, 2), Record(5, 3)};
  EXPECT_EQ(image, fixtures::Build(f));
}

TEST(DatabaseCodecTest, ReadingTwiceWithoutEmptyingHoldsEveryRecordTwice) {
  fixtures::MainFile f;
  f.records = {Record(16, 1), Record(17, 2)};
  DatabaseContent c;
  ASSERT_EQ(DecodeDatabaseImage(fixtures::Build(f), c), S_OK);
  ASSERT_EQ(DecodeDatabaseImage(fixtures::Build(f), c), S_OK);
  EXPECT_EQ(RecordCount(c.ShortRecords), 2u);
  EXPECT_EQ(RecordCount(c.LongRecords), 2u);
}

TEST(DatabaseCodecTest, TheWriterNeverCopiesMoreHeaderThanItWritesOrCountsPastSixteenBits) {
  DatabaseContent c;
  c.HeaderLength = 10;            // raised to 29 on the way out
  c.KeptHeader = Bytes(40, 0xAB);  // longer than the header written: cut, not overrun
  Bytes image;
  ASSERT_EQ(EncodeDatabaseImage(c, image), S_OK);
  ASSERT_EQ(image.size(), 29u);
  EXPECT_EQ(image[7], 29);
  EXPECT_EQ(image[28], 0xAB);

  DatabaseContent many;
  many.OtherRecords.assign(0x10000 * TemplateRecordSize, 5);
  image = {9};
  EXPECT_EQ(EncodeDatabaseImage(many, image), WINBIO_E_DATABASE_CORRUPTED);
  EXPECT_EQ(image, Bytes{9}) << "no image for a count the header cannot hold";
}

// Legacy files: the form is told apart by size and magic; malformed sections and counts refuse
// the whole file.
TEST(DatabaseCodecTest, LegacyFilesReadInEachFormOrAreRefused) {
  struct Expect {
    HRESULT result;
    std::vector<Bytes> a, b;
  };
  std::map<std::string, Expect> expected = {
      {"legacy-5-bytes", {S_OK, {}, {}}},
      {"legacy-sections", {S_OK, {fixtures::LegacyA(1), fixtures::LegacyA(2, 0)}, {fixtures::LegacyB(3)}}},
      {"legacy-no-sections", {S_OK, {}, {}}},
      {"legacy-section-count-past-end", {WINBIO_E_DATABASE_CORRUPTED, {}, {}}},
      {"legacy-section-offset-past-end", {WINBIO_E_DATABASE_CORRUPTED, {}, {}}},
      {"legacy-section-table-past-end", {WINBIO_E_DATABASE_CORRUPTED, {}, {}}},
      {"legacy-section-table-65535", {WINBIO_E_DATABASE_CORRUPTED, {}, {}}},
      {"legacy-count-led", {S_OK, {}, {fixtures::LegacyB(1), fixtures::LegacyB(2, 0)}}},
      {"legacy-count-led-lies", {WINBIO_E_DATABASE_CORRUPTED, {}, {}}},
      {"legacy-bare", {S_OK, {fixtures::LegacyA(1), fixtures::LegacyA(3)}, {}}},
      {"legacy-bare-partial", {S_OK, {fixtures::LegacyA(1)}, {}}},
  };
  // 38 bare records of 124 bytes are 4712 bytes, and 4712 - 2 is 30 x 157: the count-led form, led
  // by the first two bytes of the first record. A count of 2 takes two 157-byte records from offset
  // 2; the count 0x0101 that InUse 1 and kind 1 make is more than the file holds.
  expected["legacy-bare-4712-count-lies"] = {WINBIO_E_DATABASE_CORRUPTED, {}, {}};
  size_t seen = 0;
  for (const fixtures::NamedFile& f : fixtures::AllFiles()) {
    if (f.layout != fixtures::Layout::Legacy) continue;
    SCOPED_TRACE(f.name);
    if (f.name == "legacy-bare-4712") {
      ASSERT_EQ(f.bytes.size(), 4712u);
      expected[f.name] = {S_OK, {}, {Bytes(f.bytes.begin() + 2, f.bytes.begin() + 159),
                                     Bytes(f.bytes.begin() + 159, f.bytes.begin() + 316)}};
    }
    auto it = expected.find(f.name);
    ASSERT_NE(it, expected.end());
    ++seen;
    RecordList a = {7}, b = {8};  // what was there before stays in front
    EXPECT_EQ(DecodeLegacyImage(f.bytes, a, b), it->second.result);
    EXPECT_EQ(a, fixtures::Concat({Bytes{7}, fixtures::Bare(it->second.a)}));
    EXPECT_EQ(b, fixtures::Concat({Bytes{8}, fixtures::Bare(it->second.b)}));
  }
  EXPECT_EQ(seen, expected.size());
}

TEST(DatabaseCodecTest, LegacyRecordsConvertToRecordsOfBothFormsInTheirOrder) {
  DatabaseContent c;
  c.ShortRecords = fixtures::LegacyA(1);
  c.LongRecords = fixtures::Concat({fixtures::LegacyB(2), fixtures::LegacyB(3)});
  ASSERT_EQ(ConvertLegacyRecords(c), S_OK);
  // A converted record is the legacy body behind a 19-byte prefix of type, body length and zeros,
  // which is what a record of the same seed looks like.
  EXPECT_EQ(Records(c.ShortRecords), std::vector<Bytes>{Record(16, 1)});
  EXPECT_EQ(Records(c.LongRecords), (std::vector<Bytes>{Record(17, 2), Record(17, 3)}));
  Bytes zeroKey(16, 0);
  EXPECT_EQ(Bytes(c.LongRecords.begin() + 3, c.LongRecords.begin() + 19), zeroKey) << "a legacy record has no host key";
  EXPECT_EQ(c.LongRecords[0] | c.LongRecords[1] << 8, 0x9D11);
  EXPECT_EQ(c.ShortRecords[0] | c.ShortRecords[1] << 8, 0x7C10);
}

TEST(DatabaseCodecTest, MergeKeepsTheFirstSetAndAddsTheSecondSetsNewRecords) {
  const Bytes X = Record(17, 1), Y = Record(17, 2), Z = Record(16, 3), O = Record(5, 4);
  struct Case {
    const char* name;
    RecordList firstLong, secondLong;
    std::vector<Bytes> merged, secondAfter;
  } cases[] = {
      {"new record after the first set", ListOf({X}), ListOf({Y, X}), {X, Y}, {Y}},
      {"a repeat of the first set dropped however often", ListOf({X}), ListOf({X, X}), {X}, {}},
      {"repeats within the first set kept", ListOf({X, X}), ListOf({Y}), {X, X, Y}, {Y}},
      {"repeats within the second set kept", ListOf({}), ListOf({Y, Y}), {Y, Y}, {Y, Y}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseContent content;
    content.LongRecords = ListOf({Z});  // replaced, not appended to
    RecordList firstShort = ListOf({Z}), secondShort = ListOf({Z, Record(16, 9)});
    RecordList firstOther, secondOther = ListOf({O});
    ASSERT_EQ(MergeRecordLists(content, c.firstLong, firstShort, firstOther, c.secondLong, secondShort, secondOther),
              S_OK);
    EXPECT_EQ(Records(content.LongRecords), c.merged);
    EXPECT_EQ(Records(c.secondLong), c.secondAfter) << "the second set loses its repeats in place";
    EXPECT_EQ(Records(content.ShortRecords), (std::vector<Bytes>{Z, Record(16, 9)}));
    EXPECT_EQ(Records(content.OtherRecords), std::vector<Bytes>{O});
  }
}

// Whatever the bytes, both readers stay inside them; a main file that reads is rebuilt into an
// image that reads back as the same records.
// A record's fields as a result set hands them out: a length larger than its field makes the
// record corrupt, whatever the file around it.
TEST(DatabaseCodecTest, RecordFieldsAreReadOnlyWhenEveryLengthFitsItsField) {
  const std::map<std::string, HRESULT> corrupt = {{"main-index-count-200", WINBIO_E_DATABASE_CORRUPTED},
                                                  {"main-record-identity-length-33", WINBIO_E_DATABASE_CORRUPTED},
                                                  {"main-record-template-size-21", WINBIO_E_DATABASE_CORRUPTED},
                                                  {"main-record-payload-length-255", WINBIO_E_DATABASE_CORRUPTED},
                                                  {"main-record-index-count-5", WINBIO_E_DATABASE_CORRUPTED}};
  size_t refused = 0;
  for (const fixtures::NamedFile& f : fixtures::AllFiles()) {
    DatabaseContent c;
    if (f.layout != fixtures::Layout::Main || DecodeDatabaseImage(f.bytes, c) != S_OK) continue;
    SCOPED_TRACE(f.name);
    auto it = corrupt.find(f.name);
    for (const RecordList* list : {&c.ShortRecords, &c.LongRecords}) {
      for (const Bytes& record : Records(*list)) {
        RecordFields fields{};
        fields.SubFactor = 0xEE;
        HRESULT result = DecodeRecordFields(record, fields);
        EXPECT_EQ(result, it != corrupt.end() ? it->second : S_OK);
        if (result != S_OK) {
          ++refused;
          EXPECT_EQ(fields.SubFactor, 0xEE) << "nothing is decoded from a corrupt record";
          continue;
        }
        EXPECT_EQ(fields.IdentityKind, record[20]);
        EXPECT_EQ(fields.SubFactor, record[21]);
        EXPECT_EQ(fields.Identity, record.data() + 23);
        EXPECT_EQ(fields.IndexElements[0], ReadIndexElement(record.data() + 85));
        EXPECT_EQ(fields.Payload, record.data() + 123);
        EXPECT_EQ(fields.PayloadLength, record[122]);
      }
    }
  }
  EXPECT_EQ(refused, corrupt.size());
  RecordFields fields{};
  const Bytes whole = Record(16, 1);
  EXPECT_EQ(DecodeRecordFields(std::span<const UCHAR>(whole.data(), 1023), fields), WINBIO_E_DATABASE_CORRUPTED);
}

TEST(DatabaseCodecTest, EveryFixtureReadsWithBothReadersAndRebuildsStably) {
  for (const fixtures::NamedFile& f : fixtures::AllFiles()) {
    SCOPED_TRACE(f.name);
    RecordList a, b;
    DecodeLegacyImage(f.bytes, a, b);
    DatabaseContent c;
    if (DecodeDatabaseImage(f.bytes, c) != S_OK) continue;
    Bytes image;
    ASSERT_EQ(EncodeDatabaseImage(c, image), S_OK);
    DatabaseContent again;
    ASSERT_EQ(DecodeDatabaseImage(image, again), S_OK);
    EXPECT_EQ(again.ShortRecords, c.ShortRecords);
    EXPECT_EQ(again.LongRecords, c.LongRecords);
    EXPECT_EQ(again.OtherRecords, c.OtherRecords);
  }
}

}  // namespace
