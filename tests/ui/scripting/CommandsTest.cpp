// The status window's scripting commands against real data files: friends found in From,
// To and CC, the collections, training with the friend switch, and the rating's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// Reads the first column of each row; IdxField counts from 1. A null record set gives an empty
// vector, so a query that fails looks the same here as one that finds no rows.
std::vector<std::string> Column(platform::Database& db, const std::string& sql) {
  std::vector<std::string> values;
  auto rs = db.Query(sql);
  for (; rs && !rs->AtEnd(); rs->MoveNext()) values.push_back(rs->IdxField(1).StringValue());
  return values;
}

std::vector<std::string> Friends() {
  // The database object is a temporary that lives until the end of this statement, long enough for
  // Column to copy the values out.
  auto values = Column(*modDatabase::OpenPreferencesDatabase(), "SELECT emailaddress FROM Friends");
  std::sort(values.begin(), values.end());
  return values;
}

// Gives each row as its status, a space and its subject: "0 agenda" is collected only, "1 agenda"
// trained as good, "2 agenda" trained as bad. No order is set, so a test that expects several rows
// would have to sort them.
std::vector<std::string> Rows(const std::string& table) {
  return Column(*modDatabase::OpenBriskoDatabase(), "SELECT status || ' ' || messagesubject FROM " + table);
}

// Builds a whole message around the given header lines, so that a case spells out only the headers
// it is about. The empty line after the Message-ID ends the headers.
std::string Headers(const std::vector<std::string>& lines) {
  std::string m;
  for (const auto& line : lines) m += line + "\r\n";
  return m + "Subject: s\r\nMessage-ID: <m@example.com>\r\n\r\nbody\r\n";
}

// The Message-ID line of a message (with its line end), and the message with another in its place.
std::string MessageIDLine(const std::string& message) {
  const size_t at = message.find("Message-ID:");
  return message.substr(at, message.find("\r\n", at) + 2 - at);
}
// The replaced text includes its line end, so a new line must bring its own CR LF. An empty one
// removes the header without leaving a blank line, which would end the headers early.
std::string WithMessageID(std::string message, const std::string& line) {
  const std::string old = MessageIDLine(message);
  return message.replace(message.find(old), old.size(), line);
}

// GoogleTest makes a new fixture object for each test, so each one gets its own TestEnv, built
// before SetUp runs.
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
      // A failed ASSERT in a helper leaves only the helper; the calling test records the failure
      // and runs on.
      ASSERT_TRUE(rows::SaveSettings([&](auto& v) { v.SetOn(modGeneralSettings::kAddTrainedAsGoodToFriends, value == 1); }));
    }
  }

  TestEnv env;
};

// Addresses are stored in lower case. A bare To followed by a bare CC gives no friend, while two
// bare addresses on one To line give both. The last To counts, with the CC after it: of old, c1,
// new and c2 only new and c2 are stored.
TEST_F(ScriptCommands, AddFriendsFindsTheAddressesOfFromOrToAndCC) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    // False takes the address of From, true those of To and CC.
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
    // The reply is "Ok." even where no address is found, so only the Friends table tells the cases
    // apart.
    EXPECT_EQ(modScriptCommands::AddFriends(Headers(c.headers), c.recipients), "Ok.");
    EXPECT_EQ(Friends(), c.friends);
  }
}

TEST_F(ScriptCommands, AddFriendsLogsEachAddressAndTheNewFriendCountsAtOnce) {
  App::Debug(true);
  // Stored beforehand, so that the command meets one address it already has and one that is new.
  modDatabase::AddFriend("a@x.com");
  App::LoadFriends();
  // Shows that the later true answer for this address comes from the command alone.
  EXPECT_FALSE(App::IsFriend("b@y.org"));
  EXPECT_EQ(modScriptCommands::AddFriends(Headers({"From: x@y.com", "To: a@x.com, b@y.org"}), true), "Ok.");
  EXPECT_EQ(Friends(), (std::vector<std::string>{"a@x.com", "b@y.org"}));
  // The test does not call LoadFriends after the command, so the command itself has to make the
  // new friend known to IsFriend.
  EXPECT_TRUE(App::IsFriend("b@y.org"));
  const std::string log = testfiles::Slurp(env.LogFile());
  // The duplicate is logged as an error, yet it neither changes the reply nor stops the address
  // after it from being added.
  EXPECT_NE(log.find("Error adding friend, a@x.com\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Added friend, b@y.org\n"), std::string::npos) << log;
}

