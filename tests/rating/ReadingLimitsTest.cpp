// A reading limit bounds the cost, never the verdict: a spam message that takes a harmless
// text part, then a filler that reaches one of the limits, then what makes it spam, rates as it
// does without the filler. So does one whose own header reaches a limit before the fields the
// verdict reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rating/RatingFixture.h"
#include "rating/ReadingFillers.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;
using readingfillers::Filler;

class ReadingLimits : public TrainedWorldTest {
 protected:
  void SetUp() override {
    TrainedWorldTest::SetUp();
    modRatingHelper::SetRatingBudget(testsupport::kPatience);
  }
  void TearDown() override { modRatingHelper::SetRatingBudget(std::chrono::milliseconds(5000)); }
};

// What makes the message spam, and the reason it must get.
struct Kind {
  const char* name;
  std::string from, subject;
  std::string part;  // the part behind the filler, "" for none
  std::string reason;
  std::function<void(Settings&)> settings = nullptr;
};

std::vector<Kind> Kinds() {
  const std::string stranger = "Stranger <stranger@sender.net>";
  return {
      {"a listed expression in the text", stranger, "Quarterly report",
       "Content-Type: text/plain\r\n\r\nwe meet at the casino-royal tonight\r\n", "Blacklisted (PlnTxt)-'casino-royal'"},
      {"a listed expression in the HTML", stranger, "Quarterly report",
       "Content-Type: text/html\r\n\r\n<p>we meet at the casino-royal tonight</p>\r\n", "Blacklisted (HTML)-'casino-royal'"},
      {"a picture from a stranger", stranger, "Quarterly report",
       "Content-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: attachment\r\n\r\n/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a link to an excluded country", stranger, "Quarterly report",
       "Content-Type: text/plain\r\n\r\nwe meet tomorrow for the meeting agenda http://spamhost.net/agenda\r\n",
       "Country Fault (URI) CN, China", [](Settings& s) { s.countryFilterForURLs = true; }},
      {"an obfuscated word", stranger, "Quarterly report",
       "Content-Type: text/plain\r\n\r\nwe meet tomorrow for the v1agra agenda\r\n", "Corvian KO Pln Txt, viagra found v1agra",
       [](Settings& s) { s.obfuscatedWordIsSpam = true; }},
      {"a listed sender", "Promo <promo-list@lists.net>", "Quarterly report", "", "Blacklisted (From)-'promo-list@'"},
      {"a listed subject", stranger, "cheap pills", "", "Blacklisted (Subject)-'pills'"},
  };
}

TEST_F(ReadingLimits, NoFillerHidesWhatMakesAMessageSpam) {
  const std::vector<Filler> fillers = readingfillers::Fillers();
  for (const Kind& kind : Kinds()) {
    Settings settings;
    if (kind.settings) kind.settings(settings);
    m_world->Apply(settings);
    for (const Filler& filler : fillers) {
      SCOPED_TRACE(std::string(kind.name) + ", " + filler.name);
      EXPECT_EQ(modRatingHelper::RateEmail(readingfillers::Message(kind.from, kind.subject, filler, kind.part), true),
                "Brisko rates this message as spam, " + kind.reason);
    }
  }
}

}  // namespace
