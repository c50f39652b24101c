// File and directory helpers over narrow Windows paths, shared by the driver and the adapter.
#pragma once

#include <windows.h>

// True when the path names an existing directory or file.
bool PathExists(const char* path);
// True when the directory was created (false also when it already exists).
bool MakeDirectory(const char* path);
// True only when an existing directory was removed.
bool RemoveDirectoryIfExists(const char* path);
// Deletes an existing file, clearing a read-only attribute when the first attempt fails. True when
// a deletion succeeded; false when the file did not exist or could not be deleted.
bool DeleteFileIfExists(const char* path);
// The file's length (low 32 bits), or 0xFFFFFFFF when it cannot be opened.
DWORD QueryFileLength(const char* path);
// Reads up to `size` bytes from the start of the file into `buffer`. False when the path does not
// exist, cannot be opened as a file, or the read fails; a shorter file reads as far as it goes.
bool ReadFileBytes(const char* path, BYTE* buffer, DWORD size);
// Creates or truncates the file and writes `size` bytes. True when every byte was written and the
// file closed cleanly.
bool WriteFileBytes(const char* path, const BYTE* data, DWORD size);
