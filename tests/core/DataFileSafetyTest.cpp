// Data files are never seen half made: reference copies go into place whole under a lock,
// damaged working copies are replaced from the delivered file, a data file is created whole
// or not at all, and a data file that cannot be used is reported with its name and kept.
#include <QCoreApplication>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using platform::Database;

namespace {

// A delivered geoip.data of a few megabytes, so that a copy takes a while.
constexpr int kRanges = 60000;

// Fills the table with kRanges adjacent blocks of 256 addresses: row 0 spans 0 to 255, row 1 spans
// 256 to 511. The single transaction spares a commit for each of the 60000 inserts. A failed
// ASSERT here leaves only this helper, not the test that called it.
void MakeDeliveredGeoIP(const fs::path& file) {
  Database d(file);
  ASSERT_TRUE(d.CreateDatabaseFile());
  d.Execute("CREATE TABLE CountryIP (begin_ip integer, end_ip integer, country text, name text)");
  d.Begin();
  for (int i = 0; i < kRanges; ++i)
    d.Execute("INSERT INTO CountryIP VALUES (?, ?, ?, ?)", {i * 256, i * 256 + 255, "DE", "Germany, a long name"});
  d.Commit();
}

// Counts the ranges, or gives -1 when the query fails, so a broken file can't match kRanges.
// Asking for max(end_ip), which has no index, makes SQLite read the values of the rows and not
// just count them. Fields are numbered from 1, so field 1 is the count.
int64_t Ranges(Database& db) {
  auto rs = db.Query("SELECT count(*), max(end_ip) FROM CountryIP");
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

std::string ReadLog(const TestEnv& env) {
  std::ifstream in(env.LogFile());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Each round starts from a new environment, so the 16 threads race to open a file that has no
// working copy yet. A thread counts itself in only if it got a database holding every range; a
// null result or a partial table leaves the total below 16.
TEST(DataFileSafety, ConcurrentFirstOpensOfAReferenceFileSeeItWhole) {
  for (int round = 0; round < 5; ++round) {
    TestEnv env;
    MakeDeliveredGeoIP(env.AppFolder() / "geoip.data");
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        auto db = modDatabase::OpenGeoIPDatabase();
        if (db && Ranges(*db) == kRanges) ++whole;
      });
    }
    // The threads use locals of this round by reference, so all must end before the total is read,
    // the folder is listed and the environment goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(whole.load(), 16) << "round " << round;
    // Nothing but the working copy and its lock stay behind.
    for (const auto& entry : fs::directory_iterator(env.SharedBriskoFolder()))
      EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
}

TEST(DataFileSafety, DamagedWorkingCopiesAreReplacedFromTheDeliveredFile) {
  TestEnv env;
  App::Debug(true);
  MakeDeliveredGeoIP(env.AppFolder() / "geoip.data");
  const fs::path working = env.SharedBriskoFolder() / "geoip.data";
  struct Damage {
    const char* what;
    void (*apply)(const fs::path&);
  };
  const Damage damages[] = {
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"not a database", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(5000, 'x'); }},
      {"middle overwritten",
       [](const fs::path& f) {
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         // Integer division rounds down to the start of a 4096-byte block: a file of 1,000,000
         // bytes gives 244 blocks, then block 122, offset 499,712. The start of the file and its
         // length stay as they were, so neither gives the damage away.
         out.seekp(static_cast<std::streamoff>(fs::file_size(f) / 4096 / 2 * 4096));
         out << std::string(4096, 'Z');
       }},
  };
  for (const auto& damage : damages) {
    // Puts a whole working copy in place before each kind of damage, and the handle isn't kept
    // while the file is changed.
    ASSERT_NE(modDatabase::OpenGeoIPDatabase(), nullptr) << damage.what;
    damage.apply(working);
    auto db = modDatabase::OpenGeoIPDatabase();
    ASSERT_NE(db, nullptr) << damage.what;
    EXPECT_EQ(Ranges(*db), kRanges) << damage.what;
  }
  // Looked for once after all the cases, so it shows that a replacement was logged, not that each
  // one was.
  EXPECT_NE(ReadLog(env).find("Replacing the damaged working copy of geoip.data."), std::string::npos);
}

TEST(DataFileSafety, AWholeWorkingCopyKeepsTheUsersChanges) {
  TestEnv env;
  {
    Database d(env.AppFolder() / "countries.data");
    ASSERT_TRUE(d.CreateDatabaseFile());
    d.Execute("CREATE TABLE countries (countrycode text, countrydesc text, region text, filter integer)");
    d.Execute("INSERT INTO countries VALUES ('DE', 'Germany', 'Europe', 0)");
  }
  // The delivered row has filter 0, so a later open that copied the delivered file again would
  // read 0 instead of 1.
  modDatabase::OpenCountryDatabase()->Execute("UPDATE countries SET filter = 1");
  for (int i = 0; i < 3; ++i) {
    auto rs = modDatabase::OpenCountryDatabase()->Query("SELECT filter FROM countries");
    ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), 1);
  }
}

TEST(DataFileSafety, ADataFileIsCreatedWholeOrNotAtAll) {
  TestEnv env;
  // Made while there is still room, and the directory listing below would throw without it.
  fs::create_directories(env.BriskoFolder());
  std::unique_ptr<Database> failed;
  {
    FullDisk full(12 * 1024);  // fills up part-way through the first creation
    failed = modDatabase::OpenPreferencesDatabase();
  }
  // A failed creation still returns an object; Connected() is what tells the failure.
  EXPECT_FALSE(failed->Connected());
  EXPECT_FALSE(fs::exists(env.BriskoFolder() / "preferences.data"));
  for (const auto& entry : fs::directory_iterator(env.BriskoFolder()))
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();

  // The next start makes it with every table.
  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Connected());
  auto rs = db->Query("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(rs->IdxField(1).IntegerValue(), 12);
  EXPECT_TRUE(modDatabase::IsValidRSwRecord(db->Query("SELECT port FROM HTTPport")));
}

TEST(DataFileSafety, AnUnusableDataFileIsNamedInTheErrorWindowAndKept) {
  TestEnv env;
  int argc = 1;
  char name[] = "datafile_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::vector<std::pair<std::string, std::string>> shown;
  // The handler holds a reference to the local list, so it is replaced at the end of the test,
  // before the list is gone.
  services::InstallErrorWindow([&](const std::string& error, const std::string& hints) { shown.emplace_back(error, hints); });

  EXPECT_TRUE(modHelpers::ReportUnusableDataFiles());  // fresh files: nothing to report
  EXPECT_TRUE(shown.empty());

  const fs::path damaged = env.BriskoFolder() / "preferences.data";
  const std::string junk(4096, 'x');
  std::ofstream(damaged, std::ios::trunc) << junk;
  EXPECT_FALSE(modHelpers::ReportUnusableDataFiles());
  // Just one window, because brisko.data is still good.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Error opening preferences database.");
  EXPECT_NE(shown[0].second.find(damaged.string()), std::string::npos) << shown[0].second;
  // The file stays as it was, for the user to restore or remove.
  std::ifstream in(damaged);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  services::InstallErrorWindow([](const std::string&, const std::string&) {});
}
