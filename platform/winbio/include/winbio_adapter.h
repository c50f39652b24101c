// The biometric service's side of a unit adapter: the identity and record types the adapter slots
// exchange, the pipeline the service hands to every slot, and the three interface tables (sensor,
// engine, storage) with the signature of each slot. The contexts are the adapter's own types; the
// service only keeps their addresses.
#pragma once

#include "winbio_types.h"

// The capture slots hand out the request's OVERLAPPED; its layout is the I/O manager's.
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// ---- Identities and records ----

#define WINBIO_ID_TYPE_NULL 0u
// Values for WINBIO_IDENTITY::Type; the value stored there says which member of the Value union a
// reader should use.
#define WINBIO_ID_TYPE_WILDCARD 1u
#define WINBIO_ID_TYPE_GUID 2u
#define WINBIO_ID_TYPE_SID 3u
#define WINBIO_ID_TYPE_SECURE_ID 4u
#define WINBIO_IDENTITY_WILDCARD 0x25066282u
// Sets the length of AccountSid.Data. Together with the 4-byte Size in front, AccountSid is 72
// bytes, the largest union member, which is why WINBIO_IDENTITY comes to 4 + 72 = 76.
#define SECURITY_MAX_SID_SIZE 68
// Length of SecureId; at 32 bytes it is shorter than AccountSid and does not change the identity's
// size.
#define WINBIO_SECURE_ID_SIZE 32

// A ULONG, so Type takes 4 bytes and Value starts at offset 4, as the first static_assert below
// checks.
typedef ULONG WINBIO_IDENTITY_TYPE;
// Pointer forms of types from winbio_types.h, used by slots that hand a subtype or a status back
// through an out-parameter.
typedef WINBIO_BIOMETRIC_SUBTYPE* PWINBIO_BIOMETRIC_SUBTYPE;
typedef WINBIO_SENSOR_STATUS* PWINBIO_SENSOR_STATUS;
typedef WINBIO_INDICATOR_STATUS* PWINBIO_INDICATOR_STATUS;

// Passed between slots by pointer. Its layout is pinned by the asserts below: Type at 0, Value at
// 4, 76 bytes in all.
typedef struct _WINBIO_IDENTITY {
  WINBIO_IDENTITY_TYPE Type;
  // Only the member chosen by Type is meaningful, because all the members share the same bytes.
  union {
    ULONG Null;
    ULONG Wildcard;
    GUID TemplateGuid;
    struct {
      ULONG Size;
      UCHAR Data[SECURITY_MAX_SID_SIZE];
    } AccountSid;
    UCHAR SecureId[WINBIO_SECURE_ID_SIZE];
  } Value;
} WINBIO_IDENTITY, *PWINBIO_IDENTITY;

// Describes a stored template with pointer-and-length pairs instead of inline data, so the
// structure stays 64 bytes whatever the blob sizes.
typedef struct _WINBIO_STORAGE_RECORD {
  PWINBIO_IDENTITY Identity;
  // Pinned at offset 8, with IndexVector pinned at 16, so any bytes SubFactor does not fill there
  // are padding.
  WINBIO_BIOMETRIC_SUBTYPE SubFactor;
  // A ULONG pointer paired with its element count; QueryByContent takes the same pairing as
  // parameters.
  PULONG IndexVector;
  SIZE_T IndexElementCount;
  // Each blob is a byte pointer followed by its SIZE_T length: the template at offsets 32 and 40,
  // the payload at 48 and 56.
  PUCHAR TemplateBlob;
  SIZE_T TemplateBlobSize;
  PUCHAR PayloadBlob;
  SIZE_T PayloadBlobSize;
} WINBIO_STORAGE_RECORD, *PWINBIO_STORAGE_RECORD;

// Record type for the engine's QueryExtendedInfo slot. Two 4-byte generic members come first, then
// a union at offset 8. Its fingerprint arm is 4 bytes of capabilities plus six ULONG counts, 4 +
// 24 = 28 bytes, so the structure is 8 + 28 = 36 bytes.
typedef struct _WINBIO_EXTENDED_ENGINE_INFO {
  WINBIO_CAPABILITIES GenericEngineCapabilities;
  WINBIO_BIOMETRIC_TYPE Factor;
  union {
    ULONG Null;
    struct {
      WINBIO_CAPABILITIES Capabilities;
      // The six counts run from offset 12 to 36, the end of the structure, so no padding follows
      // them.
      struct {
        ULONG GeneralSamples;
        ULONG Center;
        ULONG TopEdge;
        ULONG BottomEdge;
        ULONG LeftEdge;
        ULONG RightEdge;
      } EnrollmentRequirements;
    } Fingerprint;
  } Specific;
} WINBIO_EXTENDED_ENGINE_INFO, *PWINBIO_EXTENDED_ENGINE_INFO;

// Three 4-byte members in a row: generic capabilities, factor, and a union whose two arms are each
// one 4-byte value, 12 bytes in all.
typedef struct _WINBIO_EXTENDED_STORAGE_INFO {
  WINBIO_CAPABILITIES GenericStorageCapabilities;
  WINBIO_BIOMETRIC_TYPE Factor;
  union {
    ULONG Null;
    struct {
      WINBIO_CAPABILITIES Capabilities;
    } Fingerprint;
  } Specific;
} WINBIO_EXTENDED_STORAGE_INFO, *PWINBIO_EXTENDED_STORAGE_INFO;

// Size comes first and is a SIZE_T, so SubFactor sits at offset 8 and the structure rounds up to
// 16 bytes.
typedef struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS {
  SIZE_T Size;
  WINBIO_BIOMETRIC_SUBTYPE SubFactor;
} WINBIO_EXTENDED_ENROLLMENT_PARAMETERS, *PWINBIO_EXTENDED_ENROLLMENT_PARAMETERS;

