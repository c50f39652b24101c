// The logging library's responders and broadcaster: the level each responder writes, the log
// file's banner, lines and end text, a file or link that exists left as it is, lines too long for their
// buffer, and the order in which the broadcaster calls its responders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Msg.h"
#include "platform/test.h"
#include "platform/trace_test.h"
#include "platform/win32_services_test.h"

namespace fs = std::filesystem;

namespace {

std::string readHostFile(const std::string& windowsPath) {
  auto host = platform::test::files().hostPath(windowsPath);
  std::ifstream in(host.value(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> debuggerTexts() {
  std::vector<std::string> texts;
  for (const auto& r : platform::test::traces(platform::test::TraceFilter().fromDebugger())) texts.push_back(r.text);
  return texts;
}

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kva-responder-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(platform::test::files().setStateRoot(root_));
    fs::create_directories(*platform::test::files().hostPath("C:\\logs"));
    platform::test::clearTraces();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(ResponderTest, DebuggerResponderWritesLevelsUpToTwo) {
  CDbgViewResponder responder("tag");
  for (INT level : {3, 2, 1, 0, 7}) responder.Log(level, "Engine", 40 + level, "message");
  auto texts = debuggerTexts();
  ASSERT_EQ(texts.size(), 3u) << "levels 2, 1 and 0";
  const std::regex line(R"(\[\d{5}\]\[\d{5}\]\[\d{2}:\d{2}:\d{2} \d{3}\]\[tag\]\[Engine@(\d+)\] message\n)");
  std::smatch m;
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(std::regex_match(texts[i], m, line)) << texts[i];
    EXPECT_EQ(m[1], std::to_string(42 - i));
  }
  platform::test::clearTraces();
  responder.Count("templates", 5);
  responder.Progress(40);
  EXPECT_EQ(debuggerTexts(), (std::vector<std::string>{"templates count is 5", "Progress is 40"}));
  // A line too long for the 2048-byte buffer goes out as an empty string.
  platform::test::clearTraces();
  responder.Log(1, "Engine", 1, std::string(2100, 'x').c_str());
  EXPECT_EQ(debuggerTexts(), (std::vector<std::string>{""}));
}

TEST_F(ResponderTest, LogFileHoldsBannerLinesAndEndText) {
  const char* path = "C:\\logs\\run.log";
  {
    CLogResPonder responder(path, 1, 3);
    ASSERT_TRUE(responder.IsOpen());
    responder.Log(2, "Storage", 10, "below the minimum");
    responder.Log(3, "Storage", 11, "at the minimum");
    responder.Log(9, "Storage", 12, "above it");
    responder.Log(4, "Storage", 13, std::string(1100, 'y').c_str());  // too long for 1024 bytes: nothing
    responder.Count("ignored", 1);
    responder.Progress(50);
    const std::string during = readHostFile(path);
    EXPECT_EQ(during.find(">>>>>>End"), std::string::npos) << "the end text comes with the destruction";
  }
  const std::string file = readHostFile(path);
  const std::string banner = ">>>>>>Korvale Log Start \n";
  const std::string end = ">>>>>>End \n\r";
  ASSERT_EQ(banner.size(), 25u);
  ASSERT_EQ(end.size(), 12u);
  ASSERT_GE(file.size(), banner.size() + end.size());
  EXPECT_EQ(file.substr(0, banner.size()), banner);
  EXPECT_EQ(file.substr(file.size() - end.size()), end);
  const std::string body = file.substr(banner.size(), file.size() - banner.size() - end.size());
  const std::regex lines(
      R"(\[\d{5}\]\[\d{5}\]\[\d{2}:\d{2}:\d{2} \d{3}\]\[Storage@11\] at the minimum\n)"
      R"(\[\d{5}\]\[\d{5}\]\[\d{2}:\d{2}:\d{2} \d{3}\]\[Storage@12\] above it\n)");
  EXPECT_TRUE(std::regex_match(body, lines)) << body;
}

TEST_F(ResponderTest, LogFileLeavesAnExistingFileAsItIs) {
  const char* path = "C:\\logs\\kept.log";
  {
    std::ofstream out(*platform::test::files().hostPath(path), std::ios::binary);
    out << "earlier contents";
  }
  {
    CLogResPonder responder(path, 1, 0);
    EXPECT_FALSE(responder.IsOpen());
    responder.Log(5, "Engine", 1, "not written");
  }
  EXPECT_EQ(readHostFile(path), "earlier contents") << "no banner, no line, no end text";

  // Disabled, or without a path: no file at all.
  {
    CLogResPonder disabled("C:\\logs\\disabled.log", 0, 0);
    CLogResPonder noPath(nullptr, 1, 0);
    EXPECT_FALSE(disabled.IsOpen());
    EXPECT_FALSE(noPath.IsOpen());
    noPath.Log(5, "Engine", 1, "nowhere");
  }
  EXPECT_FALSE(fs::exists(*platform::test::files().hostPath("C:\\logs\\disabled.log")));
  // A folder that does not exist: silent.
  CLogResPonder missing("C:\\nowhere\\run.log", 1, 0);
  EXPECT_FALSE(missing.IsOpen());
}

// A link at the path, whether it leads to a file or nowhere, is neither followed nor replaced: the
// creation is exclusive, so nothing that appears at the path is ever written into.
TEST_F(ResponderTest, LogFileNeverFollowsALinkAtItsPath) {
  const std::string target = *platform::test::files().hostPath("C:\\logs\\target.log");
  const std::string missing = *platform::test::files().hostPath("C:\\logs\\missing.log");
  {
    std::ofstream out(target, std::ios::binary);
    out << "someone else's file";
  }
  struct {
    const char* path;
    const std::string& leadsTo;
  } cases[] = {{"C:\\logs\\to-file.log", target}, {"C:\\logs\\dangling.log", missing}};
  for (const auto& c : cases) {
    const std::string link = *platform::test::files().hostPath(c.path);
    fs::create_symlink(c.leadsTo, link);
    {
      CLogResPonder responder(c.path, 1, 0);
      EXPECT_FALSE(responder.IsOpen()) << c.path;
      responder.Log(5, "Engine", 1, "not written");
    }
    EXPECT_TRUE(fs::is_symlink(link)) << c.path;
    EXPECT_EQ(fs::read_symlink(link), c.leadsTo) << c.path;
  }
  EXPECT_EQ(readHostFile("C:\\logs\\target.log"), "someone else's file");
  EXPECT_FALSE(fs::exists(missing)) << "a dangling link does not create the file it names";
}

// Records what it is given and when it is deleted.
class RecordingResponder : public IResponder {
 public:
  RecordingResponder(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  ~RecordingResponder() override { journal_.push_back(name_ + " deleted"); }
  void Log(INT level, const char* source, INT line, const char* text) override {
    journal_.push_back(name_ + " log " + std::to_string(level) + " " + source + "@" + std::to_string(line) + " [" +
                       text + "]");
  }
  void Count(const char* source, INT count) override {
    journal_.push_back(name_ + " count " + source + " " + std::to_string(count));
  }
  void Progress(INT percentage) override { journal_.push_back(name_ + " progress " + std::to_string(percentage)); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
};

TEST_F(ResponderTest, BroadcasterFormatsOnceAndCallsRespondersInOrder) {
  std::vector<std::string> journal;
  {
    CMsgBase msg;
    msg.AddResponder(new RecordingResponder("first", journal));
    msg.AddResponder(new RecordingResponder("second", journal));
    msg.Log(2, "Sensor", 77, "slot %d of %s", 4, "ten");
    msg.Log(1, "Sensor", 78, "%s", std::string(2048, 'z').c_str());  // 2048 + NUL does not fit
    msg.Count("matches", 3);
    msg.Progress(90);
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "first log 2 Sensor@77 [slot 4 of ten]", "second log 2 Sensor@77 [slot 4 of ten]",
                           "first log 1 Sensor@78 []", "second log 1 Sensor@78 []", "first count matches 3",
                           "second count matches 3", "first progress 90", "second progress 90"}));
    journal.clear();
    msg.ClearResponders();
    EXPECT_EQ(journal, (std::vector<std::string>{"first deleted", "second deleted"}));
    msg.Log(1, "Sensor", 1, "to nobody");
    msg.AddResponder(new RecordingResponder("third", journal));
    journal.clear();
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"third deleted"})) << "the broadcaster owns its responders";
  EXPECT_EQ(&CMsg::Instance(), &CMsg::Instance());
}

}  // namespace
