// The harness side of the win32 services: the state root that Windows paths map below, read-only
// marks, the SMBIOS table, the captured event log and console control injection.
#pragma once

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"
#include "wintypes.h"

namespace platform::test {

// ---- Files ----
// Which file a path named when it was opened: its device and inode, its size and its times of
// change, as the host's fstat gave them.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
  int64_t changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;

  static FileIdentity of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modifiedSeconds = st.st_mtim.tv_sec;
    id.modifiedNanoseconds = st.st_mtim.tv_nsec;
    id.changedSeconds = st.st_ctim.tv_sec;
    id.changedNanoseconds = st.st_ctim.tv_nsec;
    return id;
  }
};

class Files {
 public:
  // The directory below which Windows paths live (created when missing). Default: a temporary
  // directory made for the process on first use and removed when the process ends.
  bool setStateRoot(const std::string& directory);
  std::string stateRoot() const;
  // The host path a Windows path maps to; nothing when it does not map (relative, another root
  // form, climbing above the drive). Never reports a runtime check.
  std::optional<std::string> hostPath(const std::string& windowsPath) const;
  // The emulated read-only attribute of a Windows path.
  void setReadOnly(const std::string& windowsPath, bool readOnly);
  bool readOnly(const std::string& windowsPath) const;
  // Power cuts. What was written through a stream and never committed (_commit) is lost (the file
  // is left empty), and renames whose folder was never synced are undone (a replaced file comes
  // back). armPowerCut: the cut happens at the start of the next call of that name (for example
  // "_commit", "MoveFileExW", "_fsopen"), or of the `nth` call of that name from here; powerCut:
  // now. From the cut every file call fails (ERROR_NOT_READY, errno EIO) until powerOn.
  void armPowerCut(const std::string& call, uint64_t nth = 1);
  // Whether the power is off (a cut came and powerOn has not been called since).
  bool poweredOff() const;
  // The file that the first opening for reading of the host path `hostPath` found since
  // forgetReads(): nothing when none was opened. A caller that checked a file before handing its
  // path to the product tells from it whether the product read that very file.
  std::optional<FileIdentity> firstRead(const std::string& hostPath) const;
  // Every file an opening for reading of `hostPath` found since forgetReads(), in order (a file
  // found again by the next opening is listed once more only after another was found between).
  std::vector<FileIdentity> reads(const std::string& hostPath) const;
  // The files the product itself put at `hostPath` (a MoveFileExW onto it) since forgetReads(), as
  // each was right after its rename: a later read that finds one of them found the product's own.
  std::vector<FileIdentity> movedIn(const std::string& hostPath) const;
  void forgetReads();
  void powerCut();
  void powerOn();
};
Files& files();

// ---- SMBIOS ----
// One structure: the bytes of its formatted area after the 4-byte header (type, length, handle),
// then its strings (numbered from 1).
struct SmbiosStructure {
  BYTE type = 0;
  WORD handle = 0;
  std::vector<BYTE> formatted;
  std::vector<std::string> strings;
};
// A type-1 (system information) structure of SMBIOS 2.4 and later (27 bytes formatted): strings 1
// manufacturer, 2 product name, 3 version; `uuid` as stored in the table.
SmbiosStructure smbiosSystemInformation(const std::string& manufacturer, const std::string& product,
                                        const std::string& version, const std::array<BYTE, 16>& uuid);
// The type-127 end-of-table structure.
SmbiosStructure smbiosEndOfTable();
// Raw SMBIOS data: calling method 0, major, minor, DMI revision 0, u32 table length, then each
// structure (formatted area, strings, terminating NUL pair). Throws std::invalid_argument for a
// formatted area longer than a structure's length byte can say.
std::vector<BYTE> buildSmbiosTable(BYTE major, BYTE minor, const std::vector<SmbiosStructure>& structures);

class Smbios {
 public:
  // SMBIOS 3.3: one type-1 structure (manufacturer "Harness", product "Simulated PC", version
  // "1", UUID bytes 00 11 22 ... FF as stored) and the end-of-table structure.
  void reset();
  // Any bytes, returned as they are (inconsistent lengths and more than 64 KB included).
  void setRaw(std::vector<BYTE> bytes);
  void set(BYTE major, BYTE minor, const std::vector<SmbiosStructure>& structures);
  // GetSystemFirmwareTable then fails with ERROR_NOT_FOUND.
  void remove();
  std::optional<std::vector<BYTE>> raw() const;
};
Smbios& smbios();

// ---- Event log ----
struct EventLogRecord {
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::string> strings;  // exact bytes
  std::vector<BYTE> data;
  platform::core::Ticks time = 0;  // clock time of the report
};
class EventLog {
 public:
  std::vector<EventLogRecord> records() const;
  void clear();
  // Event sources registered and not yet deregistered.
  size_t openSources() const;
};
EventLog& eventLog();

// ---- Console control ----
class ConsoleControl {
 public:
  // Delivers a control event on a new thread and waits (clock-aware) until it has been handled.
  // Returns what each handler called answered, in call order (newest handler first, up to the
  // first TRUE); empty when no handler is registered.
  std::vector<BOOL> inject(DWORD ctrlType);
  size_t handlerCount() const;
};
ConsoleControl& consoleControl();

}  // namespace platform::test
