// Data files under faults. A write that fails on a full disk reaches its caller, naming the
// file; the collecting that runs for every message logs a repeated failure once; a first start
// on a full disk says the disk is full; a damaged or foreign data file is named at start and
// then left byte for byte, whatever writes to it afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Services.h"
#include "core/WriteWatch.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using modDatabase::WriteWatch;
using platform::Database;
using platform::DbErrorKind;

namespace {

std::string Message(int n) {
  return "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: note " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@example.com>\r\n\r\n" + std::string(3000, 'a' + n % 26) + "\r\n";
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int64_t Rows(std::unique_ptr<Database> db, const std::string& table) {
  auto rs = db->Query("SELECT count(*) FROM " + table);
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The error windows shown while it stands.
class ErrorWindows {
 public:
  ErrorWindows() {
    services::InstallErrorWindow([this](const std::string& e, const std::string& h) { shown.emplace_back(e, h); });
  }
  ~ErrorWindows() { services::InstallErrorWindow([](const std::string&, const std::string&) {}); }
  std::vector<std::pair<std::string, std::string>> shown;
};

QCoreApplication& Application() {
  static int argc = 1;
  static char name[] = "datafile_faults";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

TEST(DataFileFaults, AWriteOnAFullDiskReachesTheCallerNamingTheFile) {
  struct Writer {
    const char* what;
    const char* file;
    const char* table;
    std::function<void()> write;
  };
  const std::string message = Message(1);
  const Writer writers[] = {
      {"training", "brisko.data", "TrainingMessages",
       [&] { modDatabase::SaveTrainingMessage(message, modDatabase::TrainingStatus::kCollected); }},
      {"reporting", "brisko.data", "ReportingMessages",
       [&] { modDatabase::SaveReportingMessage(message, "From Apple Script"); }},
      {"forwarding", "brisko.data", "ForwardQueue", [&] { modDatabase::SaveForwardingMessage(message); }},
      {"friend", "preferences.data", "Friends", [] { modDatabase::AddFriend("Ann <ann@example.com>"); }},
  };
  for (const Writer& writer : writers) {
    TestEnv env;
    modDatabase::OpenPreferencesDatabase();
    modDatabase::OpenBriskoDatabase();
    const auto open = writer.file == std::string("brisko.data") ? modDatabase::OpenBriskoDatabase
                                                                : modDatabase::OpenPreferencesDatabase;
    WriteWatch watch;
    {
      FullDisk full;
      writer.write();
    }
    ASSERT_TRUE(watch.Failed()) << writer.what;
    EXPECT_EQ(watch.Failures()[0].kind, DbErrorKind::DiskFull) << writer.what << ": " << watch.Text();
    EXPECT_EQ(watch.Failures()[0].file, env.BriskoFolder() / writer.file) << writer.what;
    EXPECT_NE(watch.Text().find("The disk is full: " + (env.BriskoFolder() / writer.file).string()), std::string::npos)
        << watch.Text();
    EXPECT_EQ(Rows(open(), writer.table), 0) << writer.what;

    // With room again the same write goes through, unseen by a new watch.
    WriteWatch after;
    writer.write();
    EXPECT_FALSE(after.Failed()) << writer.what << ": " << after.Text();
    EXPECT_EQ(Rows(open(), writer.table), 1) << writer.what;
  }
}

// A command's watch inside a window's watch: both see the failures of the statements run
// meanwhile on their thread, once per file and kind, and a watch that ends gives the thread
// back to the one outside it.
TEST(DataFileFaults, WatchesNestAndSeeOnlyTheirOwnThread) {
  TestEnv env;
  const auto unusable = [&](const char* name, int code) {
    auto db = std::make_unique<Database>(env.Root() / name);
    db->MarkUnusable(code, "made unusable");
    return db;
  };
  auto full = unusable("full.data", SQLITE_FULL);
  auto damaged = unusable("damaged.data", SQLITE_CORRUPT);
  auto elsewhere = unusable("elsewhere.data", SQLITE_READONLY);
  auto later = unusable("later.data", SQLITE_BUSY);
  const auto write = [](Database& db) { EXPECT_FALSE(db.Execute("INSERT INTO t VALUES (?)", {1})); };
  const auto seen = [](const WriteWatch& watch) {
    std::vector<std::pair<DbErrorKind, std::string>> out;
    for (const auto& f : watch.Failures()) out.emplace_back(f.kind, f.file.filename().string());
    return out;
  };
  const std::vector<std::pair<DbErrorKind, std::string>> both = {{DbErrorKind::DiskFull, "full.data"},
                                                                 {DbErrorKind::Damaged, "damaged.data"}};
  {
    WriteWatch outer;
    {
      WriteWatch inner;
      write(*full);
      write(*damaged);
      write(*full);
      std::thread([&] { write(*elsewhere); }).join();
      EXPECT_EQ(seen(inner), both);
    }
    EXPECT_EQ(seen(outer), both);
    write(*later);
    EXPECT_EQ(outer.Failures().size(), 3u);
    EXPECT_EQ(outer.Failures().back().kind, DbErrorKind::Busy);
  }
  // Nothing is left watching the thread.
  EXPECT_EQ(platform::SetFileFailureObserver(nullptr), nullptr);
}

TEST(DataFileFaults, AStatementThatFailsOnItsOwnIsNoFailedWrite) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  WriteWatch watch;
  modDatabase::ApplyNecessaryUpdates();  // on fresh files every step fails: the change is there
  EXPECT_FALSE(modDatabase::OpenBriskoDatabase()->Execute("SELECT nothing FROM nowhere"));
  EXPECT_FALSE(watch.Failed()) << watch.Text();
}

TEST(DataFileFaults, CollectingOnAFullDiskLogsEachKindOfFailureOnce) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  App::Debug(true);
  auto collect = [](int n) {
    modDatabase::SaveTrainingMessage(Message(n), modDatabase::TrainingStatus::kCollected);
    modDatabase::SaveReportingMessage(Message(n), "");
  };
  {
    FullDisk full(16384);  // room for the log, none for a transaction of the data file
    for (int n = 0; n < 4; ++n) collect(n);
  }
  // One full disk, one line: not one per message, collection or connection.
  std::string log = Bytes(env.LogFile());
  EXPECT_EQ(Count(log, "Warning, assertion fails - "), 1u) << log;
  EXPECT_EQ(Count(log, "Error adding training message, (13) database or disk is full"), 1u) << log;

  // A row stored again: the next failure is news and is logged again.
  collect(10);
  {
    FullDisk full(16384);
    collect(11);
  }
  log = Bytes(env.LogFile());
  EXPECT_EQ(Count(log, "Warning, assertion fails - "), 2u) << log;
  EXPECT_EQ(Rows(modDatabase::OpenBriskoDatabase(), "TrainingMessages"), 1);
}

TEST(DataFileFaults, AFirstStartOnAFullDiskSaysTheDiskIsFull) {
  Application();
  TestEnv env;
  ErrorWindows errors;
  {
    FullDisk full;
    EXPECT_FALSE(modHelpers::ReportUnusableDataFiles());
  }
  ASSERT_EQ(errors.shown.size(), 2u);
  for (const auto& [error, hints] : errors.shown) {
    EXPECT_NE(hints.find("The disk is full: " + env.BriskoFolder().string()), std::string::npos) << hints;
    EXPECT_NE(hints.find("Make room on the disk"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("()"), std::string::npos) << hints;
  }
  EXPECT_FALSE(fs::exists(env.BriskoFolder() / "preferences.data"));

  errors.shown.clear();
  EXPECT_TRUE(modHelpers::ReportUnusableDataFiles());
  EXPECT_TRUE(errors.shown.empty());
}

// The page in the middle of the file, overwritten with bytes that are no page.
void OverwriteMiddlePage(const fs::path& file) {
  const auto size = fs::file_size(file);
  ASSERT_GE(size, 8 * 4096u) << file;
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
  f << std::string(4096, 'Z');
}

// Both data files with rows enough for a few dozen pages each.
void Fill() {
  auto prefs = modDatabase::OpenPreferencesDatabase();
  prefs->Begin();
  for (int n = 0; n < 600; ++n) prefs->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {"f" + std::to_string(n) + "@example.com"});
  prefs->Commit();
  auto brisko = modDatabase::OpenBriskoDatabase();
  brisko->Begin();
  for (int n = 0; n < 40; ++n)
    brisko->Execute("INSERT INTO TrainingMessages (status, messagecontent) VALUES (0, ?)", {Message(n)});
  brisko->Commit();
}

// Another program's database under the file's name.
void Foreign(const fs::path& file) {
  fs::remove(file);
  Database db(file);
  ASSERT_TRUE(db.CreateDatabaseFile());
  db.Execute("CREATE TABLE notes (id integer, body text)");
  db.Execute("INSERT INTO notes VALUES (1, 'keep me')");
}

// The schema itself damaged: the file fails as it connects.
void DamageSchema(const fs::path& file) {
  Database db(file);
  ASSERT_TRUE(db.Connect());
  ASSERT_TRUE(db.Execute("PRAGMA writable_schema = ON"));
  ASSERT_TRUE(db.Execute("UPDATE sqlite_master SET sql = 'CREATE TABLE broken (' WHERE type = 'table'"));
}

// One byte: the root page of an empty table marked as a leaf of an index. The file connects
// and its schema reads, but the integrity check cannot run: it stops with an error instead of
// giving its rows.
void MarkAnEmptyTableAnIndex(const fs::path& file) {
  int64_t root = 0;
  int64_t pageSize = 0;
  {
    Database db(file);
    ASSERT_TRUE(db.Connect());
    auto size = db.Query("PRAGMA page_size");
    ASSERT_TRUE(size && !size->AtEnd());
    pageSize = size->IdxField(1).IntegerValue();
    std::vector<std::pair<std::string, int64_t>> tables;
    db.ForEach("SELECT name, rootpage FROM sqlite_master WHERE type = 'table' ORDER BY rootpage", {},
               [&](const std::vector<platform::DbValue>& row) {
                 tables.emplace_back(row.at(0).StringValue(), row.at(1).IntegerValue());
               });
    for (const auto& [name, page] : tables) {
      auto rows = db.Query("SELECT count(*) FROM \"" + name + "\"");
      if (rows && !rows->AtEnd() && rows->IdxField(1).IntegerValue() == 0) {
        root = page;
        break;
      }
    }
  }
  ASSERT_GT(root, 1) << "no empty table in " << file;
  const auto at = static_cast<std::streamoff>((root - 1) * pageSize);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  ASSERT_EQ(f.get(), 0x0D) << "not the leaf of a table";
  f.seekp(at);
  f.put(0x0A);
  f.close();
  // The damage this case is about, and not another.
  Database db(file);
  ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
  EXPECT_EQ(db.Query("PRAGMA quick_check(1)"), nullptr);
  EXPECT_EQ(db.ErrorKind(), DbErrorKind::Damaged) << db.ErrorMessage();
}

TEST(DataFileFaults, ADamagedOrForeignDataFileIsNamedAtStartAndLeftByteForByte) {
  Application();
  struct Case {
    const char* what;
    const char* file;
    const char* errorText;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"settings, middle overwritten", "preferences.data", "Error opening preferences database.", OverwriteMiddlePage},
      {"messages, middle overwritten", "brisko.data", "Error opening Brisko database.", OverwriteMiddlePage},
      {"settings, another program's", "preferences.data", "Error opening preferences database.", Foreign},
      {"messages, another program's", "brisko.data", "Error opening Brisko database.", Foreign},
      {"settings, schema damaged", "preferences.data", "Error opening preferences database.", DamageSchema},
      {"messages, schema damaged", "brisko.data", "Error opening Brisko database.", DamageSchema},
      {"settings, check cannot run", "preferences.data", "Error opening preferences database.",
       MarkAnEmptyTableAnIndex},
      {"messages, check cannot run", "brisko.data", "Error opening Brisko database.", MarkAnEmptyTableAnIndex},
  };
  for (const Case& c : cases) {
    TestEnv env;
    Fill();
    const fs::path file = env.BriskoFolder() / c.file;
    c.damage(file);
    const std::string before = Bytes(file);

    ErrorWindows errors;
    EXPECT_FALSE(modHelpers::ReportUnusableDataFiles()) << c.what;
    ASSERT_EQ(errors.shown.size(), 1u) << c.what;
    EXPECT_EQ(errors.shown[0].first, c.errorText) << c.what;
    EXPECT_NE(errors.shown[0].second.find(file.string() + " is damaged or is not a Brisko data file"),
              std::string::npos)
        << errors.shown[0].second;

    // Everything that writes after the check finds the file refused.
    WriteWatch watch;
    modDatabase::ApplyNecessaryUpdates();
    modDatabase::SaveTrainingMessage(Message(100), modDatabase::TrainingStatus::kCollected);
    modDatabase::SaveForwardingMessage(Message(100));
    modDatabase::AddFriend("new@example.com");
    const auto refused = std::find_if(watch.Failures().begin(), watch.Failures().end(),
                                      [&](const modDatabase::WriteFailure& f) { return f.file == file; });
    ASSERT_NE(refused, watch.Failures().end()) << c.what << ": " << watch.Text();
    EXPECT_EQ(refused->kind, DbErrorKind::Damaged) << c.what;
    EXPECT_TRUE(Bytes(file) == before) << c.what << ": the file was written to";
  }
}

}  // namespace

