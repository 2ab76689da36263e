/*
 * Runs clsDNS, modDNSHelpers and clsDNSAnalyzer against DNS servers on loopback, so results depend
 * on no outside network. A lookup takes its servers and port from two environment variables that
 * UseServers sets, goes through the process-wide clsDNSCache and, if nothing is cached, asks over
 * UDP or TCP; its path is then read from the return code, the answers, the questions a server
 * counted and the debug log. The Resolver fixture keeps one dnsmasq for the suite and resets
 * variables, cache and log folder per test. UdpServer and ScriptedServer serve where a reply must
 * be truncated, missing, split or wrong.
 */
#include "dns/clsDNS.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/DnsServers.h"
#include "ReplyBuilder.h"
#include "TestFolders.h"
#include "dns/clsDNSAnalyzer.h"
#include "dns/clsDNSCache.h"
#include "dns/modDNSHelpers.h"

using namespace dnstest;
using testnet::FreePort;

namespace {

// Moves on by one character after a hit, so overlapping occurrences count too; an absent needle
// gives 0.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Goes by ANCOUNT, so a lookup that failed and left it at 0 gives an empty vector.
std::vector<std::string> Answers(const clsDNS& dns) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < dns.ANCOUNT; ++i) out.push_back(dns.Answer(i));
  return out;
}

// A reply to the framed query with the given address records, framed.
std::string AnswerFrame(const std::string& frame, const std::vector<std::string>& addresses) {
  // The first two bytes are the length prefix DNS uses over TCP, not part of the message.
  std::string query = frame.substr(2);
  // The id is copied so that the reply belongs to the question. 0x81 0x80 marks a response with
  // recursion desired and available and rcode 0; then come the four counts, and after the 12-byte
  // header the question is echoed.
  std::string reply = query.substr(0, 2) + "\x81\x80" + Word(1) + Word(static_cast<int>(addresses.size())) +
                      Word(0) + Word(0) + query.substr(12);
  // Each record refers back to the question's name, then has type A, class IN, 60 seconds to live
  // and four address bytes. The explicit length 4 for std::string is needed because the text
  // starts with a zero byte and would otherwise be read as empty.
  for (const auto& a : addresses) reply += kToQuestion + Word(1) + Word(1) + std::string("\0\0\0\x3c", 4) + Word(4) + a;
  return Word(static_cast<int>(reply.size())) + reply;
}

// A DNS server on UDP only, on 127.0.0.1: each datagram goes to the handler, which returns
// the datagrams to send back (none: the question stays unanswered).
class UdpServer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& query)>;
  // Port 0 lets the system choose a free port, which getsockname then reads back for Port(). A
  // failed bind is not reported here but kept for Bound(), which the tests assert. The thread
  // starts last, once socket and port are set.
  UdpServer(int port, Handler handler) : m_handler(std::move(handler)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{m_fd, POLLIN, 0};
        // Waiting 50 ms at a time lets the loop notice a stop request soon even when no datagram
        // arrives; a timeout or an error just goes round again.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        // Counted before replying, so a test that has the answer also sees its question in the
        // count.
        ++m_questions;
        // The handler runs on this thread, not the test's, and its replies go out in order to the
        // address the question came from.
        for (const auto& reply : m_handler(std::string(buf, static_cast<size_t>(n))))
          ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  // The thread has to be gone before the socket is closed, or it could poll a descriptor number
  // already given to something else.
  ~UdpServer() {
    m_thread.request_stop();
    m_thread.join();
    ::close(m_fd);
  }
  bool Bound() const { return m_bound; }
  int Port() const { return m_port; }
  int Questions() const { return m_questions; }

 private:
  Handler m_handler;
  int m_fd = -1;
  int m_port = 0;
  bool m_bound = false;
  // Atomic because the server thread adds to it while the test thread reads it.
  std::atomic<int> m_questions{0};
  // Declared last, so the members the thread uses exist before it and are destroyed after it.
  std::jthread m_thread;
};

