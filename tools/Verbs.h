// The front end's verbs, each on an open stack: what a person asks of a fingerprint reader and the
// answer in words. Each returns how the request ended.
#pragma once

#include <optional>
#include <string>

#include "Accounts.h"
#include "StackSession.h"

enum class Outcome {
  Done,     // enrolled (or enrolled already as asked), matched, identified, listed or deleted
  Refused,  // a finger enrolled as another's, no match, an unknown finger, no such enrolment, a full sensor
  Failed,   // the stack failed
};
// Has the session say on stderr, while it opens, which enrolments the stack's open removed (a
// template the database had no record of, a record the sensor had no template for; names where
// known, slots otherwise), why, where the state before it is kept and what brings them back.
// Nothing when none was removed.
void ReportRemovalsWhileOpening(StackSession& session, const AccountBook& accounts);

// The process exit status of an outcome: 0, 1 and 2.
int ExitStatus(Outcome outcome);

// The simulated finger a verb places on the sensor: the one named, or the user's finger.
std::string TouchOf(const std::optional<std::string>& touch, const std::string& user, const std::string& finger);

Outcome Enroll(StackSession& session, AccountBook& accounts, const std::string& user, const std::string& finger,
               const std::string& touch);
// `finger` empty: any of the user's fingers.
Outcome Verify(StackSession& session, const std::string& user, const std::string& finger, const std::string& touch);
Outcome Identify(StackSession& session, AccountBook& accounts, const std::string& touch);
// `user` empty: every enrolment.
Outcome List(StackSession& session, AccountBook& accounts, const std::string& user);
// `finger` empty: every finger of the user.
Outcome Delete(StackSession& session, const std::string& user, const std::string& finger);
