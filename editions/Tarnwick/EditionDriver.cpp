// What the Tarnwick edition of the driver sets for the common code.
#include "Edition.h"

const WCHAR DriverModuleName[] = u"TarnwickMocWbdi.dll";