// Passed by const pointer to the sensor's ConnectSecure slot. It is 4 + 2 + 2 bytes with no
// padding, 8 in all.
typedef struct _WINBIO_SECURE_CONNECTION_PARAMS {
  DWORD PayloadSize;
  USHORT Version;
  USHORT Flags;
} WINBIO_SECURE_CONNECTION_PARAMS, *PWINBIO_SECURE_CONNECTION_PARAMS;

// Followed by the model certificate and the two intermediate certificates, in that order.
typedef struct _WINBIO_SECURE_CONNECTION_DATA {
  // The fixed part is 20 bytes: 4 + 2 + 2 for Size, Version and Flags, then three 4-byte
  // certificate sizes starting at offset 8. The first certificate begins right after this part, at
  // offset 20, and the others follow it in the order of their size fields.
  DWORD Size;
  USHORT Version;
  USHORT Flags;
  DWORD ModelCertificateSize;
  DWORD IntermediateCA1Size;
  DWORD IntermediateCA2Size;
} WINBIO_SECURE_CONNECTION_DATA, *PWINBIO_SECURE_CONNECTION_DATA;

// The sensor writes only the first two members; the union is there for its published size.
typedef struct _WINBIO_EXTENDED_SENSOR_INFO {
  // Handed, together with its byte size, to the sensor's QueryExtendedInfo slot.
  WINBIO_CAPABILITIES GenericSensorCapabilities;
  WINBIO_BIOMETRIC_TYPE Factor;
  // FacialFeatures is the widest arm, 16 bytes of frame rectangle, 8 of offset and 4 of
  // orientation for 28 bytes, which puts the whole structure at 8 + 28 = 36. Each other arm is a
  // single 4-byte value.
  union {
    ULONG Null;
    struct {
      struct {
        LONG left, top, right, bottom;
      } FrameSize;
      struct {
        LONG x, y;
      } FrameOffset;
      ULONG MandatoryOrientation;
    } FacialFeatures;
    struct {
      ULONG Reserved;
    } Fingerprint;
    struct {
      ULONG Reserved;
    } Iris;
    struct {
      ULONG Reserved;
    } Voice;
  } Specific;
} WINBIO_EXTENDED_SENSOR_INFO, *PWINBIO_EXTENDED_SENSOR_INFO;

// Payloads of slots whose layouts the product never reads or writes.
typedef struct _WINBIO_EXTENDED_ENROLLMENT_STATUS WINBIO_EXTENDED_ENROLLMENT_STATUS,
    *PWINBIO_EXTENDED_ENROLLMENT_STATUS;
// These types are declared but never defined, so they can be used only through pointers, which is
// all the engine slots need in order to name them.
typedef struct _WINBIO_ACCOUNT_POLICY WINBIO_ACCOUNT_POLICY, *PWINBIO_ACCOUNT_POLICY;
typedef struct _WINBIO_PRESENCE WINBIO_PRESENCE, *PWINBIO_PRESENCE;

// These sizes and offsets assume 8-byte pointers and an 8-byte SIZE_T. A build with 4-byte
// pointers stops at compile time here instead of passing structures with shifted members.
static_assert(sizeof(WINBIO_IDENTITY) == 76 && offsetof(WINBIO_IDENTITY, Value) == 4);
// Storage record members sit at 8-byte steps: Identity 0, SubFactor 8, IndexVector 16,
// IndexElementCount 24, TemplateBlob 32, its size 40, PayloadBlob 48, its size 56.
static_assert(sizeof(WINBIO_STORAGE_RECORD) == 64 && offsetof(WINBIO_STORAGE_RECORD, SubFactor) == 8);
static_assert(offsetof(WINBIO_STORAGE_RECORD, IndexVector) == 16 && offsetof(WINBIO_STORAGE_RECORD, TemplateBlob) == 32);
static_assert(offsetof(WINBIO_STORAGE_RECORD, PayloadBlob) == 48 && offsetof(WINBIO_STORAGE_RECORD, PayloadBlobSize) == 56);
static_assert(sizeof(WINBIO_EXTENDED_ENGINE_INFO) == 36 && offsetof(WINBIO_EXTENDED_ENGINE_INFO, Specific) == 8);
static_assert(offsetof(WINBIO_EXTENDED_ENGINE_INFO, Specific.Fingerprint.EnrollmentRequirements) == 12);
static_assert(sizeof(WINBIO_EXTENDED_STORAGE_INFO) == 12);
// Factor at offset 4 shows the generic capabilities member is 4 bytes, and the union at 8 holds
// the 28-byte facial arm.
static_assert(sizeof(WINBIO_EXTENDED_SENSOR_INFO) == 36 && offsetof(WINBIO_EXTENDED_SENSOR_INFO, Factor) == 4);
static_assert(offsetof(WINBIO_EXTENDED_SENSOR_INFO, Specific) == 8);
// Checks the padding after SubFactor that rounds the parameters up to 16 bytes.
static_assert(sizeof(WINBIO_EXTENDED_ENROLLMENT_PARAMETERS) == 16 &&
              offsetof(WINBIO_EXTENDED_ENROLLMENT_PARAMETERS, SubFactor) == 8);
static_assert(sizeof(WINBIO_SECURE_CONNECTION_PARAMS) == 8 && sizeof(WINBIO_SECURE_CONNECTION_DATA) == 20);
static_assert(offsetof(WINBIO_SECURE_CONNECTION_DATA, ModelCertificateSize) == 8);

// ---- Pipeline ----

