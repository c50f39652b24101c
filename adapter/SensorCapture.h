// What the sensor adapter's files share about the capture request that may still be outstanding in
// the driver.
#pragma once

#include <atomic>

#include "SensorAdapter.h"

// LastCaptureStatus until a capture completes; the same value in a record says it holds no data.
constexpr UCHAR CaptureStatusNoData = 255;

inline bool CaptureIsOutstanding(PWINIBIO_SENSOR_CONTEXT context) {
  return std::atomic_ref<ULONG>(context->CaptureOutstanding).load() != 0;
}

// Cancels the capture request still outstanding on the context's OVERLAPPED and waits until the
// driver has completed it, so that CaptureBuffer and the OVERLAPPED may be reused or freed. Does
// nothing when no capture request is outstanding.
void EndOutstandingCapture(PWINBIO_PIPELINE Pipeline, PWINIBIO_SENSOR_CONTEXT context);
