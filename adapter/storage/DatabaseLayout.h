// The three layouts of the template database files: the main layout (a header, 1024-byte records,
// an opaque trailer), the same layout in the older main-layout file, and the legacy layout of the
// oldest file (bare record bodies, in sections or runs). Multi-byte numbers are little-endian,
// except the index elements of a record, which are big-endian.
#pragma once

#include <cstddef>
#include <vector>

#include <wintypes.h>

// ---- File names ----

// The main file, read and rewritten by the storage adapter; the engine updates its header counters.
#define MAIN_DATABASE_FILE_NAME "0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT"
// Older main-layout file: read while migrating, never written or deleted.
#define LEGACY_MAIN_FILE_NAME "6854BC36-3957-4783-880B-563B476816E4.DAT"
// Oldest file, in the legacy layout: read while migrating, never written or deleted.
#define LEGACY_OLD_FILE_NAME "90508806-8172-4C04-B03F-DCB28DBEA104.DAT"
// The two files read while migrating, by the names they are known under.
constexpr char LegacyMain[] = LEGACY_MAIN_FILE_NAME;
constexpr char LegacyOld[] = LEGACY_OLD_FILE_NAME;
static_assert(sizeof(LegacyMain) == 41 && sizeof(LegacyOld) == 41);
// Where the engine finds the main file.
#define ENGINE_DATABASE_PATH "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME

// ---- Main layout ----

constexpr ULONG DatabaseMagic = 0x66688070;  // bytes 70 80 68 66
constexpr UCHAR DatabaseVersion = 3;
// The header the adapter writes, and the smallest HeaderLength it writes.
constexpr ULONG DatabaseHeaderSize = 29;
// Magic, version, record count and header length: a shorter file holds no database.
constexpr size_t DatabaseHeaderFixedSize = 9;
constexpr size_t IdentifyStatisticsCount = 5;

#pragma pack(push, 1)
struct DatabaseHeader {
  ULONG Magic;
  UCHAR Version;
  USHORT RecordCount;   // 1024-byte records after the header
  USHORT HeaderLength;  // offset of the first record; further header bytes are opaque
  // Attempts, successes, bad captures, unknown identities, other errors (the engine's).
  ULONG IdentifyStatistics[IdentifyStatisticsCount];
};
#pragma pack(pop)
static_assert(sizeof(DatabaseHeader) == DatabaseHeaderSize);
static_assert(offsetof(DatabaseHeader, Version) == 4 && offsetof(DatabaseHeader, RecordCount) == 5);
static_assert(offsetof(DatabaseHeader, HeaderLength) == 7 && offsetof(DatabaseHeader, IdentifyStatistics) == 9);

// ---- Template records ----

constexpr size_t TemplateRecordSize = 1024;
constexpr UCHAR RecordTypeShort = 16;  // short-entry mode
constexpr UCHAR RecordTypeLong = 17;   // long-entry mode: host key and sensor identifier
constexpr size_t HostKeySize = 16;
constexpr size_t RecordIdentitySize = 32;
constexpr size_t RecordAccountSidSize = 28;
constexpr size_t RecordIndexElementMax = 4;
constexpr size_t RecordIndexElementSize = 4;
constexpr size_t RecordTemplateMax = 20;
constexpr size_t RecordPayloadMax = 20;
constexpr size_t RecordSensorIdSize = 32;
constexpr UCHAR RecordInUse = 1;
// Identity kinds, as the sensor's template slot entries carry them too.
constexpr UCHAR IdentityKindAccountSid = 0;
constexpr UCHAR IdentityKindSecureId = 1;
constexpr UCHAR IdentityKindGuid = 2;

