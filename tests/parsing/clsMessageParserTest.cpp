#include "parsing/clsMessageParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The address comes first and the proper name second, and every expected list below follows that
// order.
Pairs ToPairs(const clsMessageParser::AddressList& list) {
  Pairs out;
  for (const auto& p : list) out.emplace_back(p.m_strEmailAddress, p.m_strProperName);
  return out;
}

// Places the text in the To header of a message with four headers, which stays clear of the
// warning for fewer than four. The pairs are copies, so they outlive the local parser.
Pairs AddressesOfTo(const std::string& to) {
  clsMessageParser p;
  p.RawMessageSource("From: a@example.org\r\nTo: " + to + "\r\nSubject: s\r\nDate: d\r\n\r\nbody");
  p.ParseEnvelope();
  p.ParseEmailAddresses();
  return ToPairs(p.AP_To());
}

}  // namespace

TEST(MessageParser, EnvelopeLastOccurrenceWinsAndNamesIgnoreCase) {
  TestEnv env;
  clsMessageParser p;
  // To and Subject stand here twice, with To also in another letter case, so a value taken from
  // the first occurrence would show. The second Subject is folded: its line break disappears and
  // the blank that starts the next line stays.
  p.RawMessageSource(
      "Return-Path: <r@example.org>\r\n"
      "To: first@example.org\r\n"
      "to: second@example.org\r\n"
      "cc: copy@example.org\r\n"
      "BCC: hidden@example.org\r\n"
      "Message-id: <id@example.org>\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\n"
      "Subject: folded\r\n over two\r\n"
      "From : spaced@example.org\r\n"
      "Sender: s@example.org\r\nReply-To: rt@example.org\r\nDate: Mon, 1 Jan 2007 10:00:00 +0000\r\n"
      "X-Mailer: Mailer 1.0\r\n\r\nbody\r\n");
  EXPECT_EQ(p.Too(), "");  // nothing before the envelope is parsed
  EXPECT_EQ(p.Subject(), "");
  p.ParseEnvelope();
  EXPECT_EQ(p.ReturnPath(), "<r@example.org>");
  EXPECT_EQ(p.Too(), "second@example.org");
  EXPECT_EQ(p.CC(), "copy@example.org");
  EXPECT_EQ(p.BCC(), "hidden@example.org");
  EXPECT_EQ(p.MessageID(), "<id@example.org>");
  EXPECT_EQ(p.Subject(), "folded over two");
  EXPECT_EQ(p.From(), "");  // "From " with a blank is another header
  EXPECT_EQ(p.Sender(), "s@example.org");
  EXPECT_EQ(p.ReplyTo(), "rt@example.org");
  EXPECT_EQ(p.Date(), "Mon, 1 Jan 2007 10:00:00 +0000");
  EXPECT_EQ(p.XMailer(), "Mailer 1.0");
  EXPECT_EQ(p.Status(), 0);
  EXPECT_EQ(p.ErrorMessage(), "");

  // The encoded Subject needs a message of its own, because the later Subject replaced it above.
  // The encoded word comes back undecoded.
  clsMessageParser encoded;
  encoded.RawMessageSource("Subject: =?utf-8?q?caf=C3=A9?=\r\n\r\n");
  encoded.ParseEnvelope();
  EXPECT_EQ(encoded.Subject(), "=?utf-8?q?caf=C3=A9?=");
}

TEST(MessageParser, AddressListCases) {
  TestEnv env;
  struct Case {
    const char* to;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"Bob Smith <Bob@Example.COM>", {{"bob@example.com", "Bob Smith"}}},
      {"\"Doe, John\" <John.Doe@Example.com>", {{"john.doe@example.com", "\"Doe, John\""}}},
      {"a@example.com, b@example.net", {{"a@example.com", ""}, {"b@example.net", ""}}},
      {"a@example.com, b@example.net,c@example.org", {{"a@example.com", ""}, {"", ""}}},  // one run, no address
      {"Ann <ann@example.com>, ANN@example.com", {{"ann@example.com", "Ann"}}},
      {"bob@localhost", {}},
      {"<a@example.com>,<b@example.com>", {{"a@example.com", ""}}},
      {"one@example.museum, two@example.travel", {{"one@example.museum", ""}, {"two@example.travel", ""}}},
      {"J. Smith <js@example.com>", {{"js@example.com", "Smith"}}},
      {"Ann (work) <a@example.com>", {{"a@example.com", ""}}},
      {"John Bob<bob@example.com>", {{"bob@example.com", "John"}}},
      {"undisclosed-recipients:;", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressesOfTo(c.to), c.expected) << c.to;
}

