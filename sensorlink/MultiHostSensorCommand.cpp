/*
 * Binds this computer to one host slot of a multi-host sensor and sends that slot with the
 * enrolment commits, the match, the secure match and the duplicate check. BindHostSlot fills the
 * base-class fields HostUuid and HostSlot. The overrides pass HostSlot, and for commits also
 * HostUuid, to the base class's slot-taking forms. Until BindHostSlot succeeds, those calls send
 * whatever HostSlot already holds.
 */
#include "MultiHostSensorCommand.h"

#include <cstring>
#include <memory>
#include <new>

#include "HostIdentity.h"
#include "SensorLinkTrace.h"

namespace {

// Layout of one long template entry: byte 0 is the used flag, where only 1 counts as used.
constexpr size_t kUsedAt = 0;
constexpr UCHAR kUsed = 1;
// Byte 35 holds the entry's host slot, and bytes 36 to 51 hold that host's UUID.
constexpr size_t kHostSlotAt = 35;
constexpr size_t kHostUuidAt = 36;

}  // namespace

// The UUID must end exactly at the entry's end: 36 + 16 = 52.
static_assert(kHostUuidAt + HostUuidSize == CMultiHostSensorCommand::LongEntrySize);

CMultiHostSensorCommand::CMultiHostSensorCommand(CUsbTransport* transport) : CSensorCommand(transport) {}

CMultiHostSensorCommand::~CMultiHostSensorCommand() = default;

NTSTATUS CMultiHostSensorCommand::BindHostSlot() {
  static_assert(sizeof(HostUuid) == HostUuidSize);
  if (!ReadSmbiosSystemUuid(HostUuid)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "no SMBIOS system UUID: host slot stays 0x%02X", HostSlot);
    return STATUS_UNSUCCESSFUL;
  }
  // The array is zero-initialised by the trailing (). If the read fills fewer bytes than asked,
  // the rest still reads as unused entries, because their used byte is 0, not 1.
  const ULONG tableLength = static_cast<ULONG>(HostSlotCapacity) * LongEntrySize;
  std::unique_ptr<UCHAR[]> table(new (std::nothrow) UCHAR[tableLength]());
  if (!table) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "no memory for a template table of %u bytes", tableLength);
    return STATUS_UNSUCCESSFUL;
  }
  ULONG extendedError = 0;
  NTSTATUS status = ReadTemplateList(table.get(), tableLength, &extendedError);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SENSORLINK, "template table not read %!STATUS! (0x%08X): host slot stays 0x%02X",
                status, extendedError, HostSlot);
    return status;
  }

  // The first used entry of this host decides; else the slot after the largest one in use.
  bool anyUsed = false;
  bool found = false;
  UCHAR largest = 0;
  UCHAR slot = 0;
  // The loop stops at the first used entry carrying this UUID. Only entries of other hosts seen
  // before that point feed `largest`.
  for (ULONG i = 0; i < HostSlotCapacity && !found; ++i) {
    const UCHAR* entry = table.get() + i * LongEntrySize;
    if (entry[kUsedAt] != kUsed) continue;
    if (std::memcmp(entry + kHostUuidAt, HostUuid, HostUuidSize) == 0) {
      slot = entry[kHostSlotAt];
      found = true;
    } else {
      if (entry[kHostSlotAt] > largest) largest = entry[kHostSlotAt];
      anyUsed = true;
    }
  }
  // For example, other hosts in slots 0 and 2 give slot 3. A lone other host in slot 0 gives slot
  // 1, which is why anyUsed is kept apart from largest. Largest 255 wraps to 0 through the UCHAR
  // cast.
  if (!found) slot = anyUsed ? static_cast<UCHAR>(largest + 1) : 0;
  HostSlot = slot;
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_SENSORLINK, "host slot %u (%s)", HostSlot,
              found ? "this host's templates" : "first free");
  return STATUS_SUCCESS;
}

NTSTATUS CMultiHostSensorCommand::SecureEnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                                     ULONG* extendedError) {
  // Both commit forms send the 49-byte payload: the 32-byte identity, the slot byte and the
  // 16-byte UUID.
  return CommitIdentity(true, subfactor, identity, identityLength, true, extendedError);
}

NTSTATUS CMultiHostSensorCommand::SecureMatch(const UCHAR* nonce, ULONG nonceLength, UCHAR* reply, ULONG replyLength,
                                              ULONG* extendedError) {
  // The slot goes out as the first parameter byte of the result command.
  return SecureMatchOnSlot(HostSlot, nonce, nonceLength, reply, replyLength, extendedError);
}

NTSTATUS CMultiHostSensorCommand::EnrollCommit(UCHAR subfactor, const UCHAR* identity, ULONG identityLength,
                                               ULONG* extendedError) {
  return CommitIdentity(false, subfactor, identity, identityLength, true, extendedError);
}

NTSTATUS CMultiHostSensorCommand::Match(UCHAR* reply, ULONG replyLength, ULONG* extendedError) {
  // Same as the base form, but with this host's slot instead of 0.
  return MatchOnSlot(HostSlot, reply, replyLength, extendedError);
}

NTSTATUS CMultiHostSensorCommand::CheckDuplicate(UCHAR secureFlag, UCHAR* reply, ULONG replyLength,
                                                 ULONG* extendedError) {
  // The secure flag stays the first parameter byte, and the slot becomes the second.
  return CheckDuplicateOnSlot(secureFlag, HostSlot, reply, replyLength, extendedError);
}
