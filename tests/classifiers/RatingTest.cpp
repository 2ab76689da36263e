#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/clsCorvian.h"
#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "support/DnsServers.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace {

void Weights(const std::vector<std::tuple<std::string, int, int>>& words) {
  std::vector<std::pair<std::string, int64_t>> good, bad;
  for (const auto& [word, g, b] : words) {
    if (g) good.emplace_back(word, g);
    if (b) bad.emplace_back(word, b);
  }
  ASSERT_TRUE(rows::AddWords(modCorvianLists::WordList::Good, good));
  ASSERT_TRUE(rows::AddWords(modCorvianLists::WordList::Bad, bad));
}

struct Outcome {
  double rating;
  std::string reason;
};

Outcome Rate(const std::string& message) {
  clsCorvian f;
  double r = f.Rate(message);
  return {r, f.RatingResult()};
}

class Rating : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::WriteCorvianReferenceFiles(env.AppFolder());
    fixtures::Switches(false, false);
    // alpha 0.2, beta 0.6, gamma 0.01, delta 0.5, epsilon 0.9, cheap 0.99, meeting 0.01
    Weights({{"alpha", 4, 1}, {"beta", 2, 3}, {"gamma", 1, 0}, {"delta", 1, 1}, {"epsilon", 1, 9},
             {"cheap", 0, 4}, {"meeting", 7, 0}, {"viagra", 3, 1}});
  }
  TestEnv env;
};

TEST_F(Rating, ProbabilitiesAndReasons) {
  using fixtures::Message;
  std::string twenty;
  for (int i = 0; i < 10; ++i) twenty += "cheap meeting ";  // 10 x 0.99 and 10 x 0.01
  struct Case {
    std::string name, message;
    double rating;
    std::string reason;
  } cases[] = {
      {"two pairs", Message("a@b.test", "", "alpha beta"), 0.6, "Corvian Filter Rating 0.6"},
      {"three pairs", Message("a@b.test", "", "gamma delta epsilon"), 0.7, "Corvian Filter Rating 0.7"},
      {"twenty pairs", Message("a@b.test", "", twenty), (10 * 0.99 + 5 * 0.01) / 15, "Corvian Filter Rating 0.663333"},
      {"pairs from every text", Message("a@b.test", "beta", "gamma", "<b>epsilon</b>"), 0.75,
       "Corvian Filter Rating 0.75"},
      {"good 3 bad 1, whatever the totals", Message("a@b.test", "", "viagra cheap"), 0.99,
       "Corvian Filter Rating 0.99"},
      {"unknown to the tables", Message("a@b.test", "", "hello best offer"), 0.01, "Corvian Filter Rating 0.01"},
      {"one pair", Message("a@b.test", "", "cheap"), 0.99, "Corvian Filter NANSpam"},
      {"no pairs", Message("a@b.test", "", "the is and we for"), 0.01, "Corvian No Rating Pairs!"},
      {"no text", Message("a@b.test", "cheap", "zzz qqq", "<p>cheap beta</p>"), 0.99, "Corvian Filter NoTextSpam"},
      {"empty text", Message("a@b.test", "cheap", ""), 0.99, "Corvian Filter NoTextSpam"},
      {"a split phrase is a good word", Message("a@b.test", "", "AlphaBetaGamma"), (0.6 + 0.2) / 2,
       "Corvian Filter Rating 0.4"},
      {"listed words weigh while the switch is off", Message("V1agr@ <x@spam.test>", "", "c1alis"), 0.25,
       "Corvian Filter Rating 0.25"},  // viagra 0.25 from the sender, cialis 0.01
  };
  // The kept snapshot of the tables and the tables read afresh give the same outcomes.
  for (bool afresh : {false, true}) {
    modWordTables::ReadAfresh(afresh);
    for (const auto& c : cases) {
      auto [rating, reason] = Rate(c.message);
      EXPECT_NEAR(rating, c.rating, 1e-9) << c.name << (afresh ? " (afresh)" : "");
      EXPECT_EQ(reason, c.reason) << c.name << (afresh ? " (afresh)" : "");
    }
  }
  modWordTables::ReadAfresh(false);
}

