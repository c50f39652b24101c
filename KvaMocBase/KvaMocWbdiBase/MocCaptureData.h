// The record a finished capture returns for IOCTL_BIOMETRIC_CAPTURE_DATA: the capture-data payload
// and a biometric information record that carries no image and no template (the finger data stays
// on the sensor), followed by the sensor's capture status byte. The driver writes it; the adapter
// reads the record's size, its standard-data offset and the status byte.
#pragma once

#include "winbio_types.h"

#pragma pack(push, 1)
struct MocCaptureData {
  ULONG PayloadSize;                  // MocCapturePayloadSize
  HRESULT WinBioHresult;              // 0
  WINBIO_SENSOR_STATUS SensorStatus;  // WINBIO_SENSOR_ACCEPT
  WINBIO_REJECT_DETAIL RejectDetail;  // 0
  ULONG CaptureDataSize;              // the information record that follows: 136
  // The information record: its block table (offsets from the start of Bir), the header block
  // and the standard data block.
  WINBIO_BIR Bir;
  WINBIO_BIR_HEADER BirHeader;
  UCHAR StandardData[56];
  UCHAR CaptureStatus;  // the sensor's capture state of the finishing poll, right after the record
  UCHAR Reserved[4];
};
#pragma pack(pop)

// The payload size the record announces (a fixed value, not the record's length).
constexpr ULONG MocCapturePayloadSize = 160;
// Where the blocks of the information record lie, from its start.
constexpr ULONG MocCaptureBirSize =
    sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER) + sizeof(MocCaptureData::StandardData);
constexpr ULONG MocCaptureHeaderOffset = sizeof(WINBIO_BIR);
constexpr ULONG MocCaptureStandardDataOffset = sizeof(WINBIO_BIR) + sizeof(WINBIO_BIR_HEADER);
// The one non-zero word of the standard data block (little-endian 16 bits) and its value.
constexpr ULONG MocCaptureStandardWordOffset = 34;
constexpr USHORT MocCaptureStandardWord = 8;

static_assert(sizeof(MocCaptureData) == 161);
static_assert(offsetof(MocCaptureData, WinBioHresult) == 4 && offsetof(MocCaptureData, SensorStatus) == 8);
static_assert(offsetof(MocCaptureData, RejectDetail) == 12 && offsetof(MocCaptureData, CaptureDataSize) == 16);
static_assert(offsetof(MocCaptureData, Bir) == 20 && offsetof(MocCaptureData, BirHeader) == 52);
static_assert(offsetof(MocCaptureData, BirHeader) + offsetof(WINBIO_BIR_HEADER, DataFlags) == 56);
static_assert(offsetof(MocCaptureData, BirHeader) + offsetof(WINBIO_BIR_HEADER, Purpose) == 65);
static_assert(offsetof(MocCaptureData, BirHeader) + offsetof(WINBIO_BIR_HEADER, BiometricDataFormat) == 92);
static_assert(offsetof(MocCaptureData, StandardData) == 100 && offsetof(MocCaptureData, CaptureStatus) == 156);
static_assert(MocCaptureBirSize == 136 && MocCaptureHeaderOffset == 32 && MocCaptureStandardDataOffset == 80);
static_assert(offsetof(MocCaptureData, Bir) + MocCaptureStandardDataOffset == offsetof(MocCaptureData, StandardData));
static_assert(offsetof(MocCaptureData, StandardData) + MocCaptureStandardWordOffset == 134);

// The capture purposes the driver captures for and the engine takes samples of.
inline bool IsCapturePurpose(UCHAR purpose) {
  switch (purpose) {
    case WINBIO_PURPOSE_VERIFY:
    case WINBIO_PURPOSE_IDENTIFY:
    case WINBIO_PURPOSE_ENROLL:
    case WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION:
    case WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION:
    case WINBIO_PURPOSE_AUDIT:
      return true;
    default:
      return false;
  }
}
