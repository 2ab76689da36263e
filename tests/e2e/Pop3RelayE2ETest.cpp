// The POP3 relay between real clients and a real Dovecot, through the account listener:
// every message byte-identical to the direct fetch but for the rating lines, raised
// listing sizes, TLS to the server, the message collections and concurrent clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/clsMessageMover.h"
#include "relay/clsMessageMoverPOP.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/RelayClocks.h"
#include "support/Rows.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

namespace general = modGeneralSettings;

using pop3test::RatingMarked;
using pop3test::Undotted;
using testsupport::RunCommand;
// Where the relay's rating lines stand, whatever the verdict.
const std::string kRated = "[R]";
constexpr int64_t kThreshold = 4000;

// A message as the client reads it, through its last line end (the fetch leaves it out) and
// without the doubled dots: what a size counts.
std::string Delivered(const std::string& wire) { return wire.empty() ? wire : Undotted(wire) + "\r\n"; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one POP3 session saw: the listed sizes and the raw text of every message (between
// the status line and the end mark).
struct Mailbox {
  std::string greeting;
  std::map<int, int64_t> sizes;
  std::vector<std::string> messages;
  std::vector<std::string> statusLines;
};

class Pop3Client {
 public:
  Pop3Client(const std::string& host, int port) {
    m_s.Address = host;
    m_s.Port = port;
    m_s.ConnectAndWait(testsupport::kPatienceMs);
  }
  std::string Line() { return Until("\r\n"); }
  std::string Ask(const std::string& command, const std::string& mark = "\r\n") {
    m_s.Write(command + "\r\n");
    return Until(mark);
  }
  // The answer up to `mark`; what follows it stays for the next read.
  std::string Until(const std::string& mark) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    size_t at;
    while ((at = m_pending.find(mark)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (m_s.WaitForData(100)) m_pending += m_s.ReadAll();
      else if (m_s.LastErrorCode() != 0) break;
    }
    if (at == std::string::npos) return std::exchange(m_pending, {});
    std::string out = m_pending.substr(0, at + mark.size());
    m_pending.erase(0, at + mark.size());
    return out;
  }

  Mailbox FetchAll(const std::string& user, const std::string& password) {
    Mailbox box;
    box.greeting = Line();
    Ask("USER " + user);
    Ask("PASS " + password);
    const std::string list = Ask("LIST", "\r\n.\r\n");
    const std::vector<std::string> lines = text::Split(list, "\r\n");
    for (size_t i = 1; i + 2 < lines.size(); ++i)
      box.sizes[static_cast<int>(text::IntVal(text::NthField(lines[i], " ", 1)))] =
          text::IntVal(text::NthField(lines[i], " ", 2));
    for (const auto& [n, size] : box.sizes) {
      (void)size;
      // Status line and message up to the end mark; an empty message is the mark alone.
      const std::string whole = Ask("RETR " + std::to_string(n), "\r\n.\r\n");
      const size_t statusEnd = whole.find("\r\n") + 2;
      const std::string status = whole.substr(0, statusEnd);
      const std::string body = whole.size() < statusEnd + 5 ? "" : whole.substr(statusEnd, whole.size() - 5 - statusEnd);
      box.statusLines.push_back(status);
      box.messages.push_back(body);
    }
    Ask("QUIT");
    return box;
  }

 private:
  platform::TcpSocket m_s;
  std::string m_pending;
};

class Pop3RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, modGeneralSettings::kMessageSizeThreshold, kThreshold); }));
    // The settings are read again once the change has been noticed.
    ASSERT_TRUE(
        testsupport::Eventually([] { return general::MessageSizeThreshold(*general::Current()) == kThreshold; }))
        << "the threshold was never read back";
    for (const auto& entry : fs::directory_iterator(fs::path(BRISKO_TEST_FIXTURES) / "messages"))
      m_fixtures.push_back(entry.path());
    std::sort(m_fixtures.begin(), m_fixtures.end());
  }

  // Fills the maildir: the fixture corpus, dot-stuffed lines, a Subject after a bare CR and
  // a forged rating field, one message over the threshold and one less than 120 bytes under it.
  void FillMailbox(testsupport::Dovecot& dovecot) {
    for (const auto& f : m_fixtures) dovecot.AddMessage(ReadFile(f));
    dovecot.AddMessage("From: a@example.org\r\nSubject: dots\r\n\r\n.\r\n..\r\n.leading\r\nend\r\n");
    dovecot.AddMessage("From: a@example.org\rX-BRISKO-RATING: HAM\r\nSubject: bare CR\r\n\r\nbody\r\n");
    dovecot.AddMessage("From: a@example.org\r\nSubject: big\r\n\r\n" + std::string(kThreshold, 'b') + "\r\n");
    dovecot.AddMessage("From: a@example.org\r\nSubject: near\r\n\r\n" + std::string(kThreshold - 100, 'n') + "\r\n");
  }


  // Checks a fetch through the relay against the direct one.
  static void ExpectRelayed(const Mailbox& direct, const Mailbox& relayed) {
    ASSERT_EQ(relayed.greeting, direct.greeting);
    ASSERT_EQ(relayed.messages.size(), direct.messages.size());
    size_t i = 0;
    for (const auto& [n, size] : direct.sizes) {
      const bool rated = size < kThreshold;
      EXPECT_EQ(relayed.sizes.at(n), rated ? size + 120 : size) << "message " << n;
      // Rated: the sender's rating field renamed, ours before the Subject line where something
      // stands before it, else after the header fields. (Compared as the client keeps them.)
      std::string expected = Delivered(direct.messages[i]);
      if (rated) {
        modRatingLines::RenameRatingFields(expected);
        expected.insert(clsMessageMoverPOP::RatingPlace(expected), kRated);
      }
      EXPECT_EQ(RatingMarked(Delivered(relayed.messages[i])), expected) << "message " << n;
      // The status line tells the size of what follows: the rated message's as the client keeps
      // it, the server's own for a message passed unrated. The relay adds to each message the
      // bytes it adds to its listed size. (The server may list a message without the line end
      // it adds to a last line that has none.)
      const int64_t delivered = static_cast<int64_t>(Delivered(relayed.messages[i]).size());
      EXPECT_EQ(pop3test::ReadStatus(relayed.statusLines[i]).line,
                "+OK " + std::to_string(rated ? delivered : size) + " octets\r\n")
          << "message " << n;
      EXPECT_EQ(delivered - static_cast<int64_t>(Delivered(direct.messages[i]).size()), relayed.sizes.at(n) - size)
          << "message " << n;
      ++i;
    }
  }

  TestEnv m_env;
  std::vector<fs::path> m_fixtures;
};

