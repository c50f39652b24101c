// Queues and requests: presentation, forwarding, completion, cancellation and stop handling.
#include <algorithm>

#include "fx.h"

namespace platform::umdf {

namespace {

// Removes every element equal to `value`, not just the first.
template <class V, class T>
void eraseValue(V& v, const T& value) {
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

// Handles are FxObject addresses. Converting through FxObject* keeps these handles equal to the
// addresses registerObject stored.
FxRequest* rawRequest(WDFREQUEST h) { return reinterpret_cast<FxRequest*>(reinterpret_cast<FxObject*>(h)); }
WDFREQUEST requestHandle(FxRequest* r) { return reinterpret_cast<WDFREQUEST>(static_cast<FxObject*>(r)); }
WDFQUEUE queueHandle(FxQueue* q) { return reinterpret_cast<WDFQUEUE>(static_cast<FxObject*>(q)); }

std::shared_ptr<FxRequest> requestOf(WDFREQUEST h, const char* call) {
  return getObject<FxRequest>(static_cast<FxObject*>(rawRequest(h)), ObjType::Request, call);
}

// The request of a call that needs the driver to own it. A request the calling callback forwarded
// belongs to its new queue from then on, even once that queue presented it again (to a callback
// that may hold it or have completed it already).
std::shared_ptr<FxRequest> ownedRequestOf(WDFREQUEST h, const char* call) {
  // A request this callback forwarded is refused here even if its handle is still live, because
  // its new queue owns it.
  if (CallbackScope::touchesForwarded(static_cast<FxObject*>(rawRequest(h)), call)) return nullptr;
  return requestOf(h, call);
}

// The request leaves the driver: bookkeeping shared by every way of completing it.
void releaseLocked(const std::shared_ptr<FxRequest>& r, std::vector<std::function<void()>>& later) {
  // Needs the request to have a queue. Requests that never reached a queue are refused in submit.
  FxQueue* q = r->queue;
  FxDevice* dev = q->device;
  r->state = RequestState::Completed;
  r->cancelable = false;
  eraseValue(q->pending, r);
  eraseValue(q->held, r);
  if (r->powerRef) {
    r->powerRef = false;
    dev->releaseRequestRefLocked();
  }
  // When the presenting callback has not returned yet, the sequential slot stays taken. present()
  // frees it once the callback returns, because the request is then no longer held.
  if (q->sequential && q->current == r && !r->inCallback) {
    q->current.reset();
    dispatchLocked(q, later);
  }
  // After this, any use of the handle is reported as a deleted or unknown handle.
  unregisterObject(r.get());
  core::wakeAll(dev->powerWaiters);
}

// Runs the presenting callback, on a thread of the device's pool.
void present(FxQueue* q, const std::shared_ptr<FxRequest>& r, uint64_t presentation, size_t outLen, size_t inLen,
             ULONG code) {
  if (q->config.EvtIoDeviceControl != nullptr) {
    CallbackScope scope(CallbackKind::Presenting, q->device->binding, q->device, q);
    q->config.EvtIoDeviceControl(queueHandle(q), requestHandle(r.get()), outLen, inLen, code);
  }
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // Forwarded from this callback, the request may be in another queue's callback by now.
    if (r->presentations == presentation) r->inCallback = false;
    q->device->activeCallbacks--;
    // The sequential slot is freed once this queue no longer holds the request as driver-owned,
    // that is, when it was completed, forwarded or requeued. If the driver still holds it,
    // releaseLocked frees the slot at completion.
    if (q->sequential && q->current == r && !(r->state == RequestState::DriverOwned && r->queue == q &&
                                               std::find(q->held.begin(), q->held.end(), r) != q->held.end())) {
      q->current.reset();
      dispatchLocked(q, later);
    }
    core::wakeAll(q->device->powerWaiters);
  }
  runLater(later);
}

// Works through a weak pointer, so a cancel after the request is gone does nothing. A queued
// request is completed with STATUS_CANCELLED. A driver-owned request whose cancel is not yet
// claimed has its routine run on the cancel worker. Any other request is left to the driver.
void cancelRequest(const std::weak_ptr<FxRequest>& weak) {
  auto r = weak.lock();
  if (!r) return;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (r->state == RequestState::InQueue) {
      runtimeCompleteLocked(r, STATUS_CANCELLED, later);
    } else if (r->state == RequestState::DriverOwned && r->cancelable && !r->cancelClaimed) {
      r->cancelClaimed = true;
      r->cancelable = false;
      FxDevice* dev = r->queue->device;
      // Counts the cancel routine as an active callback until it returns, so waiters on
      // powerWaiters see it as running.
      dev->activeCallbacks++;
      PFN_WDF_REQUEST_CANCEL routine = r->cancelRoutine;
      // The post goes through `later` so it happens after the scheduler lock is released.
      later.push_back([dev, r, routine] {
        dev->cancelWorker->post([dev, r, routine] {
          {
            CallbackScope scope(CallbackKind::Cancel, dev->binding, dev);
            routine(requestHandle(r.get()));
          }
          std::lock_guard<core::SchedMutex> lk(core::schedMutex());
          dev->activeCallbacks--;
          core::wakeAll(dev->powerWaiters);
        });
      });
    }
  }
  runLater(later);
}

}  // namespace