// A reply to `query` with its flags byte 2 ORed with `flags`, the given rcode, answers and
// authority records (already in wire form).
std::string ReplyTo(const std::string& query, int flags, int rcode, const std::vector<std::string>& answers,
                    const std::string& authority = "", int authorityCount = 0) {
  // Takes the bare message of a UDP question, without a length prefix. ORing keeps the response
  // bits: flags 0x02 makes 0x83, a truncated reply, and rcode 3 makes 0x83 in the next byte, a
  // name that does not exist. authorityCount must equal the number of records in authority, since
  // the header announces it.
  std::string reply = query.substr(0, 2) + static_cast<char>(0x81 | flags) + static_cast<char>(0x80 | rcode) + Word(1) +
                      Word(static_cast<int>(answers.size())) + Word(authorityCount) + Word(0) + query.substr(12);
  for (const auto& a : answers) reply += kToQuestion + Word(1) + Word(1) + std::string("\0\0\0\x3c", 4) + Word(4) + a;
  return reply + authority;
}

}  // namespace

// m_folder and m_server live for the whole suite, m_folders for one test. The second folder gives
// each test a log of its own, without which counting log lines would mean nothing.
class Resolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    m_folder = new TestFolders();
    // Two hosts lines give multi.example.net two addresses, and --local keeps dnsmasq from passing
    // questions about example.net on, so an unknown name there gets a definite no.
    m_server = new Dnsmasq(m_folder->Root(), "192.0.2.21 multi.example.net\n192.0.2.22 multi.example.net\n",
                          {"--local=/example.net/", "--host-record=mail.example.net,192.0.2.10",
                           "--host-record=relay.example.net,198.51.100.7",
                           "--host-record=six.example.net,2001:db8::6",
                           "--host-record=dual.example.net,192.0.2.30,2001:db8::30",
                           "--cname=alias.example.net,mail.example.net",
                           "--mx-host=example.net,mx1.example.net,20", "--mx-host=example.net,mx2.example.net,10",
                           "--ptr-record=99.2.0.192.in-addr.arpa,localhost"});
  }
  static void TearDownTestSuite() {
    // The server goes first because it was set up in the folder's root.
    delete m_server;
    delete m_folder;
  }
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so a missing dnsmasq shows as this
    // message and not as failed lookups.
    ASSERT_TRUE(m_server->Ready()) << "dnsmasq did not start";
    m_folders = std::make_unique<TestFolders>();
    UseServers("127.0.0.1", m_server->Port());
    // An answer kept from an earlier test would hide whether this one reached its server.
    clsDNSCache::Shared().Clear();
  }
  // GoogleTest runs this even after a failed SetUp, so the variables do not leak into tests
  // outside the fixture.
  void TearDown() override {
    ::unsetenv("BRISKO_DNS_SERVERS");
    ::unsetenv("BRISKO_DNS_PORT");
    m_folders.reset();
  }
  // All servers in the comma-separated list share the one port. The tests call it before making
  // the clsDNS that is to use it.
  static void UseServers(const std::string& servers, int port) {
    ::setenv("BRISKO_DNS_SERVERS", servers.c_str(), 1);
    ::setenv("BRISKO_DNS_PORT", std::to_string(port).c_str(), 1);
  }
  std::string Log() const { return m_folders->Log(); }

  static inline TestFolders* m_folder = nullptr;
  static inline Dnsmasq* m_server = nullptr;
  std::unique_ptr<TestFolders> m_folders;
};

