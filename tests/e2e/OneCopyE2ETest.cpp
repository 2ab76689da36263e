// Starts of the brisko program on one data folder: a second start meets the first's lock
// however it names the folder, whatever runtime and temporary folders it has, on a network file
// system and on a read-only folder too, and says so; a start that cannot take the lock says why
// and ends. No exit leaves anything of the lock behind but the lock file itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "platform/NamedLock.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

namespace {

using namespace programtest;
using namespace std::chrono_literals;
using testsupport::kPatience;

const char kAlreadyRunning[] = "Brisko is already running.";
const char kCannotStart[] = "Brisko cannot start: it cannot make sure that no other copy of it runs";

// Environment variables for the starts made while it lives, each set, or unset (nullopt); put
// back as they were when it ends.
class Environment {
 public:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit Environment(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* now = std::getenv(name.c_str());
      m_saved.emplace_back(name, now != nullptr ? std::optional<std::string>(now) : std::nullopt);
      Set(name, value);
    }
  }
  ~Environment() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) Set(it->first, it->second);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Values m_saved;
};

// The process whose flock() holds the file now at `file`, by /proc/locks; 0 when none does.
pid_t LockHolder(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, type, pid, where;
    if (!(fields >> number >> kind >> mode >> type >> pid >> where) || kind != "FLOCK") continue;  // "->": a waiter
    if (where.substr(where.rfind(':') + 1) == std::to_string(st.st_ino)) return std::stoi(pid);
  }
  return 0;
}

class OneCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.Ready());
    LinkApplicationFolder(m_env.AppFolder());
    fs::create_directories(Root() / "tmp");
    ASSERT_TRUE(rows::SaveSettings([](auto& v) {
      v.SetOn(modGeneralSettings::kDebug, true);
      v.SetOn(modGeneralSettings::kPromptBeforeExit, false);
    }));
  }

  std::unique_ptr<Child> Start(const std::string& name) {
    return std::make_unique<Child>(std::vector<std::string>{Program("brisko").string()}, Root() / (name + ".out"),
                                   Root() / (name + ".err"));
  }
  // How many starts have come through their start-up so far.
  size_t Starts() const {
    const std::string log = ReadText(m_env.LogFile());
    size_t count = 0;
    for (size_t at = log.find(", Start: "); at != std::string::npos; at = log.find(", Start: ", at + 1)) ++count;
    return count;
  }
  // Waits until `child` has ended, or has come through its start-up (the starts counted pass
  // `before`); whether it runs.
  bool Started(Child& child, size_t before) const {
    WaitUntil([&] { return !child.Running() || Starts() > before; }, kPatience);
    return child.Running();
  }
  // Starts a copy that must not run; its exit code (nullopt when it ran) and what it said.
  std::pair<std::optional<int>, std::string> Refused(std::unique_ptr<Child> child = nullptr) {
    const size_t before = Starts();
    if (!child) child = Start("refused");
    Started(*child, before);
    return {child->Wait(0ms), child->Err()};
  }
  // Every file under the test's folder whose name says it is a lock, but the one-copy lock's
  // own file, which stays.
  std::vector<std::string> LockFiles() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".lock") != std::string::npos && name != platform::ProcessLock::kProcessLockFile)
        found.push_back(entry.path());
    }
    return found;
  }
  const fs::path& Root() const { return m_env.Root(); }

  TestEnv m_env;
  SessionBus m_bus{m_env.Root()};
  // No runtime folder unless a test gives one, and a temporary folder of the test's own.
  Environment m_folders{{{"XDG_RUNTIME_DIR", std::nullopt},
                        {"TMPDIR", (m_env.Root() / "tmp").string()},
                        {"BRISKO_NETWORK_TEST_HOST", "127.0.0.1"}}};
};

