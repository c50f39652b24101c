// Turns database file images into record lists and back. Every count, length and offset read from
// a file is checked against the bytes actually there before anything is copied; a file that
// describes bytes it does not have is reported as corrupt and changes nothing.
#pragma once

#include <span>
#include <vector>

#include <winbio_types.h>

#include "DatabaseLayout.h"

// The records in memory and what the last read of a main-layout file keeps for the next write.
struct DatabaseContent {
  ULONG HeaderLength = 0;          // of the last main-layout file read; at least 29 when written
  std::vector<UCHAR> KeptHeader;   // that file's first HeaderLength bytes (counters and beyond)
  std::vector<UCHAR> KeptTrailer;  // that file's bytes after its last record
  // Whole 1024-byte records by type: 16, 17, anything else. Between a legacy read and its
  // conversion only, ShortRecords holds 124-byte and LongRecords 157-byte legacy records.
  RecordList ShortRecords;
  RecordList LongRecords;
  RecordList OtherRecords;
};

// The byte counts of the kept parts.
inline ULONG KeptHeaderLength(const DatabaseContent& content) { return static_cast<ULONG>(content.KeptHeader.size()); }
inline ULONG KeptTrailerLength(const DatabaseContent& content) {
  return static_cast<ULONG>(content.KeptTrailer.size());
}

// Empties the three record lists and gives their storage back.
void EmptyRecordLists(DatabaseContent& content);
// Gives back the kept header and trailer (a later write starts from a zero header).
void ReleaseKeptParts(DatabaseContent& content);

// The 29 bytes of a new, empty main file: magic, version 3, no records, header length 29, zero
// counters.
void EmptyDatabaseImage(UCHAR (&image)[DatabaseHeaderSize]);

// Reads a main-layout image. Shorter than 9 bytes or without the magic: no database, S_OK and
// nothing changed. A header or records that run past the end: WINBIO_E_DATABASE_CORRUPTED,
// HeaderLength set to 29, nothing else changed. Otherwise HeaderLength, KeptHeader and KeptTrailer
// are replaced and the records appended to the lists by type, in file order. E_OUTOFMEMORY, nothing
// changed, when memory runs out.
HRESULT DecodeDatabaseImage(std::span<const UCHAR> file, DatabaseContent& content);

// Builds the main-layout image from the lists: the kept header (zeros without one) with its first
// 9 bytes rewritten, the short, long and other records, the kept trailer. Raises HeaderLength to 29
// when it is below. WINBIO_E_DATABASE_CORRUPTED, `image` untouched, when the records are more than
// the header can count; E_OUTOFMEMORY when the buffer cannot be had.
HRESULT EncodeDatabaseImage(DatabaseContent& content, std::vector<UCHAR>& image);

// Reads a legacy-layout image and appends its 124-byte records to `recordsA` and its 157-byte
// records to `recordsB`, in file order. Sections, counts and offsets that reach past the end make
// the file corrupt: WINBIO_E_DATABASE_CORRUPTED with both lists unchanged (E_OUTOFMEMORY when
// memory runs out).
HRESULT DecodeLegacyImage(std::span<const UCHAR> file, RecordList& recordsA, RecordList& recordsB);

// Turns the legacy records held in ShortRecords (124 bytes each) and LongRecords (157 each) into
// 1024-byte records of type 16 and 17 in the same lists and order. E_OUTOFMEMORY with the lists
// unchanged when the buffer cannot be had.
HRESULT ConvertLegacyRecords(DatabaseContent& content);

// The three lists of `content`, group by group: the first set's records (long, short, other), then
// every record of the second set that repeats none of the first set's. The repeats are removed from
// the second set in place; records repeated within one set all stay. E_OUTOFMEMORY with nothing
// changed when memory runs out.
HRESULT MergeRecordLists(DatabaseContent& content, const RecordList& firstLong, const RecordList& firstShort,
                         const RecordList& firstOther, RecordList& secondLong, RecordList& secondShort,
                         RecordList& secondOther);

// The fields of a stored record that a result set hands out, read from a 1024-byte record of
// either form. The pointers point into the record.
struct RecordFields {
  UCHAR InUse;
  UCHAR IdentityKind;
  UCHAR SubFactor;
  UCHAR IdentityLength;  // at most the 32 bytes of Identity
  const UCHAR* Identity;
  UCHAR AccountSidLength;  // as stored; only compared, never copied by length
  const UCHAR* AccountSid;
  UCHAR IndexCount;  // at most 4
  ULONG IndexElements[RecordIndexElementMax];  // all four slots of the field, decoded big-endian
  UCHAR TemplateSize;  // at most 20
  const UCHAR* Template;
  UCHAR PayloadLength;  // at most 20
  const UCHAR* Payload;
};

// WINBIO_E_DATABASE_CORRUPTED, `fields` untouched, for anything but one whole record, or a record
// whose identity length, index count, template size or payload length is larger than the field
// that holds it: such a record was not written by this adapter, and its lengths must not size a
// copy.
HRESULT DecodeRecordFields(std::span<const UCHAR> record, RecordFields& fields);
