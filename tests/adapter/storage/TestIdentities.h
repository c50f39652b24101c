// Identities the storage tests enrol through the whole stack, besides account SIDs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winbio_types.h"

inline WINBIO_IDENTITY TemplateGuid(uint8_t last) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_GUID;
  id.Value.TemplateGuid = {0x6C1D2E3F, 0x4A5B, 0x4C6D, {0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, last}};
  return id;
}

// A secure identifier whose last four bytes are not zero, so that the driver hands it back as one
// and not in the 28 bytes of an account SID.
inline WINBIO_IDENTITY SecureIdentity(uint8_t first) {
  WINBIO_IDENTITY id = {};
  id.Type = WINBIO_ID_TYPE_SECURE_ID;
  for (size_t i = 0; i < sizeof id.Value.SecureId; ++i) id.Value.SecureId[i] = static_cast<UCHAR>(first + 7 * i);
  return id;
}
