// The device side of the simulated sensor. Every entry point takes the one lock, updates the wire
// and the state, and collects what must happen outside the lock (IN completions, runtime checks,
// bus events) into a Deferred that runs after the lock is released: the host may call straight
// back into the sensor from any of them.
#include "simsensor/SimSensor.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "EditionChannels.h"
#include "Wire.h"
#include "platform/usb/TransferRecorder.h"

namespace simsensor {

using platform::usb::ControlReply;
using platform::usb::DeviceDescriptor;
using platform::usb::EndpointDesc;
using platform::usb::EndpointType;
using platform::usb::InCompletion;
using platform::usb::SetupPacket;

namespace {

std::string format(const char* fmt, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

}  // namespace

struct SimSensor::Deferred {
  std::vector<Wire::Delivery> deliveries;
  std::vector<std::string> runtimeChecks;
  bool detach = false;
  bool attach = false;
  bool restart = false;
  bool wake = false;
};

std::shared_ptr<SimSensor> SimSensor::create(SimConfig config) {
  return std::shared_ptr<SimSensor>(new SimSensor(std::move(config)));
}

SimSensor::SimSensor(SimConfig config)
    : state_(SimState::fromConfig(config)),
      wire_(std::make_unique<Wire>()),
      channels_(std::make_unique<EditionChannels>()) {
  addCoreCommands(commands_);
  addBiometricCommands(commands_);
  addMemoryCommands(commands_);
  addFirmwareCommands(commands_);
  addSecureCommands(commands_);
  addChannelCommands(commands_);
  addCoreVendorRequests(vendor_);
  addMemoryVendorRequests(vendor_);
}

SimSensor::~SimSensor() {
  if (reattachTimer_ != 0) platform::core::cancelScheduled(reattachTimer_);
  for (uint64_t timer : touchTimers_) platform::core::cancelScheduled(timer);
  for (auto& p : wire_->reset())
    if (p.completion) p.completion(STATUS_CANCELLED, {});
}

void SimSensor::runDeferred(Deferred& d) {
  for (const auto& text : d.runtimeChecks) platform::core::violation("simsensor", text);
  for (auto& x : d.deliveries)
    if (x.in.completion) x.in.completion(x.status, std::move(x.bytes));
  if (d.detach) notifyDetach();
  if (d.attach) notifyAttach();
  if (d.wake) notifyRemoteWake();
  if (d.restart) {
    // The restarted sensor presents itself again after its boot time, on the platform clock.
    std::weak_ptr<SimSensor> weak = weak_from_this();
    std::lock_guard<std::mutex> lk(mu_);
    reattachTimer_ = platform::core::schedule(platform::core::now() + state_.config.restartDelay, [weak] {
      if (auto self = weak.lock()) self->reconnect();
    });
  }
}

// --- Descriptor ---

DeviceDescriptor SimSensor::descriptor() const {
  std::lock_guard<std::mutex> lk(mu_);
  const SimConfig& c = state_.config;
  DeviceDescriptor d;
  d.idVendor = c.idVendor;
  d.idProduct = c.idProduct;
  d.bcdDevice = c.bcdDevice;
  d.serial = c.serial;
  d.traits = c.traits;
  platform::usb::InterfaceDesc i;
  i.number = c.hasInterface0 ? 0 : 1;
  i.endpoints = c.endpoints;
  d.interfaces.push_back(std::move(i));
  return d;
}

const EndpointDesc* SimSensor::endpoint(uint8_t address) const {
  for (const auto& e : state_.config.endpoints)
    if (e.address == address) return &e;
  return nullptr;
}

// --- Logging and checks ---

void SimSensor::noteTraffic(uint8_t ep, bool in, const uint8_t* data, size_t length, Deferred& d) {
  WireRecord r;
  r.time = platform::core::now();
  r.endpoint = ep;
  r.in = in;
  r.length = length;
  if (data != nullptr) {
    r.bytes.assign(data, data + std::min(length, WireRecord::kKeptBytes));
    r.digest = platform::usb::TransferRecord::digestOf(data, length);
  }
  log_.addTransfer(std::move(r));
  if (state_.suspended)
    violate(ViolationKind::Suspended, format("transfer on endpoint 0x%02X while the bus is suspended", ep), d);
}

void SimSensor::violate(ViolationKind kind, const std::string& text, Deferred& d) {
  log_.addViolation({platform::core::now(), kind, text});
  // Interleaved exchanges mean the host lost its serialisation: that fails the test at once.
  if (kind == ViolationKind::Interleave) d.runtimeChecks.push_back("interleaved sensor exchanges: " + text);
}

// --- Bulk OUT: classification and the exchange machine ---

NTSTATUS SimSensor::bulkOut(uint8_t ep, const uint8_t* data, size_t length) {
  Deferred d;
  NTSTATUS st = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const EndpointDesc* e = endpoint(ep);
    if (!state_.connected)
      st = STATUS_NO_SUCH_DEVICE;
    else if (e == nullptr || e->isIn() || e->type != EndpointType::Bulk)
      st = STATUS_INVALID_DEVICE_REQUEST;
    else if (data == nullptr && length != 0)
      st = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(st)) {
      noteTraffic(ep, false, data, length, d);
      classifyOut(std::vector<uint8_t>(data, data + length), d);
      serveIn(d);
    }
  }
  runDeferred(d);
  return st;
}

