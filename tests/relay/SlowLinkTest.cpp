// Both relays on a slow but steady link to a real Dovecot (8,000 bytes a second, a throttled
// mobile link): every message held to rate is rated and every piece exact, however much longer
// than the hold window it takes to come, since the server never falls behind the floor of
// progress; and real clients at their own time-outs get every message of a mailbox, rated.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/modAccounts.h"
#include "platform/Folders.h"
#include "relay/clsMessageMover.h"
#include "relay/clsServerSocket.h"
#include "support/RelayClocks.h"
#include "support/Dovecot.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/SlowLink.h"
#include "support/TempFolder.h"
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
    relaytest::SetWindow(kWindowSeconds);
    for (const std::string* m : {&kWhole, &kLongHeader, &kSmall}) dovecot.AddMessage(*m);
    ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  }
  void TearDown() override { relaytest::SetWindow(60); }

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
         // While the relay holds the message its status line is drawn out with leading zeros.
         const pop3test::DrawnStatus status = pop3test::ReadStatus(got);
         return expect("message", status.line + got.substr(status.size),
                       "+OK " + std::to_string(whole.size()) + " octets\r\n" + whole + ".\r\n");
       }},
  };
  std::vector<std::string> outcomes(std::size(cases));
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) clients.emplace_back([&, i] { outcomes[i] = cases[i].run(); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].name;
}

// What a client saved of a message, its line ends made CR LF (a maildir may keep bare LF),
// without the field that mbsync adds to find a message again (X-TUID).
std::string Saved(const std::filesystem::path& file) {
  std::string raw = platform::ReadFile(file).value_or("");
  const size_t tuid = raw.starts_with("X-TUID: ") ? 0 : raw.find("\nX-TUID: ");
  if (tuid != std::string::npos) {
    const size_t from = tuid == 0 ? 0 : tuid + 1;
    raw.erase(from, raw.find('\n', from) + 1 - from);
  }
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  return out;
}

