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
#include <atomic>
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
#include <random>
#include <set>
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
  // The fingers (by subfactor) an edition's flash file in `directory` holds.
  static std::set<int> FlashFingers(const std::string& directory, const std::string& edition = "oskory") {
    std::istringstream lines(ReadFile(directory + "/" + edition + "/sensor-flash.txt"));
    std::set<int> fingers;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      int slot = -1, kind = -1, subFactor = -1;
      if (words >> word >> slot >> kind >> subFactor && word == "slot") fingers.insert(subFactor);
    }
    return fingers;
  }
  // The enrolments of alice's right index finger (subfactor 2) and bob's left thumb (6) that
  // `directory`'s oskory sensor lost, each checked to be named on the run's stderr with the reason.
  static std::set<std::string> RemovedAndNamed(const ProgramRun& r, const std::string& directory,
                                               const std::string& edition = "oskory") {
    static const std::pair<int, const char*> kEnrolled[] = {{2, "alice's right-index-finger (slot "},
                                                            {6, "bob's left-thumb (slot "}};
    const std::set<int> held = FlashFingers(directory, edition);
    std::set<std::string> removed;
    for (const auto& [subFactor, name] : kEnrolled) {
      if (held.count(subFactor) != 0) continue;
      removed.insert(name);
      EXPECT_TRUE(Says(r.err, name)) << "removed in silence: " << name << "\n" << Describe(r);
      EXPECT_TRUE(Says(r.err, "the template database has no record of")) << Describe(r);
    }
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << "ended by a signal\n" << Describe(r);
    return removed;
  }
  // Whether a run holds the lock of the state directory `directory` now.
  static bool LockedAt(const std::string& directory) {
    int fd = open((directory + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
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
  EXPECT_TRUE(std::filesystem::is_regular_file(demo + "/.lock")) << "the lock file of the folder is kept";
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
  // A folder that holds something is someone's: the run leaves it, and the flash cannot be written.
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  WriteFile(blocked + "/keep", "someone's\n");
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

  EXPECT_EQ(ReadFile(blocked + "/keep"), "someone's\n");
  std::filesystem::remove_all(blocked);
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
    // A deletion that failed lost nothing: the sensor kept the template (it could not save its
    // flash) and the database put back the record (by a rename of the file it kept aside, which
    // needs no space), so alice is still listed and her finger still enrolled.
    EXPECT_FALSE(Says(deletion.err, "were removed from the template database")) << Describe(deletion);
    EXPECT_FALSE(Says(deletion.err, "were deleted from the sensor")) << Describe(deletion);
    EXPECT_EQ(Says(listed.out, "alice (S-1-5-21-"), !deleted) << Describe(deletion) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, "bob (S-1-5-21-")) << Describe(listed);
    EXPECT_TRUE(Says(listed.out, "carol (S-1-5-21-")) << Describe(listed);
    EXPECT_EQ(FlashSlots(), 2u + (enrolled ? 1 : 0) + (deleted ? 0 : 1)) << "the sensor agrees with the list";
    EXPECT_EQ(FilesNamed(".new", ".replaced-"), std::vector<std::string>()) << "nothing is left of the failed saves";
    EXPECT_EQ(FilesNamed(".kpt", ".replaced-"), std::vector<std::string>()) << "nor of the file a delete kept aside";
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
  // The file a delete killed half-way kept aside.
  WriteFile(DatabaseFile() + ".kpt", "an earlier database");
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << Describe(listed);
  EXPECT_EQ(FilesNamed(".new", ".replaced-"), std::vector<std::string>());
  EXPECT_EQ(FilesNamed(".kpt", ".replaced-"), std::vector<std::string>());
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);
}

// The stack keeps only its main database aside, under that file's name followed by ".kpt": a file
// someone keeps in the database folder under another name (a copy of the database or of an older
// database file made by hand, "<name>.bak", anything of theirs ending ".DAT.kpt") is theirs, and no
// run removes it, whatever the verb.
TEST_F(FrontEndTest, OnlyTheStacksOwnKeptFileIsTakenForALeftover) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = state + "/oskory/C/Windows/System32/WinBioDatabase";
  const std::vector<std::string> theirs = {DatabaseFile() + ".bak",
                                           database + "/6854BC36-3957-4783-880B-563B476816E4.DAT.bak",
                                           database + "/90508806-8172-4C04-B03F-DCB28DBEA104.DAT.kpt",
                                           database + "/notes.DAT.kpt"};
  for (const std::string& file : theirs) WriteFile(file, "someone's copy");
  for (const char* verb : {"list", "enroll bob left-thumb", "delete alice", "list"}) {
    SCOPED_TRACE(verb);
    ProgramRun r = Kvamoc(verb);
    EXPECT_EQ(r.status, 0) << Describe(r);
    for (const std::string& file : theirs) EXPECT_EQ(ReadFile(file), "someone's copy") << file;
  }
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile() + ".kpt")) << "the stack's own is gone";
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
  std::filesystem::create_directories(state);  // list reads a state directory that is there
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
  std::filesystem::create_directories(state);  // list reads a state directory that is there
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

// A trace file past its bound that cannot be set aside (a folder that holds files at the older
// file's name): the run says so and names the folder, rather than let the file grow in silence.
TEST_F(FrontEndTest, ATraceFileThatCannotBeSetAsideIsNamed) {
  std::filesystem::create_directories(state);  // list reads a state directory that is there
  ASSERT_EQ(Kvamoc("list").status, 0);
  WriteFile(state + "/trace.log", std::string(300 * 1024, 'x'));
  std::filesystem::create_directory(state + "/trace.log.1");
  WriteFile(state + "/trace.log.1/someone's", "kept");
  ProgramRun r = Kvamoc("list");
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(Says(r.err, "is not rotated")) << Describe(r);
  EXPECT_TRUE(Says(r.err, state + "/trace.log.1 away")) << Describe(r);
  EXPECT_EQ(ReadFile(state + "/trace.log.1/someone's"), "kept");
}

// One edit of the template database beside two enrolled fingers, then a run: what the run must do.
struct DatabaseEdit {
  std::string what;
  std::string bytes;
  const char* refusal;                 // the run refuses the file, saying this; or null
  std::set<std::string> removes = {};  // else the enrolments the open removes (and names)
};

// A record's fields fill its first 176 bytes; the rest is a reserved tail nothing reads.
constexpr size_t kHeader = 29, kRecord = 1024, kRecordFields = 176;

