#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/clsCorvian.h"
#include "classifiers/modCorvianLists.h"
#include "core/modDatabase.h"
#include "support/TestEnv.h"

namespace {

using modCorvianLists::WordList;
using modCorvianLists::WordRow;

class CorvianLists : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::WriteCorvianReferenceFiles(env.AppFolder());
    modDatabase::OpenBriskoDatabase();  // creates the file with its tables
    other.SetDatabaseFile(env.BriskoFolder() / "brisko.data");
    ASSERT_TRUE(other.Connect());
  }
  // Reads through a connection of its own, so only committed rows count.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    other.ForEach(sql, {}, [&](const std::vector<platform::DbValue>& row) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(v.StringValue());
      rows.push_back(cells);
    });
    return rows;
  }
  std::string Totals() {
    auto rows = Rows("SELECT total, spam, ham FROM TotalMessages");
    std::string out;
    for (const auto& r : rows) out += "(" + r[0] + "," + r[1] + "," + r[2] + ")";
    return out;
  }
  void Words(const char* table, int count, const char* prefix) {
    for (int i = 0; i < count; ++i) {
      other.Execute(std::string("INSERT INTO ") + table + " (word, weight) VALUES (?, ?)",
                    {std::string(prefix) + std::to_string(i), i + 1});
    }
  }
  int64_t Training(const std::string& subject, const std::string& body, int status = 0) {
    const std::string message = fixtures::Message("Alice <alice@example.com>", subject, body);
    other.Execute(
        "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
        "VALUES (?, ?, ?, ?, ?)",
        {status, subject, "alice@example.com", subject, message});
    return other.LastRowID();
  }

  TestEnv env;
  platform::Database other;
};

TEST_F(CorvianLists, ListLoadsWriteTheirCountsIntoTheTotals) {
  // A new file: empty lists, and the one row (0, 0, 0).
  EXPECT_TRUE(modCorvianLists::LoadWordList(WordList::Good).empty());
  EXPECT_TRUE(modCorvianLists::LoadWordList(WordList::Bad).empty());
  EXPECT_EQ(Totals(), "(0,0,0)");

  other.Execute("DELETE FROM TotalMessages");
  Words("GoodWords", 12, "g");
  Words("BadWords", 5, "b");
  other.Execute("INSERT INTO TotalMessages (total, spam, ham) VALUES (40, 30, 10)");
  EXPECT_EQ(modCorvianLists::LoadWordList(WordList::Good).size(), 12u);
  EXPECT_EQ(modCorvianLists::LoadWordList(WordList::Bad).size(), 5u);
  EXPECT_EQ(Totals(), "(17,5,12)");

  // Without a row: the good load inserts (12, 0, 12), the bad load updates it.
  other.Execute("DELETE FROM TotalMessages");
  modCorvianLists::LoadWordList(WordList::Good);
  EXPECT_EQ(Totals(), "(12,0,12)");
  modCorvianLists::LoadWordList(WordList::Bad);
  EXPECT_EQ(Totals(), "(17,5,12)");

  other.Execute("INSERT INTO GoodWords (word, weight) VALUES ('extra', NULL)");
  auto good = modCorvianLists::LoadWordList(WordList::Good);
  EXPECT_EQ(Totals(), "(18,5,13)");
  ASSERT_EQ(good.size(), 13u);
  EXPECT_EQ(good[0].word, "g0");
  EXPECT_EQ(good[0].weight, "1");
  EXPECT_EQ(good[12].word, "extra");
  EXPECT_EQ(good[12].weight, "");  // an empty weight shows empty
}

