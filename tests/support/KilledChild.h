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

// Asks the child to quit (SIGTERM, as the end of the desktop session does) when it still runs
// and waits for its end; true when the request came before it ended.
inline bool QuitChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  return true;
}

// Runs `program` to its end, or ends it after `endAfterMs` when that is not negative: with a
// kill, or a quit when `quit` is set. True when that came before the program ended.
inline bool RunChild(const std::string& program, int endAfterMs, const std::string& readOnly = "",
                     bool quit = false) {
  const pid_t pid = StartChild(program, readOnly);
  if (pid < 0) return false;
  if (endAfterMs < 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(endAfterMs));
  return quit ? QuitChild(pid) : KillChild(pid);
}

// What a run of kills and quits across disk states did.
struct KillTally {
  int runs = 0;
  int killed = 0;          // kills that came before the program ended
  int killedWithRoom = 0;  // of those, with room to record what was sent (writable or nearly full)
  int quit = 0;            // quits that came before the program ended
  int writable = 0;        // runs with the data folder writable
  int nearlyFull = 0;      // runs with a few pages free (a SmallDisk)
  int full = 0;            // runs on a full disk
  int readOnly = 0;        // runs with the data folder read-only
};

// Runs `program` `runs` times, each ended at a random moment of `fromMs` to `toMs` by a kill or
// a quit, with `dataFolder` now writable, now nearly full (0 to 16 free pages, when `disk`
// holds it), now full (a FullDisk), now read-only (when root may mount it so). While nothing can
// be recorded nothing may go: `sent` (what the peer accepted so far) must not grow in a full or
// read-only run. And what the peer accepted is recorded (in the data file or beside it) by the
// run that sent it, but for the one message a kill may leave between the peer's acceptance and
// its record: `unrecorded` (accepted messages not recorded) grows by one at most in a run that a
// kill ended, and not at all in any other. A fatal failure says which run and seed.
inline KillTally KillAcrossDiskStates(const std::string& program, const std::string& dataFolder, int runs,
                                      int fromMs, int toMs, const std::function<size_t()>& sent, unsigned seed,
                                      SmallDisk* disk, const std::function<size_t()>& unrecorded) {
  const bool readOnlyPossible = ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(fromMs, toMs), kind(0, 3), ending(0, 1), pages(0, 16);
  KillTally tally;
  for (int k = 0; k < runs; ++k) {
    const int state = kind(random);
    const bool quit = ending(random) == 1;
    const int at = moment(random);
    const size_t before = sent();
    const size_t unrecordedBefore = unrecorded();
    bool ended = false;
    bool withRoom = false;
    ++tally.runs;
    if (state == 1) {
      FullDisk full;
      ++tally.full;
      ended = RunChild(program, at, "", quit);
    } else if (state == 2 && readOnlyPossible) {
      ++tally.readOnly;
      ended = RunChild(program, at, dataFolder, quit);
    } else if (state == 3 && disk != nullptr && disk->LeaveFree(static_cast<size_t>(pages(random)))) {
      ++tally.nearlyFull;
      ended = RunChild(program, at, "", quit);
      disk->Empty();
      withRoom = true;
    } else {
      ++tally.writable;
      ended = RunChild(program, at, "", quit);
      withRoom = true;
    }
    tally.killed += ended && !quit ? 1 : 0;
    tally.killedWithRoom += ended && !quit && withRoom ? 1 : 0;
    tally.quit += ended && quit ? 1 : 0;
    const size_t unrecordedNow = unrecorded();
    EXPECT_LE(unrecordedNow, unrecordedBefore + (ended && !quit ? 1 : 0))
        << "accepted and not recorded after a run that " << (ended ? (quit ? "quit" : "was killed") : "ended")
        << ": run " << k << ", seed " << seed;
    if (unrecordedNow > unrecordedBefore + (ended && !quit ? 1 : 0)) break;
    if (withRoom) continue;
    EXPECT_EQ(sent(), before) << "sent while nothing could be recorded: run " << k << ", seed " << seed;
    if (sent() != before) break;
  }
  return tally;
}

}  // namespace testsupport
