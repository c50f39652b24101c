// The driver runtime's USB target: the USB device and its pipes over a plugged backend,
// synchronous transfers with send-option time-outs, memory objects, the continuous reader, the
// powered window and the backend's detach. A small driver linked into the test creates the target
// in PrepareHardware; the tests then call the framework from the test thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "ViolationCapture.h"
#include "kernel32_core.h"
#include "platform/driver_host.h"
#include "platform/test.h"
#include "platform/usb/UsbPort.h"
#include "wdf.h"
#include "wdfusb.h"

using platform::core::Ticks;
using platform::test::FaultRule;
using platform::umdf::DevicePhase;
using platform::umdf::PowerState;
using platform::usb::UsbFaultAction;
using platform::usb::UsbFaultMatch;

namespace {

// State shared between the linked driver's callbacks and the test bodies. SetUp resets every one
// of these except g_device, which OnAdd overwrites each time a device is plugged.
WDFDEVICE g_device = nullptr;
WDFUSBDEVICE g_usb = nullptr;
NTSTATUS g_createStatus = STATUS_SUCCESS;
// Zero means OnPrepare assigns no S0 idle settings, so the device never idles out on its own.
ULONG g_idleTimeoutMs = 0;
WDF_POWER_POLICY_S0_IDLE_CAPABILITIES g_idleCaps = IdleCannotWakeFromS0;
// Runs after the USB target is created, so a hook can already use g_usb. SetUp clears both hooks.
std::function<void(WDFDEVICE)> g_onPrepare;
std::function<void()> g_onD0Exit;

// The create status is kept in g_createStatus rather than returned, so a failed create does not
// fail PrepareHardware. The tests assert on g_createStatus instead.
NTSTATUS OnPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  g_createStatus = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_usb);
  if (g_onPrepare) g_onPrepare(device);
  // The power-test hooks rely on this order: the target is created and g_onPrepare has run before
  // any idle policy is assigned.
  if (g_idleTimeoutMs == 0) return STATUS_SUCCESS;
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
  // The INIT macro fills in the defaults for the chosen capability. Only the time-out is then
  // overridden, in milliseconds (1000 in the power tests).
  WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, g_idleCaps);
  idle.IdleTimeout = g_idleTimeoutMs;
  return WdfDeviceAssignS0IdleSettings(device, &idle);
}

// Lets a test observe bus power from inside D0Exit, while the runtime is still leaving D0.
NTSTATUS OnD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  if (g_onD0Exit) g_onD0Exit();
  return STATUS_SUCCESS;
}

// Does nothing. BackendDetachIsASurpriseRemoval looks for this callback's name in the device's PnP
// log.
void OnSurpriseRemoval(WDFDEVICE) {}

// Registers the three PnP/power callbacks on the init and makes this driver the power-policy
// owner, which the S0 idle settings in OnPrepare belong to. WdfDeviceCreate takes the address of
// init and stores the new handle in g_device.
NTSTATUS OnAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = OnPrepare;
  pnp.EvtDeviceD0Exit = OnD0Exit;
  pnp.EvtDeviceSurpriseRemoval = OnSurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);
  return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_device);
}

}  // namespace

// Entry point handed to the host through FxDriverEntryUm in start(). It registers only OnAdd, so
// each plug builds its device with the callbacks above.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, OnAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

namespace {

// A 30-second relative time-out expressed in platform ticks. This is what the clock must advance
// by when read's default time-out expires.
constexpr Ticks k30s = 30000 * platform::core::kTicksPerMs;

// The configured pipe of interface 0 with this endpoint address.
WDFUSBPIPE pipeOf(WDFUSBDEVICE usb, UCHAR address) {
  // Only interface 0 is searched, matching the tests' expectation that it is the only configured
  // interface.
  WDFUSBINTERFACE itf = WdfUsbTargetDeviceGetInterface(usb, 0);
  for (BYTE i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(itf); ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(itf, i, &info);
    if (info.EndpointAddress == address) return p;
  }
  // Returns nullptr when no configured pipe of interface 0 has the address, and also when
  // interface 0 itself is absent.
  return nullptr;
}

// A free function so the capture-less g_onPrepare hook can write without the fixture. The vector
// is taken by value and lives across the synchronous call. No send options are passed, so the
// write has no time-out.
NTSTATUS writeTo(WDFUSBPIPE p, std::vector<uint8_t> bytes, ULONG* n = nullptr) {
  WDF_MEMORY_DESCRIPTOR d;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, bytes.data(), static_cast<ULONG>(bytes.size()));
  return WdfUsbTargetPipeWriteSynchronously(p, WDF_NO_HANDLE, nullptr, &d, n);
}

