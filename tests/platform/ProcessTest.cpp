// The process's user and its termination signals, in a test program of their own: the
// signals' handlers stay for the program's life.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

// A program run apart: it reads what was sent, answers line by line, has the priority and the
// address space it was given and none of this process's files, and its end is told as it was.
TEST(Process, AProgramRunApartHasItsLimitsAndItsOwnEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inherited across exec unless it is closed for the program
  const platform::ChildProcess::Limits limits{19, uint64_t{512} << 20};
  const auto child = platform::ChildProcess::Start(
      "/bin/sh",
      {"-c", "read line; echo \"got $line\"; ulimit -v; cut -d' ' -f19 /proc/$$/stat; ls /proc/$$/fd; exit 3"},
      limits);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->Send("hello\n"));
  child->EndInput();
  std::vector<std::string> lines;
  while (const auto line = child->ReadLine(1024)) lines.push_back(*line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "got hello");
  EXPECT_EQ(lines[1], std::to_string(512 * 1024));  // in KB
  EXPECT_EQ(lines[2], "19");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), (std::vector<std::string>{"0", "1", "2"}))
      << "a file of this process went along";
  const auto ending = child->Wait();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.code, 3);
  EXPECT_FALSE(ending.Clean());
  EXPECT_EQ(ending.Text(), "exited with 3");
}

// Ended from another thread while it waits, or with the thread that started it; a program that
// cannot be started says why.
TEST(Process, AProgramRunApartEndsWhenAskedAndWithItsStarter) {
  const auto waiting = platform::ChildProcess::Start("/bin/sleep", {"600"}, {});
  ASSERT_TRUE(waiting);
  std::thread killer([&] { waiting->Kill(); });
  const auto ending = waiting->Wait();
  killer.join();
  EXPECT_FALSE(ending.exited);
  EXPECT_EQ(ending.signal, SIGKILL);
  EXPECT_NE(ending.Text().find("killed by signal 9"), std::string::npos) << ending.Text();
  waiting->Kill();  // once ended, nothing more

  // Were it not ended with its starter, it would end by itself within a minute, and say so.
  std::unique_ptr<platform::ChildProcess> orphan;
  std::thread([&] { orphan = platform::ChildProcess::Start("/bin/sleep", {"50"}, {}); }).join();
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->Wait().signal, SIGKILL);

  std::string error;
  EXPECT_FALSE(platform::ChildProcess::Start("/nonexistent/program", {}, {}, &error));
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
}

}  // namespace
