// A training killed at any moment leaves the word tables, the totals and the training
// messages agreeing: a message is marked trained exactly when its words are counted.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "classifiers/CorvianFixtures.h"
#include "core/modDatabase.h"
#include "support/ProgramRun.h"
#include "support/TestEnv.h"

namespace {

int64_t One(platform::Database& db, const std::string& sql) {
  auto rs = db.Query(sql);
  return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
}

TEST(TrainingKill, EveryMomentLeavesTrainedMessagesCountsAndTotalsAgreeing) {
  TestEnv env;
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  modDatabase::OpenBriskoDatabase();
  std::mt19937 random(11);
  std::uniform_int_distribution<int> pause(0, 40000);
  int64_t trained = 0;
  for (int kill = 0; kill < 25; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const auto out = env.Root() / "child.out";
    {
      programtest::Child child({TRAINING_KILL_CHILD}, out, env.Root() / "child.err");
      ASSERT_TRUE(programtest::WaitUntil([&] { return programtest::ReadText(out).find("ready") != std::string::npos; },
                                         std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      child.Signal(SIGKILL);
      ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
    }
    platform::Database db(env.BriskoFolder() / "brisko.data");
    ASSERT_TRUE(db.Connect());
    const int64_t marked = One(db, "SELECT COUNT(*) FROM TrainingMessages WHERE status = 1");
    EXPECT_GE(marked, trained);
    trained = marked;
    const int64_t totals = One(db, "SELECT COUNT(*) FROM TotalMessages");
    EXPECT_EQ(totals, marked == 0 ? 0 : 1) << "one row of totals, once a training is stored";
    if (totals == 1) {
      EXPECT_EQ(One(db, "SELECT ham FROM TotalMessages"), marked);
      EXPECT_EQ(One(db, "SELECT total FROM TotalMessages"), marked);
    }
    for (const char* word : {"meeting", "agenda"}) {
      EXPECT_EQ(One(db, std::string("SELECT COUNT(*) FROM GoodWords WHERE word = '") + word + "'"), marked ? 1 : 0);
      EXPECT_EQ(std::max<int64_t>(0, One(db, std::string("SELECT weight FROM GoodWords WHERE word = '") + word + "'")),
                marked)
          << word;
    }
    EXPECT_EQ(One(db, "SELECT COUNT(*) FROM BadWords"), 0);
  }
  EXPECT_GT(trained, 0) << "the kills came late enough for trainings to be stored";
}

}  // namespace
