#include "Verbs.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseCheck.h"
#include "Results.h"
#include "StateFiles.h"

namespace {

// Bad samples an enrolment takes before it gives up.
constexpr int kMaxRejectedSamples = 5;

// A failure goes to stderr, in words.
Outcome Failed(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "kvamoc: %s\n", Printable(text).c_str());
  return Outcome::Failed;
}

// A failure of the stack, with the code after the words.
// A database replaced while the run used it is named for what it is: the stack's code for what
// it then met (a file it refuses, a folder) would call it damaged.
Outcome Failure(const std::string& what, HRESULT hr) {
  const std::string replaced = DatabaseReplacedDuringRun();
  if (!replaced.empty())
    return Failed(what + ": " + replaced + " (the stack returned " + HexCode(static_cast<uint32_t>(hr)) + ")");
  return Failed(what + ": " + ResultText(hr));
}

// The templates the sensor's flash holds as its file keeps them.
size_t KeptTemplates(StackSession& session) {
  size_t used = 0;
  for (const simsensor::TemplateSlot& slot : session.keptFlash().slots) used += slot.used ? 1 : 0;
  return used;
}

// The records of the database file that back a template, as the storage pairs them; nothing when
// the file cannot be read as a whole (what it holds is then not known).
std::optional<size_t> PairingRecords(StackSession& session) {
  const auto records = DatabaseRecords(InspectDatabaseFile(session.databaseFile()));
  if (!records) return std::nullopt;
  size_t pairing = 0;
  for (const DatabaseRecord& r : *records) pairing += RecordPairsInShortEntries(r) ? 1 : 0;
  return pairing;
}

// The stack's answers hold only for the database file that was checked (or one the stack put
// there itself): each verb asks this right after its stack call, before it reports anything, and
// a file replaced meanwhile fails the run, named for what it is.
std::optional<Outcome> IfReplaced(const std::string& what) {
  const std::string replaced = DatabaseReplacedDuringRun();
  if (replaced.empty()) return std::nullopt;
  return Failed(what + ": " + replaced);
}

// A change the stack could not save: its cause in words where one is found (the sensor's flash
// write, or a write where the database lives as large as the database the change wrote: the old
// one, `growth` bytes more), the stack's code, and what stays.
Outcome SaveFailure(StackSession& session, const std::string& what, HRESULT hr, size_t growth,
                    const std::string& kept) {
  const std::string replaced = DatabaseReplacedDuringRun();
  const std::string cause = !replaced.empty() ? replaced : session.saveFailureCause(growth);
  // A cause the same write made again does not meet is unknown: the stack's code for a failed
  // write says nothing of it (it reads as a damaged database), so it is not given in words.
  const std::string code =
      (cause.empty() ? "the cause could not be found (a write as large, made right after it where the database "
                       "lives, succeeds)"
                     : cause) +
      " (the stack returned " + HexCode(static_cast<uint32_t>(hr)) + ")";
  return Failed(what + ": " + code + "; " + kept);
}

// The simulated finger placed on the sensor for the next capture.
void Place(StackSession& session, const std::string& finger) {
  simsensor::Touch touch;
  touch.finger = finger;
  session.sensor().touch(touch);
}

std::string Whose(const AccountBook& accounts, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  auto name = accounts.nameOf(identity);
  return (name ? *name : IdentityText(identity)) + "'s " + FingerOf(subFactor);
}

// A verification or identification that neither matched nor found no match: a capture that was
// not good enough, or a failure of the stack.
Outcome OtherMatchAnswer(const char* verb, const platform::hosts::MatchResult& r) {
  if (r.result == WINBIO_E_BAD_CAPTURE) {
    std::printf("%s: the capture was not good enough (reject detail %u)\n", verb, r.rejectDetail);
    return Outcome::Refused;
  }
  return Failure(std::string(verb) + " failed", r.result);
}

}  // namespace

