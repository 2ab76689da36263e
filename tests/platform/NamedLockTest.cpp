#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedLock.h"
#include "support/Patience.h"
#include "support/TempFolder.h"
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

namespace {
namespace fs = std::filesystem;

std::vector<std::string> LockFilesIn(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".lock") found.push_back(entry.path().filename());
  }
  return found;
}

// Whether /proc/locks shows `pid` waiting for a flock().
bool Waits(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, type, owner;
    if (fields >> number >> arrow >> kind >> mode >> type >> owner && arrow == "->" && kind == "FLOCK" &&
        owner == std::to_string(pid))
      return true;
  }
  return false;
}
}  // namespace

TEST(NamedLock, LeavesNoFileBehindAndExcludesAWaiterOnTheFileItRemoved) {
  TestEnv env;
  // Forked before the lock is held here, so that only the lock file can stop it: it waits
  // on the file that the holder removes as it lets go.
  int toWaiter[2], fromWaiter[2];
  ASSERT_EQ(pipe(toWaiter), 0);
  ASSERT_EQ(pipe(fromWaiter), 0);
  const pid_t waiter = fork();
  if (waiter == 0) {
    char c;
    if (read(toWaiter[0], &c, 1) != 1) _exit(2);
    NamedLock lock("protecttest");
    lock.Enter();
    if (write(fromWaiter[1], &c, 1) != 1 || read(toWaiter[0], &c, 1) != 1) _exit(2);
    lock.Leave();
    _exit(0);
  }
  NamedLock held("protecttest");
  held.Enter();
  EXPECT_EQ(LockFilesIn(env.BriskoFolder()), std::vector<std::string>{".protecttest.lock"});
  ASSERT_EQ(write(toWaiter[1], "x", 1), 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return Waits(waiter); })) << "the second process never waited";
  held.Leave();
  char c;
  ASSERT_EQ(read(fromWaiter[0], &c, 1), 1);
  // The waiter holds the lock now, and a third process is kept out.
  const pid_t third = fork();
  if (third == 0) {
    NamedLock lock("protecttest");
    _exit(lock.TryEnter() ? 0 : 1);
  }
  int status = 0;
  waitpid(third, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a third process took the lock that the waiter holds";
  ASSERT_EQ(write(toWaiter[1], "x", 1), 1);
  waitpid(waiter, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toWaiter[0], toWaiter[1], fromWaiter[0], fromWaiter[1]}) close(fd);
  EXPECT_EQ(LockFilesIn(env.BriskoFolder()), std::vector<std::string>{});
}

// Another process that takes the lock of a data folder and holds it until Release() (its end).
class HolderProcess {
 public:
  explicit HolderProcess(const fs::path& folder) {
    if (pipe(m_toHolder) != 0 || pipe(m_fromHolder) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      std::string why;
      char c = platform::ProcessLock::Take(folder, why) == platform::ProcessLock::State::Taken ? 't' : 'n';
      if (write(m_fromHolder[1], &c, 1) != 1 || read(m_toHolder[0], &c, 1) != 1) _exit(2);
      _exit(0);
    }
    char c = 0;
    m_taken = m_pid > 0 && read(m_fromHolder[0], &c, 1) == 1 && c == 't';
  }
  ~HolderProcess() {
    Release();
    for (int fd : {m_toHolder[0], m_toHolder[1], m_fromHolder[0], m_fromHolder[1]})
      if (fd >= 0) close(fd);
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  bool Taken() const { return m_taken; }
  pid_t Pid() const { return m_pid; }
  void Release() {
    if (m_pid <= 0) return;
    if (write(m_toHolder[1], "x", 1) != 1) kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  int m_toHolder[2] = {-1, -1};
  int m_fromHolder[2] = {-1, -1};
  pid_t m_pid = -1;
  bool m_taken = false;
};

// The lock of a process on a folder: another process meets it by any name of the folder until
// it ends; a folder that cannot be locked is said so, not taken for one that is held.
TEST(ProcessLock, HeldOnTheFolderItselfUntilTheHolderEnds) {
  TempFolder root("brisko-processlock");
  const fs::path folder = root.Path() / "Brisko";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, root.Path() / "linked");
  HolderProcess holder(folder);
  ASSERT_TRUE(holder.Taken());
  for (const fs::path& name : {folder, root.Path() / "linked", fs::path(folder.string() + "/"),
                               root.Path() / "linked" / ".." / "Brisko"}) {
    std::string why;
    EXPECT_EQ(platform::ProcessLock::Take(name, why), platform::ProcessLock::State::HeldElsewhere) << name;
  }
  holder.Release();
  int status = 0;
  // Taken by the next process (a child, as the lock would stay with this one), by any name; the
  // lock file stays, and nothing else is left in the folder.
  const pid_t next = fork();
  if (next == 0) {
    std::string why;
    _exit(platform::ProcessLock::Take(root.Path() / "linked", why) == platform::ProcessLock::State::Taken ? 0 : 1);
  }
  waitpid(next, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{platform::ProcessLock::kProcessLockFile});
}

TEST(ProcessLock, AFolderThatCannotBeLockedIsSaidSo) {
  TempFolder root("brisko-processlock");
  std::ofstream(root.Path() / "file") << "not a folder";
  fs::create_symlink("loop", root.Path() / "loop");
  const struct {
    fs::path folder;
    const char* reason;
  } cases[] = {{root.Path() / "file", "Not a directory"},
               {root.Path() / "missing", "No such file or directory"},
               {root.Path() / "loop", "Too many levels of symbolic links"}};
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(platform::ProcessLock::Take(c.folder, why), platform::ProcessLock::State::Unavailable) << c.folder;
    EXPECT_EQ(why, c.folder.string() + " cannot be opened (" + c.reason + ")");
  }
}

