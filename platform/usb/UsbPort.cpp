// Every transfer becomes a Pending entry that is finished exactly once, by whichever comes first:
// the device's completion, an injected outcome, a time-out, a cancel, a pipe reset or a detach.
// The synchronous calls wait for that finish on the platform clock.
#include "platform/usb/UsbPort.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace platform::usb {

using platform::core::Ticks;

namespace {

struct Pending {
  uint64_t id = 0;
  uint8_t endpoint = 0;
  TransferKind kind = TransferKind::BulkOut;
  size_t maxLength = 0;
  InCompletion completion;
  std::optional<UsbFaultAction> fault;
  // Device side of an IN: set while the device holds it.
  bool atBackend = false;
  bool tokenKnown = false;
  uint64_t backendToken = 0;
  bool backendCompleted = false;
  bool finished = false;
  // A synchronous call into the device (OUT, control, reset) is under way: the device's own answer
  // decides its outcome, even when the device detaches during the call.
  bool inDeviceCall = false;
  uint64_t timerId = 0;  // a delayed completion waiting on the clock
  TransferRecord record;
};

// The state a synchronous call waits on; guarded by the scheduler lock so that the completion
// marks the waiter runnable before it lets it go.
struct SyncWait {
  bool done = false;
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> bytes;
  platform::core::WaitList list;
};

// What an armed fault asks of one transfer (None without a fault). FailQuery is the information
// query's own fault: on a transfer it fails it like Fail.
enum class Shape { None, Fail, Stall, NoCompletion, Truncate, Delay };

Shape shapeOf(const std::optional<UsbFaultAction>& fault) {
  if (!fault) return Shape::None;
  switch (fault->kind) {
    case UsbFaultAction::Kind::Fail:
    case UsbFaultAction::Kind::FailQuery: return Shape::Fail;
    case UsbFaultAction::Kind::Stall: return Shape::Stall;
    case UsbFaultAction::Kind::NoCompletion: return Shape::NoCompletion;
    case UsbFaultAction::Kind::Truncate: return Shape::Truncate;
    case UsbFaultAction::Kind::Delay: return Shape::Delay;
  }
  return Shape::None;
}

bool isInKind(TransferKind k) { return k == TransferKind::BulkIn || k == TransferKind::InterruptIn; }

std::string hex2(uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

}  // namespace

class UsbPort::Impl : public HostListener, public std::enable_shared_from_this<UsbPort::Impl> {
 public:
  Impl(std::shared_ptr<UsbDeviceBackend> b, std::string n) : backend(std::move(b)), name(std::move(n)) {
    desc = backend->descriptor();
  }

  std::shared_ptr<UsbDeviceBackend> backend;
  std::string name;
  UsbFaultInjector faults;
  TransferRecorder recorder;

  mutable std::mutex mu;
  DeviceDescriptor desc;
  bool detached = false;
  bool powered = false;
  bool strict = false;
  std::map<uint8_t, NTSTATUS> stalls;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  uint64_t nextId = 0;

  std::mutex hostMu;
  HostListener* host = nullptr;

  // --- Pending transfers ---

  // Registers a transfer whose checks are done (and whose fault, if any, is chosen), so that a
  // detach or a cancel from another thread sees it complete.
  std::shared_ptr<Pending> newPending(uint8_t endpoint, TransferKind kind, size_t maxLength, InCompletion completion,
                                      std::optional<UsbFaultAction> fault,
                                      std::optional<SetupPacket> setup = std::nullopt) {
    auto p = std::make_shared<Pending>();
    p->endpoint = endpoint;
    p->kind = kind;
    p->maxLength = maxLength;
    p->completion = std::move(completion);
    p->fault = fault;
    TransferRecord& r = p->record;
    r.device = name;
    r.start = platform::core::now();
    r.endpoint = endpoint;
    r.kind = kind;
    r.setup = setup;
    r.requested = maxLength;
    r.thread = platform::core::currentParticipantName();
    bool outside;
    {
      std::lock_guard<std::mutex> lk(mu);
      p->id = ++nextId;
      pending[p->id] = p;
      r.powered = powered;
      outside = strict && !powered;
    }
    if (outside)
      platform::core::violation("usb", "I/O while not in D0: " + std::string(toString(kind)) + " on endpoint " +
                                           hex2(endpoint) + " of " + name);
    return p;
  }

