// What the front end reads of the template database's main file before it hands the file to the
// stack. The storage adapter takes a file too short for a header, or one without the database's
// mark, for an empty database, and its open then deletes from the sensor every template without a
// record: with templates on the sensor such a file would cost every enrolment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_services_test.h"

enum class DatabaseFileKind {
  Absent,        // not there: the stack makes it
  Whole,         // a header and every record it counts lie inside the file
  ReadsAsEmpty,  // empty, shorter than a header, or without the database's mark
  Damaged,       // its header is shorter than a database header, or it or its records reach past
                 // the file's end: the stack refuses it, or would read records over the header
  Unreadable,    // not a file, or it cannot be read
};

struct DatabaseFileState {
  DatabaseFileKind kind = DatabaseFileKind::Absent;
  std::string holds;  // what the file holds, in words, for every kind but Absent and Whole
  std::string bytes;  // what was read, for Whole, ReadsAsEmpty and Damaged
  // The file the bytes were read from, unchanged while they were read; nothing for Absent and
  // Unreadable.
  std::optional<platform::test::FileIdentity> identity;
};

// The bytes of one record in the file: a save adds at most one.
extern const size_t kDatabaseRecordBytes;

// The main database file in `folder` (the host path of the database folder).
std::string MainDatabaseFile(const std::string& folder);
// Reads the file once, through one descriptor, and judges those bytes. A file written while it is
// read is read again.
DatabaseFileState InspectDatabaseFile(const std::string& file);
// The file now at `file`: nothing when there is none (or it cannot be looked at).
std::optional<platform::test::FileIdentity> FileIdentityOf(const std::string& file);

// What a record of the database shares with the template it stands for (identity kind, subfactor
// and the 32-byte identity), and what decides whether the storage pairs it at all (its type and
// in-use byte).
struct DatabaseRecord {
  uint8_t type = 0;
  uint8_t inUse = 0;
  uint8_t kind = 0;
  uint8_t subfactor = 0;
  std::array<uint8_t, 32> identity{};
};
// The records the stack reads from a file in `state`: those its header counts for a whole file,
// none for a file that is not there or that the stack reads as empty; nothing when the file is
// neither (what the stack reads of it is not known).
std::optional<std::vector<DatabaseRecord>> DatabaseRecords(const DatabaseFileState& state);
// Whether the storage, keeping short template entries, pairs the record with a template at all:
// a record of the short type that is in use. Any other is left as it is and backs no template.
bool RecordPairsInShortEntries(const DatabaseRecord& record);