struct _WINBIO_SENSOR_INTERFACE;
struct _WINBIO_ENGINE_INTERFACE;
struct _WINBIO_STORAGE_INTERFACE;
// Defined by the adapter only.
struct _WINIBIO_SENSOR_CONTEXT;
struct _WINIBIO_ENGINE_CONTEXT;
struct _WINIBIO_STORAGE_CONTEXT;
// These structs are incomplete here, so code that includes only this header can hold and pass the
// context pointers but cannot read through them.
typedef struct _WINIBIO_SENSOR_CONTEXT WINIBIO_SENSOR_CONTEXT, *PWINIBIO_SENSOR_CONTEXT;
typedef struct _WINIBIO_ENGINE_CONTEXT WINIBIO_ENGINE_CONTEXT, *PWINIBIO_ENGINE_CONTEXT;
typedef struct _WINIBIO_STORAGE_CONTEXT WINIBIO_STORAGE_CONTEXT, *PWINIBIO_STORAGE_CONTEXT;
// Also incomplete here, so the pipeline keeps only a pointer to it.
typedef struct _WINBIO_FRAMEWORK_INTERFACE WINBIO_FRAMEWORK_INTERFACE, *PWINBIO_FRAMEWORK_INTERFACE;

// The one object every slot receives first. It holds the three handles, the three interface
// tables, the three adapter contexts and the framework interface: ten pointer-sized members, 80
// bytes. The interface members are written with struct tags because their typedefs appear later in
// this header.
typedef struct _WINBIO_PIPELINE {
  HANDLE SensorHandle;
  HANDLE EngineHandle;
  HANDLE StorageHandle;
  struct _WINBIO_SENSOR_INTERFACE* SensorInterface;
  struct _WINBIO_ENGINE_INTERFACE* EngineInterface;
  struct _WINBIO_STORAGE_INTERFACE* StorageInterface;
  // Typed by the adapter-defined context structs, so this header never needs their layouts.
  PWINIBIO_SENSOR_CONTEXT SensorContext;
  PWINIBIO_ENGINE_CONTEXT EngineContext;
  PWINIBIO_STORAGE_CONTEXT StorageContext;
  PWINBIO_FRAMEWORK_INTERFACE FrameworkInterface;
} WINBIO_PIPELINE, *PWINBIO_PIPELINE;

// Members sit at 8-byte steps: the handles end at 24, the interface pointers at 48, the contexts
// at 72, and FrameworkInterface fills 72 to 80.
static_assert(sizeof(WINBIO_PIPELINE) == 80 && offsetof(WINBIO_PIPELINE, SensorInterface) == 24);
static_assert(offsetof(WINBIO_PIPELINE, SensorContext) == 48 && offsetof(WINBIO_PIPELINE, FrameworkInterface) == 72);

// ---- Interface tables ----

#define WINBIO_ADAPTER_TYPE_SENSOR 1u
#define WINBIO_ADAPTER_TYPE_ENGINE 2u
#define WINBIO_ADAPTER_TYPE_STORAGE 3u
// The Type member of each interface table holds one of these three values.
typedef ULONG WINBIO_ADAPTER_TYPE;

// Two USHORTs, 4 bytes in all, which is why each table's Type member sits at offset 4.
typedef struct _WINBIO_ADAPTER_INTERFACE_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
} WINBIO_ADAPTER_INTERFACE_VERSION, *PWINBIO_ADAPTER_INTERFACE_VERSION;

// Every role has control units of the same shape.
#define KVA_WINBIO_CONTROL_UNIT_ARGS                                                                     \
  PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, \
      SIZE_T ReceiveBufferSize, PSIZE_T ReceiveDataSize, PULONG OperationStatus