void SimSensor::classifyOut(std::vector<uint8_t> bytes, Deferred& d) {
  // 1. The data phase a CommandBlock announced.
  if (wire_->phase() == Wire::Phase::AwaitingDataOut) {
    CommandBlock owing = wire_->current();
    if (bytes.size() == owing.length) {
      runCommand(owing, bytes, d);
      return;
    }
    auto other = CommandBlock::parse(bytes.data(), bytes.size());
    if (other && commands_.find(other->code()) != nullptr)
      violate(ViolationKind::Interleave,
              format("command 0x%04X sent while 0x%04X still owes its %u-byte data phase", other->code(),
                     owing.code(), owing.length),
              d);
    else
      violate(ViolationKind::Protocol,
              format("data phase of %u bytes for command 0x%04X, which announced %u", static_cast<unsigned>(bytes.size()),
                     owing.code(), owing.length),
              d);
    runCommand(owing, bytes, d, status::kBadParameter);
    return;
  }
  if (wire_->phase() == Wire::Phase::AwaitingReplies) {
    violate(ViolationKind::Interleave,
            format("bulk OUT of %u bytes while command 0x%04X still has %u phase(s) unread",
                   static_cast<unsigned>(bytes.size()), wire_->current().code(),
                   static_cast<unsigned>(wire_->queuedReplies())),
            d);
    wire_->abandon();
  }
  // 2./3. Framed control records (0xF0), and TLS records while TLS mode is on.
  std::vector<SimViolation> channelViolations;
  const bool framed = channels_->takeRecord(bytes, state_, *wire_, channelViolations);
  for (const SimViolation& v : channelViolations) violate(v.kind, v.text, d);
  if (framed) return;
  // 4. A 12-byte transfer with a known code is a CommandBlock.
  auto block = CommandBlock::parse(bytes.data(), bytes.size());
  if (block && commands_.find(block->code()) != nullptr) {
    startCommand(*block, d);
    return;
  }
  // 5. Session data goes to the session handler.
  if (channels_->takeSessionData(bytes, state_, *wire_)) return;
  // 6. A 12-byte transfer with an unknown code is answered as an unknown command.
  if (block) {
    startCommand(*block, d);
    return;
  }
  // 7. Nothing else has a meaning.
  violate(ViolationKind::Protocol,
          format("bulk OUT of %u bytes that is no CommandBlock; ignored", static_cast<unsigned>(bytes.size())), d);
}

