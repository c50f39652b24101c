#include "DeviceClient.h"

#include <cstring>

#include "AdapterTrace.h"
#include "DeviceRequest.h"
#include "MocIoctl.h"

HRESULT CDeviceClient::Send(ULONG object, ULONG operation, DWORD code, LPVOID input, DWORD inputLength,
                            LPVOID output, DWORD outputLength, DWORD* returned) {
  *returned = 0;
  if (SendDeviceRequest(Pipeline->SensorHandle, code, input, inputLength, output, outputLength, returned)) return 0;
  const DWORD error = GetLastError();
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "request 0x%X failed: %!WINERROR!", code, error);
  return ClientError(object, operation, error);
}

HRESULT CDeviceClient::SendForReply(ULONG object, ULONG operation, DWORD code, LPVOID input, DWORD inputLength,
                                    LPVOID output, DWORD outputLength, DWORD needed, DWORD* returned) {
  HRESULT result = Send(object, operation, code, input, inputLength, output, outputLength, returned);
  if (result != 0 || *returned >= needed) return result;
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_CLIENT, "request 0x%X brought %u of %u bytes", code,
              static_cast<unsigned>(*returned), static_cast<unsigned>(needed));
  return ClientError(object, operation, ClientReasonReplyShort);
}

HRESULT CTemplateStoreClient::GetTemplateList(PUCHAR buffer, ULONG size, PULONG returned) {
  if (returned != nullptr) *returned = 0;
  if (buffer == nullptr && size > 0)
    return ClientError(ClientObjectTemplateStore, StoreOpGetTemplateList, ClientReasonNullArgument);
  if (size > 0) std::memset(buffer, 0, size);
  DWORD count = 0;
  HRESULT result = SendForReply(ClientObjectTemplateStore, StoreOpGetTemplateList, IOCTL_MOC_GET_TEMPLATE_LIST,
                                nullptr, 0, buffer, size, size, &count);
  if (result != 0) {
    if (size > 0) std::memset(buffer, 0, size);  // a failed or short read leaves no partial list
    return result;
  }
  if (returned != nullptr) *returned = size;
  return 0;
}

HRESULT CTemplateStoreClient::DeleteTemplate(UCHAR slot) {
  DWORD returned = 0;
  return Send(ClientObjectTemplateStore, StoreOpDeleteTemplate, IOCTL_MOC_DELETE_TEMPLATE, &slot, sizeof slot,
              nullptr, 0, &returned);
}
