// Firmware images the driver can put into the sensor, and the registry list of sensors that had
// the module flash sequence.
#pragma once

#include <windows.h>
#include <wdf.h>

// A firmware image: the bytes the download sends, and the fields the driver reads from them.
class CFwImage {
 public:
  CFwImage() = default;
  ~CFwImage() { Free(); }
  CFwImage(const CFwImage&) = delete;
  CFwImage& operator=(const CFwImage&) = delete;

  bool Allocate(ULONG size);
  void Free();
  // The whole file at Path, read in one pass: false when it cannot be opened or read whole, or is
  // empty.
  bool LoadFromFile();
  bool LoadFromResource(ULONG resourceId);
  // The whole image written to the file at Path (created or truncated): false when it cannot be.
  bool WriteToFile() const;
  void ReadVersion();
  USHORT DeviceCode() const { return Field(518); }
  USHORT VendorId() const { return Field(520); }
  USHORT ProductId() const { return Field(522); }

  const char* Path = nullptr;
  PUCHAR Data = nullptr;
  ULONG Size = 0;
  UCHAR Version[4] = {};  // i0..i3, i3 the most significant

  // The resource check reads the fields at 518..523: shorter images are not considered.
  static constexpr ULONG kMinimumCheckedSize = 524;

 private:
  USHORT Field(ULONG offset) const {
    return offset + 2 <= Size ? static_cast<USHORT>(Data[offset] | (Data[offset + 1] << 8)) : 0;
  }
};

// Sensors (by their 32-byte unique id) that had the one-time module flash sequence.
bool DriverStateContains(WDFDRIVER driver, const UCHAR* sensorId);
NTSTATUS DriverStateAdd(WDFDRIVER driver, const UCHAR* sensorId);
