// The framework's USB target as the driver sees it: the USB device and its configured interface 0,
// pipes and their I/O targets, synchronous bulk and control transfers with send options, memory
// objects and memory descriptors, and the continuous reader. Included after wdf.h.
#pragma once

#include <cstddef>

#include "wdf.h"

// Each handle is a pointer to an incomplete struct, so every handle kind is a distinct type and
// passing one kind where another is expected does not compile.
typedef struct WDFUSBDEVICE__* WDFUSBDEVICE;
typedef struct WDFUSBINTERFACE__* WDFUSBINTERFACE;
typedef struct WDFUSBPIPE__* WDFUSBPIPE;
typedef struct WDFIOTARGET__* WDFIOTARGET;
typedef LONG USBD_STATUS;

// ---- Memory objects and descriptors ----

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolNx = 512,
} POOL_TYPE;

// On success the new object's handle comes back through memory and the start of its bufferSize
// bytes through buffer.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag, size_t bufferSize,
                         WDFMEMORY* memory, PVOID* buffer);
// Returns the object's buffer start and writes its length through bufferSize.
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize);

// Invalid is 0, so a descriptor zeroed by memset stays invalid until an INIT routine sets its
// type.
typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer,
  WdfMemoryDescriptorTypeMdl,
  WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

// Selects a sub-range of a memory object for the handle form of a descriptor.
typedef struct _WDFMEMORY_OFFSET {
  size_t BufferOffset;
  size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

// Tagged union: Type says which member of u is meaningful, BufferType for the buffer form and
// HandleType for the handle form; the MDL form has no member here.
typedef struct _WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  union {
    struct {
      PVOID Buffer;
      ULONG Length;
    } BufferType;
    struct {
      WDFMEMORY Memory;
      PWDFMEMORY_OFFSET Offsets;
    } HandleType;
  } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;
// Pins the 64-bit layout: the 4-byte Type is padded to 8, the pointer sits at 8 and the ULONG
// length at 16, and trailing padding brings the size to 24.
static_assert(sizeof(WDF_MEMORY_DESCRIPTOR) == 24);
static_assert(offsetof(WDF_MEMORY_DESCRIPTOR, u.BufferType.Buffer) == 8);
static_assert(offsetof(WDF_MEMORY_DESCRIPTOR, u.BufferType.Length) == 16);

// Zeroing first leaves the unused union bytes and padding defined before the buffer form is
// tagged. Length is a ULONG, so one descriptor covers at most ULONG-range bytes.
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG bufferLength) {
  std::memset(descriptor, 0, sizeof(*descriptor));
  descriptor->Type = WdfMemoryDescriptorTypeBuffer;
  descriptor->u.BufferType.Buffer = buffer;
  descriptor->u.BufferType.Length = bufferLength;
}

// ---- Request send options ----

#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001u
// Flags are single bits and combine with OR; the TIMEOUT bit is normally set through
// WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT rather than by hand.
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000002u
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000004u
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008u

// Size must equal sizeof the struct, which the INIT routine writes. The layout is Size at 0, Flags
// at 4 and Timeout at 8, for 16 bytes in all.
typedef struct _WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  LONGLONG Timeout;  // 100-ns units; negative = relative
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;
static_assert(sizeof(WDF_REQUEST_SEND_OPTIONS) == 16);
static_assert(offsetof(WDF_REQUEST_SEND_OPTIONS, Timeout) == 8);

// Timeout starts at zero, so without a later SET_TIMEOUT call no timeout value is carried.
inline void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS options, ULONG flags) {
  std::memset(options, 0, sizeof(*options));
  options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
  options->Flags = flags;
}
// Call it after INIT, because INIT overwrites Flags; the OR keeps the flags already chosen.
// Example: -10,000,000 means one second from now, since 10,000,000 × 100 ns = 1 s.
inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS options, LONGLONG timeout) {
  options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
  options->Timeout = timeout;
}

// ---- I/O targets ----

