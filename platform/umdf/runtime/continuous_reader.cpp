// The continuous reader of a pipe and the pipe's I/O target. A started reader keeps its reads in
// flight at the port; each completion is handed to the reader's own thread, which calls the
// driver and resubmits. Reads are tagged with the reader's generation: a stop or a failure bumps
// it, and completions of an older generation are dropped without reaching the driver.
#include <cstdio>

#include "usb.h"

namespace platform::umdf {

namespace {

// Names of the calls that received a null I/O target. They have their own std::mutex, separate
// from the scheduler mutex, and are read back through nullTargetRecords.
std::mutex g_nullTargetMu;
std::vector<std::string> g_nullTargets;

void recordNullTarget(const char* call) {
  std::lock_guard<std::mutex> lk(g_nullTargetMu);
  g_nullTargets.push_back(call);
}

// Declared ahead because submitOne's completion posts readDone, and readDone calls submitOne in
// turn.
void readDone(const std::weak_ptr<FxUsbPipe>& weak, uint64_t gen, NTSTATUS status, std::vector<uint8_t> bytes);

// Submits one read of generation `gen`, unless the reader moved on meanwhile.
void submitOne(const std::shared_ptr<FxUsbPipe>& p, uint64_t gen) {
  // The id is entered into inFlight with token 0 before the port sees the read. A completion that
  // arrives before the token is stored still finds and erases its entry, and cancelInFlight skips
  // entries whose token is 0.
  uint64_t id;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (p->generation != gen || p->target != TargetState::Started || p->readersFailed) return;
    id = ++p->nextRead;
    p->inFlight[id] = 0;
  }
  // The completion holds only a weak_ptr, so a pending read does not keep the pipe alive; once the
  // pipe is gone, the completion is dropped.
  std::weak_ptr<FxUsbPipe> weak = p;
  uint64_t token = p->port->submitIn(p->endpoint.address, p->reader.TransferLength,
                                     [weak, gen, id](NTSTATUS s, std::vector<uint8_t> b) {
                                       auto pipe = weak.lock();
                                       if (!pipe) return;
                                       std::lock_guard<core::SchedMutex> lk(core::schedMutex());
                                       // Erasing the entry and waking drained lets a stop that
                                       // waits for reads see inFlight empty. The driver-facing
                                       // work is then posted to the reader's thread instead of
                                       // running on the port's.
                                       pipe->inFlight.erase(id);
                                       core::wakeAll(pipe->drained);
                                       if (pipe->readerWorker)
                                         pipe->readerWorker->postLocked([weak, gen, s, b = std::move(b)]() mutable {
                                           readDone(weak, gen, s, std::move(b));
                                         });
                                     });
  bool cancelNow = false;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // If the entry is already gone, the read completed first and there is nothing to cancel.
    auto it = p->inFlight.find(id);
    if (it != p->inFlight.end()) {
      it->second = token;
      // Abandoned while it was being submitted: nobody would wait for it.
      cancelNow = p->generation != gen;
    }
  }
  if (cancelNow) p->port->cancelIn(token);
}

// Tokens are collected under the lock and cancelled after it is released, so the port is never
// called with the scheduler mutex held.
void cancelInFlight(const std::shared_ptr<FxUsbPipe>& p) {
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    for (auto& [id, token] : p->inFlight)
      if (token != 0) tokens.push_back(token);
  }
  for (uint64_t t : tokens) p->port->cancelIn(t);
}

// On the reader's thread.
void readDone(const std::weak_ptr<FxUsbPipe>& weak, uint64_t gen, NTSTATUS status, std::vector<uint8_t> bytes) {
  auto p = weak.lock();
  if (!p) return;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (p->generation != gen || p->target != TargetState::Started) return;
  }
  if (NT_SUCCESS(status)) {
    // The memory object is unregistered right after the callback, so the driver must not keep the
    // handle.
    auto memory = makeTransientMemory(bytes.data(), bytes.size(), p->reader.HeaderLength, p->readerBufferLength());
    if (memory && p->reader.EvtUsbTargetPipeReadComplete != nullptr) {
      CallbackScope scope(CallbackKind::Reader, p->device->binding, p->device);
      p->reader.EvtUsbTargetPipeReadComplete(p->handle(), reinterpret_cast<WDFMEMORY>(static_cast<FxObject*>(memory.get())),
                                             bytes.size(), p->reader.EvtUsbTargetPipeReadCompleteContext);
    }
    if (memory) unregisterObject(memory.get());  // valid only during the call
    // One resubmission per completed read keeps the number of reads in flight at readerCount.
    submitOne(p, gen);
    return;
  }
  // A read failed on its own: every read stops and the driver decides whether they restart.
  uint64_t failedGen;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // A stop may have bumped the generation since the first check; in that case the failure is not
    // reported.
    if (p->generation != gen) return;
    p->readersFailed = true;
    // Example: a read of generation 5 fails, so failedGen becomes 6. The other reads of generation
    // 5 then complete, fail the check at 365 and are dropped, so the failed callback runs once per
    // failure.
    failedGen = ++p->generation;
  }
  cancelInFlight(p);
  BOOLEAN restart = TRUE;
  if (p->reader.EvtUsbTargetPipeReadersFailed != nullptr) {
    CallbackScope scope(CallbackKind::Reader, p->device->binding, p->device);
    restart = p->reader.EvtUsbTargetPipeReadersFailed(p->handle(), status, 0);
  }
  // A reset that fails (the device is gone) leaves the reader stopped rather than spinning.
  if (!restart || !NT_SUCCESS(p->port->resetPipe(p->endpoint.address, usb::UsbPort::kNoTimeout))) return;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    // A stop, or another start or stop cycle, during the callback or the reset changes the
    // generation or the state, and no reads are resubmitted.
    if (p->generation != failedGen || p->target != TargetState::Started) return;
    p->readersFailed = false;
  }
  for (uint8_t i = 0; i < p->readerCount(); ++i) submitOne(p, failedGen);
}

