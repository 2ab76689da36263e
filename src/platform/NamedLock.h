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
