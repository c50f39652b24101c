// The device class every driver edition builds: the common object with the edition's name, its
// vendor id for firmware offers and, in some editions, one firmware resource.
#pragma once

#include "BioDev.h"

struct EditionSettings {
  const WCHAR* ManufacturerName;
  ULONG VendorId;            // the edition's USB vendor id
  ULONG FirmwareProductId;   // 0: the edition carries no firmware image
  ULONG FirmwareResourceId;
};

// The edition's settings, defined once per edition.
extern const EditionSettings kEditionSettings;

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
