// What the front end reads of the template database's main file before it hands the file to the
// stack. The storage adapter takes a file too short for a header, or one without the database's
// mark, for an empty database, and its open then deletes from the sensor every template without a
// record: with templates on the sensor such a file would cost every enrolment.
#pragma once

#include <cstddef>
#include <string>

enum class DatabaseFileKind {
  Absent,        // not there: the stack makes it
  Whole,         // a header and every record it counts lie inside the file
  ReadsAsEmpty,  // empty, shorter than a header, or without the database's mark
  Damaged,       // its header or its records reach past its end: the stack refuses it
  Unreadable,    // not a file, or it cannot be read
};

struct DatabaseFileState {
  DatabaseFileKind kind = DatabaseFileKind::Absent;
  std::string holds;  // what the file holds, in words, for every kind but Absent and Whole
};

// The bytes of one record in the file: a save adds at most one.
extern const size_t kDatabaseRecordBytes;

// The main database file in `folder` (the host path of the database folder).
std::string MainDatabaseFile(const std::string& folder);
DatabaseFileState InspectDatabaseFile(const std::string& file);
