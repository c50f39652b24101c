// The registry store: keys by path, typed values, the values that follow the OS profile, and
// saving to and loading from a text file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>

#include "platform/registry.h"
#include "platform/utf.h"
#include "win32_internal.h"

namespace platform::win32 {

std::u16string foldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

std::string foldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace platform::win32

namespace platform::win32::registry {
namespace {

using platform::text::toUtf16;
using platform::text::toUtf8;

constexpr char16_t kRoot[] = u"HKEY_LOCAL_MACHINE";
constexpr char16_t kCurrentVersion[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The CurrentVersion values computed from the OS profile at each read.
enum class ProfileField { None, Build, Major, Minor, Ubr };
struct ProfileValue {
  const char16_t* name;
  ProfileField field;
};
constexpr ProfileValue kProfileValues[] = {
    {u"CurrentBuild", ProfileField::Build},
    {u"CurrentMajorVersionNumber", ProfileField::Major},
    {u"CurrentMinorVersionNumber", ProfileField::Minor},
    {u"UBR", ProfileField::Ubr},
};

Value profileValue(ProfileField field) {
  platform::test::OsProfile p = currentOsProfile();
  switch (field) {
    case ProfileField::Build: return Value::string(std::to_string(p.build));
    case ProfileField::Major: return Value::dword(p.major);
    case ProfileField::Minor: return Value::dword(p.minor);
    case ProfileField::Ubr: return Value::dword(p.ubr);
    case ProfileField::None: break;
  }
  return {};
}

struct StoredValue {
  std::u16string name;  // as first written
  Value value;
  ProfileField field = ProfileField::None;

  Value current() const { return field == ProfileField::None ? value : profileValue(field); }
};

struct Key {
  std::u16string path;                              // as first written
  std::map<std::u16string, StoredValue> values;     // by folded name
};

// Splits on '\' and drops empty parts; "HKLM" stands for the root's full name.
std::vector<std::u16string> components(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (!parts.empty() && foldCase(parts[0]) == u"hklm") parts[0] = kRoot;
  return parts;
}

std::u16string join(const std::vector<std::u16string>& parts, size_t count) {
  std::u16string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += u'\\';
    out += parts[i];
  }
  return out;
}

class Store {
 public:
  Store() { makeDefault(); }

  void makeDefault() {
    keys_.clear();
    createKey(kRoot);
    createKey(kCurrentVersion);
    Key& k = keys_.at(foldCase(normalise(kCurrentVersion)));
    for (const ProfileValue& pv : kProfileValues) {
      StoredValue v;
      v.name = pv.name;
      v.field = pv.field;
      k.values[foldCase(std::u16string_view(pv.name))] = v;
    }
  }

  static std::u16string normalise(std::u16string_view path) {
    auto parts = components(path);
    return join(parts, parts.size());
  }

  bool keyExists(std::u16string_view path) const { return find(path) != nullptr; }

  Key& createKey(std::u16string_view path) {
    auto parts = components(path);
    Key* key = nullptr;
    for (size_t n = 1; n <= parts.size(); ++n) {
      std::u16string p = join(parts, n);
      auto [it, added] = keys_.try_emplace(foldCase(p));
      if (added) it->second.path = p;
      key = &it->second;
    }
    if (key == nullptr) {
      // An empty path names nothing; the root stands in.
      return createKey(kRoot);
    }
    return *key;
  }

  const Key* find(std::u16string_view path) const {
    auto it = keys_.find(foldCase(normalise(path)));
    return it == keys_.end() ? nullptr : &it->second;
  }

