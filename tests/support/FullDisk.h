#pragma once
// A full disk for the files of this process while it stands: no regular file may grow past
// `bytes` (RLIMIT_FSIZE), and a write past it fails with EFBIG instead of ending the process
// (SIGXFSZ ignored). Needs no privileges. SQLite writes its journal before any page, so with
// less than a page and a half to grow into no transaction can be written.
//
// A child started meanwhile keeps the limit; spawn it with ChildSignals so that it gets SIGXFSZ
// at its default: an ignored signal stays ignored across exec, and the test would then lend the
// program an ignore that the program must make itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

class FullDisk {
 public:
  explicit FullDisk(rlim_t bytes = 4096) {
    m_previous = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit full = m_saved;
    full.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previous);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit m_saved{};
  void (*m_previous)(int) = nullptr;
};

// posix_spawn attributes that give the child SIGXFSZ at its default disposition.
class ChildSignals {
 public:
  ChildSignals() {
    posix_spawnattr_init(&m_attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&m_attr, &defaults);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&m_attr); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

// A small file system of its own (tmpfs, which counts whole 4 KB pages) mounted on a folder,
// so that a test can leave a data folder any number of free pages: the disk that fills up as
// real ones do, write by write. Needs root; Ready() says whether it stands.
class SmallDisk {
 public:
  static constexpr size_t kPage = 4096;

  explicit SmallDisk(std::filesystem::path folder, size_t bytes = size_t{8} << 20) : m_folder(std::move(folder)) {
    if (::geteuid() != 0) return;
    std::filesystem::create_directories(m_folder);
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0700 tmpfs '" +
                                m_folder.string() + "' 2>/dev/null";
    m_mounted = std::system(command.c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) std::system(("umount -l '" + m_folder.string() + "' 2>/dev/null").c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Ready() const { return m_mounted; }
  size_t FreePages() const {
    struct statvfs st {};
    return ::statvfs(m_folder.c_str(), &st) == 0 ? st.f_bavail * st.f_frsize / kPage : 0;
  }
  // Fills the disk until exactly `pages` free pages are left; false when it has fewer.
  bool LeaveFree(size_t pages) {
    Empty();
    const size_t free = FreePages();
    if (free < pages) return false;
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string page(kPage, 'f');
    for (size_t n = 0; n < free - pages; ++n) {
      if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) break;
    }
    ::close(fd);
    return FreePages() == pages;
  }
  void Empty() {
    std::error_code ec;
    std::filesystem::remove(Filler(), ec);
  }

 private:
  std::filesystem::path Filler() const { return m_folder / ".filler"; }

  std::filesystem::path m_folder;
  bool m_mounted = false;
};