// A power reference is taken once per request. A request forwarded between power-managed queues
// keeps its one reference until completion. Taking it cancels the idle timer and asks for
// power-up.
void enqueueLocked(FxQueue* q, const std::shared_ptr<FxRequest>& r, bool atHead,
                   std::vector<std::function<void()>>& later) {
  r->queue = q;
  r->state = RequestState::InQueue;
  if (q->powerManaged && !r->powerRef) {
    r->powerRef = true;
    q->device->requestRefs++;
    q->device->cancelIdleLocked();
    q->device->requestPowerUpLocked();
  }
  if (atHead)
    q->pending.push_front(r);
  else
    q->pending.push_back(r);
  dispatchLocked(q, later);
}

// Presents nothing while the queue is stopped. A power-managed queue outside D0 keeps its requests
// pending and asks for power-up. A sequential queue presents at most one request until its slot is
// freed.
void dispatchLocked(FxQueue* q, std::vector<std::function<void()>>& later) {
  FxDevice* dev = q->device;
  if (q->stopped) return;
  if (q->powerManaged && dev->power != PowerState::D0) {
    if (!q->pending.empty()) dev->requestPowerUpLocked();
    return;
  }
  while (!q->pending.empty()) {
    if (q->sequential && q->current) break;
    auto r = q->pending.front();
    q->pending.pop_front();
    r->state = RequestState::DriverOwned;
    r->inCallback = true;
    // Each presentation gets a new number, which present() compares to tell its own callback apart
    // from a later one.
    uint64_t presentation = ++r->presentations;
    r->stopAcknowledged = false;
    q->held.push_back(r);
    if (q->sequential) q->current = r;
    dev->activeCallbacks++;
    // Values are copied under the lock, because the callback runs later on a pool thread.
    size_t outLen = r->io->outLen;
    size_t inLen = r->io->input.size();
    ULONG code = r->io->code;
    later.push_back([dev, q, r, presentation, outLen, inLen, code] {
      dev->queuePool->post(
          [q, r, presentation, outLen, inLen, code] { present(q, r, presentation, outLen, inLen, code); });
    });
  }
}

// Bookkeeping happens now, under the lock. The completion to the I/O manager is deferred through
// `later` and reports zero bytes of information.
void runtimeCompleteLocked(const std::shared_ptr<FxRequest>& r, NTSTATUS status,
                           std::vector<std::function<void()>>& later) {
  releaseLocked(r, later);
  auto io = r->io;
  later.push_back([io, status] { iomgr::complete(io, status, 0); });
}

