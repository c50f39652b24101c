// Whole-file input and output of the template database files. A file is read whole into memory and
// written whole from it; a rewrite goes to a temporary file in the same folder that then replaces
// the old file in one step, so a failed or interrupted write leaves the old file as it was.
#pragma once

#include <span>
#include <vector>

#include "DatabaseCodec.h"

// Whether a database file is there: `exists` is true when the path's attributes can be read (a
// file or a folder), false when the file or its folder is not there (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND). Any other failure to read the attributes (access refused, a sharing
// violation, a device that is not ready, an I/O error) is no answer: its code is returned
// (E_OUTOFMEMORY for a lack of memory) and `exists` is false. Taking such a failure for an absent
// file would start an empty database over the enrolments that file holds.
HRESULT ProbeDatabaseFile(const char* path, bool& exists);
HRESULT ProbeDatabaseFile(LPCWSTR path, bool& exists);

// Reads the whole file into `bytes` (unchanged on failure). WINBIO_E_DATABASE_CORRUPTED when the
// file is not there or is a folder, which hold nothing readable; E_OUTOFMEMORY when memory runs
// out; HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) when it cannot be opened for reading (access
// refused, a sharing violation); HRESULT_FROM_WIN32(ERROR_READ_FAULT) for another failure to open,
// measure or read it, fewer bytes than measured included. Only the first answer says that the file
// holds nothing readable.
HRESULT ReadWholeFile(const char* path, std::vector<UCHAR>& bytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and checks the write
// and the close, then puts it in the place of `path` with a write-through replace: after a power
// cut at any point `path` holds its old or its new contents, whole. WINBIO_E_DATABASE_CORRUPTED on
// any failure (E_OUTOFMEMORY when memory runs out), with `path` untouched and the temporary file
// removed.
HRESULT ReplaceWholeFile(const char* path, std::span<const UCHAR> bytes);

// A change that may have to be undone keeps the file as it was under a second name beside it
// (`path` followed by ".kpt"), a hard link: it takes no space of its own on the disk, so that
// putting the file back needs none either, however full the disk is. The kept file is never read
// as the database: only the change that made it puts it back, and it is removed once that change
// stands or is undone, and at every open (one a crash or a power cut left).
//
// Makes the kept file of `path` (one already there is removed first). WINBIO_E_DATABASE_CORRUPTED
// when it cannot be made (E_OUTOFMEMORY when memory runs out), with no kept file.
HRESULT KeepFileAside(const char* path);
// Puts the kept file back in the place of `path` by a write-through rename, which needs no space:
// when `path` holds the bytes of `written` (the change's own write; a power cut at any moment
// leaves `path` whole, old or new). S_OK also when `path` holds the kept file's bytes already (the
// write never landed: nothing to undo, nothing renamed); S_FALSE when it holds anything else (a
// write of someone else's since then, which a rename would undo too: nothing renamed); a failure
// code when a file cannot be read or the rename fails.
HRESULT PutKeptFileBack(const char* path, std::span<const UCHAR> written);
// Removes the kept file of `path`, if there is one: S_OK also when there is none, else
// WINBIO_E_DATABASE_CORRUPTED (E_OUTOFMEMORY when memory runs out).
HRESULT RemoveKeptFile(const char* path);

// A main-layout file (the main file or the older main-layout file) appended to the lists; see
// DecodeDatabaseImage. The caller empties the lists it wants fresh.
HRESULT ReadDatabaseFile(DatabaseContent& content, const char* path);

// The oldest file's legacy records appended to ShortRecords (124 bytes each) and LongRecords (157
// each), for ConvertLegacyRecords.
HRESULT ReadLegacyDatabaseFile(DatabaseContent& content, const char* path);

// Rewrites the main file at `path` from the lists, the kept header and the kept trailer. The kept
// header and trailer are released in every case.
HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path);
// The same, with the bytes written handed back in `written` (empty when nothing was encoded).
HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path, std::vector<UCHAR>& written);

// Replaces the file at `path` with an empty 29-byte main file. WINBIO_E_DATABASE_CANT_CREATE when
// it cannot be written, E_OUTOFMEMORY when memory runs out.
HRESULT WriteEmptyDatabaseFile(const char* path);
