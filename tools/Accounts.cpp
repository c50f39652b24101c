/*
 * Turns a user name into an account SID made from hashes of the name, turns finger names into
 * subfactors and back, and keeps a file that maps SID text back to user names. load() must succeed
 * before remember() and save() take effect: save() writes only after a successful load and only
 * when remember() added a SID the book lacked. Both the file and the lookups in nameOf() and
 * describe() use IdentityText() as the key. So a SID is found only when its text is exactly what
 * AccountSidOf() would give for some remembered name.
 */
#include "Accounts.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "StateFiles.h"

// The array order gives the subfactors 1 to 10, and SubFactorOf() and FingerOf() both search it
// from the start.
const FingerName kFingerNames[10] = {
    {1, "right-thumb"},       {2, "right-index-finger"}, {3, "right-middle-finger"}, {4, "right-ring-finger"},
    {5, "right-little-finger"}, {6, "left-thumb"},         {7, "left-index-finger"},   {8, "left-middle-finger"},
    {9, "left-ring-finger"},  {10, "left-little-finger"},
};

namespace {

constexpr size_t kMaxUserName = 32;
constexpr char kAccountsHeader[] = "kvamoc-accounts 1";
// This is the last sub-authority of every SID that AccountSidOf() makes.
constexpr uint32_t kUserRid = 1001;
// This is the first sub-authority of every SID that AccountSidOf() makes.
constexpr uint32_t kNonUniqueAuthority = 21;

// FNV-1a over the name, started from a different basis for each of the three values.
uint32_t NameHash(const std::string& user, uint32_t basis) {
  // Starting from three different bases gives three values from one name; an empty name returns
  // the basis itself.
  uint32_t h = basis;
  for (unsigned char c : user) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t SubAuthority(const WINBIO_IDENTITY& id, size_t i) {
  uint32_t v = 0;
  // Sub-authority i sits after the 8-byte head (revision, count and a 6-byte authority) at 8 + 4i,
  // in host byte order, as AccountSidOf() copied it in; the caller keeps i below the count in
  // d[1].
  std::memcpy(&v, id.Value.AccountSid.Data + 8 + 4 * i, 4);
  return v;
}

}  // namespace

std::optional<WINBIO_BIOMETRIC_SUBTYPE> SubFactorOf(const std::string& finger) {
  for (const FingerName& f : kFingerNames)
    if (finger == f.name) return f.subFactor;
  return std::nullopt;
}

std::string FingerOf(WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  for (const FingerName& f : kFingerNames)
    if (f.subFactor == subFactor) return f.name;
  return "subfactor " + std::to_string(subFactor);
}

bool IsValidUserName(const std::string& user) {
  // The character set has no spaces, so load() can split each "SID name" line on whitespace and
  // get the name back whole.
  if (user.empty() || user.size() > kMaxUserName) return false;
  for (unsigned char c : user)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

WINBIO_IDENTITY AccountSidOf(const std::string& user) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SID;
  // Five sub-authorities make 8 + 4 * 5 = 28 bytes.
  const uint32_t subAuthorities[] = {kNonUniqueAuthority, NameHash(user, 2166136261u), NameHash(user, 0x811C9DC4u),
                                     NameHash(user, 0x01000193u), kUserRid};
  UCHAR* d = id.Value.AccountSid.Data;
  d[0] = 1;  // revision
  d[1] = static_cast<UCHAR>(std::size(subAuthorities));
  // Bytes 2 to 7 hold the 48-bit authority, so setting only the last byte makes the authority 5.
  d[7] = 5;  // the NT authority, most significant byte first
  for (size_t i = 0; i < std::size(subAuthorities); ++i) std::memcpy(d + 8 + 4 * i, &subAuthorities[i], 4);
  id.Value.AccountSid.Size = static_cast<ULONG>(8 + 4 * std::size(subAuthorities));
  return id;
}

std::string IdentityText(const WINBIO_IDENTITY& identity) {
  switch (identity.Type) {
    case WINBIO_ID_TYPE_SID: {
      const ULONG size = identity.Value.AccountSid.Size;
      const UCHAR* d = identity.Value.AccountSid.Data;
      // The size must match the count byte exactly (a count of 5 needs 28), so the loop below
      // never reads past the stated size.
      if (size < 8 || size > SECURITY_MAX_SID_SIZE || size != 8u + 4u * d[1]) return "a malformed SID";
      uint64_t authority = 0;
      // This reads the six authority bytes most significant first; with only d[7] = 5 set, it
      // gives 5.
      for (int i = 2; i < 8; ++i) authority = authority << 8 | d[i];
      std::ostringstream text;
      text << "S-" << static_cast<int>(d[0]) << '-' << authority;
      for (size_t i = 0; i < d[1]; ++i) text << '-' << SubAuthority(identity, i);
      return text.str();
    }
    case WINBIO_ID_TYPE_SECURE_ID:
      return "a secure identity";
    case WINBIO_ID_TYPE_GUID:
      return "a template GUID";
    default:
      return "no identity";
  }
}

AccountBook::AccountBook(std::string file) : file_(std::move(file)) {}

bool AccountBook::load(std::string& error) {
  // Lines are parsed into a local map, so a failure leaves names_ as it was.
  std::map<std::string, std::string> names;
  std::error_code ec;
  // An error while checking is a failure, but a missing file is an empty book with existed_ left
  // false.
  const bool there = std::filesystem::exists(file_, ec);
  if (ec) {
    error = FileError("look for", file_, ec.value());
    return false;
  }
  if (there) {
    std::string text;
    if (!ReadFileWhole(file_, text, error)) return false;
    std::istringstream in(text);
    std::string line;
    size_t lineNo = 0;
    bool headed = false, ended = false;
    auto bad = [&](const std::string& why) {
      error = file_ + ", line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    while (std::getline(in, line)) {
      ++lineNo;
      // getline sets eof only when the last line had no newline, so a final line without one is
      // rejected.
      if (in.eof()) return bad("cut short (\"" + line + "\" has no end)");
      if (ended) return bad("\"" + line + "\" follows the end");
      if (lineNo == 1 && line == kAccountsHeader) {
        headed = true;
        continue;
      }
      if (headed && line == "end") {
        ended = true;
        continue;
      }
      std::istringstream words(line);
      std::string sid, user, more;
      // A line must be exactly two words, and the SID must be the one AccountSidOf() gives for the
      // name; for example, "S-1-5-21-1-2-3-1001 alice" is refused unless those three values hash
      // from "alice".
      if (!(words >> sid >> user) || words >> more || !IsValidUserName(user) || IdentityText(AccountSidOf(user)) != sid)
        return bad("\"" + line + "\" is not a SID and the user name it was made from");
      // When two lines give the same SID, the later line wins.
      names[sid] = user;
    }
    if (headed && !ended) return bad("cut short (no \"end\" line)");
    // These flags are set only on success, and headerless() reads them.
    existed_ = true;
    headed_ = headed;
  }
  names_ = std::move(names);
  loaded_ = true;
  return true;
}

void AccountBook::remember(const std::string& user) {
  const std::string sid = IdentityText(AccountSidOf(user));
  // A SID already known leaves changed_ false, so save() writes nothing for it.
  if (names_.count(sid) != 0) return;
  names_[sid] = user;
  changed_ = true;
}

bool AccountBook::save(std::string& error) {
  if (!loaded_ || !changed_) return true;
  std::string text = std::string(kAccountsHeader) + "\n";
  // The map is sorted by SID text, so the same book always writes the same file.
  for (const auto& [sid, user] : names_) text += sid + ' ' + user + '\n';
  text += "end\n";
  if (!WriteFileWhole(file_, text, error)) return false;
  // The flag is cleared only after a successful write, so a failed save can be tried again.
  changed_ = false;
  return true;
}

std::optional<std::string> AccountBook::nameOf(const WINBIO_IDENTITY& identity) const {
  // Non-SID identities turn into descriptions that are never keys, so they give nullopt.
  auto it = names_.find(IdentityText(identity));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string AccountBook::describe(const WINBIO_IDENTITY& identity) const {
  auto name = nameOf(identity);
  return name ? *name + " (" + IdentityText(identity) + ")" : IdentityText(identity);
}
