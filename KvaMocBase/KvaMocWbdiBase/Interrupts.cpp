// The continuous reader of interrupt endpoint 0x83: the sensor reports over-current events there.
#include <windows.h>
#include <wdf.h>
#include <wdfusb.h>

#include "BioDev.h"
#include "DriverUtil.h"
#include "Trace.h"

// The context must be the CBioDev. Empty reads and reads from another pipe are dropped before the
// buffer is touched.
void OnInterruptReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t bytes, WDFCONTEXT context) {
  auto* object = static_cast<CBioDev*>(context);
  if (object == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "interrupt read without a device object");
    return;
  }
  if (bytes == 0) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s empty interrupt read", object->SensorIdHashText);
    return;
  }
  if (pipe != object->InterruptPipe) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s interrupt read on another pipe", object->SensorIdHashText);
    return;
  }
  size_t size = 0;
  auto* data = static_cast<const UCHAR*>(WdfMemoryGetBuffer(buffer, &size));
  // Only the first byte is used.
  if (data == nullptr || size == 0) return;
  object->LastInterruptByte = data[0];
  // The two bits are tested separately, so a byte of 0x03 writes both events. LastInterruptByte is
  // stored before the tests, even when neither bit is set.
  if (data[0] & 0x01) WriteOverCurrentEvent("OCP_SVA");
  if (data[0] & 0x02) WriteOverCurrentEvent("OCP_SVIO");
}

// Only traces the failure. The pipe is not used and no device state changes.
BOOLEAN OnInterruptReadersFailed(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus) {
  UNREFERENCED_PARAMETER(pipe);
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "interrupt reader failed %!STATUS! (USB 0x%08X)", status,
              static_cast<unsigned>(usbdStatus));
  return TRUE;  // reset the pipe and read on
}
