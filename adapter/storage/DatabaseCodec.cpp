#include "DatabaseCodec.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace {

// One run of legacy records found in a file, checked to lie inside it.
struct LegacyRun {
  size_t Offset;
  size_t Count;
  size_t RecordSize;     // 124 (A) or 157 (B)
  bool InUseOnly;        // the bare form takes only records whose InUse byte is 1
};

// True when `count` records of `size` bytes from `offset` lie inside a file of `length` bytes.
bool Fits(size_t length, size_t offset, size_t count, size_t size) {
  return offset <= length && count <= (length - offset) / size;
}

std::string_view RecordView(const RecordList& list, size_t offset) {
  return {reinterpret_cast<const char*>(list.data() + offset), TemplateRecordSize};
}

// Finds the runs of a legacy image in the order the records are taken. False when the file
// describes records it does not hold.
bool FindLegacyRuns(std::span<const UCHAR> file, std::vector<LegacyRun>& runs) {
  const size_t length = file.size();
  if (length < LegacySectionTableOffset) return true;  // too short to hold anything
  if (ReadU32(file.data()) == DatabaseMagic) {
    size_t sections = ReadU16(file.data() + LegacySectionCountOffset);
    if (!Fits(length, LegacySectionTableOffset, sections, LegacySectionSize)) return false;
    for (size_t i = 0; i < sections; ++i) {
      const UCHAR* entry = file.data() + LegacySectionTableOffset + i * LegacySectionSize;
      UCHAR type = entry[LegacySectionTypeOffset];
      if (type != RecordTypeShort && type != RecordTypeLong) continue;  // not a record section
      size_t size = type == RecordTypeShort ? LegacyRecordASize : LegacyRecordBSize;
      size_t count = ReadU16(entry + LegacySectionRecordCountOffset);
      size_t offset = ReadU16(entry + LegacySectionFirstRecordOffset);
      if (!Fits(length, offset, count, size)) return false;
      runs.push_back({offset, count, size, false});
    }
    return true;
  }
  if ((length - LegacyCountLength) % LegacyRecordBSize == 0) {
    size_t count = ReadU16(file.data());
    if (!Fits(length, LegacyCountLength, count, LegacyRecordBSize)) return false;
    runs.push_back({LegacyCountLength, count, LegacyRecordBSize, false});
    return true;
  }
  runs.push_back({0, length / LegacyRecordASize, LegacyRecordASize, true});
  return true;
}

}  // namespace

void EmptyRecordLists(DatabaseContent& content) {
  RecordList().swap(content.ShortRecords);
  RecordList().swap(content.LongRecords);
  RecordList().swap(content.OtherRecords);
}

void ReleaseKeptParts(DatabaseContent& content) {
  std::vector<UCHAR>().swap(content.KeptHeader);
  std::vector<UCHAR>().swap(content.KeptTrailer);
}

void EmptyDatabaseImage(UCHAR (&image)[DatabaseHeaderSize]) {
  std::fill_n(image, DatabaseHeaderSize, UCHAR{0});
  WriteU32(image, DatabaseMagic);
  image[offsetof(DatabaseHeader, Version)] = DatabaseVersion;
  WriteU16(image + offsetof(DatabaseHeader, HeaderLength), DatabaseHeaderSize);
}

