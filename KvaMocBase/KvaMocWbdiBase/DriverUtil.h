// Small services shared by the driver core.
#pragma once

#include <windows.h>

#include "util/ModuleVersion.h"
