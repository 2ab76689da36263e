/*
 * Finds the program's folders and does its file work on POSIX calls. Folder lookups take an
 * environment setting first and fall back to a path under the home folder, or to the executable's
 * own folder. ReadFile and ReadPrivateFile both end in ReadAll, which takes over the open
 * descriptor, closes it and enforces the byte limit; on failure they give nullopt and put the
 * reason in the caller's error string, if there is one. Lines are appended through WriteLine,
 * either with the file opened for each line or kept open in an AppendFile. Files created here are
 * for the owner alone.
 */
#include "platform/Folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/Environment.h"

namespace platform {
namespace {

// $HOME/fallback unless the XDG variable names an absolute folder.
std::optional<fs::path> XdgFolder(const std::optional<fs::path>& set, const char* fallback) {
  if (set) return set;
  auto home = env::Home();
  if (!home) return std::nullopt;
  return fs::path(*home) / fallback;
}

bool Writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace

std::optional<fs::path> PreferencesFolder() { return XdgFolder(env::ConfigHome(), ".config"); }

std::optional<fs::path> ApplicationSupportFolder() { return XdgFolder(env::DataHome(), ".local/share"); }

fs::path ApplicationFolder() {
  if (auto folder = env::AppFolder()) return *folder;
  std::error_code ec;
  // This link names the running binary, so the folder is found wherever the program was started
  // from.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

fs::path StateFolder() {
  auto state = XdgFolder(env::StateHome(), ".local/state");
  return state ? *state / "Brisko" : fs::temp_directory_path() / "Brisko";
}

fs::path LogFolder() {
  fs::path app = ApplicationFolder();
  // A program installed system-wide often cannot write beside its binary; its logs then go to the
  // state folder.
  if (Writable(app)) return app;
  fs::path folder = StateFolder();
  CreatePrivateFolder(folder);
  return folder;
}

std::vector<fs::path> NextRunFolders(const fs::path& dataFolder) {
  std::vector<fs::path> folders = {ApplicationFolder(), StateFolder(), dataFolder};
  if (const std::optional<fs::path> runtime = env::RuntimeDir()) folders.push_back(*runtime / "Brisko");
  // Repeats are dropped and the first place is kept. Paths are compared as written, so two
  // spellings of one folder both stay.
  std::vector<fs::path> unique;
  for (const fs::path& folder : folders)
    if (std::find(unique.begin(), unique.end(), folder) == unique.end()) unique.push_back(folder);
  return unique;
}

// ".lock" alone passes too, as its dot serves both tests.
bool IsNamedLockFile(std::string_view name) { return name.starts_with('.') && name.ends_with(".lock"); }

std::string NotWritable(const fs::path& path) {
  // Empty means that the path can be both read and written. access() asks for the real user, not
  // the effective one.
  return ::access(path.c_str(), R_OK | W_OK) == 0 ? std::string() : std::generic_category().message(errno);
}

bool CreatePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  // A folder already there keeps its mode. For a new path only the last folder gets 0700; parents
  // made on the way keep the default mode.
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  // The folder's presence decides, not ec: another process may have made it in between.
  if (!fs::is_directory(folder, ec)) return false;
  ::chmod(folder.c_str(), 0700);
  return true;
}

bool AppendLine(const fs::path& file, const std::string& line) { return AppendLine(file, std::vector<std::string_view>{line}); }

namespace {
int OpenForAppending(const fs::path& file) { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }

// The pieces and the line end go out as they stand, without being joined first.
bool WriteLine(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size() + 1);
  for (std::string_view piece : pieces)
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  static const char kLineEnd = '\n';
  // iovec has no const form, and writev only reads. With the line end as its own part, a line
  // without pieces still writes one byte.
  parts.push_back({const_cast<char*>(&kLineEnd), 1});
  size_t next = 0;
  while (next < parts.size()) {
    // writev refuses more than IOV_MAX parts in a call; the loop sends the rest.
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    ssize_t n = ::writev(fd, parts.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skips what went out; a part written in part keeps its rest.
    size_t done = static_cast<size_t>(n);
    while (next < parts.size() && done >= parts[next].iov_len) done -= parts[next++].iov_len;
    // With parts of 5, 3 and 1 bytes and 6 written, the first is skipped and the second goes on
    // from its byte 1 with 2 left.
    if (done > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
  return true;
}
}  // namespace

bool AppendLine(const fs::path& file, const std::vector<std::string_view>& pieces) {
  int fd = OpenForAppending(file);
  if (fd < 0) return false;
  const bool ok = WriteLine(fd, pieces);
  // close stands first so that it runs after a failed write too.
  return ::close(fd) == 0 && ok;
}

AppendFile::~AppendFile() {
  if (m_fd >= 0) ::close(m_fd);
}

bool AppendFile::AppendLine(const std::vector<std::string_view>& pieces) {
  // Opened at the first line and kept open; after a failed open the next line tries again.
  if (m_fd < 0) m_fd = OpenForAppending(m_file);
  return m_fd >= 0 && WriteLine(m_fd, pieces);
}

namespace {
// The rest of an open file (closed after), no more than `maxBytes`.
std::optional<std::string> ReadAll(int fd, size_t maxBytes, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<std::string> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  std::string content;
  // Read in place, in one piece where the file's size is known: a large file is copied once.
  struct stat st {};
  size_t room = 64 * 1024;
  // The extra byte lets one read show that a file is over the limit. The file's size caps the sum,
  // so a huge maxBytes does not overflow it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = std::max(room, static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes)) + 1);
  for (;;) {
    const size_t had = content.size();
    if (content.capacity() - had < room / 2) content.reserve(had + room);
    // The string is stretched over its whole capacity so that read may write there, then cut back
    // to what arrived. A failed read counts as 0 bytes, so a retry after EINTR starts at the same
    // place.
    content.resize(content.capacity());
    const ssize_t n = ::read(fd, content.data() + had, content.size() - had);
    content.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int code = errno;
      ::close(fd);
      return fail(std::generic_category().message(code));
    }
    if (n == 0) break;
    // No further than the limit, also when the file grows while it is read.
    if (content.size() > maxBytes) {
      ::close(fd);
      return fail("larger than " + std::to_string(maxBytes) + " bytes");
    }
  }
  ::close(fd);
  return content;
}
}  // namespace

std::optional<std::string> ReadFile(const fs::path& file, size_t maxBytes, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = std::generic_category().message(errno);
    return std::nullopt;
  }
  return ReadAll(fd, maxBytes, error);
}

std::optional<std::string> ReadPrivateFile(const fs::path& file, size_t maxBytes, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<std::string> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  const auto notRegular = [](const struct stat& st) {
    return S_ISLNK(st.st_mode)    ? "it is a symbolic link"
           : S_ISFIFO(st.st_mode) ? "it is a FIFO"
           : S_ISDIR(st.st_mode)  ? "it is a folder"
                                  : "it is not a regular file";
  };
  // Looked at before it is opened: opening a FIFO, even one not waited on, is met by its writer.
  struct stat st {};
  // lstat does not follow a link, so a link is seen as one.
  if (::lstat(file.c_str(), &st) != 0) return fail(std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode)) return fail(notRegular(st));
  // Looked at again once open: what stands at the name may have changed in between.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP on a link that took the name since the first look.
    return fail(errno == ELOOP ? std::string("it is a symbolic link") : std::generic_category().message(errno));
  }
  // These checks ask the descriptor, not the name, so they concern the very file that is then
  // read.
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::generic_category().message(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = notRegular(st);
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    // 0640 & 077 leaves 040 and is refused; 0600 leaves 0.
    why = "others may read or write it";
  } else if (static_cast<uintmax_t>(st.st_size) > maxBytes) {
    why = "larger than " + std::to_string(maxBytes) + " bytes";
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(why);
  }
  return ReadAll(fd, maxBytes, error);
}

