// The front end end to end: enrolment in one process, identification in another, deletion, and
// the state directory that lets them agree; runs at once on one state directory, which take turns
// and lose nothing; a state file the program cannot read is reported and left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ProgramRun {
  int status = -1;  // the exit status
  std::string out;
  std::string err;
};

// One run of the program in a process of its own, its stdout and stderr read separately.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      kill(pid_, SIGCONT);
      finish();
    }
  }
  pid_t pid() const { return pid_; }
  // Reads stdout (or stderr) until a line holds `text`; false at the end of the output.
  bool waitForLine(const std::string& text, bool fromStderr = false) {
    char line[4096];
    while (std::fgets(line, sizeof line, fromStderr ? err_ : out_) != nullptr) {
      (fromStderr ? run_.err : run_.out) += line;
      if (std::string(line).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The rest of the output and the exit status.
  ProgramRun finish() {
    if (pid_ <= 0) return run_;
    run_.out += readAll(out_);
    run_.err += readAll(err_);
    std::fclose(out_);
    std::fclose(err_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run_;
  }

 private:
  static std::string readAll(FILE* f) {
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    return text;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  ProgramRun run_;
};

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string Describe(const ProgramRun& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KVA_TRACE");
    unsetenv("KVAMOC_STATE");
    char pattern[] = "/tmp/kvamoc-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    state = root + "/state";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::vector<std::string> Command(const std::string& arguments) const {
    std::vector<std::string> argv = runAs;
    for (const char* a : {KVAMOC_PROGRAM, "--state"}) argv.push_back(a);
    argv.push_back(state);
    std::istringstream words(arguments);
    for (std::string w; words >> w;) argv.push_back(w);
    return argv;
  }
  // One run of the program with the shared state directory.
  ProgramRun Kvamoc(const std::string& arguments) { return Child(Command(arguments)).finish(); }
  // Runs of the program at once, each with its own arguments.
  std::vector<ProgramRun> AtOnce(const std::vector<std::string>& runs) {
    std::vector<std::unique_ptr<Child>> children;
    for (const std::string& r : runs) children.push_back(std::make_unique<Child>(Command(r)));
    std::vector<ProgramRun> results;
    for (auto& c : children) results.push_back(c->finish());
    return results;
  }
  static bool Says(const std::string& output, const std::string& text) {
    return output.find(text) != std::string::npos;
  }
  // Whether a run holds the state directory's lock now.
  bool Locked() const {
    int fd = open((state + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  }

  std::string root;
  std::string state;
  std::vector<std::string> runAs;  // what the program's runs are started through
};

TEST_F(FrontEndTest, EnrolInOneProcessIdentifyInAnother) {
  ProgramRun enrolled = Kvamoc("enroll alice");
  ASSERT_EQ(enrolled.status, 0) << Describe(enrolled);
  EXPECT_TRUE(Says(enrolled.out, "sample 3 of 5")) << Describe(enrolled);
  EXPECT_TRUE(Says(enrolled.out, "Enrolled alice's right-index-finger.")) << Describe(enrolled);

  ProgramRun identified = Kvamoc("identify alice right-index-finger");
  EXPECT_EQ(identified.status, 0) << Describe(identified);
  EXPECT_TRUE(Says(identified.out, "identify: alice's right-index-finger")) << Describe(identified);
  ProgramRun verified = Kvamoc("verify alice");
  EXPECT_EQ(verified.status, 0) << Describe(verified);
  EXPECT_TRUE(Says(verified.out, "verify: match")) << Describe(verified);
  ProgramRun stranger = Kvamoc("--touch mallory/right-thumb identify");
  EXPECT_EQ(stranger.status, 1) << Describe(stranger);
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);

  ProgramRun deleted = Kvamoc("delete alice");
  EXPECT_EQ(deleted.status, 0) << Describe(deleted);
  ProgramRun gone = Kvamoc("identify alice right-index-finger");
  EXPECT_EQ(gone.status, 1) << Describe(gone);
  EXPECT_TRUE(Says(gone.out, "identify: no enrolled finger matches")) << Describe(gone);
  EXPECT_TRUE(Says(Kvamoc("list").out, "No fingers are enrolled on oskory.")) << "nothing left";

  // Each run adds its traces to the trace file after a line naming the run.
  const std::string trace = ReadFile(state + "/trace.log");
  EXPECT_TRUE(Says(trace, ": kvamoc --state " + state + " enroll alice\n")) << "the first run's traces are kept";
  EXPECT_TRUE(Says(trace, ": kvamoc --state " + state + " list\n"));
}

TEST_F(FrontEndTest, EditionsKeepTheirOwnSensors) {
  ASSERT_EQ(Kvamoc("--edition corvanta enroll bob left-thumb").status, 0);
  EXPECT_EQ(Kvamoc("--edition corvanta identify bob left-thumb").status, 0);
  ProgramRun other = Kvamoc("--edition tarnwick identify bob left-thumb");
  EXPECT_EQ(other.status, 1) << "the Tarnwick sensor never saw bob: " << Describe(other);
  ProgramRun duplicate = Kvamoc("--edition corvanta --touch bob/left-thumb enroll carol");
  EXPECT_EQ(duplicate.status, 1) << Describe(duplicate);
  EXPECT_TRUE(Says(duplicate.out, "already enrolled as bob's left-thumb")) << Describe(duplicate);
}

// The same finger enrolled again for the same person is done with nothing to do; as another of
// that person's fingers it is refused.
TEST_F(FrontEndTest, AFingerEnrolledAgainAsAskedChangesNothing) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  ProgramRun again = Kvamoc("enroll alice");
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(Says(again.out, "alice's right-index-finger was enrolled already: nothing changed.")) << Describe(again);
  EXPECT_FALSE(Says(again.out, "Enrolled alice")) << Describe(again);
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "1 finger enrolled on oskory")) << Describe(listed);

  ProgramRun otherFinger = Kvamoc("--touch alice/right-index-finger enroll alice left-thumb");
  EXPECT_EQ(otherFinger.status, 1) << Describe(otherFinger);
  EXPECT_TRUE(Says(otherFinger.out, "already enrolled as alice's right-index-finger")) << Describe(otherFinger);
}

TEST_F(FrontEndTest, TwoEnrolmentsAtOnceAreBothKept) {
  std::vector<ProgramRun> runs = AtOnce({"enroll alice", "enroll bob left-thumb"});
  for (const ProgramRun& r : runs) ASSERT_EQ(r.status, 0) << Describe(r);
  ProgramRun alice = Kvamoc("identify alice");
  EXPECT_TRUE(Says(alice.out, "identify: alice's right-index-finger")) << Describe(alice);
  ProgramRun bob = Kvamoc("identify bob left-thumb");
  EXPECT_TRUE(Says(bob.out, "identify: bob's left-thumb")) << Describe(bob);
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "2 fingers enrolled on oskory")) << Describe(listed);
}

