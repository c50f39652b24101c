// What the Corvanta edition of the driver sets for the common code.
#include "Edition.h"

const WCHAR DriverModuleName[] = u"CorvantaMocWbdi.dll";