  // Finishes `p` once: records it and runs its completion (without the port's lock).
  bool finish(const std::shared_ptr<Pending>& p, NTSTATUS status, std::vector<uint8_t> bytes) {
    uint64_t timer;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (p->finished) return false;
      p->finished = true;
      pending.erase(p->id);
      timer = p->timerId;
    }
    if (timer != 0) platform::core::cancelScheduled(timer);
    TransferRecord r = p->record;
    if (!NT_SUCCESS(status)) bytes.clear();
    if (bytes.size() > p->maxLength) {
      bytes.resize(p->maxLength);
      r.truncated = true;
    }
    r.end = platform::core::now();
    r.status = status;
    r.moved = bytes.size();
    r.head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), TransferRecord::kHeadBytes)));
    r.digest = TransferRecord::digestOf(bytes.data(), bytes.size());
    if (p->fault) r.fault = toString(p->fault->kind);
    recorder.add(std::move(r));
    if (p->completion) p->completion(status, std::move(bytes));
    return true;
  }

  // Finishes `p` `delay` later on the platform clock (unless something else finishes it first).
  void finishLater(const std::shared_ptr<Pending>& p, NTSTATUS status, std::vector<uint8_t> bytes, Ticks delay) {
    std::weak_ptr<Impl> weak = weak_from_this();
    uint64_t id = platform::core::schedule(platform::core::now() + delay, [weak, p, status, bytes]() mutable {
      if (auto self = weak.lock()) self->finish(p, status, std::move(bytes));
    });
    std::lock_guard<std::mutex> lk(mu);
    if (!p->finished) p->timerId = id;
  }

  // Ends a transfer that has not completed; an IN held by the device is cancelled there.
  bool abort(const std::shared_ptr<Pending>& p, NTSTATUS status) {
    bool cancelAtDevice;
    uint64_t token;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (p->finished) return false;
      cancelAtDevice = p->atBackend && p->tokenKnown && !p->backendCompleted;
      token = p->backendToken;
    }
    bool done = finish(p, status, {});
    if (done && cancelAtDevice) backend->cancelIn(p->endpoint, token);
    return done;
  }

  std::vector<std::shared_ptr<Pending>> pendingWhere(const std::function<bool(const Pending&)>& pred) {
    std::vector<std::shared_ptr<Pending>> out;
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [id, p] : pending)
      if (pred(*p)) out.push_back(p);
    return out;
  }

  // --- Checks before a transfer reaches the device ---

  // The kind of a bulk or interrupt transfer on `endpoint`, or the status that refuses it.
  NTSTATUS resolve(uint8_t endpoint, bool wantIn, TransferKind* kind) {
    std::lock_guard<std::mutex> lk(mu);
    if (detached) return STATUS_NO_SUCH_DEVICE;
    const EndpointDesc* e = desc.findEndpoint(endpoint);
    if (e == nullptr || e->isIn() != wantIn) return STATUS_INVALID_DEVICE_REQUEST;
    if (e->type == EndpointType::Bulk)
      *kind = wantIn ? TransferKind::BulkIn : TransferKind::BulkOut;
    else if (e->type == EndpointType::Interrupt)
      *kind = wantIn ? TransferKind::InterruptIn : TransferKind::InterruptOut;
    else
      return STATUS_INVALID_DEVICE_REQUEST;
    auto stall = stalls.find(endpoint);
    if (stall != stalls.end()) return stall->second;
    return STATUS_SUCCESS;
  }

  void setStall(uint8_t endpoint, NTSTATUS status) {
    std::lock_guard<std::mutex> lk(mu);
    stalls[endpoint] = status;
  }

  // --- Transfers ---

  std::shared_ptr<Pending> startIn(uint8_t endpoint, size_t length, InCompletion completion) {
    TransferKind kind = TransferKind::BulkIn;
    NTSTATUS st = resolve(endpoint, true, &kind);
    std::optional<UsbFaultAction> fault;
    if (NT_SUCCESS(st)) fault = faults.check({endpoint, kind, std::nullopt, false});
    auto p = newPending(endpoint, kind, length, std::move(completion), fault);
    if (!NT_SUCCESS(st)) {
      finish(p, st, {});
      return p;
    }
    switch (shapeOf(p->fault)) {
      case Shape::Fail:
        finish(p, p->fault->status, {});
        return p;
      case Shape::Stall:
        setStall(endpoint, p->fault->status);
        finish(p, p->fault->status, {});
        return p;
      case Shape::NoCompletion:
        return p;
      case Shape::None:
      case Shape::Truncate:
      case Shape::Delay:
        break;
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      p->atBackend = true;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    uint64_t token = backend->submitIn(endpoint, length, [weak, p](NTSTATUS s, std::vector<uint8_t> bytes) {
      if (auto self = weak.lock()) self->onDeviceCompletion(p, s, std::move(bytes));
    });
    bool cancelNow;
    {
      std::lock_guard<std::mutex> lk(mu);
      p->backendToken = token;
      p->tokenKnown = true;
      // Aborted while the device was taking it: the device must not keep a read nobody waits for.
      cancelNow = p->finished && !p->backendCompleted;
    }
    if (cancelNow) backend->cancelIn(endpoint, token);
    return p;
  }

  void onDeviceCompletion(const std::shared_ptr<Pending>& p, NTSTATUS status, std::vector<uint8_t> bytes) {
    bool twice;
    {
      std::lock_guard<std::mutex> lk(mu);
      twice = p->backendCompleted;
      p->backendCompleted = true;
    }
    if (twice) {
      platform::core::violation("usb", "the device completed an IN twice on endpoint " + hex2(p->endpoint) + " of " +
                                           name);
      return;
    }
    // A device that sends more than the transfer asked for babbles: the host controller fails the
    // transfer and hands up none of it, as a real bus does.
    if (NT_SUCCESS(status) && bytes.size() > p->maxLength) {
      status = STATUS_DATA_OVERRUN;
      bytes.clear();
    }
    Shape shape = shapeOf(p->fault);
    if (shape == Shape::Truncate && bytes.size() > p->fault->length) bytes.resize(p->fault->length);
    if (shape == Shape::Delay)
      finishLater(p, status, std::move(bytes), p->fault->delay);
    else
      finish(p, status, std::move(bytes));
  }

  // Waits on the platform clock until `p` finishes; at the deadline it is aborted with
  // STATUS_IO_TIMEOUT, unless its completion won the race.
  NTSTATUS waitSync(const std::shared_ptr<Pending>& p, const std::shared_ptr<SyncWait>& w, Ticks deadline,
                    std::vector<uint8_t>* bytes) {
    std::string what = name + " " + toString(p->kind) + " " + hex2(p->endpoint);
    bool done;
    {
      platform::core::SchedLock lk(platform::core::schedMutex());
      while (!w->done)
        if (!platform::core::blockOn(lk, &w->list, deadline, "usb-transfer", what)) break;
      done = w->done;
    }
    if (!done) abort(p, STATUS_IO_TIMEOUT);
    platform::core::SchedLock lk(platform::core::schedMutex());
    // Whichever finish won has run or is about to run its completion.
    while (!w->done) platform::core::blockOn(lk, &w->list, platform::core::kNoDeadline, "usb-transfer", what);
    *bytes = std::move(w->bytes);
    return w->status;
  }

  static InCompletion completeSync(const std::shared_ptr<SyncWait>& w) {
    return [w](NTSTATUS s, std::vector<uint8_t> b) {
      platform::core::SchedLock lk(platform::core::schedMutex());
      w->status = s;
      w->bytes = std::move(b);
      w->done = true;
      platform::core::wakeAll(w->list);
    };
  }

  // --- Bus events ---

  void markDetached() {
    {
      std::lock_guard<std::mutex> lk(mu);
      detached = true;
    }
    for (auto& p : pendingWhere([](const Pending& x) { return !x.inDeviceCall; })) abort(p, STATUS_NO_SUCH_DEVICE);
  }

  void setInDeviceCall(const std::shared_ptr<Pending>& p, bool on) {
    std::lock_guard<std::mutex> lk(mu);
    p->inDeviceCall = on;
  }

  void onDetach() override {
    markDetached();
    std::lock_guard<std::mutex> lk(hostMu);
    if (host != nullptr) host->onDetach();
  }

  void onAttach() override {
    DeviceDescriptor d = backend->descriptor();
    {
      std::lock_guard<std::mutex> lk(mu);
      desc = std::move(d);
      detached = false;
      stalls.clear();
    }
    std::lock_guard<std::mutex> lk(hostMu);
    if (host != nullptr) host->onAttach();
  }

  void onRemoteWake() override {
    std::lock_guard<std::mutex> lk(hostMu);
    if (host != nullptr) host->onRemoteWake();
  }
};