// SetUp must reset the globals because the linked driver writes them on every plug. It also clears
// the runtime fault points so an armed rule cannot leak into the next test.
class UsbTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_usb = nullptr;
    g_createStatus = STATUS_SUCCESS;
    g_idleTimeoutMs = 0;
    g_idleCaps = IdleCannotWakeFromS0;
    g_onPrepare = nullptr;
    g_onD0Exit = nullptr;
    platform::test::faults().clear();
  }
  void TearDown() override { host.unload(); }

  // The ASSERTs here only return from start(); the caller's body continues after a failure. Phase
  // Started and a successful create status together mean OnPrepare ran and g_usb is usable.
  void start() {
    ASSERT_EQ(host.loadLinked(FxDriverEntryUm, "UsbTargetTest.dll"), STATUS_SUCCESS);
    device = host.plug(fake);
    ASSERT_EQ(device->phase(), DevicePhase::Started);
    ASSERT_EQ(g_createStatus, STATUS_SUCCESS);
  }
  WDFUSBPIPE pipe(UCHAR address) { return pipeOf(g_usb, address); }
  // The buffer is always 64 zeroed bytes. A zero time-out leaves the options without the time-out
  // flag, so the read waits without limit. The default is 30 s, which k30s mirrors.
  NTSTATUS read(WDFUSBPIPE p, std::vector<uint8_t>* got, LONGLONG timeout = WDF_REL_TIMEOUT_IN_SEC(30)) {
    got->assign(64, 0);
    WDF_MEMORY_DESCRIPTOR d;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, got->data(), static_cast<ULONG>(got->size()));
    WDF_REQUEST_SEND_OPTIONS o;
    WDF_REQUEST_SEND_OPTIONS_INIT(&o, 0);
    if (timeout != 0) WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&o, timeout);
    // Starts at a value no transfer here produces. A refused read must set n to 0 for got to come
    // back empty, as SynchronousTransfersInThePipesDirection checks after reading from the OUT
    // pipe.
    ULONG n = 99;
    NTSTATUS s = WdfUsbTargetPipeReadSynchronously(p, WDF_NO_HANDLE, &o, &d, &n);
    // Trims to the bytes actually transferred: sending {9,8,7,6} leaves got with 4 bytes, not 64.
    got->resize(n);
    return s;
  }
  NTSTATUS write(WDFUSBPIPE p, std::vector<uint8_t> bytes, ULONG* n = nullptr) { return writeTo(p, bytes, n); }

  // Handed to host.plug in start(). AFailedReadAsksTheDriverWhetherToRestart swaps in a fresh one
  // before each plug.
  std::shared_ptr<FakeDevice> fake = std::make_shared<FakeDevice>();
  platform::hosts::DriverHost host;
  platform::umdf::RuntimeDevice* device = nullptr;
};