// Sensor slots.
typedef HRESULT(WINAPI* PIBIO_SENSOR_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
// Every sensor slot is a WINAPI function returning HRESULT with the pipeline as its first
// argument.
typedef HRESULT(WINAPI* PIBIO_SENSOR_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_QUERY_STATUS_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status);
typedef HRESULT(WINAPI* PIBIO_SENSOR_RESET_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_SET_MODE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode);
typedef HRESULT(WINAPI* PIBIO_SENSOR_SET_INDICATOR_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                              WINBIO_INDICATOR_STATUS IndicatorStatus);
typedef HRESULT(WINAPI* PIBIO_SENSOR_GET_INDICATOR_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                              PWINBIO_INDICATOR_STATUS IndicatorStatus);
// The request's OVERLAPPED comes back through a pointer-to-pointer; only its address crosses the
// interface, which the incomplete type above permits.
typedef HRESULT(WINAPI* PIBIO_SENSOR_START_CAPTURE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                                       LPOVERLAPPED* Overlapped);
typedef HRESULT(WINAPI* PIBIO_SENSOR_FINISH_CAPTURE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail);
// Sample data comes back as a WINBIO_BIR pointer plus a byte size, both written through
// out-parameters.
typedef HRESULT(WINAPI* PIBIO_SENSOR_EXPORT_SENSOR_DATA_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer,
                                                            PSIZE_T SampleSize);
typedef HRESULT(WINAPI* PIBIO_SENSOR_CANCEL_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_PUSH_DATA_TO_ENGINE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                                             WINBIO_BIR_DATA_FLAGS Flags,
                                                             PWINBIO_REJECT_DETAIL RejectDetail);
// Both control-unit forms, here and in the engine and storage tables, take their parameters from
// KVA_WINBIO_CONTROL_UNIT_ARGS: a control code, a send buffer with its size, a receive buffer with
// its capacity, and pointers for the received data size and an operation status.
typedef HRESULT(WINAPI* PIBIO_SENSOR_CONTROL_UNIT_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_SENSOR_CONTROL_UNIT_PRIVILEGED_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_SENSOR_NOTIFY_POWER_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
typedef HRESULT(WINAPI* PIBIO_SENSOR_PIPELINE_INIT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_PIPELINE_CLEANUP_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_ACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_SENSOR_DEACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
// The caller passes the structure together with its byte size, which is 36 for
// WINBIO_EXTENDED_SENSOR_INFO.
typedef HRESULT(WINAPI* PIBIO_SENSOR_QUERY_EXTENDED_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                             PWINBIO_EXTENDED_SENSOR_INFO SensorInfo,
                                                             SIZE_T SensorInfoSize);
// Takes a UUID array with its size, plus a separate pointer for a count.
typedef HRESULT(WINAPI* PIBIO_SENSOR_QUERY_CALIBRATION_FORMATS_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatArray,
                                                                   SIZE_T FormatArraySize, PSIZE_T FormatCount);
typedef HRESULT(WINAPI* PIBIO_SENSOR_SET_CALIBRATION_FORMAT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID Format);
typedef HRESULT(WINAPI* PIBIO_SENSOR_ACCEPT_CALIBRATION_DATA_FN)(PWINBIO_PIPELINE Pipeline, PUCHAR CalibrationBuffer,
                                                                 SIZE_T CalibrationBufferSize);
// Both import slots hand back a result buffer through PUCHAR* and its size through PSIZE_T. The
// secure form passes its GUID by value, ahead of the metadata buffer.
typedef HRESULT(WINAPI* PIBIO_SENSOR_ASYNC_IMPORT_RAW_BUFFER_FN)(PWINBIO_PIPELINE Pipeline, PUCHAR RawBufferAddress,
                                                                 SIZE_T RawBufferSize, PUCHAR* ResultBufferAddress,
                                                                 PSIZE_T ResultBufferSize);
typedef HRESULT(WINAPI* PIBIO_SENSOR_ASYNC_IMPORT_SECURE_BUFFER_FN)(PWINBIO_PIPELINE Pipeline,
                                                                    GUID SecureBufferIdentifier,
                                                                    PUCHAR MetadataBufferAddress,
                                                                    SIZE_T MetadataBufferSize,
                                                                    PUCHAR* ResultBufferAddress,
                                                                    PSIZE_T ResultBufferSize);
typedef HRESULT(WINAPI* PIBIO_SENSOR_QUERY_PRIVATE_SENSOR_TYPE_FN)(PWINBIO_PIPELINE Pipeline,
                                                                   PUCHAR TypeInfoBufferAddress,
                                                                   SIZE_T TypeInfoBufferSize,
                                                                   PSIZE_T TypeInfoDataSize);
// The connection parameters go in by const pointer, and the variable-length
// WINBIO_SECURE_CONNECTION_DATA comes back through a pointer-to-pointer.
typedef HRESULT(WINAPI* PIBIO_SENSOR_CONNECT_SECURE_FN)(PWINBIO_PIPELINE Pipeline,
                                                        const WINBIO_SECURE_CONNECTION_PARAMS* ConnectionParams,
                                                        PWINBIO_SECURE_CONNECTION_DATA* ConnectionData);
// Shaped like StartCapture, but with a nonce buffer, its size and a flags byte before the
// OVERLAPPED out-parameter.
typedef HRESULT(WINAPI* PIBIO_SENSOR_START_CAPTURE_EX_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                                          const VOID* Nonce, SIZE_T NonceSize, UCHAR Flags,
                                                          LPOVERLAPPED* Overlapped);
typedef HRESULT(WINAPI* PIBIO_SENSOR_START_NOTIFY_WAKE_FN)(PWINBIO_PIPELINE Pipeline, LPOVERLAPPED* Overlapped);
typedef HRESULT(WINAPI* PIBIO_SENSOR_FINISH_NOTIFY_WAKE_FN)(PWINBIO_PIPELINE Pipeline, PULONG Reason);

// A 32-byte header (Version 0-3, Type 4-7, Size 8-15, AdapterId 16-31) followed by 31 slots of 8
// bytes, 32 + 31 * 8 = 280. Slots are found by position, so adding, removing or reordering a
// member shifts every later slot and trips the asserts below.
typedef struct _WINBIO_SENSOR_INTERFACE {
  WINBIO_ADAPTER_INTERFACE_VERSION Version;
  WINBIO_ADAPTER_TYPE Type;
  SIZE_T Size;
  GUID AdapterId;
  PIBIO_SENSOR_ATTACH_FN Attach;
  PIBIO_SENSOR_DETACH_FN Detach;
  PIBIO_SENSOR_CLEAR_CONTEXT_FN ClearContext;
  PIBIO_SENSOR_QUERY_STATUS_FN QueryStatus;
  PIBIO_SENSOR_RESET_FN Reset;
  PIBIO_SENSOR_SET_MODE_FN SetMode;
  PIBIO_SENSOR_SET_INDICATOR_STATUS_FN SetIndicatorStatus;
  PIBIO_SENSOR_GET_INDICATOR_STATUS_FN GetIndicatorStatus;
  PIBIO_SENSOR_START_CAPTURE_FN StartCapture;
  PIBIO_SENSOR_FINISH_CAPTURE_FN FinishCapture;
  PIBIO_SENSOR_EXPORT_SENSOR_DATA_FN ExportSensorData;
  PIBIO_SENSOR_CANCEL_FN Cancel;
  PIBIO_SENSOR_PUSH_DATA_TO_ENGINE_FN PushDataToEngine;
  PIBIO_SENSOR_CONTROL_UNIT_FN ControlUnit;
  PIBIO_SENSOR_CONTROL_UNIT_PRIVILEGED_FN ControlUnitPrivileged;
  PIBIO_SENSOR_NOTIFY_POWER_CHANGE_FN NotifyPowerChange;
  PIBIO_SENSOR_PIPELINE_INIT_FN PipelineInit;
  PIBIO_SENSOR_PIPELINE_CLEANUP_FN PipelineCleanup;
  PIBIO_SENSOR_ACTIVATE_FN Activate;
  PIBIO_SENSOR_DEACTIVATE_FN Deactivate;
  PIBIO_SENSOR_QUERY_EXTENDED_INFO_FN QueryExtendedInfo;
  PIBIO_SENSOR_QUERY_CALIBRATION_FORMATS_FN QueryCalibrationFormats;
  PIBIO_SENSOR_SET_CALIBRATION_FORMAT_FN SetCalibrationFormat;
  PIBIO_SENSOR_ACCEPT_CALIBRATION_DATA_FN AcceptCalibrationData;
  PIBIO_SENSOR_ASYNC_IMPORT_RAW_BUFFER_FN AsyncImportRawBuffer;
  PIBIO_SENSOR_ASYNC_IMPORT_SECURE_BUFFER_FN AsyncImportSecureBuffer;
  PIBIO_SENSOR_QUERY_PRIVATE_SENSOR_TYPE_FN QueryPrivateSensorType;
  PIBIO_SENSOR_CONNECT_SECURE_FN ConnectSecure;
  PIBIO_SENSOR_START_CAPTURE_EX_FN StartCaptureEx;
  PIBIO_SENSOR_START_NOTIFY_WAKE_FN StartNotifyWake;
  PIBIO_SENSOR_FINISH_NOTIFY_WAKE_FN FinishNotifyWake;
} WINBIO_SENSOR_INTERFACE, *PWINBIO_SENSOR_INTERFACE;

// Engine slots.
typedef HRESULT(WINAPI* PIBIO_ENGINE_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN)(PWINBIO_PIPELINE Pipeline,
                                                                PWINBIO_REGISTERED_FORMAT StandardFormat,
                                                                PWINBIO_UUID VendorFormat);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN)(PWINBIO_PIPELINE Pipeline,
                                                                 PSIZE_T IndexElementCount);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN)(PWINBIO_PIPELINE Pipeline, PSIZE_T AlgorithmCount,
                                                               PSIZE_T AlgorithmBufferSize, PUCHAR* AlgorithmBuffer);
typedef HRESULT(WINAPI* PIBIO_ENGINE_SET_HASH_ALGORITHM_FN)(PWINBIO_PIPELINE Pipeline, SIZE_T AlgorithmBufferSize,
                                                            PUCHAR AlgorithmBuffer);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN)(PWINBIO_PIPELINE Pipeline, PSIZE_T SampleHint);
