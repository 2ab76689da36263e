// The time of one rating as a whole: once it is spent, a check that still searches counts as
// not decided, with a log line, and the checks after it still run.
#include <gtest/gtest.h>

#include <chrono>

#include "rating/RatingFixture.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;

class RatingBudget : public TrainedWorldTest {
 protected:
  void TearDown() override { modRatingHelper::SetRatingBudget(kDefault); }

  static constexpr std::chrono::milliseconds kDefault{5000};
};

std::string Lines(const std::string& rating, const std::string& reason) {
  return modRatingHelper::FormatHeaderFixedLength(rating) +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: " + reason);
}

TEST_F(RatingBudget, SpentTimeLeavesSearchingChecksUndecided) {
  EXPECT_EQ(modRatingHelper::RatingBudget(), kDefault);
  struct Case {
    const char* fixture;
    std::string inTime;     // the lines with time enough
    std::string outOfTime;  // the lines with no time at all
    const char* logged;     // a check that ran out of time
  };
  const Case cases[] = {
      {"blacklist-subject.eml", Lines("X-BRISKO-RATING: SPAM", "Blacklisted (Subject)-'pills'"),
       Lines("X-Undefined: Brisko Error!", "Not decided in time"), "CheckBlacklist() ran out of time, not decided"},
      {"whitelist.eml", Lines("X-BRISKO-RATING: HAM", "Whitelisted (From)-'newsletter@goodnews.org'"),
       Lines("X-Undefined: Brisko Error!", "Not decided in time"), "CheckWhitelist() ran out of time, not decided"},
      // A check that needs no search still decides after the time is spent.
      {"pictures.eml", Lines("X-BRISKO-RATING: SPAM", "Pictures - not from friend"),
       Lines("X-BRISKO-RATING: SPAM", "Pictures - not from friend"), "CheckBlacklist() ran out of time, not decided"},
  };
  App::Debug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string raw = Fixture(c.fixture);
    // Time enough however busy the machine: the default's few seconds are not for a test.
    modRatingHelper::SetRatingBudget(testsupport::kPatience);
    EXPECT_EQ(modRatingHelper::RateEmail(raw, false), c.inTime);
    EXPECT_EQ(m_world->Log().find("ran out of time"), std::string::npos);

    modRatingHelper::SetRatingBudget(std::chrono::milliseconds(0));
    EXPECT_EQ(modRatingHelper::RateEmail(raw, false), c.outOfTime);
    EXPECT_NE(m_world->Log().find(c.logged), std::string::npos);
    std::filesystem::remove(m_world->Env().LogFile());
  }
  // The time limit belongs to the rating: searches after it are not refused.
  EXPECT_TRUE(platform::Regex("pills").Matches("cheap pills"));
}

}  // namespace
