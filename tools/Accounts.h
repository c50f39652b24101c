// The people and fingers the front end talks about: a user name stands for an account SID made
// from it (as the biometric service would be handed the signed-in user's SID), and the ten finger
// names for the framework's subfactors. The state directory keeps the names of the SIDs seen, so
// that a later run can say whose finger it identified.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "winbio_adapter.h"

struct FingerName {
  WINBIO_BIOMETRIC_SUBTYPE subFactor;
  const char* name;
};
// Right thumb 1 to right little finger 5, left thumb 6 to left little finger 10.
extern const FingerName kFingerNames[10];
constexpr const char* kDefaultFinger = "right-index-finger";

std::optional<WINBIO_BIOMETRIC_SUBTYPE> SubFactorOf(const std::string& finger);
// The finger's name, or "subfactor N" for a value that names none.
std::string FingerOf(WINBIO_BIOMETRIC_SUBTYPE subFactor);

// 1 to 32 of A-Z, a-z, 0-9, '.', '_' and '-'.
bool IsValidUserName(const std::string& user);
// S-1-5-21-a-b-c-1001, the three middle values derived from the name: 28 bytes.
WINBIO_IDENTITY AccountSidOf(const std::string& user);
// "S-1-5-21-...", or a description of an identity that is no SID.
std::string IdentityText(const WINBIO_IDENTITY& identity);

// The names of the SIDs the front end made, in a file of "SID name" lines between a header and an
// "end" line (files without them, which earlier runs wrote, are still read).
class AccountBook {
 public:
  explicit AccountBook(std::string file);
  // Reads the file; a missing file is an empty book. False with a reason when the file cannot be
  // read or a line of it does not parse; the book then stays empty and save() writes nothing.
  bool load(std::string& error);
  // Whether the file was there without its header line (empty, cut to nothing, or written by hand):
  // such a file says nothing about the names of enrolments that exist, and saving over it would
  // lose them.
  bool headerless() const { return existed_ && !headed_; }
  // Remembers the user's SID for save().
  void remember(const std::string& user);
  // Writes the book back whole when remember() added a name. False with a reason.
  bool save(std::string& error);
  // The user name of an identity, when it is one the book knows.
  std::optional<std::string> nameOf(const WINBIO_IDENTITY& identity) const;
  // "alice (S-1-5-21-...)", or the identity's text alone.
  std::string describe(const WINBIO_IDENTITY& identity) const;

 private:
  std::string file_;
  bool loaded_ = false;
  bool existed_ = false;
  bool headed_ = false;
  bool changed_ = false;
  std::map<std::string, std::string> names_;  // SID text -> user
};
