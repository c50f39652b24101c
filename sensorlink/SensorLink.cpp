// The sensor link handle: creation and destruction, the pass-throughs of the capture path, the
// start sequence and the edition channels, and the template-store and match requests that the
// adapter sends, which the link serves and completes itself.
#include "SensorLink.h"

#include <new>

#include "ExtendedError.h"
#include "FirmwareDownload.h"
#include "SecureConnect.h"
#include "SensorDevice.h"
#include "SensorIoLock.h"
#include "SensorLinkTrace.h"
#include "UsbTransport.h"
#include "MocIoctl.h"

namespace {

constexpr char kLinkVersion[] = "10.0.22621.31007";


constexpr size_t kSlotRequest = 1;
constexpr size_t kCommitRequest = 33;  // subfactor, 32-byte identity
constexpr ULONG kIdentityLength = 32;
constexpr ULONG kNonceLength = 32;
constexpr ULONG kMatchLength = 42;
constexpr ULONG kMatchExtendedLength = 62;
constexpr ULONG kSecureMatchLength = 74;
constexpr ULONG kSecureMatchExtendedLength = 94;
constexpr size_t kSampleCheckLength = 9;
constexpr size_t kDuplicateReplyLength = 35;  // the driver's flag byte, then the sensor's 34 bytes
constexpr ULONG kCaptureStatusLength = 5;

// The buffers of one request; a buffer not retrieved is null with length 0.
struct RequestBuffers {
  UCHAR* In = nullptr;
  size_t InLength = 0;
  UCHAR* Out = nullptr;
  size_t OutLength = 0;
  size_t DeclaredOutLength = 0;  // what the request says, whether or not its buffer came
};

RequestBuffers TakeBuffers(WDFREQUEST request) {
  RequestBuffers b;
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type != WdfRequestTypeDeviceControl) return b;
  const size_t inLength = parameters.Parameters.DeviceIoControl.InputBufferLength;
  const size_t outLength = parameters.Parameters.DeviceIoControl.OutputBufferLength;
  b.DeclaredOutLength = outLength;
  PVOID buffer = nullptr;
  size_t length = 0;
  if (inLength != 0) {
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, inLength, &buffer, &length);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "input buffer of %zu bytes not retrieved %!STATUS!", inLength,
                  status);
      return b;
    }
    b.In = static_cast<UCHAR*>(buffer);
    b.InLength = length;
  }
  if (outLength != 0) {
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, outLength, &buffer, &length);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "output buffer of %zu bytes not retrieved %!STATUS!", outLength,
                  status);
      return b;
    }
    b.Out = static_cast<UCHAR*>(buffer);
    b.OutLength = length;
  }
  return b;
}

// A request whose buffers do not fit: completed with STATUS_INVALID_PARAMETER.
ULONG CompleteSizeError(WDFREQUEST request, ULONG site, const RequestBuffers& b) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "request size check 0x%04X: input %zu, output %zu", site, b.InLength,
              b.OutLength);
  WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
  return MakeExtendedError(site, STATUS_INVALID_PARAMETER);
}

// Completes with the command's outcome: its status and ExtendedError on failure, else success
// with `information` reply bytes.
ULONG CompleteWith(WDFREQUEST request, NTSTATUS status, ULONG extendedError, size_t information) {
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "request failed %!STATUS! (0x%08X)", status, extendedError);
    WdfRequestComplete(request, status);
    return extendedError;
  }
  if (information == 0)
    WdfRequestComplete(request, STATUS_SUCCESS);
  else
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, information);
  return 0;
}

// ---- Request handlers: each completes its request and returns 0 or an ExtendedError ----

ULONG SecureConnect(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  const SecureConnectOutcome outcome = ConnectSecure(d, b.In, b.InLength, b.Out, b.OutLength);
  if (outcome.SizeError) return CompleteSizeError(request, SiteConnectArgs, b);
  // The information is what the sensor sent, never the rest of the caller's buffer.
  return CompleteWith(request, outcome.Status, outcome.ExtendedError, outcome.Written);
}

ULONG EnrollBegin(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  ULONG ext = 0;
  if (d.SecureSession == 0) {
    if (b.InLength != kSlotRequest) return CompleteSizeError(request, SiteEnrollBeginRequest, b);
    NTSTATUS status = d.Command->EnrollBegin(b.In[0], &ext);
    return CompleteWith(request, status, ext, 0);
  }
  // A secure begin without an output buffer has nothing to hand back: the sensor is not asked.
  if (b.Out == nullptr && b.DeclaredOutLength == 0) return CompleteWith(request, STATUS_SUCCESS, 0, 0);
  if (b.OutLength != kNonceLength || b.InLength < kSlotRequest)
    return CompleteSizeError(request, SiteSecureEnrollBeginArgs, b);
  const UCHAR slot = b.In[0];
  NTSTATUS status = d.Command->SecureEnrollBegin(slot, b.Out, kNonceLength, &ext);
  return CompleteWith(request, status, ext, kNonceLength);
}

