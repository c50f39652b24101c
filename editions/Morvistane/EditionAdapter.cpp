// The Morvistane adapter's hook on the engine interface table. The edition has no private control codes:
// the engine's own privileged control unit stays in the table.
#include "InterfaceTables.h"

void InstallEngineEditionHook(PWINBIO_ENGINE_INTERFACE) {}