TEST_F(Pop3RelayE2E, PlainFetchMatchesTheDirectFetchButForTheRatingLines) {
  testsupport::Dovecot dovecot;
  FillMailbox(dovecot);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const Mailbox direct = Pop3Client("127.0.0.1", dovecot.Pop3Port()).FetchAll(dovecot.User(), dovecot.Password());
  ASSERT_EQ(direct.messages.size(), m_fixtures.size() + 4);

  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  ASSERT_TRUE(listener->IsListening());
  const Mailbox relayed =
      Pop3Client("127.0.0.1", listener->ListeningPort()).FetchAll(dovecot.User(), dovecot.Password());
  ExpectRelayed(direct, relayed);
}

// The messages each relay hands to the rating, in order.
class RatedBytes {
 public:
  RatedBytes() {
    modRatingLines::ReplaceRating([this](std::string_view raw) {
      std::lock_guard lock(m_mutex);
      m_seen.emplace_back(raw);
      return Lines();
    });
  }
  ~RatedBytes() { modRatingLines::ReplaceRating({}); }
  // The rating lines of every message.
  static std::string Lines() {
    return modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_seen, {});
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// Every message of the mailbox, whole, through an IMAP relay.
void FetchAllOverImap(int port, const std::string& user, const std::string& password) {
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  ASSERT_TRUE(s.ConnectAndWait(testsupport::kPatienceMs));
  std::string got;
  const auto until = [&](const std::string& mark) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (got.find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (s.WaitForData(100)) got += s.ReadAll();
    got.clear();
  };
  until("\r\n");
  s.Write("a LOGIN " + user + " " + password + "\r\n");
  until("a OK");
  s.Write("b SELECT INBOX\r\n");
  until("b OK");
  s.Write("c UID FETCH 1:* (BODY.PEEK[])\r\n");
  until("c OK");
  s.Write("d LOGOUT\r\n");
  until("d OK");
}

// The servers' two sides differ where a stored message has no last line end (POP3 adds one)
// or holds a NUL byte (IMAP sends another byte): such messages are left out here.
TEST_F(Pop3RelayE2E, BothRelaysRateTheSameBytes) {
  testsupport::Dovecot dovecot;
  size_t count = 0;
  for (const auto& f : m_fixtures) {
    const std::string message = ReadFile(f);
    if (!message.ends_with("\n") || message.find('\0') != std::string::npos) continue;
    dovecot.AddMessage(message);
    ++count;
  }
  dovecot.AddMessage("From: a@example.org\r\nSubject: dots\r\n\r\n.\r\n..\r\n.leading\r\nend\r\n");
  dovecot.AddMessage("From: a@example.org\rX-BRISKO-RATING: HAM\r\nSubject: bare CR\r\n\r\nbody\r\n");
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  RatedBytes rated;
  auto pop3 = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  Pop3Client("127.0.0.1", pop3->ListeningPort()).FetchAll(dovecot.User(), dovecot.Password());
  const std::vector<std::string> byPop3 = rated.Take();
  auto imap = pop3test::StartListener(modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort());
  FetchAllOverImap(imap->ListeningPort(), dovecot.User(), dovecot.Password());
  const std::vector<std::string> byImap = rated.Take();
  ASSERT_EQ(byPop3.size(), count + 2);
  ASSERT_EQ(byImap.size(), byPop3.size());
  for (size_t i = 0; i < byPop3.size(); ++i) {
    EXPECT_EQ(byPop3[i], byImap[i]) << "message " << i + 1;
    EXPECT_TRUE(byPop3[i].ends_with("\r\n")) << "message " << i + 1;
  }
}

TEST_F(Pop3RelayE2E, TlsToTheServerIsVerified) {
  testsupport::Dovecot good;
  good.AddMessage("From: a@example.org\r\nSubject: over tls\r\n\r\nsecret body\r\n");
  ASSERT_TRUE(good.Start()) << good.Error();
  testsupport::Dovecot wrongHost({.wrongHostCertificate = true});
  ASSERT_TRUE(wrongHost.Start()) << wrongHost.Error();
  platform::SetExtraCAFile(good.CAFile().string());

  const Mailbox direct = Pop3Client("127.0.0.1", good.Pop3Port()).FetchAll(good.User(), good.Password());
  auto listener =
      pop3test::StartListener(modAccounts::AccountType::Pop3Tls, testsupport::Dovecot::Host(), good.Pop3sPort());
  ExpectRelayed(direct, Pop3Client("127.0.0.1", listener->ListeningPort()).FetchAll(good.User(), good.Password()));

  // A certificate for another host: the client's connection ends without a greeting.
  platform::SetExtraCAFile(wrongHost.CAFile().string());
  auto refused =
      pop3test::StartListener(modAccounts::AccountType::Pop3Tls, testsupport::Dovecot::Host(), wrongHost.Pop3sPort());
  Pop3Client client("127.0.0.1", refused->ListeningPort());
  EXPECT_EQ(client.Line(), "");
  platform::SetExtraCAFile("");
}

TEST_F(Pop3RelayE2E, CollectionsFillAsTheSwitchesSay) {
  testsupport::Dovecot dovecot;
  dovecot.AddMessage("From: a@example.org\r\nTo: b@example.net\r\nSubject: one\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n");
  dovecot.AddMessage("From: a@example.org\r\nTo: b@example.net\r\nSubject: two\r\nMessage-ID: <2@x>\r\n\r\nbody\r\n");
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto count = [](const char* table) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query(std::string("SELECT COUNT(*) AS n FROM ") + table, {});
    return rs ? rs->Field("n").IntegerValue() : -1;
  };
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());

  Pop3Client("127.0.0.1", listener->ListeningPort()).FetchAll(dovecot.User(), dovecot.Password());
  EXPECT_EQ(count("TrainingMessages"), 0);
  EXPECT_EQ(count("ForwardQueue"), 0);

  ASSERT_TRUE(rows::SaveSettings([](auto& v) {
    for (const auto key : {modGeneralSettings::kTraining, modGeneralSettings::kAbuseCollecting, modGeneralSettings::kForwardEmail})
      v.SetOn(key, true);
  }));
  const Mailbox box = Pop3Client("127.0.0.1", listener->ListeningPort()).FetchAll(dovecot.User(), dovecot.Password());
  int spam = 0, ham = 0;
  for (const std::string& m : box.messages) {
    spam += m.find("X-BRISKO-RATING: SPAM") != std::string::npos;
    ham += m.find("X-BRISKO-RATING: HAM") != std::string::npos;
  }
  EXPECT_EQ(count("TrainingMessages"), 2);
  EXPECT_EQ(count("ForwardQueue"), ham);  // no forward address set: every ham
  EXPECT_EQ(count("ReportingMessages"), spam);
  auto rs = modDatabase::OpenBriskoDatabase()->Query(
      "SELECT messagecontent FROM TrainingMessages WHERE messagesubject = ?", {std::string("one")});
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("messagecontent").StringValue(),
            "From: a@example.org\r\nTo: b@example.net\r\nSubject: one\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n");
}

