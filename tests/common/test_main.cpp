// Test entry: virtual time with a budget for each test, runtime checks reported as test failures,
// the main thread registered as a participant so that the clock waits for it.
#include <gtest/gtest.h>

#include "platform/test.h"

namespace {

// Each test gets the virtual clock's whole budget: ctest runs one test a process, but a binary run
// whole runs them all in one, and the clock's run of one test is no runaway of the next.
class BudgetPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    platform::test::setVirtualBudgetMs(platform::test::kDefaultVirtualBudgetMs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new BudgetPerTest);
  platform::test::setClockMode(platform::test::ClockMode::Virtual);
  platform::test::setFailureHandler([](const std::string& text) { ADD_FAILURE() << text; });
  platform::test::ThreadScope scope("test/main");
  return RUN_ALL_TESTS();
}
