// The status window's scripting commands against real data files: friends found in From,
// To and CC, the collections, training with the friend switch, and the rating's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/clsCorvian.h"
#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "support/FileText.h"
#include "support/Pop3Peers.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "ui/scripting/modScriptCommands.h"

namespace {

std::vector<std::string> Column(platform::Database& db, const std::string& sql) {
  std::vector<std::string> values;
  auto rs = db.Query(sql);
  for (; rs && !rs->AtEnd(); rs->MoveNext()) values.push_back(rs->IdxField(1).StringValue());
  return values;
}

std::vector<std::string> Friends() {
  auto values = Column(*modDatabase::OpenPreferencesDatabase(), "SELECT emailaddress FROM Friends");
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::string> Rows(const std::string& table) {
  return Column(*modDatabase::OpenBriskoDatabase(), "SELECT status || ' ' || messagesubject FROM " + table);
}

std::string Headers(const std::vector<std::string>& lines) {
  std::string m;
  for (const auto& line : lines) m += line + "\r\n";
  return m + "Subject: s\r\nMessage-ID: <m@example.com>\r\n\r\nbody\r\n";
}

class ScriptCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rating asks no outside DNS server.
    pop3test::KeepDnsOnLoopback();
    fixtures::WriteCorvianReferenceFiles(env.AppFolder());
    App::LoadFriends();
  }
  // The general settings row with addtrainedasgoodtofriends at `value`; no row for -1.
  static void AddTrainedAsGoodToFriends(int value) {
    modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM GeneralPreferences");  // as a new file has it
    if (value >= 0) {
      ASSERT_TRUE(rows::SaveSettings([&](auto& v) { v.SetOn(modGeneralSettings::kAddTrainedAsGoodToFriends, value == 1); }));
    }
  }

  TestEnv env;
};

TEST_F(ScriptCommands, AddFriendsFindsTheAddressesOfFromOrToAndCC) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool recipients;
    std::vector<std::string> friends;
  } cases[] = {
      {"display name and address", {"From: Jane Doe <Jane.Doe@Example.com>", "To: me@home.org"}, false,
       {"jane.doe@example.com"}},
      {"bare sender", {"From: bob@example.org", "To: me@home.org"}, false, {"bob@example.org"}},
      {"no From header", {"To: me@home.org", "Date: today"}, false, {}},
      {"two recipients", {"From: x@y.com", "To: a@x.com, b@y.org"}, true, {"a@x.com", "b@y.org"}},
      {"bare To and CC join into one match", {"From: x@y.com", "To: a@x.com", "CC: c@z.net"}, true, {}},
      {"CC before To counts nothing", {"From: x@y.com", "CC: c@z.net", "To: Ann <a@x.com>"}, true, {"a@x.com"}},
      {"the later To and the CC after it",
       {"From: x@y.com", "To: Old <old@x.com>", "CC: One <c1@z.net>", "To: New <new@x.com>", "CC: Two <c2@z.net>"},
       true,
       {"c2@z.net", "new@x.com"}},
      {"field names in any case", {"From: x@y.com", "to: Ann <a@x.com>", "cC: Bob <b@y.org>"}, true,
       {"a@x.com", "b@y.org"}},
      {"an address that is no address", {"From: x@y.com", "To: Bad <bad!name@x.com>"}, true, {}},
      {"final labels of more than four letters",
       {"From: x@y.com", "To: Long <l@x.museum>, Longer <m@y.technology>"}, true, {"l@x.museum", "m@y.technology"}},
      {"no To and no CC", {"From: x@y.com", "Date: today"}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rows::ReplaceList(modFilterLists::List::Friends, {}));
    EXPECT_EQ(modScriptCommands::AddFriends(Headers(c.headers), c.recipients), "Ok.");
    EXPECT_EQ(Friends(), c.friends);
  }
}

TEST_F(ScriptCommands, AddFriendsLogsEachAddressAndTheNewFriendCountsAtOnce) {
  App::Debug(true);
  modDatabase::AddFriend("a@x.com");
  App::LoadFriends();
  EXPECT_FALSE(App::IsFriend("b@y.org"));
  EXPECT_EQ(modScriptCommands::AddFriends(Headers({"From: x@y.com", "To: a@x.com, b@y.org"}), true), "Ok.");
  EXPECT_EQ(Friends(), (std::vector<std::string>{"a@x.com", "b@y.org"}));
  EXPECT_TRUE(App::IsFriend("b@y.org"));
  const std::string log = testfiles::Slurp(env.LogFile());
  EXPECT_NE(log.find("Error adding friend, a@x.com\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Added friend, b@y.org\n"), std::string::npos) << log;
}