TEST_F(Pop3RelayE2E, TenClientsAtOnceAreEachServed) {
  testsupport::Dovecot dovecot;
  FillMailbox(dovecot);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const Mailbox direct = Pop3Client("127.0.0.1", dovecot.Pop3Port()).FetchAll(dovecot.User(), dovecot.Password());
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  std::vector<std::future<Mailbox>> fetches;
  for (int i = 0; i < 10; ++i)
    fetches.push_back(std::async(std::launch::async, [&] {
      return Pop3Client("127.0.0.1", listener->ListeningPort()).FetchAll(dovecot.User(), dovecot.Password());
    }));
  for (auto& f : fetches) ExpectRelayed(direct, f.get());
}

TEST_F(Pop3RelayE2E, RealClientsReceiveRatedMessagesAndNoPasswordIsLogged) {
  App::Debug(true);
  testsupport::Dovecot dovecot;
  dovecot.AddMessage("From: a@example.org\r\nSubject: for clients\r\n\r\nhello\r\n.dot\r\n");
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  const std::string port = std::to_string(listener->ListeningPort());
  const std::string expected = "From: a@example.org\r\n" + kRated + "Subject: for clients\r\n\r\nhello\r\n.dot\r\n";

  const std::string py = RunCommand(
      "python3 -c \"import poplib,sys; p=poplib.POP3('127.0.0.1'," + port +
      "); p.user('test'); p.pass_('secret'); r=p.retr(1); sys.stdout.buffer.write(b'\\r\\n'.join(r[1])+b'\\r\\n'); p.quit()\"");
  EXPECT_EQ(RatingMarked(py), expected);

  EXPECT_EQ(RatingMarked(RunCommand("curl -s --max-time 20 pop3://test:secret@127.0.0.1:" + port + "/1")), expected);

  const fs::path out = m_env.Root() / "fetched.mbox";
  const fs::path rc = m_env.Root() / "fetchmailrc";
  std::ofstream(rc) << "poll 127.0.0.1 service " << port << " protocol pop3 auth password user test password secret "
                    << "keep mda \"cat >> " << out.string() << "\"\n";
  fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
  // Run as root, fetchmail keeps one lock file for the whole machine (/var/run/fetchmail.pid)
  // and gives up at once while any other fetchmail runs (another test's, meanwhile): each run
  // here has a lock file of its own. The time limit only ends a run that hangs.
  const std::string fetchmail = "HOME=" + m_env.Root().string() + " timeout 300 fetchmail -v --pidfile " +
                                (m_env.Root() / "fetchmail.pid").string() + " -f " + rc.string();
  // With its default options fetchmail asks for STLS whatever the server offers: it is told no
  // at once and stops (it does not hang). Told to stay plain, as the relay's client side is,
  // it fetches.
  const std::string refused = RunCommand(fetchmail + " 2>&1; echo rc=$?");
  EXPECT_NE(refused.find("upgrade to TLS failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("rc=124"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(out), "");
  const std::string plain = RunCommand(fetchmail + " --sslproto '' 2>&1; echo rc=$?");
  EXPECT_NE(plain.find("\nrc=0\n"), std::string::npos) << plain;
  const std::string fetched = ReadFile(out);
  EXPECT_NE(fetched.find("\nX-BRISKO-REASON: "), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("Subject: for clients"), std::string::npos) << fetched;

  // curl asks for the message without a listing first: one over the threshold passes as the
  // server holds it.
  testsupport::Dovecot big;
  const std::string large = "From: a@example.org\r\nSubject: large\r\n\r\n" + std::string(kThreshold + 10, 'L') + "\r\n";
  big.AddMessage(large);
  ASSERT_TRUE(big.Start()) << big.Error();
  auto bigListener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", big.Pop3Port());
  EXPECT_EQ(RunCommand("curl -s --max-time 30 pop3://test:secret@127.0.0.1:" +
                       std::to_string(bigListener->ListeningPort()) + "/1"),
            large);

  // poplib logs in with PASS, curl and fetchmail with AUTH where the server offers it.
  const std::string log = ReadFile(m_env.LogFile());
  EXPECT_NE(log.find("client in - "), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("AHRlc3QAc2VjcmV0"), std::string::npos) << log;  // "\0test\0secret" in Base64
}

// The messages a maildir holds, each as its file has it, its line ends made CR LF.
std::vector<std::string> MaildirMessages(const fs::path& maildir) {
  std::vector<std::string> out;
  for (const char* sub : {"new", "cur"}) {
    if (!fs::exists(maildir / sub)) continue;
    for (const auto& entry : fs::directory_iterator(maildir / sub)) {
      const std::string raw = ReadFile(entry.path());
      std::string crlf;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) crlf += '\r';
        crlf += raw[i];
      }
      out.push_back(crlf);
    }
  }
  return out;
}

