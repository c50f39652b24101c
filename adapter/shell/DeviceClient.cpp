#include "DeviceClient.h"

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"

HRESULT CDeviceClient::Send(ULONG object, ULONG operation, DWORD code, LPVOID input, DWORD inputLength,
                            LPVOID output, DWORD outputLength) {
  DWORD returned = 0;
  if (SendDeviceRequest(Pipeline->SensorHandle, code, input, inputLength, output, outputLength, &returned)) return 0;
  const DWORD error = GetLastError();
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "request 0x%X failed: %!WINERROR!", code, error);
  return ClientError(object, operation, error);
}

HRESULT CTemplateStoreClient::GetTemplateList(PUCHAR buffer, ULONG size) {
  if (buffer == nullptr && size > 0)
    return ClientError(ClientObjectTemplateStore, StoreOpGetTemplateList, ClientReasonNullArgument);
  return Send(ClientObjectTemplateStore, StoreOpGetTemplateList, IOCTL_MOC_GET_TEMPLATE_LIST, nullptr, 0, buffer,
              size);
}

HRESULT CTemplateStoreClient::DeleteTemplate(UCHAR slot) {
  return Send(ClientObjectTemplateStore, StoreOpDeleteTemplate, IOCTL_MOC_DELETE_TEMPLATE, &slot, sizeof slot,
              nullptr, 0);
}
