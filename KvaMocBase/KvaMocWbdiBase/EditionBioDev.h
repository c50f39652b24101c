// The device class every driver edition builds: the common object with the edition's name, its
// vendor id for firmware offers and, in some editions, one firmware resource.
#pragma once

#include "BioDev.h"

struct EditionSettings {
  const WCHAR* ManufacturerName;
  ULONG FirmwareProductId;   // 0: the edition carries no firmware image
  ULONG FirmwareResourceId;
};

// The edition's settings, defined once per edition.
extern const EditionSettings kEditionSettings;
// The USB vendor ids (in the low 16 bits) whose devices may take a firmware image from the
// edition's resources: one per edition, defined once per edition.
extern const ULONG EditionVendorIds[1];

class CEditionBioDev : public CBioDev {
 public:
  explicit CEditionBioDev(WDFDEVICE device);
  NTSTATUS PrepareHardware() override;
};

// The factory body each edition's CreateEditionBioDev uses: null when the object cannot be made.
template <class T>
CBioDev* MakeEditionBioDev(WDFDEVICE device) {
  try {
    return new T(device);
  } catch (...) {
    return nullptr;
  }
}
