#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/App.h"
#include "core/modAssert.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "support/Patience.h"
#include "support/TestEnv.h"

namespace {
std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The traces in `folder`: the files named "log", a number and ".txt".
std::set<std::string> Traces(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 7 && name.starts_with("log") && name.ends_with(".txt") &&
        name.find_first_not_of("0123456789", 3) == name.size() - 4)
      names.insert(name);
  }
  return names;
}
// Earlier runs' traces log<first> to log<last> in `folder`, each holding `text` and each older
// than the one before (log<first> the newest). (The trace tests' sessions have numbers of their
// own each: a number this process has traced is a trace begun, whose folder is not looked up.)
void MakeEarlierTraces(const std::filesystem::path& folder, int32_t first, int32_t last, const std::string& text) {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  for (int32_t n = first; n <= last; ++n) {
    const fs::path file = folder / ("log" + std::to_string(n) + ".txt");
    std::ofstream(file) << text;
    fs::last_write_time(file, now - std::chrono::minutes(n));
  }
}
}  // namespace

TEST(Log, WritesOnlyWhileTheDebugSwitchIsOn) {
  TestEnv env;
  modLog::Log("quiet");
  modAssert::Assert(false, "quiet too");
  EXPECT_FALSE(std::filesystem::exists(env.LogFile()));

  App::Debug(true);
  modLog::Log("first");
  modAssert::Assert(true, "holds");
  modAssert::Assert(false, "it failed");
  modLog::Log("");
  modLog::Log("two\nlines");
  EXPECT_EQ(Contents(env.LogFile()), "first\nWarning, assertion fails - it failed\n\ntwo\nlines\n");
  struct stat st {};
  ASSERT_EQ(stat(env.LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, SessionLogIgnoresTheSwitch) {
  TestEnv env;
  modHelpers::LogSession(7, "session line");
  EXPECT_EQ(Contents(env.AppFolder() / "log7.txt"), "session line\n");
  EXPECT_FALSE(std::filesystem::exists(env.LogFile()));
}

TEST(Log, SessionLineInPiecesIsWrittenAsOneText) {
  TestEnv env;
  // Empty pieces, and more pieces than one write takes.
  std::vector<std::string> texts{"", "a", "", "\nb"};
  std::string expected = "a\nb";
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(std::to_string(i) + ",");
    expected += texts.back();
  }
  modHelpers::LogSession(8, std::vector<std::string_view>(texts.begin(), texts.end()));
  modHelpers::LogSession(8, std::vector<std::string_view>{});
  EXPECT_EQ(Contents(env.AppFolder() / "log8.txt"), expected + "\n\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  TestEnv env;
  App::Debug(true);
  std::vector<std::thread> threads;
  const std::string line(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) modLog::Log(line);
    });
  for (auto& t : threads) t.join();
  std::ifstream in(env.LogFile());
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) EXPECT_EQ(l, line);
  EXPECT_EQ(n, 400);
}