void SetU16(std::string& bytes, size_t at, unsigned value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// A state directory with alice's right index finger and bob's left thumb enrolled on oskory (and,
// with `everyEdition`, on the other editions too), kept aside for each case to start from.
class EnrolledFixture : public FrontEndTest {
 protected:
  void Enrol(bool everyEdition = false) {
    for (const char* edition : {"oskory", "tarnwick", "corvanta", "morvistane"}) {
      const std::string e = std::string("--edition ") + edition + " ";
      ASSERT_EQ(Kvamoc(e + "enroll alice").status, 0) << edition;
      ASSERT_EQ(Kvamoc(e + "enroll bob left-thumb").status, 0) << edition;
      if (!everyEdition) break;
    }
    ASSERT_EQ(FlashFingers(state), (std::set<int>{2, 6}));
    enrolled = root + "/enrolled";
    std::filesystem::copy(state, enrolled, std::filesystem::copy_options::recursive);
    whole = ReadFile(DatabaseFile());
    ASSERT_EQ(whole.size(), kHeader + 2 * kRecord);
  }
  // `directory` made a copy of the enrolled state, with `database` as oskory's database file.
  void Start(const std::string& directory, const std::string& database) const {
    std::filesystem::remove_all(directory);
    std::filesystem::copy(enrolled, directory, std::filesystem::copy_options::recursive);
    WriteFile(directory + DatabaseFile().substr(state.size()), database);
  }
  // What a run beside an edited database must do: refuse it and change nothing, or name each
  // enrolment it removed (and remove only those expected, when `exact`).
  void Expect(const ProgramRun& r, const std::string& directory, const DatabaseEdit& edit, bool exact = true) const {
    const std::set<std::string> removed = RemovedAndNamed(r, directory);
    if (edit.refusal != nullptr) {
      EXPECT_EQ(r.status, 2) << Describe(r);
      EXPECT_TRUE(Says(r.err, edit.refusal)) << Describe(r);
      EXPECT_EQ(ReadFile(directory + DatabaseFile().substr(state.size())), edit.bytes) << "the file is kept";
      EXPECT_TRUE(removed.empty()) << Describe(r);
    } else if (exact) {
      std::set<std::string> expected;
      for (const std::string& name : edit.removes) expected.insert(name + " (slot ");
      EXPECT_EQ(removed, expected) << Describe(r);
    }
  }

  std::string enrolled;
  std::string whole;
};

// The observed edits, each a run of `list` (the first of them with every verb): a file the stack
// would read over its header is refused; one whose records no longer match the sensor's templates
// costs them, and the run names each one, why, and where the state before it is kept.
TEST_F(EnrolledFixture, AnEditedDatabaseNamesEveryEnrolmentItsOpenRemoves) {
  Enrol();
  const std::string alice = "alice's right-index-finger", bob = "bob's left-thumb";
  auto edited = [&](const std::function<void(std::string&)>& change) {
    std::string bytes = whole;
    change(bytes);
    return bytes;
  };
  std::mt19937 random(51);
  std::string randomRecords = whole;
  for (size_t i = kHeader; i < randomRecords.size(); ++i) randomRecords[i] = static_cast<char>(random());
  const DatabaseEdit edits[] = {
      {"the record count lowered from 2 to 0", edited([](std::string& b) { SetU16(b, 5, 0); }), nullptr, {alice, bob}},
      {"the record count lowered from 2 to 1", edited([](std::string& b) { SetU16(b, 5, 1); }), nullptr, {bob}},
      {"the header length 0", edited([](std::string& b) { SetU16(b, 7, 0); }),
       "its header says the header is 0 bytes long, shorter than the 29 bytes of a database header"},
      {"the header length 28", edited([](std::string& b) { SetU16(b, 7, 28); }),
       "its header says the header is 28 bytes long, shorter than the 29 bytes"},
      {"the header length past the first record, one record counted",
       edited([](std::string& b) { SetU16(b, 7, kHeader + kRecord), SetU16(b, 5, 1); }), nullptr, {alice}},
      {"the header length past the first record", edited([](std::string& b) { SetU16(b, 7, kHeader + kRecord); }),
       "it is cut short: its header counts 2 records"},
      {"an identity byte of alice's record flipped", edited([](std::string& b) { b[kHeader + 23 + 12] ^= 0x01; }),
       nullptr, {alice}},
      {"the subfactor byte of bob's record flipped", edited([](std::string& b) { b[kHeader + kRecord + 21] ^= 0x01; }),
       nullptr, {bob}},
      {"random record bytes under an intact header", randomRecords, nullptr, {alice, bob}},
  };
  for (const DatabaseEdit& edit : edits) {
    SCOPED_TRACE(edit.what);
    const bool first = &edit == &edits[0];
    for (const char* verb : {"list", "identify alice", "verify bob", "enroll carol left-ring-finger", "delete carol"}) {
      SCOPED_TRACE(verb);
      Start(state, edit.bytes);
      const std::string flash = ReadFile(state + "/oskory/sensor-flash.txt");
      ProgramRun r = Kvamoc(verb);
      Expect(r, state, edit);
      if (edit.refusal != nullptr) {
        EXPECT_EQ(ReadFile(state + "/oskory/sensor-flash.txt"), flash);
      }
      if (!first) break;
    }
  }

  // The state before a removal is kept, and with a database that records them, the enrolments
  // come back.
  Start(state, edits[0].bytes);
  ProgramRun removed = Kvamoc("list");
  ASSERT_EQ(RemovedAndNamed(removed, state).size(), 2u) << Describe(removed);
  const std::string kept = state + "/oskory/before-removal";
  EXPECT_TRUE(Says(removed.err, "kept in " + kept)) << Describe(removed);
  EXPECT_EQ(ReadFile(kept + "/sensor-flash.txt"), ReadFile(enrolled + "/oskory/sensor-flash.txt"));
  EXPECT_EQ(ReadFile(kept + "/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT"), edits[0].bytes);
  std::filesystem::copy_file(kept + "/sensor-flash.txt", state + "/oskory/sensor-flash.txt",
                             std::filesystem::copy_options::overwrite_existing);
  WriteFile(DatabaseFile(), whole);
  ProgramRun back = Kvamoc("list");
  EXPECT_TRUE(Says(back.out, "2 fingers enrolled on oskory")) << Describe(back);
  EXPECT_EQ(back.err, "") << Describe(back);
  // A second removal keeps its state beside the first, never over it.
  WriteFile(DatabaseFile(), edits[0].bytes);
  ProgramRun again = Kvamoc("list");
  EXPECT_TRUE(Says(again.err, "kept in " + kept + "-2")) << Describe(again);
  EXPECT_EQ(ReadFile(kept + "/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT"), edits[0].bytes);
}

// A database file replaced over and over while runs start (a copy in progress, by something that
// takes no lock): between a whole copy and one whose header length is 0, which the stack would read
// over its header. However the replacements fall, no run removes an enrolment without naming it.
TEST_F(EnrolledFixture, ADatabaseReplacedWhileARunOpensItIsNeverTakenInSilence) {
  Enrol();
  std::string overHeader = whole;
  SetU16(overHeader, 7, 0);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Start(state, whole);
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
      const std::string database = DatabaseFile(), next = root + "/next.DAT";
      for (unsigned i = 0; !stop; ++i) {
        WriteFile(next, i % 2 == 0 ? overHeader : whole);
        std::filesystem::rename(next, database);
      }
    });
    ProgramRun r = Kvamoc("list");
    stop = true;
    replacer.join();
    RemovedAndNamed(r, state);
  }
}

// Each edit of the database file a sweep makes: each header field set to values around its
// limits, each byte of alice's record flipped, the file cut at each record boundary.
std::vector<DatabaseEdit> SweptEdits(const std::string& whole) {
  std::vector<DatabaseEdit> edits;
  auto add = [&](const std::string& what, const std::function<void(std::string&)>& change) {
    DatabaseEdit e{what, whole, nullptr};
    change(e.bytes);
    edits.push_back(e);
  };
  for (size_t i = 0; i < 4; ++i)
    add("mark byte " + std::to_string(i) + " flipped", [i](std::string& b) { b[i] ^= 0xFF; });
  for (unsigned v : {0u, 2u, 0xFFu}) add("version " + std::to_string(v), [v](std::string& b) { b[4] = char(v); });
  for (unsigned v : {0u, 1u, 3u, 0x100u, 0xFFFFu})
    add("record count " + std::to_string(v), [v](std::string& b) { SetU16(b, 5, v); });
  for (unsigned v : {0u, 1u, 9u, 28u, 30u, 100u, unsigned(kHeader + kRecord), unsigned(kHeader + 2 * kRecord), 0xFFFFu})
    add("header length " + std::to_string(v), [v](std::string& b) { SetU16(b, 7, v); });
  for (size_t c = 0; c < 5; ++c)
    add("identify counter " + std::to_string(c) + " all ones",
        [c](std::string& b) { b.replace(9 + 4 * c, 4, std::string(4, '\xFF')); });
  // Every byte of the record's fields one at a time; its reserved tail, which nothing reads, in
  // groups of 16 bytes, each group flipped together.
  for (size_t i = 0; i < kRecordFields; ++i)
    add("byte " + std::to_string(i) + " of alice's record flipped", [i](std::string& b) { b[kHeader + i] ^= 0xFF; });
  for (size_t i = kRecordFields; i < kRecord; i += 16)
    add("bytes " + std::to_string(i) + "-" + std::to_string(std::min(i + 16, kRecord) - 1) + " of alice's record flipped",
        [i](std::string& b) {
          for (size_t k = i; k < std::min(i + 16, kRecord); ++k) b[kHeader + k] ^= 0xFF;
        });
  for (size_t length : {size_t{0}, size_t{9}, kHeader, kHeader + kRecord})
    add("cut to " + std::to_string(length) + " bytes", [length](std::string& b) { b.resize(length); });
  return edits;
}

// About 32 runs a shard: each stays far inside ctest's time-out on a busy two-core machine.
constexpr int kSweepShards = 8;