UsbPort::UsbPort(std::shared_ptr<UsbDeviceBackend> backend, std::string name)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(name))) {
  impl_->backend->setHostListener(impl_.get());
}

UsbPort::~UsbPort() {
  impl_->backend->setHostListener(nullptr);
  for (auto& p : impl_->pendingWhere([](const Pending&) { return true; })) impl_->abort(p, STATUS_CANCELLED);
}

const std::string& UsbPort::name() const { return impl_->name; }
std::shared_ptr<UsbDeviceBackend> UsbPort::backend() const { return impl_->backend; }

DeviceDescriptor UsbPort::descriptor() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->desc;
}

NTSTATUS UsbPort::queryDeviceInformation(DeviceDescriptor* information) {
  platform::core::noteCall("usb queryDeviceInformation");
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  if (detached()) return STATUS_NO_SUCH_DEVICE;
  UsbTransferDesc query;
  query.deviceInformation = true;
  if (auto fault = impl_->faults.check(query)) {
    if (fault->kind == UsbFaultAction::Kind::FailQuery || fault->kind == UsbFaultAction::Kind::Fail)
      return fault->status;
  }
  *information = impl_->backend->descriptor();
  return STATUS_SUCCESS;
}

NTSTATUS UsbPort::transferOut(uint8_t endpoint, const void* data, size_t length, Ticks timeout, size_t* moved) {
  platform::core::noteCall("usb transferOut");
  if (moved != nullptr) *moved = 0;
  Ticks deadline = platform::core::deadlineAfter(timeout);
  auto w = std::make_shared<SyncWait>();
  TransferKind kind = TransferKind::BulkOut;
  NTSTATUS st = impl_->resolve(endpoint, false, &kind);
  if (NT_SUCCESS(st) && data == nullptr && length != 0) st = STATUS_INVALID_PARAMETER;
  std::optional<UsbFaultAction> fault;
  if (NT_SUCCESS(st)) fault = impl_->faults.check({endpoint, kind, std::nullopt, false});
  auto p = impl_->newPending(endpoint, kind, length, Impl::completeSync(w), fault);
  if (!NT_SUCCESS(st)) {
    impl_->finish(p, st, {});
  } else {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> out(bytes, bytes + length);
    Shape action = shapeOf(p->fault);
    if (action == Shape::Fail) {
      impl_->finish(p, p->fault->status, {});
    } else if (action == Shape::Stall) {
      impl_->setStall(endpoint, p->fault->status);
      impl_->finish(p, p->fault->status, {});
    } else if (action != Shape::NoCompletion) {
      if (action == Shape::Truncate) out.resize(std::min(out.size(), p->fault->length));
      impl_->setInDeviceCall(p, true);
      NTSTATUS s = impl_->backend->bulkOut(endpoint, out.data(), out.size());
      impl_->setInDeviceCall(p, false);
      if (action == Shape::Delay)
        impl_->finishLater(p, s, std::move(out), p->fault->delay);
      else
        impl_->finish(p, s, std::move(out));
    }
  }
  std::vector<uint8_t> sent;
  st = impl_->waitSync(p, w, deadline, &sent);
  if (moved != nullptr) *moved = sent.size();
  return st;
}

