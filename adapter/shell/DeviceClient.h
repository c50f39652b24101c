// The driver-client objects: one per adapter context, each sending its context's private I/O
// controls on the sensor handle of the pipeline it was made for and decoding the replies.
//
// Every operation returns 0 or a 32-bit code that names the object in its top byte, the operation
// in the next byte and carries the Win32 error of the failed request (or a fixed reason) in its
// low 16 bits; the adapter slots return these codes unchanged as their HRESULT. An object that
// cannot be allocated at all gives E_OUTOFMEMORY, so that a slot passing it on reports a failure.
#pragma once

#include <windows.h>

#include "ClientRecords.h"
#include "winbio_adapter.h"

// Top byte of a driver-client code.
constexpr ULONG ClientObjectSensor = 0xED;
constexpr ULONG ClientObjectEngine = 0xEE;
constexpr ULONG ClientObjectTemplateStore = 0xEF;

// Operation byte, per object.
enum SensorClientOperation : ULONG {
  SensorOpCreate = 0x01,
  SensorOpReplyBuffer = 0x02,
  SensorOpConnectArguments = 0x03,
  SensorOpConnect = 0x04,
  SensorOpModelCertificate = 0x05,
};
enum EngineClientOperation : ULONG {
  EngineOpEnrollNonceBuffer = 0x01,
  EngineOpAuthorizationBuffer = 0x02,
  EngineOpEnrollBegin = 0x03,
  EngineOpEnrollCommit = 0x04,
  EngineOpMatch = 0x05,
  EngineOpCheckSample = 0x06,
  EngineOpCheckDuplicate = 0x08,
};
enum TemplateStoreOperation : ULONG {
  StoreOpDeleteTemplate = 0x01,
  StoreOpGetTemplateList = 0x02,
};

// Fixed reasons in the low 16 bits.
constexpr ULONG ClientReasonNullArgument = 0x57;
constexpr ULONG ClientReasonAllocation = 0x7A;
constexpr ULONG ClientReasonNoCertificateTable = 0x06;
constexpr ULONG ClientReasonModelUnknown = 0x01;
constexpr ULONG ClientReasonModelDifferent = 0x02;
// A connect reply whose length fields do not describe a reply of this sensor: a random or MAC that
// is not 32 bytes, a claim too short for its keys and signatures, or blocks past the bytes returned;
// or a reconnect reply shorter than its MAC.
constexpr ULONG ClientReasonReplyMalformed = 0x03;
// A request the driver completed successfully with fewer bytes than its record, in the failed
// request's code: the value of the Win32 error ERROR_INVALID_DATA. Nothing of such a reply is used.
constexpr ULONG ClientReasonReplyShort = 0x0D;

constexpr HRESULT ClientError(ULONG object, ULONG operation, ULONG reason) {
  return static_cast<HRESULT>(object << 24 | (operation & 0xFF) << 16 | (reason & 0xFFFF));
}

// One model certificate the adapter knows, with the two intermediate certificates above it. The
// bytes are the adapter's constant data.
struct CertificateChainEntry {
  const UCHAR* ModelCertificate;
  const UCHAR* IntermediateCA1;
  const UCHAR* IntermediateCA2;
  ULONG ModelCertificateSize;
  ULONG IntermediateCA1Size;
  ULONG IntermediateCA2Size;
};

// `CertificateChainTable`: the entries the sensor adapter hands to CreateSensorDeviceClient, with
// their count.
struct CertificateChainTable {
  const CertificateChainEntry* Entries;
  ULONG Count;
};

// What every object starts with: the pipeline it was made for. Each request reads the pipeline's
// sensor handle at the time of the call.
class CDeviceClient {
 public:
  PWINBIO_PIPELINE Pipeline;

 protected:
  // One request, waited for, with an OVERLAPPED of its own. Failure: the code of `object` and
  // `operation` with the Win32 error. On success *returned holds the driver's byte count.
  HRESULT Send(ULONG object, ULONG operation, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
               DWORD outputLength, DWORD* returned);
  // The same for a reply that must bring at least `needed` bytes: a shorter one is refused with
  // the operation's code and ClientReasonReplyShort.
  HRESULT SendForReply(ULONG object, ULONG operation, DWORD code, LPVOID input, DWORD inputLength, LPVOID output,
                       DWORD outputLength, DWORD needed, DWORD* returned);
};

// The template-store requests, which the engine and the storage adapter both send.
class CTemplateStoreClient : public CDeviceClient {
 public:
  // One TemplateSlotEntry per slot into the caller's buffer of `size` bytes, which the callers size
  // for every slot of the sensor. A list that does not fill the buffer is a failed read (the
  // operation's code with ClientReasonReplyShort): the slots it leaves out would read as free, and
  // a caller could drop the records of templates that are there. On any failure the buffer holds
  // zeros, never a part of a list; on success *returned, when given, receives `size`.
  HRESULT GetTemplateList(PUCHAR buffer, ULONG size, PULONG returned = nullptr);
  // `slot` 255 asks the driver to clear every slot.
  HRESULT DeleteTemplate(UCHAR slot);
};

