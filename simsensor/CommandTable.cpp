/*
 * Keeps the bulk commands keyed by their 16-bit code and the vendor requests keyed by request type
 * and request; find gives nullptr for a key never added.
 */
#include "simsensor/CommandTable.h"

namespace simsensor {

void CommandTable::add(CommandEntry entry) {
  uint16_t code = entry.code;
  // Adding a code that is already present replaces its entry.
  entries_[code] = std::move(entry);
}

const CommandEntry* CommandTable::find(uint16_t code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

void VendorTable::add(VendorEntry entry) {
  uint16_t key = static_cast<uint16_t>((entry.bmRequestType << 8) | entry.bRequest);
  entries_[key] = std::move(entry);
}

const VendorEntry* VendorTable::find(uint8_t bmRequestType, uint8_t bRequest) const {
  auto it = entries_.find(static_cast<uint16_t>((bmRequestType << 8) | bRequest));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace simsensor
