#include "dns/clsDNS.h"

#include <gtest/gtest.h>

#include <chrono>

#include "DnsServers.h"
#include "ReplyBuilder.h"
#include "TestFolders.h"
#include "dns/clsDNSAnalyzer.h"
#include "dns/clsDNSCache.h"
#include "dns/modDNSHelpers.h"

using namespace dnstest;

namespace {

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::vector<std::string> Answers(const clsDNS& dns) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < dns.ANCOUNT; ++i) out.push_back(dns.Answer(i));
  return out;
}

// A reply to the framed query with the given address records, framed.
std::string AnswerFrame(const std::string& frame, const std::vector<std::string>& addresses) {
  std::string query = frame.substr(2);
  std::string reply = query.substr(0, 2) + "\x81\x80" + Word(1) + Word(static_cast<int>(addresses.size())) +
                      Word(0) + Word(0) + query.substr(12);
  for (const auto& a : addresses) reply += kToQuestion + Word(1) + Word(1) + std::string("\0\0\0\x3c", 4) + Word(4) + a;
  return Word(static_cast<int>(reply.size())) + reply;
}

}  // namespace

class Resolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TestFolders();
    server_ = new Dnsmasq(folder_->Root(), "192.0.2.21 multi.example.net\n192.0.2.22 multi.example.net\n",
                          {"--local=/example.net/", "--host-record=mail.example.net,192.0.2.10",
                           "--host-record=relay.example.net,198.51.100.7",
                           "--cname=alias.example.net,mail.example.net",
                           "--mx-host=example.net,mx1.example.net,20", "--mx-host=example.net,mx2.example.net,10",
                           "--ptr-record=99.2.0.192.in-addr.arpa,localhost"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Ready()) << "dnsmasq did not start";
    folders_ = std::make_unique<TestFolders>();
    UseServers("127.0.0.1", server_->Port());
    clsDNSCache::Shared().Clear();
  }
  void TearDown() override {
    ::unsetenv("BRISKO_DNS_SERVERS");
    ::unsetenv("BRISKO_DNS_PORT");
    folders_.reset();
  }
  static void UseServers(const std::string& servers, int port) {
    ::setenv("BRISKO_DNS_SERVERS", servers.c_str(), 1);
    ::setenv("BRISKO_DNS_PORT", std::to_string(port).c_str(), 1);
  }
  std::string Log() const { return folders_->Log(); }

  static inline TestFolders* folder_ = nullptr;
  static inline Dnsmasq* server_ = nullptr;
  std::unique_ptr<TestFolders> folders_;
};

TEST_F(Resolver, AddressLookups) {
  clsDNS one;
  ASSERT_EQ(one.Lookup("mail.example.net", 1), 0);
  EXPECT_EQ(Answers(one), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(one.RCODE, 0);

  clsDNS several;
  ASSERT_EQ(several.Lookup("multi.example.net", 1), 0);
  auto answers = Answers(several);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"192.0.2.21", "192.0.2.22"}));

  clsDNS rooted;
  ASSERT_EQ(rooted.Lookup("mail.example.net.", 1), 0);
  EXPECT_EQ(Answers(rooted), std::vector<std::string>{"192.0.2.10"});

  clsDNS alias;  // the CNAME before the address is passed over
  ASSERT_EQ(alias.Lookup("alias.example.net", 1), 0);
  EXPECT_EQ(Answers(alias), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
}

