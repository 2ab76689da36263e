/*
 * Checks the text helpers that the rating code uses on message headers, feeding each one literal
 * strings and comparing exact results. The first two tests cover the fixed-width lines that carry
 * a verdict and its reason, and share one helper that checks width, line end and byte range. The
 * others search such lines for their marks, judge whether a raw message has its headers and a
 * body, pick a parameter out of a header value, and tell character sets from a parsed message. No
 * state passes between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/MailMessage.h"
#include "rating/modRatingHelper.h"

namespace {

using modRatingHelper::FormatHeaderFixedLength;

// A line as the relays need it: 58 printable ASCII bytes, then CRLF.
void ExpectWireLine(const std::string& line) {
  // A wrong size ends this helper at once, so the indexing below stays in range; the calling test
  // goes on with its own comparisons.
  ASSERT_EQ(line.size(), 60u) << line;
  EXPECT_EQ(line.substr(58), "\r\n");
  for (size_t i = 0; i < 58; ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "byte " << i << " is " << int(b);
  }
}

// The prefix X-BRISKO-REASON: with its blank takes 17 characters, which leaves 41 of the 58 for
// the reason. A reason of 44 therefore loses its last three, XYZ, and shorter lines are filled
// with blanks.
TEST(HeaderLines, WidthsOfRatingAndReasonLines) {
  const std::string reason41(41, 'r');
  struct Case {
    std::string in;
    std::string expected58;
  } cases[] = {
      {"X-BRISKO-RATING: HAM", "X-BRISKO-RATING: HAM" + std::string(38, ' ')},
      {"X-BRISKO-RATING: IGNORE", "X-BRISKO-RATING: IGNORE" + std::string(35, ' ')},
      {"X-BRISKO-RATING: SPAM", "X-BRISKO-RATING: SPAM" + std::string(37, ' ')},
      {"X-BRISKO-REASON: ", "X-BRISKO-REASON: " + std::string(41, ' ')},
      {"X-BRISKO-REASON: " + reason41, "X-BRISKO-REASON: " + reason41},
      {"X-BRISKO-REASON: " + reason41 + "XYZ", "X-BRISKO-REASON: " + reason41},
      {std::string(59, 'a'), std::string(58, 'a')},
      {std::string(60, 'a'), std::string(58, 'a')},
  };
  for (const auto& c : cases) {
    const std::string line = FormatHeaderFixedLength(c.in);
    ExpectWireLine(line);
    EXPECT_EQ(line, c.expected58 + "\r\n");
  }
}

TEST(HeaderLines, ControlAndHighBytesCannotBreakTheHeader) {
  // A blacklist hit can quote several lines and any bytes of the message.
  const std::string line = FormatHeaderFixedLength("X-BRISKO-REASON: Blacklisted (PlnTxt)-'a\r\nBcc: x\tq\x7f\x01\xc3\xa9'");
  ExpectWireLine(line);
  // Each control byte, 0x7F included, becomes one blank and each byte above it one question mark,
  // so CR LF gives two blanks and Bcc cannot start a header of its own. The backslash keeps the
  // two question marks and the quote from forming a trigraph.
  EXPECT_EQ(line.substr(0, 58), std::string("X-BRISKO-REASON: Blacklisted (PlnTxt)-'a  Bcc: x q  ?\?'") + "   ");

  // The fixed seed repeats the same inputs on each run. Lengths run from 0 to 129, so both filling
  // and cutting are met.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string in(rng() % 130, '\0');
    for (char& c : in) c = static_cast<char>(rng() & 0xFF);
    ExpectWireLine(FormatHeaderFixedLength(in));
  }
}

TEST(HeaderLines, MarksAreFoundAnywhereIgnoringCase) {
  using namespace modRatingHelper;
  EXPECT_TRUE(MarkedAsHam("Subject: x\r\n\r\nbody x-brisko-rating: ham here"));
  EXPECT_FALSE(MarkedAsHam("X-BRISKO-RATING: SPAM"));
  EXPECT_TRUE(MarkedAsSpam("a\r\nX-Brisko-Rating: Spam   \r\n"));
  EXPECT_FALSE(MarkedAsSpam(""));
  EXPECT_TRUE(MarkedAsCountryFault(FormatHeaderFixedLength("X-BRISKO-REASON: Country fault (content) , ")));
  EXPECT_TRUE(MarkedAsCountryFault("X-BRISKO-REASON: Country fault CN, China"));
  // The words count as a mark only at the start of the reason, not when a blacklist hit quotes
  // them.
  EXPECT_FALSE(MarkedAsCountryFault("X-BRISKO-REASON: Blacklisted (From)-'Country fault'"));
}

TEST(HeaderLines, ValidateMessageAndHasBody) {
  using namespace modRatingHelper;
  // Without Subject a message is not valid, though it may still have a body. Lines ending in a
  // bare LF fail both tests, and a body of blanks, tabs and line ends counts as none.
  const std::string three = "From: a@b.com\r\nTo: c@d.com\r\nSubject: s\r\n";
  struct Case {
    std::string raw;
    bool valid;
    bool body;
  } cases[] = {
      {three + "\r\nHello\r\n", true, true},
      {three + "\r\n", true, false},
      {three + "\r\n  \r\n\t\r\n \r\n", true, false},
      {"From: a@b.com\r\nTo: c@d.com\r\n\r\nHello\r\n", false, true},
      {"From: a@b.com\nTo: c@d.com\nSubject: s\n\nHello\n", false, false},
      {"", false, false},
      {"\r\n\r\nx", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateMessage(c.raw), c.valid) << c.raw;
    EXPECT_EQ(HasBody(c.raw), c.body) << c.raw;
  }
}

TEST(HeaderLines, HeaderSubfield) {
  using modRatingHelper::HeaderSubfield;
  // Quotes are taken off, the name is found in either letter case, and an unquoted value ends at a
  // semicolon or blank. An absent name gives an empty string.
  EXPECT_EQ(HeaderSubfield("text/plain; charset=\"KOI8-R\"; format=flowed", "charset"), "KOI8-R");
  EXPECT_EQ(HeaderSubfield("text/plain; charset=utf-8; format=flowed", "charset"), "utf-8");
  EXPECT_EQ(HeaderSubfield("text/plain; CHARSET= euc-kr x", "charset"), "euc-kr");
  EXPECT_EQ(HeaderSubfield("text/plain", "charset"), "");
}

platform::MailMessage Parsed(const std::string& subject, const std::string& contentType) {
  return platform::MailMessage("From: a@b.com\r\nSubject: " + subject + "\r\nContent-Type: " + contentType +
                               "\r\n\r\nbody\r\n");
}

TEST(HeaderLines, CharacterSetsOfSubjectAndContentType) {
  using namespace modRatingHelper;
  // One bit per detector lets a single comparison also catch a message claimed by two of them. An
  // encoded word must open the subject: the same one after "Re: " gives 0.
  enum { C = 1, R = 2, J = 4, K = 8 };
  struct Case {
    const char* subject;
    const char* contentType;
    int expected;
  } cases[] = {
      {"=?gb2312?B?xxx?=", "text/plain", C},
      {"=?BIG5?Q?x?=", "text/plain", C},
      {"Re: =?GB2312?B?xxx?=", "text/plain", 0},
      {"hi", "text/plain; charset=GB2312-80", C},
      {"hi", "text/plain; charset = GB2312", 0},
      {"hi", "text/plain; charset=windows_1251", R},
      {"hi", "text/plain; charset=\"KOI8-R\"", R},
      {"=?koi8-r?B?x?=", "text/plain", R},
      {"=?ISO-2022-JP?B?x?=", "text/plain", J},
      {"?iso-2022-jp?B?x?=", "text/plain", 0},
      {"hi", "text/plain; charset=Shift_JIS", J},
      {"=?euc-kr?B?x?=", "text/plain", K},
      {"hi", "text/plain; charset=\"ISO-2022-KR\"", K},
      {"hi", "multipart/mixed; boundary=x", 0},
  };
  for (const auto& c : cases) {
    const auto m = Parsed(c.subject, c.contentType);
    const int got = (IsChinese(m) ? C : 0) | (IsCyrillic(m) ? R : 0) | (IsJapanese(m) ? J : 0) | (IsKorean(m) ? K : 0);
    EXPECT_EQ(got, c.expected) << c.subject << " / " << c.contentType;
  }
}

}  // namespace
