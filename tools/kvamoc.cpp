// The command-line front end: runs the stack against the simulated sensor for a person, in real
// time. The verbs enrol, verify, identify, list and delete fingers on one edition; the state (the
// template database, the sensor's flash, the registry and the names of the users) stays in the
// state directory, so that separate runs agree. "demo" runs the main job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Demo.h"
#include "StackSession.h"
#include "StateFiles.h"
#include "Verbs.h"
#include "platform/test.h"
#include "platform/trace_test.h"

namespace {

constexpr char kProgram[] = "kvamoc";

constexpr char kUsage[] =
    "usage: kvamoc [--state DIR] [--edition NAME] [--touch FINGER] VERB [USER [FINGER]]\n"
    "\n"
    "  enroll USER [FINGER]        enrol one of USER's fingers (default right-index-finger)\n"
    "  verify USER [FINGER]        check that the finger on the sensor is USER's (any finger by default)\n"
    "  identify USER [FINGER]      say whose finger is on the sensor: USER's FINGER is placed\n"
    "  --touch FINGER identify     ... or the simulated finger named\n"
    "  list [USER]                 list the enrolled fingers\n"
    "  delete USER [FINGER]        delete one or all of USER's enrolled fingers\n"
    "  demo                        the main job: every edition, enrol to delete\n"
    "\n"
    "  --state DIR     where the state is kept (default: $KVAMOC_STATE, else ./state)\n"
    "  --edition NAME  tarnwick, corvanta, oskory (default) or morvistane\n"
    "  --touch FINGER  the simulated finger to place on the sensor, any name (default: USER/FINGER)\n"
    "  --help          this text\n"
    "USER: 1 to 32 of A-Z a-z 0-9 . _ -\n"
    "FINGER: right-thumb, right-index-finger, right-middle-finger, right-ring-finger,\n"
    "        right-little-finger, left-thumb, left-index-finger, left-middle-finger,\n"
    "        left-ring-finger, left-little-finger\n"
    "\n"
    "One run at a time works on a state directory: a second run waits until the first is done.\n"
    "Exit status: 0 done (a finger enrolled again as its user's same finger too), 1 refused (no\n"
    "match, no such enrolment, a finger enrolled as someone else's or as another finger, a new\n"
    "finger on a full sensor), 2 failed (the reason is on stderr). Driver and adapter traces are\n"
    "added to DIR/trace.log, set aside as trace.log.1 once it passes 256 KiB (KVA_TRACE chooses\n"
    "another sink).\n";

// A state directory's trace file is set aside as trace.log.1 (replacing the one before) when it
// has grown past this at the start of a run: the two together stay within twice this and a run.
constexpr long kTraceFileLimit = 256 * 1024;

struct Arguments {
  std::string state;
  std::string edition = "oskory";
  bool editionGiven = false;
  std::optional<std::string> touch;
  std::vector<std::string> words;  // the verb and its operands
  bool help = false;
};

// What a state file holds may reach these words: bytes outside printable text are escaped.
int Fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, Printable(why).c_str());
  return 2;
}

// A mistake in the command line: what was wrong, and where to look.
int UsageError(const std::string& why) { return Fail(why + "; see kvamoc --help"); }

bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Reads the options wherever they stand; "--" ends them. An option's value is the next word
// unless that is an option itself. "--help" anywhere before "--" asks for the help whatever else
// the line holds. False with the reason for a mistake.
bool Parse(int argc, char** argv, Arguments& a, std::string& error) {
  const char* fromEnvironment = std::getenv("KVAMOC_STATE");
  a.state = fromEnvironment != nullptr && *fromEnvironment != 0 ? fromEnvironment : "state";
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      a.help = true;
      return true;
    }
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || !IsOption(arg)) {
      a.words.push_back(arg);
      continue;
    }
    auto value = [&](const char* what, std::string& out) {
      if (i + 1 >= argc || argv[i + 1][0] == 0 || IsOption(argv[i + 1])) {
        error = "the option " + arg + " needs " + what;
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--state") {
      if (!value("a directory", a.state)) return false;
    } else if (arg == "--edition") {
      if (!value("an edition name", a.edition)) return false;
      a.editionGiven = true;
    } else if (arg == "--touch") {
      std::string touch;
      if (!value("the name of a simulated finger", touch)) return false;
      a.touch = touch;
    } else {
      error = "there is no option \"" + arg + "\"";
      return false;
    }
  }
  return true;
}