TEST_F(CorvianLists, SaveWritesEditsBoundAndHandsBackTheNewKeys) {
  Words("GoodWords", 3, "g");  // keys 1..3
  Words("BadWords", 2, "b");   // keys 1..2
  auto good = modCorvianLists::LoadWordList(WordList::Good);
  modCorvianLists::PaneEdits edits;
  edits.good = {{good[0].key, "o'clock", "4"},   // quote in an update
                {good[1].key, "g1", ""},          // empty weight: skipped, stored row kept
                {-1, "don't", "3"},               // quote in an insert
                {-1, "x'); DROP TABLE BadWords; --", "2"},
                {-1, "nonumber", "abc"}};         // not a whole number: skipped
  edits.deletedGood = {-1, static_cast<int32_t>(good[2].key)};
  edits.bad = {{1, "b0", "05"}, {-7, "b1", "9"}};  // a key that is no number is skipped
  edits.threshold = "7";
  auto saved = modCorvianLists::SaveWordEdits(edits);
  ASSERT_TRUE(saved.ok);
  ASSERT_EQ(saved.good.size(), 5u);
  EXPECT_EQ(saved.good[0], good[0].key);
  EXPECT_GT(saved.good[2], 0);  // may reuse the deleted key 3: why the queue must be emptied after a save
  EXPECT_GT(saved.good[3], saved.good[2]);
  EXPECT_EQ(saved.good[4], -1);

  EXPECT_EQ(Rows("SELECT word, weight, typeof(weight) FROM GoodWords ORDER BY wordnumber"),
            (std::vector<std::vector<std::string>>{{"o'clock", "4", "integer"},
                                                   {"g1", "2", "integer"},
                                                   {"don't", "3", "integer"},
                                                   {"x'); DROP TABLE BadWords; --", "2", "integer"}}));
  EXPECT_EQ(Rows("SELECT word, weight FROM BadWords ORDER BY wordnumber"),
            (std::vector<std::vector<std::string>>{{"b0", "5"}, {"b1", "2"}}));
  EXPECT_EQ(Rows("SELECT threshold, typeof(threshold) FROM RatingThreshold"),
            (std::vector<std::vector<std::string>>{{"7", "integer"}}));

  // A second save with the keys handed back stores each word once and deletes nothing more.
  for (size_t i = 0; i < edits.good.size(); ++i) edits.good[i].key = saved.good[i];
  edits.deletedGood.clear();
  edits.threshold = "x";  // not a number: the stored threshold stays
  ASSERT_TRUE(modCorvianLists::SaveWordEdits(edits).ok);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM GoodWords"), (std::vector<std::vector<std::string>>{{"4"}}));
  EXPECT_EQ(Rows("SELECT threshold FROM RatingThreshold"), (std::vector<std::vector<std::string>>{{"7"}}));
}

