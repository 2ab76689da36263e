#pragma once
// A program started in a child and killed with SIGKILL at a moment the test picks. The child
// gets SIGXFSZ at its default (ChildSignals), so it must ignore it itself, as the real program
// does, for a FullDisk of the test to fail its writes instead of ending it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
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

// What a run of kills across disk states did.
struct KillTally {
  int landed = 0;          // kills that came before the program ended
  int landedWritable = 0;  // of those, with the data folder writable
  int full = 0;            // runs on a full disk
  int readOnly = 0;        // runs with the data folder read-only
};

// Runs `program` `kills` times, each killed after a random moment of `fromMs` to `toMs`, with
// `dataFolder` now writable, now full (a FullDisk), now read-only (when root may mount it so).
// While nothing can be recorded nothing may go: `sent` (what the peer accepted so far) must not
// grow in a full or read-only run; a fatal failure says which kill and seed.
inline KillTally KillAcrossDiskStates(const std::string& program, const std::string& dataFolder, int kills,
                                      int fromMs, int toMs, const std::function<size_t()>& sent, unsigned seed) {
  const bool readOnlyPossible = ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(fromMs, toMs), kind(0, 2);
  KillTally tally;
  for (int k = 0; k < kills; ++k) {
    const int state = kind(random);
    const size_t before = sent();
    if (state == 1) {
      FullDisk disk;
      ++tally.full;
      tally.landed += RunChild(program, moment(random)) ? 1 : 0;
    } else if (state == 2 && readOnlyPossible) {
      ++tally.readOnly;
      tally.landed += RunChild(program, moment(random), dataFolder) ? 1 : 0;
    } else {
      const int killed = RunChild(program, moment(random)) ? 1 : 0;
      tally.landed += killed;
      tally.landedWritable += killed;
      continue;
    }
    EXPECT_EQ(sent(), before) << "sent while nothing could be recorded: kill " << k << ", seed " << seed;
    if (sent() != before) break;
  }
  return tally;
}

}  // namespace testsupport