NTSTATUS UsbPort::transferIn(uint8_t endpoint, void* buffer, size_t length, Ticks timeout, size_t* moved) {
  platform::core::noteCall("usb transferIn");
  if (moved != nullptr) *moved = 0;
  Ticks deadline = platform::core::deadlineAfter(timeout);
  auto w = std::make_shared<SyncWait>();
  std::shared_ptr<Pending> p;
  if (buffer == nullptr && length != 0) {
    p = impl_->newPending(endpoint, TransferKind::BulkIn, length, Impl::completeSync(w), std::nullopt);
    impl_->finish(p, STATUS_INVALID_PARAMETER, {});
  } else {
    p = impl_->startIn(endpoint, length, Impl::completeSync(w));
  }
  std::vector<uint8_t> got;
  NTSTATUS st = impl_->waitSync(p, w, deadline, &got);
  if (!got.empty()) std::memcpy(buffer, got.data(), got.size());
  if (moved != nullptr) *moved = got.size();
  return st;
}

NTSTATUS UsbPort::controlTransfer(const SetupPacket& setup, void* buffer, size_t length, Ticks timeout,
                                  size_t* moved) {
  platform::core::noteCall("usb controlTransfer");
  if (moved != nullptr) *moved = 0;
  Ticks deadline = platform::core::deadlineAfter(timeout);
  auto w = std::make_shared<SyncWait>();
  NTSTATUS st = detached() ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
  if (NT_SUCCESS(st) && buffer == nullptr && length != 0) st = STATUS_INVALID_PARAMETER;
  std::optional<UsbFaultAction> fault;
  if (NT_SUCCESS(st)) fault = impl_->faults.check({kControlEndpoint, TransferKind::Control, setup, false});
  auto p = impl_->newPending(kControlEndpoint, TransferKind::Control, length, Impl::completeSync(w), fault, setup);
  if (!NT_SUCCESS(st)) {
    impl_->finish(p, st, {});
  } else {
    Shape action = shapeOf(p->fault);
    if (action == Shape::Fail || action == Shape::Stall) {
      // A stalled control request fails that request only: endpoint 0 clears itself.
      impl_->finish(p, p->fault->status, {});
    } else if (action != Shape::NoCompletion) {
      std::vector<uint8_t> dataOut;
      if (!setup.isIn()) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        dataOut.assign(bytes, bytes + length);
        if (action == Shape::Truncate) dataOut.resize(std::min(dataOut.size(), p->fault->length));
      }
      impl_->setInDeviceCall(p, true);
      std::optional<ControlReply> reply = impl_->backend->control(setup, dataOut);
      impl_->setInDeviceCall(p, false);
      if (reply) {
        std::vector<uint8_t> replyBytes = setup.isIn() ? std::move(reply->data) : std::move(dataOut);
        if (setup.isIn() && action == Shape::Truncate)
          replyBytes.resize(std::min(replyBytes.size(), p->fault->length));
        if (action == Shape::Delay)
          impl_->finishLater(p, reply->status, std::move(replyBytes), p->fault->delay);
        else
          impl_->finish(p, reply->status, std::move(replyBytes));
      } else if (detached()) {
        // No reply because the device went away during the call.
        impl_->abort(p, STATUS_NO_SUCH_DEVICE);
      }
      // Otherwise no reply at all: the caller's time-out ends the transfer.
    }
  }
  std::vector<uint8_t> got;
  st = impl_->waitSync(p, w, deadline, &got);
  if (setup.isIn() && !got.empty()) std::memcpy(buffer, got.data(), got.size());
  if (moved != nullptr) *moved = got.size();
  return st;
}

