// The device class of an edition that serves private control codes of its own: the base device
// object tries every request first; the edition's codes are forwarded from the default queue to the
// sequential queue, where the edition's handler serves and completes them one at a time.
#pragma once

#include <windows.h>
#include <wdf.h>

#include "EditionBioDev.h"
#include "SensorLink.h"
#include "Trace.h"

template <class Edition>
struct EditionCode {
  ULONG Code;
  void (Edition::*Handler)(WDFREQUEST request);
};

// `Edition` derives from this class and names its codes in a static `kEditionCodes` table.
template <class Edition>
class CCodeEditionBioDev : public CEditionBioDev {
 public:
  using CEditionBioDev::CEditionBioDev;

  NTSTATUS DeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) override {
    NTSTATUS status = CBioDev::DeviceControl(request, outputLength, inputLength, code);
    if (status != STATUS_NOT_SUPPORTED) return status;
    if (HandlerOf(code) == nullptr) return STATUS_NOT_SUPPORTED;
    // A failed forward completes the request itself: either way it is no longer ours.
    ForwardToSequentialQueue(request);
    return STATUS_SUCCESS;
  }

  NTSTATUS SequentialDeviceControl(WDFREQUEST request, size_t outputLength, size_t inputLength,
                                   ULONG code) override {
    NTSTATUS status = CBioDev::SequentialDeviceControl(request, outputLength, inputLength, code);
    if (status != STATUS_NOT_SUPPORTED) return status;
    auto handler = HandlerOf(code);
    // Without a sensor link (hardware never prepared) there is nothing to serve the code with.
    if (handler == nullptr || SensorLink == nullptr) return STATUS_NOT_SUPPORTED;
    (static_cast<Edition*>(this)->*handler)(request);
    return STATUS_SUCCESS;
  }

 protected:
  RequestBuffers BuffersOf(WDFREQUEST request) {
    RequestBuffers b;
    b.Status = GetRequestBuffers(request, &b.In, &b.InLength, &b.Out, &b.OutLength);
    return b;
  }

  // One raw exchange of a control frame whose reply of `replyLength` bytes carries the status at
  // `statusOffset`: STATUS_SUCCESS when the whole reply came and the status is 0, else (traced)
  // STATUS_UNSUCCESSFUL. A reply that came short is no answer: its missing status byte would read
  // as "accepted".
  NTSTATUS ControlExchange(const char* what, const UCHAR* frame, ULONG frameLength, ULONG replyLength,
                           ULONG statusOffset) {
    UCHAR reply[kMaxControlReply] = {};
    ULONG came = 0;
    if (replyLength > sizeof reply || statusOffset + 5 > replyLength) return STATUS_UNSUCCESSFUL;
    NTSTATUS exchange = SensorLink->RawExchange(frame, frameLength, reply, replyLength, &came);
    if (NT_SUCCESS(exchange) && came == replyLength && reply[statusOffset] == 0) return STATUS_SUCCESS;
    const UCHAR* status = reply + statusOffset;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s %s refused %!STATUS!, %u bytes %02X %02X %02X %02X %02X",
                SensorIdHashText, what, exchange, came, status[0], status[1], status[2], status[3], status[4]);
    return STATUS_UNSUCCESSFUL;
  }

 private:
  static constexpr ULONG kMaxControlReply = 85;

  static auto HandlerOf(ULONG code) -> decltype(EditionCode<Edition>::Handler) {
    for (const EditionCode<Edition>& entry : Edition::kEditionCodes)
      if (entry.Code == code) return entry.Handler;
    return nullptr;
  }
};
