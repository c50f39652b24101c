// The front end end to end: enrolment in one process, identification in another, deletion, and
// the state directory that lets them agree; runs at once on one state directory, which take turns
// and lose nothing; a state file the program cannot read is reported and left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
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
  bool killed = false;  // ended by SIGKILL
  std::string out;
  std::string err;
};

// Where a run's stdout goes: a pipe the test reads, a full device, or nowhere (closed).
enum class Output { Pipe, Full, Closed };

// One run of the program in a process of its own, its stdout and stderr read separately.
class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments, Output output = Output::Pipe) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (output == Output::Full) {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        close(full);
      } else if (output == Output::Closed) {
        close(1);
      }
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
    run_.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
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

// A small tmpfs mounted at `at` for one test, unmounted when it ends.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* size) : at_(at) {
    std::filesystem::create_directory(at_);
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Takes all of the disk's space but `left` bytes (as the file system counts its free space).
  bool leave(uint64_t left) const {
    struct statvfs disk = {};
    if (statvfs(at_.c_str(), &disk) != 0) return false;
    const uint64_t free = uint64_t{disk.f_bavail} * disk.f_frsize;
    if (free < left) return false;
    std::ofstream out(filler(), std::ios::binary | std::ios::app);
    const std::string block(free - left, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return static_cast<bool>(out);
  }
  // Gives the space back.
  void makeRoom() const { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return at_ + "/filler"; }
  std::string at_;
  bool mounted_ = false;
};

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
  ProgramRun Kvamoc(const std::string& arguments, Output output = Output::Pipe) {
    return Child(Command(arguments), output).finish();
  }
  // A run killed (SIGKILL) as soon as it has printed a line holding `line`.
  ProgramRun KilledOn(const std::string& arguments, const std::string& line) {
    Child child(Command(arguments));
    const bool seen = child.waitForLine(line);
    if (seen) kill(child.pid(), SIGKILL);
    ProgramRun run = child.finish();
    EXPECT_TRUE(seen) << arguments << " never said \"" << line << "\"\n" << Describe(run);
    return run;
  }
  // The template slots an edition's flash file holds.
  size_t FlashSlots(const std::string& edition = "oskory") const {
    std::istringstream lines(ReadFile(state + "/" + edition + "/sensor-flash.txt"));
    size_t slots = 0;
    for (std::string line; std::getline(lines, line);) slots += line.rfind("slot ", 0) == 0 ? 1 : 0;
    return slots;
  }
  // An edition's template database file.
  std::string DatabaseFile(const std::string& edition = "oskory") const {
    return state + "/" + edition + "/C/Windows/System32/WinBioDatabase/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT";
  }
  // The files below the state directory whose names end with `suffix` or start with `prefix`.
  std::vector<std::string> FilesNamed(const std::string& suffix, const std::string& prefix) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state, ec)) {
      const std::string name = entry.path().filename().string();
      const bool suffixed = !suffix.empty() && name.size() >= suffix.size() &&
                            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (suffixed || name.rfind(prefix, 0) == 0)
        found.push_back(entry.path().string());
    }
    return found;
  }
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
      {"a slot named twice", "oskory/sensor-flash.txt",
       [](const std::string& t) {
         // Bob's template written again under alice's slot number.
         const size_t first = t.find("\nslot ") + 1, second = t.find("\nslot ", first) + 1;
         const std::string firstSlot = t.substr(first, t.find(' ', first + 5) - first);
         std::string copy = t.substr(second, t.find('\n', second) + 1 - second);
         copy.replace(0, copy.find(' ', 5), firstSlot);
         return t.substr(0, second) + copy + t.substr(second);
       },
       "is named twice"},
      {"the names emptied", "accounts.txt", [](const std::string&) { return std::string(); },
       "accounts.txt has no header line"},
      {"the names without header and end", "accounts.txt",
       [](const std::string& t) {
         const std::string body = t.substr(t.find('\n') + 1);
         return body.substr(0, body.rfind("end\n"));
       },
       "accounts.txt has no header line"},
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