bool IsVerb(const std::string& word) {
  for (const char* verb : {"enroll", "verify", "identify", "list", "delete", "demo"})
    if (word == verb) return true;
  return false;
}

// Whether the verb may run as asked: its operands [USER [FINGER]] and the edition. False with
// the reason.
bool Check(const Arguments& a, std::string& error) {
  if (a.words.empty()) {
    error = "no verb given";
    return false;
  }
  const std::string& verb = a.words[0];
  if (!IsVerb(verb)) {
    error = "there is no verb \"" + verb + "\"";
    return false;
  }
  if (FindEdition(a.edition) == nullptr) {
    error = "there is no edition \"" + a.edition + "\" (tarnwick, corvanta, oskory or morvistane)";
    return false;
  }
  if (verb == "demo" && (a.editionGiven || a.touch)) {
    error = std::string("demo runs every edition with fingers of its own: it takes no ") +
            (a.editionGiven ? "--edition" : "--touch");
    return false;
  }
  const size_t operands = a.words.size() - 1;
  const size_t required = verb == "enroll" || verb == "verify" || verb == "delete" ? 1 : 0;
  const size_t allowed = verb == "demo" ? 0 : verb == "list" ? 1 : 2;
  if (operands < required) {
    error = verb + " needs a user name";
    return false;
  }
  if (operands > allowed) {
    error = verb + (allowed == 0 ? " takes no operands" : allowed == 1 ? " takes at most a user name"
                                                                       : " takes at most a user name and a finger") +
            ": \"" + a.words[allowed + 1] + "\" is one too many";
    return false;
  }
  if (operands >= 1 && !IsValidUserName(a.words[1])) {
    error = "\"" + a.words[1] + "\" is not a user name (1 to 32 of A-Z a-z 0-9 . _ -)";
    return false;
  }
  if (operands >= 2 && !SubFactorOf(a.words[2])) {
    std::string fingers;
    for (const FingerName& f : kFingerNames) fingers += std::string(fingers.empty() ? "" : ", ") + f.name;
    error = "\"" + a.words[2] + "\" is not a finger (" + fingers + ")";
    return false;
  }
  if (verb == "identify" && operands == 0 && !a.touch) {
    error = "identify needs the finger to place: identify USER [FINGER], or --touch FINGER identify";
    return false;
  }
  return true;
}

// Whether any edition's sensor holds a template, as its flash file says.
bool AnyEnrolment(const std::string& state) {
  for (const Edition& e : kEditions) {
    std::string text, ignored;
    if (ReadFileWhole(state + "/" + e.name + "/sensor-flash.txt", text, ignored) &&
        (text.rfind("slot ", 0) == 0 || text.find("\nslot ") != std::string::npos))
      return true;
  }
  return false;
}