TEST_F(Resolver, AddressLookups) {
  clsDNS one;
  ASSERT_EQ(one.Lookup("mail.example.net", DNSRecordType::A), 0);
  EXPECT_EQ(Answers(one), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(one.RCODE, 0);

  clsDNS several;
  ASSERT_EQ(several.Lookup("multi.example.net", DNSRecordType::A), 0);
  auto answers = Answers(several);
  // The order of several address records is up to the server, so it is sorted away before
  // comparing.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"192.0.2.21", "192.0.2.22"}));

  clsDNS rooted;
  // The trailing dot marks a complete name and must lead to the same answer as the name without
  // it.
  ASSERT_EQ(rooted.Lookup("mail.example.net.", DNSRecordType::A), 0);
  EXPECT_EQ(Answers(rooted), std::vector<std::string>{"192.0.2.10"});

  clsDNS alias;  // the CNAME before the address is passed over
  ASSERT_EQ(alias.Lookup("alias.example.net", DNSRecordType::A), 0);
  EXPECT_EQ(Answers(alias), std::vector<std::string>{"192.0.2.10"});
  // Each of the four lookups got its answer at the first try; a retry on another server would have
  // logged a switch.
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
}

TEST_F(Resolver, ReverseAndMailExchangeLookups) {
  clsDNS ptr;
  ASSERT_EQ(ptr.Lookup("192.0.2.10", DNSRecordType::PTR), 0);
  EXPECT_EQ(Answers(ptr), std::vector<std::string>{"mail.example.net"});
  // A reverse answer is filed as name plus address, ready for the next question about this
  // address.
  EXPECT_EQ(clsDNSCache::Shared().QueryForDomain("192.0.2.10"), "mail.example.net");

  clsDNS single;  // a one-label answer is kept but not cached
  ASSERT_EQ(single.Lookup("192.0.2.99", DNSRecordType::PTR), 0);
  EXPECT_EQ(Answers(single), std::vector<std::string>{"localhost"});
  EXPECT_EQ(clsDNSCache::Shared().QueryForDomain("192.0.2.99"), "");

  clsDNS mx;
  ASSERT_EQ(mx.Lookup("example.net", DNSRecordType::MX), 0);
  // Every exchanger, by preference, and the same again from the cache.
  const std::vector<std::string> byPreference{"10 mx2.example.net", "20 mx1.example.net"};
  EXPECT_EQ(Answers(mx), byPreference);
  EXPECT_EQ(clsDNSCache::Shared().QueryForMailExchanges("example.net").size(), 2u);
  // Asked in another case to hit the same cached set; the log line shows the name as asked here.
  clsDNS cached;
  ASSERT_EQ(cached.Lookup("EXAMPLE.net", DNSRecordType::MX), 0);
  EXPECT_EQ(Answers(cached), byPreference);
  EXPECT_NE(Log().find("Using cached DNS answer EXAMPLE.net = 10 mx2.example.net"), std::string::npos);
}

// These questions are refused before anything is sent, though a server is up: 3 for an unusable
// name, 6 for a reverse question without an address. They show in the return value alone, so RCODE
// stays 0.
TEST_F(Resolver, FailuresWithoutTheNetwork) {
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("", DNSRecordType::A), 3);
  EXPECT_EQ(dns.RCodeAsString(3), "Name error");
  EXPECT_EQ(dns.Lookup("", DNSRecordType::MX), 3);
  EXPECT_EQ(dns.Lookup("mail.example.net", DNSRecordType::PTR), 6);
  EXPECT_EQ(dns.RCodeAsString(6), "Invalid IP address");
  // One character over the 63 that DNS allows in a label.
  EXPECT_EQ(dns.Lookup(std::string(64, 'a') + ".example.net", DNSRecordType::A), 3);
  EXPECT_EQ(dns.ANCOUNT, 0);
  EXPECT_EQ(dns.RCODE, 0);
  EXPECT_EQ(dns.Port(), m_server->Port());
}

// Return code 8 covers both a name that does not exist and one without the record asked for. A
// definite no must not be tried on another server, hence the log count of 0.
TEST_F(Resolver, NameErrorEndsAfterOneAttempt) {
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("nowhere.example.net", DNSRecordType::A), 8);
  EXPECT_EQ(dns.RCODE, 8);
  EXPECT_EQ(dns.RCodeAsString(8), "Non existant domain");
  clsDNS noData;  // the name exists but has no mail exchanger
  EXPECT_EQ(noData.Lookup("mail.example.net", DNSRecordType::MX), 8);
  EXPECT_EQ(noData.RCODE, 8);
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
}

TEST_F(Resolver, CacheAnswersTheSecondLookup) {
  clsDNS first;
  ASSERT_EQ(first.Lookup("Mail.Example.NET", DNSRecordType::A), 0);
  UseServers("127.0.0.1", FreePort());  // no server any more
  clsDNS second;
  ASSERT_EQ(second.Lookup("mail.example.net", DNSRecordType::A), 0);
  EXPECT_EQ(second.ANCOUNT, 1);
  EXPECT_EQ(second.Answer(0), "192.0.2.10");
  EXPECT_NE(Log().find("Using cached DNS answer mail.example.net = 192.0.2.10"), std::string::npos);
  // The address answered for the name also answers the reverse question.
  clsDNS reverse;
  ASSERT_EQ(reverse.Lookup("192.0.2.10", DNSRecordType::PTR), 0);
  // The cached entry keeps the spelling of the first question, so the reverse answer is the name
  // as typed there.
  EXPECT_EQ(reverse.Answer(0), "Mail.Example.NET");
}