// A database file the stack would read as empty (empty, too short, without the database's mark)
// or refuses as damaged (cut short, a header longer than the file), beside a sensor that holds
// fingers: every verb is refused before the stack opens it, and the file and the sensor's flash
// stay byte for byte as they were, on every edition.
TEST_F(FrontEndTest, ADamagedDatabaseBesideEnrolledFingersIsRefusedAndBothAreKept) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  const std::string database = DatabaseFile(), flash = state + "/oskory/sensor-flash.txt";
  const std::string whole = ReadFile(database), flashBefore = ReadFile(flash);
  ASSERT_EQ(whole.size(), 29u + 2 * 1024) << "a header and two records";
  std::string longHeader = whole;
  longHeader[7] = '\xFF';  // the header's length, 16 bits: 0xFFFF
  longHeader[8] = '\xFF';
  const struct {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "it is empty (0 bytes); the sensor holds 2 templates that opening it would delete"},
      {"shorter than a header", whole.substr(0, 5), "it holds only 5 bytes, fewer than the 9 bytes"},
      {"a wrong mark", "PK\x03\x04" + whole.substr(4),
       "it does not begin with the database's mark 70 80 68 66 (it begins 50 4B 03 04)"},
      {"cut in half", whole.substr(0, whole.size() / 2), "is damaged: it is cut short: its header counts 2 records"},
      {"a header longer than the file", longHeader,
       "is damaged: its header says the header is 65535 bytes long, but the file holds only 2077 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(database, c.bytes);
    for (const char* verb : {"list", "enroll carol left-ring-finger", "delete alice", "identify alice"}) {
      ProgramRun refused = Kvamoc(verb);
      EXPECT_EQ(refused.status, 2) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, "the template database " + database)) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, c.says)) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, "the file and the sensor's flash are left as they are")) << Describe(refused);
      EXPECT_FALSE(Says(refused.out, "No fingers are enrolled")) << Describe(refused);
      EXPECT_EQ(ReadFile(database), c.bytes) << verb << ": the file is kept byte for byte";
      EXPECT_EQ(ReadFile(flash), flashBefore) << verb << ": no template left the sensor";
    }
  }
  // The other editions refuse it the same way.
  for (const char* edition : {"tarnwick", "corvanta", "morvistane"}) {
    SCOPED_TRACE(edition);
    const std::string other = std::string("--edition ") + edition + " ";
    ASSERT_EQ(Kvamoc(other + "enroll alice").status, 0);
    const std::string otherFlash = ReadFile(state + "/" + edition + "/sensor-flash.txt");
    WriteFile(DatabaseFile(edition), "");
    ProgramRun refused = Kvamoc(other + "list");
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, "it is empty (0 bytes); the sensor holds 1 template that")) << Describe(refused);
    EXPECT_EQ(ReadFile(DatabaseFile(edition)), "");
    EXPECT_EQ(ReadFile(state + "/" + edition + "/sensor-flash.txt"), otherFlash);
  }

  // With the file put back, nothing was lost.
  WriteFile(database, whole);
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "2 fingers enrolled on oskory")) << Describe(listed);
  // A file read as empty beside a sensor without templates loses nothing: it is written anew.
  ASSERT_EQ(Kvamoc("delete alice").status, 0);
  ASSERT_EQ(Kvamoc("delete bob").status, 0);
  WriteFile(database, "");
  ProgramRun empty = Kvamoc("list");
  EXPECT_EQ(empty.status, 0) << Describe(empty);
  EXPECT_TRUE(Says(empty.out, "No fingers are enrolled on oskory.")) << Describe(empty);
  EXPECT_EQ(ReadFile(database).size(), 29u) << "an empty database's header";
}

