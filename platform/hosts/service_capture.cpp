// The service host's captures and the lock screen's cancel.
//
//   capture for the engine   Sensor.StartCapture, (wait on its OVERLAPPED's event),
//                            Sensor.FinishCapture, Sensor.PushDataToEngine: the adapter
//                            workflow page (WinBioEnrollCapture's steps); the same capture
//                            starts an identification and a verification
//   raw capture              Sensor.ClearContext, Engine.ClearContext, Storage.ClearContext (the
//                            three ClearContext pages: the service prepares the pipeline for a
//                            new operation; their order is the enrolment begin's on the workflow
//                            page), Sensor.StartCapture, (wait), Sensor.FinishCapture,
//                            Sensor.ExportSensorData (the capture's order is the host's choice:
//                            the workflow page has no raw capture); the sample the sensor adapter
//                            allocated from the process heap belongs to the service, which frees
//                            it
//   cancel                   Sensor.Cancel, on the calling participant
//
// On a unit whose configuration failed a capture answers that failure at its start and calls no
// slot.
//
// A step that fails ends the capture. A cancel of the host's own (the lock screen's unlock, the
// pipeline closing) follows the capture's stage: one that comes before StartCapture has returned
// cannot cancel a request that is not sent yet, so it is remembered and the capture is cancelled
// right after StartCapture returns.
#include <cstring>

#include "platform/core.h"
#include "platform/iomgr.h"
#include "platform/worker.h"
#include "service_host_internal.h"

namespace platform::hosts {

HRESULT CaptureResult::result() const {
  for (HRESULT hr : {start, finish, push, exported})
    if (FAILED(hr)) return hr;
  return S_OK;
}

CaptureResult ServicePipeline::runCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, CaptureEnd end) {
  CaptureResult r;
  PWINBIO_PIPELINE p = &pipeline_;
  LPOVERLAPPED overlapped = nullptr;
  r.start = call("Sensor.StartCapture", p->SensorInterface->StartCapture, p, purpose, &overlapped);
  bool cancelNow = false;
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    stage_ = SUCCEEDED(r.start) ? CaptureStage::kPending : CaptureStage::kIdle;
    cancelNow = SUCCEEDED(r.start) && cancelAfterStart_;
    cancelAfterStart_ = false;
    capturePending_ = SUCCEEDED(r.start);
  }
  if (FAILED(r.start)) return r;
  if (cancelNow) cancel();
  // The service waits on the event of the OVERLAPPED that the sensor adapter handed out.
  if (overlapped != nullptr && overlapped->hEvent != nullptr) WaitForSingleObject(overlapped->hEvent, INFINITE);
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    stage_ = CaptureStage::kIdle;
    capturePending_ = false;
  }
  r.finish = call("Sensor.FinishCapture", p->SensorInterface->FinishCapture, p, &r.rejectDetail);
  if (FAILED(r.finish)) return r;
  if (end == CaptureEnd::kPush) {
    r.push = call("Sensor.PushDataToEngine", p->SensorInterface->PushDataToEngine, p, purpose, flags, &r.rejectDetail);
    return r;
  }
  PWINBIO_BIR sample = nullptr;
  SIZE_T size = 0;
  r.exported = call("Sensor.ExportSensorData", p->SensorInterface->ExportSensorData, p, &sample, &size);
  if (SUCCEEDED(r.exported) && sample != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(sample);
    r.sample.assign(bytes, bytes + size);
  }
  // The sample is the service's now: it frees it to the process heap the adapter took it from.
  if (sample != nullptr) HeapFree(GetProcessHeap(), 0, sample);
  return r;
}

void ServicePipeline::beginCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, CaptureEnd end) {
  if (captureDone_ == nullptr) captureDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(captureDone_);
  captureBegun_ = true;
  capturePurpose_ = purpose;
  if (FAILED(unusable_)) {
    captureResult_ = {};
    captureResult_.start = unusable_;
    SetEvent(captureDone_);
    return;
  }
  {
    // Starting from now: a cancel before StartCapture has sent the request waits for it.
    std::lock_guard<std::mutex> lock(stageLock_);
    stage_ = CaptureStage::kStarting;
    cancelAfterStart_ = false;
  }
  worker_->post([this, purpose, flags, end] {
    {
      core::ModuleScope module(host_.loadName_);
      captureResult_ = runCapture(purpose, flags, end);
    }
    SetEvent(captureDone_);
  });
}

void ServicePipeline::beginCapture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  beginCapture(purpose, flags, CaptureEnd::kPush);
}

CaptureResult ServicePipeline::endCapture() {
  if (!captureBegun_) return {};
  WaitForSingleObject(captureDone_, INFINITE);
  captureBegun_ = false;
  return captureResult_;
}

CaptureResult ServicePipeline::capture(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  beginCapture(purpose, flags);
  return endCapture();
}

CaptureResult ServicePipeline::captureSample(WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags) {
  if (SUCCEEDED(unusable_)) clearContexts();
  beginCapture(purpose, flags, CaptureEnd::kExport);
  return endCapture();
}

HRESULT ServicePipeline::cancel() {
  core::ModuleScope module(host_.loadName_);
  return call("Sensor.Cancel", pipeline_.SensorInterface->Cancel, &pipeline_);
}

HRESULT ServicePipeline::cancelCapture() {
  {
    std::lock_guard<std::mutex> lock(stageLock_);
    if (stage_ == CaptureStage::kStarting) {
      // The capture request may not be sent yet: the pipeline cancels it once StartCapture is back.
      cancelAfterStart_ = true;
      return S_OK;
    }
    if (stage_ != CaptureStage::kPending) return S_FALSE;
  }
  return cancel();
}

HRESULT ServicePipeline::consoleUnlocked() {
  if (capturePurpose_.load() != WINBIO_PURPOSE_IDENTIFY) return S_FALSE;
  return cancelCapture();
}

}  // namespace platform::hosts