TEST_F(ScriptCommands, CollectingStoresAMessageOnceAndNoText) {
  const std::string message = fixtures::Message("Ann <ann@example.com>", "agenda", "meeting tomorrow");
  EXPECT_EQ(modScriptCommands::SaveForRating(message), "Ok.");
  EXPECT_EQ(modScriptCommands::SaveForRating(message), "Ok.");
  // No empty line ends the headers, so this text does not count as a message: it is answered "Ok."
  // but leaves no row.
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
    // The case name serves as the subject, so each case trains a different message and gets a
    // plain "Ok." instead of the answer for one trained before. The training tables are not
    // emptied between cases.
    EXPECT_EQ(modScriptCommands::SaveRatedAsGood(fixtures::Message("Ann <Ann@Example.com>", c.name, "meeting")), "Ok.");
    EXPECT_EQ(Friends(), c.added ? std::vector<std::string>{"ann@example.com"} : std::vector<std::string>{});
    EXPECT_EQ(App::IsFriend("ann@example.com"), c.added);
  }
}

// Per message trained from outside (a mail client's rule, a script sent again): it is known by
// its content, not by its Message-ID alone, and counts once, on the side of its last verdict; the
// answer says what the training did. Each case starts from empty tables.
TEST_F(ScriptCommands, AMessageCountsOnceOnTheSideOfItsLastTraining) {
  AddTrainedAsGoodToFriends(0);
  // 'pills' stands once in the subject and once in the body, so training this message once counts
  // the word 2 times.
  const std::string x = fixtures::Message("Shop <shop@spam.test>", "cheap pills", "cheap pills now");
  // The same message as a mail client keeps it, with lines added on the way.
  const std::string xCopy = "X-Brisko-Rating: 0.99\r\nX-Spam-Flag: YES\r\n" + x;
  // Another message that reuses x's Message-ID, and one without a Message-ID.
  const std::string y = WithMessageID(fixtures::Message("Shop <shop@spam.test>", "best offer", "best offer now"),
                                      MessageIDLine(x));
  const std::string n = WithMessageID(fixtures::Message("Ann <ann@example.com>", "agenda", "meeting agenda"), "");
  // The keys are the second letters of the steps: "bc" trains the copy as bad.
  const std::map<char, std::string> messages = {{'x', x}, {'c', xCopy}, {'y', y}, {'n', n}};
  const std::string goodBefore = "Ok. The message was trained as good before; ";
  const std::string badBefore = "Ok. The message was trained as bad before; ";
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "g"ood, "b"ad or "t" (collected), then the message
    std::string reply;               // of the last step
    // 'pills' (x), 'offer' (y) and 'agenda' (n) as counted good and bad, the totals, the rows
    int goodPills, badPills, goodOffer, goodAgenda, ham, spam;
    std::vector<std::string> rows;
  };
  // Traced for "and moves alone": gx counts 'pills' good 2, gy counts 'offer' good 2 and makes ham
  // 2, then by takes 'offer' back to 0 and leaves ham 1 and spam 1. The one row stays that of x,
  // because y shares its Message-ID and gets no row. Collecting is no training, so "tx" then "bx"
  // answers a plain "Ok." and turns status 0 into 2.
  const Case cases[] = {
      {"trained once", {"gx"}, "Ok.", 2, 0, 0, 0, 1, 0, {"1 cheap pills"}},
      {"the same verdict again counts once", {"gx", "gx"}, goodBefore + "it is not counted again.", 2, 0, 0, 0, 1, 0,
       {"1 cheap pills"}},
      {"the other verdict moves it", {"gx", "bx"}, goodBefore + "its words now count as bad.", 0, 2, 0, 0, 0, 1,
       {"2 cheap pills"}},
      {"moved there and back", {"bx", "gx", "bx"}, goodBefore + "its words now count as bad.", 0, 2, 0, 0, 0, 1,
       {"2 cheap pills"}},
      {"a copy with lines added is the same message", {"gx", "bc"}, goodBefore + "its words now count as bad.", 0, 2,
       0, 0, 0, 1, {"2 cheap pills"}},
      {"another message with its Message-ID is trained", {"gx", "gy"}, "Ok.", 2, 0, 2, 0, 2, 0, {"1 cheap pills"}},
      {"and moves alone", {"gx", "gy", "by"}, goodBefore + "its words now count as bad.", 2, 0, 0, 0, 1, 1,
       {"1 cheap pills"}},
      {"without a Message-ID sent again", {"gn", "gn"}, goodBefore + "it is not counted again.", 0, 0, 0, 2, 1, 0,
       {"1 agenda"}},
      {"without a Message-ID corrected", {"gn", "bn"}, goodBefore + "its words now count as bad.", 0, 0, 0, 0, 0, 1,
       {"2 agenda"}},
      {"a collected message trained is trained in its row", {"tx", "bx"}, "Ok.", 0, 2, 0, 0, 0, 1, {"2 cheap pills"}},
      {"and counted once when trained again", {"tx", "bx", "bx"}, badBefore + "it is not counted again.", 0, 2, 0, 0,
       0, 1, {"2 cheap pills"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = modDatabase::OpenBriskoDatabase();
    // TrainedMessages has to be emptied with the others, or a later case that sends the same
    // message would be told it was trained before.
    for (const char* table : {"GoodWords", "BadWords", "TotalMessages", "TrainingMessages", "TrainedMessages"})
      ASSERT_TRUE(db->Execute(std::string("DELETE FROM ") + table));
    std::string reply;
    for (const std::string& step : c.steps) {
      const std::string& message = messages.at(step[1]);
      // Each step overwrites the reply, so only the last answer is compared. A first letter other
      // than g or b collects the message.
      reply = step[0] == 'g'   ? modScriptCommands::SaveRatedAsGood(message)
              : step[0] == 'b' ? modScriptCommands::SaveRatedAsBad(message)
                               : modScriptCommands::SaveForRating(message);
    }
    EXPECT_EQ(reply, c.reply);
    // Made after the last step, so that it cannot hold counts from before the commands ran.
    clsCorvian filter;
    EXPECT_EQ(filter.FindGood("pills"), c.goodPills);  // subject and body
    EXPECT_EQ(filter.FindBad("pills"), c.badPills);
    EXPECT_EQ(filter.FindGood("offer"), c.goodOffer);
    EXPECT_EQ(filter.FindGood("agenda"), c.goodAgenda);
    EXPECT_EQ(filter.TotalHam(), c.ham);
    EXPECT_EQ(filter.TotalSpam(), c.spam);
    // A message that moves leaves one side as it joins the other, so the total has to stay the sum
    // of both.
    EXPECT_EQ(filter.TotalMessages(), c.ham + c.spam);
    EXPECT_EQ(Rows("TrainingMessages"), c.rows);
  }
}

// A message trained by a version that knew it by its row alone (no record of it by content):
// its row says how it counts, so that sent again it counts once, or moves.
TEST_F(ScriptCommands, AMessageTrainedByAnEarlierVersionIsKnownByItsRow) {
  AddTrainedAsGoodToFriends(0);
  const std::string x = fixtures::Message("Shop <shop@spam.test>", "cheap pills", "cheap pills now");
  {
    // Counts the words directly through the filter, not through a command, and ends before the
    // commands run.
    clsCorvian earlier;
    earlier.AddToFilter(x, modDatabase::TrainingStatus::kGood, false);
    ASSERT_TRUE(earlier.Save());
  }
  // The row is written apart from the counts and carries the status good; the commands below have
  // that status to go by.
  modDatabase::SaveTrainingMessage(x, modDatabase::TrainingStatus::kGood);
  EXPECT_EQ(modScriptCommands::SaveRatedAsGood(x), "Ok. The message was trained as good before; it is not counted again.");
  // This call moves the counts: 'pills' goes from 2 good to 2 bad, and the one message from ham to
  // spam.
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(x), "Ok. The message was trained as good before; its words now count as bad.");
  clsCorvian filter;
  EXPECT_EQ(filter.FindGood("pills"), 0);
  EXPECT_EQ(filter.FindBad("pills"), 2);
  EXPECT_EQ(filter.TotalHam(), 0);
  EXPECT_EQ(filter.TotalSpam(), 1);
}

