// What the Oskory edition of the driver sets for the common code. It finds its own resources
// under the common driver name, not under its file name.
#include "Edition.h"

const WCHAR DriverModuleName[] = u"KvaMocWbdi.dll";