void SimSensor::startCommand(const CommandBlock& block, Deferred& d) {
  ExchangeRecord rec;
  rec.time = platform::core::now();
  rec.block = block;
  rec.known = commands_.find(block.code()) != nullptr;
  wire_->begin(block, log_.addExchange(std::move(rec)));
  if (block.announcesOut() && block.announcesIn()) {
    violate(ViolationKind::Protocol,
            format("command 0x%04X announces data phases in both directions", block.code()), d);
    runCommand(block, {}, d, status::kBadParameter);
    return;
  }
  // An announced OUT phase is awaited even for an unknown command, so the host never hangs.
  if (block.announcesOut() && block.length != 0) {
    wire_->awaitDataOut();
    return;
  }
  runCommand(block, {}, d);
}

void SimSensor::runCommand(const CommandBlock& block, const std::vector<uint8_t>& dataOut, Deferred& d,
                           std::optional<uint8_t> forced) {
  const CommandEntry* entry = commands_.find(block.code());
  CommandContext ctx{block, dataOut, state_};
  ctx.faults = &faults_;
  std::optional<uint32_t> detail;
  bool scripted = false;
  bool ran = false;
  if (forced) {
    ctx.status = *forced;
  } else if (auto refusal = faults_.refusalFor(block)) {
    // A refusal that keeps its reply lays it out on a copy of the state: the sensor does not change.
    if (refusal->keepReply && entry != nullptr) {
      SimState scratch = state_;
      CommandContext dry{block, dataOut, scratch};
      dry.faults = &faults_;
      entry->run(dry);
      ctx.reply = std::move(dry.reply);
      ran = true;
    }
    ctx.status = refusal->status;
    detail = refusal->detail;
    scripted = true;
  } else if (entry == nullptr) {
    ctx.status = status::kUnknownCommand;
  } else if (entry->operationalOnly && state_.flash.operatingMode == 0) {
    ctx.status = status::kNotOperational;
  } else {
    // A persisted flash is written before the answer: a change that cannot be kept is undone and
    // the command fails, as a sensor whose flash program fails answers.
    std::optional<FlashState> before;
    if (flashStore_) before = state_.flash;
    entry->run(ctx);
    ran = true;
    if (ctx.detail != 0) detail = ctx.detail;
    if (ctx.status == status::kSuccess) {
      if (auto edit = faults_.replyEditFor(block.code())) edit(ctx.reply);
    }
    if (before && !before->sameKeptPart(state_.flash) && !flashStore_(state_.flash)) {
      state_.flash = std::move(*before);
      ctx.status = status::kFlashWriteFailed;
      detail.reset();
      if (entry->outcomeReply) ctx.reply = {kRefusedOutcome};
    }
  }
  if (!detail) detail = ctx.status == status::kSuccess ? 0 : refusalDetail(block.code(), ctx.status);
  // The host does not judge these commands' status byte but their reply's byte 0: a refusal must
  // say so there too, or zeros would read as success.
  if (!ran && ctx.status != status::kSuccess && entry != nullptr && entry->outcomeReply) {
    ctx.reply = {kRefusedOutcome};
    ran = true;
  }
  for (const SimViolation& v : ctx.violations) violate(v.kind, v.text, d);

  // The length field is the truth: an IN phase carries exactly L bytes, the reply laid out and
  // zero-filled or cut to fit (all zero when the command did not run).
  if (block.announcesIn() && !block.announcesOut() && block.length != 0) {
    std::vector<uint8_t> data(block.length, 0);
    if (ran) std::copy_n(ctx.reply.begin(), std::min(ctx.reply.size(), data.size()), data.begin());
    wire_->queueReply(std::move(data));
  }
  // A command without a status phase (restart) never gets one, refused or not: the host reads none.
  if (entry == nullptr || entry->statusPhase) {
    StatusBlock sb{ctx.status, *detail};
    auto bytes = sb.encode();
    wire_->queueReply(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  wire_->seal();
  log_.finishExchange(wire_->currentLogIndex(), dataOut, ctx.status, *detail, scripted);
  if (wire_->phase() == Wire::Phase::Idle) log_.markCompleted(wire_->currentLogIndex());
  if (ctx.restartAfter) {
    disconnectLocked(d);
    d.restart = true;
  }
}

// --- Bulk and interrupt IN ---

void SimSensor::serveIn(Deferred& d) {
  bool awaiting = wire_->phase() == Wire::Phase::AwaitingReplies;
  auto deliveries = wire_->serve(
      [this](uint8_t ep) {
        const EndpointDesc* e = endpoint(ep);
        return e != nullptr && e->isIn() && e->type == EndpointType::Bulk;
      },
      kInterruptEndpoint);
  for (auto& x : deliveries) {
    WireRecord r;
    r.time = platform::core::now();
    r.endpoint = x.in.endpoint;
    r.in = true;
    r.length = x.bytes.size();
    r.bytes.assign(x.bytes.begin(), x.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(x.bytes.size(), WireRecord::kKeptBytes)));
    r.digest = platform::usb::TransferRecord::digestOf(x.bytes.data(), x.bytes.size());
    log_.addTransfer(std::move(r));
    if (x.queuedLength > x.in.maxLength)
      violate(ViolationKind::Overflow,
              format("%u bytes queued for an IN of %u on endpoint 0x%02X; the rest was dropped",
                     static_cast<unsigned>(x.queuedLength), static_cast<unsigned>(x.in.maxLength), x.in.endpoint),
              d);
    d.deliveries.push_back(std::move(x));
  }
  if (awaiting && wire_->phase() == Wire::Phase::Idle) log_.markCompleted(wire_->currentLogIndex());
}

uint64_t SimSensor::submitIn(uint8_t ep, size_t maxLength, InCompletion completion) {
  Deferred d;
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const EndpointDesc* e = endpoint(ep);
    NTSTATUS st = STATUS_SUCCESS;
    if (!state_.connected)
      st = STATUS_NO_SUCH_DEVICE;
    else if (e == nullptr || !e->isIn() || e->type == EndpointType::Control)
      st = STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(st)) {
      Wire::Delivery x;
      x.in = {0, ep, maxLength, std::move(completion)};
      x.status = st;
      d.deliveries.push_back(std::move(x));
    } else {
      if (state_.suspended)
        violate(ViolationKind::Suspended, format("IN on endpoint 0x%02X while the bus is suspended", ep), d);
      token = wire_->addPendingIn(ep, maxLength, std::move(completion));
      serveIn(d);
    }
  }
  runDeferred(d);
  return token;
}

