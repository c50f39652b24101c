// What the Ulvaren edition of the driver sets for the common code.
#include "Edition.h"

const WCHAR DriverModuleName[] = u"UlvarenMocWbdi.dll";