HRESULT DecodeDatabaseImage(std::span<const UCHAR> file, DatabaseContent& content) {
  const size_t length = file.size();
  if (length < DatabaseHeaderFixedSize || ReadU32(file.data()) != DatabaseMagic) return S_OK;
  const size_t headerLength = ReadU16(file.data() + offsetof(DatabaseHeader, HeaderLength));
  const size_t count = ReadU16(file.data() + offsetof(DatabaseHeader, RecordCount));
  // The header, then every record it counts, must lie inside the file.
  if (headerLength > length || !Fits(length, headerLength, count, TemplateRecordSize)) {
    content.HeaderLength = DatabaseHeaderSize;
    return WINBIO_E_DATABASE_CORRUPTED;
  }
  const size_t recordsEnd = headerLength + count * TemplateRecordSize;
  size_t byType[3] = {};  // short, long, other
  for (size_t i = 0; i < count; ++i) {
    UCHAR type = file[headerLength + i * TemplateRecordSize];
    ++byType[type == RecordTypeShort ? 0 : type == RecordTypeLong ? 1 : 2];
  }
  RecordList* lists[3] = {&content.ShortRecords, &content.LongRecords, &content.OtherRecords};
  std::vector<UCHAR> header, trailer;
  try {
    header.assign(file.begin(), file.begin() + headerLength);
    trailer.assign(file.begin() + recordsEnd, file.end());
    // Room first, so that the appends below cannot fail halfway.
    for (int t = 0; t < 3; ++t) lists[t]->reserve(lists[t]->size() + byType[t] * TemplateRecordSize);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  content.HeaderLength = static_cast<ULONG>(headerLength);
  content.KeptHeader.swap(header);
  content.KeptTrailer.swap(trailer);
  for (size_t i = 0; i < count; ++i) {
    auto record = file.subspan(headerLength + i * TemplateRecordSize, TemplateRecordSize);
    UCHAR type = record[0];
    RecordList& list = *lists[type == RecordTypeShort ? 0 : type == RecordTypeLong ? 1 : 2];
    list.insert(list.end(), record.begin(), record.end());
  }
  return S_OK;
}

HRESULT EncodeDatabaseImage(DatabaseContent& content, std::vector<UCHAR>& image) {
  if (content.HeaderLength < DatabaseHeaderSize) content.HeaderLength = DatabaseHeaderSize;
  const size_t headerLength = content.HeaderLength;
  const RecordList* groups[3] = {&content.ShortRecords, &content.LongRecords, &content.OtherRecords};
  size_t count = 0;
  for (const RecordList* g : groups) count += RecordCount(*g);
  // The header counts records in 16 bits; a file that lied about its count would lose the rest.
  if (count > 0xFFFF || headerLength > 0xFFFF) return WINBIO_E_DATABASE_CORRUPTED;
  std::vector<UCHAR> out;
  try {
    out.assign(headerLength + count * TemplateRecordSize + content.KeptTrailer.size(), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // A kept header is never longer than the header it came with; copy no more than that.
  std::copy_n(content.KeptHeader.begin(), std::min(content.KeptHeader.size(), headerLength), out.begin());
  WriteU32(out.data(), DatabaseMagic);
  out[offsetof(DatabaseHeader, Version)] = DatabaseVersion;
  WriteU16(out.data() + offsetof(DatabaseHeader, RecordCount), static_cast<USHORT>(count));
  WriteU16(out.data() + offsetof(DatabaseHeader, HeaderLength), static_cast<USHORT>(headerLength));
  size_t at = headerLength;
  for (const RecordList* g : groups) {
    size_t whole = RecordCount(*g) * TemplateRecordSize;
    std::copy_n(g->begin(), whole, out.begin() + at);
    at += whole;
  }
  std::copy(content.KeptTrailer.begin(), content.KeptTrailer.end(), out.begin() + at);
  image.swap(out);
  return S_OK;
}

HRESULT DecodeLegacyImage(std::span<const UCHAR> file, RecordList& recordsA, RecordList& recordsB) {
  try {
    std::vector<LegacyRun> runs;
    if (!FindLegacyRuns(file, runs)) return WINBIO_E_DATABASE_CORRUPTED;
    RecordList a, b;
    for (const LegacyRun& run : runs) {
      RecordList& to = run.RecordSize == LegacyRecordASize ? a : b;
      for (size_t i = 0; i < run.Count; ++i) {
        auto record = file.subspan(run.Offset + i * run.RecordSize, run.RecordSize);
        if (run.InUseOnly && record[0] != RecordInUse) continue;
        to.insert(to.end(), record.begin(), record.end());
      }
    }
    recordsA.reserve(recordsA.size() + a.size());
    recordsB.reserve(recordsB.size() + b.size());
    recordsA.insert(recordsA.end(), a.begin(), a.end());
    recordsB.insert(recordsB.end(), b.begin(), b.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ConvertLegacyRecords(DatabaseContent& content) {
  const size_t a = content.ShortRecords.size() / LegacyRecordASize;
  const size_t b = content.LongRecords.size() / LegacyRecordBSize;
  RecordList shortRecords, longRecords;
  try {
    shortRecords.assign(a * TemplateRecordSize, 0);
    longRecords.assign(b * TemplateRecordSize, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  struct Form {
    const RecordList& from;
    RecordList& to;
    size_t count;
    size_t size;
    UCHAR type;
  };
  const Form forms[] = {{content.ShortRecords, shortRecords, a, LegacyRecordASize, RecordTypeShort},
                        {content.LongRecords, longRecords, b, LegacyRecordBSize, RecordTypeLong}};
  for (const Form& f : forms) {
    for (size_t i = 0; i < f.count; ++i) {
      UCHAR* record = f.to.data() + i * TemplateRecordSize;
      record[offsetof(TemplateRecord, RecordType)] = f.type;
      record[offsetof(TemplateRecord, BodyLength)] = static_cast<UCHAR>(f.size);
      std::copy_n(f.from.begin() + i * f.size, f.size, record + RecordBodyOffset);
    }
  }
  content.ShortRecords.swap(shortRecords);
  content.LongRecords.swap(longRecords);
  return S_OK;
}

namespace {

// `out` and the filtered second list, built aside so that nothing changes when memory runs out.
struct MergedGroup {
  RecordList out;
  RecordList second;
};

MergedGroup MergeGroup(const RecordList& first, const RecordList& second) {
  std::unordered_set<std::string_view> seen;
  for (size_t at = 0; at + TemplateRecordSize <= first.size(); at += TemplateRecordSize)
    seen.insert(RecordView(first, at));
  MergedGroup g;
  g.second.reserve(second.size());
  for (size_t at = 0; at + TemplateRecordSize <= second.size(); at += TemplateRecordSize) {
    if (seen.count(RecordView(second, at)) != 0) continue;
    g.second.insert(g.second.end(), second.begin() + at, second.begin() + at + TemplateRecordSize);
  }
  g.out.reserve(first.size() + g.second.size());
  g.out.insert(g.out.end(), first.begin(), first.begin() + RecordCount(first) * TemplateRecordSize);
  g.out.insert(g.out.end(), g.second.begin(), g.second.end());
  return g;
}

}  // namespace

HRESULT MergeRecordLists(DatabaseContent& content, const RecordList& firstLong, const RecordList& firstShort,
                         const RecordList& firstOther, RecordList& secondLong, RecordList& secondShort,
                         RecordList& secondOther) {
  MergedGroup groups[3];
  try {
    groups[0] = MergeGroup(firstLong, secondLong);
    groups[1] = MergeGroup(firstShort, secondShort);
    groups[2] = MergeGroup(firstOther, secondOther);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  content.LongRecords.swap(groups[0].out);
  content.ShortRecords.swap(groups[1].out);
  content.OtherRecords.swap(groups[2].out);
  secondLong.swap(groups[0].second);
  secondShort.swap(groups[1].second);
  secondOther.swap(groups[2].second);
  return S_OK;
}

HRESULT DecodeRecordFields(std::span<const UCHAR> record, RecordFields& fields) {
  if (record.size() != TemplateRecordSize) return WINBIO_E_DATABASE_CORRUPTED;
  const UCHAR* r = record.data();
  const UCHAR identityLength = r[offsetof(TemplateRecord, IdentityLength)];
  const UCHAR indexCount = r[offsetof(TemplateRecord, IndexCount)];
  const UCHAR templateSize = r[offsetof(TemplateRecord, TemplateSize)];
  const UCHAR payloadLength = r[offsetof(TemplateRecord, PayloadLength)];
  if (identityLength > RecordIdentitySize || indexCount > RecordIndexElementMax || templateSize > RecordTemplateMax ||
      payloadLength > RecordPayloadMax)
    return WINBIO_E_DATABASE_CORRUPTED;
  RecordFields f{};
  f.InUse = r[offsetof(TemplateRecord, InUse)];
  f.IdentityKind = r[offsetof(TemplateRecord, IdentityKind)];
  f.SubFactor = r[offsetof(TemplateRecord, SubFactor)];
  f.IdentityLength = identityLength;
  f.Identity = r + offsetof(TemplateRecord, Identity);
  f.AccountSidLength = r[offsetof(TemplateRecord, AccountSidLength)];
  f.AccountSid = r + offsetof(TemplateRecord, AccountSid);
  f.IndexCount = indexCount;
  for (size_t i = 0; i < RecordIndexElementMax; ++i)
    f.IndexElements[i] = ReadIndexElement(r + offsetof(TemplateRecord, IndexVector) + i * RecordIndexElementSize);
  f.TemplateSize = templateSize;
  f.Template = r + offsetof(TemplateRecord, Template);
  f.PayloadLength = payloadLength;
  f.Payload = r + offsetof(TemplateRecord, Payload);
  fields = f;
  return S_OK;
}
