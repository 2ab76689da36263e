// The IMAP relay between real clients (imaplib, curl) and a real Dovecot, through the
// account listener: rated whole and header fetches with counts that fit what arrives,
// other fetches untouched, TLS toward the server verified.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/App.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/TestEnv.h"

namespace {

using pop3test::RatingMarked;
using testsupport::RunCommand;
const std::string kRated = "[R]";

// `bytes` of text in lines of 70 letters and CR LF.
std::string Lines(size_t bytes, char letter) {
  std::string out;
  while (out.size() + 72 <= bytes) out += std::string(70, letter) + "\r\n";
  return out + std::string(bytes - out.size() - 2, letter) + "\r\n";
}

const std::vector<std::string> kMessages = {
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: first\r\nMessage-ID: <1@example.org>\r\n\r\nHello\r\n",
    "From: c@example.org\r\nTo: b@example.org\r\nSubject: second\r\nMessage-ID: <2@example.org>\r\n\r\n"
    "A body with a line that looks like the end\r\n)\r\nA5 OK UID FETCH completed\r\n* 3 FETCH (UID 9 {2}\r\n",
    "From: d@example.org\r\nTo: b@example.org\r\nMessage-ID: <3@example.org>\r\n\r\nno subject here\r\n",
    "From: e@example.org\r\nTo: b@example.org\r\nSubject: pre-marked\r\nX-BRISKO-RATING: HAM\r\n"
    "Message-ID: <4@example.org>\r\n\r\nbody\r\n",
    // Read in several pieces by a client, with and without a Subject line in the first.
    "From: f@example.org\r\nTo: b@example.org\r\nSubject: long\r\nMessage-ID: <5@example.org>\r\n\r\n" +
        Lines(29901, 'l'),
    "From: g@example.org\r\nTo: b@example.org\r\nMessage-ID: <6@example.org>\r\n\r\n" + Lines(29921, 'n'),
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct Fetched {
  std::string uid;
  std::string size;
  std::string data;
};
using Mailbox = std::map<std::string, std::vector<Fetched>>;  // by kind of fetch

Mailbox FetchWithImaplib(int port, const std::string& user, const std::string& password) {
  const std::string out = RunCommand("timeout 600 python3 " + std::string(BRISKO_SOURCE_DIR) +
                                     "/tests/relay/imap_fetch.py 127.0.0.1 " + std::to_string(port) + " " + user +
                                     " " + password);
  Mailbox box;
  std::istringstream in(out);
  std::string kind, uid, size, hex;
  while (in >> kind >> uid >> size >> hex) box[kind].push_back({uid, size, FromHex(hex)});
  return box;
}

// The message as the relay should hand it out: the sender's own rating lines renamed, ours
// before the header's Subject line, or first where there is none.
std::string ExpectedRated(std::string message) {
  const size_t own = message.find("X-BRISKO-RATING: HAM\r\n");
  if (own != std::string::npos && own < message.find("\r\n\r\n")) message.replace(own, 15, "X-BRISKO-FORGED");
  const size_t header = message.find("\r\n\r\n");
  const size_t subject = text::Find(message.substr(0, header), "\r\nSubject:");
  message.insert(subject != std::string::npos ? subject + 2 : 0, kRated);
  return message;
}

class ImapDovecot : public ::testing::Test {
 protected:
  void SetUp() override { pop3test::KeepDnsOnLoopback(); }


  static void ExpectRelayed(const Mailbox& direct, const Mailbox& relayed) {
    ASSERT_EQ(relayed.size(), direct.size());
    for (const auto& [kind, messages] : direct) {
      const auto& got = relayed.at(kind);
      ASSERT_EQ(got.size(), messages.size()) << kind;
      const bool rated = kind == "whole" || kind == "header" || kind == "rfcheader" || kind.starts_with("partial");
      for (size_t i = 0; i < messages.size(); ++i) {
        const std::string marked = RatingMarked(got[i].data);
        EXPECT_EQ(got[i].uid, messages[i].uid);
        if (!rated) {
          EXPECT_EQ(got[i].data, messages[i].data) << kind << " " << i;
          continue;
        }
        EXPECT_EQ(marked, ExpectedRated(messages[i].data)) << kind << " " << i;
        if (messages[i].size == "-") continue;
        // Every size fits what the client gets for the whole message.
        const int64_t grown = static_cast<int64_t>(got[i].data.size()) - static_cast<int64_t>(messages[i].data.size());
        EXPECT_EQ(text::IntVal(got[i].size), text::IntVal(messages[i].size) + grown) << kind << " " << i;
      }
    }
  }

  TestEnv m_env;
};

TEST_F(ImapDovecot, ImaplibAndCurlReceiveRatedMessagesWithFittingCounts) {
  testsupport::Dovecot dovecot;
  for (const auto& m : kMessages) dovecot.AddMessage(m);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const Mailbox direct = FetchWithImaplib(dovecot.ImapPort(), dovecot.User(), dovecot.Password());
  ASSERT_EQ(direct.count("whole"), 1u);
  ASSERT_EQ(direct.at("whole").size(), kMessages.size());

  auto listener = pop3test::StartListener(modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort());
  ASSERT_TRUE(listener->IsListening());
  const int port = listener->ListeningPort();
  const Mailbox relayed = FetchWithImaplib(port, dovecot.User(), dovecot.Password());
  ExpectRelayed(direct, relayed);
  ASSERT_EQ(relayed.count("noop"), 1u);
  EXPECT_EQ(relayed.at("noop")[0].data, "OK");

  // The first message through curl, whole (rated) and its header section (not a rated form).
  const std::string base = "curl -s --max-time 180 'imap://" + dovecot.User() + ":" + dovecot.Password() +
                           "@127.0.0.1:" + std::to_string(port) + "/INBOX;UID=";
  EXPECT_EQ(RatingMarked(RunCommand(base + "1'")), ExpectedRated(kMessages[0]));
  EXPECT_EQ(RatingMarked(RunCommand(base + "2'")), ExpectedRated(kMessages[1]));
  EXPECT_EQ(RunCommand(base + "1;SECTION=HEADER'"), kMessages[0].substr(0, kMessages[0].find("\r\n\r\n") + 4));

  // The trace of a session shows no password.
  bool masked = false;
  const int32_t last = App::GetNextIMAPSession();
  for (int32_t session = 1; session < last; ++session) {
    const std::string trace =
        platform::ReadFile(platform::LogFolder() / ("log" + std::to_string(session) + ".txt")).value_or("");
    EXPECT_EQ(trace.find(dovecot.Password()), std::string::npos) << trace.substr(0, 2000);
    masked = masked || trace.find("LOGIN ****") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

TEST_F(ImapDovecot, TlsToTheServerIsVerified) {
  testsupport::Dovecot good;
  for (const auto& m : kMessages) good.AddMessage(m);
  ASSERT_TRUE(good.Start()) << good.Error();
  testsupport::Dovecot wrongHost({.wrongHostCertificate = true});
  ASSERT_TRUE(wrongHost.Start()) << wrongHost.Error();

  platform::SetExtraCAFile(good.CAFile().string());
  const Mailbox direct = FetchWithImaplib(good.ImapPort(), good.User(), good.Password());
  ASSERT_EQ(direct.count("whole"), 1u);
  auto listener =
      pop3test::StartListener(modAccounts::AccountType::ImapTls, testsupport::Dovecot::Host(), good.ImapsPort());
  ExpectRelayed(direct, FetchWithImaplib(listener->ListeningPort(), good.User(), good.Password()));

  // A certificate for another host: the client's connection ends without a greeting.
  platform::SetExtraCAFile(wrongHost.CAFile().string());
  auto refused =
      pop3test::StartListener(modAccounts::AccountType::ImapTls, testsupport::Dovecot::Host(), wrongHost.ImapsPort());
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = refused->ListeningPort();
  ASSERT_TRUE(client.ConnectAndWait(testsupport::kPatienceMs));
  EXPECT_EQ(pop3test::ReadUntil(client, "\r\n"), "");  // until the relay lets it go
  platform::SetExtraCAFile("");
}

// A message saved through the relay with curl (APPEND, a synchronising literal) larger than the
// relay passes on in one go, to a plain and to a TLS server, is what the server then holds.
TEST_F(ImapDovecot, UploadThroughTheRelayIsSavedByteForByte) {
  testsupport::Dovecot dovecot;
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const std::string message =
      "From: u@example.org\r\nTo: b@example.org\r\nSubject: upload\r\n\r\n" + Lines(24u << 20, 'u');
  const std::filesystem::path file = m_env.Root() / "upload.eml";
  { std::ofstream(file, std::ios::binary) << message; }
  platform::SetExtraCAFile(dovecot.CAFile().string());
  struct Case {
    const char* name;
    modAccounts::AccountType type;
    std::string host;
    int port;
  } cases[] = {{"plain", modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort()},
               {"TLS", modAccounts::AccountType::ImapTls, testsupport::Dovecot::Host(), dovecot.ImapsPort()}};
  int uid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = pop3test::StartListener(c.type, c.host, c.port);
    ASSERT_TRUE(listener->IsListening());
    const std::string login = dovecot.User() + ":" + dovecot.Password() + "@127.0.0.1:";
    EXPECT_EQ(RunCommand("curl -s --max-time 180 -T " + file.string() + " 'imap://" + login +
                         std::to_string(listener->ListeningPort()) + "/INBOX'; echo rc=$?"),
              "rc=0\n");
    const std::string saved =
        RunCommand("curl -s --max-time 180 'imap://" + login + std::to_string(dovecot.ImapPort()) + "/INBOX;UID=" +
                   std::to_string(++uid) + "'");
    EXPECT_EQ(saved.size(), message.size());
    EXPECT_TRUE(saved == message);
  }
  platform::SetExtraCAFile("");
}

TEST_F(ImapDovecot, StartTlsIsRefusedAndFetchmailFetchesWithItsDefaults) {
  testsupport::Dovecot dovecot;
  for (const auto& m : kMessages) dovecot.AddMessage(m);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto listener = pop3test::StartListener(modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort());
  const std::string port = std::to_string(listener->ListeningPort());

  // The client's side stays plain: STARTTLS is neither offered nor passed on, and the session
  // goes on in plain text.
  const std::string tls = RunCommand(
      "timeout 600 python3 -c \"import imaplib,sys; c=imaplib.IMAP4('localhost'," + port +
      ",timeout=180); print('STARTTLS' in c.capabilities); r=c._simple_command('STARTTLS'); print(r[0]); "
      "c.login('test','secret'); print(c.select('INBOX')[0]); c.logout()\" 2>&1");
  EXPECT_EQ(tls, "False\nNO\nOK\n");

  // fetchmail asks for STARTTLS whatever the server offers: with its default options it is told
  // no at once and stops (it does not hang); told to stay plain, as the relay's client side
  // is, it fetches by message number, which the relay does not rate: the messages arrive as
  // the server holds them.
  const std::filesystem::path home = m_env.Root() / "home";
  const std::filesystem::path out = m_env.Root() / "delivered.txt";
  const std::filesystem::path rc = home / ".fetchmailrc";
  const auto fetch = [&](const std::string& options) {
    {
      std::ofstream f(rc);
      f << "set no syslog\npoll localhost with proto IMAP port " << port << "\n  user \"" << dovecot.User()
        << "\" there with password \"" << dovecot.Password() << "\" is root here\n  options keep fetchall no rewrite"
        << options << " mda \"/bin/sh -c 'cat >> " << out.string() << "; echo ==END== >> " << out.string() << "'\"\n";
    }
    std::filesystem::permissions(rc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Run as root, fetchmail keeps one lock file for the whole machine and gives up at once
    // while another fetchmail runs (another test's): this one has its own.
    return RunCommand("HOME=" + home.string() + " timeout 600 fetchmail -f " + rc.string() + " -i " +
                      (home / "ids").string() + " --pidfile " + (home / "fetchmail.pid").string() +
                      " --nodetach 2>&1; echo rc=$?");
  };
  const std::string refused = fetch("");
  EXPECT_NE(refused.find("upgrade to TLS failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("rc=124"), std::string::npos) << refused;
  const std::string said = fetch(" sslproto ''");
  const std::string delivered = platform::ReadFile(out).value_or("");
  for (const auto& m : kMessages) {
    // fetchmail writes LF line ends and may add its own Received line; the text itself passes unchanged.
    std::string lf = text::ReplaceAll(m, "\r\n", "\n");
    EXPECT_NE(delivered.find(lf.substr(lf.find("From: "))), std::string::npos) << said << lf.substr(0, 60);
  }
  EXPECT_EQ(delivered.find("X-BRISKO-RATING:                "), std::string::npos);
}

// mbsync at its defaults syncs the mailbox into a local maildir through the relay, told only to
// speak plain to it: every message arrives whole and rated, as it stands on the server but for
// the rating lines (and the maildir's line ends).
TEST_F(ImapDovecot, MbsyncGetsEveryMessageRated) {
  testsupport::Dovecot dovecot;
  for (const auto& m : kMessages) dovecot.AddMessage(m);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto listener = pop3test::StartListener(modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort());
  const std::filesystem::path local = m_env.Root() / "mail";
  std::filesystem::create_directories(local);
  const std::filesystem::path rc = m_env.Root() / "mbsyncrc";
  std::ofstream(rc) << "IMAPAccount relay\nHost 127.0.0.1\nPort " << listener->ListeningPort() << "\nUser "
                    << dovecot.User() << "\nPass " << dovecot.Password() << "\nSSLType None\nAuthMechs LOGIN\n\n"
                    << "IMAPStore relay-remote\nAccount relay\n\nMaildirStore local\nPath " << local.string()
                    << "/\nInbox " << (local / "INBOX").string() << "\n\nChannel relay\nFar :relay-remote:\n"
                    << "Near :local:\nPatterns INBOX\nCreate Near\nSyncState *\n";
  const std::string said = RunCommand("HOME=" + m_env.Root().string() + " timeout 600 mbsync -c " + rc.string() +
                                      " relay 2>&1; echo rc=$?");
  ASSERT_NE(said.find("rc=0\n"), std::string::npos) << said;
  std::vector<std::string> got;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(local / "INBOX" / sub, ec)) {
      // (Kept with the maildir's LF line ends, and the line mbsync adds to find it again.)
      std::string m = text::ReplaceAll(platform::ReadFile(entry.path()).value_or(""), "\n", "\r\n");
      if (const size_t tuid = m.find("\r\nX-TUID: "); tuid != std::string::npos) m.erase(tuid + 2, m.find("\r\n", tuid + 2) - tuid);
      got.push_back(RatingMarked(m));
    }
  }
  ASSERT_EQ(got.size(), kMessages.size()) << said;
  for (const auto& m : kMessages)
    EXPECT_EQ(std::count(got.begin(), got.end(), ExpectedRated(m)), 1) << m.substr(0, 80);
}

}  // namespace