ULONG EnrollCommit(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  const bool secure = d.SecureSession != 0;
  if (b.InLength != kCommitRequest)
    return CompleteSizeError(request, secure ? SiteSecureEnrollCommitArgs : SiteEnrollCommitArgs, b);
  ULONG ext = 0;
  NTSTATUS status = secure ? d.Command->SecureEnrollCommit(b.In[0], b.In + 1, kIdentityLength, &ext)
                           : d.Command->EnrollCommit(b.In[0], b.In + 1, kIdentityLength, &ext);
  return CompleteWith(request, status, ext, 0);
}

ULONG Match(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  ULONG ext = 0;
  if (d.SecureSession == 0) {
    const ULONG length = d.ExtendedLength != 0 ? kMatchExtendedLength : kMatchLength;
    if (b.Out == nullptr || b.OutLength < length) return CompleteSizeError(request, SiteMatchArgs, b);
    NTSTATUS status = d.Command->Match(b.Out, length, &ext);
    return CompleteWith(request, status, ext, length);
  }
  if (b.InLength != kNonceLength ||
      (b.OutLength != kSecureMatchLength && b.OutLength != kSecureMatchExtendedLength))
    return CompleteSizeError(request, SiteSecureMatchArgs, b);
  // The nonce goes out before the reply is read, so input and output may share one buffer.
  const ULONG length = d.ExtendedLength != 0 ? static_cast<ULONG>(b.OutLength) : kSecureMatchLength;
  NTSTATUS status = d.Command->SecureMatch(b.In, kNonceLength, b.Out, length, &ext);
  return CompleteWith(request, status, ext, length);
}

ULONG CheckSample(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  if (b.InLength != 1 || b.OutLength != kSampleCheckLength) return CompleteSizeError(request, SiteCheckSampleArgs, b);
  const UCHAR purpose = b.In[0];
  ULONG ext = 0;
  NTSTATUS status = d.Command->CheckSample(purpose, b.Out, kSampleCheckLength, &ext);
  return CompleteWith(request, status, ext, kSampleCheckLength);
}

ULONG CheckDuplicate(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  if (b.OutLength != kDuplicateReplyLength) return CompleteSizeError(request, SiteCheckDuplicateArgs, b);
  // Byte 0 tells the adapter how to read the identity: a secure identity once the session is up.
  const UCHAR secure = d.SecureSession != 0 ? 1 : 0;
  b.Out[0] = secure;
  ULONG ext = 0;
  NTSTATUS status = d.Command->CheckDuplicate(secure, b.Out + 1, kDuplicateReplyLength - 1, &ext);
  return CompleteWith(request, status, ext, kDuplicateReplyLength);
}

ULONG GetTemplateList(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  // The command's own check turns away what its 16-bit length field cannot carry.
  if (b.Out == nullptr || b.OutLength == 0 || b.OutLength > 0xFFFFFFFFu)
    return CompleteSizeError(request, SiteTemplateListRequest, b);
  ULONG ext = 0;
  ULONG moved = 0;
  NTSTATUS status = d.Command->ReadTemplateList(b.Out, static_cast<ULONG>(b.OutLength), &ext, &moved);
  // The caller gets the entries the sensor sent, never the buffer's other bytes as if they were
  // entries.
  return CompleteWith(request, status, ext, moved);
}

ULONG DeleteTemplate(CSensorDevice& d, WDFREQUEST request) {
  RequestBuffers b = TakeBuffers(request);
  if (b.InLength != kSlotRequest) return CompleteSizeError(request, SiteDeleteTemplateRequest, b);
  ULONG ext = 0;
  NTSTATUS status = d.Command->DeleteTemplate(b.In[0], &ext);
  return CompleteWith(request, status, ext, 0);
}

// What a member that reports an ExtendedError hands back: 0 on success. The member runs before
// this is called, so that `extendedError` is what it wrote.
NTSTATUS ExtendedResult(NTSTATUS status, ULONG extendedError) { return NT_SUCCESS(status) ? 0 : extendedError; }

}  // namespace

