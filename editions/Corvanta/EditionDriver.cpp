// The Corvanta edition of the driver.
#include "Edition.h"
#include "TlsBioDev.h"

const WCHAR DriverModuleName[] = u"CorvantaMocWbdi.dll";

const EditionSettings kEditionSettings = {u"Corvanta", 0, 0};
const ULONG EditionVendorIds[1] = {0x2F10};

CBioDev* CreateEditionBioDev(WDFDEVICE device) { return MakeEditionBioDev<CTlsBioDev>(device); }
