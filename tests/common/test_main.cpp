// Test entry: virtual time, runtime checks reported as test failures, the main thread registered
// as a participant so that the clock waits for it.
#include <gtest/gtest.h>

#include "platform/test.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::test::setClockMode(platform::test::ClockMode::Virtual);
  platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  platform::test::ThreadScope scope("test/main");
  return RUN_ALL_TESTS();
}
