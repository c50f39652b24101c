// Where records go: the bounded ring, the output sink chosen by the harness or the environment,
// and its level filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "debug_output.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "trace_test_provider.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class TraceSinks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::test::clearTraces();
    WPP_INIT_TRACING(u"KvaTestSinks");
    path_ = ::testing::TempDir() + "trace_sinks_" + std::to_string(getpid()) + ".log";
  }
  void TearDown() override {
    WPP_CLEANUP();
    unsetenv("KVA_TRACE");
    unsetenv("KVA_TRACE_LEVEL");
    EXPECT_TRUE(platform::test::setTraceOutput("off"));
    platform::test::clearTraces();
    std::remove(path_.c_str());
  }
  // One record at each level, most severe first.
  static void traceEveryLevel() {
    for (int level = TRACE_LEVEL_CRITICAL; level <= TRACE_LEVEL_VERBOSE; ++level)
      TraceEvents(level, TRACE_DRIVER, "level %d", level);
  }
  std::string path_;
};

TEST_F(TraceSinks, RingKeepsTheNewestRecords) {
  // Filling the ring takes seconds of real time under the sanitizers without a single wait: slow
  // work, which the watchdog tells from a hang.
  const size_t total = platform::test::kTraceRingCapacity + 5;
  for (size_t i = 0; i < total; ++i) TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%zu", i);
  auto records = platform::test::traces();
  ASSERT_EQ(records.size(), platform::test::kTraceRingCapacity);
  EXPECT_EQ(records.front().text, "5");
  EXPECT_EQ(records.back().text, std::to_string(total - 1));
  platform::test::clearTraces();
  EXPECT_TRUE(platform::test::traces().empty());
}

TEST_F(TraceSinks, FileGetsRecordsUpToTheLevelWhileTheRingGetsAll) {
  ASSERT_TRUE(platform::test::setTraceOutput("file:" + path_, TRACE_LEVEL_WARNING));
  traceEveryLevel();
  OutputDebugStringA("from the debugger");
  ASSERT_TRUE(platform::test::setTraceOutput("off"));
  TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_DRIVER, "after off");

  std::string text = readFile(path_);
  EXPECT_EQ(lines(text), 4u) << text;
  EXPECT_NE(text.find("CRITICAL TRACE_DRIVER traceEveryLevel: level 1"), std::string::npos) << text;
  EXPECT_NE(text.find("WARNING TRACE_DRIVER traceEveryLevel: level 3"), std::string::npos) << text;
  EXPECT_EQ(text.find("level 4"), std::string::npos) << text;
  EXPECT_NE(text.find("debugger: from the debugger"), std::string::npos) << text;
  EXPECT_EQ(text.find("after off"), std::string::npos) << text;
  EXPECT_EQ(platform::test::traces().size(), 7u);
}

TEST_F(TraceSinks, StderrSink) {
  ASSERT_TRUE(platform::test::setTraceOutput("stderr", TRACE_LEVEL_VERBOSE));
  ::testing::internal::CaptureStderr();
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IOCTL, "ioctl %#x", 0x442000);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("test/main"), std::string::npos) << err;
  EXPECT_NE(err.find("VERBOSE TRACE_IOCTL TestBody: ioctl 0x442000"), std::string::npos) << err;
}

TEST_F(TraceSinks, FileSinkRewritesAppendSinkAdds) {
  { std::ofstream(path_) << "an earlier run\n"; }
  ASSERT_TRUE(platform::test::setTraceOutput("append:" + path_));
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "added");
  std::string text = readFile(path_);
  EXPECT_EQ(text.rfind("an earlier run\n", 0), 0u) << text;
  EXPECT_NE(text.find("added"), std::string::npos) << text;
  ASSERT_TRUE(platform::test::setTraceOutput("file:" + path_));
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "alone");
  text = readFile(path_);
  EXPECT_EQ(lines(text), 1u) << text;
  EXPECT_NE(text.find("alone"), std::string::npos) << text;
}

TEST_F(TraceSinks, UnknownSinksChangeNothing) {
  ASSERT_TRUE(platform::test::setTraceOutput("file:" + path_, TRACE_LEVEL_VERBOSE));
  for (const char* sink : {"bogus", "file:", "file:/nonexistent-dir/trace.log", "append:", "Stderr"}) {
    SCOPED_TRACE(sink);
    EXPECT_FALSE(platform::test::setTraceOutput(sink));
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "still to the file");
  EXPECT_NE(readFile(path_).find("still to the file"), std::string::npos);
}

TEST_F(TraceSinks, EnvironmentChoosesTheSinkAndLevel) {
  setenv("KVA_TRACE", ("file:" + path_).c_str(), 1);
  setenv("KVA_TRACE_LEVEL", "2", 1);
  ASSERT_TRUE(platform::test::traceOutputFromEnvironment());
  traceEveryLevel();
  EXPECT_EQ(lines(readFile(path_)), 2u);

  // A malformed setting turns the output off and says so.
  setenv("KVA_TRACE_LEVEL", "loud", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(platform::test::traceOutputFromEnvironment());
  traceEveryLevel();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("KVA_TRACE_LEVEL=\"loud\""), std::string::npos) << err;
  EXPECT_EQ(err.find("level 1"), std::string::npos) << err;
}

}  // namespace