void SimSensor::cancelIn(uint8_t ep, uint64_t token) {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& p : wire_->takePendingIn([&](const Wire::PendingIn& x) { return x.token == token && x.endpoint == ep; })) {
      Wire::Delivery x;
      x.in = std::move(p);
      x.status = STATUS_CANCELLED;
      d.deliveries.push_back(std::move(x));
    }
  }
  runDeferred(d);
}

NTSTATUS SimSensor::resetPipe(uint8_t ep) {
  Deferred d;
  NTSTATUS st = STATUS_SUCCESS;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const EndpointDesc* e = endpoint(ep);
    if (!state_.connected) {
      st = STATUS_NO_SUCH_DEVICE;
    } else if (e == nullptr) {
      st = STATUS_INVALID_DEVICE_REQUEST;
    } else if (e->isIn()) {
      // Bulk IN: what was queued for the host goes, and with it an exchange that waited to be read.
      if (e->type == EndpointType::Bulk) wire_->flushReplies();
      for (auto& p : wire_->takePendingIn([&](const Wire::PendingIn& x) { return x.endpoint == ep; })) {
        Wire::Delivery x;
        x.in = std::move(p);
        x.status = STATUS_CANCELLED;
        d.deliveries.push_back(std::move(x));
      }
    } else {
      // Bulk OUT: a data phase still owed and the exchange in progress are forgotten.
      wire_->abandon();
    }
  }
  runDeferred(d);
  return st;
}

// --- Endpoint 0 ---