  std::optional<Value> query(std::u16string_view path, std::u16string_view name) const {
    const Key* k = find(path);
    if (k == nullptr) return std::nullopt;
    auto it = k->values.find(foldCase(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second.current();
  }

  void assign(std::u16string_view path, std::u16string_view name, Value value) {
    Key& k = createKey(path);
    auto [it, added] = k.values.try_emplace(foldCase(name));
    if (added) it->second.name = std::u16string(name);
    it->second.value = std::move(value);
    it->second.field = ProfileField::None;
  }

  bool remove(std::u16string_view path, std::u16string_view name) {
    auto it = keys_.find(foldCase(normalise(path)));
    if (it == keys_.end()) return false;
    return it->second.values.erase(foldCase(name)) != 0;
  }

  const std::map<std::u16string, Key>& keys() const { return keys_; }

 private:
  std::map<std::u16string, Key> keys_;  // by folded path
};

struct State {
  std::mutex mu;
  Store store;
};
State& R() {
  static State* s = new State;
  return *s;
}

// ---- Save format: one line per record, fields separated by tabs. ----
//   KVA-REGISTRY 2
//   K <path>                          a key
//   V <path> <name> <type> <hex>      a value (type in decimal, data in hex)
//   D <path> <name>                   a value that follows the OS profile was deleted
//   E                                 the end of the file: without it the file was cut short
// Text fields are UTF-8 with '%', tab, CR and LF written as %25, %09, %0D, %0A. Files of the first
// version, which had no end record, are still read.
constexpr char kHeader[] = "KVA-REGISTRY 2";
constexpr char kHeaderWithoutEnd[] = "KVA-REGISTRY 1";

std::string escape(std::u16string_view text) {
  std::string out;
  for (char c : toUtf8(text)) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(const std::string& text, std::u16string& out) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out = toUtf16(bytes);
  return true;
}

std::string toHex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

bool fromHex(const std::string& text, std::vector<BYTE>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    size_t j = line.find('\t', i);
    fields.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return fields;
}

std::string serialise(const Store& store) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [folded, key] : store.keys()) {
    out += "K\t" + escape(key.path) + "\n";
    for (const auto& [vf, v] : key.values) {
      if (v.field != ProfileField::None) continue;
      out += "V\t" + escape(key.path) + "\t" + escape(v.name) + "\t" + std::to_string(v.value.type) + "\t" +
             toHex(v.value.data) + "\n";
    }
  }
  const Key* cv = store.find(kCurrentVersion);
  for (const ProfileValue& pv : kProfileValues) {
    if (cv == nullptr || cv->values.count(foldCase(std::u16string_view(pv.name))) == 0)
      out += "D\t" + escape(kCurrentVersion) + "\t" + escape(pv.name) + "\n";
  }
  return out + "E\n";
}

bool parse(std::istream& in, Store& store, std::string& error) {
  std::string line;
  if (!std::getline(in, line) || (line != kHeader && line != kHeaderWithoutEnd)) {
    error = "not a registry file (missing \"" + std::string(kHeader) + "\" header)";
    return false;
  }
  const bool needsEnd = line == kHeader;
  bool ended = false;
  size_t lineNo = 1;
  while (std::getline(in, line)) {
    ++lineNo;
    auto bad = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    };
    if (in.eof()) return bad("cut short (the line has no end)");
    if (ended) return bad("a record after the end record");
    if (needsEnd && line == "E") {
      ended = true;
      continue;
    }
    if (line.empty()) continue;
    auto fields = splitTabs(line);
    std::u16string path;
    std::u16string name;
    if (fields[0] == "K" && fields.size() == 2) {
      if (!unescape(fields[1], path) || path.empty()) return bad("bad key path");
      store.createKey(path);
    } else if (fields[0] == "V" && fields.size() == 5) {
      if (!unescape(fields[1], path) || path.empty()) return bad("bad key path");
      if (!unescape(fields[2], name)) return bad("bad value name");
      char* end = nullptr;
      unsigned long type = std::strtoul(fields[3].c_str(), &end, 10);
      if (fields[3].empty() || *end != 0 || type > 0xFFFFFFFFul) return bad("bad value type");
      Value v;
      v.type = static_cast<DWORD>(type);
      if (!fromHex(fields[4], v.data)) return bad("bad value data");
      store.assign(path, name, std::move(v));
    } else if (fields[0] == "D" && fields.size() == 3) {
      if (!unescape(fields[1], path) || !unescape(fields[2], name)) return bad("bad deleted value");
      store.remove(path, name);
    } else {
      return bad("unknown record");
    }
  }
  if (needsEnd && !ended) {
    error = "cut short (no end record after line " + std::to_string(lineNo) + ")";
    return false;
  }
  return true;
}

}  // namespace

// ---- Value ----

Value Value::dword(DWORD v) {
  Value out;
  out.type = REG_DWORD;
  out.data.resize(sizeof v);
  std::memcpy(out.data.data(), &v, sizeof v);
  return out;
}

Value Value::string(std::u16string_view text) {
  Value out;
  out.type = REG_SZ;
  out.data.resize((text.size() + 1) * sizeof(char16_t));
  std::memcpy(out.data.data(), text.data(), text.size() * sizeof(char16_t));
  return out;
}

Value Value::string(std::string_view utf8) { return string(std::u16string_view(toUtf16(utf8))); }

Value Value::binary(std::vector<BYTE> bytes) {
  Value out;
  out.type = REG_BINARY;
  out.data = std::move(bytes);
  return out;
}

Value Value::multiString(const std::vector<std::string>& utf8) {
  std::u16string all;
  for (const std::string& s : utf8) {
    all += toUtf16(s);
    all += u'\0';
  }
  all += u'\0';
  Value out;
  out.type = REG_MULTI_SZ;
  out.data.resize(all.size() * sizeof(char16_t));
  std::memcpy(out.data.data(), all.data(), out.data.size());
  return out;
}

std::optional<DWORD> Value::asDword() const {
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) return std::nullopt;
  DWORD v = 0;
  std::memcpy(&v, data.data(), sizeof v);
  return v;
}