TEST_F(FrontEndTest, AReaderStoppedMidwayDoesNotUndoAnEnrolment) {
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  // The reader is stopped while it holds its turn: after it took the lock, before it is done.
  std::unique_ptr<Child> stopped;
  for (int attempt = 0; attempt < 5 && stopped == nullptr; ++attempt) {
    auto reader = std::make_unique<Child>(Command("identify bob left-thumb"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Locked() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(kill(reader->pid(), SIGSTOP), 0);
    if (Locked()) {
      stopped = std::move(reader);
    } else {  // it was done before it could be stopped: start another
      kill(reader->pid(), SIGCONT);
      reader->finish();
    }
  }
  ASSERT_NE(stopped, nullptr) << "no reader was stopped in the middle of its run";
  Child& reader = *stopped;
  Child enrolment(Command("enroll alice"));
  // The enrolment waits for its turn and says so; the stopped reader is then let go.
  ASSERT_TRUE(enrolment.waitForLine("waiting for another run on " + state + " to finish", true));
  EXPECT_FALSE(Says(ReadFile(state + "/trace.log"), "enroll alice")) << "the enrolment started out of turn";
  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
  ProgramRun read = reader.finish();
  ProgramRun enrolled = enrolment.finish();
  EXPECT_EQ(read.status, 0) << Describe(read);
  EXPECT_TRUE(Says(read.out, "identify: bob's left-thumb")) << Describe(read);
  ASSERT_EQ(enrolled.status, 0) << Describe(enrolled);

  ProgramRun alice = Kvamoc("identify alice");
  EXPECT_EQ(alice.status, 0) << Describe(alice);
  EXPECT_TRUE(Says(alice.out, "identify: alice's right-index-finger")) << Describe(alice);
  EXPECT_TRUE(Says(Kvamoc("list").out, "2 fingers enrolled on oskory"));
}

TEST_F(FrontEndTest, SixListsAtOnceAllSucceed) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  std::vector<ProgramRun> runs = AtOnce(std::vector<std::string>(6, "list"));
  for (const ProgramRun& r : runs) {
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Says(r.out, "alice (S-1-5-21-")) << Describe(r);
    // They take turns: the only words on stderr are a wait's.
    const std::string waiting = "kvamoc: waiting for another run on " + state + " to finish...\n";
    EXPECT_TRUE(r.err.empty() || r.err == waiting) << Describe(r);
  }
}

TEST_F(FrontEndTest, VerbsThatOnlyReadSaveNothing) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::vector<std::string> files = {state + "/accounts.txt", state + "/oskory/registry.txt",
                                          state + "/oskory/sensor-flash.txt"};
  auto identities = [&] {
    std::vector<std::pair<ino_t, std::string>> out;
    for (const std::string& f : files) {
      struct stat s = {};
      EXPECT_EQ(stat(f.c_str(), &s), 0) << f;
      out.emplace_back(s.st_ino, ReadFile(f));
    }
    return out;
  };
  const auto before = identities();
  for (const char* verb : {"list", "identify alice", "verify alice", "--touch mallory/left-thumb identify"}) {
    SCOPED_TRACE(verb);
    Kvamoc(verb);
    EXPECT_EQ(identities(), before) << "no state file is replaced";
  }
  ASSERT_EQ(Kvamoc("delete alice").status, 0);
  EXPECT_NE(identities(), before) << "a verb that writes replaces the files whole";
  for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f + ".new")) << f;
}

