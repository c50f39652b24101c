// A benchmark's temporary state folder (a fresh database, registry and files under /tmp), made the
// state root and removed on every way out of the program: when it goes out of scope (a normal end
// or an early return), at exit() (a flag the benchmark library refuses), and when a platform failure
// ends the process (a runtime check or a fatal report, which stop it without unwinding).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/test.h"
#include "platform/win32_services_test.h"

namespace bench {

class BenchFolder {
 public:
  BenchFolder() {
    char pattern[] = "/tmp/kva-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    track(path_);
    ok_ = platform::test::files().setStateRoot(path_);
  }
  ~BenchFolder() {
    if (!path_.empty()) removeNow(path_);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  // Whether the folder exists and is the state root.
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  struct Live {
    std::mutex mu;
    std::set<std::string> paths;
  };
  // Never destroyed: the exit handler and the failure handler may run while statics are torn down.
  static Live& live() {
    static Live* l = new Live;
    return *l;
  }
  static void removeAll() {
    std::lock_guard<std::mutex> lk(live().mu);
    std::error_code ec;
    for (const std::string& p : live().paths) std::filesystem::remove_all(p, ec);
    live().paths.clear();
  }
  static void removeNow(const std::string& path) {
    std::lock_guard<std::mutex> lk(live().mu);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    live().paths.erase(path);
  }
  static void track(const std::string& path) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      std::atexit(removeAll);
      // The default handling (print, then stop the process) after the folders are gone.
      platform::test::setFailureHandler([](const std::string& text) {
        removeAll();
        std::fprintf(stderr, "platform failure: %s\n", text.c_str());
        std::fflush(stderr);
        std::abort();
      });
    });
    std::lock_guard<std::mutex> lk(live().mu);
    live().paths.insert(path);
  }

  std::string path_;
  bool ok_ = false;
};

}  // namespace bench