// Takes the sample by pointer and size along with its purpose, and reports rejection details
// through RejectDetail.
typedef HRESULT(WINAPI* PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer,
                                                            SIZE_T SampleSize, WINBIO_BIR_PURPOSE Purpose,
                                                            PWINBIO_REJECT_DETAIL RejectDetail);
typedef HRESULT(WINAPI* PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_DATA_FLAGS Flags,
                                                            PWINBIO_BIR* SampleBuffer, PSIZE_T SampleSize);
// Verify takes SubFactor by value and reports through a Match pointer, while Identify below takes
// SubFactor as a pointer. Both hand back payload and hash buffers through PUCHAR* with PSIZE_T
// lengths.
typedef HRESULT(WINAPI* PIBIO_ENGINE_VERIFY_FEATURE_SET_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                            WINBIO_BIOMETRIC_SUBTYPE SubFactor, PBOOLEAN Match,
                                                            PUCHAR* PayloadBlob, PSIZE_T PayloadBlobSize,
                                                            PUCHAR* HashValue, PSIZE_T HashSize,
                                                            PWINBIO_REJECT_DETAIL RejectDetail);
typedef HRESULT(WINAPI* PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                              PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                              PUCHAR* PayloadBlob, PSIZE_T PayloadBlobSize,
                                                              PUCHAR* HashValue, PSIZE_T HashSize,
                                                              PWINBIO_REJECT_DETAIL RejectDetail);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CREATE_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_UPDATE_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline,
                                                           PWINBIO_REJECT_DETAIL RejectDetail);
typedef HRESULT(WINAPI* PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                               PWINBIO_REJECT_DETAIL RejectDetail);
typedef HRESULT(WINAPI* PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN)(PWINBIO_PIPELINE Pipeline, PUCHAR* HashValue,
                                                             PSIZE_T HashSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                             PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                             PBOOLEAN Duplicate);