#pragma pack(push, 1)
struct TemplateRecord {
  UCHAR RecordType;
  UCHAR BodyLength;  // the body from InUse on: 124 short, 157 long
  UCHAR Reserved0;
  UCHAR HostKey[HostKeySize];  // long form: the storing computer's HostUuid
  UCHAR InUse;
  UCHAR IdentityKind;
  UCHAR SubFactor;
  UCHAR IdentityLength;
  UCHAR Identity[RecordIdentitySize];
  UCHAR AccountSidLength;
  UCHAR AccountSid[RecordAccountSidSize];
  UCHAR IndexCount;
  UCHAR IndexVector[RecordIndexElementMax * RecordIndexElementSize];  // u32 big-endian each
  UCHAR TemplateSize;
  UCHAR Template[RecordTemplateMax];
  UCHAR PayloadLength;
  UCHAR Payload[RecordPayloadMax];
  UCHAR SensorIdLength;  // long form: 32
  UCHAR SensorId[RecordSensorIdSize];
  UCHAR Reserved[848];
};
#pragma pack(pop)
static_assert(sizeof(TemplateRecord) == TemplateRecordSize);
static_assert(offsetof(TemplateRecord, HostKey) == 3 && offsetof(TemplateRecord, InUse) == 19);
static_assert(offsetof(TemplateRecord, IdentityKind) == 20 && offsetof(TemplateRecord, SubFactor) == 21);
static_assert(offsetof(TemplateRecord, IdentityLength) == 22 && offsetof(TemplateRecord, Identity) == 23);
static_assert(offsetof(TemplateRecord, AccountSidLength) == 55 && offsetof(TemplateRecord, AccountSid) == 56);
static_assert(offsetof(TemplateRecord, IndexCount) == 84 && offsetof(TemplateRecord, IndexVector) == 85);
static_assert(offsetof(TemplateRecord, TemplateSize) == 101 && offsetof(TemplateRecord, Template) == 102);
static_assert(offsetof(TemplateRecord, PayloadLength) == 122 && offsetof(TemplateRecord, Payload) == 123);
static_assert(offsetof(TemplateRecord, SensorIdLength) == 143 && offsetof(TemplateRecord, SensorId) == 144);
static_assert(offsetof(TemplateRecord, Reserved) == 176);

// The body both forms share starts at InUse.
constexpr size_t RecordBodyOffset = offsetof(TemplateRecord, InUse);

// ---- Legacy layout ----

// Record bodies without the 19-byte prefix: A ends after the payload, B after the sensor id.
constexpr size_t LegacyRecordASize = offsetof(TemplateRecord, SensorIdLength) - RecordBodyOffset;
constexpr size_t LegacyRecordBSize = offsetof(TemplateRecord, Reserved) - RecordBodyOffset;
static_assert(LegacyRecordASize == 124 && LegacyRecordBSize == 157);
constexpr UCHAR ShortBodyLength = LegacyRecordASize;
constexpr UCHAR LongBodyLength = LegacyRecordBSize;

// `LegacyRecordA` and `LegacyRecordB`: the record bodies of the oldest file, byte for byte the
// TemplateRecord from InUse to the payload (A) or to the sensor identifier (B).
struct LegacyRecordA {
  UCHAR Body[LegacyRecordASize];
};
struct LegacyRecordB {
  UCHAR Body[LegacyRecordBSize];
};
static_assert(sizeof(LegacyRecordA) == 124 && sizeof(LegacyRecordB) == 157);

// Section-table form: magic, one byte, u16 section count, then the sections.
constexpr size_t LegacySectionTableOffset = 7;
constexpr size_t LegacySectionCountOffset = 5;
// `LegacySection`: one entry of the section table.
#pragma pack(push, 1)
struct LegacySection {
  UCHAR RecordType;            // RecordTypeShort: A records, RecordTypeLong: B records
  UCHAR RecordCount[2];        // u16
  UCHAR Unused0;
  UCHAR FirstRecordOffset[2];  // u16, from the start of the file
  UCHAR Unused1;
};
#pragma pack(pop)
constexpr size_t LegacySectionSize = sizeof(LegacySection);
static_assert(LegacySectionSize == 7);
constexpr size_t LegacySectionTypeOffset = offsetof(LegacySection, RecordType);
constexpr size_t LegacySectionRecordCountOffset = offsetof(LegacySection, RecordCount);
constexpr size_t LegacySectionFirstRecordOffset = offsetof(LegacySection, FirstRecordOffset);
static_assert(LegacySectionRecordCountOffset == 1 && LegacySectionFirstRecordOffset == 4);
// Count-led form: u16 record count, then B records.
constexpr size_t LegacyCountLength = 2;

// ---- Record lists ----

// Whole records back to back; a record is named by its byte offset in the list.
using RecordList = std::vector<UCHAR>;

inline size_t RecordCount(const RecordList& list) { return list.size() / TemplateRecordSize; }

// Numbers in the files.
inline USHORT ReadU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline ULONG ReadU32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}
inline void WriteU16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
inline void WriteU32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
// Index elements are the one big-endian number of a record.
inline ULONG ReadIndexElement(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 |
         static_cast<ULONG>(p[3]);
}
inline void WriteIndexElement(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (24 - 8 * i));
}
