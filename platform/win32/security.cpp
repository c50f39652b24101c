// Security descriptors of the stand-in: SDDL text kept as it was given, so that tests can read
// what an object was created with. Nothing is enforced.
#include <map>
#include <mutex>
#include <set>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/pipes_test.h"
#include "platform/win32_services_test.h"
#include "win32_internal.h"
#include "win32_security.h"

namespace {

struct Descriptor {
  std::string text;
};

struct SecurityState {
  std::mutex mu;
  std::set<const void*> live;                       // descriptors not yet freed
  std::map<std::string, std::string> directories;   // host path -> SDDL text
};

SecurityState& S() {
  static auto* s = new SecurityState;  // lives as long as the process: handles may outlive statics
  return *s;
}

std::string narrow(LPCWSTR text) {
  std::string out;
  for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// Parts "O:", "G:", "D:", "S:" in any order; ACEs in non-nested parentheses; nothing else.
bool wellFormed(const std::string& t) {
  if (t.size() < 2 || t[1] != ':' || std::string("OGDS").find(t[0]) == std::string::npos) return false;
  int depth = 0;
  for (char c : t) {
    if (c == '(' && ++depth > 1) return false;
    if (c == ')' && --depth < 0) return false;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return depth == 0;
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  platform::core::noteCall("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  if (descriptor != nullptr) *descriptor = nullptr;
  if (auto f = platform::core::faultHit("ConvertStringSecurityDescriptorToSecurityDescriptorW")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  if (text == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1 || !wellFormed(narrow(text))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* d = new Descriptor{narrow(text)};
  {
    std::lock_guard<std::mutex> lk(S().mu);
    S().live.insert(d);
  }
  *descriptor = d;
  if (size != nullptr) *size = static_cast<ULONG>(20 + d->text.size());
  return TRUE;
}

HLOCAL LocalFree(HLOCAL memory) {
  platform::core::noteCall("LocalFree");
  if (memory == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (S().live.erase(memory) == 0) {
      platform::core::violation("win32", "LocalFree of memory the stand-in did not hand out");
      return memory;
    }
  }
  delete static_cast<Descriptor*>(memory);
  return nullptr;
}

namespace platform::win32 {

std::optional<std::string> securityText(LPSECURITY_ATTRIBUTES attributes, bool* valid) {
  *valid = true;
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lk(S().mu);
  if (attributes->nLength != sizeof(SECURITY_ATTRIBUTES) || S().live.count(attributes->lpSecurityDescriptor) == 0) {
    *valid = false;
    return std::nullopt;
  }
  return static_cast<const Descriptor*>(attributes->lpSecurityDescriptor)->text;
}

void recordDirectorySecurity(const std::string& hostPath, const std::optional<std::string>& text) {
  std::lock_guard<std::mutex> lk(S().mu);
  if (text)
    S().directories[hostPath] = *text;
  else
    S().directories.erase(hostPath);
}

}  // namespace platform::win32

namespace platform::test {

std::optional<std::string> directorySecurity(const std::string& windowsPath) {
  auto host = files().hostPath(windowsPath);
  if (!host) return std::nullopt;
  std::lock_guard<std::mutex> lk(S().mu);
  auto it = S().directories.find(*host);
  return it == S().directories.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace platform::test
