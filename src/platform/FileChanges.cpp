#include "platform/FileChanges.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/Folders.h"

namespace platform {
namespace {

constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct Watched {
  std::atomic<int> wd{-1};
  bool wholeFolder = false;             // a folder watched for everything in it (FolderWatch)
  dev_t device = 0;                     // the folder watched whole, as it was when watched
  ino_t inode = 0;
  std::string name;                     // the file's name in its folder
  std::atomic<uint64_t> generation{1};  // raised by every notice that concerns the file
};

// One notice queue for the process: the number of queues a user may have is small.
struct Notices {
  std::mutex mutex;
  std::atomic<int> fd{-2};  // -2: not opened yet; -1: not to be had
  std::map<std::string, Watched> files;  // by path; entries are never removed
  // Odd while notices are being read: a reader without the lock trusts a generation only
  // when it saw the same even count before and after.
  std::atomic<uint64_t> draining{0};

  void Open() {
    if (fd == -2) fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  Watched& Entry(const std::filesystem::path& file) {
    auto [it, added] = files.try_emplace(file.native());
    if (added) it->second.name = file.filename().string();
    return it->second;
  }

  // A folder's entry, apart from a file's of the same path.
  Watched& FolderEntry(const std::filesystem::path& folder) {
    auto [it, added] = files.try_emplace(folder.native() + "/");
    it->second.wholeFolder = true;
    return it->second;
  }

  // Reads the waiting notices and watches the file's folder; the lock is held.
  void Refresh(const std::filesystem::path& file, Watched& w) {
    ++draining;
    Watch(file, w);
    if (w.wd >= 0) {
      Drain();
      Watch(file, w);  // a folder that went is followed to the one now in its place
    }
    ++draining;
  }

  void Watch(const std::filesystem::path& file, Watched& w) {
    if (fd < 0 || w.wd >= 0) return;
    const std::filesystem::path folder = w.wholeFolder ? file : file.parent_path();
    struct stat before {};
    const bool known = w.wholeFolder && ::stat(folder.c_str(), &before) == 0;
    w.wd = ::inotify_add_watch(fd.load(), folder.c_str(), kFolderEvents | IN_ONLYDIR);
    // Another folder may take the place between the look and the watch: the look is taken
    // again, and a folder that moved meanwhile counts as unknown until the next question.
    struct stat after {};
    if (w.wholeFolder && w.wd >= 0) {
      const bool same = known && ::stat(folder.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                        after.st_dev == before.st_dev;
      w.device = same ? after.st_dev : 0;
      w.inode = same ? after.st_ino : 0;
    }
    ++w.generation;  // whatever happened while unwatched
  }

  // Raises the files that a notice concerns; true when one of them was found.
  bool Raise(int wd, const char* name) {
    bool found = false;
    for (auto& [path, w] : files) {
      if (wd != -1 && w.wd != wd) continue;
      if (name != nullptr && !w.wholeFolder && w.name != name) continue;
      if (name != nullptr && w.wholeFolder && IsNamedLockFile(name)) continue;
      ++w.generation;
      found = true;
    }
    return found;
  }

  // The folder is watched again at the next question, wherever the path then leads.
  void Unwatch(int wd) {
    ::inotify_rm_watch(fd.load(), wd);
    for (auto& [path, w] : files)
      if (w.wd == wd) w.wd = -1;
  }

  void Drain() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.load(), buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          Raise(-1, nullptr);
        } else if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          Raise(e->wd, nullptr);
          Unwatch(e->wd);
        } else if (Raise(e->wd, e->len > 0 ? e->name : nullptr) && (e->mask & (IN_DELETE | IN_MOVED_FROM))) {
          // The file left its folder, which may go next (a folder still in use tells of
          // its own end only when it is let go).
          Unwatch(e->wd);
        }
      }
    }
  }
};

Notices& TheNotices() {
  static Notices notices;
  return notices;
}

}  // namespace

bool FileMayHaveChanged(const std::filesystem::path& file, uint64_t& mark) {
  Notices& n = TheNotices();
  std::lock_guard lock(n.mutex);
  n.Open();
  Watched& w = n.Entry(file);
  n.Refresh(file, w);
  if (n.fd < 0 || w.wd < 0) {
    mark = 0;
    return true;
  }
  const bool changed = mark != w.generation;
  mark = w.generation;
  return changed;
}

void AllWatchedFilesMayHaveChanged() {
  Notices& n = TheNotices();
  std::lock_guard lock(n.mutex);
  ++n.draining;  // readers without the lock take the lock instead meanwhile
  n.Raise(-1, nullptr);
  ++n.draining;
}

FolderWatch::FolderWatch(const std::filesystem::path& folder) : m_folder(folder) {
  Notices& n = TheNotices();
  std::lock_guard lock(n.mutex);
  n.Open();
  m_watched = &n.FolderEntry(m_folder);
}

uint64_t FolderWatch::Generation() const {
  Notices& n = TheNotices();
  auto& w = *static_cast<Watched*>(m_watched);
  std::lock_guard lock(n.mutex);
  n.Refresh(m_folder, w);
  if (n.fd < 0 || w.wd < 0) return 0;
  // A folder deleted while this process holds it open tells of its end only once let go: the
  // one at the path now is watched instead.
  struct stat named {};
  if (::stat(m_folder.c_str(), &named) != 0) return 0;
  if (named.st_dev != w.device || named.st_ino != w.inode) {
    n.Unwatch(w.wd);
    n.Refresh(m_folder, w);
    if (w.wd < 0) return 0;
  }
  return w.generation;
}

FileWatch::FileWatch(const std::filesystem::path& file) : m_file(file) {
  Notices& n = TheNotices();
  std::lock_guard lock(n.mutex);
  n.Open();
  m_watched = &n.Entry(m_file);
}

uint64_t FileWatch::Generation() const {
  Notices& n = TheNotices();
  auto& w = *static_cast<Watched*>(m_watched);
  const int fd = n.fd.load();
  if (fd >= 0 && w.wd.load() >= 0) {
    const uint64_t before = n.draining.load();
    pollfd waiting{fd, POLLIN, 0};
    if ((before & 1) == 0 && ::poll(&waiting, 1, 0) == 0) {
      const uint64_t generation = w.generation.load();
      if (n.draining.load() == before) return generation;
    }
  }
  std::lock_guard lock(n.mutex);
  n.Refresh(m_file, w);
  if (n.fd < 0 || w.wd < 0) return 0;
  return w.generation;
}

}  // namespace platform
