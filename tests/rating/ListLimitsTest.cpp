// Whole ratings where a list's expression backtracks without end on the message: PCRE2's match
// limit stops the search, and the verdict is still the one a search without limits gives, or
// the rating is not decided; never another verdict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/App.h"
#include "core/modLog.h"
#include "rating/RatingFixture.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;

class ListLimits : public TrainedWorldTest {
 protected:
  static void SetUpTestSuite() {
    TrainedWorldTest::SetUpTestSuite();
    modLog::InstallPlatformSink();
  }
  // Not the program's few seconds: the verdicts here are about what a limit decides.
  void SetUp() override {
    TrainedWorldTest::SetUp();
    modRatingHelper::SetRatingBudget(testsupport::kPatience);
    App::Debug(true);
  }
  void TearDown() override { modRatingHelper::SetRatingBudget(std::chrono::milliseconds(5000)); }
};

std::string Lines(const std::string& rating, const std::string& reason) {
  return modRatingHelper::FormatHeaderFixedLength(rating) +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: " + reason);
}

TEST_F(ListLimits, ALimitNeverChoosesTheVerdict) {
  const std::string word(38, 'w'), xs(30, 'x');
  const std::string spam = "X-BRISKO-RATING: SPAM", notDecided = "X-Undefined: Brisko Error!";
  const struct {
    const char* name;
    std::vector<std::string> whitelist, blacklist;
    std::string body;
    std::string lines;  // empty: neither a list's verdict nor not decided
  } cases[] = {
      {"a match past the limit", {}, {"(\\w+\\s*)+@spam\\.example"}, "Hi " + word + ", foo@spam.example",
       Lines(spam, "Blacklisted (PlnTxt)-'foo@spam.example'")},
      {"a match in another branch", {}, {"(?:x+x+)+y|zqspamword"}, xs + " zqspamword",
       Lines(spam, "Blacklisted (PlnTxt)-'zqspamword'")},
      {"no match past the limit: the next checks decide", {}, {"(?:x+x+)+y"}, xs + "-y", ""},
      // The pass names it (a++a given as a+a); only backtracking reads a possessive repeat.
      {"a whitelist not decided leaves the rating not decided", {"(?:x+x+)+y|a++a"}, {"cheap"},
       xs + "-y baa cheap offer", Lines(notDecided, "Not decided in time")},
      {"one not decided, a later one matches", {}, {"(?:x+x+)+y|a++a", "cheap"}, xs + "-y baa cheap offer",
       Lines(spam, "Blacklisted (PlnTxt)-'cheap'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.whitelist = c.whitelist;
    s.blacklist = c.blacklist;
    m_world->Apply(s);
    const std::string lines = modRatingHelper::RateEmail(RatingWorld::Message("Hello", c.body), false);
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    } else {
      EXPECT_EQ(lines.find("listed ("), std::string::npos) << lines;
      EXPECT_EQ(lines.find(notDecided), std::string::npos) << lines;
    }
  }
  EXPECT_NE(m_world->Log().find("Regex limit hit"), std::string::npos);
}

}  // namespace

namespace {

// A row the one-pass sets hold exactly is decided by them, whatever a search by backtracking
// would cost on the message: one long word before the address, which the row's nested repeats
// could take apart in ways without end, takes no spam out of SPAM within the rating's time (a
// search by backtracking and then by the matcher that follows every path costs about the square
// of the word: minutes for these). Per row (the issue's own; a drawn one whose compile alone is
// too large to tell where its matches begin), per text: with the address, without.
TEST_F(ListLimits, ARowHeldExactlyIsDecidedByTheSetsWhateverTheWord) {
  modRatingHelper::SetRatingBudget(std::chrono::seconds(20));
  const std::string word(100000, 'u'), spam = "X-BRISKO-RATING: SPAM";
  const struct {
    std::string row, match;
  } cases[] = {
      {"(\\w+\\s*)+@spam\\.example", "write to foo@spam.example"},
      {"((?:ab){1,3}(?:(?:ab)(?:ab)+(?:ab){1,3}|\\w+[a-z]+)+\\s|\\w[a-z]([a-z]?|\\w{1,3}\\s+\\s+){1,3}){2}"
       "(((?:ab){0,4}|(?:ab){0,4})|[a-z]{1,3}\\s?(?:ab)?){0,4}[a-z]+@spam\\.example",
       "abababababababababababab abababababababababababab abababababababababkk@spam.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    m_world->KeepPieces({{c.row}});
    Settings s;
    s.whitelist = {};
    s.blacklist = {c.row};
    m_world->Apply(s);
    EXPECT_EQ(modRatingHelper::RateEmail(RatingWorld::Message("Hello", "U" + word + ", " + c.match), false),
              Lines(spam, "Blacklisted (PlnTxt)-'" + c.match + "'"));
    EXPECT_EQ(modRatingHelper::RateEmail(RatingWorld::Message("Hello", "U" + word + ", write to someone"), false)
                  .find("Not decided"),
              std::string::npos);
  }
}

}  // namespace
