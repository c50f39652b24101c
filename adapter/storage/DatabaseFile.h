// Whole-file input and output of the template database files. A file is read whole into memory and
// written whole from it; a rewrite goes to a temporary file in the same folder that then replaces
// the old file in one step, so a failed or interrupted write leaves the old file as it was.
#pragma once

#include <span>
#include <vector>

#include "DatabaseCodec.h"

// Reads the whole file into `bytes` (unchanged on failure). WINBIO_E_DATABASE_CORRUPTED when the
// file is not there or cannot be opened as a file, or fewer bytes than measured come back;
// E_OUTOFMEMORY when memory runs out; HRESULT_FROM_WIN32(ERROR_READ_FAULT) for another failure to
// open, measure or read it. Only the first answer says that the file holds nothing readable.
HRESULT ReadWholeFile(const char* path, std::vector<UCHAR>& bytes);

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk and checks the write
// and the close, then puts it in the place of `path` with a write-through replace: after a power
// cut at any point `path` holds its old or its new contents, whole. WINBIO_E_DATABASE_CORRUPTED on
// any failure (E_OUTOFMEMORY when memory runs out), with `path` untouched and the temporary file
// removed.
HRESULT ReplaceWholeFile(const char* path, std::span<const UCHAR> bytes);

// A main-layout file (the main file or the older main-layout file) appended to the lists; see
// DecodeDatabaseImage. The caller empties the lists it wants fresh.
HRESULT ReadDatabaseFile(DatabaseContent& content, const char* path);

// The oldest file's legacy records appended to ShortRecords (124 bytes each) and LongRecords (157
// each), for ConvertLegacyRecords.
HRESULT ReadLegacyDatabaseFile(DatabaseContent& content, const char* path);

// Rewrites the main file at `path` from the lists, the kept header and the kept trailer. The kept
// header and trailer are released in every case.
HRESULT WriteDatabaseFile(DatabaseContent& content, const char* path);

// Replaces the file at `path` with an empty 29-byte main file. WINBIO_E_DATABASE_CANT_CREATE when
// it cannot be written, E_OUTOFMEMORY when memory runs out.
HRESULT WriteEmptyDatabaseFile(const char* path);
