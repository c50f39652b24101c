// The published sensor requests the device object answers from what PrepareHardware stored:
// attributes, reset, calibration and status. None of them talks to the sensor.
#include "BioDev.h"
#include "Trace.h"
#include "winbio_types.h"

namespace {

constexpr char16_t kModelName[] = u"Zurarevozizur Avi Rovaza Zivodi";
constexpr char16_t kSerialNumber[] = u"201801010001";

template <size_t N>
void CopyText(WCHAR (&destination)[256], const char16_t (&text)[N]) {
  static_assert(N <= 256);
  std::memcpy(destination, text, N * sizeof(WCHAR));
}

}  // namespace

// The size rule every published payload shares. Returns the zeroed payload to fill, or null when
// the request was completed here (no room for the payload).
PVOID CBioDev::BeginPublishedPayload(WDFREQUEST request, ULONG payloadSize, const char* what) {
  PVOID input = nullptr;
  size_t inputLength = 0;
  PVOID output = nullptr;
  size_t outputLength = 0;
  GetRequestBuffers(request, &input, &inputLength, &output, &outputLength);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s %s: output %p, %zu bytes", SensorIdHashText, what, output,
              outputLength);
  if (output == nullptr || outputLength < sizeof(DWORD)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s %s: no room for the payload size", SensorIdHashText, what);
    WdfRequestComplete(request, E_INVALIDARG);
    return nullptr;
  }
  if (outputLength < payloadSize) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%s %s needs %u bytes", SensorIdHashText, what, payloadSize);
    *static_cast<DWORD*>(output) = payloadSize;
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(DWORD));
    return nullptr;
  }
  std::memset(output, 0, outputLength);
  return output;
}

void CBioDev::HandleGetAttributes(WDFREQUEST request) {
  auto* a = static_cast<PWINBIO_SENSOR_ATTRIBUTES>(
      BeginPublishedPayload(request, sizeof(WINBIO_SENSOR_ATTRIBUTES), "attributes"));
  if (a == nullptr) return;
  a->PayloadSize = sizeof(WINBIO_SENSOR_ATTRIBUTES);
  a->WinBioHresult = S_OK;
  a->WinBioVersion.MajorVersion = 1;
  a->WinBioVersion.MinorVersion = 0;
  a->SensorType = WINBIO_TYPE_FINGERPRINT;
  a->SensorSubType = CapSwipeSensor ? WINBIO_SENSOR_SUBTYPE_SWIPE : WINBIO_SENSOR_SUBTYPE_TOUCH;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "%s attributes: not operational %u", SensorIdHashText,
              NotOperational);
  a->Capabilities = NotOperational ? 0x11u : 0x311u;
  std::memcpy(a->ManufacturerName, ManufacturerName, sizeof(a->ManufacturerName));
  CopyText(a->ModelName, kModelName);
  CopyText(a->SerialNumber, kSerialNumber);
  a->FirmwareVersion.MajorVersion = FirmwareVersionBlock[3];
  a->FirmwareVersion.MinorVersion = FirmwareVersionBlock[2];
  a->SupportedFormatEntries = 1;
  a->SupportedFormat[0].Owner = WINBIO_ANSI_381_FORMAT_OWNER;
  a->SupportedFormat[0].Type = WINBIO_ANSI_381_FORMAT_TYPE;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(WINBIO_SENSOR_ATTRIBUTES));
}

void CBioDev::HandleReset(WDFREQUEST request) {
  auto* p = static_cast<PWINBIO_BLANK_PAYLOAD>(BeginPublishedPayload(request, sizeof(WINBIO_BLANK_PAYLOAD), "reset"));
  if (p == nullptr) return;
  p->PayloadSize = sizeof(WINBIO_BLANK_PAYLOAD);
  p->WinBioHresult = S_OK;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(WINBIO_BLANK_PAYLOAD));
}

void CBioDev::HandleCalibrate(WDFREQUEST request) {
  auto* p = static_cast<PWINBIO_CALIBRATION_INFO>(
      BeginPublishedPayload(request, sizeof(WINBIO_CALIBRATION_INFO), "calibrate"));
  if (p == nullptr) return;
  p->PayloadSize = sizeof(WINBIO_CALIBRATION_INFO);
  p->WinBioHresult = S_OK;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(WINBIO_CALIBRATION_INFO));
}

void CBioDev::HandleGetSensorStatus(WDFREQUEST request) {
  auto* p = static_cast<PWINBIO_DIAGNOSTICS>(BeginPublishedPayload(request, sizeof(WINBIO_DIAGNOSTICS), "status"));
  if (p == nullptr) return;
  p->PayloadSize = sizeof(WINBIO_DIAGNOSTICS);
  p->WinBioHresult = S_OK;
  p->SensorStatus = WINBIO_SENSOR_READY;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(WINBIO_DIAGNOSTICS));
}
