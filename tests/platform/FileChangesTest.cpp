#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/Database.h"
#include "platform/FileChanges.h"
#include "platform/NamedLock.h"
#include "support/TestEnv.h"

using platform::FileMayHaveChanged;

TEST(FileChanges, WritesRenamesAndAGoneFolderAreSeenButReadsAreNot) {
  TestEnv env;
  const auto folder = env.Root() / "watched";
  std::filesystem::create_directories(folder);
  const auto file = folder / "settings.data";
  platform::Database db(file);
  ASSERT_TRUE(db.CreateDatabaseFile());
  ASSERT_TRUE(db.Execute("CREATE TABLE t (a integer)"));

  uint64_t mark = 0, other = 0;
  EXPECT_TRUE(FileMayHaveChanged(file, mark));  // the first question
  EXPECT_FALSE(FileMayHaveChanged(file, mark));

  // Reading through another connection, and writing a neighbour, change nothing.
  {
    platform::Database reader(file);
    ASSERT_TRUE(reader.Connect());
    EXPECT_NE(reader.Query("SELECT a FROM t"), nullptr);
  }
  std::ofstream(folder / "settings.data-other") << "x";
  EXPECT_FALSE(FileMayHaveChanged(file, mark));

  // Two commits in a row, however close, are each seen; marks are independent.
  EXPECT_TRUE(FileMayHaveChanged(file, other));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?)", {int64_t{i}}));
    EXPECT_TRUE(FileMayHaveChanged(file, mark)) << i;
    EXPECT_FALSE(FileMayHaveChanged(file, mark)) << i;
  }
  EXPECT_TRUE(FileMayHaveChanged(file, other));

  // Replaced by a rename.
  std::ofstream(folder / "new") << "y";
  std::filesystem::rename(folder / "new", file);
  EXPECT_TRUE(FileMayHaveChanged(file, mark));
  EXPECT_FALSE(FileMayHaveChanged(file, mark));

  // The folder removed and made again: still followed.
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(FileMayHaveChanged(file, mark));
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(FileMayHaveChanged(file, mark));
  EXPECT_FALSE(FileMayHaveChanged(file, mark));
  std::ofstream(file) << "z";
  EXPECT_TRUE(FileMayHaveChanged(file, mark));

  // The folder moved aside and another made in its place.
  std::filesystem::rename(folder, env.Root() / "aside");
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(FileMayHaveChanged(file, mark));
  EXPECT_FALSE(FileMayHaveChanged(file, mark));
  std::ofstream(env.Root() / "aside" / "settings.data") << "old";
  EXPECT_FALSE(FileMayHaveChanged(file, mark));
  std::ofstream(file) << "new";
  EXPECT_TRUE(FileMayHaveChanged(file, mark));
}

// A folder watched whole: every kind of change in it is seen, a read (a database probe
// included) is not, and the folder put in its place, or made anew at the path while the one
// deleted stays open, is watched instead. Scope: per change of the folder at the path.
TEST(FileChanges, AFolderWatchedWholeSeesEveryChangeInItAndFollowsTheFolderAtItsPath) {
  namespace fs = std::filesystem;
  TestEnv env;
  const auto folder = env.Root() / "Brisko";
  fs::create_directories(folder);
  {
    platform::Database db(folder / "brisko.data");
    ASSERT_TRUE(db.CreateDatabaseFile());
    ASSERT_TRUE(db.Execute("CREATE TABLE t (a integer)"));
  }
  platform::FolderWatch watch(folder);
  std::unique_ptr<platform::OpenedFolder> held;  // a folder deleted while held open tells nothing of its end
  uint64_t seen = watch.Generation();
  ASSERT_NE(seen, 0u);
  const auto changed = [&] {
    const uint64_t now = watch.Generation();
    const bool differs = now != seen;
    seen = now;
    return differs;
  };
  {
    platform::Database reader(folder / "brisko.data");
    ASSERT_TRUE(reader.Connect());
    EXPECT_NE(reader.Query("PRAGMA quick_check(1)"), nullptr);
  }
  EXPECT_FALSE(changed()) << "a read";
  std::ofstream(folder / ".protectbrisko.lock") << "";
  fs::remove(folder / ".protectbrisko.lock");
  EXPECT_FALSE(changed()) << "a named lock's file, made and removed while it is held";
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"a file made", [&] { std::ofstream(folder / "sync.state") << "1"; }},
      {"a file appended to", [&] { std::ofstream(folder / "sync.state", std::ios::app) << "2"; }},
      {"a file renamed", [&] { fs::rename(folder / "sync.state", folder / "sync.old"); }},
      {"a file removed", [&] { fs::remove(folder / "sync.old"); }},
      {"the folder moved away and another put in its place",
       [&] {
         fs::rename(folder, env.Root() / "Brisko.old");
         fs::create_directories(folder);
       }},
      {"the empty folder deleted while held open, and made anew", [&] {
         held = std::make_unique<platform::OpenedFolder>(folder);
         fs::remove(folder);
         fs::create_directories(folder);
       }},
      {"a file made in the folder made anew", [&] { std::ofstream(folder / "brisko.data") << "x"; }},
  };
  for (const auto& c : changes) {
    c.change();
    EXPECT_TRUE(changed()) << c.what;
    EXPECT_FALSE(changed()) << "after " << c.what;
  }
  std::ofstream(env.Root() / "Brisko.old" / "brisko.data", std::ios::app) << "x";
  EXPECT_FALSE(changed()) << "a write to the folder moved away";
}
