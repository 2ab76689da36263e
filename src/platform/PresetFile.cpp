#include "platform/PresetFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// The bytes at `offset`, written whole; 0 or the error number.
int WriteAt(int fd, size_t offset, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Closes `fd`; the first error number of `error` and the close.
int Closed(int fd, int error) {
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return error != 0 ? error : closed;
}

}  // namespace

namespace {

// A copy-on-write file system writes an overwrite to new blocks, which a full disk does not
// have: a file marked no-copy-on-write before its first byte is overwritten where it stands.
// Where the file system has no such mark, nothing is done.
void MarkNoCopyOnWrite(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) != 0) return;
  flags |= FS_NOCOW_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// Whether the file lies on a copy-on-write file system without the mark (made before the mark
// was set, or copied in): then it must be made again.
bool CopiedOnWrite(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC) return false;
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) == 0;
}

// The bytes from `have` to `size` as zeros, written out (not a hole, which would take its room
// only when written), and synced.
int FillTo(int fd, size_t have, size_t size) {
  int error = have < size ? WriteAt(fd, have, std::string(size - have, '\0')) : 0;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  return error;
}

// `file` made again beside itself, marked before its first byte, with what it holds, and put
// in its place.
int MakeAgain(int folder, const std::filesystem::path& file, int old, size_t size) {
  struct stat st {};
  if (::fstat(old, &st) != 0) return errno;
  std::string held(static_cast<size_t>(st.st_size), '\0');
  if (::pread(old, held.data(), held.size(), 0) != static_cast<ssize_t>(held.size())) return errno != 0 ? errno : EIO;
  const std::filesystem::path building = file.parent_path() / ("." + file.filename().string() + ".new");
  ::unlinkat(folder, building.c_str(), 0);
  const int fd = ::openat(folder, building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  MarkNoCopyOnWrite(fd);
  int error = WriteAt(fd, 0, held);
  if (error == 0) error = FillTo(fd, held.size(), size);
  error = Closed(fd, error);
  if (error == 0 && ::renameat(folder, building.c_str(), folder, file.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(folder, building.c_str(), 0);
  return error;
}

}  // namespace

int PresetFile(const std::filesystem::path& file, size_t size) { return PresetFile(AT_FDCWD, file, size); }

int OverwriteInPlace(const std::filesystem::path& file, size_t offset, std::string_view bytes) {
  return OverwriteInPlace(AT_FDCWD, file, offset, bytes);
}

int PresetFile(int folder, const std::filesystem::path& file, size_t size) {
  const int fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Closed(fd, errno);
  const size_t have = static_cast<size_t>(st.st_size);
  if (have == 0) MarkNoCopyOnWrite(fd);
  if (CopiedOnWrite(fd)) {
    const int error = MakeAgain(folder, file, fd, size);
    Closed(fd, 0);
    return error;
  }
  if (have >= size) return Closed(fd, 0);
  return Closed(fd, FillTo(fd, have, size));
}

int OverwriteInPlace(int folder, const std::filesystem::path& file, size_t offset, std::string_view bytes) {
  const int fd = ::openat(folder, file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Closed(fd, errno);
  if (offset + bytes.size() > static_cast<size_t>(st.st_size)) return Closed(fd, EFBIG);
  int error = WriteAt(fd, offset, bytes);
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  return Closed(fd, error);
}

}  // namespace platform