// Takes the identity, a subfactor by value, and a caller payload with its size.
typedef HRESULT(WINAPI* PIBIO_ENGINE_COMMIT_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob,
                                                           SIZE_T PayloadBlobSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_DISCARD_ENROLLMENT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CONTROL_UNIT_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_ENGINE_NOTIFY_POWER_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
// Reserved_1 still needs this exact signature because it occupies slot 22 of the engine table.
typedef HRESULT(WINAPI* PIBIO_ENGINE_RESERVED_1_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
typedef HRESULT(WINAPI* PIBIO_ENGINE_PIPELINE_INIT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_PIPELINE_CLEANUP_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_ACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_DEACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_EXTENDED_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                             PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                                             SIZE_T EngineInfoSize);
// Hands back a count and a pointer to an array of WINBIO_PRESENCE. That type is incomplete here,
// so only its address is passed.
typedef HRESULT(WINAPI* PIBIO_ENGINE_IDENTIFY_ALL_FN)(PWINBIO_PIPELINE Pipeline, PSIZE_T PresenceCount,
                                                      PWINBIO_PRESENCE* PresenceArray);
typedef HRESULT(WINAPI* PIBIO_ENGINE_SET_ENROLLMENT_SELECTOR_FN)(PWINBIO_PIPELINE Pipeline,
                                                                 ULONGLONG SelectorValue);
typedef HRESULT(WINAPI* PIBIO_ENGINE_SET_ENROLLMENT_PARAMETERS_FN)(PWINBIO_PIPELINE Pipeline,
                                                                   PWINBIO_EXTENDED_ENROLLMENT_PARAMETERS Parameters);
// The status type is incomplete, so the caller's buffer is described only by its pointer and byte
// size.
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_EXTENDED_ENROLLMENT_STATUS_FN)(
    PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_ENROLLMENT_STATUS EnrollmentStatus, SIZE_T EnrollmentStatusSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_REFRESH_CACHE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_ENGINE_SELECT_CALIBRATION_FORMAT_FN)(PWINBIO_PIPELINE Pipeline,
                                                                   PWINBIO_UUID FormatArray, SIZE_T FormatCount,
                                                                   PWINBIO_UUID SelectedFormat,
                                                                   PSIZE_T MaxBufferSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_QUERY_CALIBRATION_DATA_FN)(PWINBIO_PIPELINE Pipeline,
                                                                PBOOLEAN DiscardAndRepeatCapture,
                                                                PUCHAR CalibrationBuffer,
                                                                PSIZE_T CalibrationBufferSize, SIZE_T MaxBufferSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_SET_ACCOUNT_POLICY_FN)(PWINBIO_PIPELINE Pipeline,
                                                            PWINBIO_ACCOUNT_POLICY PolicyItemArray,
                                                            SIZE_T PolicyItemCount);
// Key bytes come in by const pointer with their size. KeyIdentifier is a caller buffer with its
// capacity, and ResultSize is a separate SIZE_T pointer.
typedef HRESULT(WINAPI* PIBIO_ENGINE_CREATE_KEY_FN)(PWINBIO_PIPELINE Pipeline, const UCHAR* Key, SIZE_T KeySize,
                                                    PUCHAR KeyIdentifier, SIZE_T KeyIdentifierSize,
                                                    PSIZE_T ResultSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_IDENTIFY_FEATURE_SET_SECURE_FN)(
    PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize, const UCHAR* KeyIdentifier,
    SIZE_T KeyIdentifierSize, PWINBIO_IDENTITY Identity, PWINBIO_BIOMETRIC_SUBTYPE SubFactor,
    PWINBIO_REJECT_DETAIL RejectDetail, PUCHAR* Authorization, PSIZE_T AuthorizationSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_ACCEPT_PRIVATE_SENSOR_TYPE_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                                         const UCHAR* TypeInfoBufferAddress,
                                                                         SIZE_T TypeInfoBufferSize);
typedef HRESULT(WINAPI* PIBIO_ENGINE_CREATE_ENROLLMENT_AUTHENTICATED_FN)(PWINBIO_PIPELINE Pipeline, PUCHAR* Nonce,
                                                                         PSIZE_T NonceSize);
// The nonce goes in by const pointer with its size, and the authorization buffer comes back
// through PUCHAR* with a PSIZE_T length.
typedef HRESULT(WINAPI* PIBIO_ENGINE_IDENTIFY_FEATURE_SET_AUTHENTICATED_FN)(
    PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize, PWINBIO_IDENTITY Identity,
    PWINBIO_BIOMETRIC_SUBTYPE SubFactor, PWINBIO_REJECT_DETAIL RejectDetail, PUCHAR* Authorization,
    PSIZE_T AuthorizationSize);

// Same 32-byte header as the sensor table, then 41 slots, 32 + 41 * 8 = 360. AcceptSampleData is
// index 8 (offset 96), ControlUnitPrivileged index 20 (offset 192), and
// IdentifyFeatureSetAuthenticated index 40, the last (offset 352).
typedef struct _WINBIO_ENGINE_INTERFACE {
  WINBIO_ADAPTER_INTERFACE_VERSION Version;
  WINBIO_ADAPTER_TYPE Type;
  SIZE_T Size;
  GUID AdapterId;
  PIBIO_ENGINE_ATTACH_FN Attach;
  PIBIO_ENGINE_DETACH_FN Detach;
  PIBIO_ENGINE_CLEAR_CONTEXT_FN ClearContext;
  PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN QueryPreferredFormat;
  PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN QueryIndexVectorSize;
  PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN QueryHashAlgorithms;
  PIBIO_ENGINE_SET_HASH_ALGORITHM_FN SetHashAlgorithm;
  PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN QuerySampleHint;
  PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN AcceptSampleData;
  PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN ExportEngineData;
  PIBIO_ENGINE_VERIFY_FEATURE_SET_FN VerifyFeatureSet;
  PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN IdentifyFeatureSet;
  PIBIO_ENGINE_CREATE_ENROLLMENT_FN CreateEnrollment;
  PIBIO_ENGINE_UPDATE_ENROLLMENT_FN UpdateEnrollment;
  PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN GetEnrollmentStatus;
  PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN GetEnrollmentHash;
  PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN CheckForDuplicate;
  PIBIO_ENGINE_COMMIT_ENROLLMENT_FN CommitEnrollment;
  PIBIO_ENGINE_DISCARD_ENROLLMENT_FN DiscardEnrollment;
  PIBIO_ENGINE_CONTROL_UNIT_FN ControlUnit;
  PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN ControlUnitPrivileged;
  PIBIO_ENGINE_NOTIFY_POWER_CHANGE_FN NotifyPowerChange;
  // This slot has to stay where it is; removing it would move PipelineInit and every later slot 8
  // bytes lower.
  PIBIO_ENGINE_RESERVED_1_FN Reserved_1;
  PIBIO_ENGINE_PIPELINE_INIT_FN PipelineInit;
  PIBIO_ENGINE_PIPELINE_CLEANUP_FN PipelineCleanup;
  PIBIO_ENGINE_ACTIVATE_FN Activate;
  PIBIO_ENGINE_DEACTIVATE_FN Deactivate;
  PIBIO_ENGINE_QUERY_EXTENDED_INFO_FN QueryExtendedInfo;
  PIBIO_ENGINE_IDENTIFY_ALL_FN IdentifyAll;
  PIBIO_ENGINE_SET_ENROLLMENT_SELECTOR_FN SetEnrollmentSelector;
  PIBIO_ENGINE_SET_ENROLLMENT_PARAMETERS_FN SetEnrollmentParameters;
  PIBIO_ENGINE_QUERY_EXTENDED_ENROLLMENT_STATUS_FN QueryExtendedEnrollmentStatus;
  PIBIO_ENGINE_REFRESH_CACHE_FN RefreshCache;
  PIBIO_ENGINE_SELECT_CALIBRATION_FORMAT_FN SelectCalibrationFormat;
  PIBIO_ENGINE_QUERY_CALIBRATION_DATA_FN QueryCalibrationData;
  PIBIO_ENGINE_SET_ACCOUNT_POLICY_FN SetAccountPolicy;
  PIBIO_ENGINE_CREATE_KEY_FN CreateKey;
  PIBIO_ENGINE_IDENTIFY_FEATURE_SET_SECURE_FN IdentifyFeatureSetSecure;
  PIBIO_ENGINE_ACCEPT_PRIVATE_SENSOR_TYPE_INFO_FN AcceptPrivateSensorTypeInfo;
  PIBIO_ENGINE_CREATE_ENROLLMENT_AUTHENTICATED_FN CreateEnrollmentAuthenticated;
  PIBIO_ENGINE_IDENTIFY_FEATURE_SET_AUTHENTICATED_FN IdentifyFeatureSetAuthenticated;
} WINBIO_ENGINE_INTERFACE, *PWINBIO_ENGINE_INTERFACE;

// Storage slots.
typedef HRESULT(WINAPI* PIBIO_STORAGE_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
// Database slots name the database by UUID and pass a file path and a connect string as wide
// strings. Creation also takes the factor, the format, an index element count and an initial size.
typedef HRESULT(WINAPI* PIBIO_STORAGE_CREATE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                          WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format,
                                                          LPCWSTR FilePath, LPCWSTR ConnectString,
                                                          SIZE_T IndexElementCount, SIZE_T InitialSize);
typedef HRESULT(WINAPI* PIBIO_STORAGE_ERASE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                         LPCWSTR FilePath, LPCWSTR ConnectString);
typedef HRESULT(WINAPI* PIBIO_STORAGE_OPEN_DATABASE_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                                        LPCWSTR FilePath, LPCWSTR ConnectString);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CLOSE_DATABASE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_DATA_FORMAT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID Format,
                                                          PWINBIO_VERSION Version);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_DATABASE_SIZE_FN)(PWINBIO_PIPELINE Pipeline, PSIZE_T AvailableRecordCount,
                                                            PSIZE_T TotalRecordCount);
