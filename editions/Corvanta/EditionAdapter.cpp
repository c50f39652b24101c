// The Corvanta adapter's hook on the engine interface table. The edition's private control codes will
// pass from the privileged engine control unit to the driver; until that pass-through is built,
// the engine's own privileged control unit stays in the table.
#include "InterfaceTables.h"

void InstallEngineEditionHook(PWINBIO_ENGINE_INTERFACE) {}