TEST_F(UsbTargetTest, InterfaceZeroIsConfiguredWithThePipesOfTheDescriptor) {
  // The fake's default interface supplies the first three pipes in the table below. This adds a
  // fourth: interrupt IN 0x84 with 16-byte packets and interval 8.
  fake->desc.interfaces[0].endpoints.push_back({0x84, platform::usb::EndpointType::Interrupt, 16, 8});
  start();
  WDF_USB_DEVICE_INFORMATION info;
  WDF_USB_DEVICE_INFORMATION_INIT(&info);
  ASSERT_EQ(WdfUsbTargetDeviceRetrieveInformation(g_usb, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.Traits, WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE | WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED);

  WDFUSBINTERFACE itf = WdfUsbTargetDeviceGetInterface(g_usb, 0);
  ASSERT_NE(itf, nullptr);
  // Message carried over so a failure explains itself; interface 1 is never selected.
  EXPECT_EQ(WdfUsbTargetDeviceGetInterface(g_usb, 1), nullptr) << "only interface 0 is configured";
  struct Expected {
    UCHAR address;
    WDF_USB_PIPE_TYPE type;
    ULONG maxPacket;
    UCHAR interval;
  } expected[] = {{0x01, WdfUsbPipeTypeBulk, 512, 0},
                  {0x81, WdfUsbPipeTypeBulk, 512, 0},
                  {0x83, WdfUsbPipeTypeInterrupt, 8, 4},
                  {0x84, WdfUsbPipeTypeInterrupt, 16, 8}};
  ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(itf), std::size(expected));
  for (UCHAR i = 0; i < std::size(expected); ++i) {
    WDF_USB_PIPE_INFORMATION pi;
    WDF_USB_PIPE_INFORMATION_INIT(&pi);
    WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(itf, i, &pi);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pi.EndpointAddress, expected[i].address) << int(i);
    EXPECT_EQ(pi.PipeType, expected[i].type) << int(i);
    EXPECT_EQ(pi.MaximumPacketSize, expected[i].maxPacket) << int(i);
    EXPECT_EQ(pi.Interval, expected[i].interval) << int(i);
    // A pipe handle doubles as its own I/O target, which is why the tests pass the result straight
    // to WdfIoTargetStart and WdfIoTargetStop.
    EXPECT_EQ(WdfUsbTargetPipeGetIoTarget(p), reinterpret_cast<WDFIOTARGET>(p));
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(p);
  }
  // Index 4 is one past the last of the four pipes. A null information pointer is accepted here.
  EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(itf, 4, nullptr), nullptr);
  EXPECT_EQ(WdfUsbTargetPipeGetIoTarget(nullptr), nullptr);

  // A second create on the same device yields distinct target and interface handles, not the ones
  // from OnPrepare.
  WDFUSBDEVICE second = nullptr;
  ASSERT_EQ(WdfUsbTargetDeviceCreate(g_device, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_SUCCESS);
  EXPECT_NE(second, g_usb) << "a second call makes another target on the same device";
  EXPECT_NE(WdfUsbTargetDeviceGetInterface(second, 0), itf);
}

TEST_F(UsbTargetTest, DeviceInformationFailsAsTheFaultSays) {
  start();
  // Two fault sources are exercised: a runtime fault point keyed by the API name, and a fault on
  // the device's USB port matched on the information query. FaultRule::nth(1) fires on the first
  // matching call only, so the repeat call at the end of each pass must succeed.
  struct {
    const char* name;
    std::function<void()> arm;
    NTSTATUS expected;
  } cases[] = {
      {"runtime fault point",
       [] {
         platform::test::faults().arm("WdfUsbTargetDeviceRetrieveInformation", FaultRule::nth(1),
                                      STATUS_INSUFFICIENT_RESOURCES);
       },
       STATUS_INSUFFICIENT_RESOURCES},
      {"device fails the query",
       [this] {
         device->usbPort()->faults().arm(UsbFaultMatch::onDeviceInformation(), FaultRule::nth(1),
                                         UsbFaultAction::failQuery(STATUS_IO_TIMEOUT));
       },
       STATUS_IO_TIMEOUT},
  };
  for (auto& c : cases) {
    c.arm();
    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveInformation(g_usb, &info), c.expected) << c.name;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveInformation(g_usb, &info), STATUS_SUCCESS) << c.name << ": once only";
  }
}

