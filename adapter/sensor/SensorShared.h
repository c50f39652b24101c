// What the sensor adapter's files share: the answer of the slots that only acknowledge a call, the
// replies of the published requests, and the capture request that may still be outstanding in the
// driver.
#pragma once

#include <atomic>

#include "SensorAdapter.h"

// LastCaptureStatus until a capture completes; the same value in a record says it holds no data.
constexpr UCHAR CaptureStatusNoData = 255;

// The answer of a slot that only acknowledges the call: E_POINTER without a pipeline,
// WINBIO_E_INVALID_DEVICE_STATE without a context, else S_OK, traced under `slot`.
HRESULT AcknowledgeSlot(PWINBIO_PIPELINE Pipeline, const char* slot);

// The reply of a request without input, waited for: S_OK when at least `needed` bytes came back.
// A failed request gives its mapped error; a reply too short to hold what is read counts as a
// failed device request.
HRESULT ReadDeviceReply(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context, DWORD code, void* output,
                        DWORD outputLength, DWORD needed);

inline bool CaptureIsOutstanding(PWINIBIO_SENSOR_CONTEXT context) {
  return std::atomic_ref<ULONG>(context->CaptureOutstanding).load() != 0;
}

// Cancels the capture request still outstanding on the context's OVERLAPPED and waits until the
// driver has completed it, so that CaptureBuffer and the OVERLAPPED may be reused or freed. Does
// nothing when no capture request is outstanding.
void EndOutstandingCapture(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context);