// State files that are directories, or read-only, and a state directory too deep for the
// database's path: each refused up front, named in words, and left as it was.
TEST_F(FrontEndTest, OddStateFilesAreNamedForWhatTheyAre) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string flash = state + "/oskory/sensor-flash.txt";
  const std::vector<std::pair<std::string, const char*>> files = {
      {flash, "sensor's flash file"},
      {state + "/accounts.txt", "account names file"},
      {state + "/oskory/registry.txt", "registry file"},
      {DatabaseFile(), "database file"},
  };
  for (const auto& [file, name] : files) {
    SCOPED_TRACE(file);
    const std::string kept = ReadFile(file), flashBefore = ReadFile(flash);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    for (const char* verb : {"enroll bob left-thumb", "list"}) {
      ProgramRun refused = Kvamoc(verb);
      EXPECT_EQ(refused.status, 2) << verb << "\n" << Describe(refused);
      EXPECT_TRUE(Says(refused.err, std::string("the ") + name + " " + file + " is not writable (0x80070005)"))
          << verb << "\n" << Describe(refused);
      EXPECT_FALSE(Says(refused.out, "Enrolled")) << Describe(refused);
      EXPECT_EQ(ReadFile(file), kept) << "not replaced";
      EXPECT_EQ(ReadFile(flash), flashBefore);
    }
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    std::filesystem::rename(file, file + ".aside");
    ASSERT_TRUE(std::filesystem::create_directory(file));
    ProgramRun refused = Kvamoc("list");
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, file + " is a directory, not a file")) << Describe(refused);
    EXPECT_TRUE(std::filesystem::is_directory(file)) << "kept";
    std::filesystem::remove(file);
    std::filesystem::rename(file + ".aside", file);
  }
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "1 finger enrolled on oskory")) << Describe(listed);

  // A state directory deep enough that the database's path passes the system's limit, though the
  // directory itself can be made.
  std::string deep = root;
  while (deep.size() < PATH_MAX - 80) deep += "/" + std::string(std::min<size_t>(200, PATH_MAX - 80 - deep.size()), 'd');
  state = deep;
  ProgramRun tooDeep = Kvamoc("enroll alice");
  EXPECT_EQ(tooDeep.status, 2) << Describe(tooDeep);
  EXPECT_TRUE(Says(tooDeep.err, "more than the system allows in a path (" + std::to_string(PATH_MAX - 1) + ")"))
      << Describe(tooDeep);
  EXPECT_FALSE(Says(tooDeep.out, "Enrolled")) << Describe(tooDeep);
}

// The demo makes its state directory afresh, and removes only one it made (marked) or an empty
// one: someone's folder, a file or a link at its path is refused, and nothing is removed.
TEST_F(FrontEndTest, TheDemoRemovesOnlyAStateDirectoryItMade) {
  const std::string demo = state + "/demo";
  const std::string chapter = demo + "/thesis/chapter1.txt";
  std::filesystem::create_directories(demo + "/thesis");
  WriteFile(chapter, "It was a dark and stormy night.\n");
  const std::string elsewhere = root + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  WriteFile(elsewhere + "/notes.txt", "keep\n");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"someone's folder", [] {}},
      {"a file",
       [&] {
         std::filesystem::rename(demo, root + "/folder");
         WriteFile(demo, "mine\n");
       }},
      {"a link to a folder",
       [&] {
         std::filesystem::remove(demo);
         std::filesystem::create_directory_symlink(elsewhere, demo);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    ProgramRun refused = Kvamoc("demo");
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, demo)) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, "was not made by the demo")) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, "nothing is removed")) << Describe(refused);
  }
  EXPECT_EQ(ReadFile(root + "/folder/thesis/chapter1.txt"), "It was a dark and stormy night.\n");
  EXPECT_EQ(ReadFile(elsewhere + "/notes.txt"), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(demo));

  // An empty folder is taken; the next run removes what the demo made and makes it afresh. The
  // demo runs in real time: whether each of its steps holds on a busy machine is not asked here,
  // only that it ran to its end in the folder it made.
  auto ranToTheEnd = [](const ProgramRun& r) {
    return (r.status == 0 || r.status == 1) && Says(r.out, "Shown: the four driver editions");
  };
  std::filesystem::remove(demo);
  std::filesystem::create_directory(demo);
  ProgramRun shown = Kvamoc("demo");
  EXPECT_TRUE(ranToTheEnd(shown)) << Describe(shown);
  EXPECT_TRUE(std::filesystem::exists(demo + "/oskory/sensor-flash.txt"));
  WriteFile(demo + "/left-by-the-last-demo", "");
  ProgramRun again = Kvamoc("demo");
  EXPECT_TRUE(ranToTheEnd(again)) << Describe(again);
  EXPECT_FALSE(std::filesystem::exists(demo + "/left-by-the-last-demo")) << "made afresh";
  EXPECT_TRUE(std::filesystem::exists(demo + "/oskory/sensor-flash.txt"));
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
      // An option's value is never another option.
      {"list --edition --touch x", "the option --edition needs an edition name"},
      {"--touch --state x identify", "the option --touch needs"},
      {"--edition tarnwick demo", "demo runs every edition with fingers of its own: it takes no --edition"},
      {"--touch alice/left-thumb demo", "it takes no --touch"},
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
  for (const char* help : {"--help", "list --help", "enroll alice --help", "-h frobnicate", "--bogus --help",
                           "--state --help list", "list --edition --help"}) {
    SCOPED_TRACE(help);
    ProgramRun r = Kvamoc(help);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Says(r.out, "usage: kvamoc")) << Describe(r);
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_FALSE(std::filesystem::exists("--help")) << "no state directory is named after an option";
}

