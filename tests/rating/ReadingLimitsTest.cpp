// A reading limit bounds the cost, never the verdict: a spam message that takes a harmless
// text part, then a filler that reaches one of the limits, then what makes it spam, rates as it
// does without the filler. So does one whose own header reaches a limit before the fields the
// verdict reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/MailMessage.h"
#include "rating/RatingFixture.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"

namespace {

using namespace ratingtest;
using platform::MailMessage;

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

// What stands between the harmless text part and the spam part, as parts of the multipart
// (`parts`), or before the fields of the message's own header (`header`).
struct Filler {
  const char* name;
  std::string parts, header;
  std::string contentType = "multipart/mixed; boundary=\"B\"";
};

std::string Repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<Filler> Fillers() {
  std::vector<Filler> out = {{"no filler", "", ""}};
  std::string charsets;
  for (const char* charset : {"utf-8", "iso-8859-1", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5",
                              "iso-8859-6", "iso-8859-7", "iso-8859-15"})
    charsets += "--B\r\nContent-Type: application/octet-stream; name=\"=?" + std::string(charset) + "?B?YWJj?=.doc\"\r\n\r\nQUJD\r\n";
  out.push_back({"nine attachments named in nine charsets", charsets, ""});
  out.push_back({"2,100 encoded words",
                 Repeated("--B\r\nContent-Type: application/octet-stream; name=\"" + Repeated("=?utf-8?Q?a?= ", 100) +
                              ".doc\"\r\n\r\nQUJD\r\n",
                          21),
                 ""});
  out.push_back({"64 KB of structural fields",
                 Repeated("--B\r\nContent-Type: application/octet-stream; x=\"" + std::string(15000, 'x') + "\"\r\n\r\nQUJD\r\n", 5),
                 ""});
  out.push_back({"300 parts", Repeated("--B\r\nContent-Type: application/octet-stream\r\n\r\nQUJD\r\n", MailMessage::kMaxParts), ""});
  out.push_back({"a part of 1,001 fields",
                 "--B\r\n" + Repeated("X-F: v\r\n", MailMessage::kMaxPartFields + 1) +
                     "Content-Type: application/octet-stream\r\n\r\nQUJD\r\n",
                 ""});
  out.push_back({"10,001 lines that begin with --",
                 "--B\r\nContent-Type: application/octet-stream\r\n\r\n" + Repeated("-- \r\n", MailMessage::kMaxDelimiterLines + 1),
                 ""});
  std::string nest = "--B\r\n";
  for (size_t i = 1; i <= MailMessage::kMaxDepth + 1; ++i)
    nest += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" + std::to_string(i) + "\r\n";
  out.push_back({"a part nested 25 levels deep", nest + "Content-Type: text/plain\r\n\r\ndeep\r\n", ""});
  out.push_back({"a field of 16 KB of *=",
                 "--B\r\nContent-Type: application/octet-stream; x*=" + Repeated("*=", 8000) + "''x\r\n\r\nQUJD\r\n", ""});
  out.push_back({"a name longer than a field GMime reads",
                 "--B\r\nContent-Type: application/octet-stream; name=\"" + std::string(MailMessage::kMaxStructuralField, 'n') +
                     ".doc\"\r\n\r\nQUJD\r\n",
                 ""});
  out.push_back({"10,001 header fields before the message's own", "",
                 Repeated("X-Filler: a field of no interest\r\n", MailMessage::kMaxHeaders + 1)});
  std::string contentX;
  for (int i = 1; i <= 8; ++i)
    contentX += "Content-X" + std::to_string(i) + ": =?iso-8859-" + std::to_string(i) + "?B?YWJj?=\r\n";
  out.push_back({"eight Content-X fields in eight charsets, the Content-Type in a ninth", "", contentX,
                 "multipart/mixed; boundary=\"B\"; x=\"=?koi8-r?B?YWJj?=\""});
  out.push_back({"a message Content-Type of 17 KB", "", "",
                 "multipart/mixed; boundary=\"B\"; x=\"" + std::string(17 * 1024, 'x') + "\""});
  return out;
}

std::string Message(const Kind& kind, const Filler& filler) {
  return filler.header +
         "Received: from mail.sender.net (mail.sender.net [198.51.100.7])\r\n"
         "\tby mx.home.org (Postfix) with ESMTP id A1; Mon, 1 Jun 2026 10:00:05 +0000\r\n"
         "From: " + kind.from + "\r\nTo: Robert <me@home.org>\r\nSubject: " + kind.subject +
         "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <limits@sender.net>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: " + filler.contentType + "\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nwe meet tomorrow for the meeting agenda and the report\r\n" +
         filler.parts + (kind.part.empty() ? "" : "--B\r\n" + kind.part) + "--B--\r\n";
}

TEST_F(ReadingLimits, NoFillerHidesWhatMakesAMessageSpam) {
  const std::vector<Filler> fillers = Fillers();
  for (const Kind& kind : Kinds()) {
    Settings settings;
    if (kind.settings) kind.settings(settings);
    m_world->Apply(settings);
    for (const Filler& filler : fillers) {
      SCOPED_TRACE(std::string(kind.name) + ", " + filler.name);
      EXPECT_EQ(modRatingHelper::RateEmail(Message(kind, filler), true),
                "Brisko rates this message as spam, " + kind.reason);
    }
  }
}

}  // namespace