// A mailbox of small messages and one of some 990 KB (more than two minutes at 8,000 bytes a
// second), fetched over links of that speed by real clients at their own time-outs: mbsync over
// IMAP (20 s without a byte), curl over POP3 (120 s for a server's answer) and Python's poplib with
// the 120 s a user sets. The relay holds each message to rate until it has come: each client hears
// from it meanwhile, gets every message, and gets it rated, as the link never falls under the
// floor. Each client runs on a link of its own at once.
TEST(SlowLinkClients, RealClientsAtTheirOwnTimeOutsGetEveryMessageRated) {
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  const RatedBytes rating;
  std::vector<std::string> messages;
  for (int n = 1; n <= 4; ++n)
    messages.push_back("Received: from relay" + std::to_string(n) + ".example.org by mx.example.net\r\nFrom: a@example.org\r\n"
                       "To: b@example.org\r\nSubject: small " + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                       "@example.org>\r\n\r\n" + Lines(1500 * n, 's'));
  messages.push_back("Received: from relay.example.org by mx.example.net\r\nFrom: c@example.org\r\nTo: b@example.org\r\n"
                     "Subject: large\r\nMessage-ID: <large@example.org>\r\n\r\n" + Lines(989000, 'l'));
  testsupport::Dovecot dovecot;
  for (const std::string& m : messages) dovecot.AddMessage(m);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  testnet::SlowLink imapLink(dovecot.ImapPort(), kLinkBytesPerSecond);
  testnet::SlowLink curlLink(dovecot.Pop3Port(), kLinkBytesPerSecond), poplibLink(dovecot.Pop3Port(), kLinkBytesPerSecond);
  // A listener of its own for each link.
  const auto listen = [](modAccounts::AccountType type, int port) {
    auto listener = pop3test::StartListener(type, "127.0.0.1", port);
    EXPECT_TRUE(listener->IsListening());
    return listener;
  };
  auto mbsyncRelay = listen(modAccounts::AccountType::Imap, imapLink.Port());
  auto curlRelay = listen(modAccounts::AccountType::Pop3, curlLink.Port());
  auto poplibRelay = listen(modAccounts::AccountType::Pop3, poplibLink.Port());
  TempFolder folder("brisko-clients");
  const std::filesystem::path root = folder.Path();
  const std::string credentials = dovecot.User() + ":" + dovecot.Password();
  const auto port = [](const std::unique_ptr<clsServerSocket>& relay) { return std::to_string(relay->ListeningPort()); };

  struct Client {
    const char* name;
    std::string command;            // ends by printing "exit <status>"
    std::function<std::filesystem::path(size_t)> file;  // where it saved message i
  };
  std::filesystem::create_directories(root / "mbsync" / "INBOX");
  const std::filesystem::path config = root / "mbsyncrc";
  {
    std::ofstream out(config);
    out << "IMAPAccount relay\nHost 127.0.0.1\nPort " << port(mbsyncRelay) << "\nUser " << dovecot.User() << "\nPass "
        << dovecot.Password() << "\nSSLType None\nAuthMechs LOGIN\n\nIMAPStore far\nAccount relay\n\n"
        << "MaildirStore near\nPath " << (root / "mbsync").string() << "/\nInbox " << (root / "mbsync" / "INBOX").string()
        << "\n\nChannel inbox\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n";
  }
  std::string curl;
  for (size_t i = 1; i <= messages.size(); ++i)
    curl += "curl -sS -u " + credentials + " pop3://127.0.0.1:" + port(curlRelay) + "/" + std::to_string(i) + " -o " +
            (root / ("curl-" + std::to_string(i))).string() + " && ";
  const std::string poplib =
      "import poplib, sys\n"
      "poplib._MAXLINE = 1 << 20\n"
      "c = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=120)\n"
      "c.user(sys.argv[2]); c.pass_(sys.argv[3])\n"
      "for n in range(1, len(c.list()[1]) + 1):\n"
      "    open(sys.argv[4] + str(n), 'wb').write(b'\\r\\n'.join(c.retr(n)[1]) + b'\\r\\n')\n"
      "c.quit()\n";
  {
    std::ofstream out(root / "fetch_pop3.py");
    out << poplib;
  }
  const Client clients[] = {
      {"mbsync", "mbsync -q -c " + config.string() + " -a 2>&1; echo exit $?",
       [&](size_t) { return std::filesystem::path(); }},
      {"curl", curl + "true 2>&1; echo exit $?", [&](size_t i) { return root / ("curl-" + std::to_string(i + 1)); }},
      {"poplib", "python3 " + (root / "fetch_pop3.py").string() + " " + port(poplibRelay) + " " + dovecot.User() + " " +
                     dovecot.Password() + " " + (root / "poplib-").string() + " 2>&1; echo exit $?",
       [&](size_t i) { return root / ("poplib-" + std::to_string(i + 1)); }},
  };
  std::vector<std::string> outputs(std::size(clients));
  {
    std::vector<std::jthread> runs;
    for (size_t c = 0; c < std::size(clients); ++c)
      runs.emplace_back([&, c] { outputs[c] = testsupport::RunCommand(clients[c].command); });
  }
  // mbsync names its files itself: they are found by the Message-ID each holds.
  std::vector<std::filesystem::path> synced;
  for (const char* sub : {"new", "cur"})
    if (std::filesystem::exists(root / "mbsync" / "INBOX" / sub))
      for (const auto& entry : std::filesystem::directory_iterator(root / "mbsync" / "INBOX" / sub)) synced.push_back(entry.path());
  for (size_t c = 0; c < std::size(clients); ++c) {
    SCOPED_TRACE(clients[c].name);
    EXPECT_TRUE(outputs[c].ends_with("exit 0\n")) << outputs[c];
    for (const std::string& m : messages) {
      const std::string id = m.substr(m.find("Message-ID: "), m.find("\r\n", m.find("Message-ID: ")) - m.find("Message-ID: "));
      std::filesystem::path file;
      if (c == 0) {
        const auto it = std::find_if(synced.begin(), synced.end(), [&](const auto& f) { return Saved(f).find(id) != std::string::npos; });
        if (it != synced.end()) file = *it;
      } else {
        file = clients[c].file(static_cast<size_t>(&m - messages.data()));
      }
      const std::string got = file.empty() ? "" : Saved(file);
      EXPECT_TRUE(got == Rated(m, rating.For(m))) << id << ": " << got.size() << " bytes, not the " << m.size() + 120 << " rated";
    }
  }
}

}  // namespace