// What a run reports is saved before it says so: a run killed right on its "Enrolled" or "Deleted"
// line keeps exactly that, as the next runs' list and identify and the sensor's flash file show.
TEST_F(FrontEndTest, KillsOnTheEnrolledAndDeletedLinesKeepWhatWasReported) {
  const std::vector<std::string> users = {"ann", "ben", "cai", "dee", "eve"};
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(users[i]);
    KilledOn("enroll " + users[i] + " left-thumb", "Enrolled " + users[i] + "'s left-thumb.");
    EXPECT_EQ(FlashSlots(), i + 1) << "the sensor's flash holds the template";
    ProgramRun listed = Kvamoc("list");
    EXPECT_TRUE(Says(listed.out, std::to_string(i + 1) + " finger")) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, users[i] + " (S-1-5-21-")) << "listed under its name\n" << Describe(listed);
  }
  for (const std::string& user : users) {
    ProgramRun identified = Kvamoc("identify " + user + " left-thumb");
    EXPECT_TRUE(Says(identified.out, "identify: " + user + "'s left-thumb")) << Describe(identified);
  }
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(users[i]);
    KilledOn("delete " + users[i], "Deleted " + users[i] + "'s fingers");
    EXPECT_EQ(FlashSlots(), users.size() - i - 1) << "the template is gone from the sensor's flash";
    ProgramRun gone = Kvamoc("identify " + users[i] + " left-thumb");
    EXPECT_EQ(gone.status, 1) << Describe(gone);
    EXPECT_TRUE(Says(gone.out, "identify: no enrolled finger matches")) << Describe(gone);
  }
  EXPECT_TRUE(Says(Kvamoc("list").out, "No fingers are enrolled on oskory."));
}

// A template without its record is deleted from the sensor when the database is reconciled with
// it, whichever verb opens it: the sensor's flash file loses it then, not at a later save.
TEST_F(FrontEndTest, AReconciliationsDeletionIsWrittenToTheFlash) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string flash = state + "/oskory/sensor-flash.txt";
  const std::string withAlice = ReadFile(flash);
  ASSERT_EQ(Kvamoc("delete alice").status, 0);
  WriteFile(flash, withAlice);  // the template comes back without its record
  ASSERT_EQ(FlashSlots(), 1u);
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "No fingers are enrolled on oskory.")) << Describe(listed);
  EXPECT_EQ(FlashSlots(), 0u) << "the reconciliation's deletion is on the flash";
  EXPECT_EQ(Kvamoc("identify alice").status, 1);
}

