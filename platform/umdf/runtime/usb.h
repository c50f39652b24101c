// The USB target's objects: memory objects, the USB device over the device's port, its configured
// interface 0 and pipes, and the continuous reader of a pipe. The pipe is its own I/O target (a
// WDFIOTARGET handle is the pipe's handle).
#pragma once

#include <map>

#include "fx.h"
#include "wdfusb.h"

namespace platform::umdf {

struct FxMemory : FxObject {
  explicit FxMemory(size_t bytes);
  ~FxMemory() override;
  std::unique_ptr<uint8_t[]> buffer;
  size_t size;
};
// A memory object that only lives for one callback (the reader's buffer), parented to nothing.
std::shared_ptr<FxMemory> makeTransientMemory(const uint8_t* data, size_t length, size_t offset, size_t total);

struct FxUsbPipe;

struct FxUsbInterface : FxObject {
  FxUsbInterface() : FxObject(ObjType::UsbInterface) {}
  usb::InterfaceDesc desc;
  std::vector<std::shared_ptr<FxUsbPipe>> pipes;  // in the device's endpoint order
};

struct FxUsbDevice : FxObject {
  FxUsbDevice() : FxObject(ObjType::UsbDevice) {}
  FxDevice* device = nullptr;
  std::shared_ptr<usb::UsbPort> port;
  std::shared_ptr<FxUsbInterface> interface0;  // null when the device has no interface 0
};

// Where a pipe's I/O target stands. A target that was never started or stopped serves
// synchronous transfers; a started one also runs its continuous reader; a stopped one refuses both.
enum class TargetState { Initial, Started, Stopped };

struct FxUsbPipe : FxObject {
  FxUsbPipe() : FxObject(ObjType::UsbPipe) {}
  ~FxUsbPipe() override;
  void shutdown() override;

  FxDevice* device = nullptr;
  std::shared_ptr<usb::UsbPort> port;
  usb::EndpointDesc endpoint;
  bool noMaximumPacketSizeCheck = false;  // recorded only: the port never checks packet sizes

  // Scheduler lock.
  TargetState target = TargetState::Initial;
  bool readerConfigured = false;
  bool readersFailed = false;  // stopped after a failure until the next stop and start
  WDF_USB_CONTINUOUS_READER_CONFIG reader{};
  std::unique_ptr<core::SerialWorker> readerWorker;  // runs the reader's callbacks, in order
  uint64_t generation = 0;                           // bumped whenever the running reads are abandoned
  uint64_t nextRead = 0;
  std::map<uint64_t, uint64_t> inFlight;  // read id -> port token (0 while being submitted)
  core::WaitList drained;                 // woken whenever a read leaves inFlight

  WDFUSBPIPE handle() { return reinterpret_cast<WDFUSBPIPE>(static_cast<FxObject*>(this)); }
  uint8_t readerCount() const { return reader.NumPendingReads == 0 ? 2 : reader.NumPendingReads; }
  size_t readerBufferLength() const { return reader.HeaderLength + reader.TransferLength + reader.TrailerLength; }
};

// Continuous reader (continuous_reader.cpp): submits the reads of a started reader.
void startReads(const std::shared_ptr<FxUsbPipe>& pipe);
// Abandons the running reads: cancelled at the device unless `leavePending`; waits (clock-aware)
// for a reader callback in progress unless called from the reader's own thread.
void stopReads(const std::shared_ptr<FxUsbPipe>& pipe, bool leavePending, bool waitForReads);

}  // namespace platform::umdf
