// Named pipes of the stand-in, server side: instances made by CreateNamedPipeW, whole messages
// written with WriteFile, DisconnectNamedPipe, and CloseHandle to end an instance. Clients are the
// harness's (platform/pipes_test.h). Each instance has an output buffer of the size it was created
// with: a message that does not fit behind the unread ones waits for the client in blocking mode
// and is not written in nonblocking mode (TRUE with 0 bytes written).
#pragma once

#include "win32_security.h"
#include "wintypes.h"

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

#ifndef ERROR_PIPE_BUSY
#define ERROR_PIPE_BUSY 231L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif

typedef struct _OVERLAPPED* LPOVERLAPPED;

// "\\.\pipe\<name>" (any case). The instance listens at once. Failures: INVALID_HANDLE_VALUE with
// ERROR_INVALID_NAME (not a pipe name), ERROR_INVALID_PARAMETER (modes, instance count),
// ERROR_ACCESS_DENIED (FILE_FLAG_FIRST_PIPE_INSTANCE while the name exists), ERROR_PIPE_BUSY (the
// name's instance limit reached). Fault point of the same name (result: Win32 error).
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);
// Server end only, synchronous (no OVERLAPPED). No client: FALSE, ERROR_PIPE_LISTENING; the client
// went away: FALSE, ERROR_NO_DATA; otherwise one message of exactly `length` bytes (see above for a
// full buffer). Any other handle: FALSE, ERROR_INVALID_HANDLE.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped);
// Drops unread messages and the client, which then sees ERROR_PIPE_NOT_CONNECTED. The instance
// takes no new client until ConnectNamedPipe.
BOOL DisconnectNamedPipe(HANDLE pipe);
// Nonblocking instances only (a blocking one is a runtime check), no OVERLAPPED. TRUE the first
// time after a DisconnectNamedPipe (the instance listens again); otherwise FALSE with
// ERROR_PIPE_CONNECTED (a client is connected), ERROR_NO_DATA (the client went away and the server
// has not disconnected) or ERROR_PIPE_LISTENING (listening).
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
