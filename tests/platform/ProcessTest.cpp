// The process's user and its termination signals, in a test program of their own: the
// signals' handlers stay for the program's life.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/Process.h"
#include "support/Patience.h"
#include "support/TempFolder.h"

namespace {

bool Readable(int fd, int timeoutMs) {
  pollfd item{fd, POLLIN, 0};
  return ::poll(&item, 1, timeoutMs) == 1 && (item.revents & POLLIN) != 0;
}

TEST(Process, TheEffectiveUserOwnsWhatTheProcessMakes) {
  TempFolder folder("brisko-process");
  const auto file = folder.Path() / "made";
  std::ofstream(file) << "x";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(platform::EffectiveUserId(), info.st_uid);
}

// Each signal makes the pipe readable and leaves the process running; drained, the pipe
// waits for the next one. A second set-up changes nothing.
TEST(Process, TerminationSignalsBecomeBytesOnAPipe) {
  const int readEnd = platform::CatchTerminationSignals();
  ASSERT_GE(readEnd, 0);
  EXPECT_EQ(platform::CatchTerminationSignals(), -1);
  EXPECT_FALSE(Readable(readEnd, 0));
  for (const int signal : {SIGTERM, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(Readable(readEnd, testsupport::kPatienceMs));
    platform::DrainTerminationSignals(readEnd);
    EXPECT_FALSE(Readable(readEnd, 0));
  }
}

}  // namespace