// Refused requests complete with STATUS_NO_SUCH_DEVICE outside the lock and are never registered.
void FxDevice::submit(const std::shared_ptr<iomgr::IoRequest>& io) {
  auto r = std::make_shared<FxRequest>();
  r->io = io;
  std::vector<std::function<void()>> later;
  bool refused = false;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (removing || defaultQueue == nullptr || defaultQueue->purging || phaseValue == DevicePhase::Removed) {
      refused = true;
    } else {
      registerObject(r);
      std::weak_ptr<FxRequest> weak = r;
      // The cancel hook holds only a weak pointer, so it neither keeps the request alive nor acts
      // after it is gone.
      io->onCancel = [weak] { cancelRequest(weak); };
      enqueueLocked(defaultQueue, r, false, later);
      // A cancel requested before onCancel was set is applied here. This only happens when the
      // request is still queued, for example because the queue is stopped. A request already
      // presented is left to the driver.
      if (io->cancelRequested && r->state == RequestState::InQueue) runtimeCompleteLocked(r, STATUS_CANCELLED, later);
    }
  }
  if (refused) iomgr::complete(io, STATUS_NO_SUCH_DEVICE, 0);
  runLater(later);
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

// Attributes are applied before registration, so a failure leaves nothing registered. The new
// queue becomes a child of its device and is stopped unless the device has started.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
  core::noteCall("WdfIoQueueCreate");
  auto dev = getObject<FxDevice>(reinterpret_cast<FxObject*>(device), ObjType::Device, "WdfIoQueueCreate");
  if (!dev || config == nullptr) return STATUS_INVALID_PARAMETER;
  if (config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
    core::violation("umdf", "WDF_IO_QUEUE_CONFIG with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (auto f = core::faultHit("WdfIoQueueCreate", dev->binding->loadName.c_str())) return static_cast<NTSTATUS>(*f);
  // Only sequential and parallel dispatch are accepted.
  if (config->DispatchType != WdfIoQueueDispatchSequential && config->DispatchType != WdfIoQueueDispatchParallel)
    return STATUS_INVALID_PARAMETER;
  // A second default queue is refused.
  if (config->DefaultQueue && dev->defaultQueue != nullptr) return STATUS_INVALID_DEVICE_STATE;
  auto q = std::make_shared<FxQueue>();
  NTSTATUS s = q->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  q->device = dev.get();
  q->config = *config;
  q->sequential = config->DispatchType == WdfIoQueueDispatchSequential;
  q->powerManaged = config->PowerManaged != WdfFalse;
  q->parent = dev.get();
  registerObject(q);
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    q->stopped = dev->phaseValue != DevicePhase::Started;
    dev->queues.push_back(q);
    dev->children.push_back(q);
    if (config->DefaultQueue) dev->defaultQueue = q.get();
  }
  if (queue != nullptr) *queue = queueHandle(q.get());
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  auto q = getObject<FxQueue>(reinterpret_cast<FxObject*>(queue), ObjType::Queue, "WdfIoQueueGetDevice");
  return q ? q->device->handle() : nullptr;
}

namespace {
// The deliverable whose device the request was sent to (scheduler lock).
const char* moduleOf(const FxRequest* r) { return r->queue->device->binding->loadName.c_str(); }

// The request must be the driver's to touch.
bool ownedLocked(FxRequest* r, const char* call) {
  // A queued or requeued request and a completed one both fail here with a violation.
  if (r->state == RequestState::DriverOwned) return true;
  core::violation("umdf", std::string(call) + ": the driver does not own this request (" +
                              (r->state == RequestState::InQueue ? "it is queued or was requeued" : "completed") + ")");
  return false;
}
}  // namespace

