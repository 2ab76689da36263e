#pragma once
// A full disk for the files of this process while it stands: no regular file may grow past
// `bytes` (RLIMIT_FSIZE), and a write past it fails with EFBIG instead of ending the process
// (SIGXFSZ ignored). Needs no privileges. SQLite writes its journal before any page, so with
// less than a page and a half to grow into no transaction can be written.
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