namespace {

// A zero-length data file is a new one: it gets every table and default row, stores what it
// is given, and a later start takes it as Brisko's own. On a full disk it is named instead.
TEST(DataFileFaults, AZeroLengthDataFileGetsItsTables) {
  Application();
  for (const char* name : {"preferences.data", "brisko.data"}) {
    SCOPED_TRACE(name);
    TestEnv env;
    fs::create_directories(env.BriskoFolder());
    const fs::path file = env.BriskoFolder() / name;
    {
      std::ofstream empty(file);
    }
    {
      FullDisk full;
      ErrorWindows errors;
      EXPECT_FALSE(modHelpers::ReportUnusableDataFiles());
      // The other file, missing, cannot be made either.
      ASSERT_EQ(errors.shown.size(), 2u);
      const std::string hints = errors.shown[0].second + errors.shown[1].second;
      EXPECT_NE(hints.find("The disk is full: " + file.string()), std::string::npos) << hints;
    }
    EXPECT_EQ(fs::file_size(file), 0u);

    ErrorWindows errors;
    EXPECT_TRUE(modHelpers::ReportUnusableDataFiles());
    EXPECT_TRUE(errors.shown.empty());
    modDatabase::ApplyNecessaryUpdates();
    EXPECT_EQ(Rows(modDatabase::OpenPreferencesDatabase(), "MainWindow"), 1);
    EXPECT_EQ(Rows(modDatabase::OpenBriskoDatabase(), "RatingThreshold"), 1);
    WriteWatch watch;
    modDatabase::SaveReportingMessage(Message(1), "From Apple Script");
    EXPECT_FALSE(watch.Failed()) << watch.Text();
    EXPECT_EQ(Rows(modDatabase::OpenBriskoDatabase(), "ReportingMessages"), 1);
    EXPECT_TRUE(modDatabase::CheckDataFiles().empty());
  }
}

}  // namespace