TEST_F(ScriptCommands, TrainingAsBadAddsNoFriendAndAnEmptyTextStillAnswers) {
  // The switch is on, so the empty friends list below is due to the bad verdict and not to the
  // setting.
  AddTrainedAsGoodToFriends(1);
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(fixtures::Message("Other <other@spam.test>", "offer", "best offer")), "Ok.");
  EXPECT_TRUE(Friends().empty());
  EXPECT_EQ(modScriptCommands::SaveRatedAsBad(""), "Ok.");
}

TEST_F(ScriptCommands, RatingAnswersTheVerboseVerdictAndLowersTheBusyCounter) {
  App::Debug(true);
  modDatabase::AddFriend("ann@example.com");
  App::LoadFriends();
  // The counter is compared with its value before the rating, not with 0, so the test holds
  // whatever it starts from.
  const int32_t busy = modBusy::TimerCount();
  const std::string verdict = modScriptCommands::RateEmail(fixtures::Message("Ann <ann@example.com>", "agenda", "meeting"));
  EXPECT_EQ(verdict, "Brisko rates this message as ham, ann@example.com is a friend");
  EXPECT_EQ(modBusy::TimerCount(), busy);
  // The verdict, then an empty line.
  const std::string log = testfiles::Slurp(env.LogFile());
  // The leading line feed requires the verdict to begin a line of its own, after at least one
  // earlier line in the log.
  EXPECT_NE(log.find("\n" + verdict + "\n\n"), std::string::npos) << log;
}

}  // namespace