namespace {

// An enrolment one side lost, by the user's name where the account book knows it.
std::string LostName(const LostEnrolment& t, const AccountBook& accounts) {
  const std::string where = t.record ? "a record of the template database" : "slot " + std::to_string(t.slot);
  if (t.kind == 0 && t.identity[1] <= 5) {  // an account SID: its length follows from byte 1
    WINBIO_IDENTITY identity = {};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = 8u + 4u * t.identity[1];
    std::copy(t.identity.begin(), t.identity.begin() + identity.Value.AccountSid.Size,
              identity.Value.AccountSid.Data);
    if (auto user = accounts.nameOf(identity)) return *user + "'s " + FingerOf(t.subfactor) + " (" + where + ")";
    return (t.record ? where : "the template in " + where) + " (" + IdentityText(identity) + "'s " +
           FingerOf(t.subfactor) + ")";
  }
  return (t.record ? where : "the template in " + where) + " (" + FingerOf(t.subfactor) + ")";
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

// The words of one removal: which enrolments, why, where the state before is kept and what brings
// them back. The kept folder holds the one side of each enrolment that the state before had: a
// template's record (or a record's template) was missing already, so that state put back only
// repeats the removal; what brings it back is the kept side together with a copy of the missing
// one, and without such a copy only enrolling again.
std::string RemovalText(const RemovalReport& report, const std::string& flashFile, const std::string& databaseFile,
                        const AccountBook& accounts) {
  if (!report.stillPending.empty())
    return "the state before the removal said above could not be put in place (" + report.whyNotKept +
           "): it stays in " + report.stillPending + ", and the next run names the removal again.";
  std::vector<std::string> templates, records;
  for (const LostEnrolment& t : report.lost) (t.record ? records : templates).push_back(LostName(t, accounts));
  std::string said = report.byEarlierRun ? "an earlier run on this state was stopped right after it opened the "
                                           "template database, and that open changed it: "
                                         : "";
  if (!templates.empty())
    said += "the template database has no record of " +
            std::string(templates.size() == 1 ? "a template" : std::to_string(templates.size()) + " templates") +
            " the sensor held, so opening it removed " + (templates.size() == 1 ? "it" : "them") +
            " from the sensor: " + Listed(templates) + ". ";
  if (!records.empty())
    said += std::string(templates.empty() ? "the" : "The") + " sensor holds no template for " +
            std::string(records.size() == 1 ? "a record" : std::to_string(records.size()) + " records") +
            " of the template database, so opening it dropped " + (records.size() == 1 ? "it" : "them") +
            " from the database: " + Listed(records) + ". ";
  if (!report.unknown.empty())
    said += "whether opening the template database removed enrolments cannot be told (" + report.unknown + "). ";
  if (report.kept.empty())
    return said + "The state before the removal could not be kept (" + report.whyNotKept + "): enrol them again.";
  const std::string keptFlash = report.kept + "/sensor-flash.txt";
  const std::string keptDatabase = MainDatabaseFile(report.kept);
  said += "The sensor's flash as it was is kept in " + keptFlash + (report.databaseKept ?
          " and the database file as it was in " + keptDatabase : std::string(" (there was no database file)")) + ". ";
  if (!templates.empty())
    said += std::string(templates.size() == 1 ? "That template is" : "Those templates are") +
            " in the kept flash, but a template comes back only with its record, and " +
            std::string(report.databaseKept ? "the kept database file" : "no database file") + " has none: put " +
            keptFlash + " back as " + flashFile + " together with a copy of the database file that holds their " +
            "records (one made while they were enrolled, such as the file that was in place before this one) as " +
            databaseFile + ", both before the next run. Without such a copy only enrolling them again brings them " +
            "back: an enrolment makes the record, and every open deletes a template that has none. ";
  if (!templates.empty() && !records.empty())
    // Each side lost something: the kept flash has no template for the records dropped, so putting
    // it back (as said above for the templates) would drop them again. The flash put back instead
    // is one that holds their templates too; putting the kept database back as well would remove
    // the templates again, so that is not said.
    said += std::string(records.size() == 1 ? "That record is" : "Those records are") +
            " in the kept database file, but the kept flash has no template for " +
            (records.size() == 1 ? "it" : "them") + ": to bring " + (records.size() == 1 ? "it" : "them") +
            " back too, put a copy of the sensor's flash file that holds their templates (one made while they "
            "were all enrolled) as " + flashFile + " instead of the kept flash, with the copy of the database file "
            "above, both before the next run. Without such a copy only enrolling " +
            (records.size() == 1 ? "it" : "them") + " again brings " + (records.size() == 1 ? "it" : "them") +
            " back. ";
  else if (!records.empty())
    said += std::string(records.size() == 1 ? "That record is" : "Those records are") +
            " in the kept database file, but a record comes back only with its template on the sensor, and the kept "
            "flash has none: put " + keptDatabase + " back as " + databaseFile +
            " together with a copy of the sensor's flash file that holds their templates (one made while they were "
            "enrolled) as " + flashFile + ", both before the next run. Without such a copy only enrolling them "
            "again brings them back: only an enrolment makes a template, and every open drops a record that has "
            "none. ";
  if (templates.empty() && records.empty())
    said += "To go back to the state before, put the kept flash back as " + flashFile +
            (report.databaseKept ? " and the kept database file as " + databaseFile : std::string()) +
            ", both before the next run. ";
  said += "Fingers enrolled after the removal are not in the kept files: enrol them again after putting files back.";
  return said;
}

}  // namespace

void ReportRemovalsWhileOpening(StackSession& session, const AccountBook& accounts) {
  session.reportRemovalsWith([&session, &accounts](const RemovalReport& report) {
    const std::string said = RemovalText(report, session.flashFile(), session.databaseFile(), accounts);
    std::fflush(stdout);
    std::clearerr(stderr);
    const bool written = std::fprintf(stderr, "kvamoc: %s\n", Printable(said).c_str()) >= 0;
    return std::fflush(stderr) == 0 && written && std::ferror(stderr) == 0;
  });
}

int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done: return 0;
    case Outcome::Refused: return 1;
    default: return 2;
  }
}