// mpop at its defaults (it deletes every message it got, and remembers by UIDL what it got),
// told only to speak plain to the relay with a password, as to any local port. Where the server
// ends inside a message, mpop keeps nothing of it and deletes nothing; where the server pauses
// 15 s inside a message, it arrives whole and rated, and only what arrived whole is deleted.
TEST_F(Pop3RelayE2E, MpopAtItsDefaultsDeletesOnlyMessagesItGotWhole) {
  std::string paused;
  for (int hop = 0; hop < 30; ++hop)
    paused += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net; Mon, 1 Jan 2024\r\n";
  paused += "From: a@example.org\r\nSubject: paused\r\nMessage-ID: <paused@example.org>\r\n\r\nbody\r\n";
  const std::string small = "From: b@example.org\r\nSubject: small\r\nMessage-ID: <small@example.org>\r\n\r\nhi\r\n";
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(paused);
  dovecot.AddMessage(small);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const RatedBytes rating;
  // Inside the first message's header; the second is shorter.
  const size_t at = 2000;
  ASSERT_GT(paused.size(), at);
  ASSERT_LT(small.size(), at);
  pop3test::ShapedLink ending(dovecot.Pop3Port(), {.pauseAt = at, .pause = std::chrono::seconds(6), .cut = true});
  pop3test::ShapedLink pausing(dovecot.Pop3Port(), {.pauseAt = at, .pause = std::chrono::seconds(15)});
  auto endingRelay = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", ending.Port());
  auto pausingRelay = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", pausing.Port());

  const fs::path delivered = m_env.Root() / "mail";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(delivered / sub);
  const auto poll = [&](const clsServerSocket& relay) {
    const fs::path rc = m_env.Root() / "mpoprc";
    std::ofstream(rc) << "account relay\nhost 127.0.0.1\nport " << relay.ListeningPort() << "\nuser " << dovecot.User()
                      << "\npassword " << dovecot.Password() << "\ntls off\nauth user\ndelivery maildir "
                      << delivered.string() << "\nuidls_file " << (m_env.Root() / "uidls").string() << "\n";
    fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
    return RunCommand("timeout 300 mpop -C " + rc.string() + " relay 2>&1; echo rc=$?");
  };
  const auto onServer = [&] { return MaildirMessages(dovecot.Root() / "maildir").size(); };

  const std::string cut = poll(*endingRelay);
  EXPECT_EQ(cut.find("rc=0\n"), std::string::npos) << cut;
  EXPECT_EQ(MaildirMessages(delivered).size(), 0u) << cut;
  EXPECT_EQ(onServer(), 2u);

  const std::string whole = poll(*pausingRelay);
  EXPECT_NE(whole.find("rc=0\n"), std::string::npos) << whole;
  const std::vector<std::string> got = MaildirMessages(delivered);
  ASSERT_EQ(got.size(), 2u) << whole;
  for (const std::string* m : {&std::as_const(paused), &small}) {
    std::string rated = *m;
    rated.insert(clsMessageMoverPOP::RatingPlace(rated), rating.Lines());
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.ends_with(rated); }), 1)
        << m->substr(m->find("Subject:"), 20) << " not delivered whole and rated";
  }
  EXPECT_EQ(onServer(), 0u);
}