NTSTATUS UsbPort::resetPipe(uint8_t endpoint, Ticks timeout) {
  platform::core::noteCall("usb resetPipe");
  Ticks deadline = platform::core::deadlineAfter(timeout);
  auto w = std::make_shared<SyncWait>();
  NTSTATUS st = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const EndpointDesc* e = impl_->desc.findEndpoint(endpoint);
    if (impl_->detached)
      st = STATUS_NO_SUCH_DEVICE;
    else if (e == nullptr || e->type == EndpointType::Control)
      st = STATUS_INVALID_DEVICE_REQUEST;
  }
  std::optional<UsbFaultAction> fault;
  if (NT_SUCCESS(st)) fault = impl_->faults.check({endpoint, TransferKind::ResetPipe, std::nullopt, false});
  auto p = impl_->newPending(endpoint, TransferKind::ResetPipe, 0, Impl::completeSync(w), fault);
  if (!NT_SUCCESS(st)) {
    impl_->finish(p, st, {});
  } else {
    Shape action = shapeOf(p->fault);
    if (action == Shape::Fail || action == Shape::Stall) {
      impl_->finish(p, p->fault->status, {});
    } else if (action != Shape::NoCompletion) {
      {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->stalls.erase(endpoint);
      }
      uint64_t self = p->id;
      for (auto& q : impl_->pendingWhere([&](const Pending& x) {
             return x.id != self && x.endpoint == endpoint && isInKind(x.kind);
           }))
        impl_->abort(q, STATUS_CANCELLED);
      impl_->setInDeviceCall(p, true);
      NTSTATUS s = impl_->backend->resetPipe(endpoint);
      impl_->setInDeviceCall(p, false);
      if (action == Shape::Delay)
        impl_->finishLater(p, s, {}, p->fault->delay);
      else
        impl_->finish(p, s, {});
    }
  }
  std::vector<uint8_t> none;
  return impl_->waitSync(p, w, deadline, &none);
}