std::string TouchOf(const std::optional<std::string>& touch, const std::string& user, const std::string& finger) {
  return touch ? *touch : user + "/" + (finger.empty() ? kDefaultFinger : finger);
}

Outcome Enroll(StackSession& session, AccountBook& accounts, const std::string& user, const std::string& finger,
               const std::string& touch) {
  const WINBIO_BIOMETRIC_SUBTYPE subFactor = *SubFactorOf(finger);
  // The name is saved before the enrolment starts: a name without an enrolment is harmless, an
  // enrolment without its name is not.
  accounts.remember(user);
  std::string why;
  if (!accounts.save(why)) return Failed(user + "'s name was not saved: " + why + "; nothing was enrolled");
  const SIZE_T samples = session.samplesPerEnrollment();
  std::printf("Enrolling %s's %s on %s: touch the sensor %zu times (the simulated finger \"%s\").\n", user.c_str(),
              finger.c_str(), session.edition().name, samples, Printable(touch).c_str());
  HRESULT hr = session.unit().enrollBegin(AccountSidOf(user), subFactor);
  if (hr == WINBIO_E_DATABASE_FULL) {
    // A finger enrolled already needs nothing, full sensor or not: that is said, as with a free
    // slot, and only an enrolment that needs a slot is refused.
    std::vector<platform::hosts::StoredRecord> records;
    const HRESULT found = session.unit().records(AccountSidOf(user), subFactor, records);
    if (auto replaced = IfReplaced("the enrolment could not begin")) return *replaced;
    if (SUCCEEDED(found) && !records.empty()) {
      // Enrolled already only for the finger placed: with a free slot the stack matches it against
      // the enrolment, and another finger (someone else's, or one enrolled as another's) is refused.
      // The same is asked here of the sensor by a verification.
      Place(session, touch);
      const platform::hosts::MatchResult r = session.unit().verify(AccountSidOf(user), subFactor);
      if (auto replaced = IfReplaced("the enrolment could not begin")) return *replaced;
      if (r.result == S_OK && r.match) {
        std::printf("%s's %s was enrolled already: nothing changed (the sensor has no free template slot, and this "
                    "finger needs none).\n", user.c_str(), finger.c_str());
        return Outcome::Done;
      }
      if (r.result == S_OK || r.result == WINBIO_E_NO_MATCH) {
        std::printf("%s's %s is already enrolled, and the finger on the sensor is not it: delete it first (the "
                    "sensor has no free template slot).\n", user.c_str(), finger.c_str());
        return Outcome::Refused;
      }
      return OtherMatchAnswer("enroll", r);
    }
    std::printf("The sensor has no free template slot: delete an enrolment first (%s's %s is not enrolled).\n",
                user.c_str(), finger.c_str());
    return Outcome::Refused;
  }
  if (FAILED(hr)) return Failure("the enrolment could not begin", hr);
  int taken = 0, rejected = 0;
  for (;;) {
    Place(session, touch);
    platform::hosts::EnrollSampleResult sample = session.unit().enrollCapture();
    if (sample.capture.result() == WINBIO_E_BAD_CAPTURE && ++rejected <= kMaxRejectedSamples) {
      std::printf("  sample %d of %zu rejected (reject detail %u): touch again\n", taken + 1, samples,
                  sample.capture.rejectDetail);
      continue;
    }
    if (FAILED(sample.result())) {
      session.unit().enrollDiscard();
      return Failure("sample " + std::to_string(taken + 1) + " could not be taken", sample.result());
    }
    std::printf("  sample %d of %zu\n", ++taken, samples);
    std::fflush(stdout);
    if (sample.complete()) break;
  }
  const size_t templatesBefore = KeptTemplates(session);
  platform::hosts::EnrollCommitResult commit = session.unit().enrollCommit(AccountSidOf(user), subFactor);
  if (auto replaced = IfReplaced("the enrolment of " + user + "'s " + finger + " is not known to be saved"))
    return *replaced;
  if (commit.result == S_OK && !commit.isNewTemplate) {
    // What was asked for holds already: done, with nothing to do.
    std::printf("%s's %s was enrolled already: nothing changed.\n", user.c_str(), finger.c_str());
    return Outcome::Done;
  }
  if (commit.duplicate) {
    session.unit().enrollDiscard();
    std::printf("This finger is already enrolled as %s: the enrolment is discarded.\n",
                Whose(accounts, commit.duplicateIdentity, commit.duplicateSubFactor).c_str());
    return Outcome::Refused;
  }
  if (commit.result == WINBIO_E_DUPLICATE_ENROLLMENT) {
    std::printf("%s's %s is already enrolled: delete it first.\n", user.c_str(), finger.c_str());
    return Outcome::Refused;
  }
  if (FAILED(commit.result)) {
    const std::string kept =
        KeptTemplates(session) > templatesBefore
            ? "the sensor kept the template but the database has no record of it, so the next run removes it; " +
                  user + "'s name is kept"
            : "kept: " + user + "'s name; not kept: the finger, which is not enrolled";
    return SaveFailure(session, "the enrolment of " + user + "'s " + finger + " was not saved", commit.result,
                       kDatabaseRecordBytes, kept);
  }
  // The sensor wrote its flash before it answered the commit, and the database was written
  // before the commit returned: what the next line reports is saved.
  NoteSaved();
  std::printf("Enrolled %s's %s.\n", user.c_str(), finger.c_str());
  return Outcome::Done;
}

