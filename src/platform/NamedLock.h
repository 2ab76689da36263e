#pragma once
// A named lock that excludes other threads of this process and other processes of this
// user: a process-wide mutex per name plus flock() on a lock file in the Brisko folder, which
// stands only while the lock is held.
#include <filesystem>
#include <string>

namespace platform {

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
  std::filesystem::path m_file;
  int m_fd = -1;
  bool m_held = false;
};

// A lock that this process holds until it ends: flock() on a folder itself, opened read-only,
// so that a read-only folder is locked as well. Two processes meet it however each names the
// folder (other spellings, links); no file is made, and the system lets go when the process ends.
struct ProcessLock {
  enum class State { Taken, HeldElsewhere, Unavailable };
  // Unavailable: the folder cannot be opened or locked; `why` says why.
  static State Take(const std::filesystem::path& folder, std::string& why);
};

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
