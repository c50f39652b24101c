// File and directory helpers over narrow Windows paths, shared by the driver and the adapter. The
// adapter runs the path probe, the file deletion and QueryFileLength; the rest are there for the
// driver and for diagnostics. None of them throws.
#pragma once

#include <windows.h>

// True when the path names an existing directory or file; false also when that cannot be told.
bool PathExists(const char* path);
// Whether the path names an existing directory or file, in `exists`. False when the question could
// not be asked for lack of memory (`exists` is then false too): that is not an answer that the
// path is absent. Any other failure to read the path's attributes counts as absent.
bool ProbePath(const char* path, bool& exists);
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
// True when the path names an existing file or directory.
bool FileExists(const char* path);
// Creates every missing directory along the path up to its last separator ('\\' or '/'); the part
// after it is not created. -1 for a path longer than 260 characters (nothing is created) or when
// a creation fails; otherwise 0.
int MakeDirectoryPath(const char* path);
// Creates or truncates the file and writes `size` bytes through a C stream. 0, or the error of
// opening (errno) or of closing the stream.
errno_t WriteFileStdio(const char* path, const BYTE* data, DWORD size);
// The same, reported as 1 when the file was created and every byte written, else 0.
int WriteFileDirect(const BYTE* data, DWORD size, const char* path);
// A binary grey map: the header "P5\n<width> <height>\n255\n", then the `size` data bytes.
bool WritePgmFile(const char* path, const BYTE* data, DWORD size, int width, int height);
// The ProgramData folder (created when missing), then "\Korvale" and, when `subfolder` is given,
// a backslash and its name, in a zeroed buffer of 260 characters; empty when the folder cannot be had or the
// path does not fit.
void GetProgramDataFolder(char* folder, const char* subfolder);
