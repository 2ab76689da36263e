// The general settings read from their one home, all of one save, by the table of their rows;
// and the ratings' lists made only when their rows change, on a worker once a save wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "core/modSettings.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "support/ListMakes.h"
#include "support/Patience.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

namespace {

namespace general = modGeneralSettings;

void Prefs(const std::string& sql, const platform::DbParams& params = {}) {
  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Execute(sql, params)) << sql << ": " << db->ErrorMessage();
}

class GeneralSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { App::Debug(true); }
  // A make of the lists left running would make them again of the next test's file.
  void TearDown() override { EXPECT_TRUE(testsupport::EndListMakes()) << "the lists' make never ended"; }
  // How many times the log says the lists were made, and its last such line.
  int ListsMade(std::string* last = nullptr) const {
    const std::string log = platform::ReadFile(env.LogFile()).value_or("");
    int count = 0;
    for (size_t at = log.find("Lists made: "); at != std::string::npos; at = log.find("Lists made: ", at + 1)) {
      ++count;
      if (last != nullptr) *last = log.substr(at, log.find('\n', at) - at);
    }
    return count;
  }
  TestEnv env;
};

// A read of the wrong kind does not compile.
template <typename K>
concept ReadsAsSwitch = requires(const general::Values& v, K key) { v.On(key); };
template <typename K>
concept ReadsAsSeconds = requires(const general::Values& v, K key) { v.Seconds(key); };
template <typename K>
concept WritesAsText = requires(general::Values& v, K key) { v.SetText(key, ""); };
static_assert(ReadsAsSwitch<decltype(general::kTraining)> && !ReadsAsSwitch<decltype(general::kHTTPPort)>);
static_assert(ReadsAsSeconds<decltype(general::kDNSBudget)> && !ReadsAsSeconds<decltype(general::kForwardAddress)>);
static_assert(WritesAsText<decltype(general::kForwardServerPort)> && !WritesAsText<decltype(general::kDebug)>);

// A key is made from a row alone: no number is one, and a constant past the table does not
// compile, so that no read goes past the rows unchecked.
template <int N>
concept ConstantKey = requires {
  typename std::integral_constant<int, general::Key{static_cast<general::row::Index>(N)}.Index()>;
};
static_assert(!std::is_constructible_v<general::Key, int>);
static_assert(ConstantKey<0> && ConstantKey<general::kKeyCount - 1>);
static_assert(!ConstantKey<general::kKeyCount> && !ConstantKey<99> && !ConstantKey<-1>);

// Each switch reads its own column. The columns are named here as the files of every version
// hold them, not taken from the settings' rows: two rows whose columns were swapped would read
// each other's values after an upgrade.
TEST_F(GeneralSettingsTest, EachSwitchIsItsOwnColumn) {
  const std::pair<general::SwitchKey, const char*> switches[] = {
      {general::kDebug, "debug"},
      {general::kTraining, "training"},
      {general::kAbuseCollecting, "abusecollecting"},
      {general::kPromptBeforeExit, "promptbeforeexit"},
      {general::kForwardEmail, "forwardemail"},
      {general::kEmailWithImagesMustBeFriend, "emailwithimagesmustbefriend"},
      {general::kMoveTrainedAsBadToReporting, "movetrainedasbadtoreporting"},
      {general::kAddTrainedAsGoodToFriends, "addtrainedasgoodtofriends"},
      {general::kObfuscatedWordsAreSpam, "obfuscatedwordsarespam"},
      {general::kEnforceCountryFilterForURLs, "enforcecountryfilterforurls"},
      {general::kMarkTheBatAsSpam, "markthebatasspam"},
  };
  const auto rowsOfSwitches = std::count_if(std::begin(general::kSettings), std::end(general::kSettings),
                                            [](const general::Setting& s) {
                                              return general::ReadOf(s.kind) == general::Read::kSwitch;
                                            });
  ASSERT_EQ(rowsOfSwitches, static_cast<long>(std::size(switches))) << "a switch without its line here";
  EXPECT_FALSE(general::Current()->Has(general::kDebug));
  for (const auto& [key, column] : switches) {
    SCOPED_TRACE(column);
    Prefs("DELETE FROM GeneralPreferences");
    Prefs("INSERT INTO GeneralPreferences (" + std::string(column) + ") VALUES (1)");
    const auto stored = general::Current();
    ASSERT_TRUE(stored->Has(general::kDebug));
    for (const auto& [other, otherColumn] : switches) EXPECT_EQ(stored->On(other), other == key) << otherColumn;
  }
  // Only a stored 1 is on; text as the image switch's column holds it counts alike.
  Prefs("UPDATE GeneralPreferences SET training = 2, forwardemail = -1, emailwithimagesmustbefriend = '1'");
  EXPECT_FALSE(general::Current()->On(general::kTraining));
  EXPECT_FALSE(general::Current()->On(general::kForwardEmail));
  EXPECT_TRUE(general::Current()->On(general::kEmailWithImagesMustBeFriend));
}

