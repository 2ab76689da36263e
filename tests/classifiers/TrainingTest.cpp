#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/clsCorvian.h"
#include "classifiers/modCorvianLists.h"
#include "core/App.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace {

int64_t FriendRows() {
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT COUNT(*) FROM Friends");
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

class Training : public ::testing::Test {
 protected:
  void SetUp() override { fixtures::WriteCorvianReferenceFiles(env.AppFolder()); }
  TestEnv env;
};

TEST_F(Training, TwoSetsGiveTheirCountsAndTotals) {
  App::Debug(true);
  const std::string spam[] = {
      fixtures::Message("Shop <shop@spam.test>", "cheap pills", "Cheap pills now, the best. CheapPillsNow V1agr@",
                        "<p>cheap</p>"),
      fixtures::Message("Shop <shop@spam.test>", "", "c1alis offer is now"),
  };
  const std::string ham[] = {
      fixtures::Message("Alice <alice@example.com>", "meeting agenda", "The meeting is tomorrow and we meet for lunch"),
      fixtures::Message("Alice <alice@example.com>", "report", "report now"),
  };
  {
    clsCorvian f;
    f.AddToFilter(spam[0], modDatabase::TrainingStatus::kBad, true);
    f.AddToFilter(spam[1], modDatabase::TrainingStatus::kBad, true);
    EXPECT_TRUE(f.Dirty());
    EXPECT_EQ(FriendRows(), 0);  // spam never adds a friend
    f.AddToFilter(ham[0], modDatabase::TrainingStatus::kGood, true);
    EXPECT_EQ(FriendRows(), 1);
    f.AddToFilter(ham[1], modDatabase::TrainingStatus::kGood,
                  true);  // the sender is a friend now: logged, counted all the same
    f.AddToFilter(ham[1], modDatabase::TrainingStatus::kDeleted,
                  true);  // any kind but kBad is ham; only kGood adds friends
    EXPECT_EQ(FriendRows(), 1);
  }
  clsCorvian f;
  EXPECT_EQ(f.TotalMessages(), 5);
  EXPECT_EQ(f.TotalSpam(), 2);
  EXPECT_EQ(f.TotalHam(), 3);
  struct Count {
    const char* word;
    int32_t bad, good;
  } counts[] = {
      {"cheap", 4, 0},   // subject, plain text, the split phrase and the HTML body
      {"pills", 3, 0},   {"now", 3, 2},       {"best", 1, 0},   {"offer", 1, 0},
      {"viagra", 1, 0},  // a look-alike counts for its listed word
      {"cialis", 1, 0},  // listed words count even when the dictionary lacks them
      {"meeting", 0, 2}, {"agenda", 0, 1},    {"tomorrow", 0, 1}, {"report", 0, 4},
      {"the", 0, 0},     {"is", 0, 0},        {"and", 0, 0},    {"we", 0, 0},
      {"for", 0, 0},     {"lunch", 0, 0},     {"CheapPillsNow", 0, 0}, {"V1agr@", 0, 0},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(f.FindBad(c.word), c.bad) << c.word;
    EXPECT_EQ(f.FindGood(c.word), c.good) << c.word;
  }
  // The counts weigh: cheap 0.99 (spam only), now 3 / (2 + 3) = 0.6, meeting 0.01 (ham only);
  // the rating leaves out the smallest of the three.
  EXPECT_DOUBLE_EQ(f.Rate(fixtures::Message("a@b.test", "", "now cheap meeting")), (0.99 + 0.6) / 2);
  EXPECT_EQ(f.RatingResult(), "Corvian Filter Rating 0.795");

  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("Error adding friend (exists) Alice <alice@example.com>\n"), std::string::npos);
}

TEST_F(Training, AMessageWithoutTextCountsOnlyInTheTotals) {
  clsCorvian f;
  f.AddToFilter("", modDatabase::TrainingStatus::kBad, false);
  EXPECT_EQ(f.TotalMessages(), 1);
  EXPECT_EQ(f.TotalSpam(), 1);
  EXPECT_EQ(f.TotalHam(), 0);
  EXPECT_TRUE(f.Dirty());
}

TEST_F(Training, ACountAtTheCapStaysThere) {
  clsCorvian f;
  f.StoreBad("cheap", 65536);
  f.AddToFilter(fixtures::Message("a@b.test", "cheap", "cheap cheap"), modDatabase::TrainingStatus::kBad, false);
  EXPECT_EQ(f.FindBad("cheap"), 65536);
}

// A training whose other half could not be stored stores no counts either, not even when
// its filter goes.
TEST_F(Training, ASaveWithThatFailsLeavesNothingToStoreAsTheFilterGoes) {
  modDatabase::OpenBriskoDatabase();
  {
    clsCorvian f;
    EXPECT_FALSE(f.SaveWith([&](platform::Database&) {
      f.AddToFilter(fixtures::Message("a@b.test", "meeting", "meeting agenda"), modDatabase::TrainingStatus::kGood,
                    false);
      return false;
    }));
    EXPECT_FALSE(f.Dirty());
  }
  clsCorvian f;
  EXPECT_EQ(f.FindGood("meeting"), 0);
  EXPECT_EQ(f.TotalMessages(), 0);
}

// The scripting commands and the settings window train on threads of their own: trainings
// that meet at the writers' lock must each count, none overwrite another's counts.
TEST_F(Training, TrainingsOnTwoThreadsAtOnceAllCount) {
  modDatabase::OpenBriskoDatabase();
  auto collect = [](const std::string& subject) {
    const std::string message = fixtures::Message("Ann <ann@example.com>", subject, "meeting agenda");
    modDatabase::SaveTrainingMessage(message, modDatabase::TrainingStatus::kCollected);
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagenumber FROM TrainingMessages WHERE messagesubject = ?",
                                                       {subject});
    return rs ? rs->IdxField(1).IntegerValue() : int64_t{0};
  };
  constexpr int kRounds = 15;
  std::vector<int64_t> keys;
  for (int i = 0; i < kRounds; ++i) keys.push_back(collect("window " + std::to_string(i)));
  std::thread script([] {
    for (int i = 0; i < kRounds; ++i)
      modCorvianLists::TrainOne(fixtures::Message("Bob <bob@example.com>", "script " + std::to_string(i), "meeting"),
                                modDatabase::TrainingStatus::kBad, false);
  });
  for (int64_t key : keys) modCorvianLists::TrainMessages({key}, modDatabase::TrainingStatus::kGood, false, false);
  script.join();
  clsCorvian f;
  EXPECT_EQ(f.FindGood("meeting"), kRounds);
  EXPECT_EQ(f.FindGood("agenda"), kRounds);
  EXPECT_EQ(f.FindBad("meeting"), kRounds);
  EXPECT_EQ(f.TotalHam(), kRounds);
  EXPECT_EQ(f.TotalSpam(), kRounds);
  EXPECT_EQ(f.TotalMessages(), 2 * kRounds);
}

}  // namespace
