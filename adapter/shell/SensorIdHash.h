// The sensor identifier's hash, which every adapter context keeps and whose text is the first
// argument of its trace lines.
#pragma once

#include <windows.h>

constexpr size_t SensorIdSize = 32;
constexpr size_t SensorIdHashSize = 32;
constexpr size_t TracePrefixSize = 2 * SensorIdHashSize + 1;

// Asks the driver for the 32-byte sensor identifier and hashes it with SHA-256. A failed request
// hashes 32 bytes of 0xFF instead; both failures are traced and otherwise ignored. The prefix is
// the hash in upper-case hexadecimal.
void ReadSensorIdHash(HANDLE sensor, UCHAR (&hash)[SensorIdHashSize], char (&prefix)[TracePrefixSize]);
