// The Corvanta adapter's hook on the engine interface table: the TLS channel codes pass from the
// privileged engine control unit straight to the driver, whose Corvanta device class serves them;
// every other code goes to the engine's own privileged control unit.
#include "EditionPassThrough.h"
#include "InterfaceTables.h"
#include "MocIoctl.h"

namespace {

constexpr ULONG kEditionCodes[] = {IOCTL_MOC_SECURE_ACTION, IOCTL_MOC_SECURE_READ_BYTE,
                                   IOCTL_MOC_SECURE_READ_BLOCK};

}  // namespace

// Written by the first engine query, before the framework can call the table.
PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN SavedControlUnitPrivileged = nullptr;

HRESULT WINAPI EditionControlPassThrough(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                         SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                         PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  return PassEditionControl(kEditionCodes, SavedControlUnitPrivileged, Pipeline, ControlCode, SendBuffer,
                            SendBufferSize, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
}

void InstallEngineEditionHook(PWINBIO_ENGINE_INTERFACE table) {
  InstallControlPassThrough(table, EditionControlPassThrough, SavedControlUnitPrivileged);
}
