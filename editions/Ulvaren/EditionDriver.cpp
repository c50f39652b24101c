// The Ulvaren edition of the driver.
#include "Edition.h"
#include "EditionBioDev.h"

const WCHAR DriverModuleName[] = u"UlvarenMocWbdi.dll";

const EditionSettings kEditionSettings = {u"Ulvaren", 0x0201, 110};
const ULONG EditionVendorIds[1] = {0x2F12};

CBioDev* CreateEditionBioDev(WDFDEVICE device) { return MakeEditionBioDev<CEditionBioDev>(device); }