TEST_F(UsbTargetTest, DevicesWithoutAUsableTarget) {
  // No backend at all.
  ASSERT_EQ(host.loadLinked(FxDriverEntryUm, "UsbTargetTest.dll"), STATUS_SUCCESS);
  // Plugging with no backend still runs OnPrepare, where the create fails with
  // STATUS_NO_SUCH_DEVICE and leaves g_usb null.
  host.plug();
  EXPECT_EQ(g_createStatus, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(g_usb, nullptr);
  // A backend whose configuration has no interface 0.
  auto other = std::make_shared<FakeDevice>();
  // Renumbering the only interface to 1 leaves the configuration without an interface 0. The
  // create then succeeds, but no interface 0 handle is returned.
  other->desc.interfaces[0].number = 1;
  host.plug(other);
  // Valid because OnPrepare for the second plug overwrote the failure status left by the first.
  ASSERT_EQ(g_createStatus, STATUS_SUCCESS);
  EXPECT_EQ(WdfUsbTargetDeviceGetInterface(g_usb, 0), nullptr);
}

TEST_F(UsbTargetTest, SynchronousTransfersInThePipesDirection) {
  start();
  WDFUSBPIPE out = pipe(0x01);
  WDFUSBPIPE in = pipe(0x81);
  ULONG n = 0;
  ASSERT_EQ(write(out, {1, 2, 3}, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(fake->received.size(), 1u);
  EXPECT_EQ(fake->received[0], (std::vector<uint8_t>{1, 2, 3}));
  fake->send(0x81, {9, 8, 7, 6});
  std::vector<uint8_t> got;
  ASSERT_EQ(read(in, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, (std::vector<uint8_t>{9, 8, 7, 6}));

  // Each pipe only transfers in its endpoint's direction: a write to IN 0x81 and a read from OUT
  // 0x01 are refused before reaching the fake.
  EXPECT_EQ(write(in, {1}), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(read(out, &got), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(got.empty());
  // A null memory descriptor is a parameter error rather than a zero-length read.
  EXPECT_EQ(WdfUsbTargetPipeReadSynchronously(in, WDF_NO_HANDLE, nullptr, nullptr, &n), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fake->received.size(), 1u) << "refused transfers never reach the device";
}

TEST_F(UsbTargetTest, TimeOutsRunOnThePlatformClock) {
  start();
  WDFUSBPIPE in = pipe(0x81);
  std::vector<uint8_t> got;
  Ticks t0 = platform::core::now();
  // Nothing was sent on 0x81, so the read can only end by its time-out. The clock then advances by
  // exactly 30 s rather than at least 30 s.
  EXPECT_EQ(read(in, &got, WDF_REL_TIMEOUT_IN_SEC(30)), STATUS_IO_TIMEOUT);
  EXPECT_EQ(platform::core::now() - t0, k30s);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(fake->pendingReads(), 0u) << "the timed-out read is cancelled at the device";

  // Control transfers take their time-out from the options the same way.
  fake->controlReply.reset();
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, 0x33, 0, 0);
  WDF_REQUEST_SEND_OPTIONS o;
  WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&o, WDF_REL_TIMEOUT_IN_SEC(5));
  t0 = platform::core::now();
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(g_usb, WDF_NO_HANDLE, &o, &setup, nullptr, nullptr),
            STATUS_IO_TIMEOUT);
  EXPECT_EQ(platform::core::now() - t0, 5000 * platform::core::kTicksPerMs);
}

TEST_F(UsbTargetTest, ResetClearsAStall) {
  start();
  WDFUSBPIPE in = pipe(0x81);
  device->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x81), FaultRule::nth(1),
                                  UsbFaultAction::stall(STATUS_UNSUCCESSFUL));
  std::vector<uint8_t> got;
  EXPECT_EQ(read(in, &got), STATUS_UNSUCCESSFUL);
  // The 10 ms time-out keeps the wait short. Getting STATUS_UNSUCCESSFUL rather than
  // STATUS_IO_TIMEOUT shows the endpoint is still stalled, not merely idle.
  EXPECT_EQ(read(in, &got, WDF_REL_TIMEOUT_IN_MS(10)), STATUS_UNSUCCESSFUL) << "stalled until reset";
  WDF_REQUEST_SEND_OPTIONS o;
  WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_TIMEOUT);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&o, WDF_REL_TIMEOUT_IN_SEC(30));
  ASSERT_EQ(WdfUsbTargetPipeResetSynchronously(in, WDF_NO_HANDLE, &o), STATUS_SUCCESS);
  // The fake records each endpoint it was asked to reset. Exactly one reset, of 0x81, is expected.
  EXPECT_EQ(fake->resets, std::vector<uint8_t>{0x81});
  fake->send(0x81, {5});
  EXPECT_EQ(read(in, &got), STATUS_SUCCESS);
}