// Nothing listens, so all four attempts fail, and each failure moves one server on, the last
// included: from 1 to 2, 3, 1 and then 2, which stays current.
TEST_F(Resolver, RefusedConnectionsSwitchServers) {
  UseServers("127.0.0.1,127.0.0.2,127.0.0.3", FreePort());
  clsDNS dns;
  EXPECT_EQ(dns.Lookup("mail.example.net", DNSRecordType::A), 7);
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
    // The first and fourth lines are the same text. Starting one past the last hit makes the loop
    // need a second occurrence, and so checks the order as well.
    at += 1;
  }
  EXPECT_EQ(Count(log, "Switching DNS server"), 4u);
}

TEST_F(Resolver, ReplyInPiecesParsesWhole) {
  ScriptedServer split([](platform::TcpSocket& socket, const std::string& frame) {
    std::string reply = AnswerFrame(frame, {IPv4(192, 0, 2, 31), IPv4(192, 0, 2, 32)});
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{30}}) {
      // Cuts at 1, 7 and 30 give pieces of 1, 6 and 23 bytes and the rest. The first splits the
      // two-byte length itself, the second falls inside the header and the third inside the long
      // name, so the reader must keep collecting until the announced length is there.
      size_t next = at == 30 ? reply.size() : (at == 0 ? 1 : at == 1 ? 7 : 30);
      socket.Write(reply.substr(at, next - at));
      // The pause lets each piece arrive by itself; written back to back they could be read as
      // one.
      platform::SleepMs(40);
    }
  });
  // Nothing is set up for UDP on this port, so the question reaches the server over TCP.
  UseServers("127.0.0.1", split.Port());
  clsDNS dns;
  // 248 characters: near the longest name there is, and a message of more than 255 bytes.
  const std::string longName = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                               std::string(60, 'd') + ".test";
  ASSERT_EQ(dns.Lookup(longName, DNSRecordType::A), 0);
  EXPECT_EQ(Answers(dns), (std::vector<std::string>{"192.0.2.31", "192.0.2.32"}));
  // The query frame: two length bytes, then a message of more than 255 bytes.
  ASSERT_EQ(split.Frames().size(), 1u);
  const std::string frame = split.Frames()[0];
  // The name takes 250 bytes on the wire, so with a 12-byte header and 4 bytes of type and class
  // the message has at least 266, or 1 * 256 + 10. The high byte comes first.
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 1);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]) * 256u + static_cast<uint8_t>(frame[1]), frame.size() - 2);
}

TEST_F(Resolver, StalledServerTimesOut) {
  // Takes the question and writes nothing back, so each attempt has to end by its own time limit.
  ScriptedServer stall([](platform::TcpSocket&, const std::string&) {});
  UseServers("127.0.0.1", stall.Port());
  clsDNS dns;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dns.Lookup("mail.example.net", DNSRecordType::A), 9);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(dns.RCodeAsString(9), "Query timeout");
  EXPECT_EQ(stall.Frames().size(), 4u);
  // Four attempts of 300 ticks each: short of a fifth attempt, or of longer waits.
  EXPECT_GE(seconds, 19.0);
  EXPECT_LE(seconds, 36.0);
}

TEST_F(Resolver, OneCallAddressLookup) {
  const std::string first = modDNSHelpers::LookupIPAddressFromDomain("multi.example.net");
  EXPECT_TRUE(first == "192.0.2.21" || first == "192.0.2.22") << first;
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain("nowhere.example.net"), "");
  UseServers("127.0.0.1", FreePort());
  // An empty name ends without a question: no server listens now, and an attempt would have logged
  // a switch.
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain(""), "");
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);

  // This server gives one address for whatever is asked. The reply is well formed, but the helper
  // returns an empty string for this address, so a mistyped name does not seem to have a host.
  ScriptedServer substitute([](platform::TcpSocket& socket, const std::string& frame) {
    socket.Write(AnswerFrame(frame, {IPv4(208, 67, 216, 132)}));
  });
  UseServers("127.0.0.1", substitute.Port());
  EXPECT_EQ(modDNSHelpers::LookupIPAddressFromDomain("typo.example.net"), "");
}