// log.txt stays within its limit: the line that would pass it starts a new file and the full
// one is kept as log.txt.1, the one before going. Lines stay whole, and the newest are the ones
// kept, in their order across the two files; a line longer than the limit is cut to it.
TEST(Log, StaysWithinItsLimitKeepingOneOlderFile) {
  EXPECT_EQ(modLog::kLogLimit, uint64_t{64} << 20);
  TestEnv env;
  App::Debug(true);
  constexpr uint64_t kLimit = 4096;
  modLog::SetLogLimit(kLimit);
  struct Restore {
    ~Restore() { modLog::SetLogLimit(modLog::kLogLimit); }
  } restore;
  const std::filesystem::path older = env.AppFolder() / "log.txt.1";
  auto size = [](const std::filesystem::path& file) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file, ec);
    return ec ? uint64_t{0} : uint64_t{n};
  };
  for (int i = 0; i < 300; ++i) {
    modLog::Log("line " + std::to_string(i) + std::string(i % 50, '.'));
    ASSERT_LE(size(env.LogFile()), kLimit) << i;
  }
  EXPECT_GT(size(older), kLimit - 60);

  // Eight writers at once: the lines kept of each (none, for one that ended early) are its
  // last ones, in order.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        modLog::Log(std::to_string(t) + " " + std::to_string(i) + " " + std::string(30, 'x'));
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(size(env.LogFile()), kLimit);
  EXPECT_LE(size(older), kLimit);
  std::vector<std::vector<int>> kept(kThreads);
  for (const auto& file : {older, env.LogFile()}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      char rest[64] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %63s", &t, &i, rest), 3) << line;
      ASSERT_EQ(std::string(rest), std::string(30, 'x')) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      kept[t].push_back(i);
    }
  }
  size_t total = 0;
  for (const auto& lines : kept) {
    if (lines.empty()) continue;
    EXPECT_EQ(lines.back(), kLines - 1);
    for (size_t k = 1; k < lines.size(); ++k) EXPECT_EQ(lines[k], lines[k - 1] + 1);
    total += lines.size();
  }
  EXPECT_GT(total * 36, kLimit);  // more than one file's worth is kept

  modLog::Log(std::string(3 * kLimit, 'y'));
  EXPECT_EQ(Contents(env.LogFile()), std::string(kLimit - 1, 'y') + "\n");
}

TEST(Log, UnwritableLogNeitherRecursesNorBlocks) {
  TestEnv env;
  App::Debug(true);
  std::filesystem::create_directories(env.LogFile());  // a folder where the file should be
  modLog::Log("dropped");
  modAssert::Assert(false, "dropped too");
  modLog::Log("still returns");  // the lock was released
  SUCCEED();
}

// The traces stay within their count as within their bytes: the newest sessions' are kept, of
// this run and of earlier ones, whatever their numbers; a trace removed is not written again.
TEST(Log, TracesStayWithinTheirCountTheNewestKept) {
  TestEnv env;
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20, 5);
  namespace fs = std::filesystem;
  const auto file = [&](int32_t session) { return env.AppFolder() / ("log" + std::to_string(session) + ".txt"); };
  const auto traces = [&] { return Traces(env.AppFolder()); };
  // Eight earlier traces whose numbers run against their age (log101 the newest), and files
  // that only look alike.
  MakeEarlierTraces(env.AppFolder(), 101, 108, "earlier\n");
  for (const char* other : {"log0101.txt", "logx.txt", "log.txt.1"}) std::ofstream(env.AppFolder() / other) << "x\n";

  modHelpers::LogSession(1, "first");
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));  // the clean-up
  EXPECT_EQ(traces(), (std::set<std::string>{"log1.txt", "log101.txt", "log102.txt", "log103.txt", "log104.txt", "log0101.txt"}));
  for (int32_t session = 2; session <= 7; ++session) modHelpers::LogSession(session, "line");
  EXPECT_EQ(traces(), (std::set<std::string>{"log3.txt", "log4.txt", "log5.txt", "log6.txt", "log7.txt", "log0101.txt"}));
  EXPECT_TRUE(fs::exists(env.AppFolder() / "logx.txt") && fs::exists(env.AppFolder() / "log.txt.1"));
  modHelpers::LogSession(2, "late line");
  EXPECT_FALSE(fs::exists(file(2)));
  modHelpers::LogSession(7, "more");
  EXPECT_EQ(Contents(file(7)), "line\nmore\n");
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
}

namespace {

// The total bytes count every trace in the folder, the earlier runs' that the clean-up found as
// well as this run's: the oldest earlier ones go as soon as the clean-up has counted them, and
// again when this run's traces grow.
TEST(Log, EarlierTracesCountTowardTheTotalBytes) {
  TestEnv env;
  modHelpers::SetSessionLogLimits(64 << 20, 10000);
  MakeEarlierTraces(env.AppFolder(), 101, 104, std::string(2999, 'e') + "\n");
  modHelpers::LogSession(21, "first");
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));  // the clean-up
  // 12,006 bytes: the oldest goes.
  EXPECT_EQ(Traces(env.AppFolder()), (std::set<std::string>{"log21.txt", "log101.txt", "log102.txt", "log103.txt"}));
  modHelpers::LogSession(21, std::string(2000, 'x'));
  EXPECT_EQ(Traces(env.AppFolder()), (std::set<std::string>{"log21.txt", "log101.txt", "log102.txt"}));
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
}

