/*
 * Checks what a first open creates in preferences.data and brisko.data, what an upgrade changes in
 * older ones, how the reference files reach their folders, and what readers get when a file cannot
 * be used. Each test begins with a TestEnv, whose folders hold the files, and then calls the
 * openers of modDatabase. Results are read back through Schema, Count and ColumnTypes, or through
 * the typed settings. Where the outcome is a logged message, the debug switch must be on before
 * the call under test, since LogLines sees only what was written to the log. Files of an older
 * shape have to be in place before anything opens or upgrades them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

using platform::Database;

namespace {

namespace general = modGeneralSettings;

// "table(col type, ...)" for every table, in creation order.
std::vector<std::string> Schema(Database& db) {
  std::vector<std::string> out;
  // SQLite adds a row to sqlite_master for each table made, so rowid order is creation order. A
  // table created earlier or later than expected therefore fails the comparison, even if its
  // columns are right.
  auto tables = db.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  for (; !tables->AtEnd(); tables->MoveNext()) {
    std::string name = tables->Field("name").StringValue();
    std::string cols;
    auto info = db.Query("SELECT name, lower(type) AS type FROM pragma_table_info(?)", {name});
    for (; !info->AtEnd(); info->MoveNext())
      cols += (cols.empty() ? "" : ", ") + info->Field("name").StringValue() + " " + info->Field("type").StringValue();
    // One table gives one string, its columns in declared order, such as "Friends(friendnumber
    // integer, emailaddress text)".
    out.push_back(name + "(" + cols + ")");
  }
  return out;
}

// The rows in `table`, whose name is joined into the SQL because a table name cannot be bound as a
// parameter. IdxField counts from 1. A query that gives no result set yields -1, which keeps a
// failed read apart from an empty table's 0.
int64_t Count(Database& db, const std::string& table) {
  auto rs = db.Query("SELECT count(*) FROM " + table);
  return rs ? rs->IdxField(1).IntegerValue() : -1;
}

// The log split at its line ends, without them. A log that does not exist gives an empty list, so
// tests that index or count the lines check the size first or compare the whole list.
std::vector<std::string> LogLines(const TestEnv& env) {
  std::vector<std::string> lines;
  std::ifstream in(env.LogFile());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

TEST(DataFiles, FreshPreferencesFileHoldsTheTablesAndDefaultRows) {
  TestEnv env;
  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Connected());
  // The whole list is compared, so an extra table, a missing one or a changed column order fails
  // too. A column added to new files needs its place here and a step in the upgrade, whose log the
  // tests below count.
  EXPECT_EQ(Schema(*db), (std::vector<std::string>{
      "MainWindow(left integer, top integer, width integer, height integer)",
      "HTTPport(port integer)",
      "RatingThresholds(messagesizethreshold integer)",
      "Accounts(id integer, description text, enabled integer, type integer, emailaddress text, localserver text, "
      "localport integer, remoteserver text, remoteport integer, propernames text, emaildesignates text)",
      "Friends(friendnumber integer, emailaddress text)",
      "WhitelistExpressions(expressionnumber integer, expression text)",
      "BlacklistExpressions(expressionnumber integer, expression text)",
      "IgnorelistExpressions(expressionnumber integer, expression text)",
      "ReportingPreferences(reportexcludedcountries integer, reportspamvertizedurls integer)",
      "GeneralPreferences(debug integer, training integer, abusecollecting integer, promptbeforeexit integer, "
      "forwardemail integer, emailaddress text, emailwithimagesmustbefriend text, serverport integer, "
      "movetrainedasbadtoreporting integer, addtrainedasgoodtofriends integer, obfuscatedwordsarespam integer, "
      "enforcecountryfilterforurls integer, markthebatasspam integer)",
      "SMTPServer(name text, username text, password text, port integer, uselogin integer, usessl integer, "
      "abusemessage text, emailaddress text)",
      "Forwards(forwardnumber integer, emailaddress text)"}));
  auto mw = db->Query("SELECT * FROM MainWindow");
  EXPECT_EQ(mw->RecordCount(), 1u);
  EXPECT_EQ(mw->Field("left").IntegerValue(), 10);
  EXPECT_EQ(mw->Field("top").IntegerValue(), 50);
  EXPECT_EQ(mw->Field("width").IntegerValue(), modDatabase::kMainWindowWidth);
  EXPECT_EQ(mw->Field("height").IntegerValue(), modDatabase::kMainWindowHeight);
  int64_t rows = 0;
  // The tables other than MainWindow hold two rows between them: the default port in HTTPport and
  // the default threshold in RatingThresholds. The rest start empty. A missing table would add -1
  // to the sum and so also break it.
  for (const char* t : {"HTTPport", "RatingThresholds", "Accounts", "Friends", "WhitelistExpressions",
                        "BlacklistExpressions", "IgnorelistExpressions", "ReportingPreferences", "GeneralPreferences",
                        "SMTPServer", "Forwards"})
    rows += Count(*db, t);
  EXPECT_EQ(rows, 2);
  // The typed settings give the values of those two default rows. The same numbers come back when
  // the file cannot be read at all, which is why the rows are counted separately above.
  EXPECT_EQ(general::Current()->Number(general::kHTTPPort), 80);
  EXPECT_EQ(general::Current()->Number(general::kMessageSizeThreshold), 1000000);

  // A second open only connects: the saved position stays, no row is added.
  ASSERT_TRUE(db->Execute("UPDATE MainWindow SET left = ?", {333}));
  // The first connection is still open here, so this also shows that its update is visible to
  // another one. Had the defaults been written again, left would be back at 10 or MainWindow would
  // hold two rows.
  auto again = modDatabase::OpenPreferencesDatabase();
  EXPECT_EQ(Count(*again, "MainWindow"), 1);
  EXPECT_EQ(again->Query("SELECT left FROM MainWindow")->IdxField(1).IntegerValue(), 333);
  // The mask drops the set-uid, set-gid and sticky bits; what remains must be exactly 0700, as the
  // folder holds mail account data such as the SMTP password.
  EXPECT_EQ(std::filesystem::status(env.BriskoFolder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(DataFiles, FreshBriskoFileHoldsTheTablesAndTheThreshold) {
  TestEnv env;
  auto db = modDatabase::OpenBriskoDatabase();
  ASSERT_TRUE(db->Connected());
  EXPECT_EQ(Schema(*db), (std::vector<std::string>{
      "BadWords(wordnumber integer, word text, weight integer)",
      "GoodWords(wordnumber integer, word text, weight integer)",
      "TotalMessages(total integer, spam integer, ham integer)",
      "TrainingMessages(messagenumber integer, status integer, messagesubject text, messagefrom text, "
      "messageguid text, messagecontent text)",
      "ReportingMessages(messagenumber integer, status integer, messagesubject text, messagefrom text, "
      "messageguid text, messagecontent text, excludedcountry integer)",
      "ReportedTo(messagenumber integer, abuseaddress text)",
      "RatingThreshold(threshold integer)",
      "ForwardQueue(messagenumber integer, messagestatus integer, messagesubject text, messageguid text, "
      "messagecontent text, attempts integer, nextattempt integer, firstattempt integer, tries integer)",
      "DataFile(identity text)",
      "TrainingQueue(messagenumber integer, status integer, messageguid text)",
      "TrainedMessages(digest text, status integer, messagenumber integer)"}));
  EXPECT_EQ(Count(*db, "RatingThreshold"), 1);
  // Its identity: random digits, given once.
  const std::string identity = modDatabase::DataFileIdentity(*db);
  // Sixteen lowercase hexadecimal digits. The value itself differs from file to file, so only its
  // length and alphabet can be checked.
  EXPECT_EQ(identity.size(), 16u);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;
  EXPECT_EQ(Count(*db, "DataFile"), 1);
  // The threshold is stored as a percentage and read as a fraction, 90 becoming 0.9. The optional
  // has a value because the file could be read.
  EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(0.9));
  auto again = modDatabase::OpenBriskoDatabase();
  EXPECT_EQ(Count(*again, "RatingThreshold"), 1);
}

TEST(DataFiles, ConcurrentFirstOpensCreateOneFile) {
  TestEnv env;
  std::vector<std::thread> threads;
  // Each thread drops its connection at once; only the effect on the file counts. Creating the
  // tables and inserting the defaults must happen as one step among the openers, or a second
  // thread could find a half-made file or add its own default rows.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { modDatabase::OpenPreferencesDatabase(); });
  for (auto& t : threads) t.join();
  auto db = modDatabase::OpenPreferencesDatabase();
  // One row in each table after nine opens, eight of them competing: the defaults were inserted by
  // a single opener.
  EXPECT_EQ(Count(*db, "MainWindow"), 1);
  EXPECT_EQ(Count(*db, "HTTPport"), 1);
}

TEST(DataFiles, UnreadableFileGivesUnconnectedConnectionAndDefaults) {
  TestEnv env;
  App::Debug(true);
  std::filesystem::create_directories(env.BriskoFolder());
  // The content matters: SQLite takes an empty file for an empty database, whereas 600 bytes
  // without its header are refused as not being a database.
  std::ofstream(env.BriskoFolder() / "preferences.data") << std::string(600, 'x');
  std::ofstream(env.BriskoFolder() / "brisko.data") << std::string(600, 'x');
  auto db = modDatabase::OpenPreferencesDatabase();
  // The opener still returns an object, so callers can go on using it without a null check.
  // Execute on it reports false instead of writing anything.
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(db->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {"a@b.c"}));
  // With nothing to read, the settings fall back to their defaults: numbers as in a new file, and
  // training off.
  EXPECT_EQ(general::Current()->Number(general::kHTTPPort), 80);
  EXPECT_EQ(general::Current()->Number(general::kMessageSizeThreshold), 1000000);
  EXPECT_FALSE(general::Current()->On(general::kTraining));
  // Never read: no threshold, which the rating would take for one.
  EXPECT_EQ(modDatabase::RatingThreshold(), std::nullopt);
  auto lines = LogLines(env);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Warning, assertion fails - Error connecting to preferences database."), lines.end());
}

namespace {

// Files of an early version: a few columns of the general settings, the messages without their
// keys, the forwarding queue without its attempts, and one queued message.
void MakeOlderFiles(const TestEnv& env) {
  // Runs before any opener, which would otherwise create the files in their present shape. The
  // helper returns void because the ASSERT macros of GoogleTest need that.
  std::filesystem::create_directories(env.BriskoFolder());
  Database prefs(env.BriskoFolder() / "preferences.data");
  ASSERT_TRUE(prefs.CreateDatabaseFile());
  prefs.Execute("CREATE TABLE GeneralPreferences (debug integer, training integer, abusecollecting integer, "
                "promptbeforeexit integer, forwardemail integer, emailaddress text)");
  // Training is 1 here while its default is off, so reading it as on after the upgrade proves that
  // the row was kept and not replaced by defaults.
  prefs.Execute("INSERT INTO GeneralPreferences VALUES (1, 1, 0, 1, 0, 'x@y.z')");
  Database brisko(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(brisko.CreateDatabaseFile());
  brisko.Execute("CREATE TABLE TrainingMessages (messagenumber integer, status integer, messagesubject text, "
                 "messagefrom text, messagecontent text, PRIMARY KEY(messagenumber))");
  // Unlike TrainingMessages above, this table already has messageguid. The upgrade thus meets the
  // same column once present and once absent, and must tell the two apart per table.
  brisko.Execute("CREATE TABLE ReportingMessages (messagenumber integer, status integer, messagesubject text, "
                 "messagefrom text, messageguid text, messagecontent text, excludedcountry integer, "
                 "PRIMARY KEY(messagenumber))");
  brisko.Execute("CREATE TABLE ForwardQueue (messagenumber integer, messagestatus integer, messagesubject text, "
                 "messagecontent text, PRIMARY KEY(messagenumber))");
  // No messagenumber is given: as an integer primary key it stands for the rowid, so SQLite
  // numbers the row itself, here with 1.
  brisko.Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messagecontent) VALUES (0, 'q', 'm')");
}

// The type of every column of both data files, by "table.column".
std::map<std::string, std::string> ColumnTypes() {
  std::map<std::string, std::string> types;
  // Opening creates a file that is missing, so in an empty environment this describes new files,
  // and after MakeOlderFiles the upgraded ones. The two files share no table name, so
  // "table.column" is unique across both.
  for (const auto& db : {modDatabase::OpenPreferencesDatabase(), modDatabase::OpenBriskoDatabase()}) {
    db->ForEach("SELECT m.name, p.name, lower(p.type) FROM sqlite_master AS m, pragma_table_info(m.name) AS p "
                "WHERE m.type = 'table'",
                {}, [&](const std::vector<platform::DbValue>& row) {
                  types[row[0].StringValue() + "." + row[1].StringValue()] = row[2].StringValue();
                });
  }
  return types;
}

}  // namespace

TEST(DataFiles, UpgradeBringsOldFilesUpToDateInOrder) {
  TestEnv env;
  MakeOlderFiles(env);
  App::Debug(true);
  EXPECT_TRUE(modDatabase::ApplyNecessaryUpdates());
  // One line per step, 24 in all, preferences.data first. The order is part of the check, since
  // later steps build on earlier ones: TrainingQueue is created with its messageguid column, so
  // the step for that column, right after it, finds it already there.
  EXPECT_EQ(LogLines(env), (std::vector<std::string>{
      "GeneralPreferences table (promptbeforeexit) already up to date.",
      "GeneralPreferences table (forwardemail) already up to date.",
      "GeneralPreferences table (emailaddress) already up to date.",
      "GeneralPreferences table (serverport) altered successfully.",
      "GeneralPreferences table (movetrainedasbadtoreporting) altered successfully.",
      "GeneralPreferences table (emailwithimagesmustbefriend) altered successfully.",
      "GeneralPreferences table (addtrainedasgoodtofriends) altered successfully.",
      "GeneralPreferences table (obfuscatedwordsarespam) altered successfully.",
      "GeneralPreferences table (enforcecountryfilterforurls) altered successfully.",
      "GeneralPreferences table (markthebatasspam) altered successfully.",
      "Forwards table added successfully.",
      "RatingThresholds table added successfully.",
      "ReportingMessages table (messageguid) already up to date.",
      "TrainingMessages table (messageguid) altered successfully.",
      "ForwardQueue table already up to date.",
      "ForwardQueue table (messageguid) altered successfully.",
      "ForwardQueue table (attempts) altered successfully.",
      "ForwardQueue table (nextattempt) altered successfully.",
      "ForwardQueue table (firstattempt) altered successfully.",
      "ForwardQueue table (tries) altered successfully.",
      "DataFile table added successfully.",
      "TrainingQueue table added successfully.",
      "TrainingQueue table (messageguid) already up to date.",
      "TrainedMessages table added successfully."}));
  // An older file gets its identity once it is settled with the records of sends.
  modDatabase::WriteFailure failure;
  EXPECT_TRUE(modDatabase::SettleSends(failure)) << failure.Text();
  EXPECT_EQ(modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase()).size(), 16u);
  // A queued message outlives the upgrade, waiting, with no attempt made.
  auto queued = modDatabase::OpenBriskoDatabase()->Query("SELECT * FROM ForwardQueue");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(queued));
  EXPECT_EQ(queued->RecordCount(), 1u);
  EXPECT_EQ(queued->Field("messagecontent").StringValue(), "m");
  EXPECT_EQ(queued->Field("messagestatus").IntegerValue(), modDatabase::Stored(modDatabase::ForwardStatus::kWaiting));
  // A column added to an existing table is NULL in the rows already there unless it is given a
  // value. For this message NULL means that no attempt was made.
  EXPECT_TRUE(queued->Field("attempts").IsNull());
  auto prefs = modDatabase::OpenPreferencesDatabase();
  auto row = prefs->Query("SELECT * FROM GeneralPreferences");
  // The added columns are not treated alike: serverport is filled with 25 in the existing row,
  // while markthebatasspam stays NULL.
  EXPECT_EQ(row->Field("serverport").IntegerValue(), 25);
  EXPECT_TRUE(row->Field("markthebatasspam").IsNull());
  // The older file had no RatingThresholds table; the upgrade added it together with its default
  // row.
  EXPECT_EQ(general::Current()->Number(general::kMessageSizeThreshold), 1000000);
  EXPECT_TRUE(general::Current()->On(general::kTraining));

  // A second run changes nothing and finds every step in place.
  std::filesystem::remove(env.LogFile());
  modDatabase::ApplyNecessaryUpdates();
  auto lines = LogLines(env);
  // Steps that find nothing to do log a line as well, so the count equals that of the first run. A
  // step added to the upgrade changes this number here and in the test on fresh files.
  ASSERT_EQ(lines.size(), 24u);
  for (const auto& l : lines) EXPECT_NE(l.find("already up to date."), std::string::npos) << l;
  // Repeating the upgrade must not insert the default row a second time.
  EXPECT_EQ(Count(*prefs, "RatingThresholds"), 1);
}

// Per column an upgrade adds to an older file: it has the type it has in a new file, so that
// its values are stored and compared alike in either.
TEST(DataFiles, UpgradedColumnsHaveTheirTypes) {
  std::map<std::string, std::string> upgraded;
  {
    // The inner scope ends this environment before the fresh one is set up, so only the map
    // outlives it and the two sets of files never mix.
    TestEnv env;
    MakeOlderFiles(env);
    ASSERT_TRUE(modDatabase::ApplyNecessaryUpdates());
    upgraded = ColumnTypes();
  }
  TestEnv fresh;
  const std::map<std::string, std::string> made = ColumnTypes();
  // Compared in one direction only: the older files lack whole tables, such as MainWindow, that no
  // upgrade step adds, so a new file may have columns the upgraded one does not.
  for (const auto& [column, type] : upgraded) {
    const auto found = made.find(column);
    // Ends the test before `found` is dereferenced for a column that new files lack.
    ASSERT_NE(found, made.end()) << column << " is not in a new file";
    EXPECT_EQ(type, found->second) << column;
  }
  // The loop cannot notice a column that the upgrade failed to add. These lookups can, since at()
  // throws on a missing key; they also pin one integer and one text column to the literal type.
  EXPECT_EQ(upgraded.at("ForwardQueue.tries"), "integer");
  EXPECT_EQ(upgraded.at("GeneralPreferences.emailwithimagesmustbefriend"), "text");
}

// A training left by an older version queued row numbers only: each is tied to the message
// standing at its number, so that the next start still offers to finish it.
TEST(DataFiles, UpgradeTiesAnOlderTrainingQueueToItsMessages) {
  TestEnv env;
  {
    // Starts from a new file and swaps only TrainingQueue for its older form, so that the upgrade
    // has this one table to alter.
    auto brisko = modDatabase::OpenBriskoDatabase();
    brisko->Execute("DROP TABLE TrainingQueue");
    brisko->Execute("CREATE TABLE TrainingQueue (messagenumber integer PRIMARY KEY, status integer)");
    brisko->Execute("INSERT INTO TrainingMessages (messagenumber, status, messageguid) VALUES (7, 0, '<a@b>')");
    // Message 7 exists and message 8 does not, which gives one queue row that can be tied to a
    // message and one that cannot.
    brisko->Execute("INSERT INTO TrainingQueue VALUES (7, 2), (8, 1)");
  }
  App::Debug(true);
  modDatabase::ApplyNecessaryUpdates();
  const auto lines = LogLines(env);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TrainingQueue table (messageguid) altered successfully."),
            lines.end());
  // ifnull makes a missing key readable as 'none', so it cannot be confused with an empty string.
  // The ordering puts row 7 first for the checks below.
  auto queue = modDatabase::OpenBriskoDatabase()->Query(
      "SELECT messagenumber, status, ifnull(messageguid, 'none') FROM TrainingQueue ORDER BY messagenumber");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(queue));
  ASSERT_EQ(queue->RecordCount(), 2u);
  EXPECT_EQ(queue->IdxField(1).IntegerValue(), 7);
  // The status 2 queued for message 7 must survive, as only the key is filled in.
  EXPECT_EQ(queue->IdxField(2).IntegerValue(), 2);
  EXPECT_EQ(queue->IdxField(3).StringValue(), "<a@b>");
  queue->MoveNext();
  EXPECT_EQ(queue->IdxField(3).StringValue(), "none");  // its message is gone: it no longer waits
}

TEST(DataFiles, UpgradeOfFreshFilesChangesNothing) {
  TestEnv env;
  // Both files are created here, before the debug switch goes on, so the log holds lines of the
  // upgrade alone.
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  App::Debug(true);
  modDatabase::ApplyNecessaryUpdates();
  auto lines = LogLines(env);
  ASSERT_EQ(lines.size(), 24u);
  for (const auto& l : lines) EXPECT_NE(l.find("already up to date."), std::string::npos) << l;
  EXPECT_EQ(Count(*modDatabase::OpenPreferencesDatabase(), "RatingThresholds"), 1);
}

// The general settings' reads are the typed home's (general_settings_tests); the rating
// threshold of brisko.data is read here.
TEST(DataFiles, TheRatingThresholdIsReadStrictly) {
  TestEnv env;
  auto brisko = modDatabase::OpenBriskoDatabase();
  struct {
    const char* stored;
    // "75.8" gives 0.75: the stored percentage is cut to a whole number, 75, before it is divided
    // by 100, and not rounded to 76. Empty text, text that is no number and a number too large for
    // a double all give 0. The comparison is exact, with no tolerance.
    double expected;
  } thresholds[] = {{"90", 0.9}, {"75.8", 0.75}, {"", 0.0}, {"abc", 0.0}, {"1e999", 0.0}};
  for (const auto& t : thresholds) {
    brisko->Execute("UPDATE RatingThreshold SET threshold = ?", {t.stored});
    EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(t.expected)) << t.stored;
  }
  // A table without its row still counts as read, so the result is 0 and not an empty optional;
  // only a file that was never read gives that.
  brisko->Execute("DELETE FROM RatingThreshold");
  EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(0.0));
}

// Per way brisko.data cannot be read since the start: there is no threshold (the rating then
// says that it lacks one), never a threshold of 0 that would rate every message as spam.
TEST(DataFiles, ABriskoFileNeverReadGivesNoThreshold) {
  const struct {
    const char* what;
    void (*make)(const std::filesystem::path& file);
  } cases[] = {
      {"no database", [](const std::filesystem::path& file) { std::ofstream(file) << std::string(600, 'x'); }},
      {"another program's database",
       [](const std::filesystem::path& file) {
         // A valid SQLite file that opens without error but has none of the expected tables, so a
         // successful connection alone must not count as having read the threshold.
         Database other(file);
         ASSERT_TRUE(other.CreateDatabaseFile());
         ASSERT_TRUE(other.Execute("CREATE TABLE Notes (text text)"));
       }},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directories(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new environment for each case, so that brisko.data is made afresh in the form under test
    // and nothing carries over from the case before.
    TestEnv env;
    std::filesystem::create_directories(env.BriskoFolder());
    c.make(env.BriskoFolder() / "brisko.data");
    EXPECT_EQ(modDatabase::RatingThreshold(), std::nullopt);
  }
}

TEST(DataFiles, ReferenceFilesAreCopiedOnceIntoTheirFolders) {
  TestEnv env;
  App::Debug(true);
  for (const char* name : {"countries.data", "geoip.data", "dictionary.data"}) {
    // The copies as delivered lie in the application folder. The marker row names its file, which
    // later tells a working copy in use from one copied anew.
    Database d(env.AppFolder() / name);
    ASSERT_TRUE(d.CreateDatabaseFile());
    d.Execute("CREATE TABLE marker (v text)");
    d.Execute("INSERT INTO marker VALUES (?)", {std::string("delivered ") + name});
  }
  auto countries = modDatabase::OpenCountryDatabase();
  ASSERT_NE(countries, nullptr);
  EXPECT_TRUE(std::filesystem::exists(env.BriskoFolder() / "countries.data"));
  // Changes the working copy only. If a later open copied the file again, the marker would read
  // "delivered countries.data" instead.
  countries->Execute("UPDATE marker SET v = 'changed by the user'");
  ASSERT_NE(modDatabase::OpenDictionary(), nullptr);
  ASSERT_NE(modDatabase::OpenGeoIPDatabase(), nullptr);
  // geoip.data goes to the shared folder and not to the user's own, unlike countries.data.
  EXPECT_TRUE(std::filesystem::exists(env.SharedBriskoFolder() / "geoip.data"));
  EXPECT_FALSE(std::filesystem::exists(env.BriskoFolder() / "geoip.data"));

  // An existing working copy is used as it is.
  auto again = modDatabase::OpenCountryDatabase();
  EXPECT_EQ(again->Query("SELECT v FROM marker")->IdxField(1).StringValue(), "changed by the user");

  // Missing everywhere: no empty working copy is left behind, and the next open retries.
  std::filesystem::remove(env.BriskoFolder() / "dictionary.data");
  // Both copies have to go: with the delivered one still there, the next open would simply copy it
  // again.
  std::filesystem::remove(env.AppFolder() / "dictionary.data");
  EXPECT_EQ(modDatabase::OpenDictionary(), nullptr);
  // SQLite by default creates a file that it is asked to open and does not find, so the opener has
  // to avoid leaving one: an empty dictionary.data would later pass for an existing working copy.
  EXPECT_FALSE(std::filesystem::exists(env.BriskoFolder() / "dictionary.data"));
  auto lines = LogLines(env);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 matches at the very start only, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(lines.back().rfind("Error connecting to Dictionary database, ", 0), 0u) << lines.back();
}

TEST(DataFiles, MissingPreferencesFolderIsLoggedAndGivesNoReferenceFile) {
  TestEnv env;
  App::Debug(true);
  // Unset only after TestEnv has been set up. Without either variable there is no base from which
  // to derive the preferences folder.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // The two kinds of opener fail differently: a reference file gives a null pointer, which callers
  // must check, while the preferences give a connection object that is not connected.
  EXPECT_EQ(modDatabase::OpenCountryDatabase(), nullptr);
  auto db = modDatabase::OpenPreferencesDatabase();
  EXPECT_FALSE(db->Connected());
  auto lines = LogLines(env);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error, Preferences Folder = nil."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Warning, assertion fails - Error getting preferences database file."), lines.end());
}
