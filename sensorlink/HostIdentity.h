// The computer's SMBIOS system UUID (HostUuid), read from the raw SMBIOS table.
#pragma once

#include <windows.h>

inline constexpr size_t HostUuidSize = 16;
// Every byte of a HostUuid when no UUID was found.
inline constexpr BYTE NoHostUuidByte = 0xDD;

// Presets `destination` (HostUuidSize bytes) to NoHostUuidByte, then walks the raw SMBIOS table and
// stores the UUID of every type-1 structure in turn (the last one wins), first three fields most
// significant byte first. True when a UUID other than sixteen NoHostUuidByte bytes was stored.
// A structure whose lengths run past the table ends the walk.
bool ReadSmbiosSystemUuid(BYTE* destination);

// String `number` of one structure: `structure` spans `size` bytes, its formatted area and its
// string set up to the terminating NUL pair. Number 0 gives "Not Specified", a number past the set
// "BAD_INDEX". Bytes of the chosen string outside 0x20 to 0x7E are replaced by '.' in place.
const char* GetSmbiosString(BYTE* structure, size_t size, BYTE number);

// Stores the UUID bytes of a type-1 structure (16 bytes) into `destination`. `version` is
// major x 256 + minor: from 2.6 on the first three fields are stored little-endian and are turned
// around; before 2.6 the bytes are taken as they are.
void StoreSmbiosUuid(const BYTE* uuid, WORD version, BYTE* destination);