TEST_F(CorvianLists, TrainingGoodCountsMarksAndWithdrawsOneCollectedSpam) {
  const int64_t a = Training("meeting agenda", "meeting tomorrow");
  const int64_t b = Training("it's the report", "report now");
  const int64_t c = Training("hello", "hello alpha");
  Training("untouched", "beta", 0);
  for (int i = 0; i < 2; ++i) {
    other.Execute("INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid) VALUES (0, ?, 'x', ?)",
                  {"it's the report", "guid" + std::to_string(i)});
  }
  auto result = modCorvianLists::TrainMessages({a, b, c, 9999}, modDatabase::TrainingStatus::kGood, false, false);
  EXPECT_EQ(result.trained, (std::vector<int64_t>{a, b, c}));
  EXPECT_TRUE(result.reportingChanged);
  EXPECT_EQ(Rows("SELECT status FROM TrainingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"1"}, {"1"}, {"1"}, {"0"}}));
  EXPECT_EQ(Rows("SELECT status FROM ReportingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"2"}, {"0"}}));  // the first of the two only
  EXPECT_EQ(Rows("SELECT word, weight FROM GoodWords WHERE word IN ('meeting', 'report', 'hello') ORDER BY word"),
            (std::vector<std::vector<std::string>>{{"hello", "2"}, {"meeting", "2"}, {"report", "2"}}));
  EXPECT_EQ(Totals(), "(3,0,3)");
  EXPECT_TRUE(Rows("SELECT word FROM GoodWords WHERE word = 'the'").empty());
}

// Per message the pane trains: it counts once, on the side of its last training, however often
// and in however many rows it is trained (a copy in a second row is the same message), and it is
// moved to reporting once.
TEST_F(CorvianLists, TrainingBadMovesEachMessageToReportingOnceAndCountsItOnce) {
  const int64_t a = Training("cheap pills", "cheap pills now");
  const int64_t b = Training("best offer", "best offer");
  const int64_t aAgain = Training("cheap pills", "cheap pills now");
  modCorvianLists::TrainMessages({a, b}, modDatabase::TrainingStatus::kBad, true, true);
  modCorvianLists::TrainMessages({a, aAgain}, modDatabase::TrainingStatus::kBad, true, true);
  EXPECT_EQ(Rows("SELECT status FROM TrainingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"2"}, {"2"}, {"2"}}));
  EXPECT_EQ(Rows("SELECT messagesubject, status, excludedcountry FROM ReportingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"cheap pills", "0", "0"}, {"best offer", "0", "0"}}));
  EXPECT_EQ(Rows("SELECT weight FROM BadWords WHERE word = 'cheap'"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(Totals(), "(2,2,0)");
  EXPECT_TRUE(Rows("SELECT * FROM Friends").empty());  // bad training never adds friends

  // Trained as good: its words move from the bad side to the good one.
  modCorvianLists::TrainMessages({aAgain}, modDatabase::TrainingStatus::kGood, false, false);
  EXPECT_TRUE(Rows("SELECT weight FROM BadWords WHERE word IN ('cheap', 'pills')").empty());
  EXPECT_EQ(Rows("SELECT word, weight FROM GoodWords WHERE word IN ('cheap', 'pills') ORDER BY word"),
            (std::vector<std::vector<std::string>>{{"cheap", "2"}, {"pills", "2"}}));
  EXPECT_EQ(Rows("SELECT word, weight FROM BadWords ORDER BY word"),
            (std::vector<std::vector<std::string>>{{"best", "2"}, {"offer", "2"}}));
  EXPECT_EQ(Totals(), "(2,1,1)");
  EXPECT_EQ(Rows("SELECT status FROM TrainingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"2"}, {"2"}, {"1"}}));
}

// A message trained as bad and moved to reporting is trained with its copy or not at all: a
// copy that cannot be stored (a full or locked disk; here a trigger refuses one) leaves its
// piece untrained and collected, no word counted, and the training says it failed.
TEST_F(CorvianLists, ATrainingBadWhoseReportingCopyFailsTrainsNothingOfItsPiece) {
  const int64_t a = Training("cheap pills", "cheap pills now");
  const int64_t b = Training("best offer", "best offer");
  ASSERT_TRUE(other.Execute("CREATE TRIGGER refuse BEFORE INSERT ON ReportingMessages "
                            "WHEN NEW.messagesubject = 'best offer' BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  const std::string totals = Totals();
  const auto result = modCorvianLists::TrainMessages({a, b}, modDatabase::TrainingStatus::kBad, false, true);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.trained.empty());
  EXPECT_EQ(result.left, 2u);
  EXPECT_EQ(Rows("SELECT status FROM TrainingMessages ORDER BY messagenumber"),
            (std::vector<std::vector<std::string>>{{"0"}, {"0"}}));
  EXPECT_TRUE(Rows("SELECT messagesubject FROM ReportingMessages").empty());
  EXPECT_TRUE(Rows("SELECT word FROM BadWords").empty());
  EXPECT_EQ(Totals(), totals);
}

TEST_F(CorvianLists, StatusAndRemoveDeleted) {
  const int64_t a = Training("one", "alpha");
  const int64_t b = Training("two", "beta", 1);
  Training("three", "gamma", 2);
  EXPECT_EQ(modCorvianLists::SetTrainingStatus({a, b, 777}, modDatabase::TrainingStatus::kDeleted),
            (std::vector<int64_t>{a, b}));
  modCorvianLists::RemoveDeletedTrainingMessages();
  EXPECT_EQ(Rows("SELECT messagesubject FROM TrainingMessages"), (std::vector<std::vector<std::string>>{{"three"}}));
  auto rows = modCorvianLists::LoadTrainingMessages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 2);
  EXPECT_EQ(modCorvianLists::TrainingMessageContent(rows[0].key)->find("gamma") != std::string::npos, true);
  EXPECT_FALSE(modCorvianLists::TrainingMessageContent(a).has_value());
}

TEST_F(CorvianLists, PasteWordRules) {
  const std::tuple<const char*, std::vector<std::string>> cases[] = {
      {"offer offer, (offer!) the", {"offer", "offer", "offer"}},
      {"We and the report is for you", {"report"}},  // parts of speech and unknown words go
      {"Hello\r\n\"beta.\"", {"Hello", "beta"}},
      {"caf\xC3\xA9 offer", {"offer"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(modCorvianLists::PasteWords(text), want) << text;
}

TEST_F(CorvianLists, PasteAddsPerOccurrenceAndCaps) {
  other.Execute("INSERT INTO GoodWords (word, weight) VALUES ('offer', 2), ('hello', 65536)");
  EXPECT_EQ(modCorvianLists::PasteIntoFilter("offer offer, (offer!) the hello", WordList::Good), 4u);
  EXPECT_EQ(Rows("SELECT word, weight FROM GoodWords ORDER BY word"),
            (std::vector<std::vector<std::string>>{{"hello", "65536"}, {"offer", "5"}}));
  EXPECT_EQ(modCorvianLists::PasteIntoFilter("the and zzz", WordList::Bad), 0u);
  EXPECT_TRUE(Rows("SELECT * FROM BadWords").empty());
  modCorvianLists::PasteIntoFilter("report", WordList::Bad);
  EXPECT_EQ(Rows("SELECT word, weight FROM BadWords"), (std::vector<std::vector<std::string>>{{"report", "1"}}));
}

}  // namespace

namespace {

// A training stopped after its first piece, as a quit stops it: the keys it trained.
std::vector<int64_t> StoppedAfterAPiece(const std::vector<int64_t>& keys, modDatabase::TrainingStatus kind) {
  std::stop_source stop;
  const auto result = modCorvianLists::TrainMessages(keys, kind, false, false, stop.get_token(),
                                                     [&](const std::vector<int64_t>&) { stop.request_stop(); });
  return result.trained;
}

class LeftTraining : public CorvianLists {
 protected:
  // Messages to train: good ones say "meeting agenda", bad ones "cheap pills".
  std::vector<int64_t> Collected(int count, bool bad) {
    std::vector<int64_t> keys;
    other.Begin();
    for (int i = 0; i < count; ++i)
      keys.push_back(Training((bad ? "b" : "g") + std::to_string(i), bad ? "cheap pills" : "meeting agenda"));
    other.Commit();
    return keys;
  }
  std::string One(const std::string& sql) {
    const auto rows = Rows(sql);
    return rows.empty() ? "" : rows[0][0];
  }
};

// More messages than a piece holds, so that a stop after the first leaves some of each kind.
constexpr int kLeftMessages = 250;

TEST_F(LeftTraining, IsFinishedFromItsQueueCountingEveryMessageOnce) {
  using modDatabase::TrainingStatus;
  const auto good = Collected(kLeftMessages, false);
  const auto bad = Collected(kLeftMessages, true);
  const auto goodDone = StoppedAfterAPiece(good, TrainingStatus::kGood).size();
  const auto badDone = StoppedAfterAPiece(bad, TrainingStatus::kBad).size();
  ASSERT_GT(goodDone, 0u);
  ASSERT_LT(goodDone, good.size());
  ASSERT_LT(badDone, bad.size());

  // Read as often as asked (each start reads it): the queue stays until trained or let go.
  for (int start = 0; start < 2; ++start) {
    const auto left = modCorvianLists::LeftUntrainedMessages();
    EXPECT_EQ(left.good, kLeftMessages - static_cast<int64_t>(goodDone));
    EXPECT_EQ(left.bad, kLeftMessages - static_cast<int64_t>(badDone));
  }
  // A left message deleted meanwhile no longer waits; neither does one trained since.
  modCorvianLists::SetTrainingStatus({good.back()}, TrainingStatus::kDeleted);
  modCorvianLists::TrainMessages({bad.back()}, TrainingStatus::kBad, false, false);
  EXPECT_EQ(modCorvianLists::LeftToTrain(TrainingStatus::kGood),
            std::vector<int64_t>(good.begin() + static_cast<std::ptrdiff_t>(goodDone), good.end() - 1));
  EXPECT_EQ(modCorvianLists::LeftToTrain(TrainingStatus::kBad),
            std::vector<int64_t>(bad.begin() + static_cast<std::ptrdiff_t>(badDone), bad.end() - 1));

  for (const auto kind : {TrainingStatus::kGood, TrainingStatus::kBad}) {
    const auto result = modCorvianLists::TrainMessages(modCorvianLists::LeftToTrain(kind), kind, false, false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.left, 0u);
  }
  // Every message counted once: the deleted one never.
  const std::string trainedGood = std::to_string(kLeftMessages - 1), trainedBad = std::to_string(kLeftMessages);
  EXPECT_EQ(One("SELECT weight FROM GoodWords WHERE word = 'meeting'"), trainedGood);
  EXPECT_EQ(One("SELECT weight FROM GoodWords WHERE word = 'agenda'"), trainedGood);
  EXPECT_EQ(One("SELECT weight FROM BadWords WHERE word = 'cheap'"), trainedBad);
  EXPECT_EQ(Totals(), "(" + std::to_string(2 * kLeftMessages - 1) + "," + trainedBad + "," + trainedGood + ")");
  EXPECT_EQ(One("SELECT count(*) FROM TrainingMessages WHERE status = 0"), "0");
  const auto left = modCorvianLists::LeftUntrainedMessages();
  EXPECT_EQ(left.good + left.bad, 0);
}

TEST_F(LeftTraining, LetGoLeavesTheMessagesCollected) {
  const auto keys = Collected(kLeftMessages, false);
  const auto done = StoppedAfterAPiece(keys, modDatabase::TrainingStatus::kGood).size();
  ASSERT_LT(done, keys.size());
  EXPECT_TRUE(modCorvianLists::DropLeftTraining());
  const auto left = modCorvianLists::LeftUntrainedMessages();
  EXPECT_EQ(left.good + left.bad, 0);
  EXPECT_TRUE(modCorvianLists::LeftToTrain(modDatabase::TrainingStatus::kGood).empty());
  EXPECT_EQ(One("SELECT count(*) FROM TrainingMessages WHERE status = 0"), std::to_string(keys.size() - done));
  EXPECT_EQ(One("SELECT weight FROM GoodWords WHERE word = 'meeting'"), std::to_string(done));
}

// A stop (a quit) ends the training within a message: the piece in hand is stored as far as it
// was counted. Each message trained as good adds its sender as a friend at once, so the friends
// show how far the training had come when the stop was asked.
TEST_F(LeftTraining, AStopEndsTheTrainingWithinAMessage) {
  constexpr int kMessages = 600;
  std::vector<int64_t> keys;
  other.Begin();
  for (int i = 0; i < kMessages; ++i) {
    const std::string from = "s" + std::to_string(i) + "@example.com";
    other.Execute(
        "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
        "VALUES (0, ?, ?, ?, ?)",
        {"m" + std::to_string(i), from, "m" + std::to_string(i),
         fixtures::Message("S <" + from + ">", "m" + std::to_string(i), "meeting agenda")});
    keys.push_back(other.LastRowID());
  }
  other.Commit();
  modDatabase::OpenPreferencesDatabase();  // creates the file with its tables
  platform::Database prefs(env.BriskoFolder() / "preferences.data");
  ASSERT_TRUE(prefs.Connect());
  auto friends = [&] {
    auto rs = prefs.Query("SELECT count(*) FROM Friends");
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : int64_t{-1};
  };
  std::stop_source stop;
  std::atomic<bool> ended = false;
  modCorvianLists::TrainResult result;
  std::thread training([&] {
    result = modCorvianLists::TrainMessages(keys, modDatabase::TrainingStatus::kGood, true, false, stop.get_token());
    ended = true;
  });
  int64_t seen = 0;
  while (!ended && (seen = friends()) < 1) std::this_thread::yield();
  stop.request_stop();
  const int64_t atStop = friends();
  training.join();
  ASSERT_GE(seen, 1) << "the training ended before the stop";
  EXPECT_LE(static_cast<int64_t>(result.trained.size()), atStop + 1)
      << "the training went on for " << result.trained.size() - static_cast<size_t>(atStop)
      << " messages after the stop";
  EXPECT_EQ(result.left, keys.size() - result.trained.size());
  EXPECT_EQ(One("SELECT weight FROM GoodWords WHERE word = 'meeting'"), std::to_string(result.trained.size()));
}

// A left message deleted and removed frees its row, whose number the next message collected
// takes: that message is not left to train, and finishing the training leaves it collected.
TEST_F(LeftTraining, AMessageCollectedInARemovedOnesRowIsNotTrainedForIt) {
  using modDatabase::TrainingStatus;
  const auto bad = Collected(kLeftMessages, true);
  const auto done = StoppedAfterAPiece(bad, TrainingStatus::kBad).size();
  ASSERT_LT(done + 1, bad.size());
  modCorvianLists::SetTrainingStatus({bad.back()}, TrainingStatus::kDeleted);
  modCorvianLists::RemoveDeletedTrainingMessages();
  ASSERT_EQ(Training("newcomer", "meeting agenda"), bad.back()) << "the removed row's number was not given again";

  const std::vector<int64_t> left(bad.begin() + static_cast<std::ptrdiff_t>(done), bad.end() - 1);
  EXPECT_EQ(modCorvianLists::LeftUntrainedMessages().bad, static_cast<int64_t>(left.size()));
  EXPECT_EQ(modCorvianLists::LeftToTrain(TrainingStatus::kBad), left);
  modCorvianLists::TrainMessages(modCorvianLists::LeftToTrain(TrainingStatus::kBad), TrainingStatus::kBad, false,
                                 false);
  EXPECT_EQ(One("SELECT status FROM TrainingMessages WHERE messagesubject = 'newcomer'"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM BadWords WHERE word = 'meeting'"), "0");
  EXPECT_EQ(One("SELECT weight FROM BadWords WHERE word = 'cheap'"), std::to_string(kLeftMessages - 1));
}

}  // namespace