Outcome Verify(StackSession& session, const std::string& user, const std::string& finger, const std::string& touch) {
  const WINBIO_BIOMETRIC_SUBTYPE subFactor = finger.empty() ? WINBIO_SUBTYPE_ANY : *SubFactorOf(finger);
  // A user with nothing enrolled to verify against is told so before the sensor is asked.
  std::vector<platform::hosts::StoredRecord> records;
  const HRESULT found = session.unit().records(AccountSidOf(user), subFactor, records);
  if (auto replaced = IfReplaced("verify gave no answer")) return *replaced;
  if (FAILED(found)) return Failure("the enrolments could not be read", found);
  if (records.empty()) {
    if (finger.empty())
      std::printf("verify: %s has no fingers enrolled on %s: enrol one first.\n", user.c_str(), session.edition().name);
    else
      std::printf("verify: %s's %s is not enrolled on %s: enrol it first.\n", user.c_str(), finger.c_str(),
                  session.edition().name);
    return Outcome::Refused;
  }
  std::printf("Verifying %s (%s) on %s with the simulated finger \"%s\".\n", user.c_str(),
              finger.empty() ? "any finger" : finger.c_str(), session.edition().name, Printable(touch).c_str());
  Place(session, touch);
  platform::hosts::MatchResult r = session.unit().verify(AccountSidOf(user), subFactor);
  if (auto replaced = IfReplaced("verify gave no answer")) return *replaced;
  if (r.result == S_OK && r.match) {
    std::printf("verify: match\n");
    return Outcome::Done;
  }
  if (r.result == WINBIO_E_NO_MATCH) {
    std::printf("verify: no match\n");
    return Outcome::Refused;
  }
  return OtherMatchAnswer("verify", r);
}