TEST_F(Rating, ListedWordsDecideWhileTheSwitchIsOn) {
  using fixtures::Message;
  fixtures::Switches(true, false);
  struct Case {
    std::string name, message, reason;
  } cases[] = {
      {"sender", Message("V1agr@ <x@spam.test>", "c1alis", "alpha"), "Corvian KO From, viagra found V1agr@ <x@spam.test>"},
      {"subject", Message("a@b.test", "cheap c1alis", "V1agr@"), "Corvian KO Subject, cialis found c1alis"},
      {"plain text", Message("a@b.test", "alpha", "buy V1agr@!", "<p>c1alis</p>"), "Corvian KO Pln Txt, viagra found V1agr@"},
      {"HTML after a plain text with good words", Message("a@b.test", "", "alpha", "<p>c1alis</p>"),
       "Corvian KO HTML, cialis found c1alis"},
      {"HTML after a plain text without", Message("a@b.test", "", "zzz", "<p>c1alis</p>"), "Corvian Filter NoTextSpam"},
      {"plain words are no listed words", Message("a@b.test", "", "alpha beta"), "Corvian Filter Rating 0.6"},
  };
  for (const auto& c : cases) {
    auto [rating, reason] = Rate(c.message);
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_DOUBLE_EQ(rating, c.reason.rfind("Corvian Filter Rating", 0) == 0 ? 0.6 : 0.99) << c.name;
  }
}

// Runs of text without a blank longer than 8,192 characters are not searched for listed
// words (nor web addresses or phrases); shorter ones are.
TEST_F(Rating, VeryLongUnknownWordsAreNotSearched) {
  using fixtures::Message;
  fixtures::Switches(true, false);
  const std::string near = "c1alis" + std::string(8192 - 6, 'x');
  const Outcome searched = Rate(Message("a@b.test", "", "alpha beta " + near));
  EXPECT_EQ(searched.reason, "Corvian KO Pln Txt, cialis found " + near);
  EXPECT_DOUBLE_EQ(searched.rating, 0.99);
  EXPECT_EQ(Rate(Message("a@b.test", "", "alpha beta " + near + "x")).reason, "Corvian Filter Rating 0.6");
}

// A text of more distinct unknown words than the rating remembers: a listed word after them
// is found all the same.
TEST_F(Rating, ListedWordsAfterManyDistinctUnknownWordsDecide) {
  using fixtures::Message;
  fixtures::Switches(true, false);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "zq" + std::to_string(i) + " ";
  EXPECT_EQ(Rate(Message("a@b.test", "", "alpha beta " + many + "c1alis")).reason,
            "Corvian KO Pln Txt, cialis found c1alis");
  EXPECT_EQ(Rate(Message("a@b.test", "", "alpha beta " + many)).reason, "Corvian Filter Rating 0.6");
}

