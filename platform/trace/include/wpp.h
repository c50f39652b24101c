// WPP-style software tracing without a trace preprocessor.
//
// Product code defines WPP_CONTROL_GUIDS before including this header, as one macro naming the
// provider, its GUID and its flags:
//
//   WPP_DEFINE_CONTROL_GUID(MyTraceGuid, (F7B941EE,EA5A,4984,927B,8DF3218DE3C8),
//                           WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_QUEUE))
//
// The header expands that definition three times with different meanings of
// WPP_DEFINE_CONTROL_GUID and WPP_DEFINE_BIT: once for the flag enumerators (TRACE_DRIVER,
// TRACE_QUEUE, ...), once for their names, once for the provider GUID, the control block and the
// call site. They have internal linkage: each translation unit has its own copy, and the runtime
// ties them to the module they live in, once per unit.
#pragma once

#include "platform/wpp_runtime.h"
#include "wintypes.h"

#ifndef WPP_CONTROL_GUIDS
#error "define WPP_CONTROL_GUIDS before including wpp.h"
#endif

#ifndef TRACE_LEVEL_NONE
#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#endif

// The flag enumerators, numbered from 0 in the order of the bits.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) enum KvaWppFlags_##Name : int { Bits };
#define WPP_DEFINE_BIT(Bit) Bit,
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// Their names, with a terminating null so that a provider without bits still makes an array.
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) static constexpr const char* kvaWppFlagNames[] = {Bits nullptr};
#define WPP_DEFINE_BIT(Bit) #Bit,
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// (F7B941EE,EA5A,4984,927B,8DF3218DE3C8): each group is pasted behind "0x"; the fourth group is
// split into its two bytes and the fifth into six.
#define KVA_WPP_BYTE(value, shift) static_cast<uint8_t>(((value) >> (shift)) & 0xFFu)
#define KVA_WPP_GUID(l, w1, w2, w3, n)                                                      \
  GUID{0x##l##u, 0x##w1##u, 0x##w2##u,                                                      \
       {KVA_WPP_BYTE(0x##w3##u, 8), KVA_WPP_BYTE(0x##w3##u, 0), KVA_WPP_BYTE(0x##n##ull, 40), \
        KVA_WPP_BYTE(0x##n##ull, 32), KVA_WPP_BYTE(0x##n##ull, 24), KVA_WPP_BYTE(0x##n##ull, 16), \
        KVA_WPP_BYTE(0x##n##ull, 8), KVA_WPP_BYTE(0x##n##ull, 0)}}

// The provider GUID under its usual name, the control block, and the call site the macros below
// hand over (which remembers the module the unit lives in).
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits)                                              \
  static constexpr GUID WPP_ThisDir_CTLGUID_##Name = KVA_WPP_GUID Guid;                        \
  static constexpr ::platform::trace::WppControl kvaWppControl = {                             \
      WPP_ThisDir_CTLGUID_##Name, kvaWppFlagNames, sizeof(kvaWppFlagNames) / sizeof(kvaWppFlagNames[0]) - 1}; \
  [[maybe_unused]] static constinit ::platform::trace::WppSite kvaWppSite{&kvaWppControl};
#define WPP_DEFINE_BIT(Bit)
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_BIT
#undef WPP_DEFINE_CONTROL_GUID

// WPP_INIT_TRACING(driverObject, registryPath) in a driver, WPP_INIT_TRACING(name) in a DLL.
#define WPP_INIT_TRACING(...) ::platform::trace::wppInitTracing(&kvaWppSite, __VA_ARGS__)
// WPP_CLEANUP(driverObject) in a driver, WPP_CLEANUP() in a DLL.
#define WPP_CLEANUP(...) ::platform::trace::wppCleanupTracing(&kvaWppSite __VA_OPT__(, ) __VA_ARGS__)

// WPP_LEVEL_ENABLED(flag): whether a trace of the flag would be recorded now, so that code can skip
// preparing what only a trace would show.
#define WPP_LEVEL_ENABLED(flag) (static_cast<void>(flag), ::platform::trace::wppEnabled(&kvaWppSite))

// TraceEvents(level, flag, format, ...): the arguments are not evaluated while tracing is off.
#define TraceEvents(level, flag, ...)                                                                       \
  (::platform::trace::wppEnabled(&kvaWppSite)                                                               \
       ? ::platform::trace::wppTrace(&kvaWppSite, (level), (flag), __FUNCTION__, __VA_ARGS__)            \
       : static_cast<void>(0))