TEST_F(OneCopyTest, TwoStartsOnOneDataFolderMeetHoweverTheyNameIt) {
  const fs::path root = Root();
  for (const char* folder : {"run1", "run2", "x"}) {
    fs::create_directories(root / folder);
    fs::permissions(root / folder, fs::perms::owner_all);
  }
  fs::create_directory_symlink(root / "config", root / "linked");
  std::unique_ptr<Child> first;
  {
    const Environment run({{"XDG_RUNTIME_DIR", (root / "run1").string()}});
    first = Start("first");
  }
  ASSERT_TRUE(Started(*first, 0)) << first->Err();

  const std::string config = (root / "config").string();
  const struct {
    const char* what;
    Environment::Values values;
  } seconds[] = {
      {"without a runtime folder", {}},
      {"with another runtime folder", {{"XDG_RUNTIME_DIR", (root / "run2").string()}}},
      {"with a slash at the end", {{"XDG_CONFIG_HOME", config + "/"}}},
      {"with a double slash", {{"XDG_CONFIG_HOME", root.string() + "//config"}}},
      {"through another folder and back", {{"XDG_CONFIG_HOME", (root / "x" / ".." / "config").string()}}},
      {"through a link", {{"XDG_CONFIG_HOME", (root / "linked").string()}}},
  };
  for (const auto& second : seconds) {
    const Environment named(second.values);
    const auto [code, said] = Refused();
    EXPECT_EQ(code, std::optional<int>(1)) << second.what << "\n" << said;
    EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << second.what << "\n" << said;
  }

  ASSERT_TRUE(first->Running()) << first->Err();
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(kPatience).has_value()) << "still running after SIGTERM";
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// Another user's brisko-<uid> in the temporary folder, a link or a folder open to all, keeps no
// start out: the first runs and the second meets it. A kill leaves nothing that keeps the next out.
TEST_F(OneCopyTest, AnotherUsersFolderInTheTemporaryFolderKeepsNoStartOut) {
  const fs::path planted = Root() / "tmp" / ("brisko-" + std::to_string(::geteuid()));
  const fs::path others = Root() / "others";
  fs::create_directories(others);
  // Another user's where the test may make it so; either way not one that Brisko may trust.
  const auto givenAway = [](const fs::path& folder) {
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
  };
  givenAway(others);
  const struct {
    const char* what;
    std::function<void()> plant;
    int end;
  } plants[] = {
      {"a link", [&] { fs::create_directory_symlink(others, planted); }, SIGKILL},
      {"a folder open to all",
       [&] {
         fs::create_directory(planted);
         fs::permissions(planted, fs::perms::all);
         givenAway(planted);
       },
       SIGTERM},
  };
  for (const auto& p : plants) {
    fs::remove(planted);
    p.plant();
    auto first = Start("first");
    ASSERT_TRUE(Started(*first, Starts())) << p.what << "\n" << first->Err();
    const auto [code, said] = Refused();
    EXPECT_EQ(code, std::optional<int>(1)) << p.what << "\n" << said;
    EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << p.what << "\n" << said;
    first->Signal(p.end);
    EXPECT_TRUE(first->Wait(kPatience).has_value()) << p.what;
    EXPECT_TRUE(fs::is_empty(others)) << p.what;
  }
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// A lock that cannot be taken is not taken for one that is held: the start says why, naming
// what it could not use, and ends.
TEST_F(OneCopyTest, AStartThatCannotTakeTheLockSaysWhyAndEnds) {
  const fs::path filed = Root() / "filed", looped = Root() / "looped", blocked = Root() / "blocked";
  fs::create_directories(filed);
  WriteText(filed / "Brisko", "not a folder");
  fs::create_directories(looped);
  fs::create_symlink("Brisko", looped / "Brisko");
  fs::create_directories(blocked / "Brisko");
  WriteText(blocked / "Brisko.records", "not a folder");
  const struct {
    const char* what;
    Environment::Values values;
    std::string why;
  } cases[] = {
      {"a file in its place", {{"XDG_CONFIG_HOME", filed.string()}},
       (filed / "Brisko").string() + " cannot be opened (Not a directory)"},
      {"a link to itself", {{"XDG_CONFIG_HOME", looped.string()}},
       (looped / "Brisko").string() + " cannot be opened (Too many levels of symbolic links)"},
      {"no folder named", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}, "there is no data folder"},
      // Where a start finds the run once the folder is moved away, whatever its environment.
      {"a file where the folder beside it stands", {{"XDG_CONFIG_HOME", blocked.string()}},
       (blocked / "Brisko.records").string() + " cannot be made"},
  };
  for (const auto& c : cases) {
    const Environment named(c.values);
    const auto [code, said] = Refused();
    EXPECT_EQ(code, std::optional<int>(1)) << c.what << "\n" << said;
    EXPECT_NE(said.find(kCannotStart), std::string::npos) << c.what << "\n" << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << c.what << "\n" << said;
    EXPECT_EQ(said.find(kAlreadyRunning), std::string::npos) << c.what << "\n" << said;
  }
}