TEST_F(FrontEndTest, ADamagedStateFileIsReportedAndKept) {
  struct Damage {
    const char* what;
    const char* file;  // below the state directory
    std::function<std::string(const std::string&)> damage;
    const char* says;
  };
  auto cutInHalf = [](const std::string& text) { return text.substr(0, text.size() / 2); };
  auto lastLineLost = [](const std::string& text) {
    return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
  };
  const Damage cases[] = {
      {"a bad flash line", "oskory/sensor-flash.txt",
       [](const std::string& t) { return std::string(t).insert(t.find("mode"), "slot 99 0 2 zz\n"); },
       "sensor-flash.txt: cannot read the line \"slot 99 0 2 zz\""},
      {"the flash cut in half", "oskory/sensor-flash.txt", cutInHalf, "sensor-flash.txt is cut short"},
      {"the flash's last line lost", "oskory/sensor-flash.txt", lastLineLost, "sensor-flash.txt is cut short"},
      {"the registry cut in half", "oskory/registry.txt", cutInHalf, "registry.txt: line"},
      {"the registry's last line lost", "oskory/registry.txt", lastLineLost, "registry.txt: cut short"},
      {"not a registry", "oskory/registry.txt", [](const std::string&) { return std::string("\n"); },
       "registry.txt: not a registry file"},
      {"a bad token among the names", "accounts.txt",
       [](const std::string& t) { return std::string(t).insert(t.find('\n') + 1, "S-1-5-21-1-2-3-1001\n"); },
       "accounts.txt, line 2: \"S-1-5-21-1-2-3-1001\" is not a SID"},
      {"the names cut in half", "accounts.txt", cutInHalf, "accounts.txt, line"},
      {"the names' last line lost", "accounts.txt", lastLineLost, "accounts.txt, line 3: cut short"},
  };
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = state + "/" + c.file;
    const std::string whole = ReadFile(file);
    const std::string damaged = c.damage(whole);
    WriteFile(file, damaged);
    for (const char* verb : {"list", "enroll carol left-ring-finger", "delete alice"}) {
      ProgramRun refused = Kvamoc(verb);
      EXPECT_EQ(refused.status, 2) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, c.says)) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, "the file is left as it is")) << Describe(refused);
      EXPECT_EQ(ReadFile(file), damaged) << verb << ": the file is not replaced";
    }
    WriteFile(file, whole);
  }
  // With every file mended, nothing was lost.
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "2 fingers enrolled on oskory")) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "bob (S-1-5-21-")) << Describe(listed);
}

TEST_F(FrontEndTest, AFolderTheStackCannotWriteIsNamed) {
  if (geteuid() == 0) {
    // The superuser writes any folder: the runs go as an ordinary user, who owns the directory.
    constexpr uid_t kNobody = 65534;
    if (access("/usr/bin/setpriv", X_OK) != 0 || chown(root.c_str(), kNobody, kNobody) != 0)
      GTEST_SKIP() << "no way to run as an ordinary user";
    runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = state + "/oskory/C/Windows/System32/WinBioDatabase";
  ASSERT_EQ(chmod(database.c_str(), 0555), 0);
  ProgramRun refused = Kvamoc("list");
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Says(refused.err, "the database folder " + database + " is not writable (0x80070005)"))
      << Describe(refused);
  ASSERT_EQ(chmod(database.c_str(), 0755), 0);
  EXPECT_EQ(Kvamoc("list").status, 0) << "nothing was changed";
}

TEST_F(FrontEndTest, UsageErrorsNameWhatWasWrong) {
  struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"frobnicate", "there is no verb \"frobnicate\""},
      {"--frob list", "there is no option \"--frob\""},
      {"enroll", "enroll needs a user name"},
      {"enroll bad/name", "\"bad/name\" is not a user name"},
      {"enroll alice sixth-finger", "\"sixth-finger\" is not a finger"},
      {"enroll alice left-thumb extra", "\"extra\" is one too many"},
      {"--edition ulvaren list", "there is no edition \"ulvaren\""},
      {"identify", "identify needs the finger"},
      {"list --touch", "the option --touch needs"},
      {"demo now", "demo takes no operands"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ProgramRun r = Kvamoc(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Says(r.err, c.says)) << Describe(r);
    EXPECT_TRUE(Says(r.err, "see kvamoc --help")) << Describe(r);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(state)) << "a mistaken command makes nothing";
  for (const char* help : {"--help", "list --help", "enroll alice --help", "-h frobnicate"}) {
    SCOPED_TRACE(help);
    ProgramRun r = Kvamoc(help);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Says(r.out, "usage: kvamoc")) << Describe(r);
  }
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