// The sweep in shards (each a test of its own, so that they spread over the cores ctest has),
// four runs at a time in state directories of their own: every run beside an edited database
// keeps every enrolment or names each one it removed, and none ends by a signal.
class DatabaseEditSweep : public EnrolledFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DatabaseEditSweep, EveryRunKeepsOrNamesEachEnrolment) {
  setenv("KVA_TRACE", "off", 1);
  Enrol();
  const std::vector<DatabaseEdit> edits = SweptEdits(whole);
  std::vector<const DatabaseEdit*> mine;
  for (size_t i = GetParam(); i < edits.size(); i += kSweepShards) mine.push_back(&edits[i]);
  ASSERT_GT(mine.size(), 25u);
  constexpr size_t kAtOnce = 4;
  for (size_t first = 0; first < mine.size(); first += kAtOnce) {
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::string> directories;
    for (size_t i = first; i < mine.size() && i < first + kAtOnce; ++i) {
      directories.push_back(root + "/run" + std::to_string(i - first));
      Start(directories.back(), mine[i]->bytes);
      std::vector<std::string> argv = {KVAMOC_PROGRAM, "--state", directories.back(), "list"};
      children.push_back(std::make_unique<Child>(argv));
    }
    for (size_t k = 0; k < children.size(); ++k) {
      SCOPED_TRACE(mine[first + k]->what);
      ProgramRun r = children[k]->finish();
      Expect(r, directories[k], *mine[first + k], false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DatabaseEditSweep, ::testing::Range(0, kSweepShards));

// Another edition's database file copied over oskory's (each edition enrolled alice and bob too).
TEST_F(EnrolledFixture, AnotherEditionsDatabaseInPlaceKeepsOrNamesEachEnrolment) {
  Enrol(true);
  for (const char* other : {"tarnwick", "corvanta", "morvistane"}) {
    SCOPED_TRACE(other);
    const DatabaseEdit edit{std::string(other) + "'s file", ReadFile(enrolled + DatabaseFile(other).substr(state.size())),
                            nullptr};
    for (const char* verb : {"list", "identify alice"}) {
      Start(state, edit.bytes);
      ProgramRun r = Kvamoc(verb);
      Expect(r, state, edit, false);
    }
  }
}

// The sensor's flash file edited (an older copy put back, a template's identity changed) beside a
// whole database: the open drops the records the flash no longer backs. Each enrolment so lost is
// named, or the database as it was is kept where the run says.
TEST_F(EnrolledFixture, AFlashEditThatCostsARecordNamesItOrKeepsTheDatabase) {
  Enrol();
  const std::string flashFile = "/oskory/sensor-flash.txt";
  const std::string flash = ReadFile(enrolled + flashFile);
  auto without = [&](const std::string& prefix) {
    std::istringstream lines(flash);
    std::string text;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) != 0) text += line + "\n";
    return text;
  };
  std::string otherIdentity = flash;
  const size_t bobSlot = otherIdentity.find("slot 1 0 6 ");
  ASSERT_NE(bobSlot, std::string::npos);
  // A byte of bob's SID (past the 8-byte SID head) changed.
  char& digit = otherIdentity[bobSlot + std::string("slot 1 0 6 ").size() + 2 * 12];
  digit = digit == '0' ? '1' : '0';
  const struct {
    const char* what;
    std::string flash;
  } cases[] = {
      {"bob's slot dropped (the flash from before bob enrolled put back)", without("slot 1 ")},
      {"the identity of bob's template changed", otherIdentity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(state, whole);
    WriteFile(state + flashFile, c.flash);
    ProgramRun r = Kvamoc("list");
    EXPECT_NE(r.status, -1) << Describe(r);
    if (ReadFile(DatabaseFile()) == whole) continue;  // nothing was dropped
    EXPECT_TRUE(Says(r.err, "bob's left-thumb")) << "bob's record dropped in silence\n" << Describe(r);
    bool kept = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state + "/oskory", ec))
      if (e.path().filename().string().rfind("before-removal", 0) == 0 &&
          ReadFile(e.path().string() + "/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT") == whole)
        kept = true;
    EXPECT_TRUE(kept) << "the database that recorded bob is kept nowhere\n" << Describe(r);
  }
}

// A run killed right after its open removed a template (before it could say so or keep the state
// before it): the removal is not lost unsaid, the next run names it or its state before is kept.
TEST_F(EnrolledFixture, ARunKilledRightAfterItsOpenRemovedATemplateLeavesItNamed) {
  Enrol();
  std::string oneCounted = whole;
  SetU16(oneCounted, 5, 1);  // bob's record is no longer counted: the open removes bob's template
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start(state, oneCounted);
    setenv("KVA_TRACE", "stderr", 1);
    Child child(Command("list"));
    const bool seen = child.waitForLine("reconciliation: slot 1 had no record", true);
    if (seen) kill(child.pid(), SIGKILL);
    ProgramRun killed = child.finish();
    unsetenv("KVA_TRACE");
    ASSERT_TRUE(seen) << Describe(killed);
    if (!killed.killed) continue;  // it ended first: nothing to find
    ASSERT_EQ(FlashFingers(state), std::set<int>{2}) << "the open removed bob's template";
    ProgramRun next = Kvamoc("list");
    bool kept = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state + "/oskory", ec))
      if (e.path().filename().string().rfind("before-removal", 0) == 0 &&
          FlashFingers(e.path().string(), "") == std::set<int>{2, 6})
        kept = true;
    EXPECT_TRUE(kept || Says(next.err, "bob's left-thumb"))
        << "bob's template was removed and no run said so\n--- killed\n" << Describe(killed) << "--- next\n"
        << Describe(next);
  }
}

// A link below the state directory in place of a folder the state lives in (the edition's folder,
// the database's folder): nothing is written through it, outside the state directory.
TEST_F(EnrolledFixture, NothingIsWrittenThroughALinkedFolderBelowTheStateDirectory) {
  Enrol();
  const std::string outside = root + "/outside";
  const std::string databaseFolder = DatabaseFile().substr(0, DatabaseFile().rfind('/'));
  const struct {
    const char* what;
    std::string folder;
  } cases[] = {
      {"the database folder", databaseFolder},
      {"the edition's folder", state + "/oskory"},
  };
  auto snapshot = [&] {
    std::set<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside, ec))
      files.insert(e.path().string() + "=" + (e.is_regular_file() ? ReadFile(e.path()) : std::string("/")));
    return files;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(state, whole);
    std::filesystem::remove_all(outside);
    std::filesystem::rename(c.folder, outside);
    std::filesystem::create_directory_symlink(outside, c.folder);
    const std::set<std::string> before = snapshot();
    ProgramRun r = Kvamoc("enroll carol left-ring-finger");
    EXPECT_EQ(snapshot(), before) << "written through the link, outside the state directory\n" << Describe(r);
  }
}

// A temporary's name that cannot be cleared (a file made immutable there) fails the save with the
// cause it meets: it is no folder, and the run does not say it is one.
TEST_F(FrontEndTest, ATemporaryThatCannotBeClearedIsNamedForWhatItIs) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string blocked = state + "/oskory/sensor-flash.txt.new";
  WriteFile(blocked, "someone's\n");
  struct Immutable {
    std::string file;
    bool set = false;
    ~Immutable() {
      if (set) std::system(("chattr -i '" + file + "' 2>/dev/null").c_str());
    }
  } immutable{blocked};
  immutable.set = std::system(("chattr +i '" + blocked + "' 2>/dev/null").c_str()) == 0;
  if (!immutable.set) GTEST_SKIP() << "no file can be made immutable here";
  ProgramRun r = Kvamoc("enroll bob left-thumb");
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_TRUE(Says(r.err, blocked)) << Describe(r);
  EXPECT_FALSE(Says(r.err, "a folder that holds files")) << "it is a file\n" << Describe(r);
}

// A trace file the user names (KVA_TRACE=file:PATH) is the user's choice, wherever a link there
// leads (as /dev/stderr does): the traces are written, and the run is not failed for it.
TEST_F(FrontEndTest, ATraceFileTheUserNamesThroughALinkIsWritten) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string traces = root + "/traces.txt", link = root + "/traces-link";
  std::filesystem::create_symlink(traces, link);
  for (const std::string sink : {"file:", "append:"}) {
    SCOPED_TRACE(sink);
    setenv("KVA_TRACE", (sink + link).c_str(), 1);
    ProgramRun r = Kvamoc("list");
    unsetenv("KVA_TRACE");
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(ReadFile(traces).empty()) << "the traces went to the file the user named\n" << Describe(r);
    std::filesystem::remove(traces);
  }
}