int RunVerb(const Arguments& a) {
  const Edition& edition = *FindEdition(a.edition);
  const std::string& verb = a.words[0];
  const std::string user = a.words.size() > 1 ? a.words[1] : "";
  const std::string finger = a.words.size() > 2 ? a.words[2] : "";

  std::string error;
  const std::string names = a.state + "/accounts.txt";
  RemoveLeftovers(a.state, {"accounts.txt"});
  if (!StateFileWritable(names, "account names file", error)) return Fail(error);
  AccountBook accounts(names);
  if (!accounts.load(error)) return Fail("the account names: " + error + " (the file is left as it is: mend or remove it)");
  // A names file without its header says nothing of the names of the fingers enrolled: rewriting
  // it would lose them.
  if (accounts.headerless() && AnyEnrolment(a.state))
    return Fail("the account names: " + names +
                " has no header line (it may be empty) although fingers are enrolled (the file is left as it is: "
                "mend or remove it)");
  StackSession session;
  // Whatever the verb, and whether the stack comes up or not: a template the open removes is named
  // while it opens, before the state before it is put in place.
  ReportRemovalsWhileOpening(session, accounts);
  const bool opened = session.open(edition, a.state + "/" + edition.name, error);
  if (!opened) {
    std::string ignored;  // nothing is saved: the reason to report is the open's
    session.close(false, ignored);
    return Fail(error);
  }
  Outcome outcome = Outcome::Failed;
  if (verb == "enroll") {
    const std::string f = finger.empty() ? kDefaultFinger : finger;
    outcome = Enroll(session, accounts, user, f, TouchOf(a.touch, user, f));
  } else if (verb == "verify") {
    outcome = Verify(session, user, finger, TouchOf(a.touch, user, finger));
  } else if (verb == "identify") {
    outcome = Identify(session, accounts, TouchOf(a.touch, user, finger));
  } else if (verb == "list") {
    outcome = List(session, accounts, user);
  } else {
    outcome = Delete(session, user, finger);
  }
  // What the verb answered holds only for the file checked: one replaced meanwhile fails the run.
  if (outcome != Outcome::Failed) {
    const std::string replaced = DatabaseReplacedDuringRun();
    if (!replaced.empty()) {
      Fail(replaced);
      outcome = Outcome::Failed;
    }
  }
  // The registry is the last save and the only one at the end: what the verb reported is kept.
  if (!session.close(true, error)) return Fail(error + "; what the run reported above is kept");
  return ExitStatus(outcome);
}

