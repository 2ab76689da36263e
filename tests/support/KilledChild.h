#pragma once
// A program started in a child and killed with SIGKILL at a moment the test picks. The child
// gets SIGXFSZ at its default (ChildSignals), so it must ignore it itself, as the real program
// does, for a FullDisk of the test to fail its writes instead of ending it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/FullDisk.h"

extern char** environ;

namespace testsupport {

// Starts `program`; with `readOnly` given, the child sees that folder read-only through a mount
// of its own (needs root and unshare). -1 when it cannot be started.
inline pid_t StartChild(const std::string& program, const std::string& readOnly = "") {
  std::vector<std::string> args = {program};
  if (!readOnly.empty())
    args = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"",
            readOnly, program};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const ChildSignals signals;
  pid_t pid = -1;
  return ::posix_spawn(&pid, argv[0], nullptr, signals.get(), argv.data(), environ) == 0 ? pid : -1;
}

// Kills the child (when it still runs) and reaps it; true when the kill came before it ended.
inline bool KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `program` to its end, or kills it after `killAfterMs` when that is not negative. True
// when the kill came before the program ended.
inline bool RunChild(const std::string& program, int killAfterMs, const std::string& readOnly = "") {
  const pid_t pid = StartChild(program, readOnly);
  if (pid < 0) return false;
  if (killAfterMs < 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
  return KillChild(pid);
}

}  // namespace testsupport