std::optional<ControlReply> SimSensor::control(const SetupPacket& setup, const std::vector<uint8_t>& dataOut) {
  Deferred d;
  ControlReply reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!state_.connected) {
      reply.status = STATUS_NO_SUCH_DEVICE;
    } else {
      if (state_.suspended)
        violate(ViolationKind::Suspended, format("vendor request 0x%02X while the bus is suspended", setup.bRequest), d);
      VendorRecord rec;
      rec.time = platform::core::now();
      rec.setup = setup;
      rec.dataOut = dataOut;
      VendorContext ctx{setup, dataOut, state_};
      const VendorEntry* entry = vendor_.find(setup.bmRequestType, setup.bRequest);
      if (entry != nullptr)
        entry->run(ctx);
      else
        ctx.stall = true;
      if (ctx.stall) {
        reply.status = kStallStatus;
        rec.stalled = true;
      } else if (setup.isIn()) {
        ctx.reply.resize(std::min<size_t>(ctx.reply.size(), setup.wLength));
        reply.data = std::move(ctx.reply);
        rec.replied = reply.data.size();
      }
      log_.addVendor(std::move(rec));
    }
  }
  runDeferred(d);
  return reply;
}

// --- Bus power and presence ---

void SimSensor::suspend(bool armWake) {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_.suspended = true;
    state_.wakeArmed = armWake;
    // Finger detection is a level, not an edge: a finger on the sensor for the armed capture when
    // the bus suspends signals at once, as it would had it landed now.
    if (state_.connected && fingerAwaitsCapture(state_)) d.wake = true;
  }
  runDeferred(d);
}

void SimSensor::resume() {
  std::lock_guard<std::mutex> lk(mu_);
  state_.suspended = false;
  state_.wakeArmed = false;
}

void SimSensor::disconnectLocked(Deferred& d) {
  if (!state_.connected) return;
  state_.connected = false;
  // A detach ends the exchange in progress without a violation.
  for (auto& p : wire_->reset()) {
    Wire::Delivery x;
    x.in = std::move(p);
    x.status = STATUS_NO_SUCH_DEVICE;
    d.deliveries.push_back(std::move(x));
  }
  d.detach = true;
}

void SimSensor::disconnect() {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    disconnectLocked(d);
  }
  runDeferred(d);
}

void SimSensor::reconnect() {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (state_.connected) return;
    state_.connected = true;
    state_.suspended = false;
    state_.wakeArmed = false;
    state_.volatileState = VolatileState{};
    channels_->reset();
    state_.boots++;
    reattachTimer_ = 0;
    d.attach = true;
  }
  runDeferred(d);
}

void SimSensor::interrupt(uint8_t byte) {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!state_.connected || endpoint(kInterruptEndpoint) == nullptr) return;
    wire_->queueInterrupt(byte, kInterruptBacklog);
    serveIn(d);
  }
  runDeferred(d);
}

// --- Harness state ---

void SimSensor::touch(Touch t) {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const platform::core::Ticks landsAt = platform::core::now() + t.delay;
    if (t.delay > 0) {
      std::weak_ptr<SimSensor> weak = weak_from_this();
      touchTimers_.push_back(platform::core::schedule(landsAt, [weak] {
        if (auto self = weak.lock()) self->onTouchLanded();
      }));
    }
    state_.touches.push_back({std::move(t), landsAt});
    landTouchLocked(d);
  }
  runDeferred(d);
}

void SimSensor::onTouchLanded() {
  Deferred d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    landTouchLocked(d);
  }
  runDeferred(d);
}

void SimSensor::landTouchLocked(Deferred& d) {
  if (!state_.connected || !landWaitingTouch(state_, platform::core::now())) return;
  // The host hears the finger only if it armed wake; the sensor signals it either way.
  if (state_.suspended) d.wake = true;
}

SimState SimSensor::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

void SimSensor::editState(const std::function<void(SimState&)>& edit) {
  std::lock_guard<std::mutex> lk(mu_);
  edit(state_);
}

void SimSensor::persistFlash(FlashStore store) {
  std::lock_guard<std::mutex> lk(mu_);
  flashStore_ = std::move(store);
}

void SimSensor::addCommand(CommandEntry entry) {
  std::lock_guard<std::mutex> lk(mu_);
  commands_.add(std::move(entry));
}

void SimSensor::addVendorRequest(VendorEntry entry) {
  std::lock_guard<std::mutex> lk(mu_);
  vendor_.add(std::move(entry));
}

}  // namespace simsensor