class CEngineDeviceClient : public CTemplateStoreClient {
 public:
  PUCHAR EnrollNonce;  // EnrollNonceSize bytes from the process heap
  ULONG EnrollNonceSize;
  PUCHAR Authorization;  // MatchAuthorizationSize bytes from the process heap
  ULONG AuthorizationSize;

  // Begins an enrolment in `slot`. With `nonce` given, the driver's enrolment nonce lands in
  // EnrollNonce, whose address *nonce receives on success (valid until the next call or the
  // object's end); *nonceSize is set to 32 before the request. A driver whose secure session is
  // down returns no nonce at all, and EnrollNonce keeps what it held; a nonce cut short is refused.
  HRESULT EnrollBegin(UCHAR slot, PUCHAR* nonce, PULONG nonceSize);
  // Commits the open enrolment with the identity the framework assigned.
  HRESULT EnrollCommit(const WINBIO_IDENTITY* identity, UCHAR subFactor);
  // Matches the last sample on the chip. A nonce selects the authenticated form, whose
  // authorization value lands in Authorization. Result: 0 matched, WINBIO_E_UNKNOWN_ID,
  // WINBIO_E_BAD_CAPTURE (with the reject detail) or the request's code. `metrics`, when given,
  // always receives the reply's metrics (zeros after a failed request).
  HRESULT MatchOnChip(const UCHAR* nonce, ULONG nonceLength, PWINBIO_IDENTITY identity, PUCHAR subFactor,
                      PWINBIO_REJECT_DETAIL rejectDetail, PUCHAR* authorization, PULONG authorizationSize,
                      MatchMetrics* metrics);
  // Asks the sensor to check the last sample for `purpose`. The reject detail is 0 for a good
  // sample; `times`, when given, receives the 8 time bytes to hand back in the sample outcome.
  HRESULT CheckSample(UCHAR purpose, PWINBIO_REJECT_DETAIL rejectDetail, PUCHAR times);
  // Asks whether the open enrolment's finger is already enrolled; the identity and subfactor are
  // written only when it is.
  HRESULT CheckDuplicate(PWINBIO_IDENTITY identity, PUCHAR subFactor, PUCHAR duplicateFound);
};

class CStorageDeviceClient : public CTemplateStoreClient {};

class CSensorDeviceClient : public CDeviceClient {
 public:
  PUCHAR ResultBuffer;  // the secure-connection answer for the framework
  ULONG ResultCapacity;
  ULONG ReconnectResultSize;
  ULONG ReplyBufferSize;
  PUCHAR ReplyBuffer;  // the driver's secure-connection reply
  UCHAR DeviceRandom[SecureNonceSize];
  UCHAR ConnectMac[SecureNonceSize];
  UCHAR DevicePublicKey[PublicKeySize];
  UCHAR FirmwarePublicKey[PublicKeySize];
  UCHAR ClaimTail[DeviceClaimTailSize];  // firmware hash, model signature, device signature
  CertificateChainEntry* Certificates;  // the object's copy of the entries
  ULONG CertificateCount;
  ULONG SelectedEntry;

  // Relays the framework's secure-connection request to the driver and builds the answer in
  // ResultBuffer, whose address *data receives on success. A connect reply must present one of the
  // table's model certificates byte for byte; a reconnect answers with the sizes of the entry the
  // last connect selected (entry 0 before any).
  HRESULT ConnectSecure(const WINBIO_SECURE_CONNECTION_PARAMS* request, PWINBIO_SECURE_CONNECTION_DATA* data);
};

// Where the connect form of the secure-connection answer puts the model certificate: after the
// header, the connect MAC and the device random.
constexpr size_t SecureResultCertificateOffset = sizeof(WINBIO_SECURE_CONNECTION_DATA) + 64;

// Creation stores the object in *client before anything else can fail, so that a buffer failure
// leaves it there for the caller to destroy; an object that cannot be allocated leaves null.
HRESULT CreateEngineDeviceClient(PWINBIO_PIPELINE pipeline, CEngineDeviceClient** client);
HRESULT DestroyEngineDeviceClient(CEngineDeviceClient* client);
HRESULT CreateStorageDeviceClient(PWINBIO_PIPELINE pipeline, CStorageDeviceClient** client);
HRESULT DestroyStorageDeviceClient(CStorageDeviceClient* client);
// Without a certificate table the object is made but gets neither pipeline nor buffers.
HRESULT CreateSensorDeviceClient(PWINBIO_PIPELINE pipeline, const CertificateChainEntry* table, ULONG count,
                                 CSensorDeviceClient** client);
HRESULT DestroySensorDeviceClient(CSensorDeviceClient* client);
