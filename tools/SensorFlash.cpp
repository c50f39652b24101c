#include "SensorFlash.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "StateFiles.h"

namespace {

// The second version ends with an "end" line, so that a file cut short is told from a whole one;
// files of the first version are still read.
constexpr char kHeader[] = "kvamoc-sensor-flash 2";
constexpr char kHeaderWithoutEnd[] = "kvamoc-sensor-flash 1";
constexpr char kEnd[] = "end";

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text.empty() ? "-" : text;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

template <size_t N>
bool FromHex(const std::string& text, std::array<uint8_t, N>& out) {
  std::vector<uint8_t> bytes;
  if (!FromHex(text, bytes) || bytes.size() != N) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

}  // namespace

bool SaveSensorFlash(const simsensor::FlashState& flash, const std::string& file, std::string& error) {
  std::ostringstream out;
  out << kHeader << '\n';
  out << "firmware " << Hex(flash.firmwareVersion.data(), flash.firmwareVersion.size()) << '\n';
  out << "mode " << static_cast<int>(flash.operatingMode) << '\n';
  for (size_t i = 0; i < flash.slots.size(); ++i) {
    const simsensor::TemplateSlot& s = flash.slots[i];
    if (!s.used) continue;
    out << "slot " << i << ' ' << static_cast<int>(s.kind) << ' ' << static_cast<int>(s.subfactor) << ' '
        << Hex(s.identity.data(), s.identity.size()) << ' ' << static_cast<int>(s.hostSlot) << ' '
        << Hex(s.hostUuid.data(), s.hostUuid.size()) << ' '
        << Hex(reinterpret_cast<const uint8_t*>(s.finger.data()), s.finger.size()) << '\n';
  }
  out << kEnd << '\n';
  return WriteFileWhole(file, out.str(), error);
}

bool LoadSensorFlash(simsensor::SimSensor& sensor, const std::string& file, std::string& error) {
  // Only a file that is not there is an empty flash: one that cannot be looked at is an error.
  std::error_code ec;
  const bool there = std::filesystem::exists(file, ec);
  if (ec) {
    error = FileError("look for", file, ec.value());
    return false;
  }
  if (!there) return true;
  std::string text;
  if (!ReadFileWhole(file, text, error)) return false;
  std::istringstream in(text);
  const size_t slotCount = sensor.state().flash.slots.size();
  std::string line;
  if (!std::getline(in, line) || (line != kHeader && line != kHeaderWithoutEnd)) {
    error = file + " is not a saved sensor flash (its first line is not \"" + kHeader + "\")";
    return false;
  }
  const bool needsEnd = line == kHeader;
  bool ended = false;
  simsensor::FlashState flash = sensor.state().flash;
  for (auto& slot : flash.slots) slot = simsensor::TemplateSlot{};
  std::vector<bool> named(slotCount, false);
  while (std::getline(in, line)) {
    if (in.eof()) {
      error = file + " is cut short: its last line \"" + line + "\" has no end";
      return false;
    }
    if (ended) {
      error = file + ": the line \"" + line + "\" follows the end";
      return false;
    }
    std::istringstream words(line);
    std::string kind, rest;
    words >> kind;
    bool ok = false;
    if (needsEnd && line == kEnd) {
      ended = ok = true;
    } else if (kind == "firmware") {
      std::string hex;
      ok = static_cast<bool>(words >> hex) && FromHex(hex, flash.firmwareVersion);
    } else if (kind == "mode") {
      int mode = -1;
      ok = static_cast<bool>(words >> mode) && mode >= 0 && mode <= 255;
      flash.operatingMode = static_cast<uint8_t>(mode);
    } else if (kind == "slot") {
      size_t index = 0;
      int identityKind = -1, subFactor = -1, hostSlot = -1;
      std::string identity, uuid, finger;
      std::vector<uint8_t> fingerBytes;
      simsensor::TemplateSlot slot;
      ok = static_cast<bool>(words >> index >> identityKind >> subFactor >> identity >> hostSlot >> uuid >> finger) &&
           index < slotCount && identityKind >= 0 && identityKind <= 255 && subFactor >= 0 && subFactor <= 255 &&
           hostSlot >= 0 && hostSlot <= 255 && FromHex(identity, slot.identity) && FromHex(uuid, slot.hostUuid) &&
           FromHex(finger, fingerBytes);
      if (ok && named[index]) {
        // Two templates cannot share a slot: taking either would silently drop the other.
        error = file + ": slot " + std::to_string(index) + " is named twice";
        return false;
      }
      if (ok) {
        named[index] = true;
        slot.used = true;
        slot.kind = static_cast<uint8_t>(identityKind);
        slot.subfactor = static_cast<uint8_t>(subFactor);
        slot.hostSlot = static_cast<uint8_t>(hostSlot);
        slot.finger.assign(fingerBytes.begin(), fingerBytes.end());
        flash.slots[index] = slot;
      }
    }
    if (!ok || static_cast<bool>(words >> rest)) {
      error = file + ": cannot read the line \"" + line + "\"";
      return false;
    }
  }
  if (needsEnd && !ended) {
    error = file + " is cut short: it has no \"end\" line";
    return false;
  }
  sensor.editState([&](simsensor::SimState& s) { s.flash = flash; });
  return true;
}