// An enrolment saves the name, then the sensor's flash, then the database (then the registry when
// it changed): killed after any of them, the finger never stays without its name.
TEST_F(FrontEndTest, AKillBetweenAnyTwoSavesOfAnEnrolmentKeepsTheNameWithTheFinger) {
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  const std::string before = root + "/before";
  std::filesystem::copy(state, before, std::filesystem::copy_options::recursive);
  bool completed = false;
  for (int saves = 1; saves <= 8 && !completed; ++saves) {
    SCOPED_TRACE("killed after save " + std::to_string(saves));
    std::filesystem::remove_all(state);
    std::filesystem::copy(before, state, std::filesystem::copy_options::recursive);
    setenv("KVAMOC_TEST_KILL_AFTER_SAVES", std::to_string(saves).c_str(), 1);
    ProgramRun enrolled = Kvamoc("enroll alice");
    unsetenv("KVAMOC_TEST_KILL_AFTER_SAVES");
    completed = !enrolled.killed;
    if (completed) {
      EXPECT_EQ(enrolled.status, 0) << Describe(enrolled);
    }
    ProgramRun listed = Kvamoc("list");
    EXPECT_EQ(listed.status, 0) << Describe(listed);
    EXPECT_FALSE(Says(listed.out, ": S-1-5-21-")) << "a finger without its name\n" << Describe(listed);
    const bool kept = Says(listed.out, "alice (S-1-5-21-");
    EXPECT_EQ(FlashSlots(), kept ? 2u : 1u) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, "bob (S-1-5-21-")) << Describe(listed);
    // Whatever was kept, the finger can be enrolled under the name (again) or is there already.
    ProgramRun again = Kvamoc("enroll alice");
    EXPECT_EQ(again.status, 0) << Describe(again);
    EXPECT_TRUE(Says(again.out, kept ? "alice's right-index-finger was enrolled already: nothing changed."
                                     : "Enrolled alice's right-index-finger"))
        << Describe(again);
  }
  EXPECT_TRUE(completed) << "the enrolment never finished";
}

// The sensor writes its flash before it answers: a flash that cannot be written fails the commit
// or the deletion, and the run says so and what stays, instead of reporting it done.
TEST_F(FrontEndTest, AFlashThatCannotBeWrittenFailsTheChangeAndSaysWhatStays) {
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  const std::string blocked = state + "/oskory/sensor-flash.txt.new";
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  ProgramRun enrolled = Kvamoc("enroll carol left-ring-finger");
  EXPECT_EQ(enrolled.status, 2) << Describe(enrolled);
  EXPECT_FALSE(Says(enrolled.out, "Enrolled")) << Describe(enrolled);
  EXPECT_TRUE(Says(enrolled.err, "the enrolment of carol's left-ring-finger was not saved: the sensor could not "
                                 "write its flash"))
      << Describe(enrolled);
  EXPECT_TRUE(Says(enrolled.err, "kept: carol's name; not kept: the finger")) << Describe(enrolled);
  ProgramRun deleted = Kvamoc("delete bob");
  EXPECT_EQ(deleted.status, 2) << Describe(deleted);
  EXPECT_FALSE(Says(deleted.out, "Deleted")) << Describe(deleted);
  EXPECT_TRUE(Says(deleted.err, "nothing was deleted: bob's fingers stay enrolled")) << Describe(deleted);

  std::filesystem::remove(blocked);
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "1 finger enrolled on oskory")) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "bob (S-1-5-21-")) << Describe(listed);
  EXPECT_EQ(Kvamoc("enroll carol left-ring-finger").status, 0);
  EXPECT_TRUE(Says(Kvamoc("list").out, "carol (S-1-5-21-"));
}

// A full file system is named as such, not taken for a damaged database, and loses nothing.
TEST_F(FrontEndTest, AFullFileSystemIsNamedAndLosesNothing) {
  const std::string disk = root + "/disk";
  SmallDisk small(disk, "512k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  state = disk + "/state";
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  ASSERT_TRUE(small.leave(0)) << "the rest of the space is taken";
  for (const char* verb : {"list", "enroll bob left-thumb", "delete alice"}) {
    SCOPED_TRACE(verb);
    ProgramRun failed = Kvamoc(verb);
    EXPECT_EQ(failed.status, 2) << Describe(failed);
    EXPECT_TRUE(Says(failed.err, "no space is left on the file system")) << Describe(failed);
    EXPECT_TRUE(Says(failed.err, "0x8")) << "the stack's code is given too\n" << Describe(failed);
    EXPECT_FALSE(Says(failed.err, "damaged")) << Describe(failed);
    EXPECT_FALSE(Says(failed.out, "Enrolled")) << Describe(failed);
    EXPECT_FALSE(Says(failed.out, "Deleted")) << Describe(failed);
  }
  small.makeRoom();
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);
  EXPECT_EQ(FilesNamed(".new", ".replaced-"), std::vector<std::string>()) << "nothing is left of the failed saves";
}

