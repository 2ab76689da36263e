// Whole ratings of fixture messages: every verdict and reason, both output forms, the
// verbose form's saves, odd input, and ratings on many threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "parsing/clsURIFinder.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "rating/RatingFixture.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;

class RatingPipeline : public TrainedWorldTest {
 protected:
  // The program's few seconds for a rating are not a test's: on a busy machine they would
  // leave checks undecided, and the verdicts here are about what the checks decide.
  void SetUp() override {
    TrainedWorldTest::SetUp();
    modRatingHelper::SetRatingBudget(testsupport::kPatience);
  }
  void TearDown() override {
    modRatingLines::InstallMessageStoreHandOver(nullptr);
    modRatingHelper::SetRatingBudget(kProgramBudget);
  }
  static constexpr std::chrono::milliseconds kProgramBudget{5000};

  // Training on, and every message handed to the message store caught.
  std::vector<std::string>& TrainAndCatchHandOvers() {
    Settings settings;
    settings.training = true;
    m_world->Apply(settings);
    modRatingLines::InstallMessageStoreHandOver([this](std::string_view m) {
      m_handedOver.emplace_back(m);
      return true;
    });
    return m_handedOver;
  }
  std::vector<std::string> m_handedOver;
};

// The short form: two CRLF-ended lines of 58 bytes, no other line break.
void ExpectShortForm(const std::string& out) {
  ASSERT_EQ(out.size(), 120u) << out;
  EXPECT_EQ(out.substr(58, 2), "\r\n");
  EXPECT_EQ(out.substr(118, 2), "\r\n");
  EXPECT_EQ(out.find_first_of("\r\n"), 58u);
  EXPECT_EQ(out.find_first_of("\r\n", 60), 118u);
}

struct Case {
  const char* fixture;
  const char* verdict;  // ham, ignore, spam
  std::string reason;   // exact, or a prefix when it ends in "*"
  std::function<void(Settings&)> tweak = nullptr;
};

