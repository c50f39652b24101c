// The device class of an edition that serves private control codes of its own: the base device
// object tries every request first; the edition's codes are forwarded from the default queue to the
// sequential queue, where the edition's handler serves and completes them one at a time.
#pragma once

#include <windows.h>
#include <wdf.h>

#include "EditionBioDev.h"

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

 private:
  static auto HandlerOf(ULONG code) -> decltype(EditionCode<Edition>::Handler) {
    for (const EditionCode<Edition>& entry : Edition::kEditionCodes)
      if (entry.Code == code) return entry.Handler;
    return nullptr;
  }
};