// A full disk at each fill level while a run's open removes a template: the template is never
// removed unless the state before the removal is kept where the run says (the removal cannot be
// undone otherwise).
TEST_F(EnrolledFixture, AFullDiskNeverCostsATemplateWhoseStateBeforeIsNotKept) {
  const std::string disk = root + "/disk";
  SmallDisk small(disk, "512k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  setenv("KVA_TRACE", "off", 1);
  state = disk + "/state";
  Enrol();
  // Each costs bob's template at the open: his record no longer counted, of another type, or not
  // in use (the last two are seen only by reading the bytes the storage reads).
  std::string oneCounted = whole, otherType = whole, notInUse = whole;
  SetU16(oneCounted, 5, 1);
  otherType[kHeader + kRecord] = 17;
  notInUse[kHeader + kRecord + 19] = 0;
  for (const std::string* database : {&oneCounted, &otherType, &notInUse}) {
    for (uint64_t left = 0; left <= 16384; left += 2048) {
      SCOPED_TRACE("cause " + std::to_string(database == &oneCounted ? 0 : database == &otherType ? 1 : 2) +
                   ", bytes left: " + std::to_string(left));
      Start(state, *database);
      ASSERT_TRUE(small.leave(left));
      ProgramRun r = Kvamoc("list");
      small.makeRoom();
      if (FlashFingers(state).count(6) != 0) continue;  // bob's template stays
      bool said = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(state + "/oskory", ec))
        if (e.path().filename().string().rfind("before-removal", 0) == 0 &&
            FlashFingers(e.path().string(), "") == std::set<int>{2, 6} && Says(r.err, "kept in " + e.path().string()))
          said = true;
      EXPECT_TRUE(said) << "bob's template removed, its state before not kept where the run says\n" << Describe(r);
    }
  }
}

// The database file replaced after the stack opened it and before the verb reads or writes it (a
// copy in progress, by something that takes no lock): by one the check refuses (its header length
// 0, read over the header), or by a folder. The run reads and writes the stack's file by its path
// again; it never answers from, or writes over, a file it did not check, and never calls what it
// meets a damaged database.
TEST_F(EnrolledFixture, ADatabaseReplacedAfterTheOpenIsNeverTakenInSilence) {
  Enrol();
  std::string overHeader = whole;
  SetU16(overHeader, 7, 0);
  const struct {
    const char* what;
    bool folder;
  } replacements[] = {{"a file read over its header", false}, {"a folder", true}};
  for (const auto& c : replacements) {
    for (const char* verb : {"list", "enroll carol left-ring-finger"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + verb);
      Start(state, whole);
      setenv("KVA_TRACE", "stderr", 1);
      Child child(Command(verb));
      const bool seen = child.waitForLine("storage activate", true);
      unsetenv("KVA_TRACE");
      if (seen) {
        kill(child.pid(), SIGSTOP);
        const std::string database = DatabaseFile();
        std::filesystem::rename(database, root + "/moved.DAT");
        if (c.folder) {
          std::filesystem::create_directory(database);
        } else {
          WriteFile(root + "/next.DAT", overHeader);
          std::filesystem::rename(root + "/next.DAT", database);
        }
        kill(child.pid(), SIGCONT);
      }
      ProgramRun r = child.finish();
      ASSERT_TRUE(seen) << Describe(r);
      std::string said;  // stderr without the traces
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("[", 0) != 0) said += line + "\n";
      EXPECT_FALSE(r.status == 0 && said.empty()) << "a file it never checked, taken in silence\n"
                                                   << Describe(r);
      EXPECT_FALSE(Says(said, "damaged")) << Describe(r);
      std::filesystem::remove_all(DatabaseFile());
    }
  }
}

// State files, their temporaries, the write probe's and the trace file are made in the state
// directory, never through a link planted at their names (dangling or not); whatever sits at those
// names (a link, an empty folder) is removed, and nothing lands outside.
TEST_F(FrontEndTest, StateFilesAreNeverWrittenThroughALink) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string outside = root + "/outside", database = DatabaseFile();
  const std::string folder = database.substr(0, database.rfind('/'));
  const std::vector<std::string> names = {state + "/accounts.txt.new", state + "/oskory/sensor-flash.txt.new",
                                          state + "/oskory/registry.txt.new", database + ".new",
                                          folder + "/.kvamoc-probe", state + "/oskory/.kvamoc-probe"};
  const struct {
    const char* what;
    std::function<void(const std::string&, int)> plant;
  } cases[] = {
      {"dangling links", [&](const std::string& name, int i) {
         std::filesystem::create_symlink(outside + "/target" + std::to_string(i), name);
       }},
      {"links to files outside", [&](const std::string& name, int i) {
         WriteFile(outside + "/target" + std::to_string(i), "outside\n");
         std::filesystem::create_symlink(outside + "/target" + std::to_string(i), name);
       }},
      {"empty folders", [&](const std::string& name, int) { std::filesystem::create_directory(name); }},
  };
  const char* enrolments[] = {"enroll bob left-thumb", "enroll carol left-ring-finger", "enroll dave right-thumb"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(outside);
    int i = 0;
    for (const std::string& name : names) c.plant(name, i++);
    // The trace file replaced by a link as well.
    std::filesystem::remove(state + "/trace.log");
    std::filesystem::create_symlink(outside + "/trace", state + "/trace.log");
    const std::set<std::string> before = [&] {
      std::set<std::string> files;
      for (const auto& e : std::filesystem::directory_iterator(outside)) files.insert(e.path().string() + "=" + ReadFile(e.path()));
      return files;
    }();
    ProgramRun enrolled = Kvamoc(enrolments[n++]);
    EXPECT_EQ(enrolled.status, 0) << Describe(enrolled);
    std::set<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(outside)) after.insert(e.path().string() + "=" + ReadFile(e.path()));
    EXPECT_EQ(after, before) << "nothing was written outside the state directory";
    for (const std::string& name : names) {
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name, ec))) << name << " is removed";
    }
    for (const std::string& file : {state + "/accounts.txt", state + "/oskory/sensor-flash.txt", database,
                                    state + "/trace.log"})
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) << file << " is a file";
  }
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "4 fingers enrolled on oskory")) << Describe(listed);
}

// A failed save whose cause a write of the same size where the database lives does not meet is
// said to have an unknown cause, never named a damaged database: the database file made immutable,
// or a folder with someone's files where the stack writes its new file.
TEST_F(FrontEndTest, ACauseTheProbeCannotFindIsUnknownNeverDamage) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = DatabaseFile();
  struct Immutable {
    std::string file;
    bool set = false;
    ~Immutable() {
      if (set) std::system(("chattr -i '" + file + "' 2>/dev/null").c_str());
    }
  } immutable{database};
  const struct {
    const char* what;
    std::function<bool()> block;
    std::function<void()> unblock;
    const char* says;  // what the run says instead
  } cases[] = {
      // Made so before the run, it is refused up front as a file that cannot be written.
      {"a database file made immutable",
       [&] { return immutable.set = std::system(("chattr +i '" + database + "' 2>/dev/null").c_str()) == 0; },
       [&] {
         EXPECT_EQ(std::system(("chattr -i '" + database + "'").c_str()), 0);
         immutable.set = false;
       },
       "is not writable (0x80070005)"},
      {"a folder with files at the new file's name",
       [&] {
         std::filesystem::create_directory(database + ".new");
         WriteFile(database + ".new/keep", "someone's\n");
         return true;
       },
       [&] { std::filesystem::remove_all(database + ".new"); },
       // What stands at the name the stack writes through is named.
       ".DAT.new is in the way: a folder that holds files stands at the name of the temporary file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.block()) {
      std::printf("skipped: %s cannot be made here\n", c.what);
      continue;
    }
    for (const char* verb : {"list", "enroll bob left-thumb"}) {
      ProgramRun failed = Kvamoc(verb);
      EXPECT_EQ(failed.status, 2) << Describe(failed);
      EXPECT_TRUE(Says(failed.err, c.says)) << Describe(failed);
      EXPECT_FALSE(Says(failed.err, "damaged")) << Describe(failed);
    }
    c.unblock();
    ProgramRun listed = Kvamoc("list");
    EXPECT_TRUE(Says(listed.out, "1 finger enrolled on oskory")) << Describe(listed);
  }
}

