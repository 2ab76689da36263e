#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Folders.h"
#include "platform/Text.h"

namespace platform {

struct Slot {
  std::mutex mutex;
};

namespace {
Slot* SlotFor(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, Slot> slots;  // never erased, so pointers stay valid
  std::lock_guard<std::mutex> lock(guard);
  return &slots[name];
}

std::string SafeFileName(const std::string& name) {
  std::string s;
  for (char c : name) s.push_back((isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_');
  return "." + s + ".lock";
}

// The folder the lock files go in, opened for the caller: see LockFile. Defined with the
// one-copy lock below.
int LockFolder();

// Whether the open file is still the one named `file` in the folder open as `folder`.
bool StillAt(int fd, int folder, const std::string& file) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int FlockRetried(int fd, int operation) {
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}
}  // namespace

NamedLock::NamedLock(std::string name) : m_name(std::move(name)), m_slot(SlotFor(m_name)) {}

NamedLock::~NamedLock() {
  if (m_held) Leave();
}

// The lock file stands in the data folder this process holds, made and removed through the
// folder it opened, so that nothing is made in (nor removed from) a folder that took its place.
// Where the folder at the path is not the one held (moved away, replaced), or none can be
// opened (no Preferences folder), or the file cannot be made (a read-only folder), the
// process-wide mutex alone excludes. The holder removes the file before it lets go, so a lock
// won on a file that is no longer the one named is let go and taken again on the file there
// now. False only when another process holds it (`wait` false).
bool NamedLock::LockFile(bool wait) {
  m_folderFd = LockFolder();
  if (m_folderFd < 0) return true;
  const std::string file = SafeFileName(m_name);
  for (;;) {
    m_fd = ::openat(m_folderFd, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) break;
    if (FlockRetried(m_fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(m_fd);
      m_fd = -1;
      if (!busy) break;
      ::close(m_folderFd);
      m_folderFd = -1;
      return false;
    }
    if (StillAt(m_fd, m_folderFd, file)) return true;
    ::close(m_fd);
  }
  ::close(m_folderFd);
  m_folderFd = -1;
  return true;
}

void NamedLock::Enter() {
  m_slot->mutex.lock();
  LockFile(true);
  m_held = true;
}

bool NamedLock::TryEnter() {
  if (!m_slot->mutex.try_lock()) return false;
  if (!LockFile(false)) {
    m_slot->mutex.unlock();
    return false;
  }
  m_held = true;
  return true;
}

void NamedLock::Leave() {
  if (!m_held) return;
  if (m_fd >= 0) {
    ::unlinkat(m_folderFd, SafeFileName(m_name).c_str(), 0);  // while still held: see LockFile
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    ::close(m_folderFd);
    m_fd = m_folderFd = -1;
  }
  m_held = false;
  m_slot->mutex.unlock();
}

namespace {

// The one-copy lock of this process: the folder stays open for its identity, locked or not.
struct Held {
  std::mutex mutex;
  fs::path folder;
  fs::path spelled;  // `folder` with its links and dots resolved when it was taken
  int folderFd = -1;
  bool folderLocked = false;  // else the lock file alone holds (a network file system)
  int fileFd = -1;  // -1 where the file could not be opened for writing or locked
  int runFd = -1;   // the run's mark beside the folder (RunMark), held while the process runs
};

Held& TheHeld() {
  static Held held;
  return held;
}

// A folder's path with links and dots resolved as far as it stands (a folder moved away keeps
// its parent's), so that every spelling of the held folder's path names it.
fs::path Resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder.lexically_normal() : resolved;
}

// Whether `folder` is a spelling of the held folder's path; the caller holds h.mutex.
bool NamesHeld(const Held& h, const fs::path& folder) {
  if (h.folderFd < 0) return false;
  return h.folder.lexically_normal() == folder.lexically_normal() || h.spelled == Resolved(folder);
}

// 0 when locked, else why not (EWOULDBLOCK: another holds it).
int LockExclusive(int fd) { return FlockRetried(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

// Whether the open file is the one `path` names now; `follow` follows a link at its end.
bool SameFile(int fd, const fs::path& path, bool follow) {
  struct stat open {}, named {};
  if (::fstat(fd, &open) != 0) return false;
  if ((follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The folder beside the data folder whose resolved path is `resolved`.
fs::path RecordsFolderOf(const fs::path& resolved) { return resolved.parent_path() / "Brisko.records"; }

// The mark of a run on the data folder at a path, keyed by that path resolved and kept beside
// it (RecordsFolder), where every copy on that folder looks, whatever its environment: a process
// holds its lock while it runs, so that a start finds a copy running on a folder that was at
// that path wherever it went.
fs::path RunMark(const fs::path& folder) {
  const fs::path resolved = Resolved(folder);
  return RecordsFolderOf(resolved) / ("brisko.running." + text::Digest(resolved.string()));
}

// Takes the mark of the run on `folder` (kept open while the process runs); "" or why it cannot
// be made. One another process holds (it runs on a folder that stood at the path before) is left
// to it.
std::string TakeRunMark(Held& h, const fs::path& folder) {
  const fs::path mark = RunMark(folder);
  if (h.runFd >= 0 && SameFile(h.runFd, mark, false)) return "";
  CloseIfOpen(h.runFd);
  if (!CreatePrivateFolder(mark.parent_path())) {
    const int error = ::mkdir(mark.parent_path().c_str(), 0700) == 0 ? 0 : errno;  // for its reason
    return mark.parent_path().string() + " cannot be made (" + std::strerror(error) + ")";
  }
  int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return mark.string() + " cannot be made (" + std::strerror(errno) + ")";
  if (LockExclusive(fd) != 0) {
    ::close(fd);
    return "";
  }
  const std::string text = Resolved(folder).string() + "\n" + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    // The lock is what counts; the text only names the folder and process for a reader.
  }
  h.runFd = fd;
  return "";
}

bool RunsElsewhereHeld(const Held& h, const fs::path& folder, std::string& why);

// The lock file at the held folder's path made (when missing) and locked anew; whether this
// process holds the one there now. A file that another process made first and holds stays its.
bool TakeLockFileAgain(Held& h) {
  int fd = ::openat(h.folderFd, ProcessLock::kProcessLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (LockExclusive(fd) != 0 || !SameFile(fd, h.folder / ProcessLock::kProcessLockFile, false)) {
    ::close(fd);
    return false;
  }
  CloseIfOpen(h.fileFd);
  h.fileFd = fd;
  return true;
}

ProcessLock::Look LookAtHeld(Held& h) {
  if (h.folderFd < 0) return ProcessLock::Look::Held;
  if (!SameFile(h.folderFd, h.folder, true)) {
    struct stat named {};
    return ::stat(h.folder.c_str(), &named) == 0 ? ProcessLock::Look::Replaced : ProcessLock::Look::Gone;
  }
  if (h.fileFd >= 0 && SameFile(h.fileFd, h.folder / ProcessLock::kProcessLockFile, false))
    return ProcessLock::Look::Held;
  // The lock file went or another took its place: this process takes the one there now.
  // While the folder itself is locked, a lock file that another start holds for a moment
  // (it meets the folder's lock and ends) is taken at a later look.
  if (TakeLockFileAgain(h) || h.folderLocked) return ProcessLock::Look::Held;
  return ProcessLock::Look::LockFileTaken;
}

// The data folder this process holds, opened anew; where none is taken yet (before the start
// takes it, and in tools and tests) the one at the path, made when missing; -1 where the
// folder at the path is not the one held or none can be opened.
int LockFolder() {
  {
    Held& h = TheHeld();
    std::lock_guard guard(h.mutex);
    if (h.folderFd >= 0) {
      return LookAtHeld(h) == ProcessLock::Look::Held ? ::fcntl(h.folderFd, F_DUPFD_CLOEXEC, 0) : -1;
    }
  }
  const auto prefs = PreferencesFolder();
  if (!prefs) return -1;
  const fs::path folder = *prefs / "Brisko";
  ProcessLock::MakeFolderUnlessRunning(folder);
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

ProcessLock::State ProcessLock::Take(const fs::path& folder, std::string& why) {
  Held& h = TheHeld();
  std::lock_guard guard(h.mutex);
  // Taken already, under this name or another: a second lock of its own on the folder would
  // meet the first.
  if (h.folderFd >= 0 && SameFile(h.folderFd, folder, true)) {
    h.folder = folder;
    h.spelled = Resolved(folder);
    return LookAtHeld(h) == Look::Held ? State::Taken : State::HeldElsewhere;
  }
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    const int error = errno;
    // Another copy runs on the folder that stood at this path, moved away: it is still its.
    if (std::string moved; error == ENOENT && RunsElsewhereHeld(h, folder, moved)) return State::HeldElsewhere;
    why = folder.string() + " cannot be opened (" + std::strerror(error) + ")";
    return State::Unavailable;
  }
  int fileFd = ::openat(folderFd, kProcessLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int fileError = fileFd < 0 ? errno : LockExclusive(fileFd);
  const int folderError = LockExclusive(folderFd);
  if (fileError == EWOULDBLOCK || folderError == EWOULDBLOCK || (fileError != 0 && folderError != 0)) {
    CloseIfOpen(fileFd);
    CloseIfOpen(folderFd);
    if (fileError == EWOULDBLOCK || folderError == EWOULDBLOCK) return State::HeldElsewhere;
    why = folder.string() + " cannot be locked (" + std::strerror(folderError) + "), nor can " +
          (folder / kProcessLockFile).string() + " (" + std::strerror(fileError) + ")";
    return State::Unavailable;
  }
  if (fileError != 0) CloseIfOpen(fileFd);
  // Without its mark a start after a move would not find this run: no run without it.
  if (std::string unmarked = TakeRunMark(h, folder); !unmarked.empty()) {
    CloseIfOpen(fileFd);
    CloseIfOpen(folderFd);
    why = "the mark of its run beside the data folder, " + unmarked;
    return State::Unavailable;
  }
  // Kept open, never closed but for a folder that took this one's place: the system lets go
  // of the locks when the process ends, however.
  CloseIfOpen(h.fileFd);
  CloseIfOpen(h.folderFd);
  h.folder = folder;
  h.spelled = Resolved(folder);
  h.folderFd = folderFd;
  h.folderLocked = folderError == 0;
  h.fileFd = fileFd;
  return State::Taken;
}

ProcessLock::Look ProcessLock::LookAtFolder() {
  Held& h = TheHeld();
  std::lock_guard guard(h.mutex);
  return LookAtHeld(h);
}

bool ProcessLock::StillLocked() { return LookAtFolder() == Look::Held; }

bool ProcessLock::HeldByAnother(const fs::path& folder) {
  const auto taken = [](int fd) {
    if (fd < 0) return false;
    const bool busy = LockExclusive(fd) == EWOULDBLOCK;
    ::close(fd);  // lets go of it, when it was free
    return busy;
  };
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  const int fileFd = ::openat(folderFd, kProcessLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool file = taken(fileFd);
  return taken(folderFd) || file;
}

OpenedFolder::OpenedFolder(const fs::path& folder) {
  int held = -1;
  {
    auto& h = TheHeld();
    std::lock_guard guard(h.mutex);
    m_held = NamesHeld(h, folder);
    if (m_held) held = ::fcntl(h.folderFd, F_DUPFD_CLOEXEC, 0);
  }
  m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  m_error = m_fd < 0 ? errno : 0;
  if (!m_held) return;
  // The held folder in its place is reached by its path, as its other files are (a mount over
  // it, read-only say, counts as for them); moved away or replaced, through the one held.
  struct stat atPath {}, kept {};
  const bool inPlace = m_fd >= 0 && held >= 0 && ::fstat(m_fd, &atPath) == 0 && ::fstat(held, &kept) == 0 &&
                       atPath.st_dev == kept.st_dev && atPath.st_ino == kept.st_ino;
  if (inPlace) {
    ::close(held);
    return;
  }
  CloseIfOpen(m_fd);
  m_fd = held;
  m_error = held < 0 ? errno : 0;
}

OpenedFolder::~OpenedFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

fs::path OpenedFolder::PathOf(const std::string& name) const {
  return fs::path("/proc/self/fd") / std::to_string(m_fd) / name;
}

bool OpenedFolder::SameAs(const OpenedFolder& other) const {
  struct stat a {}, b {};
  return m_fd >= 0 && other.m_fd >= 0 && ::fstat(m_fd, &a) == 0 && ::fstat(other.m_fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path RecordsFolder(const fs::path& dataFolder) {
  {
    Held& h = TheHeld();
    std::lock_guard guard(h.mutex);
    if (NamesHeld(h, dataFolder)) return RecordsFolderOf(h.spelled);
  }
  return RecordsFolderOf(Resolved(dataFolder));
}

std::optional<fs::path> RecordsFolder() {
  {
    Held& h = TheHeld();
    std::lock_guard guard(h.mutex);
    if (h.folderFd >= 0) return RecordsFolderOf(h.spelled);
  }
  const auto prefs = PreferencesFolder();
  if (!prefs) return std::nullopt;
  return RecordsFolderOf(Resolved(*prefs / "Brisko"));
}

bool ProcessLock::RunsElsewhere(const fs::path& folder, std::string& why) {
  Held& h = TheHeld();
  std::lock_guard guard(h.mutex);
  return RunsElsewhereHeld(h, folder, why);
}

namespace {
bool RunsElsewhereHeld(const Held& h, const fs::path& folder, std::string& why) {
  std::error_code ec;
  if (fs::exists(folder, ec) || ec) return false;
  // This process's own mark: it waits for a folder put back itself.
  if (h.runFd >= 0 && SameFile(h.runFd, RunMark(folder), false)) return false;
  const fs::path mark = RunMark(folder);
  const int fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = LockExclusive(fd) == EWOULDBLOCK;
  ::close(fd);  // lets go of it, when it was free
  if (!held) return false;
  const auto text = ReadFileStart(mark, 4096);
  std::string pid = text ? text->substr(text->find('\n') + 1) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  why = "Brisko's data folder " + folder.string() + " was moved away or deleted while another copy of Brisko runs" +
        (pid.empty() ? "" : " (process " + pid + ")") +
        ", which still holds it and serves the accounts. This copy does not start with a new, empty data folder: put "
        "the folder back in its place, and the running copy goes on with it; or quit that copy first.";
  return true;
}
}  // namespace

void ProcessLock::MakeFolderUnlessRunning(const fs::path& folder) {
  {
    Held& h = TheHeld();
    std::lock_guard guard(h.mutex);
    if (NamesHeld(h, folder)) return;
  }
  if (std::string why; RunsElsewhere(folder, why)) return;
  CreatePrivateFolder(folder);
}

namespace {
// The start time of a process in clock ticks since the boot (field 22 of /proc/<pid>/stat); ""
// when it does not run.
std::string StartTime(const std::string& pid) {
  const auto stat = ReadFileStart(fs::path("/proc") / pid / "stat", 4096);
  if (!stat) return "";
  // The command name in parentheses may hold blanks and parentheses: the fields follow the last.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  size_t at = close + 2;
  for (int field = 3; field < 22 && at < stat->size(); ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return stat->substr(at, stat->find(' ', at) - at);
}

std::string BootId() {
  static const std::string boot = [] {
    auto id = ReadFileStart("/proc/sys/kernel/random/boot_id", 64);
    std::string text = id ? *id : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return boot;
}
}  // namespace

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

std::string ProcessToken() {
  const std::string pid = std::to_string(::getpid());
  return BootId() + ":" + pid + ":" + StartTime(pid);
}

bool ProcessRuns(const std::string& token) {
  const size_t first = token.find(':'), second = token.rfind(':');
  if (first == std::string::npos || second == first) return false;
  if (token.substr(0, first) != BootId()) return false;
  const std::string pid = token.substr(first + 1, second - first - 1);
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string start = StartTime(pid);
  return !start.empty() && start == token.substr(second + 1);
}

}  // namespace platform
