#include "ControlUnit.h"

HRESULT ClearControlUnitOutputs(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, PUCHAR ReceiveBuffer,
                                SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize, PULONG OperationStatus) {
  if (Pipeline == nullptr || SendBuffer == nullptr || ReceiveBuffer == nullptr || ReceiveDataSize == nullptr ||
      OperationStatus == nullptr)
    return E_POINTER;
  *OperationStatus = 0;
  *ReceiveDataSize = 0;
  if (ReceiveBufferSize > 0) ReceiveBuffer[0] = 0;
  return S_OK;
}