TEST_F(GeneralSettingsTest, ValuesAndTheirDefaults) {
  struct Case {
    const char* setup;  // run on a file with no GeneralPreferences row
    bool prompt;        // the quit question: asked unless the row holds 0
    int forwardPort;
    int httpPort;
    int threshold;  // as stored
    int takes;      // the threshold every reader takes
  };
  const Case cases[] = {
      {"DELETE FROM Forwards", true, 25, 80, 1000000, 1000000},  // as a new file is: no row
      {"INSERT INTO GeneralPreferences (promptbeforeexit, serverport) VALUES (0, 2525)", false, 2525, 80, 1000000,
       1000000},
      {"INSERT INTO GeneralPreferences (promptbeforeexit, serverport) VALUES (1, 70000)", true, 25, 80, 1000000,
       1000000},
      {"INSERT INTO GeneralPreferences (promptbeforeexit, serverport) VALUES (2, 0)", true, 25, 80, 1000000, 1000000},
      {"INSERT INTO GeneralPreferences (serverport) VALUES ('x')", false, 25, 80, 1000000, 1000000},
      {"UPDATE HTTPport SET port = 8080", true, 25, 8080, 1000000, 1000000},
      {"DELETE FROM HTTPport", true, 25, 80, 1000000, 1000000},
      {"UPDATE RatingThresholds SET messagesizethreshold = 5000", true, 25, 80, 5000, 5000},
      {"UPDATE RatingThresholds SET messagesizethreshold = 0", true, 25, 80, 0, 0},
      {"UPDATE RatingThresholds SET messagesizethreshold = -5", true, 25, 80, -5, 0},  // rates nothing
      {"DELETE FROM RatingThresholds", true, 25, 80, 1000000, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Prefs("DELETE FROM GeneralPreferences");
    Prefs("DELETE FROM HTTPport");
    Prefs("INSERT INTO HTTPport VALUES (80)");
    Prefs("UPDATE RatingThresholds SET messagesizethreshold = 1000000");
    Prefs(c.setup);
    const auto stored = general::Current();
    EXPECT_EQ(!stored->Off(general::kPromptBeforeExit), c.prompt);
    EXPECT_EQ(stored->Port(general::kForwardServerPort), c.forwardPort);
    EXPECT_EQ(stored->Number(general::kHTTPPort), c.httpPort);
    EXPECT_EQ(stored->Number(general::kMessageSizeThreshold), c.threshold);
    EXPECT_EQ(general::MessageSizeThreshold(*stored), c.takes);
  }
  // What the General pane shows for a threshold not stored.
  EXPECT_EQ(general::DefaultText(general::kMessageSizeThreshold), "1000000");
  Prefs("DELETE FROM HTTPport");
  EXPECT_FALSE(general::Current()->Text(general::kHTTPPort));
  Prefs("INSERT INTO HTTPport VALUES ('81a')");
  EXPECT_EQ(general::Current()->Text(general::kHTTPPort), "81a");
  EXPECT_EQ(general::Current()->Number(general::kHTTPPort), 81);

  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetForwards({{"", "ann@x.example"}, {"", "bob@x.example"}}); }));
  const auto stored = general::Current();
  ASSERT_EQ(stored->Forwards().size(), 2u);
  EXPECT_EQ(stored->Forwards()[1].address, "bob@x.example");

  ASSERT_TRUE(general::SaveMainWindowPlace({20, 60, 149, 41}));
  const auto place = general::MainWindowPlace();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->left, 20);
  EXPECT_EQ(place->top, 60);
  Prefs("DELETE FROM MainWindow");
  EXPECT_FALSE(general::MainWindowPlace());
  EXPECT_FALSE(general::SaveMainWindowPlace({20, 60, 149, 41}));
}

