// Fixed-width Windows scalars (LLP64), status codes, GUIDs and the common macros, as the
// product code expects them on Windows. Written for this project; every layout is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// SAL annotations and calling conventions carry no meaning here.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Outptr_
#define _Outptr_opt_
#define _Must_inspect_result_
#define _Use_decl_annotations_
#define _IRQL_requires_max_(x)
#define _Function_class_(x)
#define WINAPI
#define CALLBACK
#define APIENTRY
#define NTAPI
#define __stdcall
#define VOID void
#define CONST const

typedef uint8_t BYTE, UCHAR, BOOLEAN, UINT8;
typedef int8_t INT8;
typedef char CHAR;
typedef char16_t WCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT, WORD, UINT16;
typedef int32_t LONG, INT, BOOL, INT32;
typedef uint32_t ULONG, DWORD, UINT, UINT32;
typedef int64_t LONGLONG, INT64;
typedef uint64_t ULONGLONG, ULONG64, DWORD64, UINT64;
typedef size_t SIZE_T;
typedef uint64_t ULONG_PTR, DWORD_PTR;
typedef int64_t LONG_PTR;
typedef int32_t HRESULT;
typedef int32_t NTSTATUS;
typedef LONG LSTATUS;
typedef int errno_t;

typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef UCHAR* PUCHAR;
typedef BOOLEAN* PBOOLEAN;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef SIZE_T* PSIZE_T;
typedef ULONGLONG* PULONGLONG;
typedef CHAR* PCHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;

#define TRUE 1
#define FALSE 0

// Handle types. Where Windows makes them distinct, they are distinct opaque pointers here.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
#define KVA_DECLARE_HANDLE(name) \
  struct name##__ { int unused; }; \
  typedef struct name##__* name
KVA_DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
KVA_DECLARE_HANDLE(HRSRC);
KVA_DECLARE_HANDLE(HKEY);
typedef HKEY* PHKEY;
typedef HANDLE HGLOBAL;
typedef PVOID HPOWERNOTIFY;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INFINITE 0xFFFFFFFFu

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// DEFINE_GUID gives one definition per program: inline variables stand in for INITGUID.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

inline void RtlInitUnicodeString(PUNICODE_STRING s, PCWSTR text) {
  size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  s->MaximumLength = static_cast<USHORT>(text != nullptr ? (n + 1) * sizeof(WCHAR) : 0);
  s->Buffer = const_cast<PWSTR>(text);
}
#define DECLARE_CONST_UNICODE_STRING(name, text)                                       \
  const UNICODE_STRING name = {static_cast<USHORT>(sizeof(text) - sizeof(WCHAR)),      \
                               static_cast<USHORT>(sizeof(text)), const_cast<PWSTR>(text)}

// Macros.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
#define NT_WARNING(s) ((static_cast<ULONG>(s) >> 30) == 2)
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
inline constexpr HRESULT HRESULT_FROM_WIN32(unsigned long e) {
  return e == 0 ? 0 : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu));
}
#define CTL_CODE(d, f, m, a) \
  ((static_cast<ULONG>(d) << 16) | (static_cast<ULONG>(a) << 14) | (static_cast<ULONG>(f) << 2) | static_cast<ULONG>(m))
#define FILE_DEVICE_BIOMETRIC 0x00000044u
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#define ZeroMemory(p, n) std::memset((p), 0, (n))
#define RtlZeroMemory(p, n) std::memset((p), 0, (n))
#define CopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// NTSTATUS values.
#define KVA_NT(v) (static_cast<NTSTATUS>(v##u))
#define STATUS_SUCCESS KVA_NT(0x00000000)
#define STATUS_PENDING KVA_NT(0x00000103)
#define STATUS_BUFFER_OVERFLOW KVA_NT(0x80000005)
#define STATUS_UNSUCCESSFUL KVA_NT(0xC0000001)
#define STATUS_INFO_LENGTH_MISMATCH KVA_NT(0xC0000004)
#define STATUS_INVALID_HANDLE KVA_NT(0xC0000008)
#define STATUS_INVALID_PARAMETER KVA_NT(0xC000000D)
#define STATUS_DATA_OVERRUN KVA_NT(0xC000003C)
#define STATUS_NO_SUCH_DEVICE KVA_NT(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST KVA_NT(0xC0000010)
#define STATUS_ACCESS_DENIED KVA_NT(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL KVA_NT(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH KVA_NT(0xC0000024)
#define STATUS_OBJECT_NAME_NOT_FOUND KVA_NT(0xC0000034)
#define STATUS_DATA_ERROR KVA_NT(0xC000003E)
#define STATUS_INSUFFICIENT_RESOURCES KVA_NT(0xC000009A)
#define STATUS_MEMORY_NOT_ALLOCATED KVA_NT(0xC00000A0)
#define STATUS_IO_TIMEOUT KVA_NT(0xC00000B5)
#define STATUS_NOT_SUPPORTED KVA_NT(0xC00000BB)
#define STATUS_REQUEST_NOT_ACCEPTED KVA_NT(0xC00000D0)
#define STATUS_CANCELLED KVA_NT(0xC0000120)
#define STATUS_INVALID_DEVICE_STATE KVA_NT(0xC0000184)
#define STATUS_INVALID_BUFFER_SIZE KVA_NT(0xC0000206)

// Win32 errors.
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_REQ_NOT_ACCEP 71L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_NO_SUCH_DEVICE 433L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_OLD_WIN_VERSION 1150L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CANCELLED 1223L
#define ERROR_DRIVER_PROCESS_TERMINATED 1291L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_DEVICE_NOT_AVAILABLE 4319L

// General HRESULTs.
#define KVA_HR(v) (static_cast<HRESULT>(v##u))
#define S_OK KVA_HR(0x00000000)
#define S_FALSE KVA_HR(0x00000001)
#define E_NOTIMPL KVA_HR(0x80004001)
#define E_POINTER KVA_HR(0x80004003)
#define E_FAIL KVA_HR(0x80004005)
#define E_OUTOFMEMORY KVA_HR(0x8007000E)
#define E_INVALIDARG KVA_HR(0x80070057)

// Layout checks (LLP64).
static_assert(sizeof(BYTE) == 1 && sizeof(BOOLEAN) == 1 && sizeof(WCHAR) == 2);
static_assert(sizeof(USHORT) == 2 && sizeof(WORD) == 2);
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(ULONGLONG) == 8 && sizeof(SIZE_T) == 8 && sizeof(ULONG_PTR) == 8);
static_assert(sizeof(HANDLE) == 8 && sizeof(HKEY) == 8 && sizeof(HMODULE) == 8);
static_assert(sizeof(NTSTATUS) == 4 && sizeof(HRESULT) == 4);
static_assert(static_cast<BOOLEAN>(-1) > 0, "BOOLEAN is unsigned");
static_assert(static_cast<BOOL>(-1) < 0, "BOOL is signed");
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(SYSTEMTIME) == 16 && offsetof(SYSTEMTIME, wMilliseconds) == 14);
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(CTL_CODE(FILE_DEVICE_BIOMETRIC, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x442000);
static_assert(HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE) == KVA_HR(0x800710DF));