// What becomes of the folder locked, as the holder looks at it: a lock file deleted or replaced
// is made again and taken again (the folder is the same); the folder moved away is gone, and
// another put in its place is a replacement. In a child: the lock stays with its process.
TEST(ProcessLock, ALockFileMadeAgainIsTakenAgainAndTheFolderGoneOrReplacedIsSaid) {
  TempFolder root("brisko-processlock");
  const fs::path folder = root.Path() / "Brisko", lock = folder / platform::ProcessLock::kProcessLockFile;
  fs::create_directories(folder);
  const pid_t child = fork();
  if (child == 0) {
    using Look = platform::ProcessLock::Look;
    std::string why;
    if (platform::ProcessLock::Take(folder, why) != platform::ProcessLock::State::Taken) _exit(10);
    if (platform::ProcessLock::LookAtFolder() != Look::Held) _exit(11);
    fs::remove(lock);
    if (platform::ProcessLock::LookAtFolder() != Look::Held || !fs::exists(lock)) _exit(12);
    std::ofstream(root.Path() / "other") << "";
    fs::rename(root.Path() / "other", lock);
    if (platform::ProcessLock::LookAtFolder() != Look::Held) _exit(13);
    // Held again, by this process: another one cannot take it.
    const int fd = ::open(lock.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0) _exit(14);
    if (platform::ProcessLock::Take(folder, why) != platform::ProcessLock::State::Taken) _exit(15);
    fs::rename(folder, root.Path() / "Brisko.old");
    if (platform::ProcessLock::LookAtFolder() != Look::Gone) _exit(16);
    fs::create_directories(folder);
    if (platform::ProcessLock::LookAtFolder() != Look::Replaced) _exit(17);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not taken, 11: not held, 12: deleted lock file not made again, 13: "
                                       "replaced one not taken, 14: not held by the holder, 15: taken again refused, "
                                       "16: gone not said, 17: replaced not said";
}

// A named lock makes its file only in the data folder this process holds: while another stands
// at its path (a restore being copied in), nothing is made in it nor removed from it, and the
// lock still excludes the process's other threads. In a child: the folder's lock stays with
// its process.
TEST(NamedLock, MakesNothingInAFolderThatTookTheHeldOnesPlace) {
  TestEnv env;
  const fs::path folder = env.BriskoFolder(), away = folder.string() + ".away";
  const fs::path file = folder / ".protecttest.lock";
  fs::create_directories(folder);
  const pid_t child = fork();
  if (child == 0) {
    std::string why;
    if (platform::ProcessLock::Take(folder, why) != platform::ProcessLock::State::Taken) _exit(10);
    {
      NamedLock held("protecttest");
      held.Enter();
      if (!fs::exists(file)) _exit(11);
    }
    if (fs::exists(file)) _exit(12);
    fs::rename(folder, away);
    fs::create_directories(folder);
    NamedLock held("protecttest");
    held.Enter();
    if (!fs::is_empty(folder)) _exit(13);
    bool got = true;
    std::thread([&] { got = NamedLock("protecttest").TryEnter(); }).join();
    if (got) _exit(14);
    held.Leave();
    std::ofstream(file) << "copied";  // as a restore brings one
    held.Enter();
    held.Leave();
    if (!fs::exists(file)) _exit(15);
    // The held folder back: its lock file is made there again.
    fs::rename(folder, folder.string() + ".other");
    fs::rename(away, folder);
    held.Enter();
    if (!fs::exists(file)) _exit(16);
    held.Leave();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: not taken, 11: no lock file in the held folder, 12: not removed, "
                                       "13: a file made in the folder in its place, 14: another thread not "
                                       "excluded, 15: the folder's own file removed, 16: none in the held one back";
}

// Per spelling of the held data folder's path (a symbolic link to its parent, "..", the path
// itself): each names the folder held, in place and once moved away, so that what belongs to it
// goes to it wherever it went; another folder's path does not. Taken in a child, as the lock
// holds until the process ends.
TEST(ProcessLock, EverySpellingOfTheHeldFolderNamesIt) {
  TestEnv env;
  const fs::path parent = env.Root() / "config", folder = parent / "Brisko";
  fs::create_directories(folder);
  fs::create_directories(env.Root() / "elsewhere" / "Brisko");
  fs::create_symlink(parent, env.Root() / "linked");
  const pid_t pid = fork();
  if (pid == 0) {
    std::string why;
    if (platform::ProcessLock::Take(folder, why) != platform::ProcessLock::State::Taken) _exit(2);
    const std::vector<fs::path> spellings = {folder, env.Root() / "linked" / "Brisko", parent / ".." / "config" / "Brisko",
                                             parent / "." / "Brisko"};
    int wrong = 0;
    for (const bool moved : {false, true}) {
      if (moved) fs::rename(folder, env.Root() / "Brisko.away");
      for (const fs::path& spelled : spellings) wrong += platform::OpenedFolder(spelled).Held() ? 0 : 1;
      wrong += platform::OpenedFolder(env.Root() / "elsewhere" / "Brisko").Held() ? 1 : 0;
    }
    _exit(wrong == 0 ? 0 : 10 + wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "spellings that did not name the held folder: " << WEXITSTATUS(status) - 10;
}

// Per token: a process is told running only while the token names it, by its boot, its id and
// its start; the same id started at another time (an id given again after a reboot or a wrap)
// is another process. A child's token names it while it runs, and no more once it has ended.
TEST(ProcessLock, AProcessRunsOnlyWhileItsTokenNamesIt) {
  const std::string own = platform::ProcessToken();
  const size_t first = own.find(':'), last = own.rfind(':');
  ASSERT_NE(first, last) << own;
  const std::string boot = own.substr(0, first), pid = own.substr(first + 1, last - first - 1),
                    start = own.substr(last + 1);
  const struct {
    const char* what;
    std::string token;
    bool runs;
  } cases[] = {
      {"its own", own, true},
      {"its id, started a tick later", boot + ":" + pid + ":" + std::to_string(std::stoll(start) + 1), false},
      {"its id, started at the boot", boot + ":" + pid + ":0", false},
      {"its id and start, of another boot", "00000000-0000-0000-0000-000000000000:" + pid + ":" + start, false},
      {"its id alone", boot + ":" + pid + ":", false},
      {"no token", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ProcessRuns(c.token), c.runs) << c.what << ": " << c.token;

  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  if (child == 0) {
    const std::string token = platform::ProcessToken();
    char c = 0;
    if (write(fromChild[1], token.data(), token.size()) != static_cast<ssize_t>(token.size()) ||
        read(toChild[0], &c, 1) != 1)
      _exit(2);
    _exit(0);
  }
  char buffer[256] = {};
  const ssize_t got = read(fromChild[0], buffer, sizeof buffer - 1);
  ASSERT_GT(got, 0);
  const std::string token(buffer, static_cast<size_t>(got));
  EXPECT_TRUE(platform::ProcessRuns(token)) << token;
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::ProcessRuns(token)) << "a process that ended: " << token;
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
}

// Per spelling of a data folder's path: a copy runs on the folder, taken through a symbolic link
// to its parent, and the folder is moved away. A start that names it as the path stood, however
// it spells it and whatever state folder its environment gives, finds that the running copy still
// holds it (the run's mark is beside the folder, keyed by its path resolved); once that copy has
// ended, none does.
TEST(ProcessLock, AStartFindsTheRunOfAFolderMovedAwayHoweverItIsSpelled) {
  TestEnv env;
  const fs::path parent = env.Root() / "config", folder = parent / "Brisko";
  fs::create_directories(folder);
  fs::create_directories(env.Root() / "x");
  fs::create_symlink(parent, env.Root() / "linked");
  HolderProcess holder(env.Root() / "linked" / "Brisko");
  ASSERT_TRUE(holder.Taken());
  fs::rename(folder, env.Root() / "Brisko.away");
  setenv("XDG_STATE_HOME", (env.Root() / "otherstate").c_str(), 1);
  const std::vector<fs::path> spellings = {folder, env.Root() / "linked" / "Brisko",
                                           env.Root() / "x" / ".." / "config" / "Brisko", parent / "." / "Brisko"};
  for (const fs::path& spelled : spellings) {
    std::string why;
    EXPECT_TRUE(platform::ProcessLock::RunsElsewhere(spelled, why)) << spelled;
    EXPECT_NE(why.find("was moved away or deleted while another copy of Brisko runs (process " +
                       std::to_string(holder.Pid()) + ")"),
              std::string::npos)
        << why;
  }
  holder.Release();
  for (const fs::path& spelled : spellings) {
    std::string why;
    EXPECT_FALSE(platform::ProcessLock::RunsElsewhere(spelled, why)) << spelled << " after its copy ended";
  }
}
