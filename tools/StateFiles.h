// The state directory's files, for one run at a time: the lock that keeps a second run out until
// the first has saved, and whole-file replacement so that a file is never seen half written.
#pragma once

#include <string>
#include <vector>

// An exclusive lock on a state directory, held from before any state is read until the object is
// destroyed (the process's end included). A second run waits for the first, saying so on stderr
// when the wait is longer than a moment.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Creates `directory` when missing and takes its lock. False with a reason when it cannot.
  bool take(const std::string& directory, const std::string& program, std::string& error);

 private:
  int fd_ = -1;
};

// Writes `text` to a temporary file beside `file`, flushes it to the disk and puts it in the
// file's place, so that the file holds either the old text or the new, whole. The temporary is
// made new, without following a link: whatever had its name (a link, an empty folder, an earlier
// temporary) is removed first. False with a reason.
bool WriteFileWhole(const std::string& file, const std::string& text, std::string& error);
// Puts `temporary` (written already, beside `file`) in `file`'s place the same way: flushed to the
// disk, renamed over the file, and the directory flushed. The temporary is removed on failure.
bool ReplaceFileWith(const std::string& temporary, const std::string& file, std::string& error);
// False with a reason naming it when a link stands at `path` or at any folder between `base` and
// it (`base` itself, the user's choice, may be one): what the state directory holds is written
// there and nowhere else, never through a link below it. Missing parts are no links (they are
// made as folders).
bool NoLinkBelow(const std::string& base, const std::string& path, std::string& error);
// Flushes the folder `folder` (its entries: a file made, renamed or removed there) to the disk.
// False with a reason.
bool SyncFolder(const std::string& folder, std::string& error);
// Whether `path` is a regular file (links followed). False with a reason, in words, when it is a
// directory, anything else or cannot be looked at.
bool IsFile(const std::string& path, std::string& error);
// Whether the state file or folder `path` exists and may not be written. A file without any write
// permission is read-only, also for the superuser.
bool IsReadOnly(const std::string& path);
// The file's whole text. False with a reason when it is not a regular file or cannot be read.
bool ReadFileWhole(const std::string& file, std::string& text, std::string& error);
// "could not <verb> <file>: <the cause in words>"
std::string FileError(const char* verb, const std::string& file, int error);
// The cause of a failed file call in words: "no space is left on the file system", "it is not
// writable", "an I/O error", else the C library's text.
std::string CauseOf(int error);
// Why `bytes` bytes cannot be written to a new file in `folder` (made under a name of its own,
// exclusively, flushed to the disk, then removed), in words; empty when they can. Used to tell
// why the stack could not write a file.
std::string WriteProbe(const std::string& folder, size_t bytes);
// Removes what a run that was killed or failed while saving left in `folder`, or what was put in
// its way: at the names of the temporaries ("<name>.new") of the state files it names, a write
// probe's files, the stand-in's ".replaced-N" links and, with `anyTemporary`, every "*.new" name
// and the main template database's kept file ("<main database file>.kpt", no other name) there,
// whatever is found (a file, a link of any kind, an empty folder) is removed; links are
// never followed. A folder that holds something is left alone: it may be anyone's.
void RemoveLeftovers(const std::string& folder, const std::vector<std::string>& files, bool anyTemporary = false);
// What RemoveLeftovers left at those names (a folder that holds files, or anything that could not
// be removed), named in words: a save through that name would fail. Empty when nothing is there.
std::string LeftoverInTheWay(const std::string& folder, const std::vector<std::string>& files,
                             bool anyTemporary = false);

// `text` with every byte outside printable ASCII written as \xNN, so that
// what a state file holds cannot drive the terminal it is shown on.
std::string Printable(const std::string& text);

// A test hook: with KVAMOC_TEST_KILL_AFTER_SAVES=N in the environment, the run kills itself
// (SIGKILL) right after its Nth durable save, so that a test can stop it between any two saves.
// Each save of a state file calls it, and the verbs call it once the stack has saved what it
// reports (the database with it).
void NoteSaved();
