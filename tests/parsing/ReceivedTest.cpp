/*
 * Checks how Received lines become fields, hops and a verdict on the sending host, with reverse
 * names answered by a local dnsmasq instead of the real network. Single lines go through
 * clsReceivedLine, either by the main parse, which needs a protocol word, or by the fallback
 * parse, which does not. Whole messages go through clsMessageParser, which picks the lines to keep
 * and falls back to a second pass when the first keeps none. One server is shared by the suite,
 * while the answer cache is emptied before each test so that no result depends on the order of the
 * tests. The later tests bound the work: long traces, long lines, and repeated questions about one
 * address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dns/clsDNSCache.h"
#include "parsing/clsMessageParser.h"
#include "parsing/clsReceivedLine.h"
#include "platform/Folders.h"
#include "support/DnsServers.h"
#include "support/TestEnv.h"

namespace {

// The server is static and lives for the whole suite, because starting a process for each test
// would be slow. The TestEnv is an ordinary member and is built anew for each test.
class Received : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Other reverse names are missing; dnsmasq answers the names of one address last-given first.
    std::vector<std::string> zone = {"--local=/in-addr.arpa/"};
    // These are the only reverse names that exist. Every other address gets "no such name" from
    // dnsmasq itself, because the zone is declared local and is not forwarded.
    for (const auto& [address, name] : std::vector<std::pair<std::string, std::string>>{
             {"192.0.2.1", "host-1.example.org"},
             {"192.0.2.10", "dsl-192-0-2-10.example.net"},
             {"203.0.113.9", "adsl-203-0-113-9.example.net"},
             {"198.51.100.4", "mail.example.com"},  // given last, answered first
             {"198.51.100.4", "localhost"},
         })
      zone.push_back(dnstest::LoopbackDns::PtrRecord(address, name));
    m_dns = new dnstest::LoopbackDns("", zone, {}, "127.0.0.1,127.0.0.1,127.0.0.1");
  }
  static void TearDownTestSuite() {
    // The server is owned through a raw static pointer, so it has to be ended here, after the last
    // test of the suite.
    delete m_dns;
    m_dns = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a missing server shows up as this one
    // message and not as a string of wrong fields.
    ASSERT_TRUE(m_dns->Ready()) << "dnsmasq did not start";
    clsDNSCache::Shared().Clear();
  }

  // The raw line has to be set before either parse, since both work on the stored text. The lookup
  // of the reverse name happens inside the parse, so the server must be up by then.
  static clsReceivedLine Parse(const std::string& value, bool fallback = false) {
    clsReceivedLine line;
    line.RawReceivedLine(value);
    if (fallback) line.ParseReceivedLineNoProtocol();
    else line.ParseReceivedLine();
    return line;
  }

  // A log file that cannot be read counts as an empty log, so a search for an expected text simply
  // fails.
  std::string Log() const { return platform::ReadFile(m_env.LogFile()).value_or(""); }

  TestEnv m_env;
  static dnstest::LoopbackDns* m_dns;
};
dnstest::LoopbackDns* Received::m_dns = nullptr;

}  // namespace

TEST_F(Received, MainParseFields) {
  struct Case {
    const char* value;
    const char* from;
    const char* by;
    const char* ip;
    const char* with;
    bool valid;
    const char* ptrDomain;
  };
  const Case cases[] = {
      {"from mail.example.org (mail.example.org [192.0.2.1]) by mx.example.net (Postfix) with ESMTP id 1234; "
       "Tue, 3 Jun 2008 10:00:00 +0200",
       "mail.example.org (mail.example.org [192.0.2.1])", "mx.example.net", "192.0.2.1", "ESMTP", true, "example.org"},
      {"from unknown (HELO host) (192.0.2.10) by relay.example.net with SMTP; 5 Jun 2008 10:00:00 -0000",
       "unknown (HELO host) (192.0.2.10)", "relay.example.net", "192.0.2.10", "SMTP", true, "example.net"},
      {"by relay.example.net from host.example.org [192.0.2.1] with SMTP; date", "host.example.org [192.0.2.1]",
       "relay.example.net", "192.0.2.1", "SMTP", true, "example.org"},
      {"from a [192.0.2.1] by b with SMTP; Mon; 2 Jan", "a [192.0.2.1]", "b", "192.0.2.1", "SMTP;", true,
       "example.org"},
      {"from a [192.0.2.1] by b with ; date", "a [192.0.2.1]", "b", "192.0.2.1", "", true, "example.org"},
      {"from a [192.0.2.1] by with ESMTP; date", "a [192.0.2.1]", "empty", "192.0.2.1", "ESMTP", true, "example.org"},
      {"from a [192.0.2.1] by b via HTTP; date", "a [192.0.2.1]", "b", "192.0.2.1", "HTTP", true, "example.org"},
      {"from desk ([10.0.0.5]) by mail.example.org with ESMTPA; date", "desk ([10.0.0.5])", "mail.example.org",
       "10.0.0.5", "ESMTPA", false, ""},
      {"from user@10.1.2.3 by b with SMTP; date", "user@10.1.2.3", "b", "10.1.2.3", "SMTP", false, ""},
      {"from nowhere by b with SMTP; date", "nowhere", "b", "", "SMTP", false, ""},
      {"from a [192.0.2.1] by b (no protocol); date", "", "", "", "", false, ""},
      {"from a [192.0.2.1] by b with SMTP no semicolon", "", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    clsReceivedLine line = Parse(c.value);
    EXPECT_EQ(line.ReceivedFrom(), c.from);
    EXPECT_EQ(line.ReceivedBy(), c.by);
    EXPECT_EQ(line.ReceivedFromIP(), c.ip);
    EXPECT_EQ(line.ReceivedWith(), c.with);
    EXPECT_EQ(line.Valid(), c.valid);
    EXPECT_EQ(line.ReceivedFromIPsDomain(), c.ptrDomain);
    // The field stays empty whatever date the line carries, even for the complete one in the first
    // case.
    EXPECT_EQ(line.ReceivedDateUTC(), "");
  }
}

TEST_F(Received, SendingAddressSearch) {
  struct Case {
    const char* from;
    const char* ip;
  };
  const Case cases[] = {
      {"a [203.0.113.9] b [198.51.100.4]", "198.51.100.4"},  // the last public bracketed quad
      {"a [10.0.0.1] b [198.51.100.4]", "198.51.100.4"},
      {"a [10.0.0.1]", "10.0.0.1"},                           // found by the last step
      {"a (10.0.0.1) (192.0.2.7) x@198.51.100.4", "192.0.2.7"},
      {"helo@10.2.3.4 [10.0.0.1] 192.0.2.9", "10.2.3.4"},  // after the at sign, public or not
      {"host 192.0.2.9 and 198.51.100.4", "192.0.2.9"},
      {"no address", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clsReceivedLine::SendingAddress(c.from), c.ip) << c.from;
}

TEST_F(Received, VerificationForAddressAndCleaning) {
  clsReceivedLine line = Parse(
      "  from mail.example.org (mail.example.org [192.0.2.1])\r\n\tby mx.example.net with ESMTP id 1 "
      "for <Bob@Example.NET>; Tue, 3 Jun 2008 10:00:00 +0200?\t ");
  // The claimed name mail.example.org and the reverse name host-1.example.org differ as hosts but
  // share the registered domain example.org, and that is what has to agree.
  EXPECT_TRUE(line.Verifies());
  EXPECT_EQ(line.ReceivedFromDomain(), "example.org");
  EXPECT_EQ(line.ReceivedFor(), "bob@example.net");
  // The ends are trimmed before characters are replaced: the line break and tab inside become
  // three blanks, and the "?" left at the end becomes a blank that stays. The address keeps its
  // letter case here, although ReceivedFor gives it in lower case.
  EXPECT_EQ(line.RawReceivedLine(),
            "from mail.example.org (mail.example.org [192.0.2.1])   by mx.example.net with ESMTP id 1 "
            "for <Bob@Example.NET>; Tue, 3 Jun 2008 10:00:00 +0200 ");
  EXPECT_FALSE(line.ReceivedFromIsCableModem());

  // A claimed name under another domain does not verify. The main parse keeps only the
  // registered domain of the reverse name, so its cable-modem test sees no host part.
  clsReceivedLine cable = Parse("from claims.another.com ([203.0.113.9]) by mx.example.net with SMTP; d");
  // Validity and verification are separate: a public address is enough for the first, while the
  // second needs the claimed domain to match. Without that match the claimed domain is reported as
  // empty.
  EXPECT_TRUE(cable.Valid());
  EXPECT_FALSE(cable.Verifies());
  EXPECT_EQ(cable.ReceivedFromDomain(), "");
  EXPECT_EQ(cable.ReceivedFromIPsDomain(), "example.net");
  EXPECT_FALSE(cable.ReceivedFromIsCableModem());
  // The by-host is judged as it is written in the line, with its host part, so "dsl-1234" is seen
  // here.
  EXPECT_TRUE(Parse("from a ([192.0.2.1]) by dsl-1234.example.net with SMTP; d").ReceivedByIsCableModem());

  // Characters outside ASCII become blanks in the main parse; a line that does not match
  // keeps only its cleaned form.
  clsReceivedLine odd = Parse("from h\xc3\xa9st?x\tby");
  // The two bytes of "é" form one character and leave one blank, so "h" and "st" are not pushed
  // further apart.
  EXPECT_EQ(odd.RawReceivedLine(), "from h st x by");
  EXPECT_FALSE(odd.Valid());
  EXPECT_EQ(odd.ReceivedFrom(), "");

  // Both parses have to cope with a line that was set to nothing and leave each field at its empty
  // value.
  for (bool fallback : {false, true}) {
    clsReceivedLine empty = Parse("", fallback);
    EXPECT_EQ(empty.RawReceivedLine(), "");
    EXPECT_FALSE(empty.Valid());
    EXPECT_FALSE(empty.Verifies());
    EXPECT_EQ(empty.ReceivedBy(), "");
  }
}

TEST_F(Received, FailedLookupAndAnswersWithoutDomain) {
  // The tests that look into the log turn debugging on before they parse.
  App::Debug(true);
  // This address is not in the table. The failed lookup leaves the line valid, since validity
  // rests on the address, but there is no domain left to verify against.
  clsReceivedLine failed = Parse("from x.example.org ([203.0.113.50]) by y with ESMTP; d");
  EXPECT_TRUE(failed.Valid());
  EXPECT_FALSE(failed.Verifies());
  EXPECT_EQ(failed.ReceivedFromIPsDomain(), "");
  EXPECT_EQ(failed.ReceivedFromDomain(), "");

  // The first answer has no registered domain, the second has.
  clsReceivedLine main = Parse("from mail.example.com ([198.51.100.4]) by y with ESMTP; d");
  // The main parse passes over "localhost", which has no registered domain, and goes on to
  // mail.example.com.
  EXPECT_EQ(main.ReceivedFromIPsDomain(), "example.com");
  EXPECT_TRUE(main.Verifies());
  // Emptied so that the second parse asks the server again and does not reuse the answers of the
  // first.
  clsDNSCache::Shared().Clear();
  clsReceivedLine fallback = Parse("from mail.example.com ([198.51.100.4]) by y; d", true);
  EXPECT_TRUE(fallback.Valid());
  // The fallback parse takes the first answer as it is, so the same address and claimed name that
  // verified above do not verify here.
  EXPECT_EQ(fallback.ReceivedFromIPsDomain(), "localhost");
  EXPECT_FALSE(fallback.Verifies());

  std::string log = Log();
  EXPECT_NE(log.find("DNS lookup IP address = 203.0.113.50"), std::string::npos);
  EXPECT_NE(log.find("DNS lookup error = Non existant domain"), std::string::npos);
  EXPECT_NE(log.find("DNS ignoring = localhost"), std::string::npos);
  EXPECT_NE(log.find("DNS result = example.com"), std::string::npos);
}

TEST_F(Received, FallbackParse) {
  clsReceivedLine a = Parse("from host [192.0.2.1] by relay; date", true);
  EXPECT_EQ(a.ReceivedFrom(), "host [192.0.2.1]");
  EXPECT_EQ(a.ReceivedBy(), "relay");
  EXPECT_EQ(a.ReceivedWith(), "");
  EXPECT_TRUE(a.Valid());
  EXPECT_EQ(a.ReceivedFromIPsDomain(), "host-1.example.org");  // the answer unchanged

  // The pattern reads up to the last semicolon, so the by-part is "c; x" and its first word is
  // "c;". The from-part reaches to the last "by", and as it holds no address the line is not
  // valid.
  clsReceivedLine b = Parse("from a by b by c; x; y", true);
  EXPECT_EQ(b.ReceivedFrom(), "a by b");
  EXPECT_EQ(b.ReceivedBy(), "c;");
  EXPECT_FALSE(b.Valid());

  // With the order reversed, everything between "from" and the last semicolon belongs to the
  // sender, protocol and recipient included. The tabs have become blanks before the match.
  clsReceivedLine c = Parse("by mx.example.net from\thost\t[192.0.2.10] with LMTP for <A@Example.org>; d", true);
  EXPECT_EQ(c.ReceivedFrom(), "host [192.0.2.10] with LMTP for <A@Example.org>");
  EXPECT_EQ(c.ReceivedBy(), "mx.example.net");
  EXPECT_EQ(c.ReceivedFor(), "a@example.org");
  EXPECT_TRUE(c.Valid());

  // The closing semicolon is required even without a protocol; lacking it, no field is filled.
  clsReceivedLine none = Parse("from a by b no semicolon", true);
  EXPECT_EQ(none.ReceivedFrom(), "");
  EXPECT_EQ(none.ReceivedBy(), "");
}

// A header built to make the line pattern backtrack ends as no match.
TEST_F(Received, HostileLineEnds) {
  // Each repeated word can serve as a separator, which multiplies the ways to split the line. The
  // only semicolon is followed by "x" and not by white space, so none of those ways can succeed.
  std::string value = "from ";
  for (int i = 0; i < 3000; ++i) value += "by from with via ";
  value += ";x";
  clsReceivedLine line = Parse(value);
  EXPECT_FALSE(line.Valid());
}

TEST_F(Received, ChainKeepsPublicHopsWithAcceptedProtocols) {
  App::Debug(true);
  clsMessageParser p;
  p.RawMessageSource(
      "Received: from desk ([10.0.0.5]) by mx.example.net with ESMTP; d1\r\n"
      "Received: from mail.example.org (mail.example.org [192.0.2.1]) by mx.example.net with esmtp id 1\r\n"
      "  for <to@example.net>; d2\r\n"
      "Received: (from root@localhost) by host id x; d3\r\n"
      "RECEIVED: from relay.example.com ([203.0.113.9]) by mail.example.org with ESMTPS; d4\r\n"
      "received: from web ([192.0.2.10]) by www.example.org via HTTP; d5\r\n"
      "Received: from a ([198.51.100.4]) by b with LMTP; d6\r\n"
      "Received: from a ([198.51.100.4]) by b with Exim 4.0; d7\r\n"
      "X-Received: from x ([192.0.2.1]) by y with SMTP; d8\r\n"
      "Subject: chain\r\n\r\nbody\r\n");
  p.ParseReceivedLines();
  // Kept are the second and the fifth line. The first comes from a private address, the third has
  // no protocol, and ESMTPS, LMTP and Exim are not accepted in this pass. X-Received is another
  // header. The letter case of the header name and of the protocol does not matter, and kept hops
  // stay in the order of the message.
  ASSERT_EQ(p.ReceivedLineCount(), 2);
  EXPECT_EQ(p.ReceivedLineFrom(0), "mail.example.org (mail.example.org [192.0.2.1])");
  EXPECT_EQ(p.ReceivedLineFromIP(0), "192.0.2.1");
  EXPECT_EQ(p.ReceivedLineBy(0), "mx.example.net");
  EXPECT_EQ(p.ReceivedLineFor(0), "to@example.net");
  EXPECT_EQ(p.ReceivedLineFromIPsDomain(0), "example.org");
  EXPECT_TRUE(p.ReceivedLineVerifies(0));
  EXPECT_EQ(p.ReceivedLineFromDomain(0), "example.org");
  EXPECT_FALSE(p.ReceivedLineFromIsCableModem(0));
  EXPECT_FALSE(p.ReceivedLineByIsCableModem(0));
  EXPECT_EQ(p.ReceivedLineFromIP(1), "192.0.2.10");
  EXPECT_EQ(p.ReceivedLineBy(1), "www.example.org");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(p.ReceivedLineValid(i));
    EXPECT_EQ(p.ReceivedLineDateUTC(i), "");
  }
  // The folded second half of the header belongs to the stored line.
  EXPECT_NE(p.RawReceivedLine(0).find("for <to@example.net>; d2"), std::string::npos);

  // An index outside the list throws, below zero as well as above the end, and is also logged.
  EXPECT_THROW(p.ReceivedLineFrom(2), std::out_of_range);
  EXPECT_THROW(p.ReceivedLineBy(-1), std::out_of_range);
  std::string log = Log();
  EXPECT_NE(log.find("Received lines, out of bounds."), std::string::npos);
  EXPECT_NE(log.find("Rule #1 passes."), std::string::npos);
  EXPECT_NE(log.find("Rule #2 passes, line count 2."), std::string::npos);
  // This warning belongs to the second pass, which must not run once the first has kept a hop.
  EXPECT_EQ(log.find("Warning, received line count is zero!"), std::string::npos);
}

TEST_F(Received, SecondPassWhenNoHopPassesTheProtocolRule) {
  App::Debug(true);
  clsMessageParser p;
  p.RawMessageSource(
      "Received: from relay.example.com ([203.0.113.9]) by mail.example.org with ESMTPS id 7; d1\r\n"
      "Received: from desk ([10.0.0.5]) by mail.example.org with ESMTPS; d2\r\n"
      "Received: from mail.example.org ([192.0.2.1]) by mx with ESMTPSA; d3\r\n"
      "Subject: s\r\n\r\n");
  p.ParseReceivedLines();
  // ESMTPS and ESMTPSA fail the protocol rule, so the first pass keeps nothing and the second
  // reads the lines again without it. The private hop is still left out, which makes two of three.
  ASSERT_EQ(p.ReceivedLineCount(), 2);
  EXPECT_EQ(p.ReceivedLineFromIP(0), "203.0.113.9");
  EXPECT_EQ(p.ReceivedLineBy(0), "mail.example.org");
  EXPECT_EQ(p.ReceivedLineFromIPsDomain(0), "adsl-203-0-113-9.example.net");  // the whole answer
  // The second pass keeps the full reverse name, so its "adsl" part is visible to this test. The
  // main parse would have cut it down to example.net.
  EXPECT_TRUE(p.ReceivedLineFromIsCableModem(0));
  EXPECT_EQ(p.ReceivedLineFromIP(1), "192.0.2.1");
  EXPECT_TRUE(p.ReceivedLineVerifies(1));
  EXPECT_NE(Log().find("Warning, received line count is zero!"), std::string::npos);

  // Without any Received header both passes find nothing, which gives a count of zero and no
  // exception.
  clsMessageParser none;
  none.RawMessageSource("From: a\r\nTo: b\r\nSubject: c\r\nDate: d\r\n\r\n");
  none.ParseReceivedLines();
  EXPECT_EQ(none.ReceivedLineCount(), 0);
}

TEST_F(Received, StandAloneHelpers) {
  clsMessageParser p;
  // Stricter than SendingAddress above: a private address gives nothing at all, even behind an at
  // sign, and an address without brackets or an at sign is not looked for.
  EXPECT_EQ(p.GetRoutableIPAddress("a [198.51.100.4] b [203.0.113.9]"), "203.0.113.9");
  EXPECT_EQ(p.GetRoutableIPAddress("a [10.0.0.1]"), "");
  EXPECT_EQ(p.GetRoutableIPAddress("a (10.0.0.1) (192.0.2.3)"), "192.0.2.3");
  EXPECT_EQ(p.GetRoutableIPAddress("helo@10.0.0.1"), "");
  EXPECT_EQ(p.GetRoutableIPAddress("helo@192.0.2.3"), "192.0.2.3");
  EXPECT_EQ(p.GetRoutableIPAddress("plain 192.0.2.3"), "");

  // Only the angle brackets are removed. The text behind the address and the letter case both
  // stay, unlike in the field of a parsed line.
  EXPECT_EQ(p.GetReceivedFor("by x with SMTP for <Bob@example.net> ; Mon, 1 Jan"), "Bob@example.net ; Mon, 1 Jan");
  EXPECT_EQ(p.GetReceivedFor("by x with SMTP"), "");
}

namespace {

std::string AddressOfLine(size_t i) { return "198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }

// A trace of `lines` Received lines, line i sent from its own public address.
std::string Trace(size_t lines) {
  std::string raw;
  for (size_t i = 0; i < lines; ++i)
    raw += "Received: from h" + std::to_string(i) + " ([" + AddressOfLine(i) + "]) by mx" + std::to_string(i) +
           ".example.net with ESMTP; d\r\n";
  return raw + "Subject: trace\r\n\r\nbody\r\n";
}

}  // namespace

// A long trace is read at its ends: the lines nearest the recipient and nearest the sender.
TEST_F(Received, LongTraceIsReadAtItsEnds) {
  const size_t top = clsMessageParser::kReceivedFromTop, bottom = clsMessageParser::kReceivedFromBottom;
  // The exact limit, where nothing is left out, one line more, where a single middle line drops
  // out, and a trace far beyond it.
  for (size_t lines : {top + bottom, top + bottom + 1, size_t{400}}) {
    SCOPED_TRACE(lines);
    clsMessageParser p;
    p.RawMessageSource(Trace(lines));
    p.ParseReceivedLines();
    const size_t read = std::min(lines, top + bottom);
    ASSERT_EQ(p.ReceivedLineCount(), static_cast<int32_t>(read));
    for (size_t hop = 0; hop < read; ++hop) {
      const size_t line = hop < top ? hop : lines - (read - hop);
      EXPECT_EQ(p.ReceivedLineFromIP(static_cast<int32_t>(hop)), AddressOfLine(line)) << hop;
    }
  }
}

// A Received line is read up to kMaxReceivedLine bytes: what stands behind them is not parsed,
// which is logged.
TEST_F(Received, LongLinesAreReadUpToTheirLimit) {
  App::Debug(true);
  // The filler alone is as long as the limit, so wherever it stands, all that follows it lies
  // beyond the limit. Behind the date it costs nothing; in front of the address it hides the
  // address, the by-host and the protocol, and the line is dropped.
  const std::string filler(clsMessageParser::kMaxReceivedLine, 'x');
  for (bool within : {true, false}) {
    SCOPED_TRACE(within ? "hop within the limit" : "hop behind it");
    clsMessageParser p;
    p.RawMessageSource("Received: from host " + (within ? std::string() : filler) +
                       " ([192.0.2.1]) by mx.example.net with ESMTP; d " + (within ? filler : std::string()) +
                       "\r\nSubject: s\r\n\r\nbody\r\n");
    p.ParseReceivedLines();
    ASSERT_EQ(p.ReceivedLineCount(), within ? 1 : 0);
    if (within) {
      EXPECT_EQ(p.ReceivedLineFromIP(0), "192.0.2.1");
    }
  }
  EXPECT_NE(Log().find("Warning, message read up to its limits."), std::string::npos);
}

// An address named by many lines is asked once, also when the servers fail (an answer the
// resolver does not keep).
TEST_F(Received, EachAddressIsAskedOnce) {
  // Echoes each question as a failed reply, so its number and question section fit without being
  // built. Over TCP a two-byte length precedes the twelve-byte DNS header, hence the minimum of 14
  // and the flags at bytes 4 and 5. The mask 0x79 keeps the operation code and the recursion wish
  // and clears the bits for authority and truncation.
  dnstest::ScriptedServer failing([](platform::TcpSocket& socket, const std::string& frame) {
    if (frame.size() < 14) return;
    std::string answer = frame;
    answer[4] = static_cast<char>(0x80 | (answer[4] & 0x79));  // a reply
    answer[5] = static_cast<char>(0x80 | 2);                    // server failure
    socket.Write(answer);
  });
  // Copied into a string because setenv may invalidate what getenv points to. The port is put back
  // below, as the later tests need the shared server.
  const std::string port = std::getenv("BRISKO_DNS_PORT");
  ::setenv("BRISKO_DNS_PORT", std::to_string(failing.Port()).c_str(), 1);
  // Each call uses a new parser and counts only the frames that arrived during it, so nothing a
  // parser remembers carries over between the two calls.
  auto questions = [&](size_t lines) {
    const size_t before = failing.Frames().size();
    std::string raw;
    for (size_t i = 0; i < lines; ++i) raw += "Received: from a ([192.0.2.77]) by b with SMTP; d\r\n";
    clsMessageParser p;
    p.RawMessageSource(raw + "Subject: s\r\n\r\n");
    p.ParseReceivedLines();
    EXPECT_EQ(p.ReceivedLineCount(), static_cast<int32_t>(lines));
    return failing.Frames().size() - before;
  };
  const size_t one = questions(1);
  const size_t six = questions(6);
  ::setenv("BRISKO_DNS_PORT", port.c_str(), 1);
  // Shows that the questions did reach this server; without it, two counts of zero would pass as
  // equal.
  EXPECT_GT(one, 0u);
  // One address may cost several tries, so the number itself is left open. Six lines must cost as
  // much as one.
  EXPECT_EQ(six, one);
}