std::shared_ptr<FxUsbPipe> targetPipe(WDFIOTARGET target, const char* call) {
  return getObject<FxUsbPipe>(target, ObjType::UsbPipe, call);
}

}  // namespace

// Reads take the current generation, so only a later stop or failure makes them stale.
void startReads(const std::shared_ptr<FxUsbPipe>& p) {
  uint64_t gen;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    gen = p->generation;
  }
  for (uint8_t i = 0; i < p->readerCount(); ++i) submitOne(p, gen);
}

// Bumping the generation first makes every completion from this point on drop before it reaches
// the driver. leavePending skips cancellation, and waitForReads blocks until inFlight is empty.
void stopReads(const std::shared_ptr<FxUsbPipe>& p, bool leavePending, bool waitForReads) {
  core::SerialWorker* worker;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    p->generation++;
    worker = p->readerWorker.get();
  }
  if (!leavePending) cancelInFlight(p);
  // A reader callback in progress (and completions already queued) finish first, except when the
  // stop comes from that callback.
  if (worker != nullptr && !worker->onWorkerThread()) worker->run([] {});
  // A resubmission that raced the stop is cancelled too.
  if (!leavePending) cancelInFlight(p);
  // Stale completions still erase their entries, so this loop ends once the port has answered
  // every read.
  if (waitForReads) {
    core::SchedLock lk(core::schedMutex());
    while (!p->inFlight.empty()) core::blockOn(lk, &p->drained, core::kNoDeadline, "reads in flight", "WdfIoTargetStop");
  }
}

std::vector<std::string> nullTargetRecords() {
  std::lock_guard<std::mutex> lk(g_nullTargetMu);
  return g_nullTargets;
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

// Checks run in order: handle and null config, Size, injected fault, an IN endpoint that is not
// control, TransferLength and the completion routine. The reader can then be configured once, and
// only while the target is stopped. The config is copied, so the caller's struct need not outlive
// the call.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, PWDF_USB_CONTINUOUS_READER_CONFIG config) {
  const char* call = "WdfUsbTargetPipeConfigContinuousReader";
  core::noteCall(call);
  auto p = getObject<FxUsbPipe>(pipe, ObjType::UsbPipe, call);
  if (!p || config == nullptr) return STATUS_INVALID_PARAMETER;
  if (config->Size != sizeof(WDF_USB_CONTINUOUS_READER_CONFIG)) {
    core::violation("umdf", "WDF_USB_CONTINUOUS_READER_CONFIG with a wrong Size");
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (auto f = core::faultHit(call, p->device->binding->loadName.c_str())) return static_cast<NTSTATUS>(*f);
  if (!p->endpoint.isIn() || p->endpoint.type == usb::EndpointType::Control) return STATUS_INVALID_DEVICE_REQUEST;
  if (config->TransferLength == 0 || config->EvtUsbTargetPipeReadComplete == nullptr) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (p->readerConfigured || p->target == TargetState::Started) return STATUS_INVALID_DEVICE_STATE;
    p->reader = *config;
    p->readerConfigured = true;
  }
  // Example: endpoint 0x81 gives "/reader#81", which is 11 bytes with the NUL, well inside the
  // 16-byte buffer.
  char name[16];
  std::snprintf(name, sizeof name, "/reader#%02X", p->endpoint.address);
  auto worker = std::make_unique<core::SerialWorker>(p->device->name + name);
  std::lock_guard<core::SchedMutex> lk(core::schedMutex());
  p->readerWorker = std::move(worker);
  return STATUS_SUCCESS;
}

// A null target is recorded. A target that is already started returns success, and reads start
// only when a reader and its worker both exist.
NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget) {
  core::noteCall("WdfIoTargetStart");
  if (ioTarget == nullptr) {
    recordNullTarget("WdfIoTargetStart");
    return STATUS_INVALID_HANDLE;
  }
  auto p = targetPipe(ioTarget, "WdfIoTargetStart");
  if (!p) return STATUS_INVALID_HANDLE;
  if (auto f = core::faultHit("WdfIoTargetStart", p->device->binding->loadName.c_str()))
    return static_cast<NTSTATUS>(*f);
  bool reads;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    if (p->target == TargetState::Started) return STATUS_SUCCESS;
    p->target = TargetState::Started;
    p->readersFailed = false;
    reads = p->readerConfigured && p->readerWorker != nullptr;
  }
  if (reads) startReads(p);
  return STATUS_SUCCESS;
}

// The state is set to Stopped before anything else, so submitOne and readDone stop acting on it. A
// target that was not started needs no further work.
void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action) {
  core::noteCall("WdfIoTargetStop");
  if (ioTarget == nullptr) {
    recordNullTarget("WdfIoTargetStop");
    return;
  }
  auto p = targetPipe(ioTarget, "WdfIoTargetStop");
  if (!p) return;
  bool wasStarted;
  {
    std::lock_guard<core::SchedMutex> lk(core::schedMutex());
    wasStarted = p->target == TargetState::Started;
    p->target = TargetState::Stopped;
  }
  if (!wasStarted) return;
  switch (action) {
    case WdfIoTargetLeaveSentIoPending: stopReads(p, true, false); break;
    case WdfIoTargetWaitForSentIoToComplete: stopReads(p, true, true); break;
    default: stopReads(p, false, false); break;
  }
}
