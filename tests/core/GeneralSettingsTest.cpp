// The general settings read one at a time from their one home, and the ratings' lists made
// only when their rows change, on a worker once a save wrote them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "core/modSettings.h"
#include "platform/Folders.h"
#include "support/Patience.h"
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

TEST_F(GeneralSettingsTest, EachSwitchIsItsOwnColumn) {
  EXPECT_FALSE(general::HasGeneralRow());
  for (int s = 0; s < general::kSwitchCount; ++s) {
    SCOPED_TRACE(general::SwitchColumn(static_cast<general::Switch>(s)));
    Prefs("DELETE FROM GeneralPreferences");
    Prefs("INSERT INTO GeneralPreferences (" + std::string(general::SwitchColumn(static_cast<general::Switch>(s))) +
          ") VALUES (1)");
    ASSERT_TRUE(general::HasGeneralRow());
    for (int other = 0; other < general::kSwitchCount; ++other)
      EXPECT_EQ(general::IsOn(static_cast<general::Switch>(other)), other == s) << other;
  }
  // Only a stored 1 is on; text as the image switch's column holds it counts alike.
  Prefs("UPDATE GeneralPreferences SET training = 2, emailwithimagesmustbefriend = '1'");
  EXPECT_FALSE(general::IsOn(general::kTraining));
  EXPECT_TRUE(general::IsOn(general::kEmailWithImagesMustBeFriend));
}

TEST_F(GeneralSettingsTest, ValuesAndTheirDefaults) {
  struct Case {
    const char* setup;  // run on a file with no GeneralPreferences row
    bool prompt;
    int forwardPort;
    int httpPort;
    int threshold;
  };
  const Case cases[] = {
      {"DELETE FROM Forwards", true, 25, 80, 1000000},  // as a new file is: no row
      {"INSERT INTO GeneralPreferences (promptbeforeexit, serverport) VALUES (0, 2525)", false, 2525, 80, 1000000},
      {"INSERT INTO GeneralPreferences (promptbeforeexit, serverport) VALUES (1, 70000)", true, 25, 80, 1000000},
      {"INSERT INTO GeneralPreferences (serverport) VALUES ('x')", false, 25, 80, 1000000},
      {"UPDATE HTTPport SET port = 8080", true, 25, 8080, 1000000},
      {"DELETE FROM HTTPport", true, 25, 80, 1000000},
      {"UPDATE RatingThresholds SET messagesizethreshold = 5000", true, 25, 80, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Prefs("DELETE FROM GeneralPreferences");
    Prefs("DELETE FROM HTTPport");
    Prefs("INSERT INTO HTTPport VALUES (80)");
    Prefs("UPDATE RatingThresholds SET messagesizethreshold = 1000000");
    Prefs(c.setup);
    EXPECT_EQ(general::PromptBeforeExit(), c.prompt);
    EXPECT_EQ(general::ForwardServerPort(), c.forwardPort);
    EXPECT_EQ(general::HTTPPort(), c.httpPort);
    EXPECT_EQ(modDatabase::HTTPPort(), c.httpPort);
    EXPECT_EQ(general::MessageSizeThreshold(), c.threshold);
  }
  Prefs("DELETE FROM HTTPport");
  EXPECT_FALSE(general::HTTPPortText());
  Prefs("INSERT INTO HTTPport VALUES ('81a')");
  EXPECT_EQ(general::HTTPPortText(), "81a");
  EXPECT_EQ(general::HTTPPort(), 81);

  Prefs("INSERT INTO Forwards (emailaddress) VALUES ('ann@x.example'), ('bob@x.example')");
  const auto forwards = general::Forwards();
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(forwards[1].address, "bob@x.example");

  ASSERT_TRUE(general::SaveMainWindowPlace({20, 60, 149, 41}));
  const auto place = general::MainWindowPlace();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->left, 20);
  EXPECT_EQ(place->top, 60);
  Prefs("DELETE FROM MainWindow");
  EXPECT_FALSE(general::MainWindowPlace());
  EXPECT_FALSE(general::SaveMainWindowPlace({20, 60, 149, 41}));
}

// The forwarding timer asks whether forwarding is on every turn, on the window's thread: the
// answer reads that switch, not the lists, however many rows they hold.
TEST_F(GeneralSettingsTest, AskingASettingMakesNoLists) {
  Prefs("INSERT INTO BlacklistExpressions (expression) VALUES ('ask1+'), ('ask2+'), ('ask3+')");
  Prefs("INSERT INTO GeneralPreferences (forwardemail) VALUES (1)");
  EXPECT_TRUE(modDatabase::CollectingForwardingMessages());
  (void)modDatabase::CollectingTrainingMessages();
  (void)modDatabase::CollectingReportingMessages();
  (void)modDatabase::EmailWithImagesMustBeFromFriend();
  (void)modDatabase::MoveEmailTrainedAsBadToReporting();
  (void)modDatabase::AddingTrainedAsGoodToFriends();
  (void)modDatabase::MessageSizeThreshold();
  (void)modDatabase::EnforcingCountryFilterForURLs();
  (void)modDatabase::ObfuscatedWordIsSpam();
  (void)modDatabase::MarkingMassMailerAsSpam();
  (void)modDatabase::HTTPPort();
  (void)general::Load();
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

  Prefs("UPDATE HTTPport SET port = 8080");
  ASSERT_EQ(general::HTTPPort(), 8080);
  EXPECT_EQ(modSettings::MakeLists(), first);
  EXPECT_EQ(ListsMade(), 1);

  Prefs("INSERT INTO IgnorelistExpressions (expression) VALUES ('once4+')");
  std::string last;
  const auto second = modSettings::MakeLists();
  ASSERT_EQ(ListsMade(&last), 2);
  EXPECT_EQ(last, "Lists made: 4 expressions, 1 compiled.");
  EXPECT_EQ(second->black.compiled[1], first->black.compiled[1]);
  ASSERT_EQ(second->ignore.compiled.size(), 1u);
  EXPECT_TRUE(second->ignore.compiled[0]->Search("xonce44y"));
  EXPECT_EQ(modSettings::CurrentLists(), second);
  EXPECT_EQ(ListsMade(), 2);
}

// A rating never waits while the lists are made anew: the one that finds their rows changed
// starts the make on a worker and goes on with the previous lists, as does every rating until
// the new ones are made. An edit that keeps the number of rows is a change like any other.
TEST_F(GeneralSettingsTest, ARatingDuringAMakeTakesThePreviousLists) {
  Prefs("INSERT INTO BlacklistExpressions (expressionnumber, expression) VALUES (1, 'before1'), (2, 'before2')");
  const auto before = modSettings::MakeLists();
  ASSERT_EQ(before->black.expressions, (std::vector<std::string>{"before1", "before2"}));

  Prefs("UPDATE BlacklistExpressions SET expression = 'after2' WHERE expressionnumber = 2");
  EXPECT_EQ(modSettings::CurrentLists(), before);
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