// The older trace file's name is cleared as any state file's: an empty folder there is removed
// (a rename replaces a file or a link, never a folder); a folder that holds files stays.
void ClearOlderTraceName(const std::string& older) {
  struct stat st = {};
  if (::lstat(older.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(older.c_str());
}

// The traces of this run are added to the state directory's trace file, after a line that says
// which run they belong to. The trace file is a state file like the others: whatever else sits at
// its name (a link, a pipe, a device, an empty folder) is removed, a folder that holds files is
// named and left alone, nothing there is ever opened and waited on, and a file with a second name
// (a hard link) is copied to a file of its own first, so that nothing outside the state directory
// is written through it.
void OpenTraceFile(const std::string& state, int argc, char** argv) {
  if (std::getenv("KVA_TRACE") != nullptr) {
    if (!platform::test::traceOutputFromEnvironment()) Fail("KVA_TRACE names no sink: traces are not written");
    return;
  }
  const std::string file = state + "/trace.log";
  RemoveLeftovers(state, {"trace.log"});
  struct stat traces = {};
  if (::lstat(file.c_str(), &traces) == 0) {
    if (S_ISDIR(traces.st_mode)) {
      if (::rmdir(file.c_str()) != 0) {
        Fail("traces are not written: " + file + " is a folder that holds files (it is left as it is: move it away)");
        return;
      }
    } else if (!S_ISREG(traces.st_mode)) {
      ::unlink(file.c_str());  // a link, a pipe, a device or a socket: never opened
    } else if (traces.st_nlink > 1) {
      std::string text, why;
      if (!ReadFileWhole(file, text, why) || !WriteFileWhole(file, text, why)) {
        Fail("traces are not written: " + file + " has another name (a hard link) and could not be made a file " +
             "of its own: " + why);
        return;
      }
    } else if (traces.st_size >= kTraceFileLimit && (ClearOlderTraceName(file + ".1"),
                                                     ::rename(file.c_str(), (file + ".1").c_str()) != 0)) {
      // Something at the older file's name that a rename does not replace (a folder that holds
      // files): the file keeps growing until it is moved away, and the user is told.
      std::fprintf(stderr, "%s: the trace file %s is not rotated: %s (move %s.1 away)\n", kProgram, file.c_str(),
                   FileError("rename", file + " to " + file + ".1", errno).c_str(), file.c_str());
    }
  } else if (errno != ENOENT) {
    Fail("traces are not written: " + FileError("look at", file, errno));
    return;
  }
  std::string command = kProgram;
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  const std::time_t now = std::time(nullptr);
  char when[32] = "";
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  // The file is opened once, without following a link and without waiting on whatever appeared at
  // the name since, and the traces go to that descriptor (kept open for the run): only a regular
  // file of one name is written.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    Fail("traces are not written: " + FileError("open", file, errno));
    return;
  }
  struct stat opened = {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    Fail("traces are not written: " + file + " changed while this run opened it (it is not a file of its own)");
    ::close(fd);
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::string header = "== " + std::string(when) + ": " + Printable(command) + "\n";
  if (::write(fd, header.data(), header.size()) < 0) {
    Fail("traces are not written: " + FileError("write", file, errno));
    ::close(fd);
    return;
  }
  if (!platform::test::setTraceOutput("append:/proc/self/fd/" + std::to_string(fd)))
    Fail("traces are not written: " + FileError("open", file, errno));
  ::close(fd);  // the sink holds a descriptor of its own to the same file
}

// The exit status once the output is written: a run whose output could not be written (a full
// disk, a closed pipe) failed, whatever it did.
int Finish(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  int error = errno;
  if (error == 0) {
    // An earlier line failed and its cause is gone: the end of a line, written again, says it.
    std::clearerr(stdout);
    if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) error = errno;
  }
  const std::string cause = error != 0 ? CauseOf(error) : "a write failed";
  std::fprintf(stderr, "%s: the output could not be written: %s%s\n", kProgram, cause.c_str(),
               status == 0 ? " (what the run did is saved)" : "");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output would hand its number to the first file opened, which would then
  // receive the output; and a reader that goes away must not stop a run in the middle of a save.
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
    std::fprintf(stderr, "%s: the standard output is closed: nothing was done\n", kProgram);
    return 2;
  }
  // A closed standard error would hand its number to the first file opened (the lock), and what
  // a run must say (a removal, a failure) would go into that file instead of to the user.
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
    std::printf("%s: the standard error is closed: nothing was done\n", kProgram);
    return Finish(2);
  }
  std::signal(SIGPIPE, SIG_IGN);
  Arguments a;
  std::string error;
  if (!Parse(argc, argv, a, error)) return UsageError(error);
  if (a.help) {
    std::fputs(kUsage, stdout);
    return Finish(0);
  }
  if (!Check(a, error)) return UsageError(error);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A verb that only reads or removes has nothing to work on in a state directory that is not
  // there (a mistyped --state): it says so and makes nothing, rather than report an empty one.
  if (a.words[0] != "enroll" && a.words[0] != "demo") {
    struct stat st = {};
    if (::stat(a.state.c_str(), &st) != 0 && errno == ENOENT)
      return Fail("there is no state directory " + a.state + " (nothing was ever enrolled there: check --state " +
                  "or $KVAMOC_STATE); nothing was made");
  }
  // One run at a time: the lock comes before anything in the state directory is read or made.
  StateLock lock;
  if (!lock.take(a.state, kProgram, error)) return Fail(error);
  platform::test::setClockMode(platform::test::ClockMode::Real);
  platform::test::setFailureHandler([](const std::string& text) {
    std::fprintf(stderr, "platform check failed: %s\n", text.c_str());
    std::abort();
  });
  OpenTraceFile(a.state, argc, argv);
  platform::test::ThreadScope scope("kvamoc/main");
  if (a.words[0] == "demo") return Finish(RunDemo(a.state));
  return Finish(RunVerb(a));
}