NTSTATUS SensorLinkCreate(WDFDEVICE device, WDFUSBDEVICE usbDevice, CSensorLink** link) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "sensor link %s", kLinkVersion);
  if (link == nullptr) return STATUS_INVALID_PARAMETER;
  *link = new (std::nothrow) CSensorLink();
  if (*link == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  // From here on the caller owns the handle, whatever happens next.
  CSensorLink* l = *link;
  l->Transport = new (std::nothrow) CUsbTransport(usbDevice);
  if (l->Transport == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  NTSTATUS status = l->Transport->RetrieveDeviceTraits();
  if (!NT_SUCCESS(status)) return status;
  status = l->Transport->SelectPipes();
  if (!NT_SUCCESS(status)) return status;
  l->Device = new (std::nothrow) CSensorDevice(device, l->Transport);
  if (l->Device == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  status = l->Device->Initialize();
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "sensor link not initialised %!STATUS!", status);
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS SensorLinkDestroy(CSensorLink* link) {
  if (link == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  // Only a link whose initialisation took the lock into use gives it back.
  if (link->Device != nullptr && link->Device->UsesSensorIoLock) {
    SensorIoLockDelete();
    link->Device->UsesSensorIoLock = false;
  }
  delete link->Transport;
  link->Transport = nullptr;
  delete link->Device;
  link->Device = nullptr;
  delete link;
  return STATUS_SUCCESS;
}

namespace {
// The command object of a link that finished its creation; null for one that stopped part-way.
CSensorCommand* CommandOf(const CSensorLink* link) {
  return link->Device != nullptr ? link->Device->Command : nullptr;
}
}  // namespace

NTSTATUS CSensorLink::StartCapture(UCHAR purpose) {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = command->StartCapture(purpose, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorLink::CancelCapture(UCHAR purpose) {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = command->CancelCapture(purpose, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorLink::GetCaptureStatus(UCHAR purpose, UCHAR* status) {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG ext = 0;
  const NTSTATUS result = command->GetCaptureStatus(purpose, status, kCaptureStatusLength, &ext);
  return ExtendedResult(result, ext);
}

NTSTATUS CSensorLink::RestartSensor() {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return static_cast<NTSTATUS>(command->RestartSensor());
}

NTSTATUS CSensorLink::BindHostSlot() {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (Device->MultiHost == 0) return STATUS_SUCCESS;
  NTSTATUS status = command->BindHostSlot();
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "host slot not bound %!STATUS!", status);
  return status;
}

NTSTATUS CSensorLink::DownloadImage(const UCHAR* image, ULONG length) {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return ::DownloadImage(*command, image, length);
}

NTSTATUS CSensorLink::DispatchSensorIoctl(WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
  // The lengths come from the request itself.
  UNREFERENCED_PARAMETER(outputLength);
  UNREFERENCED_PARAMETER(inputLength);
  ULONG (*handler)(CSensorDevice&, WDFREQUEST) = nullptr;
  switch (code) {
    case IOCTL_MOC_CONNECT_SECURE: handler = SecureConnect; break;
    case IOCTL_MOC_ENROLL_BEGIN: handler = EnrollBegin; break;
    case IOCTL_MOC_ENROLL_COMMIT: handler = EnrollCommit; break;
    case IOCTL_MOC_MATCH: handler = Match; break;
    case IOCTL_MOC_CHECK_SAMPLE: handler = CheckSample; break;
    case IOCTL_MOC_CHECK_DUPLICATE: handler = CheckDuplicate; break;
    case IOCTL_MOC_GET_TEMPLATE_LIST: handler = GetTemplateList; break;
    case IOCTL_MOC_DELETE_TEMPLATE: handler = DeleteTemplate; break;
    default: break;
  }
  // Not ours (or no sensor behind the link): the request stays the caller's, untouched.
  if (handler == nullptr || CommandOf(this) == nullptr) return STATUS_NOT_SUPPORTED;
  return static_cast<NTSTATUS>(handler(*Device, request));
}

NTSTATUS CSensorLink::RawExchange(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                                  ULONG* replyTransferred) {
  if (replyTransferred != nullptr) *replyTransferred = 0;
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return command->RawExchange(request, requestLength, reply, replyLength, replyTransferred);
}

NTSTATUS CSensorLink::RecordIo(UCHAR* buffer, ULONG size, ULONG direction) {
  CSensorCommand* command = CommandOf(this);
  if (command == nullptr) return STATUS_INVALID_DEVICE_STATE;
  return command->RecordIo(buffer, size, direction);
}

ULONG CSensorLink::SecureSessionFlag() const { return Device != nullptr ? Device->SecureSession : 0; }
