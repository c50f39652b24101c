// Collects runtime checks instead of failing the test, for the calls that must report one.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/test.h"

// Collects failure reports in memory while it exists, so a test can check reports that are
// expected to happen.
class ViolationCapture {
 public:
  // Swaps in a handler that stores each report under the mutex, so reports raised on driver or
  // runtime threads are collected here instead of failing the test.
  ViolationCapture() {
    platform::test::setFailureHandler([this](const std::string& text) {
      std::lock_guard<std::mutex> lk(mu_);
      texts_.push_back(text);
    });
  }
  // Puts back the handler that turns each report into a gtest failure; reports raised after this
  // are no longer collected.
  ~ViolationCapture() {
    platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  }
  // Copying is disabled because the installed handler captures this object's address.
  ViolationCapture(const ViolationCapture&) = delete;
  ViolationCapture& operator=(const ViolationCapture&) = delete;

  // Returns the collected reports and empties the list, so later saw and count calls see only
  // newer reports.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(texts_, {});
  }
  // Matches on substrings, so passing part of a report's text is enough.
  bool saw(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& t : texts_)
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};
