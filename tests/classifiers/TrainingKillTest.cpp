// A training killed at any moment leaves the word tables, the totals and the training
// messages agreeing: a message is marked trained exactly when its words are counted, and a
// message trained as bad with the move to reporting has its reporting copy exactly then.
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

// Each message collected for training as bad: trained with one reporting copy, or untrained
// without one; the bad counts and totals count the trained ones.
void ExpectEachTrainedWithItsCopyOnly(platform::Database& db) {
  EXPECT_EQ(One(db,
                "SELECT COUNT(*) FROM TrainingMessages t WHERE status = 2 AND "
                "(SELECT COUNT(*) FROM ReportingMessages r WHERE r.messageguid = t.messageguid) <> 1"),
            0)
      << "trained as bad without its one reporting copy";
  EXPECT_EQ(One(db,
                "SELECT COUNT(*) FROM TrainingMessages t WHERE status = 0 AND "
                "EXISTS (SELECT 1 FROM ReportingMessages r WHERE r.messageguid = t.messageguid)"),
            0)
      << "an untrained message has a reporting copy";
  const int64_t trained = One(db, "SELECT COUNT(*) FROM TrainingMessages WHERE status = 2");
  EXPECT_EQ(One(db, "SELECT COUNT(*) FROM ReportingMessages"), trained);
  EXPECT_EQ(std::max<int64_t>(0, One(db, "SELECT weight FROM BadWords WHERE word = 'cheap'")), trained);
  EXPECT_EQ(std::max<int64_t>(0, One(db, "SELECT spam FROM TotalMessages")), trained);
}

// A training of collected messages as bad that moves them to reporting, killed at moments spread
// over its length and finished from its queue by the next run: nothing lost, nothing twice.
TEST(TrainingKill, TrainingAsBadLeavesEachMessageTrainedWithItsReportingCopyOrQueued) {
  TestEnv env;
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  modDatabase::OpenBriskoDatabase();
  constexpr int kBatch = 600;  // three pieces at least
  platform::Database db(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(db.Connect());
  int batches = 0;
  auto collect = [&] {
    db.Begin();
    for (int i = 0; i < kBatch; ++i) {
      std::vector<int64_t> holding;
      modDatabase::StoreTrainingMessage(
          db,
          fixtures::Message("Sam <sam@example.net>", "offer " + std::to_string(batches) + "." + std::to_string(i),
                            "cheap pills"),
          modDatabase::TrainingStatus::kCollected, true, [](const std::string&) { return false; }, -1, holding);
    }
    ASSERT_TRUE(db.Commit());
    ++batches;
  };
  auto untrained = [&] { return One(db, "SELECT COUNT(*) FROM TrainingMessages WHERE status = 0"); };
  const auto out = env.Root() / "child.out";
  auto said = [&](const char* line) { return programtest::ReadText(out).find(line) != std::string::npos; };

  // One training to its end: the kills fall anywhere in as long, however fast this machine is.
  collect();
  std::chrono::microseconds span{};
  {
    programtest::Child child({TRAINING_KILL_CHILD, "bad"}, out, env.Root() / "child.err");
    ASSERT_TRUE(programtest::WaitUntil([&] { return said("ready\n"); }, testsupport::kPatience));
    const auto ready = std::chrono::steady_clock::now();
    ASSERT_EQ(child.Wait(testsupport::kPatience), 0) << programtest::ReadText(env.Root() / "child.err");
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ready);
  }
  ExpectEachTrainedWithItsCopyOnly(db);
  ASSERT_EQ(untrained(), 0);

  std::mt19937 random(5);
  std::uniform_int_distribution<int64_t> anywhere(0, span.count()), later(0, span.count() / 2);
  int between = 0;  // kills that fell after a stored piece and before the training's end
  for (int kill = 0; kill < 16; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    if (untrained() == 0) collect();
    const int64_t before = untrained();
    {
      programtest::Child child({TRAINING_KILL_CHILD, "bad"}, out, env.Root() / "child.err");
      ASSERT_TRUE(programtest::WaitUntil([&] { return said("ready\n"); }, testsupport::kPatience))
          << "the child never said it was ready";
      // Every other kill waits for a stored piece first, so that it falls among the later ones.
      if (kill % 2 == 1) {
        ASSERT_TRUE(programtest::WaitUntil([&] { return said("piece\n") || said("done\n"); }, testsupport::kPatience))
            << "the child never stored a piece";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(kill % 2 == 1 ? later(random) : anywhere(random)));
      child.Signal(SIGKILL);
      ASSERT_TRUE(child.Wait(testsupport::kPatience)) << "the killed child never ended";
    }
    ExpectEachTrainedWithItsCopyOnly(db);
    // What a training left untrained waits in its queue for the next run (or none had begun).
    const int64_t after = untrained();
    const int64_t queued = One(db, "SELECT COUNT(*) FROM TrainingQueue");
    if (queued > 0) {
      EXPECT_EQ(queued, after);
    }
    between += after > 0 && after < before ? 1 : 0;
    if (HasFailure()) return;  // the kill that broke it says enough
  }
  EXPECT_GT(between, 0) << "no kill fell between two stored pieces";
  // Finished from the queue: every message trained once, with one copy.
  {
    programtest::Child child({TRAINING_KILL_CHILD, "bad"}, out, env.Root() / "child.err");
    ASSERT_EQ(child.Wait(testsupport::kPatience), 0) << programtest::ReadText(env.Root() / "child.err");
  }
  ExpectEachTrainedWithItsCopyOnly(db);
  EXPECT_EQ(untrained(), 0);
  EXPECT_EQ(One(db, "SELECT COUNT(*) FROM TrainingMessages WHERE status = 2"), int64_t{kBatch} * batches);
}

}  // namespace
