#include "platform/PresetFile.h"

#include <fcntl.h>
#include <sys/stat.h>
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

int PresetFile(const std::filesystem::path& file, size_t size) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Closed(fd, errno);
  const size_t have = static_cast<size_t>(st.st_size);
  if (have >= size) return Closed(fd, 0);
  int error = WriteAt(fd, have, std::string(size - have, '\0'));
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  return Closed(fd, error);
}

int OverwriteInPlace(const std::filesystem::path& file, size_t offset, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Closed(fd, errno);
  if (offset + bytes.size() > static_cast<size_t>(st.st_size)) return Closed(fd, EFBIG);
  int error = WriteAt(fd, offset, bytes);
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  return Closed(fd, error);
}

}  // namespace platform