// A folder with someone's files where the stack keeps its database aside during a delete: the delete
// changes nothing and fails, naming what is in the way; the other verbs work; once it is moved
// away the delete is done.
TEST_F(FrontEndTest, AFolderWhereADeleteKeepsTheDatabaseAsideIsNamed) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string kept = DatabaseFile() + ".kpt";
  std::filesystem::create_directory(kept);
  WriteFile(kept + "/keep", "someone's\n");
  ProgramRun failed = Kvamoc("delete alice");
  EXPECT_EQ(failed.status, 2) << Describe(failed);
  EXPECT_TRUE(Says(failed.err, ".DAT.kpt is in the way: a folder that holds files stands at the name under which a "
                               "delete keeps the template database aside"))
      << Describe(failed);
  EXPECT_TRUE(Says(failed.err, "nothing was deleted")) << Describe(failed);
  ProgramRun listed = Kvamoc("list");
  EXPECT_EQ(listed.status, 0) << Describe(listed);
  EXPECT_TRUE(Says(listed.out, "alice (S-1-5-21-")) << Describe(listed);
  EXPECT_EQ(ReadFile(kept + "/keep"), "someone's\n");
  std::filesystem::remove_all(kept);
  EXPECT_EQ(Kvamoc("delete alice").status, 0);
  EXPECT_FALSE(Says(Kvamoc("list").out, "alice (S-1-5-21-"));
}

// On a full disk the failure is named as such whatever sits at the write probe's name: a link
// (whose target outside is never written), an empty folder, a folder with files in it.
TEST_F(FrontEndTest, AFullDiskIsNamedWhateverSitsAtTheProbesName) {
  const std::string disk = root + "/disk";
  SmallDisk small(disk, "512k");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  setenv("KVA_TRACE", "off", 1);
  state = disk + "/state";
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = DatabaseFile(), probe = database.substr(0, database.rfind('/')) + "/.kvamoc-probe";
  const std::string outside = root + "/outside";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a dangling link out of the disk", [&] { std::filesystem::create_symlink(outside, probe); }},
      {"an empty folder", [&] { std::filesystem::create_directory(probe); }},
      {"a folder with files", [&] {
         std::filesystem::create_directory(probe);
         WriteFile(probe + "/keep", "someone's\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    ASSERT_TRUE(small.leave(0));
    ProgramRun failed = Kvamoc("enroll bob left-thumb");
    EXPECT_EQ(failed.status, 2) << Describe(failed);
    EXPECT_TRUE(Says(failed.err, "no space is left on the file system")) << Describe(failed);
    EXPECT_FALSE(Says(failed.err, "damaged")) << Describe(failed);
    EXPECT_FALSE(Says(failed.err, "directory")) << Describe(failed);
    EXPECT_FALSE(std::filesystem::exists(outside)) << "nothing was written through the link";
    small.makeRoom();
    std::error_code ec;
    std::filesystem::remove_all(probe, ec);
  }
  ProgramRun listed = Kvamoc("list");
  EXPECT_TRUE(Says(listed.out, "1 finger enrolled on oskory")) << Describe(listed);
}

// The demo holds the lock of the folder it works in, as any run on a state folder does: a run on
// that folder waits until the demo is done, and the lock file stays.
TEST_F(FrontEndTest, TheDemoLocksTheFolderItWorksIn) {
  const std::string demo = state + "/demo";
  Child shown(Command("demo"));
  ASSERT_TRUE(shown.waitForLine("1. Each driver edition")) << Describe(shown.finish());
  kill(shown.pid(), SIGSTOP);  // the demo cannot end (and let go of the lock) before the checks
  EXPECT_TRUE(LockedAt(demo)) << "the demo holds its folder's lock";
  Child beside({KVAMOC_PROGRAM, "--state", demo, "list"});
  const bool waited = beside.waitForLine("waiting for another run on " + demo, true);
  kill(shown.pid(), SIGCONT);
  EXPECT_TRUE(waited) << Describe(beside.finish());
  ProgramRun demoRun = shown.finish();
  EXPECT_TRUE(Says(demoRun.out, "Shown: the four driver editions")) << Describe(demoRun);
  EXPECT_TRUE(std::filesystem::is_regular_file(demo + "/.lock")) << "the lock file is kept";
  ProgramRun listed = beside.finish();
  EXPECT_EQ(listed.status, 0) << Describe(listed);
}

}  // namespace

// Bob's record twice beside one template of bob's: the open keeps one record per template and drops
// the other. A run killed right after that open leaves the record's loss named by the next run, or
// the database that held it kept in a before-removal folder.
TEST_F(EnrolledFixture, ARunKilledAfterItsOpenDroppedADuplicateRecordLeavesItNamed) {
  Enrol();
  std::string twice = whole;
  ASSERT_EQ(twice.size(), kHeader + 2 * kRecord);
  twice += whole.substr(kHeader + kRecord, kRecord);  // bob's record again
  SetU16(twice, 5, 3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Start(state, twice);
    setenv("KVA_TRACE", "stderr", 1);
    Child child(Command("list"));
    const bool seen = child.waitForLine("open database: 0x", true);
    if (seen) kill(child.pid(), SIGKILL);
    ProgramRun killed = child.finish();
    unsetenv("KVA_TRACE");
    ASSERT_TRUE(seen) << Describe(killed);
    if (!killed.killed || ReadFile(DatabaseFile()) == twice) continue;  // nothing dropped yet
    ProgramRun next = Kvamoc("list");
    bool kept = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state + "/oskory", ec))
      if (e.path().filename().string().rfind("before-removal", 0) == 0 &&
          ReadFile(e.path().string() + "/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT") == twice)
        kept = true;
    EXPECT_TRUE(kept || Says(next.err, "bob's left-thumb"))
        << "a record of bob's was dropped and no run said so\n--- killed\n" << Describe(killed) << "--- next\n"
        << Describe(next);
  }
}

namespace {

// A run with a bound on how long it may hang: killed (and so reported) when it has not ended after
// `seconds`, which only a run waiting for good reaches.
ProgramRun BoundedRun(const std::vector<std::string>& argv, int seconds = 120) {
  Child child(argv);
  std::atomic<bool> done{false};
  std::atomic<bool> timedOut{false};
  const pid_t pid = child.pid();
  std::thread guard([&] {
    for (int tenth = 0; tenth < seconds * 10 && !done; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      timedOut = true;
      kill(pid, SIGKILL);
    }
  });
  ProgramRun r = child.finish();
  done = true;
  guard.join();
  if (timedOut) r.err += "\n(the run hung and was killed)";
  return r;
}

}  // namespace

