#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/Database.h"
#include "platform/FileChanges.h"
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