// A host is reached at its IPv4 address, else at its IPv6 one; the DNS saying it has neither
// is told from a DNS that gives no answer.
TEST_F(Resolver, HostAddressesFallBackToIPv6) {
  clsDNS six;
  ASSERT_EQ(six.Lookup("six.example.net", DNSRecordType::AAAA), 0);
  EXPECT_EQ(Answers(six), std::vector<std::string>{"2001:db8::6"});
  clsDNS none;
  // relay.example.net has an IPv4 address alone, so the name exists and the no concerns just this
  // record type.
  EXPECT_EQ(none.Lookup("relay.example.net", DNSRecordType::AAAA), 8);
  EXPECT_TRUE(none.AnsweredNo());

  const struct {
    const char* host;
    const char* address;
    bool answeredNo;
  } cases[] = {{"dual.example.net", "192.0.2.30", false},
               {"six.example.net", "2001:db8::6", false},
               {"relay.example.net", "198.51.100.7", false},
               {"nowhere.example.net", "", true},
               {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Starts as the opposite of what is expected, so the check fails if the helper leaves the flag
    // untouched.
    bool answeredNo = !c.answeredNo;
    EXPECT_EQ(modDNSHelpers::LookupHostAddress(c.host, &answeredNo), c.address);
    EXPECT_EQ(answeredNo, c.answeredNo);
  }
  // No answer at all (a server failure, nothing listening) is not a no.
  ScriptedServer failing([](platform::TcpSocket& socket, const std::string& frame) {
    // The question is turned into its own reply: prefix off, byte 2 marked as a response, rcode 2
    // in byte 3, new prefix on. The counts stay as the question had them.
    std::string reply = frame.substr(2);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x82);  // SERVFAIL
    socket.Write(Word(static_cast<int>(reply.size())) + reply);
  });
  for (const int port : {failing.Port(), FreePort()}) {
    SCOPED_TRACE(port);
    // The cases above left answers for six.example.net in the cache, which would be given without
    // asking the failing server.
    clsDNSCache::Shared().Clear();
    UseServers("127.0.0.1", port);
    bool answeredNo = true;
    EXPECT_EQ(modDNSHelpers::LookupHostAddress("six.example.net", &answeredNo), "");
    EXPECT_FALSE(answeredNo);
  }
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
  // A name that does not resolve, like the empty one below, counts as no match.
  EXPECT_FALSE(unknown.PreviousFromCurrentByMatch("other.org", "192.0.2.10", "nowhere.example.net"));
  clsDNSAnalyzer empty;
  EXPECT_FALSE(empty.PreviousFromCurrentByMatch("other.org", "192.0.2.10", ""));

  UseServers("127.0.0.1", FreePort());  // the provider test needs no server
  // Here the third argument must be the whole name l-daemon, in any case, and the domain must fit
  // as well; either half alone is refused.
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

TEST_F(Resolver, UdpFirstAndTcpForTruncatedAnswers) {
  // UDP answers alone: a stranger's datagram (another id) is passed over.
  UdpServer udp(0, [](const std::string& q) {
    std::string stranger = ReplyTo(q, 0, 0, {IPv4(203, 0, 113, 9)});
    stranger[0] = static_cast<char>(stranger[0] ^ 0x5A);
    return std::vector<std::string>{stranger, ReplyTo(q, 0, 0, {IPv4(192, 0, 2, 41)})};
  });
  ASSERT_TRUE(udp.Bound());
  UseServers("127.0.0.1", udp.Port());
  clsDNS dns;
  ASSERT_EQ(dns.Lookup("udp.example.test", DNSRecordType::A), 0);
  EXPECT_EQ(Answers(dns), std::vector<std::string>{"192.0.2.41"});

  // A truncated UDP answer is asked again over TCP on the same server and port.
  ScriptedServer tcp([](platform::TcpSocket& socket, const std::string& frame) {
    socket.Write(AnswerFrame(frame, {IPv4(192, 0, 2, 51), IPv4(192, 0, 2, 52)}));
  });
  // UDP and TCP ports are numbered apart, so this server can take the number the TCP one has,
  // unless something else holds it, which Bound() tells. 0x02 sets the truncation bit.
  UdpServer truncating(tcp.Port(), [](const std::string& q) { return std::vector<std::string>{ReplyTo(q, 0x02, 0, {})}; });
  ASSERT_TRUE(truncating.Bound());
  UseServers("127.0.0.1", tcp.Port());
  clsDNS big;
  ASSERT_EQ(big.Lookup("big.example.test", DNSRecordType::A), 0);
  EXPECT_EQ(Answers(big), (std::vector<std::string>{"192.0.2.51", "192.0.2.52"}));
  // One question each: the move to TCP follows directly, without asking over UDP again.
  EXPECT_EQ(truncating.Questions(), 1);
  EXPECT_EQ(tcp.Frames().size(), 1u);
}

TEST_F(Resolver, NegativeAnswersAreCachedForTheirTime) {
  clsDNS first;
  EXPECT_EQ(first.Lookup("nowhere.example.net", DNSRecordType::A), 8);
  UseServers("127.0.0.1", FreePort());  // no server any more
  clsDNS second;
  EXPECT_EQ(second.Lookup("Nowhere.Example.net", DNSRecordType::A), 8);
  EXPECT_EQ(second.RCODE, 8);
  EXPECT_EQ(second.ANCOUNT, 0);
  EXPECT_NE(Log().find("Using cached DNS answer Nowhere.Example.net = none"), std::string::npos);
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
  clsDNS otherType;  // another question about the name is asked
  // With no server left the MX question fails with 7, which proves that the no for A was not
  // reused for it.
  EXPECT_EQ(otherType.Lookup("nowhere.example.net", DNSRecordType::MX), 7);

  // An answer with an SOA record is kept for the lesser of its time to live and the minimum.
  const std::string soa = Name("example.test") + Word(6) + Word(1) + std::string("\0\0\x0e\x10", 4);
  // After the two names come five 32-bit numbers, the last being the minimum, 0x1e or 30. The
  // record itself lives 0x0e10, or 3600 seconds, so the lesser is 30 and the entry is gone at 31.
  // The explicit length 20 keeps the zero bytes.
  const std::string soaData = Name("ns.example.test") + Name("admin.example.test") +
                              std::string("\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0\x1e", 20);
  // Captures the record texts by reference; they are declared earlier, so they outlive the server
  // thread that reads them.
  UdpServer withSoa(0, [&](const std::string& q) {
    return std::vector<std::string>{ReplyTo(q, 0, 3, {}, soa + Word(static_cast<int>(soaData.size())) + soaData, 1)};
  });
  UseServers("127.0.0.1", withSoa.Port());
  clsDNS named;
  EXPECT_EQ(named.Lookup("gone.example.test", DNSRecordType::A), 8);
  EXPECT_TRUE(clsDNSCache::Shared().IsNegative(DNSRecordType::A, "gone.example.test"));
  clsDNSCache::Shared().ClockForTests(std::chrono::seconds(31));
  EXPECT_FALSE(clsDNSCache::Shared().IsNegative(DNSRecordType::A, "gone.example.test"));
  EXPECT_TRUE(clsDNSCache::Shared().IsNegative(DNSRecordType::A, "nowhere.example.net"));  // 5 minutes without an SOA
  clsDNSCache::Shared().ClockForTests(std::chrono::seconds(301));
  EXPECT_FALSE(clsDNSCache::Shared().IsNegative(DNSRecordType::A, "nowhere.example.net"));
  // The clock belongs to the shared cache, so it is put back before other tests use it.
  clsDNSCache::Shared().ClockForTests({});
  EXPECT_EQ(withSoa.Questions(), 1);
}

TEST_F(Resolver, ABudgetBoundsTheLookupsOfOneRating) {
  UdpServer silent(0, [](const std::string&) { return std::vector<std::string>{}; });
  UseServers("127.0.0.1,127.0.0.2,127.0.0.3", silent.Port());
  const auto start = std::chrono::steady_clock::now();
  {
    // In force until the end of this block, for lookups that are not handed it. Half a second is
    // far less than one attempt's five, so it is the budget that ends the first lookup.
    clsDNS::Budget budget(0.5);
    clsDNS first;
    EXPECT_EQ(first.Lookup("slow.example.test", DNSRecordType::A), 9);
    clsDNS second;
    EXPECT_EQ(second.Lookup("next.example.test", DNSRecordType::A), 9);  // at once: the budget is spent
    EXPECT_TRUE(clsDNS::BudgetSpent());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 0.45);
  EXPECT_LE(seconds, 4.0);  // short of one attempt's own five seconds
  EXPECT_FALSE(clsDNS::BudgetSpent());  // the scope ended
  // One question from two lookups: the first did not try again and the second sent nothing.
  EXPECT_EQ(silent.Questions(), 1);
  EXPECT_NE(Log().find("DNS time of this rating spent, no answer for next.example.test"), std::string::npos);
  // Running out of budget is not held against the server, so there is no switch even though three
  // are listed.
  EXPECT_EQ(Count(Log(), "Switching DNS server"), 0u);
}
