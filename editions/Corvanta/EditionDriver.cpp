// The Corvanta edition of the driver.
#include "Edition.h"
#include "EditionBioDev.h"

const WCHAR DriverModuleName[] = u"CorvantaMocWbdi.dll";

const EditionSettings kEditionSettings = {u"Corvanta", 0x2F10, 0, 0};

CBioDev* CreateEditionBioDev(WDFDEVICE device) { return MakeEditionBioDev<CEditionBioDev>(device); }
