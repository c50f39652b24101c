// SDDL conversion of the stand-in.
#pragma once

#include "win32_security.h"
