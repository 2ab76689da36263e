// Preloaded into a program under test: flock() as an NFS client emulates it, with a byte-range
// lock over the whole file, which an exclusive lock can take only on a file open for writing.
// A folder, opened for reading, then cannot be locked (EBADF), as on a home folder on NFS.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (real == 0) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const int mode = fcntl(fd, F_GETFL);
  if ((operation & LOCK_EX) != 0 && mode >= 0 && (mode & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return real(fd, operation);
}