// Every setting's column stands in its table, in a new file and in a file of the first version
// once brought up to date (the schema and the upgrade steps are those files' format, and stay
// as they are); a table that neither holds is made by the first save of its settings. A save of
// every setting then reads back as saved, each from its own column.
TEST_F(GeneralSettingsTest, EverySettingsColumnStandsInTheFileAsMadeAndAsUpgraded) {
  auto columnsOf = [](const char* table) {
    std::vector<std::string> columns;
    modDatabase::OpenPreferencesDatabase()->ForEach(
        std::string("SELECT name FROM pragma_table_info('") + table + "')", {},
        [&](const std::vector<platform::DbValue>& row) { columns.push_back(row[0].StringValue()); });
    return columns;
  };
  auto hasColumn = [&](const general::Setting& s) {
    const auto columns = columnsOf(general::kTables[s.table].name);
    return std::find(columns.begin(), columns.end(), s.column) != columns.end();
  };
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "a first version's file, brought up to date" : "a new file");
    TestEnv fresh;
    if (upgraded) {
      std::filesystem::create_directories(fresh.BriskoFolder());
      platform::Database first(fresh.BriskoFolder() / "preferences.data");
      ASSERT_TRUE(first.CreateDatabaseFile());
      for (const char* sql : {"CREATE TABLE MainWindow (left integer, top integer, width integer, height integer)",
                              "CREATE TABLE HTTPport (port integer)",
                              "CREATE TABLE GeneralPreferences (debug integer, training integer, abusecollecting integer)"})
        ASSERT_TRUE(first.Execute(sql)) << sql;
      first.Close();
      ASSERT_TRUE(modDatabase::ApplyNecessaryUpdates());
    }
    general::Values all;
    for (const general::Setting& s : general::kSettings) {
      SCOPED_TRACE(s.column);
      if (general::kTables[s.table].made != general::Made::kAtItsFirstSave)
        EXPECT_TRUE(hasColumn(s)) << general::kTables[s.table].name;
      else EXPECT_TRUE(columnsOf(general::kTables[s.table].name).empty()) << "made by the schema";
      switch (general::ReadOf(s.kind)) {
        case general::Read::kSwitch: all.SetOn(general::SwitchKey(s.key), true); break;
        case general::Read::kSeconds: all.SetSeconds(general::SecondsKey(s.key), 1.5); break;
        case general::Read::kText: all.SetText(general::TextKey(s.key), std::to_string(1000 + s.key.Index())); break;
        case general::Read::kNumber: all.SetText(general::NumberKey(s.key), std::to_string(1000 + s.key.Index())); break;
        case general::Read::kPort: all.SetText(general::PortKey(s.key), std::to_string(1000 + s.key.Index())); break;
      }
    }
    ASSERT_TRUE(general::Save(all));
    const auto back = general::Current();
    for (const general::Setting& s : general::kSettings) {
      SCOPED_TRACE(s.column);
      EXPECT_TRUE(hasColumn(s));
      ASSERT_TRUE(back->Has(s.key));
      if (general::ReadOf(s.kind) == general::Read::kSwitch) EXPECT_TRUE(back->On(general::SwitchKey(s.key)));
      else if (general::ReadOf(s.kind) == general::Read::kSeconds)
        EXPECT_DOUBLE_EQ(back->Seconds(general::SecondsKey(s.key)), 1.5);
      else EXPECT_EQ(back->Text(s.key), std::to_string(1000 + s.key.Index()));
    }
  }
}