typedef enum _WDF_IO_TARGET_SENT_IO_ACTION {
  // WdfIoTargetStop gives LeaveSentIoPending and WaitForSentIoToComplete their own handling; every
  // other value, Undefined included, cancels the reads in flight.
  WdfIoTargetSentIoUndefined = 0,
  WdfIoTargetCancelSentIo,
  WdfIoTargetWaitForSentIoToComplete,
  WdfIoTargetLeaveSentIoPending,
} WDF_IO_TARGET_SENT_IO_ACTION;

// Starting a target that is already started returns success and changes nothing.
NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget);
void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action);

// ---- USB device ----

#define WDF_USB_DEVICE_TRAIT_SELF_POWERED 0x00000001u
// Bit flags reported in WDF_USB_DEVICE_INFORMATION::Traits.
#define WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE 0x00000002u
#define WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED 0x00000004u

typedef struct _USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;

// No padding: Size at 0, the two version ULONGs at 4 and 8, HcdPortCapabilities at 12 and Traits
// at 16, for 20 bytes.
typedef struct _WDF_USB_DEVICE_INFORMATION {
  ULONG Size;
  USBD_VERSION_INFORMATION UsbdVersionInformation;
  ULONG HcdPortCapabilities;
  ULONG Traits;
} WDF_USB_DEVICE_INFORMATION, *PWDF_USB_DEVICE_INFORMATION;
static_assert(sizeof(WDF_USB_DEVICE_INFORMATION) == 20);
static_assert(offsetof(WDF_USB_DEVICE_INFORMATION, HcdPortCapabilities) == 12);
static_assert(offsetof(WDF_USB_DEVICE_INFORMATION, Traits) == 16);

// Call it before WdfUsbTargetDeviceRetrieveInformation so the Size field is set.
inline void WDF_USB_DEVICE_INFORMATION_INIT(PWDF_USB_DEVICE_INFORMATION information) {
  std::memset(information, 0, sizeof(*information));
  information->Size = sizeof(WDF_USB_DEVICE_INFORMATION);
}

// Returns with interface 0 of the device's only configuration already selected.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usbDevice);
NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE usbDevice, PWDF_USB_DEVICE_INFORMATION information);
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE usbDevice, UCHAR interfaceIndex);

// ---- Interfaces and pipes ----

typedef enum _WDF_USB_PIPE_TYPE {
  // Invalid is 0, so a pipe information struct that has only been zeroed reports no pipe type.
  WdfUsbPipeTypeInvalid = 0,
  WdfUsbPipeTypeControl,
  WdfUsbPipeTypeIsochronous,
  WdfUsbPipeTypeBulk,
  WdfUsbPipeTypeInterrupt,
} WDF_USB_PIPE_TYPE;

// Three UCHARs fill bytes 8–10 and one pad byte aligns the 4-byte PipeType at 12;
// MaximumTransferSize ends the 20-byte struct at 16.
typedef struct _WDF_USB_PIPE_INFORMATION {
  ULONG Size;
  ULONG MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  UCHAR SettingIndex;
  WDF_USB_PIPE_TYPE PipeType;
  ULONG MaximumTransferSize;
} WDF_USB_PIPE_INFORMATION, *PWDF_USB_PIPE_INFORMATION;
static_assert(sizeof(WDF_USB_PIPE_INFORMATION) == 20);
static_assert(offsetof(WDF_USB_PIPE_INFORMATION, EndpointAddress) == 8);
static_assert(offsetof(WDF_USB_PIPE_INFORMATION, Interval) == 9);
static_assert(offsetof(WDF_USB_PIPE_INFORMATION, PipeType) == 12);
static_assert(offsetof(WDF_USB_PIPE_INFORMATION, MaximumTransferSize) == 16);

inline void WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION information) {
  std::memset(information, 0, sizeof(*information));
  information->Size = sizeof(WDF_USB_PIPE_INFORMATION);
}