typedef HRESULT(WINAPI* PIBIO_STORAGE_ADD_RECORD_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DELETE_RECORD_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                        WINBIO_BIOMETRIC_SUBTYPE SubFactor);
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_BY_SUBJECT_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor);
// Takes the subfactor plus a ULONG index vector with its element count, the same pairing
// WINBIO_STORAGE_RECORD stores.
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_BY_CONTENT_FN)(PWINBIO_PIPELINE Pipeline,
                                                           WINBIO_BIOMETRIC_SUBTYPE SubFactor, ULONG IndexVector[],
                                                           SIZE_T IndexElementCount);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_RECORD_COUNT_FN)(PWINBIO_PIPELINE Pipeline, PSIZE_T RecordCount);
// FirstRecord and NextRecord take only the pipeline, so any position they move between calls has
// to live in state reachable from it. GetCurrentRecord takes a caller record to fill.
typedef HRESULT(WINAPI* PIBIO_STORAGE_FIRST_RECORD_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_NEXT_RECORD_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_GET_CURRENT_RECORD_FN)(PWINBIO_PIPELINE Pipeline,
                                                             PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CONTROL_UNIT_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_STORAGE_CONTROL_UNIT_PRIVILEGED_FN)(KVA_WINBIO_CONTROL_UNIT_ARGS);
