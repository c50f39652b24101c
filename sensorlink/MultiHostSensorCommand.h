// The command object for a sensor that keeps the templates of several host computers side by
// side (capability byte 0 bit 0). It finds this computer's host slot once, by the SMBIOS system
// UUID, and sends the slot (and the UUID) with the enrolment commits, the match, the secure match
// and the duplicate check, so that the sensor works on this host's templates only.
#pragma once

#include "SensorCommand.h"

class CMultiHostSensorCommand : public CSensorCommand {
 public:
  // Long template entries read to bind the host slot: HostSlotCapacity of them.
  static constexpr ULONG LongEntrySize = 52;

  explicit CMultiHostSensorCommand(CUsbTransport* transport);
  ~CMultiHostSensorCommand() override;

  // Reads the SMBIOS system UUID and the first HostSlotCapacity long entries: the first used entry
  // with this UUID gives the host slot; else the largest slot in use + 1 (255 wraps to 0), or 0
  // when no entry is used. STATUS_UNSUCCESSFUL without a UUID or without memory for the table,
  // the read's status when it fails; the slot bound before stays in place on every failure.
  NTSTATUS BindHostSlot() override;
  // 0x0A85 and 0x2185 carry 49 bytes: the identity, the host slot, the host UUID.
  NTSTATUS SecureEnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                              ULONG* extendedError) override;
  // 0x0C45 carries the host slot in byte 2.
  NTSTATUS SecureMatch(const UCHAR* nonce, ULONG nonceLength, UCHAR* reply, ULONG replyLength,
                       ULONG* extendedError) override;
  NTSTATUS EnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength, ULONG* extendedError) override;
  // 0x2245 carries the host slot in byte 2.
  NTSTATUS Match(UCHAR* reply, ULONG replyLength, ULONG* extendedError) override;
  // 0x1045 carries the secure flag in byte 2 and the host slot in byte 3.
  NTSTATUS CheckDuplicate(UCHAR secureFlag, UCHAR* reply, ULONG replyLength, ULONG* extendedError) override;
};
