/*
 * Checks the Database wrapper over SQLite: connecting, running statements with bound values,
 * reading rows and transactions. A test that needs a working database creates its file with
 * CreateDatabaseFile in the TestEnv folder, since Connect refuses a file that does not exist.
 * Statements then run on that same object, and results are read row by row through Field or
 * IdxField.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/Database.h"
#include "support/TestEnv.h"

using platform::Database;

TEST(Database, UnconnectedStatementsFail) {
  Database db;
  EXPECT_FALSE(db.Execute("CREATE TABLE t (a integer)"));
  EXPECT_TRUE(db.Error());
  EXPECT_EQ(db.Query("SELECT 1"), nullptr);
  Database missing("/nonexistent/folder/x.data");
  EXPECT_FALSE(missing.Connect());
  EXPECT_FALSE(missing.Connected());
}

TEST(Database, ConnectNeverCreatesAndRejectsNonDatabases) {
  TestEnv env;
  auto file = env.Root() / "x.data";
  Database db(file);
  EXPECT_FALSE(db.Connect());
  // SQLite's plain open would create the missing file, so a failed Connect must also leave none
  // behind.
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // Connect reads it.
    std::ofstream(file) << "this is not a database at all, just text that is long enough";
  }
  EXPECT_FALSE(db.Connect());
  EXPECT_TRUE(db.Error());
}

TEST(Database, HostileValuesRoundTripThroughBoundParameters) {
  TestEnv env;
  Database db(env.Root() / "x.data");
  ASSERT_TRUE(db.CreateDatabaseFile());
  EXPECT_EQ(std::filesystem::status(db.DatabaseFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // An integer primary key left out of the INSERT is numbered by SQLite in rising order, so
  // sorting by it returns the values in the order of the array.
  ASSERT_TRUE(db.Execute("CREATE TABLE Friends (friendnumber integer, emailaddress text, PRIMARY KEY(friendnumber))"));
  // The length 8 keeps the zero byte and what follows it in the value.
  const std::string hostile[] = {"o'brien@example.com", "x'); DROP TABLE Friends; --", std::string("nul\0byte", 8),
                                 "\"quoted\" \\ back", ""};
  for (const auto& v : hostile) ASSERT_TRUE(db.Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {v}));
  // "OR 1" selects every row, while the value with the DROP text is still bound inside the
  // condition.
  auto rs = db.Query("SELECT emailaddress FROM Friends WHERE emailaddress = ? OR 1 ORDER BY friendnumber", {hostile[1]});
  ASSERT_NE(rs, nullptr);
  for (const auto& v : hostile) {
    ASSERT_FALSE(rs->AtEnd());
    EXPECT_EQ(rs->Field("EMAILADDRESS").StringValue(), v);
    rs->MoveNext();
  }
  // The one table is still there, so the DROP text was stored as data and not run. IdxField counts
  // columns from 1.
  auto tables = db.Query("SELECT count(*) FROM sqlite_master WHERE type='table'");
  EXPECT_EQ(tables->IdxField(1).IntegerValue(), 1);
}

TEST(Database, TransactionsAndValues) {
  TestEnv env;
  Database db(env.Root() / "x.data");
  ASSERT_TRUE(db.CreateDatabaseFile());
  ASSERT_TRUE(db.Execute("CREATE TABLE t (a, b)"));
  ASSERT_TRUE(db.Begin());
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?, ?)", {1, "2.5x"}));
  ASSERT_TRUE(db.Rollback());
  EXPECT_TRUE(db.Query("SELECT * FROM t")->AtEnd());
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?, ?)", {nullptr, "90"}));
  EXPECT_TRUE(db.Commit());  // nothing open: still fine
  auto rs = db.Query("SELECT a, b FROM t");
  EXPECT_TRUE(rs->Field("a").IsNull());
  // NULL reads as 0, so IsNull is needed to tell it from a stored zero.
  EXPECT_EQ(rs->Field("a").IntegerValue(), 0);
  EXPECT_EQ(rs->Field("b").IntegerValue(), 90);
  EXPECT_TRUE(rs->Field("missing").IsNull());
}
