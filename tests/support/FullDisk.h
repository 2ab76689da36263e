#pragma once
// A full disk for the files of this process while it stands: no regular file may grow past
// `bytes` (RLIMIT_FSIZE), and a write past it fails with EFBIG instead of ending the process
// (SIGXFSZ ignored). Needs no privileges. SQLite writes its journal before any page, so with
// less than a page and a half to grow into no transaction can be written.
//
// A child started meanwhile keeps the limit; spawn it with ChildSignals so that it gets SIGXFSZ
// at its default: an ignored signal stays ignored across exec, and the test would then lend the
// program an ignore that the program must make itself.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>

#include <csignal>

class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes = 4096) {
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit full = saved_;
    full.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// posix_spawn attributes that give the child SIGXFSZ at its default disposition.
class ChildSignals {
 public:
  ChildSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attr_); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};