// A full disk at every free-space level, 1 KiB apart, from none to more than an enrolment and a
// deletion save (each state file is written whole beside itself; the enrolment takes the database
// past a page of the file system): each save that fails names the full disk, never a damaged
// database; what a run reported done is kept and what it reported not kept is not; nothing is
// left of the failed saves; and the next run on a disk with room works.
TEST_F(FrontEndTest, AFullDiskAtEveryFreeSpaceLevelIsNamedAndLosesNothing) {
  const std::string disk = root + "/disk";
  SmallDisk small(disk, "256k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno) << "): the sweep needs one";
  setenv("KVA_TRACE", "off", 1);  // the traces would take the disk's space as the runs go
  state = disk + "/state";
  for (const char* enrol : {"enroll alice", "enroll bob left-thumb", "enroll carol left-ring-finger"})
    ASSERT_EQ(Kvamoc(enrol).status, 0) << enrol;
  ASSERT_EQ(ReadFile(DatabaseFile()).size(), 29u + 3 * 1024) << "a fourth record takes the database past 4 KiB";
  const std::string before = root + "/before";
  std::filesystem::copy(state, before, std::filesystem::copy_options::recursive);

  // A run that saves either did its work or failed naming the full disk.
  auto savedOrFull = [&](const ProgramRun& r, const std::string& done) {
    if (r.status == 0) {
      EXPECT_TRUE(Says(r.out, done)) << Describe(r);
    } else {
      EXPECT_EQ(r.status, 2) << Describe(r);
      EXPECT_TRUE(Says(r.err, "no space is left on the file system")) << Describe(r);
      EXPECT_FALSE(Says(r.err, "damaged")) << Describe(r);
      EXPECT_FALSE(Says(r.out, done)) << Describe(r);
    }
    return r.status == 0;
  };
  constexpr uint64_t kMostFree = 16 * 1024;  // past every save of both verbs: both are done there
  bool someFailed = false;
  for (uint64_t left = 0; left <= kMostFree; left += 1024) {
    SCOPED_TRACE(std::to_string(left / 1024) + " KiB left");
    std::filesystem::remove_all(state);
    small.makeRoom();
    std::filesystem::copy(before, state, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(small.leave(left));
    const bool enrolled = savedOrFull(Kvamoc("enroll dave right-thumb"), "Enrolled dave's right-thumb.");
    ProgramRun deletion = Kvamoc("delete alice");
    const bool deleted = savedOrFull(deletion, "Deleted alice's fingers");
    someFailed = someFailed || !enrolled || !deleted;
    if (left == kMostFree) {
      EXPECT_TRUE(enrolled && deleted) << "the sweep ends on a disk with room for both";
    }

    small.makeRoom();
    ProgramRun listed = Kvamoc("list");
    ASSERT_EQ(listed.status, 0) << Describe(listed);
    EXPECT_EQ(Says(listed.out, "dave (S-1-5-21-"), enrolled) << "kept exactly when reported\n" << Describe(listed);
    // A deletion that failed after the sensor dropped the template says so; the record goes then.
    const bool aliceMayGo = deleted || Says(deletion.err, "were deleted from the sensor");
    EXPECT_EQ(Says(listed.out, "alice (S-1-5-21-"), !aliceMayGo) << Describe(deletion) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, "bob (S-1-5-21-")) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, "carol (S-1-5-21-")) << Describe(listed);
    EXPECT_EQ(FlashSlots(), 2u + (enrolled ? 1 : 0) + (aliceMayGo ? 0 : 1)) << "the sensor agrees with the list";
    EXPECT_EQ(FilesNamed(".new", ".replaced-"), std::vector<std::string>()) << "nothing is left of the failed saves";
    EXPECT_FALSE(std::filesystem::exists(state + "/oskory/C/Windows/System32/WinBioDatabase/.kvamoc-probe"));
  }
  EXPECT_TRUE(someFailed) << "the sweep starts on a full disk";
}