// Bit 7 of the endpoint address is the direction. Example: 0x81 is IN, while 0x02 is OUT.
inline BOOLEAN WDF_USB_PIPE_DIRECTION_IN(UCHAR endpointAddress) { return (endpointAddress & 0x80) != 0; }
inline BOOLEAN WDF_USB_PIPE_DIRECTION_OUT(UCHAR endpointAddress) { return (endpointAddress & 0x80) == 0; }

// Valid pipe indexes run from 0 to this count minus one.
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface);
// The pipe at `pipeIndex` in the device's endpoint order, or NULL past the last one. `information`
// may be NULL.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            PWDF_USB_PIPE_INFORMATION information);
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe);
// The returned target is the handle that WdfIoTargetStart and WdfIoTargetStop take; the runtime
// maps it back to the pipe's own object.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe);

// ---- Synchronous transfers ----

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                            PWDF_MEMORY_DESCRIPTOR memoryDescriptor, PULONG bytesWritten);
// The number of bytes actually moved comes back through bytesRead; options can carry a timeout set
// with WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT.
NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                           PWDF_MEMORY_DESCRIPTOR memoryDescriptor, PULONG bytesRead);
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options);

// These enum values are the raw field values of bmRequestType: direction goes in bit 7, type in
// bits 5–6 and recipient in bits 0–1.
typedef enum _WDF_USB_BMREQUEST_DIRECTION {
  BmRequestHostToDevice = 0,
  BmRequestDeviceToHost = 1,
} WDF_USB_BMREQUEST_DIRECTION;
typedef enum _WDF_USB_BMREQUEST_TYPE {
  BmRequestStandard = 0,
  BmRequestClass = 1,
  BmRequestVendor = 2,
} WDF_USB_BMREQUEST_TYPE;
typedef enum _WDF_USB_BMREQUEST_RECIPIENT {
  BmRequestToDevice = 0,
  BmRequestToInterface = 1,
  BmRequestToEndpoint = 2,
  BmRequestToOther = 3,
} WDF_USB_BMREQUEST_RECIPIENT;

typedef union _WDF_USB_CONTROL_SETUP_PACKET {
  struct {
    union {
      struct {
        BYTE Recipient : 2;
        BYTE Reserved : 3;
        BYTE Type : 2;
        BYTE Dir : 1;
      } Request;
      BYTE Byte;
    } bm;
    BYTE bRequest;
    union {
      struct {
        BYTE LowByte;
        BYTE HiByte;
      } Bytes;
      USHORT Value;
    } wValue;
    union {
      struct {
        BYTE LowByte;
        BYTE HiByte;
      } Bytes;
      USHORT Value;
    } wIndex;
    USHORT wLength;
  } Packet;
  struct {
    BYTE Bytes[8];
  } Generic;
} WDF_USB_CONTROL_SETUP_PACKET, *PWDF_USB_CONTROL_SETUP_PACKET;
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8);
static_assert(offsetof(WDF_USB_CONTROL_SETUP_PACKET, Packet.bRequest) == 1);
static_assert(offsetof(WDF_USB_CONTROL_SETUP_PACKET, Packet.wValue) == 2);
static_assert(offsetof(WDF_USB_CONTROL_SETUP_PACKET, Packet.wIndex) == 4);
static_assert(offsetof(WDF_USB_CONTROL_SETUP_PACKET, Packet.wLength) == 6);

// Example: DeviceToHost (1) to Device (0) gives (1<<7)|(2<<5)|0 = 0xC0, and HostToDevice to
// Interface gives 0x41.
inline void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                    WDF_USB_BMREQUEST_DIRECTION direction,
                                                    WDF_USB_BMREQUEST_RECIPIENT recipient, BYTE request, USHORT value,
                                                    USHORT index) {
  // Zeroing clears wLength and the reserved bits, and wLength is left at 0 here.
  std::memset(packet, 0, sizeof(*packet));
  packet->Packet.bm.Byte = static_cast<BYTE>((direction << 7) | (BmRequestVendor << 5) | recipient);
  packet->Packet.bRequest = request;
  packet->Packet.wValue.Value = value;
  packet->Packet.wIndex.Value = index;
}