// Per trace of the clean-up's that this run begins under its number while the clean-up reads the
// folder (the one it is about to remove, or one it has counted and keeps): the trace is this
// run's alone. The clean-up leaves it, it takes no earlier trace's room in the count, and the
// traces that later sessions make room for are earlier runs', never it.
TEST(Log, ATraceThisRunBeganUnderAnEarlierNumberStaysThisRuns) {
  const struct {
    int32_t first;    // this run's first session; its traces are numbered from here
    int32_t earlier;  // six earlier traces from here, the first the newest
    int32_t begun;
    std::set<std::string> kept, later;
  } cases[] = {
      {31, 101, 106, {"log31.txt", "log106.txt", "log101.txt", "log102.txt", "log103.txt"},
       {"log31.txt", "log106.txt", "log35.txt", "log36.txt", "log37.txt"}},
      {51, 151, 153, {"log51.txt", "log153.txt", "log151.txt", "log152.txt", "log154.txt"},
       {"log51.txt", "log153.txt", "log55.txt", "log56.txt", "log57.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begun);
    TestEnv env;
    modHelpers::SetSessionLogLimits(64 << 20, 256 << 20, 5);
    // One more than the count: the clean-up's one removal, of the oldest, comes once it has read
    // all six, whichever order the folder lists them in.
    MakeEarlierTraces(env.AppFolder(), c.earlier, c.earlier + 5, "earlier\n");
    bool begun = false;
    modHelpers::SetTraceCleanUpProbe([&] {
      if (std::exchange(begun, true)) return;
      modHelpers::LogSession(c.begun, "this run's");
    });
    modHelpers::LogSession(c.first, "first");
    ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
    modHelpers::SetTraceCleanUpProbe({});
    ASSERT_TRUE(begun);
    EXPECT_EQ(Traces(env.AppFolder()), c.kept);
    for (int32_t session = c.first + 4; session <= c.first + 6; ++session) modHelpers::LogSession(session, "later");
    EXPECT_EQ(Traces(env.AppFolder()), c.later);
    EXPECT_EQ(Contents(env.AppFolder() / ("log" + std::to_string(c.begun) + ".txt")), "this run's\n");
    modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
  }
}

// However many traces earlier runs left, the sessions do not wait for their clean-up: while it
// still has traces to remove, a run's first trace lines are written; once it is done, only the
// newest traces are left, this run's among them.
TEST(Log, EarlierTracesAreCleanedUpApartFromTheSessions) {
  TestEnv env;
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20, 5);
  const auto file = [&](int32_t session) { return env.AppFolder() / ("log" + std::to_string(session) + ".txt"); };
  MakeEarlierTraces(env.AppFolder(), 101, 140, "earlier\n");
  std::set<std::string> all = Traces(env.AppFolder());
  all.insert("log41.txt");
  const auto traces = [&] { return Traces(env.AppFolder()); };
  // The clean-up waits before its first removal until released.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  modHelpers::SetTraceCleanUpProbe([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, testsupport::kPatience, [&] { return released; });
  });
  modHelpers::LogSession(41, "first");
  EXPECT_EQ(traces(), all) << "the first line waited for the clean-up";
  modHelpers::LogSession(42, "second");
  EXPECT_EQ(Contents(file(41)), "first\n");
  EXPECT_EQ(Contents(file(42)), "second\n");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
  modHelpers::SetTraceCleanUpProbe({});
  EXPECT_EQ(traces(), (std::set<std::string>{"log41.txt", "log42.txt", "log101.txt", "log102.txt", "log103.txt"}));
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
}

}  // namespace
