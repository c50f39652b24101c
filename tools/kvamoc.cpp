// The command-line front end: runs the stack against the simulated sensor for a person, in real
// time. The verbs enrol, verify, identify, list and delete fingers on one edition; the state (the
// template database, the sensor's flash, the registry and the names of the users) stays in the
// state directory, so that separate runs agree. "demo" runs the main job.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Demo.h"
#include "StackSession.h"
#include "Verbs.h"
#include "platform/test.h"
#include "platform/trace_test.h"

namespace {

constexpr char kUsage[] =
    "usage: %s [--state DIR] [--edition NAME] [--touch FINGER] VERB ...\n"
    "\n"
    "  enroll USER [FINGER]        enrol one of USER's fingers (default right-index-finger)\n"
    "  verify USER [FINGER]        check that the finger on the sensor is USER's (any finger by default)\n"
    "  identify [USER [FINGER]]    say whose finger is on the sensor\n"
    "  list [USER]                 list the enrolled fingers\n"
    "  delete USER [FINGER]        delete one or all of USER's enrolled fingers\n"
    "  demo                        the main job: every edition, enrol to delete\n"
    "\n"
    "  --state DIR     where the state is kept (default: $KVAMOC_STATE, else ./state)\n"
    "  --edition NAME  tarnwick, corvanta, oskory (default) or morvistane\n"
    "  --touch FINGER  the simulated finger to place on the sensor (default: USER/FINGER)\n"
    "FINGER: right-thumb, right-index-finger, right-middle-finger, right-ring-finger,\n"
    "        right-little-finger, left-thumb, ..., left-little-finger\n"
    "Driver and adapter traces go to DIR/trace.log (KVA_TRACE chooses another sink).\n";

struct Arguments {
  std::string state;
  std::string edition = "oskory";
  std::optional<std::string> touch;
  std::vector<std::string> words;  // the verb and its operands
};

bool Parse(int argc, char** argv, Arguments& a) {
  const char* fromEnvironment = std::getenv("KVAMOC_STATE");
  a.state = fromEnvironment != nullptr && *fromEnvironment != 0 ? fromEnvironment : "state";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--state") {
      if (!value(a.state) || a.state.empty()) return false;
    } else if (arg == "--edition") {
      if (!value(a.edition)) return false;
    } else if (arg == "--touch") {
      std::string touch;
      if (!value(touch) || touch.empty()) return false;
      a.touch = touch;
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      a.words.push_back(arg);
    }
  }
  return !a.words.empty();
}

int Fail(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  return 2;
}

// The operands of a verb: [USER [FINGER]], with how many are required and allowed.
bool Operands(const std::vector<std::string>& words, size_t required, std::string& user, std::string& finger) {
  if (words.size() < 1 + required || words.size() > 3) return false;
  user = words.size() > 1 ? words[1] : "";
  finger = words.size() > 2 ? words[2] : "";
  return (user.empty() || IsValidUserName(user)) && (finger.empty() || SubFactorOf(finger).has_value());
}

int RunVerb(const char* program, const Arguments& a) {
  const Edition* edition = FindEdition(a.edition);
  if (edition == nullptr) return Fail(program, "no edition named \"" + a.edition + "\"");
  const std::string& verb = a.words[0];
  std::string user, finger;
  size_t required = verb == "identify" || verb == "list" ? 0 : 1;
  if (verb != "enroll" && verb != "verify" && verb != "identify" && verb != "list" && verb != "delete")
    return Fail(program, "no verb \"" + verb + "\" (try --help)");
  if (!Operands(a.words, required, user, finger) || (verb == "list" && a.words.size() > 2))
    return Fail(program, "bad operands for " + verb + " (users: 1-32 of A-Z a-z 0-9 . _ -; try --help)");
  if (verb == "identify" && user.empty() && !a.touch)
    return Fail(program, "identify needs the finger to place: USER [FINGER] or --touch FINGER");

  StackSession session;
  std::string error;
  if (!session.open(*edition, a.state + "/" + edition->name, error)) {
    std::string ignored;  // what could be saved is; the reason to report is the open's
    session.close(ignored);
    return Fail(program, error);
  }
  AccountBook accounts(a.state + "/accounts.txt");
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
  if (!session.close(error)) return Fail(program, error);
  return ExitStatus(outcome);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(kUsage, argv[0]);
    return 0;
  }
  if (!Parse(argc, argv, a)) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::test::setClockMode(platform::test::ClockMode::Real);
  platform::test::setFailureHandler([](const std::string& text) {
    std::fprintf(stderr, "platform check failed: %s\n", text.c_str());
    std::abort();
  });
  // The driver's and the adapter's traces go to a file unless the caller chose a sink.
  const std::string traceFile = a.state + "/trace.log";
  std::error_code ec;
  std::filesystem::create_directories(a.state, ec);
  if (std::getenv("KVA_TRACE") != nullptr ? !platform::test::traceOutputFromEnvironment()
                                          : !platform::test::setTraceOutput("file:" + traceFile))
    std::fprintf(stderr, "%s: traces are not written (%s)\n", argv[0], traceFile.c_str());
  platform::test::ThreadScope scope("kvamoc/main");
  if (a.words[0] == "demo") return a.words.size() == 1 ? RunDemo(a.state) : Fail(argv[0], "demo takes no operands");
  return RunVerb(argv[0], a);
}
