// A training killed at any moment leaves the word tables, the totals and the training
// messages agreeing: a message is marked trained exactly when its words are counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "classifiers/CorvianFixtures.h"
#include "core/modDatabase.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/TestEnv.h"

namespace {

int64_t One(platform::Database& db, const std::string& sql) {
  auto rs = db.Query(sql);
  return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
}

// The rounds the child said it finished: the lines after "ready".
int64_t RoundsDone(const std::string& out) {
  const size_t ready = out.find("ready\n");
  if (ready == std::string::npos) return 0;
  return std::count(out.begin() + static_cast<std::ptrdiff_t>(ready + 6), out.end(), '\n');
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
    int64_t done = 0;
    {
      programtest::Child child({TRAINING_KILL_CHILD}, out, env.Root() / "child.err");
      ASSERT_TRUE(programtest::WaitUntil([&] { return programtest::ReadText(out).find("ready\n") != std::string::npos; },
                                         testsupport::kPatience))
          << "the child never said it was ready";
      // Every third kill waits for a finished training first; the pause then lands anywhere in
      // the next one, however fast this machine trains.
      if (kill % 3 == 0) {
        ASSERT_TRUE(programtest::WaitUntil([&] { return RoundsDone(programtest::ReadText(out)) > 0; },
                                           testsupport::kPatience))
            << "the child never finished a training";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      child.Signal(SIGKILL);
      ASSERT_TRUE(child.Wait(testsupport::kPatience)) << "the killed child never ended";
      done = RoundsDone(programtest::ReadText(out));
    }
    platform::Database db(env.BriskoFolder() / "brisko.data");
    ASSERT_TRUE(db.Connect());
    const int64_t marked = One(db, "SELECT COUNT(*) FROM TrainingMessages WHERE status = 1");
    // Every training the child finished is stored, and at most the one under way besides.
    EXPECT_GE(marked, trained + done);
    EXPECT_LE(marked, trained + done + 1);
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
  EXPECT_GT(trained, 0) << "the kills after a finished training found it stored";
}

}  // namespace
