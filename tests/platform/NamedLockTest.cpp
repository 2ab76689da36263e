#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/NamedLock.h"
#include "support/TestEnv.h"

using platform::NamedLock;

TEST(NamedLock, ExcludesAnotherThread) {
  TestEnv env;
  NamedLock held("protecttest");
  held.Enter();
  std::atomic<bool> got{false};
  std::thread t([&] {
    NamedLock other("protecttest");
    got = other.TryEnter();
    if (got) other.Leave();
  });
  t.join();
  EXPECT_FALSE(got);
  held.Leave();
  std::thread t2([&] {
    NamedLock other("protecttest");
    got = other.TryEnter();
  });
  t2.join();
  EXPECT_TRUE(got);
}

TEST(NamedLock, ExcludesAnotherProcess) {
  TestEnv env;
  // The child is forked before the parent takes the lock, so only the lock file can stop it.
  auto childTriesWhile = [](bool parentHolds) {
    int toChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
      char c;
      if (read(toChild[0], &c, 1) != 1) _exit(2);
      NamedLock lock("protecttest");
      _exit(lock.TryEnter() ? 0 : 1);
    }
    NamedLock held("protecttest");
    if (parentHolds) held.Enter();
    EXPECT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(toChild[0]);
    close(toChild[1]);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(childTriesWhile(true), 1);
  EXPECT_EQ(childTriesWhile(false), 0);
}
