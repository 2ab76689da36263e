#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<int> g_signalWriteEnd{-1};

// Only what is safe in a signal handler: one write, errno kept.
void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalWriteEnd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int CatchTerminationSignals() {
  static int readEnd = -1;
  int ends[2];
  if (readEnd >= 0 || ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  readEnd = ends[0];
  g_signalWriteEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return readEnd;
}

void DrainTerminationSignals(int readEnd) {
  char bytes[16];
  while (::read(readEnd, bytes, sizeof bytes) > 0) {
  }
}

bool RequestTermination() {
  const int writeEnd = g_signalWriteEnd.load();
  if (writeEnd < 0) return false;
  const char byte = 1;
  return ::write(writeEnd, &byte, 1) == 1;
}

}  // namespace platform
