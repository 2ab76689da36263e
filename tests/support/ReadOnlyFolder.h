#pragma once
// A folder that the calling thread sees read-only while this stands: a read-only bind mount in
// a mount namespace of the thread's own (needs root; Ready() says whether it holds). The thread
// stays in its namespace afterwards; the mount goes with the object.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {
    // Mounts made here stay in this thread's namespace.
    static thread_local const bool own = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const char* path = m_folder.c_str();
    m_mounted = own && ::mount(path, path, nullptr, MS_BIND, nullptr) == 0;
    m_ready = m_mounted && ::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyFolder() {
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool Ready() const { return m_ready; }

 private:
  std::filesystem::path m_folder;
  bool m_mounted = false;
  bool m_ready = false;
};