// Does not require ownership. It keeps the caller's Size, zeroes the rest and always reports a
// device control request.
void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS p) {
  auto r = requestOf(request, "WdfRequestGetParameters");
  if (!r || p == nullptr) return;
  USHORT size = p->Size;
  std::memset(p, 0, sizeof(*p));
  p->Size = size;
  p->Type = WdfRequestTypeDeviceControl;
  p->Parameters.DeviceIoControl.OutputBufferLength = r->io->outLen;
  p->Parameters.DeviceIoControl.InputBufferLength = r->io->input.size();
  p->Parameters.DeviceIoControl.IoControlCode = r->io->code;
}

// The outputs are cleared first, so every failure leaves a null buffer and a length of zero.
static NTSTATUS retrieveBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length, bool input) {
  const char* call = input ? "WdfRequestRetrieveInputBuffer" : "WdfRequestRetrieveOutputBuffer";
  core::noteCall(call);
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  auto r = ownedRequestOf(request, call);
  if (!r || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  const char* module;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (!ownedLocked(r.get(), call)) return STATUS_INVALID_DEVICE_REQUEST;
    module = moduleOf(r.get());
  }
  if (auto f = core::faultHit(call, module)) return static_cast<NTSTATUS>(*f);
  auto& bytes = input ? r->io->input : r->io->output;
  // An empty buffer is too small even for a minimum of 0. For example, a minimum of 8 against 4
  // bytes also gives STATUS_BUFFER_TOO_SMALL.
  if (bytes.empty() || bytes.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
  *buffer = bytes.data();
  if (length != nullptr) *length = bytes.size();
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length) {
  return retrieveBuffer(request, minimum, buffer, length, true);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length) {
  return retrieveBuffer(request, minimum, buffer, length, false);
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  core::noteCall("WdfRequestComplete");
  auto r = ownedRequestOf(request, "WdfRequestComplete");
  if (!r) return;
  std::vector<std::function<void()>> later;
  size_t info = information;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (!ownedLocked(r.get(), "WdfRequestComplete")) return;
    // Completing a request that is still cancelable is reported but still goes ahead.
    if (r->cancelable) core::violation("umdf", "WdfRequestComplete: the request is still marked cancelable");
    // For non-error statuses, information is capped at the output length. For example, outLen 16
    // with information 20 reports a violation and completes with 16. Error statuses pass
    // information unchanged.
    if (!NT_ERROR(status) && info > r->io->outLen) {
      core::violation("umdf", "WdfRequestComplete: information " + std::to_string(info) +
                                  " is larger than the output buffer (" + std::to_string(r->io->outLen) + ")");
      info = r->io->outLen;
    }
    releaseLocked(r, later);
  }
  // The completion happens outside the lock, before the deferred dispatch of the next request
  // runs.
  iomgr::complete(r->io, status, info);
  runLater(later);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) { WdfRequestCompleteWithInformation(request, status, 0); }

// If cancellation was already requested, the request is not marked and STATUS_CANCELLED is
// returned, so the driver must complete it itself. Marking again resets cancelClaimed.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL routine) {
  core::noteCall("WdfRequestMarkCancelableEx");
  auto r = ownedRequestOf(request, "WdfRequestMarkCancelableEx");
  if (!r || routine == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  if (!ownedLocked(r.get(), "WdfRequestMarkCancelableEx")) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->cancelable) {
    core::violation("umdf", "WdfRequestMarkCancelableEx: the request is already marked cancelable");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (r->io->cancelRequested) return STATUS_CANCELLED;
  r->cancelable = true;
  r->cancelClaimed = false;
  r->cancelRoutine = routine;
  return STATUS_SUCCESS;
}