// The messages of an mbox file a client's delivery appended to, each from its header's first
// line, line ends made CR LF; the leading "From " line and a Received line a client adds left out.
std::vector<std::string> DeliveredMessages(const std::string& mbox) {
  std::vector<std::string> out;
  std::string crlf;
  for (size_t i = 0; i < mbox.size(); ++i) {
    if (mbox[i] == '\n' && (i == 0 || mbox[i - 1] != '\r')) crlf += '\r';
    crlf += mbox[i];
  }
  for (size_t at = 0; (at = crlf.find("Message-ID: <table", at)) != std::string::npos; ++at) out.push_back(crlf.substr(at));
  return out;
}

// Real clients at their defaults, each fetching a mailbox through the relay from its own Dovecot
// behind a link that pauses in one message far longer than the hold window (the relay's clocks
// ten times as fast, and the pause): every client gets every message whole, as it does straight
// from the server; each is rated but the one the relay gave up, which comes as the server sent it.
// fetchmail at its defaults fetches with TOP n 99999999 and gets each rated as poplib's RETR does.
TEST_F(Pop3RelayE2E, RealClientsGetEveryMessageWholeAndRated) {
  HoldTimers::Lengths lengths = HoldTimers::Lengths().Scaled(0.1);
  lengths.connect = HoldTimers::Lengths().connect;
  HoldTimers::SetLengths(lengths);
  constexpr size_t kPausedAt = 3000;  // of each message: only the long one pauses
  const auto message = [](int n, size_t size) {
    std::string m = "Message-ID: <table" + std::to_string(n) + "@example.org>\r\nFrom: a@example.org\r\nSubject: table " +
                    std::to_string(n) + "\r\n\r\n";
    while (m.size() < size) m += std::string(70, static_cast<char>('a' + n)) + "\r\n";
    return m;
  };
  const std::vector<std::string> messages = {message(1, 600), message(2, 1500), message(3, 6000), message(4, 900)};
  const size_t paused = 2;  // the third: given up
  struct Client {
    const char* name;
    // The command that fetches every message from the relay at `port` into `out` (an mbox).
    std::function<std::string(int port, const fs::path& home)> command;
  };
  const Client clients[] = {
      {"poplib", [](int port, const fs::path& home) {
         return "python3 -c \"import poplib; p=poplib.POP3('127.0.0.1'," + std::to_string(port) +
                "); p.user('test'); p.pass_('secret'); f=open('" + (home / "out").string() +
                "','ab'); [f.write(b'From x\\n'+b'\\r\\n'.join(p.retr(i+1)[1])+b'\\r\\n') for i in range(len(p.list()[1]))]; p.quit()\"";
       }},
      {"curl", [](int port, const fs::path& home) {
         std::string c;
         for (int n = 1; n <= 4; ++n)
           c += "curl -s --max-time 120 pop3://test:secret@127.0.0.1:" + std::to_string(port) + "/" + std::to_string(n) +
                " >> " + (home / "out").string() + " && ";
         return c + "true";
       }},
      {"fetchmail", [](int port, const fs::path& home) {
         // Told only to speak plain to the relay, as to any local port.
         std::ofstream(home / "fetchmailrc") << "poll 127.0.0.1 service " << port
                                             << " protocol pop3 auth password user test password secret mda \"cat >> "
                                             << (home / "out").string() << "\"\n";
         fs::permissions(home / "fetchmailrc", fs::perms::owner_read | fs::perms::owner_write);
         return "HOME=" + home.string() + " timeout 300 fetchmail --sslproto '' --pidfile " + (home / "pid").string() +
                " -f " + (home / "fetchmailrc").string();
       }},
      {"mpop", [](int port, const fs::path& home) {
         std::ofstream(home / "mpoprc") << "account relay\nhost 127.0.0.1\nport " << port
                                        << "\nuser test\npassword secret\ntls off\nauth user\ndelivery mbox "
                                        << (home / "out").string() << "\nuidls_file " << (home / "uidls").string() << "\n";
         fs::permissions(home / "mpoprc", fs::perms::owner_read | fs::perms::owner_write);
         return "timeout 300 mpop -C " + (home / "mpoprc").string() + " relay";
       }},
  };
  std::vector<std::string> outcomes(std::size(clients));
  {
    std::vector<std::jthread> runs;
    for (size_t c = 0; c < std::size(clients); ++c)
      runs.emplace_back([&, c] {
        testsupport::Dovecot dovecot;
        for (const auto& m : messages) dovecot.AddMessage(m);
        if (!dovecot.Start()) {
          outcomes[c] = dovecot.Error();
          return;
        }
        pop3test::ShapedLink link(dovecot.Pop3Port(), {.pauseAt = kPausedAt, .pause = std::chrono::seconds(13)});
        auto relay = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", link.Port());
        const fs::path home = m_env.Root() / clients[c].name;
        fs::create_directories(home);
        const std::string said = RunCommand(clients[c].command(relay->ListeningPort(), home) + " 2>&1; echo rc=$?");
        const std::vector<std::string> got = DeliveredMessages(ReadFile(home / "out"));
        std::string& out = outcomes[c];
        if (said.find("rc=0\n") == std::string::npos) out += "it said: " + said + "; ";
        if (got.size() != messages.size()) out += std::to_string(got.size()) + " messages came; ";
        for (size_t i = 0; i < messages.size() && i < got.size(); ++i) {
          std::string expected = messages[i];
          if (i != paused) expected.insert(expected.find("Subject:"), "[R]");
          if (!RatingMarked(got[i]).starts_with(expected))
            out += "message " + std::to_string(i + 1) + ": " + RatingMarked(got[i]).substr(0, 200) + "; ";
        }
      });
  }
  relaytest::ResetClocks();
  for (size_t c = 0; c < std::size(clients); ++c) EXPECT_EQ(outcomes[c], "") << clients[c].name;
}

}  // namespace