namespace {
std::u16string units(const std::vector<BYTE>& data) {
  std::u16string out(data.size() / sizeof(char16_t), u'\0');
  std::memcpy(out.data(), data.data(), out.size() * sizeof(char16_t));
  return out;
}
}  // namespace

std::optional<std::string> Value::asString() const {
  if (type != REG_SZ || data.size() % 2 != 0) return std::nullopt;
  std::u16string u = units(data);
  // The stored NUL ends the text; data without one are still read whole.
  size_t end = u.find(u'\0');
  return toUtf8(std::u16string_view(u).substr(0, end));
}

std::optional<std::vector<std::string>> Value::asMultiString() const {
  if (type != REG_MULTI_SZ || data.size() % 2 != 0) return std::nullopt;
  std::u16string u = units(data);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < u.size()) {
    size_t end = u.find(u'\0', i);
    if (end == std::u16string::npos) end = u.size();
    if (end == i) break;  // the empty string that ends the list
    out.push_back(toUtf8(std::u16string_view(u).substr(i, end - i)));
    i = end + 1;
  }
  return out;
}

// ---- The store, for the rest of the stand-in ----

bool keyExists(std::u16string_view path) {
  std::lock_guard<std::mutex> lk(R().mu);
  return R().store.keyExists(path);
}

void createKey(std::u16string_view path) {
  std::lock_guard<std::mutex> lk(R().mu);
  R().store.createKey(path);
}

std::optional<Value> queryValue(std::u16string_view path, std::u16string_view name) {
  std::lock_guard<std::mutex> lk(R().mu);
  return R().store.query(path, name);
}

void assignValue(std::u16string_view path, std::u16string_view name, Value value) {
  std::lock_guard<std::mutex> lk(R().mu);
  R().store.assign(path, name, std::move(value));
}

bool deleteValue(std::u16string_view path, std::u16string_view name) {
  std::lock_guard<std::mutex> lk(R().mu);
  return R().store.remove(path, name);
}

std::u16string joinPath(std::u16string_view parent, std::u16string_view sub) {
  auto parts = components(parent);
  for (auto& p : components(sub)) parts.push_back(std::move(p));
  return join(parts, parts.size());
}

}  // namespace platform::win32::registry

// ---- Harness ----
namespace platform::test {
namespace reg = platform::win32::registry;
using platform::text::toUtf16;
using platform::text::toUtf8;

void Registry::reset() {
  std::lock_guard<std::mutex> lk(reg::R().mu);
  reg::R().store.makeDefault();
}

void Registry::preset(const std::vector<RegistryEntry>& entries) {
  for (const RegistryEntry& e : entries) set(e.path, e.name, e.value);
}

void Registry::createKey(const std::string& path) { reg::createKey(toUtf16(path)); }

bool Registry::keyExists(const std::string& path) const { return reg::keyExists(toUtf16(path)); }

void Registry::set(const std::string& path, const std::string& name, const RegistryValue& value) {
  reg::assignValue(toUtf16(path), toUtf16(name), value);
}

bool Registry::remove(const std::string& path, const std::string& name) {
  return reg::deleteValue(toUtf16(path), toUtf16(name));
}

std::optional<RegistryValue> Registry::get(const std::string& path, const std::string& name) const {
  return reg::queryValue(toUtf16(path), toUtf16(name));
}

std::map<std::string, RegistryValue> Registry::values(const std::string& path) const {
  std::lock_guard<std::mutex> lk(reg::R().mu);
  std::map<std::string, RegistryValue> out;
  if (const reg::Key* k = reg::R().store.find(toUtf16(path)))
    for (const auto& [folded, v] : k->values) out[toUtf8(v.name)] = v.current();
  return out;
}

bool Registry::save(const std::string& file, std::string* error) const {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(reg::R().mu);
    text = reg::serialise(reg::R().store);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) {
    if (error != nullptr) *error = "cannot write " + file;
    return false;
  }
  return true;
}

bool Registry::load(const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + file;
    return false;
  }
  reg::Store loaded;
  std::string why;
  if (!reg::parse(in, loaded, why)) {
    if (error != nullptr) *error = file + ": " + why;
    return false;
  }
  std::lock_guard<std::mutex> lk(reg::R().mu);
  reg::R().store = std::move(loaded);
  return true;
}

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace platform::test
