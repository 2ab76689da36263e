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
#include <sys/stat.h>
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

// A small btrfs of its own (an image file mounted through a loop device) on a folder: a
// copy-on-write disk, where an overwrite needs new room unless the file is marked
// no-copy-on-write. Needs root, mkfs.btrfs (btrfs-progs) and a loop device; Ready() says whether
// it stands, Why() why not. Its free room is counted loosely (metadata and data share chunks),
// so LeaveFree fills it to the last page and gives back `pages` pages set aside first.
class BtrfsDisk {
 public:
  static constexpr size_t kPage = 4096;

  explicit BtrfsDisk(std::filesystem::path folder, size_t bytes = size_t{48} << 20)
      : m_folder(std::move(folder)), m_image(m_folder.parent_path() / ("." + m_folder.filename().string() + ".btrfs")) {
    if (::geteuid() != 0) {
      m_why = "needs root to mount a loop device";
      return;
    }
    if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
      m_why = "needs mkfs.btrfs (the btrfs-progs package)";
      return;
    }
    std::filesystem::create_directories(m_folder);
    const int fd = ::open(m_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    if (fd >= 0) ::close(fd);
    const std::string image = "'" + m_image.string() + "'";
    if (!sized || std::system(("mkfs.btrfs -q --mixed " + image + " >/dev/null 2>&1").c_str()) != 0) {
      m_why = "mkfs.btrfs could not make a file system in " + m_image.string();
      return;
    }
    m_mounted = std::system(("mount -o loop " + image + " '" + m_folder.string() + "' 2>/dev/null").c_str()) == 0;
    if (!m_mounted) {
      m_why = "the btrfs image cannot be mounted here (no loop device, or btrfs not in the kernel)";
      return;
    }
    ::chmod(m_folder.c_str(), 0700);
  }
  ~BtrfsDisk() {
    if (m_mounted) std::system(("umount -l '" + m_folder.string() + "' 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove(m_image, ec);
  }
  BtrfsDisk(const BtrfsDisk&) = delete;
  BtrfsDisk& operator=(const BtrfsDisk&) = delete;

  bool Ready() const { return m_mounted; }
  const std::string& Why() const { return m_why; }

  // Fills the disk to its last page, then gives back the `pages` pages set aside first.
  // No file is removed for none: a removal itself gives back room.
  void LeaveFree(size_t pages) {
    Empty();
    if (pages > 0) WritePages(Reserve(), pages);
    Fill(size_t{1} << 20);
    Fill(kPage);
    Sync();
    if (pages == 0) return;
    std::error_code ec;
    std::filesystem::remove(Reserve(), ec);
    Sync();
  }
  void Empty() {
    std::error_code ec;
    std::filesystem::remove(Filler(), ec);
    std::filesystem::remove(Reserve(), ec);
    Sync();
  }

 private:
  std::filesystem::path Filler() const { return m_folder / ".filler"; }
  std::filesystem::path Reserve() const { return m_folder / ".reserve"; }
  // Commits this disk alone: a sync of every disk waits for whatever the machine's other work
  // has written (the builds of a shared machine: minutes under load).
  void Sync() const {
    const int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
  }
  void WritePages(const std::filesystem::path& file, size_t pages) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string page(kPage, 'r');
    for (size_t n = 0; n < pages && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(kPage); ++n) {
    }
    ::fsync(fd);
    ::close(fd);
  }
  // Appends pieces of `piece` bytes until the disk takes no more.
  void Fill(size_t piece) {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string bytes(piece, 'f');
    while (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(piece)) {
    }
    ::fsync(fd);
    ::close(fd);
  }

  std::filesystem::path m_folder;
  std::filesystem::path m_image;
  bool m_mounted = false;
  std::string m_why;
};
