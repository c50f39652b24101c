// Files and directories below the state root. Windows paths ("C:\a\b", "C:/a/b") map to
// <state root>/C/a/b; a relative path, another root form or a path that climbs above its drive
// fails with ERROR_PATH_NOT_FOUND and is a runtime check.
#pragma once

#include "wintypes.h"

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#ifndef ERROR_READ_FAULT
#define ERROR_READ_FAULT 30L
#endif
#ifndef ERROR_NOT_READY
#define ERROR_NOT_READY 21L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif

typedef enum _GET_FILEEX_INFO_LEVELS {
  GetFileExInfoStandard = 0,
  GetFileExMaxInfoLevel,
} GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftCreationTime) == 4);
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) == 20);
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) == 32);

typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Directories are 0x10, files 0x80 unless marked read-only (0x1). Missing: FALSE with
// ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when a folder on the way is missing.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation);
// Only FILE_ATTRIBUTE_READONLY changes anything: present, it marks the path read-only; absent
// (FILE_ATTRIBUTE_NORMAL), it clears the mark.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);
// Missing: ERROR_FILE_NOT_FOUND; read-only or a directory: ERROR_ACCESS_DENIED.
BOOL DeleteFileA(LPCSTR fileName);
BOOL DeleteFileW(LPCWSTR fileName);

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
// Renames a file in one step (the host's rename). Missing source: ERROR_FILE_NOT_FOUND; the target
// exists without MOVEFILE_REPLACE_EXISTING: ERROR_ALREADY_EXISTS; the target is read-only or a
// directory, or the source a directory: ERROR_ACCESS_DENIED. The source's read-only mark goes with
// it. Without MOVEFILE_WRITE_THROUGH a power cut (harness) undoes the rename and brings the
// replaced file back; with it the folder is synced before the call returns, so the rename stays.
// The moved file's data is on the disk only when it was committed (_commit) before.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);

// A second name for an existing file (a hard link): the data is not copied, both names show the
// same file until one is deleted. The security attributes are reserved and must be null
// (ERROR_INVALID_PARAMETER otherwise). Missing existing file: ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND); anything at the new name (a file, a folder, a link): ERROR_ALREADY_EXISTS;
// the existing name a directory: ERROR_ACCESS_DENIED; two drives: ERROR_NOT_SAME_DEVICE; a file
// that has 1023 names made by this call beside its own already (1024 in all):
// ERROR_TOO_MANY_LINKS. The read-only mark belongs to the file and shows
// under both names. Like a rename not written through, the new name is undone by a power cut
// (harness) until its folder is synced (a write-through rename into that folder).
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_TOO_MANY_LINKS
#define ERROR_TOO_MANY_LINKS 1142L
#endif
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES securityAttributes);

// Code pages: the ANSI code page is UTF-8 (65001). Malformed input becomes U+FFFD; flags must be 0.
// A length of -1 converts through the terminating NUL, which is counted; an output size of 0 asks
// for the size needed; a smaller output fails with ERROR_INSUFFICIENT_BUFFER.
#define CP_ACP 0u
#define CP_UTF8 65001u
UINT GetACP();
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength);
// defaultChar and usedDefaultChar must be null for UTF-8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL* usedDefaultChar);
// Exists: ERROR_ALREADY_EXISTS; missing parent: ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// Not empty: ERROR_DIR_NOT_EMPTY; not a directory: ERROR_DIRECTORY; a drive root or read-only:
// ERROR_ACCESS_DENIED.
BOOL RemoveDirectoryA(LPCSTR pathName);
