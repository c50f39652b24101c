// The raw session channel of the Tarnwick edition. Opening sends the session-open command and
// closing the close record, each as one raw exchange; session data moves over the record channel
// unchanged. Every handler completes its request once, at its end.
#include "SessionBioDev.h"

#include "UsbTransport.h"

namespace {

// `SessionOpenCommand`: command set 0x0B, opcode 0x01, parameter 2 (open); no data.
constexpr UCHAR SessionOpenCommand[] = {0x0B, 0x01, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
static_assert(sizeof(SessionOpenCommand) == 12);
constexpr ULONG kSessionOpenReplyLength = 5;
// `SessionCloseRecord`: a 0xF0 frame whose body length (80) goes least significant byte first,
// then the same command with parameter 1 (close), then zeros.
constexpr UCHAR SessionCloseRecord[85] = {0xF0, 0x00, 0x00, 0x50, 0x00, 0x0B, 0x01, 0x01};
static_assert(sizeof(SessionCloseRecord) == 85);
constexpr ULONG kSessionCloseReplyLength = 85;
constexpr size_t kMaxSessionData = 0xFE00;
constexpr NTSTATUS kBadBuffers = static_cast<NTSTATUS>(0x80070057);  // E_INVALIDARG

}  // namespace

void CSessionBioDev::OpenSession(WDFREQUEST request) {
  BuffersOf(request);  // no requirement on them
  NTSTATUS status = STATUS_SUCCESS;
  if (SessionOpenFlag == 1) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session already open", SensorIdHashText);
  } else {
    status = ControlExchange("session open", SessionOpenCommand, sizeof SessionOpenCommand,
                             kSessionOpenReplyLength, 0);
    if (NT_SUCCESS(status)) {
      SessionOpenFlag = 1;
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session open", SensorIdHashText);
    }
  }
  // Nothing is written to the output buffer, so no bytes are reported.
  WdfRequestComplete(request, status);
}

void CSessionBioDev::CloseSessionRequest(WDFREQUEST request) {
  BuffersOf(request);  // not used
  WdfRequestComplete(request, CloseSession());
}

NTSTATUS CSessionBioDev::CloseSession() {
  if (SessionOpenFlag == 0) return STATUS_SUCCESS;
  // A refused close leaves the session open, so the next close sends the record again.
  NTSTATUS result =
      ControlExchange("session close", SessionCloseRecord, sizeof SessionCloseRecord, kSessionCloseReplyLength, 5);
  if (NT_SUCCESS(result)) SessionOpenFlag = 0;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session close %!STATUS!", SensorIdHashText, result);
  return result;
}

void CSessionBioDev::SendSessionData(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  NTSTATUS status = kBadBuffers;
  if (b.In == nullptr || b.InLength == 0 || b.InLength > kMaxSessionData) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session send of %zu bytes", SensorIdHashText, b.InLength);
  } else {
    status = SensorLink->RecordIo(static_cast<UCHAR*>(b.In), static_cast<ULONG>(b.InLength), SENSOR_DATA_OUT);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session send %!STATUS!", SensorIdHashText, status);
  }
  WdfRequestComplete(request, status);
}

void CSessionBioDev::ReceiveSessionData(WDFREQUEST request) {
  const RequestBuffers b = BuffersOf(request);
  NTSTATUS status = kBadBuffers;
  ULONG_PTR written = 0;
  if (b.In == nullptr || b.Out == nullptr || b.InLength == 0 || b.InLength > kMaxSessionData ||
      b.InLength > b.OutLength) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session receive of %zu bytes into %zu", SensorIdHashText,
                b.InLength, b.OutLength);
  } else {
    // The record channel hands out a record's header (5 bytes) and then exactly its body; a read
    // out of that order fails and drops the record, so no request succeeds without its data.
    status = SensorLink->RecordIo(static_cast<UCHAR*>(b.Out), static_cast<ULONG>(b.InLength), SENSOR_DATA_IN);
    if (NT_SUCCESS(status))
      written = b.InLength;
    else
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session receive of %zu bytes %!STATUS!", SensorIdHashText,
                  b.InLength, status);
  }
  WdfRequestCompleteWithInformation(request, status, written);
}