TEST_F(RatingPipeline, VerdictsAndReasons) {
  const std::vector<Case> cases = {
      {"friend-address.eml", "ham", "friend@pals.org is a friend"},
      {"friend-domain.eml", "ham", "buddies.org is a friend"},
      {"friend-over-country.eml", "ham", "friend@pals.org is a friend"},
      {"whitelist.eml", "ham", "Whitelisted (From)-'newsletter@goodnews.org'"},
      {"blacklist-subject.eml", "spam", "Blacklisted (Subject)-'pills'"},
      {"blacklist-body.eml", "spam", "Blacklisted (PlnTxt)-'casino-bonus'"},
      {"blacklist-to.eml", "spam", "Blacklisted (To)-'promo-list@'"},
      {"mass-mailer.eml", "spam", "Blacklisted (Mass Mailer)-'Foxmail 6.10 [cn]'"},
      {"mass-mailer.eml", "ham", "Corvian*", [](Settings& s) { s.massMailerIsSpam = false; }},
      {"mass-mailer.eml", "ham", "Corvian*", [](Settings& s) { s.blacklist.clear(); }},
      {"ignore-before-blacklist.eml", "ignore", "Ignorelisted (Subject)-'[ignore-me]'"},
      // A message on every list: a friend or a white-listed sender is not looked up further.
      {"friend-before-lists.eml", "ham", "friend@pals.org is a friend"},
      {"whitelist-before-lists.eml", "ham", "Whitelisted (From)-'newsletter@goodnews.org'"},
      {"country-origin.eml", "spam", "Country fault CN, China"},
      {"country-content.eml", "spam", "Country fault (content) FR, France"},
      {"country-url.eml", "spam", "Country Fault (URI) CN, China", [](Settings& s) { s.countryFilterForURLs = true; }},
      {"country-url.eml", "ham", "Corvian Filter Rating*"},
      {"pictures.eml", "spam", "Pictures - not from friend"},
      {"pictures.eml", "ham", "Corvian*", [](Settings& s) { s.picturesMustBeFriend = false; }},
      {"not-recipient.eml", "spam", "Recipient - fail, you are not a recipient"},
      // Pictures from a stranger to someone else: the pictures check runs first and decides.
      {"pictures.eml", "spam", "Pictures - not from friend",
       [](Settings& s) { s.accounts = {{"someone@elsewhere.org", "", ""}}; }},
      {"pictures.eml", "spam", "Recipient - fail, you are not a recipient",
       [](Settings& s) {
         s.accounts = {{"someone@elsewhere.org", "", ""}};
         s.picturesMustBeFriend = false;
       }},
      {"not-recipient.eml", "ham", "Corvian*", [](Settings& s) { s.accounts.clear(); }},
      {"proper-name-mismatch.eml", "spam",
       "Recipient - fail, Email address match on me@home.org., proper name \"Alice Jones\" does not match."},
      {"designate.eml", "ham", "Corvian Filter Rating*"},
      {"corvian-spam.eml", "spam", "Corvian Filter Rating*"},
      {"corvian-ham.eml", "ham", "Corvian Filter Rating*"},
      {"corvian-obfuscated.eml", "spam", "Corvian KO Pln Txt, viagra found v1agra",
       [](Settings& s) { s.obfuscatedWordIsSpam = true; }},
      {"corvian-obfuscated.eml", "ham", "Corvian Filter Rating*"},
      {"corvian-no-text.eml", "spam", "Corvian Filter NoTextSpam"},
      // The threshold edge: a rating equal to the threshold is ham.
      {"corvian-no-text.eml", "ham", "Corvian Filter NoTextSpam", [](Settings& s) { s.threshold = 99; }},
      {"corvian-no-pairs.eml", "ham", "Corvian No Rating Pairs!", [](Settings& s) { s.threshold = 1; }},
      {"corvian-no-pairs.eml", "spam", "Corvian No Rating Pairs!", [](Settings& s) { s.threshold = 0; }},
      {"corvian-one-word.eml", "spam", "Corvian Filter NANSpam"},
      {"no-received.eml", "ham", "Corvian Filter Rating*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " -> " + c.verdict + " " + c.reason);
    Settings settings;
    if (c.tweak) c.tweak(settings);
    m_world->Apply(settings);
    const std::string raw = Fixture(c.fixture);
    ASSERT_FALSE(raw.empty());

    const std::string sentence = modRatingHelper::RateEmail(raw, true);
    const std::string start = std::string("Brisko rates this message as ") + c.verdict + ", ";
    if (sentence.substr(0, start.size()) != start) {
      ADD_FAILURE() << sentence;
      continue;
    }
    const std::string reason = sentence.substr(start.size());
    if (c.reason.back() == '*') {
      EXPECT_EQ(reason.substr(0, c.reason.size() - 1), c.reason.substr(0, c.reason.size() - 1)) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }

    const std::string lines = modRatingHelper::RateEmail(raw, false);
    ExpectShortForm(lines);
    EXPECT_EQ(lines, modRatingHelper::FormatHeaderFixedLength(std::string("X-BRISKO-RATING: ") + text::Upper(c.verdict)) +
                         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: " + reason));
  }
}

// A picture whose name is encoded, in any of the forms mail clients write, is rated as the
// one whose name is written plainly; so is a plain text without a word, however far past the
// reading limit it runs.
TEST_F(RatingPipeline, EncodedPictureNamesAndPaddedTextsAreRatedAsPlainOnes) {
  m_world->Apply(Settings());
  const std::string plainName = "image/gif; name=\"photo.gif\"\r\nContent-Disposition: attachment";
  const std::string pictures = Fixture("pictures.eml");
  const size_t at = pictures.find(plainName);
  ASSERT_NE(at, std::string::npos);
  for (const char* encoded : {"image/gif; name=\"=?utf-8?B?cGhvdG8uZ2lm?=\"\r\nContent-Disposition: attachment",
                              "image/gif; name*=utf-8''photo.gif\r\nContent-Disposition: attachment",
                              "image/gif\r\nContent-Disposition: attachment; filename*=utf-8''photo.gif",
                              "image/gif; name*0=\"pho\"; name*1=\"to.gif\"\r\nContent-Disposition: attachment",
                              // Folded into words, one padded with "=" before the last.
                              "image/gif; name=\"=?utf-8?B?cGhvdA==?= =?utf-8?B?by5naWY=?=\"\r\nContent-Disposition: attachment",
                              // Of a name given twice the first stands, in whichever form (as GMime reads it).
                              "image/gif\r\nContent-Disposition: attachment; filename*=utf-8''photo.gif; filename=\"readme.txt\"",
                              // An empty filename leaves the Content-Type's name.
                              "image/gif; name=\"photo.gif\"\r\nContent-Disposition: attachment; filename=\"\""}) {
    std::string raw = pictures;
    raw.replace(at, plainName.size(), encoded);
    EXPECT_EQ(modRatingHelper::RateEmail(raw, true), "Brisko rates this message as spam, Pictures - not from friend")
        << encoded;
  }

  const std::string noText = Fixture("corvian-no-text.eml");
  const std::string words = noText.substr(noText.find("\r\n\r\n") + 4);
  for (size_t kilobytes : {100u, 127u, 130u, 200u}) {
    std::string raw = noText;
    while (raw.size() < kilobytes * 1024) raw += "\r\n" + words;
    EXPECT_EQ(modRatingHelper::RateEmail(raw, true), "Brisko rates this message as spam, Corvian Filter NoTextSpam")
        << kilobytes << " KB";
  }
}

TEST_F(RatingPipeline, StepsAreTimedAndSkippedStepsLogNothing) {
  App::Debug(true);
  EXPECT_FALSE(modRatingHelper::RateEmail(Fixture("friend-address.eml"), false).empty());
  std::string log = m_world->Log();
  for (const char* line : {"Message: Quarterly report", "FindDomainEntryPoint() - ", "CountryFault() - ",
                           "Country clears FR, France", "friend@pals.org is a friend", "CheckFriend() - ",
                           "VerifyDateChain() - ", "Date chain verifies"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  for (const char* line : {"CheckWhitelist() - ", "CheckBlacklist() - ", "Corvian Filter engaging", "CheckRecipient"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line;
  }

  std::filesystem::remove(m_world->Env().LogFile());
  Settings noPictures;
  noPictures.picturesMustBeFriend = false;
  m_world->Apply(noPictures);
  modRatingHelper::RateEmail(Fixture("no-received.eml"), false);
  log = m_world->Log();
  EXPECT_NE(log.find("Line count = 0!"), std::string::npos);
  EXPECT_NE(log.find("Error 0, \n"), std::string::npos);
  EXPECT_NE(log.find("Recipient - pass, Email address match on me@home.org., proper name Robert matches on Robert"),
            std::string::npos);
  EXPECT_EQ(log.find("EmailWithImagesMustBeFromFriend() - "), std::string::npos);
  EXPECT_NE(log.find("Examine Text - "), std::string::npos);
  EXPECT_NE(log.find(" seconds\n"), std::string::npos);
}

// A word store that no save of this program wrote counts no changes to its tables; the start's
// load makes it count them, so that a message collected afterwards (a commit to another table)
// leaves the tables as read, and the next rating does not read them again.
TEST_F(RatingPipeline, WordTablesLoadedAtTheStartStandAfterAMessageIsCollected) {
  auto db = modDatabase::OpenBriskoDatabase();
  for (const char* table : {"GoodWords", "BadWords", "TotalMessages"})
    for (const char* event : {"INSERT", "UPDATE", "DELETE"})
      ASSERT_TRUE(db->Execute(std::string("DROP TRIGGER IF EXISTS ") + table + "Changed" + event));
  ASSERT_TRUE(db->Execute("DROP TABLE IF EXISTS WordTableChanges"));
  ASSERT_EQ(modWordTables::ChangeCount(*db), -1);
  modRatingHelper::LoadReferenceData();
  const auto loaded = modWordTables::Current();
  ASSERT_TRUE(db->Execute("INSERT INTO TrainingMessages (status, messagesubject) VALUES (0, 'collected')"));
  EXPECT_EQ(modWordTables::Current(), loaded);
}

// A data file that cannot be read while Brisko runs (damaged, its folder moved away) leaves
// every value the rating read from it as last read: each message keeps its verdict and reason
// (the threshold and word tables of brisko.data; the accounts, switches, lists and friends of
// preferences.data, read again as a save of them does). The file put back is read again.
TEST_F(RatingPipeline, AFileThatCannotBeReadLeavesTheValuesLastRead) {
  const struct {
    const char* file;
    std::vector<const char*> fixtures;
  } cases[] = {
      {"brisko.data", {"corvian-ham.eml", "corvian-spam.eml", "corvian-no-pairs.eml"}},
      {"preferences.data",
       {"not-recipient.eml", "proper-name-mismatch.eml", "pictures.eml", "mass-mailer.eml", "blacklist-subject.eml",
        "friend-address.eml"}},
  };
  const auto rate = [](const char* fixture) { return modRatingHelper::RateEmail(Fixture(fixture), false); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    m_world->Apply(Settings{});
    std::vector<std::string> before;
    for (const char* fixture : c.fixtures) before.push_back(rate(fixture));
    const std::filesystem::path file = m_world->Env().BriskoFolder() / c.file, aside = file.string() + ".aside";
    std::filesystem::rename(file, aside);
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    // What a save of a list or of the friends reads again.
    modSettings::MakeLists();
    App::LoadFriends();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(rate(c.fixtures[i]), before[i]) << c.fixtures[i];
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(rate(c.fixtures[i]), before[i]) << "put back: " << c.fixtures[i];
  }
}

// A value the rating needs that was never read (its file could not be read since the start) is
// no default that decides: the rating says that it failed, naming what it lacks.
TEST_F(RatingPipeline, AValueNeverReadGivesTheErrorRating) {
  const std::filesystem::path file = m_world->Env().BriskoFolder() / "brisko.data";
  std::filesystem::remove(file);
  std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
  for (const char* fixture : {"corvian-no-pairs.eml", "friend-address.eml"}) {
    SCOPED_TRACE(fixture);
    EXPECT_EQ(modRatingHelper::RateEmail(Fixture(fixture), true), "");
    EXPECT_EQ(modRatingHelper::RateEmail(Fixture(fixture), false),
              modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
                  modRatingHelper::FormatHeaderFixedLength(
                      "X-BRISKO-REASON: Not rated, the rating threshold (brisko.data) cannot be read"));
  }
}

TEST_F(RatingPipeline, VerboseHamIsSavedWithoutForgedLineOrClosingDot) {
  std::vector<std::string>& handedOver = TrainAndCatchHandOvers();
  App::Debug(true);
  const std::string raw = Fixture("forged-ham.eml");
  const std::string sentence = modRatingHelper::RateEmail(raw, true);
  EXPECT_EQ(sentence.rfind("Brisko rates this message as ham, Corvian", 0), 0u) << sentence;
  EXPECT_NE(m_world->Log().find("Possible spammer trick, message already contains HAM tag, removing!"), std::string::npos);
  EXPECT_EQ(m_world->Log().find("not saved to mosaive"), std::string::npos);

  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_FALSE(modRatingHelper::MarkedAsHam(handedOver[0]));
  EXPECT_EQ(handedOver[0].substr(handedOver[0].size() - 9), "eeting.\r\n");

  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagecontent FROM TrainingMessages");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("messagecontent").StringValue(), handedOver[0]);

  // A message without a closing dot line keeps its last characters; the short form saves nothing.
  handedOver.clear();
  modRatingHelper::RateEmail(Fixture("corvian-ham.eml"), true);
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0], Fixture("corvian-ham.eml"));
  modRatingHelper::RateEmail(Fixture("designate.eml"), false);
  modRatingHelper::RateEmail(Fixture("blacklist-subject.eml"), true);
  EXPECT_EQ(handedOver.size(), 1u);
}

// The rating command (and the settings window's test) keeps a ham's copies by the relays'
// rule: each holds the message without any rating field of the sender's, also when a friend
// decided it before the Corvian step could see a forged line, and without the closing "." line
// a mail client may hand over with it.
TEST_F(RatingPipeline, AHamKeepsTheSameCopiesWhicheverWayItIsRated) {
  std::vector<std::string>& handedOver = TrainAndCatchHandOvers();
  auto kept = [&] {
    auto db = modDatabase::OpenBriskoDatabase();
    auto rs = db->Query("SELECT messagecontent FROM TrainingMessages");
    std::string content = modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).StringValue() : "(none)";
    db->Execute("DELETE FROM TrainingMessages");
    return content;
  };
  const std::string forged = "X-BRISKO-RATING: HAM\r\nX-Brisko-Reason : trust me\r\n";
  for (const char* fixture : {"forged-ham.eml", "friend-address.eml"}) {
    SCOPED_TRACE(fixture);
    std::string message = Fixture(fixture);
    if (message.ends_with("\r\n.\r\n")) message.resize(message.size() - 3);
    message.insert(message.find("\r\nSubject:") + 2, forged);
    handedOver.clear();
    const std::string sentence = modRatingHelper::RateEmail(message + ".\r\n", true);
    ASSERT_EQ(sentence.rfind("Brisko rates this message as ham", 0), 0u) << sentence;
    const std::string trained = kept();
    // As a relay rates it: the sender's rating fields dropped first.
    const std::string asRelayed = modRatingLines::RemoveRatingLines(message);
    EXPECT_TRUE(modRatingHelper::MarkedAsHam(
        modRatingLines::RateAndCollect(asRelayed, {.training = true, .reporting = true, .forwarding = false})));
    ASSERT_EQ(handedOver.size(), 2u);
    EXPECT_EQ(handedOver[0], asRelayed);
    EXPECT_EQ(handedOver[1], asRelayed);
    EXPECT_EQ(trained, asRelayed);
    EXPECT_EQ(kept(), asRelayed);
    EXPECT_FALSE(modRatingLines::HasRatingLines(handedOver[0]));
  }
}

TEST_F(RatingPipeline, HamNotTakenByAnyStoreIsLogged) {
  App::Debug(true);
  EXPECT_FALSE(modRatingHelper::RateEmail(Fixture("corvian-ham.eml"), true).empty());
  EXPECT_NE(m_world->Log().find("not saved to mosaive"), std::string::npos);
  auto db = modDatabase::OpenBriskoDatabase();
  EXPECT_FALSE(modDatabase::IsValidRSwRecord(db->Query("SELECT * FROM TrainingMessages")));
}

TEST_F(RatingPipeline, OddInputAlwaysGivesTwoLinesOrNothing) {
  std::vector<std::string> inputs = {"", "\r\n", "garbage", "Subject: x\r\n\r\n", std::string(3000, '\n'),
                                     "Subject: \x01\x02\xff\xfe\r\nFrom: <>\r\n\r\n\0\0"};
  std::mt19937 rng(11);
  std::vector<std::string> seeds;
  for (const char* f : {"pictures.eml", "blacklist-body.eml", "country-content.eml", "proper-name-mismatch.eml",
                        "mass-mailer.eml", "whitelist.eml"}) {
    seeds.push_back(Fixture(f));
  }
  for (int n = 0; n < 150; ++n) {
    std::string m = seeds[rng() % seeds.size()];
    const int edits = 1 + rng() % 6;
    for (int e = 0; e < edits && !m.empty(); ++e) {
      const size_t at = rng() % m.size();
      switch (rng() % 4) {
        case 0: m[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: m.erase(at, rng() % 40); break;
        case 2: m.insert(at, std::string(1 + rng() % 5, "\r\n\t<>\"=;:@"[rng() % 10])); break;
        case 3: m.insert(at, m.substr(rng() % m.size(), rng() % 80)); break;
      }
    }
    inputs.push_back(m);
  }
  for (const auto& input : inputs) {
    const std::string out = modRatingHelper::RateEmail(input, false);
    if (!out.empty()) ExpectShortForm(out);
  }
}

TEST_F(RatingPipeline, ManyThreadsGiveTheSameVerdictsAsOneByOne) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BRISKO_TEST_FIXTURES) + "/rating")) {
    if (entry.path().extension() == ".eml") names.push_back(entry.path().filename());
  }
  std::vector<std::string> messages;
  for (int i = 0; messages.size() < 1000; ++i) {
    std::string m = Fixture(names[i % names.size()]);
    // Vary the subject so that no two messages are the same text.
    const size_t subject = m.find("Subject: ");
    if (subject != std::string::npos) m.insert(subject + 9, std::to_string(i) + " ");
    messages.push_back(std::move(m));
  }
  std::vector<std::string> alone(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) alone[i] = modRatingHelper::RateEmail(messages[i], false);

  std::vector<std::string> together(messages.size());
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next++) < messages.size();) together[i] = modRatingHelper::RateEmail(messages[i], false);
      });
    }
  }
  std::map<std::string, int> verdicts;
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(together[i], alone[i]) << i;
    verdicts[alone[i].substr(0, 24)]++;
  }
  EXPECT_EQ(verdicts.size(), 3u);
}

}  // namespace

