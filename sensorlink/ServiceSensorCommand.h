// The command object of the service link: the sensor command set plus the maintenance commands
// (information blocks, identity, parameters, operating mode and sensor modes) and the flash
// maintenance of particular sensor modules: a sector erase range and a register-level flash
// sequence around a marker in device memory.
#pragma once

#include "SensorCommand.h"

class CServiceSensorCommand : public CSensorCommand {
 public:
  static constexpr ULONG InfoBlockSize = 8;
  static constexpr ULONG MarkerAddress = 0x20034000;

  explicit CServiceSensorCommand(CUsbTransport* transport);
  ~CServiceSensorCommand() override;

  // 0x0640 into `buffer` (exactly InfoBlockSize bytes); a failed, short or refused read gets one
  // vendor request, whose status is the result: the whole block, or zeros in `buffer`.
  // STATUS_INVALID_PARAMETER with nothing sent for a null buffer or another length.
  NTSTATUS ReadInfoBlock(UCHAR block, UCHAR* buffer, ULONG length);
  // NTSTATUS plus ExtendedError, as every member of the command set.
  NTSTATUS ReadSensorId(UCHAR* buffer, ULONG length, ULONG* extendedError);
  NTSTATUS ReadSensorParameters(UCHAR* parameters, ULONG* extendedError);  // 2 bytes, zeroed first
  NTSTATUS ReadOperatingMode(UCHAR* mode, ULONG* extendedError);
  NTSTATUS InitializeSensor(UCHAR parameter, ULONG* extendedError);
  NTSTATUS SetSensorMode(UCHAR mode, ULONG* extendedError);
  NTSTATUS NotifyDisplayState(UCHAR state, ULONG* extendedError);
  NTSTATUS Deactivate(ULONG* extendedError);
  NTSTATUS ReportMatchSuccess(ULONG* extendedError);

  // 0x0500 for every 4 KB sector from 0xEB000 to 0x1F8000; a failed or refused sector gets one
  // vendor erase. 0, or the status of the vendor erase that failed (the range stops there).
  NTSTATUS EraseFlashRange();
  // Saves the two bytes at MarkerAddress and writes the marker 1C 02 there.
  NTSTATUS SetFlashMarker();
  // While the marker is still in place: programs the flash controller and polls it (1000 x 10 ms),
  // aborting it on an error, a failed read or no end. Writes the saved bytes back on every path.
  // STATUS_UNSUCCESSFUL without a marker saved before, with nothing sent.
  NTSTATUS RunFlashSequence();

  // The bytes found at MarkerAddress by the last SetFlashMarker.
  UCHAR SavedMarker[2] = {};

 private:
  NTSTATUS ReadMemory(ULONG address, UCHAR* buffer, USHORT count);
  NTSTATUS WriteMemory(ULONG address, const UCHAR* buffer, USHORT count);
  NTSTATUS WriteRegister(ULONG address, ULONG value);
  void RestoreMarker();

  bool MarkerSaved = false;  // SavedMarker holds what the device had
};