TEST_F(Resolver, ReverseAndMailExchangeLookups) {
  clsDNS ptr;
  ASSERT_EQ(ptr.Lookup("192.0.2.10", 12), 0);
  EXPECT_EQ(Answers(ptr), std::vector<std::string>{"mail.example.net"});
  EXPECT_EQ(clsDNSCache::Shared().QueryForDomain("192.0.2.10"), "mail.example.net");

  clsDNS single;  // a one-label answer is kept but not cached
  ASSERT_EQ(single.Lookup("192.0.2.99", 12), 0);
  EXPECT_EQ(Answers(single), std::vector<std::string>{"localhost"});
  EXPECT_EQ(clsDNSCache::Shared().QueryForDomain("192.0.2.99"), "");

  clsDNS mx;
  ASSERT_EQ(mx.Lookup("example.net", 15), 0);
  auto answers = Answers(mx);
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> sorted = answers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"10 mx2.example.net", "20 mx1.example.net"}));
  // Only the first exchanger is cached, and a cached answer comes back with preference 10.
  EXPECT_EQ(clsDNSCache::Shared().QueryForMailExchange("example.net"), modDNSHelpers::OnlyMailExchange(answers[0]));
  clsDNS cached;
  ASSERT_EQ(cached.Lookup("EXAMPLE.net", 15), 0);
  EXPECT_EQ(Answers(cached), std::vector<std::string>{"10 " + modDNSHelpers::OnlyMailExchange(answers[0])});
}

TEST_F(Resolver, FailuresWithoutTheNetwork) {
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("", 1), 3);
  EXPECT_EQ(dns.RCodeAsString(3), "Name error");
  EXPECT_EQ(dns.Lookup("", 15), 3);
  EXPECT_EQ(dns.Lookup("mail.example.net", 12), 6);
  EXPECT_EQ(dns.RCodeAsString(6), "Invalid IP address");
  EXPECT_EQ(dns.Lookup(std::string(64, 'a') + ".example.net", 1), 3);
  EXPECT_EQ(dns.ANCOUNT, 0);
  EXPECT_EQ(dns.RCODE, 0);
  EXPECT_EQ(dns.Port(), server_->Port());
}

TEST_F(Resolver, NameErrorEndsAfterOneAttempt) {
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("nowhere.example.net", 1), 8);
  EXPECT_EQ(dns.RCODE, 8);
  EXPECT_EQ(dns.RCodeAsString(8), "Non existant domain");
  clsDNS noData;  // the name exists but has no mail exchanger
  EXPECT_EQ(noData.Lookup("mail.example.net", 15), 8);
  EXPECT_EQ(noData.RCODE, 8);
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
}

TEST_F(Resolver, CacheAnswersTheSecondLookup) {
  clsDNS first;
  ASSERT_EQ(first.Lookup("Mail.Example.NET", 1), 0);
  UseServers("127.0.0.1", FreePort());  // no server any more
  clsDNS second;
  ASSERT_EQ(second.Lookup("mail.example.net", 1), 0);
  EXPECT_EQ(second.ANCOUNT, 1);
  EXPECT_EQ(second.Answer(0), "192.0.2.10");
  EXPECT_NE(Log().find("Using cached DNS answer mail.example.net = 192.0.2.10"), std::string::npos);
  // The address answered for the name also answers the reverse question.
  clsDNS reverse;
  ASSERT_EQ(reverse.Lookup("192.0.2.10", 12), 0);
  EXPECT_EQ(reverse.Answer(0), "Mail.Example.NET");
}

TEST_F(Resolver, RefusedConnectionsSwitchServers) {
  UseServers("127.0.0.1,127.0.0.2,127.0.0.3", FreePort());
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("mail.example.net", 1), 7);
  EXPECT_EQ(dns.RCodeAsString(7), "Network error");
  EXPECT_EQ(dns.CurrentDNSServer(), "127.0.0.2");
  const std::string log = Log();
  const char* lines[] = {"Switching DNS server from 127.0.0.1 to 127.0.0.2\n",
                         "Switching DNS server from 127.0.0.2 to 127.0.0.3\n",
                         "Switching DNS server from 127.0.0.3 to 127.0.0.1\n",
                         "Switching DNS server from 127.0.0.1 to 127.0.0.2\n"};
  size_t at = 0;
  for (const char* line : lines) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
    at += 1;
  }
  EXPECT_EQ(Count(log, "Switching DNS server"), 4u);
}