Outcome Identify(StackSession& session, AccountBook& accounts, const std::string& touch) {
  std::printf("Identifying the simulated finger \"%s\" on %s.\n", Printable(touch).c_str(), session.edition().name);
  Place(session, touch);
  platform::hosts::MatchResult r = session.unit().identify();
  if (auto replaced = IfReplaced("identify gave no answer")) return *replaced;
  if (r.result == S_OK) {
    std::printf("identify: %s\n", Whose(accounts, r.identity, r.subFactor).c_str());
    return Outcome::Done;
  }
  if (r.result == WINBIO_E_UNKNOWN_ID) {
    std::printf("identify: no enrolled finger matches\n");
    return Outcome::Refused;
  }
  return OtherMatchAnswer("identify", r);
}

Outcome List(StackSession& session, AccountBook& accounts, const std::string& user) {
  WINBIO_IDENTITY subject = {};
  if (user.empty()) {
    subject.Type = WINBIO_ID_TYPE_WILDCARD;
    subject.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  } else {
    subject = AccountSidOf(user);
  }
  std::vector<platform::hosts::StoredRecord> records;
  HRESULT hr = session.unit().records(subject, WINBIO_SUBTYPE_ANY, records);
  if (auto replaced = IfReplaced("the enrolments could not be read")) return *replaced;
  if (FAILED(hr)) return Failure("the enrolments could not be read", hr);
  if (records.empty()) {
    if (user.empty())
      std::printf("No fingers are enrolled on %s.\n", session.edition().name);
    else
      std::printf("%s has no fingers enrolled on %s.\n", user.c_str(), session.edition().name);
    return Outcome::Done;
  }
  std::printf("%zu finger%s enrolled on %s:\n", records.size(), records.size() == 1 ? "" : "s",
              session.edition().name);
  for (const auto& r : records)
    std::printf("  %s: %s\n", accounts.describe(r.identity).c_str(), FingerOf(r.subFactor).c_str());
  return Outcome::Done;
}

Outcome Delete(StackSession& session, const std::string& user, const std::string& finger) {
  const WINBIO_BIOMETRIC_SUBTYPE subFactor = finger.empty() ? WINBIO_SUBTYPE_ANY : *SubFactorOf(finger);
  const std::string what = user + "'s " + (finger.empty() ? std::string("fingers") : finger);
  const size_t templatesBefore = KeptTemplates(session);
  const std::optional<size_t> recordsBefore = PairingRecords(session);
  HRESULT hr = session.unit().deleteRecord(AccountSidOf(user), subFactor);
  if (auto replaced = IfReplaced("deleting " + what + " is not known to be saved")) return *replaced;
  if (hr == WINBIO_E_DATABASE_NO_SUCH_RECORD) {
    std::printf("No enrolment of %s on %s.\n", what.c_str(), session.edition().name);
    return Outcome::Refused;
  }
  if (FAILED(hr)) {
    // The stack takes the records out of its file before it deletes the templates, and puts them
    // back when a template stays: by a rename of the file as it was, kept aside, which needs no
    // space (also on a full disk). Only two more faults (the rename back and the writing back both
    // failing) leave templates without their records, which the next run's open removes.
    const size_t templatesAfter = KeptTemplates(session);
    const std::optional<size_t> recordsAfter = PairingRecords(session);
    std::string kept;
    if (templatesAfter < templatesBefore)
      kept = std::to_string(templatesBefore - templatesAfter) +
             " template(s) were deleted from the sensor, and the next run removes their records; any others "
             "stay enrolled";
    else if (!recordsBefore || !recordsAfter)
      kept = "the sensor kept every template, but whether the template database kept their records is not "
             "known: the next run removes a template whose record is gone";
    else if (*recordsAfter < *recordsBefore)
      kept = std::to_string(*recordsBefore - *recordsAfter) +
             " record(s) were removed from the template database while the sensor kept their templates: the "
             "next run removes those templates from the sensor, which finishes the deletion";
    else
      kept = "nothing was deleted: " + what + (finger.empty() ? " stay" : " stays") + " enrolled";
    return SaveFailure(session, "deleting " + what + " failed", hr, 0, kept);
  }
  // The sensor wrote its flash before it answered each deletion, and the database was written
  // before the delete returned.
  NoteSaved();
  std::printf("Deleted %s from %s.\n", what.c_str(), session.edition().name);
  return Outcome::Done;
}