// Each cause of a removal the front end names, and then what the run advises followed to the
// letter as a user would: the kept flash put back with the copy of the database file the user made
// while the fingers were enrolled brings every one back, identifying; the advice never calls the
// kept files enough when they only repeat the removal; without a copy, enrolling again does.
TEST_F(EnrolledFixture, TheAdviceAfterARemovalFollowedToTheLetterBringsEveryEnrolmentBack) {
  Enrol();
  // carol enrolled on another edition's sensor, in a state directory of its own.
  const std::string elsewhere = root + "/elsewhere";
  ASSERT_EQ(Child({KVAMOC_PROGRAM, "--state", elsewhere, "--edition", "tarnwick", "enroll", "carol"}).finish().status, 0);
  std::string older = whole.substr(0, kHeader + kRecord);  // the copy from before bob enrolled
  SetU16(older, 5, 1);
  std::string edited = whole;
  edited[kHeader + kRecord + 23 + 12] ^= 0x01;  // a byte of bob's identity
  const std::string flashFile = state + "/oskory/sensor-flash.txt";
  const std::string kept = state + "/oskory/before-removal";
  const struct {
    const char* what;
    std::function<void()> cause;
    bool databaseKept;
  } causes[] = {
      {"an older copy of the database put back", [&] { WriteFile(DatabaseFile(), older); }, true},
      {"the database file removed", [&] { std::filesystem::remove(DatabaseFile()); }, false},
      {"a record edited", [&] { WriteFile(DatabaseFile(), edited); }, true},
      {"another edition's database file put in place",
       [&] { WriteFile(DatabaseFile(), ReadFile(elsewhere + DatabaseFile("tarnwick").substr(state.size()))); }, true},
  };
  for (const auto& c : causes) {
    SCOPED_TRACE(c.what);
    Start(state, whole);
    c.cause();
    ProgramRun removed = Kvamoc("list");
    ASSERT_FALSE(RemovedAndNamed(removed, state).empty()) << Describe(removed);
    // What the run advises: the kept flash with a copy of the database that holds their records.
    EXPECT_TRUE(Says(removed.err, "put " + kept + "/sensor-flash.txt back as " + flashFile +
                                      " together with a copy of the database file that holds their records"))
        << Describe(removed);
    EXPECT_TRUE(Says(removed.err, "as " + DatabaseFile() + ", both before the next run")) << Describe(removed);
    EXPECT_TRUE(Says(removed.err, "Without such a copy only enrolling them again brings them back"))
        << Describe(removed);
    EXPECT_EQ(Says(removed.err, "and the database file as it was in " + kept), c.databaseKept) << Describe(removed);
    EXPECT_EQ(std::filesystem::exists(kept + "/0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT"), c.databaseKept);
    // Done as said, with the copy the user made while both were enrolled.
    std::filesystem::copy_file(kept + "/sensor-flash.txt", flashFile, std::filesystem::copy_options::overwrite_existing);
    WriteFile(DatabaseFile(), whole);
    ProgramRun back = Kvamoc("list");
    EXPECT_EQ(back.err, "") << Describe(back);
    EXPECT_TRUE(Says(back.out, "2 fingers enrolled on oskory")) << Describe(back);
    for (const char* finger : {"alice right-index-finger", "bob left-thumb"}) {
      ProgramRun identified = Kvamoc(std::string("identify ") + finger);
      EXPECT_EQ(identified.status, 0) << finger << "\n" << Describe(identified);
    }
  }
  // Without a copy: the kept files put back as they were only repeat the removal; enrolling again
  // brings bob back.
  Start(state, older);
  ASSERT_EQ(RemovedAndNamed(Kvamoc("list"), state), std::set<std::string>{"bob's left-thumb (slot "});
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  EXPECT_EQ(Kvamoc("identify bob left-thumb").status, 0);
  EXPECT_EQ(Kvamoc("identify alice").status, 0);
}

// The open's removal stays pending until the run has said it: a run killed at each trace line of
// its open (and on to its report) leaves every removal named, by that run or by the next one. The
// causes are a record no longer counted, and a record whose type byte or in-use byte the storage
// does not take (which the prediction before the open must see as well).
class KillAtEveryTraceLine : public EnrolledFixture, public ::testing::WithParamInterface<int> {};

TEST_P(KillAtEveryTraceLine, EveryRemovalIsNamedByThatRunOrTheNext) {
  Enrol();
  const struct {
    const char* what;
    std::function<void(std::string&)> edit;
  } causes[] = {
      {"bob's record no longer counted", [](std::string& b) { SetU16(b, 5, 1); }},
      {"bob's record of another type", [](std::string& b) { b[kHeader + kRecord] = 17; }},
      {"bob's record not in use", [](std::string& b) { b[kHeader + kRecord + 19] = 0; }},
  };
  const auto& cause = causes[GetParam()];
  std::string database = whole;
  cause.edit(database);
  // The trace lines of a whole run, to count those from the open's start on.
  Start(state, database);
  setenv("KVA_TRACE", "stderr", 1);
  ProgramRun whole_run = Kvamoc("list");
  ASSERT_TRUE(Says(whole_run.err, "bob's left-thumb (slot ")) << Describe(whole_run);
  std::vector<std::string> lines;
  {
    std::istringstream in(whole_run.err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // From the run's first trace line (the drivers and the adapter start, then the database opens)
  // to its report.
  const size_t first = 0;
  size_t report = first;
  while (report < lines.size() && !Says(lines[report], "bob's left-thumb (slot ")) ++report;
  ASSERT_LT(report, lines.size()) << Describe(whole_run);
  size_t killedRuns = 0;
  for (size_t at = first; at <= report; ++at) {
    SCOPED_TRACE("killed on trace line " + std::to_string(at) + ": " + lines[at]);
    Start(state, database);
    Child child(Command("list"));
    bool seen = false;
    for (size_t n = 0; n <= at && (seen = child.waitForLine("", true)); ++n) {
    }
    if (seen) kill(child.pid(), SIGKILL);
    ProgramRun killed = child.finish();
    killedRuns += killed.killed ? 1 : 0;
    if (Says(killed.err, "bob's left-thumb (slot ")) continue;  // said by that run
    unsetenv("KVA_TRACE");
    ProgramRun next = Kvamoc("list");
    setenv("KVA_TRACE", "stderr", 1);
    if (FlashFingers(state).count(6) == 0) {
      EXPECT_TRUE(Says(next.err, "bob's left-thumb (slot ")) << "bob's template was removed and no run said so\n"
                                                              << "--- killed\n" << Describe(killed) << "--- next\n"
                                                              << Describe(next);
    }
  }
  unsetenv("KVA_TRACE");
  EXPECT_GT(killedRuns, 0u);
  std::printf("%s: %zu trace lines from the open to the report, %zu runs killed\n", cause.what, report - first + 1,
              killedRuns);
}

INSTANTIATE_TEST_SUITE_P(Causes, KillAtEveryTraceLine, ::testing::Range(0, 3));

// Whatever stands at the trace file's name, the run neither waits on it nor writes through it:
// a pipe or an empty folder is removed, a hard link's other name keeps its bytes, a folder with
// files is named and left; the run itself does its work.
TEST_F(FrontEndTest, TheTraceFileIsAStateFileLikeTheOthers) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string trace = state + "/trace.log", outside = root + "/outside.log";
  const struct {
    const char* what;
    std::function<void()> make;
    bool traced;  // the run's traces are in trace.log afterwards
    const char* says;
  } cases[] = {
      {"a pipe", [&] { ASSERT_EQ(mkfifo(trace.c_str(), 0644), 0); }, true, nullptr},
      {"an empty folder", [&] { std::filesystem::create_directory(trace); }, true, nullptr},
      {"a folder with files",
       [&] {
         std::filesystem::create_directory(trace);
         WriteFile(trace + "/someone's", "kept");
       },
       false, "is a folder that holds files"},
      {"a hard link to a file outside",
       [&] {
         WriteFile(outside, "outside\n");
         ASSERT_EQ(link(outside.c_str(), trace.c_str()), 0);
       },
       true, nullptr},
      {"a link to a file outside",
       [&] {
         WriteFile(outside, "outside\n");
         std::filesystem::create_symlink(outside, trace);
       },
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    std::filesystem::remove_all(trace, ec);
    std::filesystem::remove(outside, ec);
    c.make();
    ProgramRun r = BoundedRun(Command("identify alice"));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Says(r.out, "identify: alice's right-index-finger")) << Describe(r);
    if (c.says != nullptr) {
      EXPECT_TRUE(Says(r.err, trace + " " + c.says)) << Describe(r);
      EXPECT_EQ(ReadFile(trace + "/someone's"), "kept");
    }
    if (c.traced) {
      struct stat st = {};
      ASSERT_EQ(lstat(trace.c_str(), &st), 0);
      const bool own = S_ISREG(st.st_mode) && st.st_nlink == 1;
      EXPECT_TRUE(own) << "a file of its own";
      if (own) {
        EXPECT_TRUE(Says(ReadFile(trace), "identify alice")) << Describe(r);
      }
    }
    if (std::filesystem::exists(outside)) {
      EXPECT_EQ(ReadFile(outside), "outside\n") << "written through";
    }
  }
  EXPECT_EQ(FilesNamed("trace.log.new", "trace.log.new").size(), 0u);
}

// The database's times, mode and links changed while a run uses it (a touch, a chmod, a hard link
// made as a backup) leave it the same file: the enrolment is saved and said so.
TEST_F(FrontEndTest, MetadataAloneNeverMakesTheDatabaseAnotherFile) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  const std::string database = DatabaseFile();
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"touched", [&] { ASSERT_EQ(utimes(database.c_str(), nullptr), 0); }},
      {"its mode changed", [&] { ASSERT_EQ(chmod(database.c_str(), 0600), 0); }},
      {"a hard link made as a backup",
       [&] {
         std::filesystem::remove(root + "/backup.DAT");
         ASSERT_EQ(link(database.c_str(), (root + "/backup.DAT").c_str()), 0);
       }},
  };
  const char* fingers[] = {"left-thumb", "left-index-finger", "left-middle-finger"};
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(changes[i].what);
    Child child(Command(std::string("enroll bob ") + fingers[i]));
    ASSERT_TRUE(child.waitForLine("Enrolling bob's"));
    changes[i].change();
    ProgramRun r = child.finish();
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(Says(r.out, std::string("Enrolled bob's ") + fingers[i])) << Describe(r);
    EXPECT_FALSE(Says(r.err, "was replaced")) << Describe(r);
    EXPECT_EQ(Kvamoc(std::string("identify bob ") + fingers[i]).status, 0);
  }
}