// With the data folder read-only the lock still holds: the folder is locked opened for reading.
// Each copy sees the folder read-only through a mount of its own (needs root).
TEST_F(OneCopyTest, WithTheDataFolderReadOnlyOneCopyRuns) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  modDatabase::OpenBriskoDatabase();  // both data files stand before the folder turns read-only
  const std::string folder = m_env.BriskoFolder().string();
  auto readOnly = [&](const std::string& name) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"", folder,
                                 Program("brisko").string()},
        Root() / (name + ".out"), Root() / (name + ".err"));
  };
  auto first = readOnly("first");
  ASSERT_TRUE(Started(*first, 0)) << first->Err();
  for (const char* name : {"second", "third"}) {
    const auto [code, said] = Refused(readOnly(name));
    EXPECT_EQ(code, std::optional<int>(1)) << name << "\n" << said;
    EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << name << "\n" << said;
  }
  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(kPatience).has_value());
}

// On a network file system a folder, opened for reading, cannot be locked: flock() fails there
// as an NFS client's does (a library preloaded into each start). The starts meet on the lock
// file, opened for writing; and the lock is taken on a writable folder whatever else holds it.
TEST_F(OneCopyTest, OnANetworkFileSystemTwoStartsMeet) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const Environment nfs({{"LD_PRELOAD", NFS_FLOCK_LIBRARY},
                         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  auto first = Start("first");
  ASSERT_TRUE(Started(*first, 0)) << first->Err();
  const auto [code, said] = Refused();
  EXPECT_EQ(code, std::optional<int>(1)) << said;
  EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << said;
  ASSERT_TRUE(first->Running()) << first->Err();
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(kPatience).has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(fs::exists(m_env.BriskoFolder() / platform::ProcessLock::kProcessLockFile));
  EXPECT_EQ(LockFiles(), std::vector<std::string>{});
}

// brisko.lock deleted or replaced while a copy runs is made again and taken again by that copy,
// which goes on; a start meanwhile is refused, also one that made the new lock file first (the
// running copy stopped meanwhile): the folder's own lock keeps it out.
TEST_F(OneCopyTest, ALockFileDeletedOrReplacedIsTakenAgainByTheCopyThatRuns) {
  auto first = Start("first");
  ASSERT_TRUE(Started(*first, 0)) << first->Err();
  const fs::path lock = m_env.BriskoFolder() / platform::ProcessLock::kProcessLockFile;
  const struct {
    const char* what;
    bool startFirst;
    std::function<void()> befall;
  } cases[] = {
      {"deleted", false, [&] { fs::remove(lock); }},
      {"replaced", false,
       [&] {
         WriteText(Root() / "other.lock", "");
         fs::rename(Root() / "other.lock", lock);
       }},
      {"deleted, and a start made it first", true, [&] { fs::remove(lock); }},
  };
  for (const auto& c : cases) {
    if (c.startFirst) first->Signal(SIGSTOP);
    c.befall();
    if (c.startFirst) {
      const auto [code, said] = Refused();
      EXPECT_EQ(code, std::optional<int>(1)) << c.what << "\n" << said;
      EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << c.what << "\n" << said;
      first->Signal(SIGCONT);
    }
    ASSERT_TRUE(WaitUntil([&] { return LockHolder(lock) == first->Pid() || !first->Running(); }, kPatience))
        << c.what << ": the lock file was never taken again\n" << first->Err();
    ASSERT_TRUE(first->Running()) << c.what << "\n" << first->Err();
    const auto [code, said] = Refused();
    EXPECT_EQ(code, std::optional<int>(1)) << c.what << "\n" << said;
    EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << c.what << "\n" << said;
  }
  EXPECT_EQ(first->Err().find("another copy"), std::string::npos) << first->Err();
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(kPatience).has_value());
}