// The wLength that goes on the bus is the descriptor's length (0 without a descriptor).
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usbDevice, WDFREQUEST request,
                                                           PWDF_REQUEST_SEND_OPTIONS options,
                                                           PWDF_USB_CONTROL_SETUP_PACKET setupPacket,
                                                           PWDF_MEMORY_DESCRIPTOR memoryDescriptor,
                                                           PULONG bytesTransferred);

// ---- Continuous reader ----

typedef void(EVT_WDF_USB_READER_COMPLETION_ROUTINE)(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t numBytesTransferred,
                                                    WDFCONTEXT context);
typedef EVT_WDF_USB_READER_COMPLETION_ROUTINE* PFN_WDF_USB_READER_COMPLETION_ROUTINE;
// Returning TRUE makes the runtime reset the pipe and restart all reads; FALSE leaves the reader
// stopped until the target is restarted. The runtime passes 0 as usbdStatus.
typedef BOOLEAN(EVT_WDF_USB_READERS_FAILED)(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbdStatus);
typedef EVT_WDF_USB_READERS_FAILED* PFN_WDF_USB_READERS_FAILED;

// 64-bit layout: Size is padded to 8, the three size_t fields sit at 8, 16 and 24, and
// NumPendingReads at 32 is padded to 40. The four pointers then follow at 40, 48, 56 and 64.
typedef struct _WDF_USB_CONTINUOUS_READER_CONFIG {
  ULONG Size;
  // The length requested by each read. WdfUsbTargetPipeConfigContinuousReader rejects 0.
  size_t TransferLength;
  // Passed along with the received bytes when the runtime builds the memory object handed to the
  // completion routine.
  size_t HeaderLength;
  size_t TrailerLength;
  UCHAR NumPendingReads;  // 0 = the default of 2
  PWDF_OBJECT_ATTRIBUTES BufferAttributes;
  PFN_WDF_USB_READER_COMPLETION_ROUTINE EvtUsbTargetPipeReadComplete;
  WDFCONTEXT EvtUsbTargetPipeReadCompleteContext;
  PFN_WDF_USB_READERS_FAILED EvtUsbTargetPipeReadersFailed;
} WDF_USB_CONTINUOUS_READER_CONFIG, *PWDF_USB_CONTINUOUS_READER_CONFIG;
static_assert(sizeof(WDF_USB_CONTINUOUS_READER_CONFIG) == 72);
static_assert(offsetof(WDF_USB_CONTINUOUS_READER_CONFIG, TransferLength) == 8);
static_assert(offsetof(WDF_USB_CONTINUOUS_READER_CONFIG, NumPendingReads) == 32);
static_assert(offsetof(WDF_USB_CONTINUOUS_READER_CONFIG, EvtUsbTargetPipeReadComplete) == 48);
static_assert(offsetof(WDF_USB_CONTINUOUS_READER_CONFIG, EvtUsbTargetPipeReadersFailed) == 64);

// HeaderLength, TrailerLength, NumPendingReads and the failed callback are left at zero. With no
// failed callback, a failed read leads to a pipe reset and a restart.
inline void WDF_USB_CONTINUOUS_READER_CONFIG_INIT(PWDF_USB_CONTINUOUS_READER_CONFIG config,
                                                  PFN_WDF_USB_READER_COMPLETION_ROUTINE evtReadComplete,
                                                  WDFCONTEXT context, size_t transferLength) {
  std::memset(config, 0, sizeof(*config));
  config->Size = sizeof(WDF_USB_CONTINUOUS_READER_CONFIG);
  config->EvtUsbTargetPipeReadComplete = evtReadComplete;
  config->EvtUsbTargetPipeReadCompleteContext = context;
  config->TransferLength = transferLength;
}

// Reads run from WdfIoTargetStart to WdfIoTargetStop of the pipe's I/O target.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, PWDF_USB_CONTINUOUS_READER_CONFIG config);