TEST_F(UsbTargetTest, ControlTransfersCarryThePacketAndTheDescriptorsLength) {
  start();
  fake->controlReply = platform::usb::ControlReply{STATUS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8}};
  WDF_USB_CONTROL_SETUP_PACKET setup;
  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestDeviceToHost, BmRequestToDevice, 0x07, 13, 0);
  // 0xC0 is direction device-to-host (0x80) plus vendor type (0x40) plus recipient device (0).
  EXPECT_EQ(setup.Packet.bm.Byte, 0xC0);
  uint8_t block[8] = {};
  WDF_MEMORY_DESCRIPTOR d;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, block, sizeof block);
  ULONG n = 0;
  ASSERT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(g_usb, WDF_NO_HANDLE, nullptr, &setup, &d, &n),
            STATUS_SUCCESS);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(block[7], 8);

  WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, 0x33, 0x0000, 0x0EB0);
  setup.Packet.wLength = 99;  // the framework sends the descriptor's length, here none
  ASSERT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(g_usb, WDF_NO_HANDLE, nullptr, &setup, nullptr, &n),
            STATUS_SUCCESS);
  ASSERT_EQ(fake->setups.size(), 2u);
  auto first = fake->setups[0].toBytes();
  // The eight setup bytes are the request type, request 0x07, wValue 13 little-endian, wIndex 0,
  // then wLength 8. The length is taken from the 8-byte descriptor.
  EXPECT_EQ(first, (std::array<uint8_t, 8>{0xC0, 0x07, 13, 0, 0, 0, 8, 0}));
  auto second = fake->setups[1].toBytes();
  // Host-to-device vendor gives 0x40. wIndex 0x0EB0 goes on the wire low byte first as B0 0E.
  // wLength is 0 despite the 99 written into the packet.
  EXPECT_EQ(second, (std::array<uint8_t, 8>{0x40, 0x33, 0, 0, 0xB0, 0x0E, 0, 0}));
}

TEST_F(UsbTargetTest, StoppedTargetRefusesTransfersUntilStarted) {
  start();
  WDFUSBPIPE in = pipe(0x81);
  // Stop with cancel-sent-I/O; a read on a stopped target then fails with
  // STATUS_INVALID_DEVICE_STATE until WdfIoTargetStart.
  WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in), WdfIoTargetCancelSentIo);
  std::vector<uint8_t> got;
  EXPECT_EQ(read(in, &got), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
  fake->send(0x81, {1});
  EXPECT_EQ(read(in, &got), STATUS_SUCCESS);

  // A NULL target is recorded, not fatal.
  size_t before = platform::umdf::nullTargetRecords().size();
  EXPECT_EQ(WdfIoTargetStart(nullptr), STATUS_INVALID_HANDLE);
  WdfIoTargetStop(nullptr, WdfIoTargetCancelSentIo);
  auto records = platform::umdf::nullTargetRecords();
  ASSERT_EQ(records.size(), before + 2);
  EXPECT_EQ(records[before], "WdfIoTargetStart");
  EXPECT_EQ(records[before + 1], "WdfIoTargetStop");
}