// The forwarding timer asks whether forwarding is on every turn, on the window's thread: the
// answer reads that switch, not the lists, however many rows they hold.
TEST_F(GeneralSettingsTest, AskingASettingMakesNoLists) {
  Prefs("INSERT INTO BlacklistExpressions (expression) VALUES ('ask1+'), ('ask2+'), ('ask3+')");
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(general::kForwardEmail, true); }));
  EXPECT_TRUE(general::Current()->On(general::kForwardEmail));
  EXPECT_EQ(general::MessageSizeThreshold(*general::Current()), 1000000);
  EXPECT_EQ(ListsMade(), 0);

  std::string last;
  const auto lists = modSettings::MakeLists();
  EXPECT_EQ(lists->black.expressions, (std::vector<std::string>{"ask1+", "ask2+", "ask3+"}));
  ASSERT_EQ(ListsMade(&last), 1);
  EXPECT_EQ(last, "Lists made: 3 expressions, 3 compiled.");
}

// A write that changes no list row (a setting, the window's place) keeps the lists as they
// are; a new row is the only expression compiled.
TEST_F(GeneralSettingsTest, ListsAreMadeOncePerChangeOfTheirRows) {
  Prefs("INSERT INTO WhitelistExpressions (expression) VALUES ('once1+')");
  Prefs("INSERT INTO BlacklistExpressions (expression) VALUES ('once2+'), ('once3+')");
  const auto first = modSettings::MakeLists();
  ASSERT_EQ(ListsMade(), 1);

  ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, general::kHTTPPort, 8080); }));
  ASSERT_EQ(general::Current()->Number(general::kHTTPPort), 8080);
  // The same compiled forms (the lists' sets may have come whole meanwhile, made apart).
  EXPECT_EQ(modSettings::MakeLists()->black.compiled[1], first->black.compiled[1]);
  EXPECT_EQ(ListsMade(), 1);

  Prefs("INSERT INTO IgnorelistExpressions (expression) VALUES ('once4+')");
  std::string last;
  const auto second = modSettings::MakeLists();
  ASSERT_EQ(ListsMade(&last), 2);
  EXPECT_EQ(last, "Lists made: 4 expressions, 1 compiled.");
  EXPECT_EQ(second->black.compiled[1], first->black.compiled[1]);
  ASSERT_EQ(second->ignore.compiled.size(), 1u);
  EXPECT_TRUE(second->ignore.compiled[0]->Search("xonce44y"));
  EXPECT_EQ(modSettings::CurrentLists()->ignore.compiled[0], second->ignore.compiled[0]);
  EXPECT_EQ(ListsMade(), 2);
}

// A rating never waits while the lists are made anew: the one that finds their rows changed
// starts the make on a worker and goes on with the previous lists, as does every rating until
// the new ones are made. An edit that keeps the number of rows is a change like any other.
TEST_F(GeneralSettingsTest, ARatingDuringAMakeTakesThePreviousLists) {
  Prefs("INSERT INTO BlacklistExpressions (expressionnumber, expression) VALUES (1, 'before1'), (2, 'before2')");
  const auto before = modSettings::MakeLists();
  ASSERT_EQ(before->black.expressions, (std::vector<std::string>{"before1", "before2"}));
  // Its sets' make apart ended first: made, it would make the lists anew of the edited rows.
  ASSERT_TRUE(testsupport::EndListMakes());

  Prefs("UPDATE BlacklistExpressions SET expression = 'after2' WHERE expressionnumber = 2");
  EXPECT_EQ(modSettings::CurrentLists()->black.expressions, before->black.expressions);
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
  const auto after = modSettings::CurrentLists();
  EXPECT_EQ(after->black.expressions, (std::vector<std::string>{"before1", "after2"}));
  EXPECT_EQ(after->black.compiled[0], before->black.compiled[0]);
  EXPECT_EQ(ListsMade(), 2);
}

// After a save of a list the lists are made on a worker: the next rating finds them made, and
// the saver (the window's thread) does not wait for them.
TEST_F(GeneralSettingsTest, ASavedListIsMadeOnAWorker) {
  std::vector<modFilterLists::Row> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({modFilterLists::kNewKey, "spam" + std::to_string(i) + "\\.example"});
  ASSERT_TRUE(modFilterLists::Save(modFilterLists::List::Blacklist, {}, rows));
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
  std::string last;
  ASSERT_EQ(ListsMade(&last), 1);
  EXPECT_EQ(last, "Lists made: 50 expressions, 50 compiled.");
  EXPECT_EQ(modSettings::CurrentLists()->black.expressions.size(), 50u);
  EXPECT_EQ(ListsMade(), 1);
}

}  // namespace
