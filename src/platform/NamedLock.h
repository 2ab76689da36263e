#pragma once
// A named lock that excludes other threads of this process and other processes of this
// user: a process-wide mutex per name plus flock() on a lock file in the Brisko folder, which
// stands only while the lock is held (and is made only in the folder this process holds).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
namespace fs = std::filesystem;

class NamedLock {
 public:
  explicit NamedLock(std::string name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void Enter();  // waits until free
  bool TryEnter();
  void Leave();
  bool Held() const { return m_held; }
  const std::string& Name() const { return m_name; }

 private:
  bool LockFile(bool wait);

  std::string m_name;
  struct Slot* m_slot;
  int m_folderFd = -1;  // the folder of the lock file, while m_fd is open
  int m_fd = -1;
  bool m_held = false;
};

// A lock that this process holds until it ends, on a data folder: flock() on the file
// kProcessLockFile in it, opened for reading and writing (made when missing, never removed),
// which network file systems lock as well, and on the folder itself, opened read-only, which
// holds where the folder is read-only. Either is enough; two processes meet on whichever both
// can take, however each names the folder (other spellings, links), and the system lets go
// when the process ends.
struct ProcessLock {
  static constexpr const char* kProcessLockFile = "brisko.lock";
  enum class State { Taken, HeldElsewhere, Unavailable };
  // Unavailable: neither the file nor the folder can be locked, or the run's mark cannot be made
  // beside it (RecordsFolder), where a start finds it once the folder is moved away; `why` says
  // why. Taken again
  // on another folder (one that took the place of the first), the first is let go; taken again
  // on the folder held, only its lock file is taken again where it went (see Look).
  static State Take(const std::filesystem::path& folder, std::string& why);
  // What became of the folder taken, looked at now. A lock file deleted or replaced is made and
  // taken again here: it is the folder's lock, not its identity. Only where the lock file was
  // the one lock that held (a network file system) and another process took the new one first
  // is the lock lost.
  enum class Look {
    Held,            // the folder at the path is the one locked, and still locked (or none was taken)
    LockFileTaken,   // the same folder, but another process holds its lock file now
    Replaced,        // another folder stands at the path
    Gone,            // nothing stands at the path (moved away or deleted)
  };
  static Look LookAtFolder();
  // LookAtFolder() == Look::Held.
  static bool StillLocked();
  // Whether another process holds the lock of the folder at `folder` now (its lock file or the
  // folder itself), looked at without making or writing anything there. The look takes each lock
  // for an instant when it is free.
  static bool HeldByAnother(const std::filesystem::path& folder);
  // Whether no folder stands at `folder` while another process runs on the one that stood there
  // (moved away or deleted since): `why` then says so, for the user, and Take answers
  // HeldElsewhere. A path spelled through a bind mount is another path here.
  static bool RunsElsewhere(const std::filesystem::path& folder, std::string& why);
  // Makes the data folder (readable by the user alone) unless this process, or another that
  // runs, has taken the lock of a folder by that path: a running copy never makes the folder it
  // lost, it waits for one put back, and a second start does not make one in its place.
  static void MakeFolderUnlessRunning(const std::filesystem::path& folder);
};
// A folder opened to reach the files in it by their names: where `folder` is the path of the
// data folder this process holds, the held folder wherever it stands now (moved away too), so
// that nothing meant for it goes into a folder put in its place; else the folder at the path.
class OpenedFolder {
 public:
  explicit OpenedFolder(const std::filesystem::path& folder);
  ~OpenedFolder();
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;
  // For the *at calls; -1 when it could not be opened (Error says why: ENOENT when deleted).
  int Fd() const { return m_fd; }
  int Error() const { return m_error; }
  // Whether it is the folder this process holds.
  bool Held() const { return m_held; }
  // Whether both are the same folder (neither unopened).
  bool SameAs(const OpenedFolder& other) const;
  // A path that leads to `name` in this folder wherever it stands, for a library that takes
  // paths (SQLite), while this stays open.
  std::filesystem::path PathOf(const std::string& name) const;

 private:
  int m_fd = -1;
  int m_error = 0;
  bool m_held = false;
};

// The folder beside a data folder, "Brisko.records" in the folder that really holds it (its path's
// links and dots resolved), for what every copy of the program on that data folder must find
// whatever its environment: what each brisko.data sent, the marks of the runs on the folder and
// the copies held for it. RecordsFolder() is that of the data folder this process holds (as it
// was resolved when taken, wherever it went since), else of the one at the Preferences path;
// nullopt without a Preferences folder.
fs::path RecordsFolder(const fs::path& dataFolder);
std::optional<fs::path> RecordsFolder();

// This process as other processes tell it from any other that ran or runs: the boot, its id
// and its start time.
std::string ProcessToken();
// This process's id: a child made by a fork has another.
int64_t ProcessId();
// Whether the process a token names still runs; false for one of an earlier boot.
bool ProcessRuns(const std::string& token);

// Holds a named lock for a scope.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(std::string name) : m_lock(std::move(name)) { m_lock.Enter(); }
  ~NamedLockGuard() { m_lock.Leave(); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  NamedLock m_lock;
};

}  // namespace platform
