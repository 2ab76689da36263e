// The time of one rating as a whole: once it is spent, a check that still searches is not
// decided, with a log line, and neither is the rating: no check after it decides in its place.
// The rule, per rating: with any time, the lines are those the rating has with time enough, or
// the lines of a message not decided.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "classifiers/modCountryFilter.h"
#include "core/modSettings.h"
#include "platform/Text.h"
#include "rating/RatingFixture.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;

class RatingBudget : public TrainedWorldTest {
 protected:
  void TearDown() override { modRatingHelper::SetRatingBudget(kDefault); }

  // Russia excluded or let through (China stays excluded), as the country pane writes it; a
  // Russian message is then looked for in a message's charsets.
  static void ExcludeRussia(bool excluded) {
    ASSERT_TRUE(modCountryFilter::SetExcluded("RU", excluded));
    ASSERT_TRUE(testsupport::Eventually(
        [excluded] { return modSettings::CurrentCountries()->filtered.contains("RU") == excluded; }));
  }

  std::string Rate(const std::string& raw, std::chrono::milliseconds budget) {
    modRatingHelper::SetRatingBudget(budget);
    return modRatingHelper::RateEmail(raw, false);
  }

  static constexpr std::chrono::milliseconds kDefault{5000};
};

std::string Lines(const std::string& rating, const std::string& reason) {
  return modRatingHelper::FormatHeaderFixedLength(rating) +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: " + reason);
}

const std::string kNotDecided = Lines("X-Undefined: Brisko Error!", "Not decided in time");

TEST_F(RatingBudget, SpentTimeLeavesTheRatingUndecided) {
  EXPECT_EQ(m_world->BudgetBefore(), kDefault);
  struct Case {
    const char* fixture;
    std::string inTime;  // the lines with time enough
    // Sent from China, the one country excluded, to a user whose lists are empty.
    bool farToNoLists = false;
  };
  const Case cases[] = {
      {"blacklist-subject.eml", Lines("X-BRISKO-RATING: SPAM", "Blacklisted (Subject)-'pills'")},
      {"whitelist.eml", Lines("X-BRISKO-RATING: HAM", "Whitelisted (From)-'newsletter@goodnews.org'")},
      // A check that needs no search would decide after the time is spent: the checks before it
      // did not, so it does not either.
      {"pictures.eml", Lines("X-BRISKO-RATING: SPAM", "Pictures - not from friend")},
      // A message read without its origin (its time spent on the way) would be judged by its
      // picture alone: none of the checks that follow needs a search.
      {"pictures.eml", Lines("X-BRISKO-RATING: SPAM", "Country fault CN, China"), true},
  };
  App::Debug(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.farToNoLists ? ", from far to no lists" : ""));
    Settings settings;
    std::string raw = Fixture(c.fixture);
    if (c.farToNoLists) {
      settings.whitelist = settings.ignorelist = settings.blacklist = {};
      raw = text::ReplaceAll(raw, "mail.sender.net (mail.sender.net [198.51.100.7])",
                             "smtp.far.net (smtp.far.net [203.0.113.9])");
    }
    m_world->Apply(settings);
    ExcludeRussia(!c.farToNoLists);
    // Time enough however busy the machine: the default's few seconds are not for a test.
    EXPECT_EQ(Rate(raw, testsupport::kPatience), c.inTime);
    EXPECT_EQ(m_world->Log().find("ran out of time"), std::string::npos);

    EXPECT_EQ(Rate(raw, std::chrono::milliseconds(0)), kNotDecided);
    EXPECT_NE(m_world->Log().find("ran out of time, not decided"), std::string::npos);
    std::filesystem::remove(m_world->Env().LogFile());
  }
  // The time limit belongs to the rating: searches after it are not refused.
  EXPECT_TRUE(platform::Regex("pills").Matches("cheap pills"));
}