TEST_F(Resolver, ReplyInPiecesParsesWhole) {
  ScriptedServer split([](platform::TcpSocket& socket, const std::string& frame) {
    std::string reply = AnswerFrame(frame, {IPv4(192, 0, 2, 31), IPv4(192, 0, 2, 32)});
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{30}}) {
      size_t next = at == 30 ? reply.size() : (at == 0 ? 1 : at == 1 ? 7 : 30);
      socket.Write(reply.substr(at, next - at));
      platform::SleepMs(40);
    }
  });
  UseServers("127.0.0.1", split.Port());
  clsDNS dns;
  // 248 characters: near the longest name there is, and a message of more than 255 bytes.
  const std::string longName = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                               std::string(60, 'd') + ".test";
  ASSERT_EQ(dns.Lookup(longName, 1), 0);
  EXPECT_EQ(Answers(dns), (std::vector<std::string>{"192.0.2.31", "192.0.2.32"}));
  // The query frame: two length bytes, then a message of more than 255 bytes.
  ASSERT_EQ(split.Frames().size(), 1u);
  const std::string frame = split.Frames()[0];
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 1);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]) * 256u + static_cast<uint8_t>(frame[1]), frame.size() - 2);
}

TEST_F(Resolver, StalledServerTimesOut) {
  ScriptedServer stall([](platform::TcpSocket&, const std::string&) {});
  UseServers("127.0.0.1", stall.Port());
  clsDNS dns;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dns.Lookup("mail.example.net", 1), 9);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(dns.RCodeAsString(9), "Query timeout");
  EXPECT_EQ(stall.Frames().size(), 4u);
  // Four attempts of 300 ticks each.
  EXPECT_GE(seconds, 19.0);
  EXPECT_LE(seconds, 24.0);
}

TEST_F(Resolver, OneCallAddressLookup) {
  const std::string first = modDNSHelpers::LookupIPAddressFromDomain("multi.example.net");
  EXPECT_TRUE(first == "192.0.2.21" || first == "192.0.2.22") << first;
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain("nowhere.example.net"), "");
  UseServers("127.0.0.1", FreePort());
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain(""), "");
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);

  ScriptedServer substitute([](platform::TcpSocket& socket, const std::string& frame) {
    socket.Write(AnswerFrame(frame, {IPv4(208, 67, 216, 132)}));
  });
  UseServers("127.0.0.1", substitute.Port());
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain("typo.example.net"), "");
}

TEST_F(Resolver, HopMatching) {
  clsDNSAnalyzer names;  // same registered first label: no lookup needed
  EXPECT_TRUE(names.PreviousFromCurrentByMatch("example.co.uk", "203.0.113.1", "mx.example.com"));

  clsDNSAnalyzer second;  // one of several addresses shares the first three octets
  EXPECT_TRUE(second.PreviousFromCurrentByMatch("other.org", "192.0.2.200", "multi.example.net"));
  clsDNSAnalyzer single;
  EXPECT_TRUE(single.PreviousFromCurrentByMatch("other.org", "198.51.100.99", "relay.example.net"));
  clsDNSAnalyzer differs;
  EXPECT_FALSE(differs.PreviousFromCurrentByMatch("other.org", "198.51.101.7", "relay.example.net"));
  clsDNSAnalyzer unknown;
  EXPECT_FALSE(unknown.PreviousFromCurrentByMatch("other.org", "192.0.2.10", "nowhere.example.net"));
  clsDNSAnalyzer empty;
  EXPECT_FALSE(empty.PreviousFromCurrentByMatch("other.org", "192.0.2.10", ""));

  UseServers("127.0.0.1", FreePort());  // the provider test needs no server
  struct Case {
    const char* domain;
    const char* by;
    bool expected;
  } cases[] = {{"shaw.ca", "l-daemon", true},
               {"mail.SHAW.ca", "L-DAEMON", true},
               {"other.org", "l-daemon", false},
               {"shaw.ca", "xl-daemon.example", false}};
  for (const auto& c : cases) {
    clsDNSAnalyzer analyzer;
    EXPECT_EQ(analyzer.PreviousFromCurrentByMatch(c.domain, "192.0.2.1", c.by), c.expected) << c.domain << " " << c.by;
  }
}