TEST_F(UsbTargetTest, MemoryObjects) {
  start();
  // A baseline rather than zero, since objects from other code may already be live.
  size_t live = platform::umdf::liveMemoryObjects();
  WDFMEMORY m = nullptr;
  PVOID buffer = nullptr;
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 12, &m, &buffer), STATUS_SUCCESS);
  EXPECT_EQ(platform::umdf::liveMemoryObjects(), live + 1);
  size_t size = 0;
  EXPECT_EQ(WdfMemoryGetBuffer(m, &size), buffer);
  EXPECT_EQ(size, 12u);
  // Fresh buffers are filled with 0xCD, so a driver that relies on zeroed memory shows up.
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[11], 0xCD) << "fresh memory is not zeroed";
  // Armed with 1, the next size report is 11 instead of the real 12. Only that one call is
  // affected.
  platform::test::faults().arm("WdfMemoryGetBuffer.size", FaultRule::nth(1), 1);
  WdfMemoryGetBuffer(m, &size);
  EXPECT_EQ(size, 11u);
  WdfObjectDelete(m);
  EXPECT_EQ(platform::umdf::liveMemoryObjects(), live);

  platform::test::faults().arm("WdfMemoryCreate", FaultRule::nth(1), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 12, &m, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  // A zero-byte memory object is refused even with no fault armed.
  EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 0, &m, nullptr), STATUS_INVALID_PARAMETER);

  // One the driver forgets belongs to its driver object: reported, and gone when the driver unloads.
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 4, &m, nullptr), STATUS_SUCCESS);
  ViolationCapture log;
  // Unloading here, before TearDown, lets the capture see the leak report for the 4-byte object
  // created just above.
  host.unload();
  EXPECT_TRUE(log.saw("objects the driver never deleted: WDFMEMORY x1"));
  EXPECT_EQ(platform::umdf::liveMemoryObjects(), live);
}

// ---- Continuous reader ----

struct ReaderLog {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> reads;
  std::vector<std::string> threads;
  std::vector<NTSTATUS> failures;
  std::atomic<bool> restart{true};
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return reads.size();
  }
  std::vector<NTSTATUS> failed() {
    std::lock_guard<std::mutex> lk(mu);
    return failures;
  }
};
// OnReadersFailed receives no context pointer, so it reaches the log through this global, which
// ReaderTest::SetUp points at its own log.
ReaderLog* g_reader = nullptr;

// Copies only the bytes the read returned, not the whole buffer size. It also records which
// participant thread delivered the read.
void OnRead(WDFUSBPIPE, WDFMEMORY memory, size_t bytes, WDFCONTEXT context) {
  auto* log = static_cast<ReaderLog*>(context);
  size_t size = 0;
  auto* data = static_cast<uint8_t*>(WdfMemoryGetBuffer(memory, &size));
  std::lock_guard<std::mutex> lk(log->mu);
  log->reads.emplace_back(data, data + bytes);
  log->threads.push_back(platform::core::currentParticipantName());
}

// The return value is the driver's answer: TRUE asks the runtime to reset the pipe and restart the
// reader, FALSE leaves it stopped.
BOOLEAN OnReadersFailed(WDFUSBPIPE, NTSTATUS status, USBD_STATUS) {
  std::lock_guard<std::mutex> lk(g_reader->mu);
  g_reader->failures.push_back(status);
  return g_reader->restart ? TRUE : FALSE;
}

class ReaderTest : public UsbTargetTest {
 protected:
  void SetUp() override {
    UsbTargetTest::SetUp();
    g_reader = &log;
  }
  // Each read transfers 1 byte and the pending-read count is left at its default.
  // ReadsRunFromStartToStopOnTheReadersThread expects that default to be two reads in flight.
  NTSTATUS configure(WDFUSBPIPE p) {
    WDF_USB_CONTINUOUS_READER_CONFIG c;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&c, OnRead, &log, 1);
    c.EvtUsbTargetPipeReadersFailed = OnReadersFailed;
    return WdfUsbTargetPipeConfigContinuousReader(p, &c);
  }
  ReaderLog log;
};

