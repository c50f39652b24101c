// Security descriptors as the stand-in knows them: made from SDDL text, handed to the calls that
// create objects (directories, named pipes), and recorded there as that text for tests to read.
// Access is not enforced.
#pragma once

#include "wintypes.h"

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
static_assert(offsetof(SECURITY_ATTRIBUTES, lpSecurityDescriptor) == 8);
static_assert(offsetof(SECURITY_ATTRIBUTES, bInheritHandle) == 16);

typedef PVOID PSECURITY_DESCRIPTOR;
typedef HANDLE HLOCAL;

#define SDDL_REVISION_1 1u

// Builds a self-relative descriptor from SDDL text ("O:..", "G:..", "D:..", "S:.." parts, each
// ACE in parentheses). Malformed text or another revision: FALSE with ERROR_INVALID_PARAMETER.
// The descriptor is freed with LocalFree. Fault point of the same name (result: Win32 error).
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);
// Frees memory from the calls above; NULL on success, the pointer itself for memory it does not
// know (a runtime check).
HLOCAL LocalFree(HLOCAL memory);
