// The certificate table the sensor adapter hands to its driver client: each model certificate the
// adapter accepts, with the two intermediate certificates above it.
#pragma once

#include <windows.h>

#include "DeviceClient.h"

constexpr ULONG CertificateChainCount = 3;

// Fills `entries` (room for CertificateChainCount entries) with the entries in order and answers
// the table they make. The entries point at the adapter's constant certificate data; nothing is
// copied.
CertificateChainTable FillCertificateChainTable(CertificateChainEntry* entries);
