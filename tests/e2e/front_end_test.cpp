// The front end end to end: enrolment in one process, identification in another, deletion, and
// the state directory that lets them agree; a state file the program cannot read is reported and
// left as it was.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct ProgramRun {
  int status = -1;  // the exit status
  std::string output;  // stdout and stderr
};

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvamoc-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    state = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
  }
  // One run of the program with the shared state directory.
  ProgramRun Kvamoc(const std::string& arguments) {
    const std::string command =
        std::string("env -u KVA_TRACE '") + KVAMOC_PROGRAM + "' --state '" + state + "' " + arguments + " 2>&1";
    ProgramRun r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  static bool Says(const ProgramRun& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

  std::string state;
};

TEST_F(FrontEndTest, EnrolInOneProcessIdentifyInAnother) {
  ProgramRun enrolled = Kvamoc("enroll alice");
  ASSERT_EQ(enrolled.status, 0) << enrolled.output;
  EXPECT_TRUE(Says(enrolled, "sample 3 of 5")) << enrolled.output;
  EXPECT_TRUE(Says(enrolled, "Enrolled alice's right-index-finger.")) << enrolled.output;

  ProgramRun identified = Kvamoc("identify alice right-index-finger");
  EXPECT_EQ(identified.status, 0) << identified.output;
  EXPECT_TRUE(Says(identified, "identify: alice's right-index-finger")) << identified.output;
  ProgramRun verified = Kvamoc("verify alice");
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(Says(verified, "verify: match")) << verified.output;
  ProgramRun stranger = Kvamoc("--touch mallory/right-thumb identify");
  EXPECT_EQ(stranger.status, 1) << stranger.output;
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_TRUE(Says(listed, "alice (S-1-5-21-")) << listed.output;

  ProgramRun deleted = Kvamoc("delete alice");
  EXPECT_EQ(deleted.status, 0) << deleted.output;
  ProgramRun gone = Kvamoc("identify alice right-index-finger");
  EXPECT_EQ(gone.status, 1) << gone.output;
  EXPECT_TRUE(Says(gone, "identify: no enrolled finger matches")) << gone.output;
  EXPECT_TRUE(Says(Kvamoc("list"), "No fingers are enrolled on oskory.")) << "nothing left";
}

TEST_F(FrontEndTest, EditionsKeepTheirOwnSensors) {
  ASSERT_EQ(Kvamoc("--edition corvanta enroll bob left-thumb").status, 0);
  EXPECT_EQ(Kvamoc("--edition corvanta identify bob left-thumb").status, 0);
  ProgramRun other = Kvamoc("--edition tarnwick identify bob left-thumb");
  EXPECT_EQ(other.status, 1) << "the Tarnwick sensor never saw bob: " << other.output;
  ProgramRun duplicate = Kvamoc("--edition corvanta --touch bob/left-thumb enroll carol");
  EXPECT_EQ(duplicate.status, 1) << duplicate.output;
  EXPECT_TRUE(Says(duplicate, "already enrolled as bob's left-thumb")) << duplicate.output;
}

TEST_F(FrontEndTest, AStateFileItCannotReadIsLeftAlone) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string flash = state + "/oskory/sensor-flash.txt";
  std::ofstream(flash, std::ios::app) << "slot 99 0 2 zz\n";
  std::ifstream in(flash);
  const std::string damaged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProgramRun refused = Kvamoc("list");
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Says(refused, "sensor-flash.txt: cannot read the line")) << refused.output;
  std::ifstream again(flash);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), damaged)
      << "the file is not replaced";
}

TEST_F(FrontEndTest, UsageErrors) {
  struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"frobnicate", "no verb"},
      {"enroll", "bad operands"},
      {"enroll 'bad name'", "bad operands"},
      {"enroll alice sixth-finger", "bad operands"},
      {"--edition ulvaren list", "no edition named"},
      {"identify", "identify needs the finger"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ProgramRun r = Kvamoc(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Says(r, c.says)) << r.output;
  }
}

}  // namespace