// The texts are read up to kMaxRatedText bytes together (subject, plain text, then the HTML's
// text), and no word is cut there: what stands behind the limit weighs nothing, which is logged.
TEST_F(Rating, TextsAreReadUpToTheirLimit) {
  using fixtures::Message;
  App::Debug(true);
  std::string unknown;  // words no table holds, nearly up to the limit
  while (unknown.size() < clsCorvian::kMaxRatedText - 40) unknown += "zzz ";
  const std::string reached = unknown + std::string(clsCorvian::kMaxRatedText - 12 - unknown.size(), 'q');
  struct Case {
    std::string name, message, reason;
  } cases[] = {
      {"the last word before the limit weighs", Message("a@b.test", "alpha", unknown + "epsilon"),
       "Corvian Filter Rating 0.9"},
      {"the word across the limit and those behind it do not",
       Message("a@b.test", "alpha", "gamma " + reached + " epsilonxyz epsilon"), "Corvian Filter Rating 0.2"},
      {"the subject takes its share first",
       Message("a@b.test", "alpha " + unknown, "gamma zzz " + std::string(100, 'x') + " epsilon"),
       "Corvian Filter Rating 0.2"},
      {"the HTML after a plain text that reaches the limit is not read",
       Message("a@b.test", "", unknown + "alpha epsilon " + unknown, "<p>cheap</p>"), "Corvian Filter Rating 0.9"},
      {"a plain text is judged on what was read of it", Message("a@b.test", "alpha " + unknown + unknown, "beta"),
       "Corvian Filter NoTextSpam"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rate(c.message).reason, c.reason) << c.name;
  // A plain text without a word is no-text spam however far past the limit it runs, with an
  // HTML part of good words behind it or not.
  for (size_t bytes : {clsCorvian::kMaxRatedText - 100, clsCorvian::kMaxRatedText + 2, 2 * clsCorvian::kMaxRatedText}) {
    std::string padded;
    while (padded.size() < bytes) padded += "zzz ";
    EXPECT_EQ(Rate(Message("a@b.test", "", padded)).reason, "Corvian Filter NoTextSpam") << bytes;
    EXPECT_EQ(Rate(Message("a@b.test", "", padded, "<p>alpha beta</p>")).reason, "Corvian Filter NoTextSpam") << bytes;
  }
  EXPECT_NE(platform::ReadFile(env.LogFile()).value_or("").find("Warning, message read up to its limits."),
            std::string::npos);
  App::Debug(false);
}

// Unknown words enough to reach the weighed text's limit `times` over.
std::string PastTheLimit(size_t times = 1) {
  std::string padding;
  while (padding.size() < times * clsCorvian::kMaxRatedText + 2000) padding += "zzz ";
  return padding;
}

// Behind the weighed text the texts are searched on for listed words, as far as they run (the
// switch on): only the word statistics stop at the limit.
TEST_F(Rating, ListedWordsBehindTheWeighedTextDecide) {
  using fixtures::Message;
  fixtures::Switches(true, false);
  const std::string padding = PastTheLimit();
  struct Case {
    std::string name, message, reason;
  } cases[] = {
      {"subject", Message("a@b.test", padding + "c1alis", "alpha beta"), "Corvian KO Subject, cialis found c1alis"},
      {"plain text", Message("a@b.test", "", "alpha beta " + padding + "c1alis"), "Corvian KO Pln Txt, cialis found c1alis"},
      {"plain text without a word, before it is no-text spam", Message("a@b.test", "", padding + "c1alis"),
       "Corvian KO Pln Txt, cialis found c1alis"},
      {"far in the plain text", Message("a@b.test", "", "alpha beta " + PastTheLimit(6) + "\r\nV1agr@"),
       "Corvian KO Pln Txt, viagra found V1agr@"},
      {"HTML behind a plain text that reaches the limit", Message("a@b.test", "", "alpha beta " + padding, "<p>c1alis</p>"),
       "Corvian KO HTML, cialis found c1alis"},
      {"far in the HTML", Message("a@b.test", "", "alpha beta", "<p>" + PastTheLimit(6) + "<b>c1alis</b></p>"),
       "Corvian KO HTML, cialis found c1alis"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rate(c.message).reason, c.reason) << c.name;
  // With the switch off a listed word only weighs, and behind the limit nothing does.
  fixtures::Switches(false, false);
  EXPECT_EQ(Rate(Message("a@b.test", "", "alpha beta " + padding + "c1alis")).reason, "Corvian Filter Rating 0.6");
}

// A rating keeps the heaviest pairs and the count of all: what the mean takes.
TEST_F(Rating, KeepsTheHeaviestPairsAndTheCount) {
  clsCorvian f;
  auto weightOf = [](int i) { return 0.01 + ((i * 37) % 101) / 102.0; };  // repeats included
  std::vector<double> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(weightOf(i));
    f.StoreWord("w" + std::to_string(i), weightOf(i));
  }
  std::sort(all.begin(), all.end(), std::greater<>());
  all.resize(clsCorvian::kRatedWords);
  std::vector<double> kept;
  for (const auto& pair : f.RatingPairs()) {
    kept.push_back(pair.Weight());
    EXPECT_EQ(pair.Weight(), weightOf(std::stoi(pair.Word().substr(1)))) << pair.Word();
  }
  std::sort(kept.begin(), kept.end(), std::greater<>());
  EXPECT_EQ(kept, all);
  EXPECT_EQ(f.RatingPairCount(), 200u);
}

TEST_F(Rating, RatingNeverMarksTheFilterChanged) {
  {
    clsCorvian f;
    f.Rate(fixtures::Message("a@b.test", "", "alpha beta"));
    EXPECT_FALSE(f.Dirty());
  }
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT COUNT(*) FROM TotalMessages");
  EXPECT_EQ(rs->IdxField(1).IntegerValue(), 0);
}

// The web addresses' countries are tested when the word statistics leave the message
// at or below the threshold; resolution goes to dnsmasq on loopback.
class WebAddressCountries : public Rating {
 protected:
  void SetUp() override {
    Rating::SetUp();
    fixtures::WriteGeoIP(env.AppFolder(), {{"0016909056", "0016909311", "CN", "China"},
                                           {"0134744064", "0134744319", "US", "United States"}});
    fixtures::WriteCountries(env.AppFolder(), {{"CN", 1}, {"US", 0}});
    dns = std::make_unique<dnstest::LoopbackDns>("1.2.3.4 spam-host.com\n8.8.8.8 clean-host.org\n",
                                                 std::vector<std::string>{}, env.Root());
    ASSERT_TRUE(dns->Ready());
    fixtures::Switches(false, true);
    App::Debug(true);
  }
  void TearDown() override {
    unsetenv("BRISKO_DNS_SERVERS");
    unsetenv("BRISKO_DNS_PORT");
  }
  std::string Log() { return platform::ReadFile(env.LogFile()).value_or(""); }
  std::unique_ptr<dnstest::LoopbackDns> dns;
};

TEST_F(WebAddressCountries, AtTheThresholdTheDomainsAreLookedUp) {
  fixtures::Threshold(60);  // alpha beta rate exactly 0.6
  auto [rating, reason] = Rate(fixtures::Message(
      "a@b.test", "", "alpha beta http://www.clean-host.org/x www.clean-host.org nowhere-host.net spam-host.com"));
  EXPECT_DOUBLE_EQ(rating, 0.99);
  EXPECT_EQ(reason, "Country Fault (URI) CN, China");
  // Each domain once, in the order found, the others' log lines in between.
  std::string log = Log();
  size_t at = 0;
  for (const char* line : {"Evaluating URI clean-host.org\n", "IP Address = 8.8.8.8\n",
                           "URI clean-host.org clears, US, United States\n", "Evaluating URI nowhere-host.net\n",
                           "IP Address = \n", "clsCountry Error = not found...\n", "Evaluating URI spam-host.com\n",
                           "IP Address = 1.2.3.4\n"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << log;
  }
  EXPECT_EQ(log.find("Evaluating URI clean-host.org", log.find("Evaluating URI clean-host.org") + 1), std::string::npos);
}

TEST_F(WebAddressCountries, AddressesAfterManyDistinctUnknownWordsAreLookedUp) {
  fixtures::Threshold(60);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "zq" + std::to_string(i) + " ";
  auto [rating, reason] =
      Rate(fixtures::Message("a@b.test", "", "alpha beta www.clean-host.org " + many + "www.clean-host.org spam-host.com"));
  EXPECT_EQ(reason, "Country Fault (URI) CN, China");
  const std::string log = Log();
  const size_t first = log.find("Evaluating URI clean-host.org");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Evaluating URI clean-host.org", first + 1), std::string::npos);
}

// Web addresses behind the weighed text are looked up as those before it, in the order found.
TEST_F(WebAddressCountries, AddressesBehindTheWeighedTextAreLookedUp) {
  using fixtures::Message;
  fixtures::Threshold(60);
  const std::string padding = PastTheLimit();
  const std::string link = "<a href=\"http://spam-host.com/offer\">the offer</a>";
  struct Case {
    std::string name, message;
  } cases[] = {
      {"plain text", Message("a@b.test", "", "alpha beta clean-host.org " + padding + "spam-host.com")},
      {"far in the plain text", Message("a@b.test", "", "alpha beta " + PastTheLimit(6) + "\r\nwww.spam-host.com")},
      {"HTML behind a plain text that reaches the limit", Message("a@b.test", "", "alpha beta " + padding, link)},
      {"far in the HTML", Message("a@b.test", "", "alpha beta", "<p>" + PastTheLimit(6) + link + "</p>")},
  };
  for (const auto& c : cases) {
    auto [rating, reason] = Rate(c.message);
    EXPECT_EQ(reason, "Country Fault (URI) CN, China") << c.name;
  }
  const std::string log = Log();
  EXPECT_LT(log.find("Evaluating URI clean-host.org"), log.find("Evaluating URI spam-host.com"));
}

TEST_F(WebAddressCountries, AboveTheThresholdNothingIsLookedUp) {
  fixtures::Threshold(59);
  auto [rating, reason] = Rate(fixtures::Message("a@b.test", "", "alpha beta spam-host.com"));
  EXPECT_DOUBLE_EQ(rating, 0.6);
  EXPECT_EQ(reason, "Corvian Filter Rating 0.6");
  EXPECT_EQ(Log().find("Evaluating URI"), std::string::npos);
}

TEST_F(WebAddressCountries, OnePairLooksUpWhateverTheThreshold) {
  fixtures::Threshold(0);
  EXPECT_EQ(Rate(fixtures::Message("a@b.test", "", "cheap spam-host.com")).reason, "Country Fault (URI) CN, China");
  EXPECT_EQ(Rate(fixtures::Message("a@b.test", "", "cheap clean-host.org")).reason, "Corvian Filter NANSpam");
  // No pairs: no lookup at all.
  EXPECT_EQ(Rate(fixtures::Message("a@b.test", "", "the spam-host.com")).reason, "Corvian No Rating Pairs!");
}

// Ratings on eight threads while training rewrites the tables: each rating sees one
// whole generation of the tables, so it gives one of the two ratings those allow.
TEST_F(Rating, ConcurrentRatingsWhileTraining) {
  const std::string message = fixtures::Message("a@b.test", "", "alpha beta");
  std::atomic<bool> done{false};
  std::atomic<int> ratings{0};
  std::atomic<int> torn{0};
  std::vector<std::jthread> raters;
  for (int t = 0; t < 8; ++t) {
    raters.emplace_back([&] {
      while (!done || ratings < 16) {
        clsCorvian f;
        const double r = f.Rate(message);
        // Generation g holds alpha at good 4g, bad g and beta at good 2g, bad 3g: 0.2 and 0.6 always.
        if (std::abs(r - 0.6) > 1e-9 || f.RatingResult() != "Corvian Filter Rating 0.6") torn++;
        if (f.FindGood("alpha") != 4 * f.FindBad("alpha") || f.FindBad("beta") != f.FindBad("alpha") * 3) torn++;
        ratings++;
      }
    });
  }
  for (int generation = 2; generation <= 8; ++generation) {
    clsCorvian f;
    const int g = generation;
    f.StoreGood("alpha", 4), f.StoreBad("alpha", 1), f.StoreGood("beta", 2), f.StoreBad("beta", 3);
    EXPECT_EQ(f.FindBad("alpha"), g);
    f.AddToFilter(fixtures::Message("a@b.test", "", "gamma"), modDatabase::TrainingStatus::kGood, false);
  }
  done = true;
  raters.clear();
  EXPECT_EQ(torn, 0);
  clsCorvian f;
  EXPECT_EQ(f.FindBad("beta"), 24);
  EXPECT_EQ(f.TotalMessages(), 7);
}

}  // namespace
