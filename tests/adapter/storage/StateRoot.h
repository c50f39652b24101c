// A fresh state root for one test, removed afterwards, with direct access to the files below it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DatabaseFixtures.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"

class StateRoot {
 public:
  StateRoot() {
    char pattern[] = "/tmp/kva-storage-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
    ok_ = !root_.empty() && platform::test::files().setStateRoot(root_);
  }
  ~StateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StateRoot(const StateRoot&) = delete;
  StateRoot& operator=(const StateRoot&) = delete;

  bool ok() const { return ok_; }
  std::string host(const std::string& windowsPath) const {
    return platform::test::files().hostPath(windowsPath).value_or("(none)");
  }
  bool exists(const std::string& windowsPath) const { return std::filesystem::exists(host(windowsPath)); }
  void put(const std::string& windowsPath, const Bytes& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(host(windowsPath)).parent_path());
    std::ofstream(host(windowsPath), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes get(const std::string& windowsPath) const {
    std::ifstream in(host(windowsPath), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string root_;
  bool ok_ = false;
};

// The bytes of the named fixture file.
inline Bytes FixtureFile(const std::string& name) {
  for (auto& f : fixtures::AllFiles())
    if (f.name == name) return f.bytes;
  return {};
}
