// The sensor adapter: every slot of the sensor interface table.
#pragma once

#include <windows.h>

#include "DeviceClient.h"
#include "SensorIdHash.h"
#include "winbio_adapter.h"

// One per pipeline, zero-filled from the process heap by SensorAttach and freed by SensorDetach.
// CancelRequested and CaptureOutstanding are read and written atomically: Cancel comes from
// another thread than the capture slots, and so may the control units.
struct _WINIBIO_SENSOR_CONTEXT {
  CSensorDeviceClient* DeviceClient;
  UCHAR CapturePurpose;
  ULONG CapacityCheckPending;  // the next completed enrolment capture asks for a free slot
  ULONG CaptureComplete;
  UCHAR LastCaptureStatus;  // 255 until a capture completed
  WINBIO_SENSOR_ATTRIBUTES SensorAttributes;  // read at the first capture
  ULONG SensorAttributesSize;
  PUCHAR CaptureBuffer;  // general-purpose allocator: receives the capture record
  ULONG CaptureBufferSize;
  WINBIO_REGISTERED_FORMAT CaptureFormat;  // {0, 0} until the first capture chose it
  GUID VendorFormat;
  UCHAR SensorIdHash[SensorIdHashSize];
  char TracePrefix[TracePrefixSize];
  ULONG CancelRequested;
  OVERLAPPED Overlapped;  // of the capture request alone; its event is made by attach
  // A capture request was sent with Overlapped and not yet waited for: the driver may still write
  // into CaptureBuffer and the OVERLAPPED is still in use.
  ULONG CaptureOutstanding;
};

// Attach and device state.
HRESULT WINAPI SensorAttach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorDetach(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorQueryStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status);
HRESULT WINAPI SensorReset(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorSetMode(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode);
HRESULT WINAPI SensorSetIndicatorStatus(PWINBIO_PIPELINE Pipeline, WINBIO_INDICATOR_STATUS IndicatorStatus);

// Capture.
HRESULT WINAPI SensorStartCapture(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, LPOVERLAPPED* Overlapped);
HRESULT WINAPI SensorFinishCapture(PWINBIO_PIPELINE Pipeline, PWINBIO_REJECT_DETAIL RejectDetail);
HRESULT WINAPI SensorExportSensorData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer, PSIZE_T SampleSize);
HRESULT WINAPI SensorCancel(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorPushDataToEngine(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                      WINBIO_BIR_DATA_FLAGS Flags, PWINBIO_REJECT_DETAIL RejectDetail);

// Secure connection.
HRESULT WINAPI SensorConnectSecure(PWINBIO_PIPELINE Pipeline, const WINBIO_SECURE_CONNECTION_PARAMS* ConnectionParams,
                                   PWINBIO_SECURE_CONNECTION_DATA* ConnectionData);

// Control units, power, activation and extended information.
HRESULT WINAPI SensorControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI SensorControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           PSIZE_T ReceiveDataSize, PULONG OperationStatus);
HRESULT WINAPI SensorNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
HRESULT WINAPI SensorPipelineInit(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorPipelineCleanup(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorActivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorDeactivate(PWINBIO_PIPELINE Pipeline);
HRESULT WINAPI SensorQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_SENSOR_INFO SensorInfo,
                                       SIZE_T SensorInfoSize);

// Slots the sensor adapter does not implement.
HRESULT WINAPI SensorGetIndicatorStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_INDICATOR_STATUS IndicatorStatus);
HRESULT WINAPI SensorQueryCalibrationFormats(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatArray,
                                             SIZE_T FormatArraySize, PSIZE_T FormatCount);
HRESULT WINAPI SensorSetCalibrationFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID Format);
HRESULT WINAPI SensorAcceptCalibrationData(PWINBIO_PIPELINE Pipeline, PUCHAR CalibrationBuffer,
                                           SIZE_T CalibrationBufferSize);
HRESULT WINAPI SensorAsyncImportRawBuffer(PWINBIO_PIPELINE Pipeline, PUCHAR RawBufferAddress, SIZE_T RawBufferSize,
                                          PUCHAR* ResultBufferAddress, PSIZE_T ResultBufferSize);
HRESULT WINAPI SensorAsyncImportSecureBuffer(PWINBIO_PIPELINE Pipeline, GUID SecureBufferIdentifier,
                                             PUCHAR MetadataBufferAddress, SIZE_T MetadataBufferSize,
                                             PUCHAR* ResultBufferAddress, PSIZE_T ResultBufferSize);
HRESULT WINAPI SensorQueryPrivateSensorType(PWINBIO_PIPELINE Pipeline, PUCHAR TypeInfoBufferAddress,
                                            SIZE_T TypeInfoBufferSize, PSIZE_T TypeInfoDataSize);
HRESULT WINAPI SensorStartCaptureEx(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, const VOID* Nonce,
                                    SIZE_T NonceSize, UCHAR Flags, LPOVERLAPPED* Overlapped);
HRESULT WINAPI SensorStartNotifyWake(PWINBIO_PIPELINE Pipeline, LPOVERLAPPED* Overlapped);
HRESULT WINAPI SensorFinishNotifyWake(PWINBIO_PIPELINE Pipeline, PULONG Reason);
