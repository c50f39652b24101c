// The Oskory edition of the driver. It finds its own resources under the common driver name,
// not under its file name.
#include "Edition.h"
#include "EditionBioDev.h"

const WCHAR DriverModuleName[] = u"KvaMocWbdi.dll";

const EditionSettings kEditionSettings = {u"Oskory", 0x0101, 110};
const ULONG EditionVendorIds[1] = {0x2F0A};

CBioDev* CreateEditionBioDev(WDFDEVICE device) { return MakeEditionBioDev<CEditionBioDev>(device); }