TEST_F(ScriptCommands, CollectingStoresAMessageOnceAndNoText) {
  const std::string message = fixtures::Message("Ann <ann@example.com>", "agenda", "meeting tomorrow");
  EXPECT_EQ(modScriptCommands::SaveForRating(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveForRating(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveForRating("From: a@b.com\r\nSubject: no body line\r\n"), "Ok.");
  EXPECT_EQ(Rows("TrainingMessages"), std::vector<std::string>{"0 agenda"});

  EXPECT_EQ(modScriptCommands::SaveForAbuseReporting(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveForAbuseReporting(message), "Ok.");
  EXPECT_EQ(Rows("ReportingMessages"), std::vector<std::string>{"0 agenda"});
  EXPECT_EQ(Column(*modDatabase::OpenBriskoDatabase(), "SELECT excludedcountry FROM ReportingMessages"),
            std::vector<std::string>{"0"});
}

TEST_F(ScriptCommands, TrainingAsGoodAddsTheSenderOnlyWhenTheSwitchIsOn) {
  const struct {
    const char* name;
    int setting;
    bool added;
  } cases[] = {
      {"switch on", 1, true},
      {"switch off", 0, false},
      {"no general settings", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rows::ReplaceList(modFilterLists::List::Friends, {}));
    App::LoadFriends();
    AddTrainedAsGoodToFriends(c.setting);
    EXPECT_EQ(modScriptCommands::SaveRatedAsGood(fixtures::Message("Ann <Ann@Example.com>", "agenda", "meeting")), "Ok.");
    EXPECT_EQ(Friends(), c.added ? std::vector<std::string>{"ann@example.com"} : std::vector<std::string>{});
    EXPECT_EQ(App::IsFriend("ann@example.com"), c.added);
  }
}

// A message sent again (its answer lost, say) is counted once, and its row keeps the kind it
// was first trained as.
TEST_F(ScriptCommands, TrainingCountsAMessageOnceAndKeepsItsFirstStatus) {
  AddTrainedAsGoodToFriends(1);
  const std::string message = fixtures::Message("Shop <shop@spam.test>", "cheap pills", "cheap pills now");
  EXPECT_EQ(modScriptCommands::SaveRatedAsGood(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveRatedAsGood(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(message), "Ok.");
  {
    clsCorvian filter;
    EXPECT_EQ(filter.FindGood("pills"), 2);  // subject and body, once
    EXPECT_EQ(filter.FindBad("pills"), 0);
    EXPECT_EQ(filter.TotalHam(), 1);
    EXPECT_EQ(filter.TotalSpam(), 0);
  }
  EXPECT_EQ(Rows("TrainingMessages"), std::vector<std::string>{"1 cheap pills"});

  // Training as bad never adds a friend.
  ASSERT_TRUE(rows::ReplaceList(modFilterLists::List::Friends, {}));
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(fixtures::Message("Other <other@spam.test>", "offer", "best offer")), "Ok.");
  EXPECT_TRUE(Friends().empty());
  // An empty text trains nothing but still answers.
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(""), "Ok.");
}

TEST_F(ScriptCommands, RatingAnswersTheVerboseVerdictAndLowersTheBusyCounter) {
  App::Debug(true);
  modDatabase::AddFriend("ann@example.com");
  App::LoadFriends();
  const int32_t busy = modBusy::TimerCount();
  const std::string verdict = modScriptCommands::RateEmail(fixtures::Message("Ann <ann@example.com>", "agenda", "meeting"));
  EXPECT_EQ(verdict, "Brisko rates this message as ham, ann@example.com is a friend");
  EXPECT_EQ(modBusy::TimerCount(), busy);
  // The verdict, then an empty line.
  const std::string log = testfiles::Slurp(env.LogFile());
  EXPECT_NE(log.find("\n" + verdict + "\n\n"), std::string::npos) << log;
}

}  // namespace
