#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/Folders.h"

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

fs::path LockFolder() {
  auto prefs = PreferencesFolder();
  fs::path folder = prefs ? *prefs / "Brisko" : fs::temp_directory_path() / ("brisko-" + std::to_string(::getuid()));
  CreatePrivateFolder(folder);
  return folder;
}

std::string SafeFileName(const std::string& name) {
  std::string s;
  for (char c : name) s.push_back((isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_');
  return "." + s + ".lock";
}
}  // namespace

NamedLock::NamedLock(std::string name) : name_(std::move(name)), slot_(SlotFor(name_)) {}

NamedLock::~NamedLock() {
  if (held_) Leave();
}

static int OpenLockFile(const std::string& name) {
  fs::path file = LockFolder() / SafeFileName(name);
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

void NamedLock::Enter() {
  slot_->mutex.lock();
  fd_ = OpenLockFile(name_);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  held_ = true;
}

bool NamedLock::TryEnter() {
  if (!slot_->mutex.try_lock()) return false;
  fd_ = OpenLockFile(name_);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
    slot_->mutex.unlock();
    return false;
  }
  held_ = true;
  return true;
}

ProcessLock::State ProcessLock::Take(const std::string& name, const std::string& scope, std::string& why) {
  const std::optional<fs::path> folder = RuntimeFolder(&why);
  if (!folder) return State::Unavailable;
  // The scope by a hash that stays the same from one version to the next (FNV-1a).
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : scope) hash = (hash ^ c) * 1099511628211ull;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(hash));
  const fs::path file = *folder / SafeFileName(name + suffix);
  // Kept open, never closed: the system lets go of the lock when the process ends, however.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = file.string() + " cannot be opened (" + std::strerror(errno) + ")";
    return State::Unavailable;
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return State::Taken;
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return State::HeldElsewhere;
  why = file.string() + " cannot be locked (" + std::strerror(error) + ")";
  return State::Unavailable;
}

void NamedLock::Leave() {
  if (!held_) return;
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  held_ = false;
  slot_->mutex.unlock();
}

}  // namespace platform
