// The Tarnwick adapter's hook on the engine interface table: the raw session codes pass from the
// privileged engine control unit straight to the driver, whose Tarnwick device class serves them;
// every other code goes to the engine's own privileged control unit.
#include "EditionPassThrough.h"
#include "InterfaceTables.h"
#include "MocIoctl.h"

namespace {

constexpr ULONG kEditionCodes[] = {IOCTL_MOC_SESSION_OPEN, IOCTL_MOC_SESSION_CLOSE, IOCTL_MOC_SESSION_SEND,
                                   IOCTL_MOC_SESSION_RECEIVE};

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
