#pragma once
// A named lock that excludes other threads of this process and other processes of this
// user: a process-wide mutex per name plus flock() on a lock file in the Brisko folder.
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
  bool Held() const { return held_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  struct Slot* slot_;
  int fd_ = -1;
  bool held_ = false;
};

// A lock that this process holds until it ends, taken in the user's runtime folder (see
// RuntimeFolder), where it can be taken whatever the data folders allow: one per name and
// per `scope` (a folder, such as the data folder whose files the lock guards).
struct ProcessLock {
  enum class State { Taken, HeldElsewhere, Unavailable };
  // Unavailable: the lock file cannot be had; `why` says why.
  static State Take(const std::string& name, const std::string& scope, std::string& why);
};

// Holds a named lock for a scope.
class NamedLockGuard {
 public:
  explicit NamedLockGuard(std::string name) : lock_(std::move(name)) { lock_.Enter(); }
  ~NamedLockGuard() { lock_.Leave(); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  NamedLock lock_;
};

}  // namespace platform