// On a network file system the lock file is the one lock: deleted while a copy runs, whichever
// copy takes the one made again runs. The running copy first: a start is refused. A start first
// (the running copy stopped meanwhile): the running copy ends, saying so, and the start goes on.
TEST_F(OneCopyTest, OnANetworkFileSystemALockFileMadeAgainLeavesOneCopy) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  const Environment nfs({{"LD_PRELOAD", NFS_FLOCK_LIBRARY},
                         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  const fs::path lock = m_env.BriskoFolder() / platform::ProcessLock::kProcessLockFile;
  auto first = Start("first");
  ASSERT_TRUE(Started(*first, 0)) << first->Err();
  fs::remove(lock);
  ASSERT_TRUE(WaitUntil([&] { return LockHolder(lock) == first->Pid() || !first->Running(); }, kPatience))
      << "the lock file was never taken again\n" << first->Err();
  const auto [code, said] = Refused();
  EXPECT_EQ(code, std::optional<int>(1)) << said;
  EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << said;

  first->Signal(SIGSTOP);
  fs::remove(lock);
  auto second = Start("second");
  const bool secondRuns = Started(*second, Starts());
  first->Signal(SIGCONT);
  ASSERT_TRUE(secondRuns) << second->Err();
  EXPECT_TRUE(first->Wait(kPatience).has_value()) << "two copies run on one folder";
  EXPECT_NE(first->Err().find("another copy of Brisko took"), std::string::npos) << first->Err();
  EXPECT_TRUE(second->Running());
  EXPECT_EQ(LockHolder(lock), second->Pid());
  second->Signal(SIGTERM);
  EXPECT_TRUE(second->Wait(kPatience).has_value());
}

// A copy that locked the folder alone (an older version still running through an upgrade) keeps
// a start out, brisko.lock free as it is.
TEST_F(OneCopyTest, ACopyThatLockedOnlyTheFolderKeepsAStartOut) {
  int toHolder[2], fromHolder[2];
  ASSERT_EQ(pipe(toHolder), 0);
  ASSERT_EQ(pipe(fromHolder), 0);
  const std::string folder = m_env.BriskoFolder().string();
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 't' : 'n';
    if (write(fromHolder[1], &c, 1) != 1 || read(toHolder[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fromHolder[0], &c, 1), 1);
  ASSERT_EQ(c, 't');
  const auto [code, said] = Refused();
  EXPECT_EQ(code, std::optional<int>(1)) << said;
  EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << said;
  ASSERT_EQ(write(toHolder[1], "x", 1), 1);
  int status = 0;
  waitpid(holder, &status, 0);
  for (int fd : {toHolder[0], toHolder[1], fromHolder[0], fromHolder[1]}) close(fd);
}

}  // namespace

namespace {

// Per start while a copy runs on a data folder moved away, whatever the start's state folder (the
// same, another, none given): the start makes no new, empty folder at the path (the running copy
// would end for it and the accounts go unserved), says why it does not run, and ends; the running
// copy goes on, and takes its folder when it is put back.
TEST_F(OneCopyTest, AStartWhileTheRunningCopysFolderIsMovedAwayLeavesItRunning) {
  auto first = Start("first");
  ASSERT_TRUE(Started(*first, 0)) << first->Err();
  const fs::path folder = m_env.BriskoFolder(), moved = Root() / "Brisko.moved";
  fs::rename(folder, moved);
  const struct {
    const char* what;
    Environment::Values values;
  } seconds[] = {
      {"with the same state folder", {}},
      {"with another state folder", {{"XDG_STATE_HOME", (Root() / "otherstate").string()}}},
      {"with none given", {{"XDG_STATE_HOME", std::nullopt}}},
  };
  for (const auto& c : seconds) {
    const Environment named(c.values);
    // It ends, or breaks the rule by making a folder at the path.
    auto second = Start("second");
    ASSERT_TRUE(WaitUntil([&] { return !second->Running() || fs::exists(folder); }, kPatience)) << c.what;
    ASSERT_FALSE(fs::exists(folder)) << c.what << ": the second start made a new data folder in its place";
    const std::optional<int> code = second->Wait(kPatience);
    const std::string said = second->Err();
    EXPECT_EQ(code, std::optional<int>(1)) << c.what << "\n" << said;
    EXPECT_NE(said.find("was moved away or deleted while another copy of Brisko runs"), std::string::npos)
        << c.what << "\n" << said;
  }
  EXPECT_TRUE(first->Running()) << first->Err();
  ASSERT_TRUE(WaitUntil([&] { return first->Err().find("is gone (moved away") != std::string::npos; }, kPatience))
      << first->Err();
  fs::rename(moved, folder);
  EXPECT_TRUE(WaitUntil([&] { return first->Err().find("is back in its place") != std::string::npos; }, kPatience))
      << first->Err();
  EXPECT_TRUE(first->Running());
}

}  // namespace