uint64_t UsbPort::submitIn(uint8_t endpoint, size_t length, InCompletion completion) {
  platform::core::noteCall("usb submitIn");
  return impl_->startIn(endpoint, length, std::move(completion))->id;
}

bool UsbPort::cancelIn(uint64_t token) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->pending.find(token);
    if (it == impl_->pending.end()) return false;
    p = it->second;
  }
  return impl_->abort(p, STATUS_CANCELLED);
}

void UsbPort::suspend(bool armWake) {
  if (!detached()) impl_->backend->suspend(armWake);
}

void UsbPort::resume() {
  if (!detached()) impl_->backend->resume();
}

void UsbPort::setPowered(bool powered) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->powered = powered;
}

bool UsbPort::powered() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->powered;
}

void UsbPort::setStrictD0(bool strict) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->strict = strict;
}

void UsbPort::setHostListener(HostListener* listener) {
  std::lock_guard<std::mutex> lk(impl_->hostMu);
  impl_->host = listener;
}

bool UsbPort::detached() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->detached;
}

void UsbPort::detach() { impl_->onDetach(); }

void UsbPort::attach() { impl_->onAttach(); }

UsbFaultInjector& UsbPort::faults() { return impl_->faults; }
TransferRecorder& UsbPort::recorder() { return impl_->recorder; }

}  // namespace platform::usb
