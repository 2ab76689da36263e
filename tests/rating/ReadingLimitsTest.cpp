// A reading limit bounds the cost, never the verdict: a spam message that takes a harmless
// text part, then a filler that reaches one of the limits, then what makes it spam, rates as it
// does without the filler. So does one whose own header reaches a limit before the fields the
// verdict reads, one with a filler inside the part that makes it spam, and one whose structure
// is written in a way a reader may take otherwise; through the POP3 relay as by the rating.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "rating/RatingFixture.h"
#include "platform/ReadingsCompared.h"
#include "rating/ReadingFillers.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"

namespace {

namespace general = modGeneralSettings;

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
      {"a listed expression in a part typed by Base64 words, the first padded", stranger, "Quarterly report",
       "Content-Type: =?utf-8?B?dGV4dC9wbGFpbg==?= =?utf-8?B?eA==?=\r\n\r\nwe meet at the casino-royal tonight\r\n",
       "Blacklisted (PlnTxt)-'casino-royal'"},
      {"a listed expression in the HTML", stranger, "Quarterly report",
       "Content-Type: text/html\r\n\r\n<p>we meet at the casino-royal tonight</p>\r\n", "Blacklisted (HTML)-'casino-royal'"},
      {"a picture from a stranger", stranger, "Quarterly report",
       "Content-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: attachment\r\n\r\n/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a picture named by encoded words in RFC 2231 pieces", stranger, "Quarterly report",
       "Content-Type: image/jpeg; name*0=\"=?utf-8?B?cGhvdG8=?=\"; name*1==?utf-8?Q?=2Ejpg?=\r\n"
       "Content-Disposition: attachment\r\n\r\n/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a picture whose filename is an encoded word in RFC 2231 form", stranger, "Quarterly report",
       "Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename*=\"=?utf-8?B?cGhvdG8uanBn?=\"\r\n\r\n"
       "/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a picture named by UTF-16 words cut inside a character", stranger, "Quarterly report",
       "Content-Type: image/jpeg; name=\"=?utf-16le?Q?=70=00=68=00=6F=00=74=00=6F=00=2E=00=6A?=\r\n"
       " =?utf-16le?Q?=00=70=00=67=00?=\"\r\n\r\n/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a picture named in EBCDIC", stranger, "Quarterly report",
       "Content-Type: image/jpeg; name=\"=?ibm037?Q?=97=88=96=A3=96=4B=91=97=87?=\"\r\n\r\n/9j/4AAQ\r\n",
       "Pictures - not from friend"},
      {"a picture whose filename is empty", stranger, "Quarterly report",
       "Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*=utf-8''\r\n\r\nR0lG\r\n",
       "Pictures - not from friend"},
      {"a link to an excluded country", stranger, "Quarterly report",
       "Content-Type: text/plain\r\n\r\nwe meet tomorrow for the meeting agenda http://spamhost.net/agenda\r\n",
       "Country Fault (URI) CN, China", [](Settings& s) { s.countryFilterForURLs = true; }},
      {"an obfuscated word", stranger, "Quarterly report",
       "Content-Type: text/plain\r\n\r\nwe meet tomorrow for the v1agra agenda\r\n", "Corvian KO Pln Txt, viagra found v1agra",
       [](Settings& s) { s.obfuscatedWordIsSpam = true; }},
      {"a listed sender", "Promo <promo-list@lists.net>", "Quarterly report", "", "Blacklisted (From)-'promo-list@'"},
      {"a listed subject", stranger, "cheap pills", "", "Blacklisted (Subject)-'pills'"},
      {"a text without a word", stranger, "Xyzzy plugh", "Content-Type: text/plain\r\n\r\nzzz qqq\r\n",
       "Corvian Filter NoTextSpam"},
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

// A message as a POP3 server sends it: dot-stuffed, with its end line.
std::string Retrieved(const std::string& message) {
  std::string out = "+OK\r\n";
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + "\r\n.\r\n";
}

// The fillers that write the structure in a way a reader may take otherwise reach the verdict
// through the relay as through the rating.
TEST_F(ReadingLimits, ThroughThePop3RelayAsByTheRating) {
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, general::kMessageSizeThreshold, 1000000); }));
  ASSERT_TRUE(testsupport::Eventually([] { return general::MessageSizeThreshold(*general::Current()) == 1000000; }));
  std::vector<std::pair<std::string, std::string>> expected;  // what was sent, and its reason
  pop3test::ScriptedServer server;
  for (const Filler& filler : readingfillers::Fillers()) {
    if (filler.inPart.empty() && filler.boundary == "B" && filler.contentType.find("boundary*") == std::string::npos &&
        filler.contentType.find("boundary=\"=?") == std::string::npos && filler.parts.find("--B--x") == std::string::npos)
      continue;
    for (const Kind& kind : Kinds()) {
      if (kind.settings || kind.part.empty()) continue;
      const std::string raw = readingfillers::Message(kind.from, kind.subject, filler, kind.part);
      server.script["RETR " + std::to_string(expected.size() + 1)] = {Retrieved(raw)};
      expected.push_back({std::string(kind.name) + ", " + filler.name, kind.reason});
    }
  }
  ASSERT_GE(expected.size(), 5u);
  std::vector<int> numbers;
  for (size_t i = 1; i <= expected.size(); ++i) numbers.push_back(static_cast<int>(i));
  server.script["USER u"] = {"+OK\r\n"};
  server.script["PASS p"] = {"+OK\r\n"};
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", server.Port());
  const pop3test::ClientFetch fetched = pop3test::FetchThroughRelay(listener->ListeningPort(), "u", "p", numbers);
  ASSERT_EQ(fetched.messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_NE(fetched.messages[i].find("X-BRISKO-RATING: SPAM"), std::string::npos);
    EXPECT_NE(fetched.messages[i].find("X-BRISKO-REASON: " + expected[i].second), std::string::npos);
  }
}

