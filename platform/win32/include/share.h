// The C library's shared file opening, over Windows paths below the state root (see
// win32_files.h). On Windows the sharing modes come from this header and the functions from
// stdio.h; here this header declares both. Sharing modes are accepted, not enforced.
#pragma once

#include <cstdio>

#include "wintypes.h"

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// Modes: "r", "w", "a", each with an optional "+", and "b" or "t" (both binary here); "x" after
// "w" creates the file exclusively: when anything is at the path already (a file, a directory, a
// link, even one that leads nowhere) the opening fails with EEXIST and nothing there is followed or
// changed. Opening a read-only file for writing, or a directory at all, fails with EACCES; a bad
// path with ENOENT. While the harness has cut the power, EIO.
FILE* _fsopen(const char* fileName, const char* mode, int shareFlag);
// The same with the default sharing; returns 0 or the errno value, *file is null on failure.
errno_t fopen_s(FILE** file, const char* fileName, const char* mode);
// The descriptor of a stream, for _commit (io.h).
int _fileno(FILE* stream);