TEST_F(ReaderTest, ReadsRunFromStartToStopOnTheReadersThread) {
  start();
  WDFUSBPIPE interrupt = pipe(0x83);
  EXPECT_EQ(configure(pipe(0x01)), STATUS_INVALID_DEVICE_REQUEST) << "an OUT pipe has no reader";
  ASSERT_EQ(configure(interrupt), STATUS_SUCCESS);
  EXPECT_EQ(configure(interrupt), STATUS_INVALID_DEVICE_STATE) << "configured twice";
  // Configuring alone submits nothing; reads start with WdfIoTargetStart on the pipe's target.
  EXPECT_EQ(fake->pendingReads(), 0u) << "nothing is read before the target starts";

  WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(interrupt);
  ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  EXPECT_EQ(fake->pendingReads(), 2u) << "two reads in flight by default";
  for (uint8_t b : {0x01, 0x02, 0x03}) fake->send(0x83, {b});
  // runUntil drives the platform until the condition holds, within a budget of 1000.
  ASSERT_TRUE(platform::test::runUntil([&] { return log.count() == 3; }, 1000));
  // The reader resubmits once the driver's callback has returned: the clock moves on only when the
  // reader's thread waits again.
  platform::test::runFor(1);
  EXPECT_EQ(log.reads, (std::vector<std::vector<uint8_t>>{{0x01}, {0x02}, {0x03}}));
  EXPECT_EQ(log.threads[0], "dev1/reader#83");
  EXPECT_EQ(fake->pendingReads(), 2u) << "each completed read is resubmitted";
  // Reconfiguring is refused both after a first configure and while the target runs.
  EXPECT_EQ(configure(interrupt), STATUS_INVALID_DEVICE_STATE) << "not on a started target";

  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  EXPECT_EQ(fake->pendingReads(), 0u) << "reads in flight are cancelled";
  fake->send(0x83, {0x04});
  platform::test::runFor(10);
  EXPECT_EQ(log.count(), 3u) << "nothing is read while stopped";
  // A stop cancels in-flight reads without the failure callback, so failures stays empty.
  EXPECT_TRUE(log.failed().empty()) << "a stop is no failure";
  ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  ASSERT_TRUE(platform::test::runUntil([&] { return log.count() == 4; }, 1000));
  EXPECT_EQ(log.reads.back(), std::vector<uint8_t>{0x04});
}

TEST_F(ReaderTest, AFailedReadAsksTheDriverWhetherToRestart) {
  for (bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart" : "stay stopped");
    log.restart = restart;
    // Each pass plugs a fresh fake and ends with host.unload, so the second pass starts from a new
    // device and driver.
    fake = std::make_shared<FakeDevice>();
    start();
    WDFUSBPIPE interrupt = pipe(0x83);
    ASSERT_EQ(configure(interrupt), STATUS_SUCCESS);
    // Only the first read on 0x83 fails, with STATUS_DATA_ERROR. The failure callback then decides
    // what happens.
    device->usbPort()->faults().arm(UsbFaultMatch::onEndpoint(0x83), FaultRule::nth(1),
                                    UsbFaultAction::fail(STATUS_DATA_ERROR));
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(interrupt)), STATUS_SUCCESS);
    ASSERT_TRUE(platform::test::runUntil([&] { return !log.failed().empty(); }, 1000));
    // Gives the reader's thread a tick to act on the callback's answer before the resets and
    // pending reads are checked.
    platform::test::runFor(1);
    EXPECT_EQ(log.failed(), std::vector<NTSTATUS>{STATUS_DATA_ERROR});
    if (restart) {
      EXPECT_EQ(fake->resets, std::vector<uint8_t>{0x83}) << "the runtime resets the pipe";
      EXPECT_EQ(fake->pendingReads(), 2u);
      fake->send(0x83, {0x07});
      EXPECT_TRUE(platform::test::runUntil([&] { return log.count() == 1; }, 1000));
    } else {
      EXPECT_TRUE(fake->resets.empty());
      EXPECT_EQ(fake->pendingReads(), 0u) << "stopped until the next stop and start";
    }
    host.unload();
    // Cleared under the mutex so the next pass counts from zero.
    std::lock_guard<std::mutex> lk(log.mu);
    log.failures.clear();
    log.reads.clear();
  }
}

