// The Tarnwick edition of the driver.
#include "Edition.h"
#include "SessionBioDev.h"

const WCHAR DriverModuleName[] = u"TarnwickMocWbdi.dll";

const EditionSettings kEditionSettings = {u"Tarnwick", 0, 0};
const ULONG EditionVendorIds[1] = {0x2F11};

CBioDev* CreateEditionBioDev(WDFDEVICE device) { return MakeEditionBioDev<CSessionBioDev>(device); }
