// Both relays on a slow but steady link to a real Dovecot (8,000 bytes a second, a throttled
// mobile link): every message held to rate is rated and every piece exact, however much longer
// than the hold window it takes to come, since the server never falls behind the floor of
// progress.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/clsMessageMover.h"
#include "support/Dovecot.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/SlowLink.h"
#include "support/TestEnv.h"

namespace {

using imaptest::RatedBytes;

constexpr size_t kLinkBytesPerSecond = 8000;
// Each message takes about twice the window to come over the link: a limit counted from its
// first byte gives it up.
constexpr int kWindowSeconds = 3;

// `bytes` of text in lines of 70 letters and CR LF.
std::string Lines(size_t bytes, char letter) {
  std::string out;
  while (out.size() + 72 <= bytes) out += std::string(70, letter) + "\r\n";
  return out + std::string(bytes - out.size() - 2, letter) + "\r\n";
}

std::string Received(size_t bytes) {
  std::string out;
  for (int hop = 0; out.size() < bytes; ++hop)
    out += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net; Mon, 1 Jan 2024\r\n";
  return out;
}

const std::string kWhole = "From: a@example.org\r\nTo: b@example.org\r\nSubject: slow\r\nMessage-ID: <1@example.org>\r\n\r\n" +
                           Lines(48000, 'w');
const std::string kLongHeader = Received(36000) + "From: c@example.org\r\nSubject: long header\r\n\r\n" + Lines(12000, 'h');
const std::string kSmall = "From: d@example.org\r\nSubject: small\r\n\r\nHello there\r\n";

std::string Rated(const std::string& section, const std::string& rating) {
  std::string out = section;
  out.insert(out.find("Subject: "), rating);
  return out;
}

// The data of the literal that follows the item `name` in an answer, "<none>" without one.
std::string ItemData(const std::string& answer, const std::string& name) {
  const size_t at = answer.find(name + " {");
  if (at == std::string::npos) return "<none>";
  const size_t open = at + name.size() + 2;
  const size_t close = answer.find("}\r\n", open);
  if (close == std::string::npos) return "<none>";
  return answer.substr(close + 3, std::stoul(answer.substr(open, close - open)));
}

// The value of an atom item such as RFC822.SIZE, "" without one.
std::string ItemValue(const std::string& answer, const std::string& name) {
  const size_t at = answer.find(name + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 1;
  return answer.substr(from, answer.find_first_of(" )", from) - from);
}

class SlowLink : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    clsMessageMover::SetHoldLimitSeconds(kWindowSeconds);
    for (const std::string* m : {&kWhole, &kLongHeader, &kSmall}) dovecot.AddMessage(*m);
    ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  }
  void TearDown() override { clsMessageMover::SetHoldLimitSeconds(60); }

  // An IMAP client logged in through the relay, over the link.
  std::unique_ptr<imaptest::RelaySession> Imap(int port) {
    auto s = std::make_unique<imaptest::RelaySession>(port);
    s->Greeting();
    s->Ask("L", "LOGIN " + dovecot.User() + " " + dovecot.Password());
    s->Ask("S", "SELECT INBOX");
    return s;
  }

  TestEnv env;
  testsupport::Dovecot dovecot;
};

// Whole, piece, header (its body's start asked along) and a whole message with a piece fetch
// pipelined behind it over IMAP, and RETR over POP3, each on a link of its own at once.
TEST_F(SlowLink, EveryMessageIsRatedAndEveryPieceExact) {
  const RatedBytes rating;
  testnet::SlowLink imapLink(dovecot.ImapPort(), kLinkBytesPerSecond);
  testnet::SlowLink pop3Link(dovecot.Pop3Port(), kLinkBytesPerSecond);
  const std::string whole = Rated(kWhole, rating.For(kWhole));
  const size_t bodyAt = kLongHeader.find("\r\n\r\n") + 4;
  const std::string header = kLongHeader.substr(0, bodyAt);
  const std::string ratedHeader = Rated(header, rating.For(header + kLongHeader.substr(bodyAt, 8196)));
  const std::string small = Rated(kSmall, rating.For(kSmall));

  struct Case {
    const char* name;
    std::function<std::string()> run;  // "" when all came as it should, else what did not
  };
  const auto expect = [](const std::string& what, const std::string& got, const std::string& wanted) {
    return got == wanted ? std::string() : what + ": " + std::to_string(got.size()) + " bytes, not the " +
                                               std::to_string(wanted.size()) + " expected; ";
  };
  const Case cases[] = {
      {"piece from the start",
       [&] {
         const std::string got = Imap(imapLink.Port())->Ask("P", "UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[]<0.65536>)");
         return expect("piece", ItemData(got, "BODY[]<0>"), whole) +
                expect("size", ItemValue(got, "RFC822.SIZE"), std::to_string(whole.size())) +
                expect("completion", got.substr(got.rfind("\r\nP ") + 2, 4), "P OK");
       }},
      {"whole message",
       [&] {
         const std::string got = Imap(imapLink.Port())->Ask("W", "UID FETCH 1 (BODY.PEEK[])");
         return expect("message", ItemData(got, "BODY[]"), whole);
       }},
      {"header with the body's start asked along",
       [&] {
         const std::string got = Imap(imapLink.Port())->Ask("H", "UID FETCH 2 (BODY.PEEK[HEADER])");
         return expect("header", ItemData(got, "BODY[HEADER]"), ratedHeader) +
                expect("body's start", std::to_string(got.find("BODY[TEXT]")), std::to_string(std::string::npos));
       }},
      {"whole message with a piece pipelined behind it",
       [&] {
         auto s = Imap(imapLink.Port());
         s->client.Write("a UID FETCH 1 (BODY.PEEK[])\r\nb UID FETCH 3 (BODY.PEEK[]<0.100>)\r\n");
         // The server may answer the second before the first is complete.
         const std::string both = s->ReadAnswer("b");
         return expect("message", ItemData(both, "BODY[]"), whole) +
                expect("piece", ItemData(both, "BODY[]<0>"), small.substr(0, 100)) +
                expect("first completion", std::to_string(both.find("\r\na OK") != std::string::npos), "1");
       }},
      {"RETR over POP3",
       [&] {
         pop3test::RelaySession s(pop3Link.Port());
         pop3test::ReadUntil(s.client, "\r\n");
         s.Ask("USER " + dovecot.User());
         s.Ask("PASS " + dovecot.Password());
         const std::string got = s.Ask("RETR 1", "\r\n.\r\n");
         return expect("message", got, "+OK " + std::to_string(whole.size()) + " octets\r\n" + whole + ".\r\n");
       }},
  };
  std::vector<std::string> outcomes(std::size(cases));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) clients.emplace_back([&, i] { outcomes[i] = cases[i].run(); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].name;
}

}  // namespace