// What a new user meets: each observed case in its own runs.
TEST_F(FrontEndTest, WhatANewUserMeets) {
  // Read-only verbs on a state directory that is not there say so and make nothing.
  const std::string saved = state;
  state = root + "/mistyped/state";
  for (const char* verb : {"list", "identify alice", "verify alice", "delete alice", "--touch x identify"}) {
    SCOPED_TRACE(verb);
    ProgramRun r = Kvamoc(verb);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_TRUE(Says(r.err, "there is no state directory " + state)) << Describe(r);
    EXPECT_FALSE(Says(r.out, "No fingers are enrolled")) << Describe(r);
    EXPECT_FALSE(std::filesystem::exists(root + "/mistyped")) << "nothing is made";
  }
  state = saved;

  // verify of a user with nothing enrolled says so before the sensor is asked.
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  for (const char* verify : {"verify bob", "verify alice left-thumb"}) {
    SCOPED_TRACE(verify);
    ProgramRun r = Kvamoc(verify);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_TRUE(Says(r.out, "enrol")) << Describe(r);
    EXPECT_FALSE(Says(r.out, "Verifying")) << "the sensor was asked\n" << Describe(r);
    EXPECT_FALSE(Says(r.out, "no match")) << Describe(r);
  }

  // The help and the errors show every finger and identify's real arguments.
  const char* fingers[] = {"right-thumb",  "right-index-finger", "right-middle-finger", "right-ring-finger",
                           "right-little-finger", "left-thumb", "left-index-finger", "left-middle-finger",
                           "left-ring-finger", "left-little-finger"};
  ProgramRun help = Kvamoc("--help");
  ProgramRun badFinger = Kvamoc("enroll alice sixth-finger");
  for (const char* finger : fingers) {
    EXPECT_TRUE(Says(help.out, finger)) << finger << "\n" << Describe(help);
    EXPECT_TRUE(Says(badFinger.err, finger)) << finger << "\n" << Describe(badFinger);
  }
  EXPECT_FALSE(Says(help.out, "...,")) << Describe(help);
  EXPECT_FALSE(Says(help.out, "identify [USER")) << "identify alone is refused\n" << Describe(help);
  EXPECT_TRUE(Says(help.out, "identify USER [FINGER]")) << Describe(help);
  EXPECT_TRUE(Says(help.out, "--touch FINGER identify")) << Describe(help);

  // A --touch value is echoed escaped.
  for (const char* verb : {"identify", "verify alice"}) {
    SCOPED_TRACE(verb);
    std::vector<std::string> argv = Command(verb);
    argv.insert(argv.begin() + 3, {"--touch", "mallory\x1b[2J\x07"});
    ProgramRun r = Child(argv).finish();
    EXPECT_FALSE(Says(r.out, "\x1b")) << Describe(r);
    EXPECT_TRUE(Says(r.out, "mallory\\x1B[2J\\x07")) << Describe(r);
  }

  // Re-enrolling an enrolled finger on a full sensor: enrolled already, nothing changed; a finger
  // that is not enrolled is refused for want of a slot.
  for (const char* finger : {"right-thumb", "right-middle-finger", "right-ring-finger", "right-little-finger",
                             "left-thumb", "left-index-finger", "left-middle-finger", "left-ring-finger",
                             "left-little-finger"})
    ASSERT_EQ(Kvamoc(std::string("enroll alice ") + finger).status, 0) << finger;
  ASSERT_EQ(FlashSlots(), 10u);
  ProgramRun again = Kvamoc("enroll alice");
  EXPECT_EQ(again.status, 0) << Describe(again);
  EXPECT_TRUE(Says(again.out, "alice's right-index-finger was enrolled already: nothing changed")) << Describe(again);
  EXPECT_TRUE(Says(again.out, "no free template slot")) << Describe(again);
  ProgramRun other = Kvamoc("enroll bob");
  EXPECT_EQ(other.status, 1) << Describe(other);
  EXPECT_TRUE(Says(other.out, "The sensor has no free template slot: delete an enrolment first")) << Describe(other);
  EXPECT_EQ(FlashSlots(), 10u);
}

// A run whose standard error is not the user's (closed, so that the first file opened takes its
// number, or a full device): what its open removed is never put in place as said. The next run,
// whose stderr is read, names it.
TEST_F(EnrolledFixture, ARemovalWhoseReportCouldNotBeWrittenIsNamedByTheNextRun) {
  Enrol();
  std::string older = whole.substr(0, kHeader + kRecord);  // the copy from before bob enrolled
  SetU16(older, 5, 1);
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "stderr closed" : "stderr a full device");
    Start(state, older);
    const std::vector<std::string> argv = Command("list");
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close(null);
      if (closed) {
        close(2);
      } else {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 2);
        close(full);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    if (FlashFingers(state).count(6) != 0) continue;  // nothing removed: nothing to name
    ProgramRun next = Kvamoc("list");
    EXPECT_TRUE(Says(next.err, "bob's left-thumb (slot ")) << "bob's template was removed and no run said so "
                                                            << "where the user reads it\n" << Describe(next);
  }
}

// Both sides at once: the sensor's flash lost alice's template (an older flash put back) and the
// database lost bob's record (an older copy put back). The run names both, and what it advises,
// done in the order it says it with the copies the user made while both were enrolled, brings
// both back.
TEST_F(EnrolledFixture, TheAdviceForBothSidesAtOnceFollowedToTheLetterBringsBothBack) {
  Enrol();
  const std::string copies = root + "/copies";  // the user's own copies, made while both were enrolled
  std::filesystem::copy(enrolled, copies, std::filesystem::copy_options::recursive);
  const std::string flashFile = state + "/oskory/sensor-flash.txt";
  const std::string userFlash = copies + "/oskory/sensor-flash.txt";
  const std::string userDatabase = copies + DatabaseFile().substr(state.size());
  std::string older = whole.substr(0, kHeader + kRecord);  // alice's record only
  SetU16(older, 5, 1);
  Start(state, older);
  // A flash without alice's slot.
  std::string flash, line;
  std::istringstream lines(ReadFile(flashFile));
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    int slot = -1, kind = -1, subFactor = -1;
    if (words >> word >> slot >> kind >> subFactor && word == "slot" && subFactor == 2) continue;
    flash += line + "\n";
  }
  WriteFile(flashFile, flash);
  ASSERT_EQ(FlashFingers(state), std::set<int>{6});
  ProgramRun removed = Kvamoc("list");
  ASSERT_TRUE(Says(removed.err, "bob's left-thumb (slot ")) << Describe(removed);
  ASSERT_TRUE(Says(removed.err, "alice's right-index-finger (a record")) << Describe(removed);
  // Every step the advice gives, in its order: a kept file put back, or the user's copy of a side
  // put in place.
  struct Step {
    size_t at;
    std::string from, to;
  };
  std::vector<Step> steps;
  const std::string& said = removed.err;
  auto pathAfter = [&](size_t at) {
    const size_t end = said.find_first_of(" ,\n", at);
    return said.substr(at, end - at);
  };
  for (size_t at = 0; (at = said.find("put /", at)) != std::string::npos; ++at) {
    const size_t back = said.find(" back as ", at);
    if (back == std::string::npos) break;
    steps.push_back({at, pathAfter(at + 4), pathAfter(back + 9)});
  }
  const std::pair<std::string, std::string> copiesOf[] = {
      {"a copy of the database file that holds their records", userDatabase},
      {"a copy of the sensor's flash file that holds their templates", userFlash},
      {"a copy of the sensor's flash that holds their templates", userFlash}};
  for (const auto& [words, copy] : copiesOf)
    for (size_t at = 0; (at = said.find(words, at)) != std::string::npos; ++at) {
      const size_t as = said.find(" as /", at);
      if (as == std::string::npos) break;
      steps.push_back({at, copy, pathAfter(as + 4)});
    }
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  ASSERT_FALSE(steps.empty()) << Describe(removed);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from + " -> " + s.to);
    ASSERT_TRUE(s.to == flashFile || s.to == DatabaseFile()) << Describe(removed);
    ASSERT_TRUE(std::filesystem::exists(s.from)) << Describe(removed);
    std::filesystem::copy_file(s.from, s.to, std::filesystem::copy_options::overwrite_existing);
  }
  ProgramRun back = Kvamoc("list");
  EXPECT_EQ(back.err, "") << "followed to the letter\n--- advice\n" << Describe(removed) << "--- then\n"
                          << Describe(back);
  EXPECT_TRUE(Says(back.out, "2 fingers enrolled on oskory")) << Describe(back);
  for (const char* finger : {"alice right-index-finger", "bob left-thumb"})
    EXPECT_EQ(Kvamoc(std::string("identify ") + finger).status, 0) << finger;
}

