// The C library's access check over Windows paths below the state root (see win32_files.h).
#pragma once

// Modes: 0 exists, 2 writable, 4 readable, 6 both. 0 when the path allows the mode; -1 with errno
// ENOENT for a missing path, EACCES for a write check on a read-only path, EINVAL for another mode.
int _access(const char* path, int mode);
// Flushes the file's data to the disk (fsync); 0, or -1 with errno. Until then a power cut
// (harness) loses what was written through a stream opened for writing: the file is left empty.
int _commit(int fd);
