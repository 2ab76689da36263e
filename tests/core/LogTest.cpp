#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "core/modAssert.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "support/TestEnv.h"

namespace {
std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

TEST(Log, UnwritableLogNeitherRecursesNorBlocks) {
  TestEnv env;
  App::Debug(true);
  std::filesystem::create_directories(env.LogFile());  // a folder where the file should be
  modLog::Log("dropped");
  modAssert::Assert(false, "dropped too");
  modLog::Log("still returns");  // the lock was released
  SUCCEED();
}