// The database written in place (the same file, other bytes: a copy made over it) after the stack
// wrote it itself at the open: that is another database, never taken in silence.
TEST_F(EnrolledFixture, ADatabaseWrittenInPlaceAfterTheStackWroteItIsNeverTakenInSilence) {
  Enrol();
  std::string older = whole.substr(0, kHeader + kRecord);
  SetU16(older, 5, 1);
  for (const char* verb : {"list", "enroll carol left-ring-finger"}) {
    SCOPED_TRACE(verb);
    Start(state, whole);
    setenv("KVA_TRACE", "stderr", 1);
    Child child(Command(verb));
    const bool seen = child.waitForLine("storage activate", true);
    unsetenv("KVA_TRACE");
    if (seen) {
      kill(child.pid(), SIGSTOP);
      struct stat before = {}, after = {};
      ASSERT_EQ(stat(DatabaseFile().c_str(), &before), 0);
      {
        std::ofstream out(DatabaseFile(), std::ios::binary | std::ios::trunc);  // in place, as cp does
        out << older;
      }
      ASSERT_EQ(stat(DatabaseFile().c_str(), &after), 0);
      ASSERT_EQ(before.st_ino, after.st_ino) << "the same file";
      kill(child.pid(), SIGCONT);
    }
    ProgramRun r = child.finish();
    ASSERT_TRUE(seen) << Describe(r);
    std::string said;  // stderr without the traces
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[", 0) != 0) said += line + "\n";
    EXPECT_FALSE(r.status == 0 && said.empty()) << "other bytes in the same file, taken in silence\n"
                                                << Describe(r);
  }
}

// An empty folder at the older trace file's name is removed like any leftover: the file past its
// bound is set aside all the same.
TEST_F(FrontEndTest, AnEmptyFolderAtTheOlderTraceFilesNameIsRemoved) {
  std::filesystem::create_directories(state);
  ASSERT_EQ(Kvamoc("list").status, 0);
  WriteFile(state + "/trace.log", std::string(300 * 1024, 'x'));
  std::filesystem::create_directory(state + "/trace.log.1");
  ProgramRun r = Kvamoc("list");
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_FALSE(Says(r.err, "is not rotated")) << Describe(r);
  EXPECT_TRUE(std::filesystem::is_regular_file(state + "/trace.log.1"));
  EXPECT_LT(std::filesystem::file_size(state + "/trace.log"), 300u * 1024);
}

// `enroll` of a finger its user has enrolled answers the same on a full sensor as with a free
// slot, whatever finger is placed: the same finger is enrolled already (nothing changed), another
// person's finger or one enrolled as someone else's is refused.
TEST_F(FrontEndTest, EnrollingAnEnrolledFingerAnswersTheSameOnAFullSensor) {
  ASSERT_EQ(Kvamoc("enroll bob left-thumb").status, 0);
  for (const char* finger : {"right-index-finger", "right-thumb", "right-middle-finger", "right-ring-finger",
                             "right-little-finger", "left-index-finger", "left-middle-finger", "left-ring-finger"})
    ASSERT_EQ(Kvamoc(std::string("enroll alice ") + finger).status, 0) << finger;
  const char* touches[] = {"alice/right-index-finger", "mallory/right-thumb", "bob/left-thumb"};
  std::vector<int> withFreeSlot;
  ASSERT_EQ(FlashSlots(), 9u);
  for (const char* touch : touches) withFreeSlot.push_back(Kvamoc(std::string("--touch ") + touch + " enroll alice").status);
  ASSERT_EQ(FlashSlots(), 9u);
  ASSERT_EQ(Kvamoc("enroll alice left-little-finger").status, 0);
  ASSERT_EQ(FlashSlots(), 10u);
  for (size_t i = 0; i < std::size(touches); ++i) {
    SCOPED_TRACE(touches[i]);
    ProgramRun full = Kvamoc(std::string("--touch ") + touches[i] + " enroll alice");
    EXPECT_EQ(full.status, withFreeSlot[i]) << Describe(full);
    if (withFreeSlot[i] != 0) {
      EXPECT_FALSE(Says(full.out, "nothing changed")) << Describe(full);
    }
  }
  EXPECT_EQ(FlashSlots(), 10u);
}

// The help's exit statuses are those a run gives: a finger enrolled again as its user's same
// finger is done (0), so the help does not list it among the refusals.
TEST_F(FrontEndTest, TheHelpsExitStatusesAreThoseARunGives) {
  ASSERT_EQ(Kvamoc("enroll alice").status, 0);
  ProgramRun again = Kvamoc("enroll alice");
  ASSERT_EQ(again.status, 0) << Describe(again);
  ASSERT_TRUE(Says(again.out, "enrolled already: nothing changed")) << Describe(again);
  ProgramRun help = Kvamoc("--help");
  const size_t refused = help.out.find("1 refused (");
  ASSERT_NE(refused, std::string::npos) << Describe(help);
  const std::string refusals = help.out.substr(refused, help.out.find(')', refused) - refused);
  EXPECT_FALSE(Says(refusals, "a finger enrolled already")) << "the help calls a run that exits 0 a refusal\n"
                                                             << refusals;
  EXPECT_TRUE(Says(refusals, "someone else's")) << refusals;
}

// A run killed right after its open removed bob's template leaves the state before pending; the
// next run, whose stderr is a full device, cannot say it, and its own open changes nothing. The
// removal stays for a run whose report is read.
TEST_F(EnrolledFixture, AnEarlierRunsRemovalThatCouldNotBeSaidStaysForTheNextRun) {
  Enrol();
  std::string oneCounted = whole;
  SetU16(oneCounted, 5, 1);  // bob's record is no longer counted: the open removes bob's template
  Start(state, oneCounted);
  setenv("KVA_TRACE", "stderr", 1);
  Child child(Command("list"));
  const bool seen = child.waitForLine("reconciliation: slot 1 had no record", true);
  if (seen) kill(child.pid(), SIGKILL);
  ProgramRun killed = child.finish();
  unsetenv("KVA_TRACE");
  ASSERT_TRUE(seen) << Describe(killed);
  if (!killed.killed) GTEST_SKIP() << "the run ended before the kill";
  ASSERT_EQ(FlashFingers(state), std::set<int>{2}) << "the open removed bob's template";
  std::vector<std::string> argv = Command("list");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    const int full = open("/dev/full", O_WRONLY);
    dup2(null, 1);
    dup2(full, 2);
    close(null);
    close(full);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ProgramRun next = Kvamoc("list");
  EXPECT_TRUE(Says(next.err, "bob's left-thumb (slot ")) << "bob's template was removed and no run said so where "
                                                          << "the user reads it\n" << Describe(next);
}