TEST(MessageParser, AddressListsPerHeaderAndRepeatedCalls) {
  TestEnv env;
  clsMessageParser p;
  p.RawMessageSource("To: Ann <ann@example.com>\r\nCC: ann@example.com, Bo <bo@example.com>\r\n"
                     "BCC: c@example.com\r\nSubject: s\r\n\r\n");
  p.ParseEmailAddresses();  // before the envelope: nothing to parse
  EXPECT_TRUE(p.AP_To().empty());
  p.ParseEnvelope();
  p.ParseEmailAddresses();
  // A second call must leave the lists as they are instead of adding each address again.
  p.ParseEmailAddresses();
  EXPECT_EQ(ToPairs(p.AP_To()), (Pairs{{"ann@example.com", "Ann"}}));
  EXPECT_EQ(ToPairs(p.AP_CC()), (Pairs{{"ann@example.com", ""}, {"bo@example.com", "Bo"}}));
  EXPECT_EQ(ToPairs(p.AP_BCC()), (Pairs{{"c@example.com", ""}}));

  EXPECT_TRUE(clsMessageParser::IsCopyEmailAddress(p.AP_CC(), "BO@example.com"));
  EXPECT_FALSE(clsMessageParser::IsCopyEmailAddress({}, "bo@example.com"));
  // Finds the entry whatever the letter case and stores the name with its outer blanks.
  clsMessageParser::AddProperNameToEmailAddress(p.AP_CC(), "Ann@Example.com", " Ann A ");
  EXPECT_EQ(p.AP_CC()[0].m_strProperName, " Ann A ");

  // A listed address in another letter case is the same address.
  p.AP_To()[0].m_strEmailAddress = "ANN@Example.COM";
  p.ParseEmailAddresses();
  EXPECT_EQ(ToPairs(p.AP_To()), (Pairs{{"ANN@Example.COM", "Ann"}}));
}

TEST(MessageParser, LongAddressListKeepsEachAddressOnceInOrder) {
  TestEnv env;
  std::string to;
  Pairs expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "user" + std::to_string(i) + "@example.com";
    to += address + ", ";
    // i / 2 is never above i, so the address is already listed: i = 9 repeats user4 in capitals.
    if (i % 3 == 0) to += "USER" + std::to_string(i / 2) + "@EXAMPLE.COM, ";  // seen before
    expected.emplace_back(address, "");
  }
  // The comma expression appends the last address and then yields the whole list. As 5001
  // addresses are expected, kMaxAddresses must not fall below that.
  EXPECT_EQ(AddressesOfTo(to + "last@example.com"), (expected.emplace_back("last@example.com", ""), expected));
}

// Of a value with more addresses than are kept, the first ones are kept, once each.
TEST(MessageParser, AddressListStopsAtItsBound) {
  TestEnv env;
  const size_t kept = clsMessageParser::kMaxAddresses;
  std::string cc;
  // Each new address is followed by u0 again, so duplicates that used up room would end the list
  // before u(kept - 1).
  for (size_t i = 0; i < kept + 500; ++i) cc += "u" + std::to_string(i) + "@h.cc, u0@h.cc, ";
  clsMessageParser p;
  p.RawMessageSource("From: a@example.org\r\nTo: me@example.org\r\nCc: " + cc + "\r\nSubject: s\r\n\r\nbody");
  p.ParseEnvelope();
  p.ParseEmailAddresses();
  ASSERT_EQ(p.AP_CC().size(), kept);
  EXPECT_EQ(p.AP_CC().back().m_strEmailAddress, "u" + std::to_string(kept - 1) + "@h.cc");
  EXPECT_EQ(ToPairs(p.AP_To()), (Pairs{{"me@example.org", ""}}));
}

TEST(MessageParser, QuotedPrintableObfuscation) {
  struct Case {
    const char* body;
    bool obfuscated;
  };
  // Six encoded groups in a row count, unless they are all the same code. Of the twelve groups,
  // the first six are equal blanks and the next six differ, so the search has to go on after a
  // rejected match.
  const Case cases[] = {
      {"buy =76=69=61=67=72=61 now", true},
      {"=20=20=20=20=20=20", false},
      {"=4a=4A=4a=4A=4a=4A", false},  // equal but for letter case
      {"=76=69=61=67=72 only five", false},
      {"=20=20=20=20=20=20=41=42=43=44=45=46", true},  // twelve groups: the second match counts
      {"", false},
  };
  for (const auto& c : cases) {
    clsMessageParser p;
    // The same body goes into a part without headers and into an HTML part, so one message tests
    // both methods.
    p.RawMessageSource("Content-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\n\r\n" + std::string(c.body) +
                       "\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>" + c.body + "</p>\r\n--B--\r\n");
    EXPECT_EQ(p.TextContainsObfuscation(), c.obfuscated) << c.body;
    EXPECT_EQ(p.HTMLContainsObfuscation(), c.obfuscated) << c.body;
  }
}

TEST(MessageParser, FewHeadersAreLoggedAndStillParsed) {
  TestEnv env;
  App::Debug(true);
  clsMessageParser p;
  // Three headers are one short of the limit in the warning, which must not stop the parsing.
  p.RawMessageSource("From: a@example.org\r\nTo: b@example.org\r\nSubject: three\r\n\r\nbody");
  p.ParseEnvelope();
  EXPECT_EQ(p.Subject(), "three");
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Warning, header count < 4."), std::string::npos);
}