TEST_F(FrontEndTest, LeftoversOfFailedSavesAreRemovedByTheNextRun) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = state + "/oskory/C/Windows/System32/WinBioDatabase";
  std::vector<std::string> leftovers = {state + "/accounts.txt.new", state + "/oskory/registry.txt.new",
                                        state + "/oskory/sensor-flash.txt.new", state + "/oskory/.replaced-1",
                                        state + "/oskory/.replaced-7"};
  for (const auto& entry : std::filesystem::directory_iterator(database))
    leftovers.push_back(entry.path().string() + ".new");
  for (const std::string& file : leftovers) WriteFile(file, "half written");
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << Describe(listed);
  EXPECT_EQ(FilesNamed(".new", ".replaced-"), std::vector<std::string>());
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);
}

// Bytes of a state file that reach the terminal are escaped: a hand-edited file cannot retitle or
// clear it.
TEST_F(FrontEndTest, ControlBytesOfAStateFileAreEscaped) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x9b";
  const struct {
    const char* file;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"accounts.txt", [&](const std::string& t) { return std::string(t).insert(t.find('\n') + 1, hostile + "\n"); }},
      {"oskory/sensor-flash.txt",
       [&](const std::string& t) { return std::string(t).insert(t.find("mode"), hostile + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = state + "/" + c.file;
    const std::string whole = ReadFile(file);
    WriteFile(file, c.damage(whole));
    ProgramRun refused = Kvamoc("list");
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_TRUE(Says(refused.err, "\\x1B]0;owned\\x07\\x1B[2J\\x9B")) << Describe(refused);
    for (char c : refused.out + refused.err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << Describe(refused);
    WriteFile(file, whole);
  }
}

TEST_F(FrontEndTest, AnOutputThatCannotBeWrittenFailsTheRun) {
  for (const char* arguments : {"list", "--help"}) {
    SCOPED_TRACE(arguments);
    ProgramRun full = Kvamoc(arguments, Output::Full);
    EXPECT_EQ(full.status, 2) << Describe(full);
    EXPECT_TRUE(Says(full.err, "the output could not be written: no space is left")) << Describe(full);
    ProgramRun closed = Kvamoc(arguments, Output::Closed);
    EXPECT_EQ(closed.status, 2) << Describe(closed);
    EXPECT_TRUE(Says(closed.err, "the standard output is closed")) << Describe(closed);
  }
}

// Each run's traces are added to trace.log; past its bound it is set aside as trace.log.1, so the
// two stay bounded however many runs there are.
TEST_F(FrontEndTest, TheTraceFileStaysBounded) {
  constexpr uintmax_t kLimit = 256 * 1024;
  constexpr uintmax_t kOneRun = 128 * 1024;  // far more than a verb's traces
  auto size = [&](const std::string& name) {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(state + "/" + name, ec);
    return ec ? 0 : n;
  };
  bool setAside = false;
  // Fifty runs, five at a time (they take turns on the state directory, each growing the file).
  for (int batch = 0; batch < 10; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    for (const ProgramRun& listed : AtOnce(std::vector<std::string>(5, "list")))
      ASSERT_EQ(listed.status, 0) << Describe(listed);
    EXPECT_LE(size("trace.log"), kLimit + kOneRun);
    EXPECT_LE(size("trace.log.1"), kLimit + kOneRun);
    setAside = setAside || size("trace.log.1") > 0;
    // A run's traces start in the file it begins with: the newest run is always in trace.log.
    const std::string trace = ReadFile(state + "/trace.log");
    EXPECT_EQ(trace.rfind("== ", 0), 0u) << "the file starts with a run's line";
  }
  EXPECT_TRUE(setAside) << "fifty runs fill more than the bound: the older traces were set aside";
  EXPECT_EQ(FilesNamed("", "trace.log").size(), 2u) << "trace.log and trace.log.1 only";
}

}  // namespace