// There is no ownership check here. A claimed cancel yields STATUS_CANCELLED, because the cancel
// routine now owns completing the request.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  core::noteCall("WdfRequestUnmarkCancelable");
  auto r = ownedRequestOf(request, "WdfRequestUnmarkCancelable");
  if (!r) return STATUS_INVALID_PARAMETER;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  if (r->cancelClaimed) return STATUS_CANCELLED;
  if (!r->cancelable) {
    core::violation("umdf", "WdfRequestUnmarkCancelable on a request that is not marked cancelable");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  r->cancelable = false;
  return STATUS_SUCCESS;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
  auto r = requestOf(request, "WdfRequestGetIoQueue");
  if (!r) return nullptr;
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  return r->queue != nullptr ? queueHandle(r->queue) : nullptr;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destination) {
  core::noteCall("WdfRequestForwardToIoQueue");
  auto r = ownedRequestOf(request, "WdfRequestForwardToIoQueue");
  auto tq = getObject<FxQueue>(reinterpret_cast<FxObject*>(destination), ObjType::Queue, "WdfRequestForwardToIoQueue");
  if (!r || !tq) return STATUS_INVALID_PARAMETER;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (!ownedLocked(r.get(), "WdfRequestForwardToIoQueue")) return STATUS_INVALID_DEVICE_REQUEST;
    FxQueue* src = r->queue;
    // Refusals are checked in this order: marked cancelable, same queue, another device's queue.
    const char* refused = r->cancelable             ? "the request is marked cancelable"
                          : tq.get() == src           ? "the target is the queue that holds the request"
                          : tq->device != src->device ? "the target is another device's queue"
                                                      : nullptr;
    if (refused != nullptr) {
      core::violation("umdf", std::string("WdfRequestForwardToIoQueue: ") + refused);
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (auto f = core::faultHit("WdfRequestForwardToIoQueue", moduleOf(r.get()))) return static_cast<NTSTATUS>(*f);
    // A purging target refuses the request with STATUS_INVALID_DEVICE_STATE, without a violation,
    // and the request stays with the driver.
    if (tq->purging) return STATUS_INVALID_DEVICE_STATE;
    eraseValue(src->held, r);
    // The source's sequential slot is freed now only if the callback has returned. Otherwise
    // present() frees it on return, since the request is no longer held.
    if (src->sequential && src->current == r && !r->inCallback) {
      src->current.reset();
      dispatchLocked(src, later);
    }
    enqueueLocked(tq.get(), r, false, later);
    core::wakeAll(src->device->powerWaiters);
  }
  // Recorded after the lock is released, so later calls on this handle from the same callback are
  // reported by touchesForwarded.
  if (CallbackScope* scope = CallbackScope::current()) scope->forwarded.push_back({static_cast<FxObject*>(r.get()), r});
  runLater(later);
  return STATUS_SUCCESS;
}

// Marks the request acknowledged. Without requeue, the driver keeps owning it.
void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue) {
  core::noteCall("WdfRequestStopAcknowledge");
  auto r = ownedRequestOf(request, "WdfRequestStopAcknowledge");
  if (!r) return;
  std::vector<std::function<void()>> later;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (!ownedLocked(r.get(), "WdfRequestStopAcknowledge")) return;
    r->stopAcknowledged = true;
    FxQueue* q = r->queue;
    // A requeued request goes to the head of its own queue without a dispatch, so it is presented
    // again only when the queue next dispatches. Its power reference is kept. On a purging queue
    // it is completed with STATUS_CANCELLED instead.
    if (requeue) {
      if (r->cancelable) core::violation("umdf", "WdfRequestStopAcknowledge: requeue of a cancelable request");
      r->cancelable = false;
      if (q->purging) {
        runtimeCompleteLocked(r, STATUS_CANCELLED, later);
      } else {
        eraseValue(q->held, r);
        // The sequential slot is freed here only if the callback has returned; otherwise present()
        // frees it.
        if (q->sequential && q->current == r && !r->inCallback) q->current.reset();
        r->state = RequestState::InQueue;
        q->pending.push_front(r);
      }
    }
    core::wakeAll(q->device->powerWaiters);
  }
  runLater(later);
}
