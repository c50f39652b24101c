// The OS profile and what answers from it: GetNativeSystemInfo and the version check.
#include <cstring>
#include <mutex>

#include "kernel32_core.h"
#include "platform/core.h"
#include "win32_internal.h"
#include "win32_sysinfo.h"

namespace platform::win32 {
namespace {

struct ProfileState {
  std::mutex mu;
  platform::test::OsProfile profile;
};
ProfileState& P() {
  static ProfileState* p = new ProfileState;
  return *p;
}

bool satisfies(DWORD have, DWORD want, unsigned condition) {
  switch (condition) {
    case VER_EQUAL: return have == want;
    case VER_GREATER: return have > want;
    case VER_GREATER_EQUAL: return have >= want;
    case VER_LESS: return have < want;
    case VER_LESS_EQUAL: return have <= want;
    default: return false;
  }
}

unsigned conditionFor(DWORDLONG mask, DWORD typeBit) {
  unsigned index = 0;
  while ((typeBit >> index) != 1) ++index;
  return static_cast<unsigned>((mask >> (index * 3)) & 7);
}

}  // namespace

platform::test::OsProfile currentOsProfile() {
  std::lock_guard<std::mutex> lk(P().mu);
  return P().profile;
}

}  // namespace platform::win32

namespace platform::test {

void setOsProfile(const OsProfile& profile) {
  std::lock_guard<std::mutex> lk(platform::win32::P().mu);
  platform::win32::P().profile = profile;
}

OsProfile osProfile() { return platform::win32::currentOsProfile(); }

}  // namespace platform::test

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  platform::core::noteCall("GetNativeSystemInfo");
  if (info == nullptr) return;
  platform::test::OsProfile p = platform::win32::currentOsProfile();
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = p.architecture;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  info->dwActiveProcessorMask = 0xF;
  info->dwNumberOfProcessors = 4;
  info->dwProcessorType = p.architecture == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 0;
  info->dwAllocationGranularity = 65536;
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  for (unsigned bit = 0; bit < 8; ++bit)
    if ((typeMask & (1u << bit)) != 0) conditionMask |= static_cast<ULONGLONG>(condition & 7) << (bit * 3);
  return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, DWORDLONG conditionMask) {
  using platform::win32::conditionFor;
  using platform::win32::satisfies;
  platform::core::noteCall("VerifyVersionInfoW");
  constexpr DWORD kSupported = VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER;
  if (info == nullptr || typeMask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((typeMask & ~kSupported) != 0) {
    platform::core::violation("win32", "VerifyVersionInfoW: only major, minor and build numbers can be compared");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (DWORD bit : {VER_MAJORVERSION, VER_MINORVERSION, VER_BUILDNUMBER}) {
    unsigned c = conditionFor(conditionMask, bit);
    if ((typeMask & bit) != 0 && (c < VER_EQUAL || c > VER_LESS_EQUAL)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  platform::test::OsProfile p = platform::win32::currentOsProfile();

  // Major and minor form one number: the first named field that differs decides; when all are
  // equal, the last named field's condition decides (so "greater than 10.0" fails on 10.0).
  bool ok = true;
  unsigned lastCondition = 0;
  bool decided = false;
  const struct {
    DWORD bit;
    DWORD have;
    DWORD want;
  } parts[] = {{VER_MAJORVERSION, p.major, info->dwMajorVersion}, {VER_MINORVERSION, p.minor, info->dwMinorVersion}};
  for (const auto& part : parts) {
    if ((typeMask & part.bit) == 0) continue;
    unsigned c = conditionFor(conditionMask, part.bit);
    if (part.have != part.want) {
      ok = satisfies(part.have, part.want, c);
      decided = true;
      break;
    }
    lastCondition = c;
  }
  if (!decided && lastCondition != 0) ok = satisfies(0, 0, lastCondition);
  if (ok && (typeMask & VER_BUILDNUMBER) != 0)
    ok = satisfies(p.build, info->dwBuildNumber, conditionFor(conditionMask, VER_BUILDNUMBER));
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}