// Nothing one message writes changes how a later one is rated: drawn messages whose boundary,
// text type and picture name are written in charsets and spellings GMime knows (its own forms,
// such as iso-10646 with anything behind it, among them) rate alike before and after messages
// that spend whatever a reading could keep for the process; and after those, a picture and a
// listed text first written in such names rate as their plain twins. Per message.
TEST_F(ReadingLimits, NoMessageChangesHowALaterOneIsRated) {
  m_world->Apply(Settings());
  const std::string stranger = "Stranger <stranger@sender.net>";
  const readingfillers::Filler none{"no filler", "", ""};
  auto rate = [&](const std::string& raw) { return modRatingHelper::RateEmail(raw, true); };
  // A message behind the header fields the rating reads (its own From and Subject behind them).
  auto sent = [&](const std::string& raw) {
    return "Received: from mail.sender.net (mail.sender.net [198.51.100.7])\r\n"
           "\tby mx.home.org (Postfix) with ESMTP id A1; Mon, 1 Jun 2026 10:00:05 +0000\r\n"
           "From: " + stranger + "\r\nTo: Robert <me@home.org>\r\nSubject: Quarterly report\r\n"
           "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n" + raw;
  };
  auto drawn = [&](uint32_t seed) {
    readings::Choices choices(seed);
    return sent(readings::SpelledMessage(choices));
  };
  constexpr uint32_t kDrawn = 40;
  std::vector<std::string> before;
  for (uint32_t seed = 1; seed <= kDrawn; ++seed) before.push_back(rate(drawn(seed)));
  for (const std::string& spender : readings::CharsetSpenders("rated"))
    EXPECT_FALSE(rate(sent(spender)).empty());
  for (uint32_t seed = 1; seed <= kDrawn; ++seed) EXPECT_EQ(rate(drawn(seed)), before[seed - 1]) << seed;

  auto ucs2Word = [](const std::string& charset, const std::string& text) {
    return readings::Word(charset, 'B', readings::InCharset(text, "UCS-2BE"));
  };
  for (const char* charset : {"iso-10646-never-seen", "ISO10646-x9", "iso_10646"}) {
    SCOPED_TRACE(charset);
    const std::string picture = "Content-Type: image/jpeg; name=\"%\"\r\n\r\n/9j/4AAQ\r\n";
    const std::string text = "Content-Type: %\r\n\r\nwe meet at the casino-royal tonight\r\n";
    for (const auto& [part, plain, encoded] :
         {std::tuple{picture, std::string("photo.jpg"), ucs2Word(charset, "photo.jpg")},
          std::tuple{text, std::string("text/plain"), ucs2Word(charset, "text/plain")}}) {
      std::string twin = part, written = part;
      twin.replace(twin.find('%'), 1, plain);
      written.replace(written.find('%'), 1, encoded);
      EXPECT_EQ(rate(readingfillers::Message(stranger, "Quarterly report", none, written)),
                rate(readingfillers::Message(stranger, "Quarterly report", none, twin)));
    }
  }
}

}  // namespace