typedef HRESULT(WINAPI* PIBIO_STORAGE_NOTIFY_POWER_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
typedef HRESULT(WINAPI* PIBIO_STORAGE_PIPELINE_INIT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_PIPELINE_CLEANUP_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_ACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_DEACTIVATE_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT(WINAPI* PIBIO_STORAGE_QUERY_EXTENDED_INFO_FN)(PWINBIO_PIPELINE Pipeline,
                                                              PWINBIO_EXTENDED_STORAGE_INFO StorageInfo,
                                                              SIZE_T StorageInfoSize);
typedef HRESULT(WINAPI* PIBIO_STORAGE_NOTIFY_DATABASE_CHANGE_FN)(PWINBIO_PIPELINE Pipeline, BOOLEAN RecordsAdded);
// Both reserved slots keep these signatures because they occupy indexes 26 and 27 of the storage
// table.
typedef HRESULT(WINAPI* PIBIO_STORAGE_RESERVED_1_FN)(PWINBIO_PIPELINE Pipeline, PULONGLONG Reserved1,
                                                     PULONGLONG Reserved2);
typedef HRESULT(WINAPI* PIBIO_STORAGE_RESERVED_2_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
// The begin step takes identity, subfactor and a record; the commit step takes a record alone.
typedef HRESULT(WINAPI* PIBIO_STORAGE_UPDATE_RECORD_BEGIN_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                                              WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                              PWINBIO_STORAGE_RECORD RecordContents);
typedef HRESULT(WINAPI* PIBIO_STORAGE_UPDATE_RECORD_COMMIT_FN)(PWINBIO_PIPELINE Pipeline,
                                                               PWINBIO_STORAGE_RECORD RecordContents);

// 30 slots after the 32-byte header, 32 + 30 * 8 = 272. ControlUnitPrivileged is index 18 (offset
// 176) and UpdateRecordCommit index 29, the last (offset 264).
typedef struct _WINBIO_STORAGE_INTERFACE {
  WINBIO_ADAPTER_INTERFACE_VERSION Version;
  WINBIO_ADAPTER_TYPE Type;
  SIZE_T Size;
  GUID AdapterId;
  PIBIO_STORAGE_ATTACH_FN Attach;
  PIBIO_STORAGE_DETACH_FN Detach;
  PIBIO_STORAGE_CLEAR_CONTEXT_FN ClearContext;
  PIBIO_STORAGE_CREATE_DATABASE_FN CreateDatabase;
  PIBIO_STORAGE_ERASE_DATABASE_FN EraseDatabase;
  PIBIO_STORAGE_OPEN_DATABASE_FN OpenDatabase;
  PIBIO_STORAGE_CLOSE_DATABASE_FN CloseDatabase;
  PIBIO_STORAGE_GET_DATA_FORMAT_FN GetDataFormat;
  PIBIO_STORAGE_GET_DATABASE_SIZE_FN GetDatabaseSize;
  PIBIO_STORAGE_ADD_RECORD_FN AddRecord;
  PIBIO_STORAGE_DELETE_RECORD_FN DeleteRecord;
  PIBIO_STORAGE_QUERY_BY_SUBJECT_FN QueryBySubject;
  PIBIO_STORAGE_QUERY_BY_CONTENT_FN QueryByContent;
  PIBIO_STORAGE_GET_RECORD_COUNT_FN GetRecordCount;
  PIBIO_STORAGE_FIRST_RECORD_FN FirstRecord;
  PIBIO_STORAGE_NEXT_RECORD_FN NextRecord;
  PIBIO_STORAGE_GET_CURRENT_RECORD_FN GetCurrentRecord;
  PIBIO_STORAGE_CONTROL_UNIT_FN ControlUnit;
  PIBIO_STORAGE_CONTROL_UNIT_PRIVILEGED_FN ControlUnitPrivileged;
  PIBIO_STORAGE_NOTIFY_POWER_CHANGE_FN NotifyPowerChange;
  PIBIO_STORAGE_PIPELINE_INIT_FN PipelineInit;
  PIBIO_STORAGE_PIPELINE_CLEANUP_FN PipelineCleanup;
  PIBIO_STORAGE_ACTIVATE_FN Activate;
  PIBIO_STORAGE_DEACTIVATE_FN Deactivate;
  PIBIO_STORAGE_QUERY_EXTENDED_INFO_FN QueryExtendedInfo;
  PIBIO_STORAGE_NOTIFY_DATABASE_CHANGE_FN NotifyDatabaseChange;
  PIBIO_STORAGE_RESERVED_1_FN Reserved1;
  PIBIO_STORAGE_RESERVED_2_FN Reserved2;
  PIBIO_STORAGE_UPDATE_RECORD_BEGIN_FN UpdateRecordBegin;
  PIBIO_STORAGE_UPDATE_RECORD_COMMIT_FN UpdateRecordCommit;
} WINBIO_STORAGE_INTERFACE, *PWINBIO_STORAGE_INTERFACE;

#undef KVA_WINBIO_CONTROL_UNIT_ARGS

// The header is 32 bytes; each slot one function pointer.
static_assert(offsetof(WINBIO_SENSOR_INTERFACE, Type) == 4 && offsetof(WINBIO_SENSOR_INTERFACE, Size) == 8);
// AdapterId is a 16-byte GUID spanning 16 to 32, so the first slot, Attach, starts at 32.
static_assert(offsetof(WINBIO_SENSOR_INTERFACE, AdapterId) == 16 && offsetof(WINBIO_SENSOR_INTERFACE, Attach) == 32);
// StartCapture is sensor index 8: 32 + 8 * 8 = 96.
static_assert(sizeof(WINBIO_SENSOR_INTERFACE) == 280 && offsetof(WINBIO_SENSOR_INTERFACE, StartCapture) == 32 + 8 * 8);
// ConnectSecure is index 27: 32 + 216 = 248, which leaves three slots to reach 280.
static_assert(offsetof(WINBIO_SENSOR_INTERFACE, ConnectSecure) == 32 + 27 * 8);
static_assert(sizeof(WINBIO_ENGINE_INTERFACE) == 360 && offsetof(WINBIO_ENGINE_INTERFACE, AcceptSampleData) == 32 + 8 * 8);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, ControlUnitPrivileged) == 32 + 20 * 8);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, IdentifyFeatureSetAuthenticated) == 32 + 40 * 8);
static_assert(sizeof(WINBIO_STORAGE_INTERFACE) == 272 && offsetof(WINBIO_STORAGE_INTERFACE, ControlUnitPrivileged) == 32 + 18 * 8);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, UpdateRecordCommit) == 32 + 29 * 8);

// The three exports of an adapter library.
typedef HRESULT(WINAPI* PWINBIO_QUERY_SENSOR_INTERFACE_FN)(PWINBIO_SENSOR_INTERFACE* SensorInterface);
// Each export reports one role's table by writing its address through the pointer argument.
typedef HRESULT(WINAPI* PWINBIO_QUERY_ENGINE_INTERFACE_FN)(PWINBIO_ENGINE_INTERFACE* EngineInterface);
typedef HRESULT(WINAPI* PWINBIO_QUERY_STORAGE_INTERFACE_FN)(PWINBIO_STORAGE_INTERFACE* StorageInterface);
