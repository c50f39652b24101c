// The raw session channel of the Tarnwick edition. Opening sends the session-open command and
// closing the close record, each as one raw exchange; session data moves over the record channel
// unchanged. Every handler completes its request once, at its end.
#include "SessionBioDev.h"

#include "SensorLink.h"
#include "Trace.h"
#include "UsbTransport.h"

namespace {

// Command set 0x0B, opcode 0x01, parameter 2 (open); no data.
constexpr UCHAR kSessionOpenCommand[12] = {0x0B, 0x01, 0x02, 0x00};
constexpr ULONG kSessionOpenReplyLength = 5;
// A 0xF0 frame whose body length (80) goes least significant byte first, then the same command
// with parameter 1 (close).
constexpr ULONG kSessionCloseRecordLength = 85;
constexpr UCHAR kSessionCloseHeader[8] = {0xF0, 0x00, 0x00, 0x50, 0x00, 0x0B, 0x01, 0x01};
constexpr ULONG kSessionCloseReplyLength = 85;
constexpr size_t kMaxSessionData = 0xFE00;
constexpr NTSTATUS kBadBuffers = static_cast<NTSTATUS>(0x80070057);  // E_INVALIDARG

}  // namespace

void CSessionBioDev::OpenSession(WDFREQUEST request) {
  PVOID input = nullptr;
  PVOID output = nullptr;
  size_t inLength = 0;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  NTSTATUS status = STATUS_SUCCESS;
  if (SessionOpenFlag == 1) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session already open", SensorIdHashText);
  } else {
    UCHAR reply[kSessionOpenReplyLength] = {};
    ULONG came = 0;
    NTSTATUS exchange =
        SensorLink->RawExchange(kSessionOpenCommand, sizeof kSessionOpenCommand, reply, sizeof reply, &came);
    // A reply that came short is no answer: its missing status byte would read as "accepted".
    if (!NT_SUCCESS(exchange) || came != sizeof reply || reply[0] != 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE,
                  "%s session open refused %!STATUS!, %u bytes %02X %02X %02X %02X %02X", SensorIdHashText,
                  exchange, came, reply[0], reply[1], reply[2], reply[3], reply[4]);
      status = STATUS_UNSUCCESSFUL;
    } else {
      SessionOpenFlag = 1;
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session open", SensorIdHashText);
    }
  }
  // Nothing is written to the output buffer, so no bytes are reported.
  WdfRequestComplete(request, status);
}

void CSessionBioDev::CloseSessionRequest(WDFREQUEST request) {
  PVOID input = nullptr;
  PVOID output = nullptr;
  size_t inLength = 0;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  WdfRequestComplete(request, CloseSession());
}

NTSTATUS CSessionBioDev::CloseSession() {
  if (SessionOpenFlag == 0) return STATUS_SUCCESS;
  UCHAR record[kSessionCloseRecordLength] = {};
  RtlCopyMemory(record, kSessionCloseHeader, sizeof kSessionCloseHeader);
  UCHAR reply[kSessionCloseReplyLength] = {};
  ULONG came = 0;
  NTSTATUS exchange = SensorLink->RawExchange(record, sizeof record, reply, sizeof reply, &came);
  NTSTATUS result = STATUS_SUCCESS;
  if (NT_SUCCESS(exchange) && came == sizeof reply && reply[5] == 0) {
    SessionOpenFlag = 0;
  } else {
    // The session stays open, so the next close sends the record again.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session close refused %!STATUS!, %u bytes %02X %02X %02X %02X %02X",
                SensorIdHashText, exchange, came, reply[5], reply[6], reply[7], reply[8], reply[9]);
    result = STATUS_UNSUCCESSFUL;
  }
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s session close %!STATUS!", SensorIdHashText, result);
  return result;
}

void CSessionBioDev::SendSessionData(WDFREQUEST request) {
  PVOID input = nullptr;
  PVOID output = nullptr;
  size_t inLength = 0;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  NTSTATUS status = kBadBuffers;
  if (input == nullptr || inLength == 0 || inLength > kMaxSessionData) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session send of %zu bytes", SensorIdHashText, inLength);
  } else {
    status = SensorLink->RecordIo(static_cast<UCHAR*>(input), static_cast<ULONG>(inLength), SENSOR_DATA_OUT);
    if (!NT_SUCCESS(status))
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session send %!STATUS!", SensorIdHashText, status);
  }
  WdfRequestComplete(request, status);
}

void CSessionBioDev::ReceiveSessionData(WDFREQUEST request) {
  PVOID input = nullptr;
  PVOID output = nullptr;
  size_t inLength = 0;
  size_t outLength = 0;
  GetRequestBuffers(request, &input, &inLength, &output, &outLength);
  NTSTATUS status = kBadBuffers;
  ULONG_PTR written = 0;
  if (input == nullptr || output == nullptr || inLength == 0 || inLength > kMaxSessionData || inLength > outLength) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session receive of %zu bytes into %zu", SensorIdHashText,
                inLength, outLength);
  } else {
    // The record channel hands out a record's header (5 bytes) and then exactly its body; a read
    // out of that order fails and drops the record, so no request succeeds without its data.
    status = SensorLink->RecordIo(static_cast<UCHAR*>(output), static_cast<ULONG>(inLength), SENSOR_DATA_IN);
    if (NT_SUCCESS(status))
      written = inLength;
    else
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s session receive of %zu bytes %!STATUS!", SensorIdHashText,
                  inLength, status);
  }
  WdfRequestCompleteWithInformation(request, status, written);
}