// Worlds drawn at random: a friend or a stranger, sent from no known place, from a country
// let through or from one excluded (China, and Russia or not), each list empty (or all),
// matching or not, a text or none, a picture, the user a recipient or not; each message rated
// with time enough and then with a time that ends anywhere in that rating's work (the thread's
// search time, set closer than the budget). Per rating, the lines with the shorter time are
// those with time enough or the lines of a message not decided: neither what the checks before
// a check out of time found nor what was read of a message before its time ended decides.
TEST_F(RatingBudget, NoTimeLimitChoosesTheVerdict) {
  App::Debug(true);
  std::mt19937 random(11);
  auto pick = [&](std::initializer_list<std::vector<std::string>> choices) {
    return *(choices.begin() + random() % choices.size());
  };
  const std::vector<std::vector<std::string>> whitelists = {{}, {"newsletter@goodnews\\.org"}, {"stranger@sender\\.net"}},
                                              ignorelists = {{}, {"\\[ignore-me\\]"}},
                                              blacklists = {{}, {"p[il]+s"}, {"casino-\\w+"}};
  // The lists' sets mostly whole, as a make apart that ran through leaves them; now and then
  // with no piece kept, the expressions named by their texts while the make apart would run
  // (each ended at once: on a busy machine it waits minutes for a processor).
  std::vector<std::vector<std::string>> everyList = whitelists;
  everyList.insert(everyList.end(), ignorelists.begin(), ignorelists.end());
  everyList.insert(everyList.end(), blacklists.begin(), blacklists.end());
  int undecided = 0, decided = 0, whole = 0, named = 0;
  for (int draw = 0; draw < 150; ++draw) {
    Settings settings;
    settings.whitelist = whitelists[random() % whitelists.size()];
    settings.ignorelist = ignorelists[random() % ignorelists.size()];
    settings.blacklist = blacklists[random() % blacklists.size()];
    // A new user's: no list holds an expression.
    if (random() % 4 == 0) settings.whitelist = settings.ignorelist = settings.blacklist = {};
    if (random() % 8 == 0) {
      std::filesystem::remove(m_world->PiecesFile());
    } else if (!std::filesystem::exists(m_world->PiecesFile())) {
      m_world->KeepPieces(everyList);
    }
    m_world->Apply(settings);
    const bool setsWhole = modSettings::ListsWhole();
    ++(setsWhole ? whole : named);
    ExcludeRussia(random() % 2);
    const std::string from = random() % 2 ? "stranger@sender.net" : "friend@pals.org";
    const std::string to = random() % 3 ? "me@home.org" : "other@else.org";
    const std::string subject = pick({{"cheap pills"}, {"[ignore-me] notes"}, {"Quarterly report"}})[0];
    const bool text = random() % 2;
    const bool picture = random() % 3 == 0;
    const std::string origin = pick({{""}, {"mail.sender.net (mail.sender.net [198.51.100.7])"},
                                     {"smtp.far.net (smtp.far.net [203.0.113.9])"}})[0];
    std::string raw = (origin.empty() ? "" : "Received: from " + origin +
                                                 "\r\n\tby mx.home.org (Postfix) with ESMTP id A1; Mon, 1 Jun 2026 "
                                                 "10:00:05 +0000\r\n") +
                      "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\n" +
                      (text ? "We meet tomorrow for the agenda and the report.\r\n" : "") +
                      (picture ? "--b\r\nContent-Type: image/gif; name=\"photo.gif\"\r\nContent-Disposition: "
                                 "attachment\r\n\r\nGIF89a\r\n"
                               : "") +
                      "--b--\r\n";
    SCOPED_TRACE("draw " + std::to_string(draw) + (setsWhole ? ", the sets whole" : ", expressions named by their texts") +
                 ":\n" + raw);
    const auto start = std::chrono::steady_clock::now();
    const std::string inTime = Rate(raw, testsupport::kPatience);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(inTime, kNotDecided);
    for (int limit = 0; limit < 3; ++limit) {
      const auto until = std::chrono::steady_clock::now() + took * (limit == 0 ? 0 : random() % 1000) / 1000;
      std::string limited;
      {
        platform::Regex::Deadline deadline(until);
        limited = modRatingHelper::RateEmail(raw, false);
      }
      if (limited == kNotDecided) {
        ++undecided;
        continue;
      }
      ++decided;
      ASSERT_EQ(limited, inTime) << "its time ended " << std::chrono::duration<double, std::milli>(until - start).count()
                                 << " ms after the rating with time enough began";
    }
  }
  // Both kinds of outcome were drawn: the rule was put to the test.
  EXPECT_GT(undecided, 0);
  EXPECT_GT(decided, 0);
  EXPECT_GT(whole, 0);
  EXPECT_GT(named, 0);
  const std::string log = m_world->Log();
  for (const char* step : {"CheckFriend()", "CheckWhitelist()", "CheckIgnorelist()", "CheckBlacklist()"}) {
    size_t times = 0;
    for (size_t at = log.find(std::string(step) + " ran out"); at != std::string::npos;
         at = log.find(std::string(step) + " ran out", at + 1))
      ++times;
    std::printf("%s ran out of time %zu times\n", step, times);
  }
  std::printf("%d draws with the sets whole, %d with expressions named by their texts\n", whole, named);
}

}  // namespace