// ---- Bus power and presence ----

TEST_F(UsbTargetTest, PoweredWindowSuspendAndResumeFollowThePowerState) {
  // Static so the capture-less hook lambdas can reach them. -1 means D0Exit has not run.
  static platform::usb::UsbPort* port = nullptr;
  static std::atomic<int> poweredInD0Exit{-1};
  port = nullptr;
  g_idleTimeoutMs = 1000;
  g_idleCaps = IdleUsbSelectiveSuspend;
  // The write during PrepareHardware becomes the single record checked below.
  g_onPrepare = [](WDFDEVICE) { writeTo(pipeOf(g_usb, 0x01), {1}); };
  g_onD0Exit = [] { poweredInD0Exit = port->powered() ? 1 : 0; };
  start();
  // Set after start() but before any D0Exit, which only happens at expireIdle.
  port = device->usbPort();
  EXPECT_TRUE(port->powered());
  auto records = port->recorder().all();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].powered) << "PrepareHardware runs in the powered window";

  // Expiring the idle timer moves the device to Dx. D0Exit runs during this while the port is
  // still powered.
  EXPECT_TRUE(device->expireIdle());
  EXPECT_EQ(device->powerState(), PowerState::Dx);
  EXPECT_EQ(poweredInD0Exit.load(), 1) << "D0Exit still runs in the powered window";
  EXPECT_FALSE(port->powered());
  // The device is remote-wake capable and the policy is selective suspend, so the suspend is armed
  // for wake. SuspendArmsWakeOnlyForSelectiveSuspend covers the other policy.
  EXPECT_EQ(fake->suspendedWithWake, std::optional<bool>(true)) << "remote-wake device, selective suspend";

  // By default, I/O outside D0 still succeeds but is recorded. Strict mode below reports it as a
  // violation instead.
  ASSERT_EQ(write(pipe(0x01), {2}), STATUS_SUCCESS);
  auto outside = port->recorder().outsidePoweredWindow();
  ASSERT_EQ(outside.size(), 1u) << "recorded as I/O while not in D0";
  EXPECT_EQ(outside[0].head, std::vector<uint8_t>{2});
  {
    ViolationCapture v;
    port->setStrictD0(true);
    write(pipe(0x01), {3});
    EXPECT_TRUE(v.saw("I/O while not in D0"));
    port->setStrictD0(false);
  }

  // TRUE waits for the device to power up. ResumeIdle balances the StopIdle reference.
  ASSERT_EQ(WdfDeviceStopIdle(g_device, TRUE), STATUS_SUCCESS);
  EXPECT_TRUE(port->powered());
  WdfDeviceResumeIdle(g_device);
}

TEST_F(UsbTargetTest, SuspendArmsWakeOnlyForSelectiveSuspend) {
  g_idleTimeoutMs = 1000;
  g_idleCaps = IdleCannotWakeFromS0;
  start();
  EXPECT_TRUE(device->expireIdle());
  EXPECT_EQ(fake->suspendedWithWake, std::optional<bool>(false));
}

TEST_F(UsbTargetTest, BackendDetachIsASurpriseRemoval) {
  start();
  WDFUSBPIPE interrupt = pipe(0x83);
  // Static so it stays valid as the reader's context after the test body returns, until TearDown
  // unloads the driver.
  static ReaderLog reader;
  WDF_USB_CONTINUOUS_READER_CONFIG c;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&c, OnRead, &reader, 1);
  ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt, &c), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(interrupt)), STATUS_SUCCESS);

  fake->unplug();
  // Detaching the backend drives the device to Removed on its own.
  ASSERT_TRUE(platform::test::runUntil([&] { return device->phase() == DevicePhase::Removed; }, 1000));
  auto log = device->pnpLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "EvtDeviceSurpriseRemoval"), log.end());
  EXPECT_FALSE(device->usbPort()->powered());
  // Nothing was sent before the unplug, so the reader delivers no reads.
  EXPECT_EQ(reader.count(), 0u);
}

}  // namespace