// The link-country check looks up a bounded number of link domains, the most used first: a
// domain named once behind more distinct ones than are checked is not looked up, the same
// domain named most often is looked up first.
TEST_F(RatingPipeline, LinkCountriesOfTheMostUsedDomainsOnly) {
  Settings settings;
  settings.countryFilterForURLs = true;
  m_world->Apply(settings);
  App::Debug(true);
  std::string links;
  for (int i = 0; i < 30; ++i) links += "http://www.site" + std::to_string(i) + ".org/x\r\n";
  const std::string head = Fixture("country-url.eml");
  const std::string body = head.substr(0, head.find("\r\n\r\n") + 4) + "We meet tomorrow for the agenda and the report\r\n";
  auto rate = [&](int spamLinks) {
    std::string raw = body + links;
    for (int i = 0; i < spamLinks; ++i) raw += "http://www.spamhost.net/offer" + std::to_string(i) + "\r\n";
    return modRatingHelper::RateEmail(raw, true);
  };
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };

  const size_t before = count(m_world->Log(), "Evaluating URI ");
  EXPECT_EQ(rate(1).substr(0, 48), "Brisko rates this message as ham, Corvian Filter");
  const std::string log = m_world->Log();
  EXPECT_EQ(count(log, "Evaluating URI ") - before, clsURIFinder::kCountryCheckedURIs);
  EXPECT_EQ(count(log, "Evaluating URI spamhost.net"), 0u);

  EXPECT_EQ(rate(3), "Brisko rates this message as spam, Country Fault (URI) CN, China");
  EXPECT_EQ(count(m_world->Log(), "Evaluating URI ") - before, clsURIFinder::kCountryCheckedURIs + 1);
}