// The bytes are thrown away; reading them brings the file into the system's page cache.
void ReadAhead(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

bool WriteFile(const fs::path& file, std::string_view content) {
  // The old content goes at the open, so false may leave a shortened file. The mode counts only
  // for a file that is new.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some write errors are told only at close.
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::optional<std::string> ReadFileStart(const fs::path& file, size_t count) {
  // AT_FDCWD makes openat resolve a relative path against the working directory, as open does.
  return ReadFileStart(AT_FDCWD, file, count);
}

std::optional<std::string> ReadFileStart(int folder, const fs::path& file, size_t count) {
  const int fd = ::openat(folder, file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(count, '\0');
  const ssize_t got = ::read(fd, bytes.data(), count);
  ::close(fd);
  if (got < 0) return std::nullopt;
  // A file shorter than count gives just the bytes it has.
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

bool SyncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // fsync flushes the file, not just this descriptor's writes, so opening it for reading is
  // enough.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// "/data/a.db" in process 4711 gives "/data/.a.db.new-4711". Being in the same folder, it can be
// renamed into place; two threads of one process get the same name for the same file.
fs::path TemporaryNameBeside(const fs::path& file) {
  std::string name = ".";
  name += file.filename().string();
  name += ".new-";
  name += std::to_string(::getpid());
  return file.parent_path() / name;
}

void MoveUnlessPresent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // link refuses an existing target in one step, where rename would replace it. rename is for file
  // systems without hard links.
  if (::link(from.c_str(), to.c_str()) != 0 && errno != EEXIST) fs::rename(from, to, ec);
  fs::remove(from, ec);
}

bool FileIdentity(const fs::path& file, uint64_t& device, uint64_t& inode) {
  struct stat st {};
  // On false the caller's two values stay untouched.
  if (::stat(file.c_str(), &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Two looks are compared as text: an entry added, removed, replaced or resized changes it. An
// empty text means that the folder could not be looked at. Subfolders are not entered.
std::string FolderLook(const fs::path& folder) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return "";
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsNamedLockFile(name)) continue;  // taken and let go while Brisko works
    struct stat st {};
    // An entry may go between the listing and this call.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    entries.push_back(name + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  if (ec) return "";
  // A listing comes in no fixed order; sorting gives an unchanged folder the same text.
  std::sort(entries.begin(), entries.end());
  // The folder's own identity comes first, so another folder put in its place looks different even
  // with no entries.
  std::string look = std::to_string(self.st_dev) + ":" + std::to_string(self.st_ino) + "\n";
  for (const std::string& entry : entries) look += entry + "\n";
  return look;
}

bool MakeOwnerOnly(const fs::path& file) { return ::chmod(file.c_str(), 0600) == 0; }

}  // namespace platform
