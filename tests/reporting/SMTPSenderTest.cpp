// The submission client against real peers on loopback: aiosmtpd (plain and implicit TLS)
// and a scripted server for exact, split and refused replies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "core/App.h"
#include "platform/Net.h"
#include "reporting/clsSMTPSender.h"
#include "support/Patience.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

using smtptest::RecordingServer;
using smtptest::ScriptedServer;
using testsupport::kPatience;
using testsupport::kPatienceMs;

namespace {

// The patience of a test in whole seconds, for the limits set in seconds.
constexpr int kPatienceSeconds = kPatienceMs / 1000;

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
  return out;
}

// The body of a stored message: what follows the first empty line.
std::string BodyOf(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  return end == std::string::npos ? "" : message.substr(end + 4);
}

class SMTPSenderTest : public ::testing::Test {
 protected:
  TestEnv env;
};

TEST_F(SMTPSenderTest, DeliversTrickyBodiesAndRecipientsToAiosmtpd) {
  RecordingServer server(env.Root() / "mail");
  ASSERT_TRUE(server.peer.Ready());
  clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
  ASSERT_TRUE(sender.Connect(false, "", "")) << sender.Error();
  EXPECT_EQ(sender.Error(), "");

  // A lone ".", SMTP commands, leading dots and bare line ends must arrive as text.
  const std::string body = "first\r\n.\r\nQUIT\r\nRCPT TO:<evil@example.net>\r\n..two dots\nbare LF\rbare CR\r\n.end";
  ASSERT_TRUE(sender.SendMessage("me@example.org", "a@example.org, B@EXAMPLE.ORG", "Hello", body)) << sender.Error();
  ASSERT_TRUE(sender.SendMessage("me@example.org", "c@example.org", "Second", "just one line")) << sender.Error();
  ASSERT_TRUE(server.WaitFor(2));

  const auto messages = server.Messages();
  EXPECT_EQ(BodyOf(messages[0]),
            "first\r\n.\r\nQUIT\r\nRCPT TO:<evil@example.net>\r\n..two dots\r\nbare LF\r\nbare CR\r\n.end\r\n");
  EXPECT_NE(messages[0].find("From: me@example.org\r\nTo: a@example.org, B@EXAMPLE.ORG\r\nSubject: Hello\r\nDate: "),
            std::string::npos);
  EXPECT_EQ(server.Envelope(1), R"({"from": "me@example.org", "to": ["a@example.org", "b@example.org"]})");
  EXPECT_EQ(BodyOf(messages[1]), "just one line\r\n");
}

TEST_F(SMTPSenderTest, ImplicitTlsVerifiesTheServer) {
  ASSERT_TRUE(smtptest::MakeCertificates(env.Root() / "ca"));
  RecordingServer server(env.Root() / "mail", {"--cert", (env.Root() / "ca/server.pem").string(), "--key",
                                               (env.Root() / "ca/server.key").string()});
  ASSERT_TRUE(server.peer.Ready());
  {
    // Without the CA the chain does not verify: a connection error on the usual path.
    clsSMTPSender untrusted("localhost", server.peer.Port(), true);
    untrusted.SetTimeLimits(kPatienceSeconds, kPatienceSeconds);
    EXPECT_FALSE(untrusted.Connect(false, "", ""));
    EXPECT_EQ(untrusted.Error(), clsSMTPSender::kConnectError + std::to_string(platform::kTlsError));
  }
  platform::SetExtraCAFile((env.Root() / "ca/ca.pem").string());
  {
    clsSMTPSender sender("localhost", server.peer.Port(), true);
    ASSERT_TRUE(sender.Connect(false, "", "")) << sender.Error();
    ASSERT_TRUE(sender.SendMessage("me@example.org", "you@example.org", "Secret", "over TLS")) << sender.Error();
  }
  platform::SetExtraCAFile("");
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(BodyOf(server.Messages()[0]), "over TLS\r\n");
}

TEST_F(SMTPSenderTest, SplitAndMultiLineRepliesAreReadWhole) {
  ScriptedServer server(env.Root() / "peer", R"({
    "GREETING": ["220-first line\r\n22", "0-second\r\n", "220 last\r\n"],
    "HELO": ["250-hello\r\n250-SIZE 1000\r\n", "250 ", "HELP\r\n"],
    "END": ["2", "50 queued\r\n"]})");
  ASSERT_TRUE(server.peer.Ready());
  {
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    ASSERT_TRUE(sender.Connect(false, "", "")) << sender.Error();
    EXPECT_TRUE(sender.SendMessage("me@example.org", "you@example.org", "s", "b")) << sender.Error();
  }
  ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
  EXPECT_EQ(server.Received().find("AUTH"), std::string::npos);
}

TEST_F(SMTPSenderTest, AuthLoginSendsOneLineEachAndLogsNeither) {
  ScriptedServer server(env.Root() / "peer", "{}");
  ASSERT_TRUE(server.peer.Ready());
  App::Debug(true);
  // Long enough to take more than 76 characters of Base64.
  const std::string user = "a.rather.long.user.name.for.the.test@mail.example.org.example.net";
  const std::string password = "pa55-word-that-is-also-quite-long-to-cross-the-line-limit!";
  {
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    ASSERT_TRUE(sender.Connect(true, user, password)) << sender.Error();
    EXPECT_FALSE(sender.SendMessage("bad@@address", "you@example.org", "s", "b"));  // not sent
  }
  App::Debug(false);
  ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
  EXPECT_EQ(server.Received(), "HELO brisko_sender\r\nAUTH LOGIN\r\n" + Base64(user) + "\r\n" + Base64(password) +
                                   "\r\nQUIT\r\n");
  const std::string log = smtptest::ReadFile(env.LogFile());
  for (const std::string& secret : {user, password, Base64(user), Base64(password)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

struct Refusal {
  const char* script;
  bool connects;
  const char* error;  // the start of Error()
  bool rset;          // a RSET goes out after the refusal
};

TEST_F(SMTPSenderTest, RefusedStepsFailWithTheReplyAndTheNextMessageStillGoes) {
  const Refusal cases[] = {
      {R"({"GREETING": "554 go away\r\n"})", false, "GetResponse(), error 554 go away", false},
      {R"({"HELO": "501 who\r\n"})", false, "GetResponse(), error 501 who", false},
      {R"({"MAIL#1": "451 later\r\n"})", true, "GetResponse(), error 451 later", false},
      {R"({"RCPT#1": "251 not local, will forward\r\n"})", true, "GetResponse(), error 251", true},
      {R"({"RCPT#2": "550 no such user\r\n"})", true, "GetResponse(), error 550", true},
      {R"({"DATA#1": "554 no data\r\n"})", true, "GetResponse(), error 554 no data", true},
      {R"({"END#1": "452 full\r\n"})", true, "GetResponse(), error 452 full", false},
  };
  int n = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedServer server(env.Root() / ("peer" + std::to_string(++n)), c.script);
    ASSERT_TRUE(server.peer.Ready());
    {
      clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
      const bool connected = sender.Connect(false, "", "");
      ASSERT_EQ(connected, c.connects);
      if (connected) {
        EXPECT_FALSE(sender.SendMessage("me@example.org", "a@example.org,b@example.org", "s", "one"));
        EXPECT_TRUE(sender.SendMessage("me@example.org", "a@example.org", "s", "two")) << sender.Error();
      }
      // The first failure's text; a later success does not clear it.
      EXPECT_EQ(sender.Error().rfind(c.error, 0), 0u) << sender.Error();
    }
    // Released: QUIT, also after a refused greeting.
    ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
    const std::string received = server.Received();
    EXPECT_EQ(received.find("RSET\r\n") != std::string::npos, c.rset) << received;
    EXPECT_EQ(received.find("two\r\n.\r\n") != std::string::npos, c.connects) << received;
  }
}

TEST_F(SMTPSenderTest, AuthRefusedOrSilentServerOrNoServer) {
  {
    ScriptedServer server(env.Root() / "refuse", R"({"AUTH": "504 not here\r\n"})");
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    EXPECT_FALSE(sender.Connect(true, "u", "p"));
    EXPECT_EQ(sender.Error(), "GetResponse(), error 504 not here\r\n");
  }
  {
    ScriptedServer server(env.Root() / "silent", R"({"HELO": null})");
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    modSMTPWire::Timeouts timeouts = modSMTPWire::Timeouts::All(1000);
    timeouts.greetingMs = kPatienceMs;  // the greeting comes, however slowly; the HELO reply never
    sender.SetTimeouts(timeouts);
    EXPECT_FALSE(sender.Connect(false, "", ""));
    EXPECT_EQ(sender.Error(), "GetResponse() times out at 1");
    EXPECT_FALSE(sender.SendMessage("me@example.org", "a@example.org", "s", "b"));  // given up
  }
  {
    // Takes the connection but never completes the TLS handshake: the connect wait ends.
    smtptest::SmtpPeer server({"silent"});
    ASSERT_TRUE(server.Ready());
    clsSMTPSender sender("127.0.0.1", server.Port(), true);
    sender.SetTimeLimits(1, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.Connect(false, "", ""));
    // Half the connect wait it would have had by default.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(sender.Error(), "CreateConnectSocket(), error " + std::to_string(platform::kConnectTimeout));
  }
  {
    platform::TcpListener probe;
    probe.Listen(0);
    const int port = probe.Port();
    probe.StopListening();
    clsSMTPSender sender("127.0.0.1", port, false);
    EXPECT_FALSE(sender.Connect(false, "", ""));
    EXPECT_EQ(sender.Error(), "CreateConnectSocket(), error " + std::to_string(platform::kConnectionRefused));
  }
  {
    clsSMTPSender never("127.0.0.1", 1, false);
    EXPECT_FALSE(never.SendMessage("me@example.org", "a@example.org", "s", "b"));
    EXPECT_EQ(never.Error(), "");
  }
}

TEST_F(SMTPSenderTest, AddressesThatAreNotPlainNeverReachTheWire) {
  ScriptedServer server(env.Root() / "peer", "{}");
  {
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    ASSERT_TRUE(sender.Connect(false, "", ""));
    EXPECT_FALSE(sender.SendMessage("me@example.org>\r\nRCPT TO:<evil@example.net", "a@example.org", "s", "b"));
    EXPECT_FALSE(sender.SendMessage("me@example.org", "x@example.org\r\nDATA, no address", "s", "b"));
    // A bad piece is dropped; the good one goes, and CR LF leave the Subject line.
    EXPECT_TRUE(sender.SendMessage("me@example.org", "<a b@example.org>, ok@example.org",
                                   "line\r\nBcc: evil@example.net", "body"));
  }
  ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
  const std::string received = server.Received();
  EXPECT_EQ(received.find("evil@example.net>"), std::string::npos) << received;
  EXPECT_EQ(received.find("\r\nBcc:"), std::string::npos) << received;
  EXPECT_NE(received.find("RCPT TO: <ok@example.org>\r\nDATA\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("To: ok@example.org\r\nSubject: lineBcc: evil@example.net\r\n"), std::string::npos);
}

// The reply to the data's end has a wait of its own, far longer than the other replies'. With
// every other wait long and the end's short, a reply to the end that never comes is given up
// after the end's own wait; a late one within it is taken.
TEST_F(SMTPSenderTest, TheReplyToTheDataEndHasAWaitOfItsOwn) {
  EXPECT_EQ(modSMTPWire::Timeouts().endMs, 10 * 60 * 1000);
  EXPECT_EQ(modSMTPWire::Timeouts().dataMs, 2 * 60 * 1000);
  struct Case {
    const char* script;
    int endMs;
    bool sent;
  };
  int n = 0;
  for (const Case& c : {Case{R"({"END": {"after": 2, "reply": "250 queued at last\r\n"}})", kPatienceMs, true},
                        Case{R"({"END": null})", 1000, false}}) {
    SCOPED_TRACE(c.script);
    ScriptedServer server(env.Root() / ("end" + std::to_string(++n)), c.script);
    ASSERT_TRUE(server.peer.Ready());
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    modSMTPWire::Timeouts timeouts = modSMTPWire::Timeouts::All(kPatienceMs);
    timeouts.endMs = c.endMs;
    sender.SetTimeouts(timeouts);
    ASSERT_TRUE(sender.Connect(false, "", "")) << sender.Error();
    const auto start = std::chrono::steady_clock::now();
    const bool sent = sender.SendMessage("me@example.org", "you@example.org", "s", "b");
    EXPECT_EQ(sent, c.sent) << sender.Error();
    // Given up long before any other wait would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience / 3);
    // A reply that did not come in time leaves the connection given up.
    EXPECT_EQ(sender.IsConnected(), sent);
  }
}

TEST_F(SMTPSenderTest, AStopRequestEndsAWaitAtOnceAndAClosedConnectionShows) {
  // A silent HELO (the standard's five minutes), a TLS handshake that never completes: the
  // server takes the client's hello and never answers it.
  ScriptedServer silentHelo(env.Root() / "silent", R"({"HELO": null})");
  ScriptedServer silentTls(env.Root() / "silent-tls", R"({"GREETING": null, "*": null})");
  ASSERT_TRUE(silentHelo.peer.Ready() && silentTls.peer.Ready());
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    ScriptedServer& server = secure ? silentTls : silentHelo;
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), secure);
    sender.SetTimeLimits(5 * 60, kPatienceSeconds);
    std::thread stopper([&] {
      // Once the server has the HELO or the TLS hello (a handshake record), the sender waits
      // for the answer.
      EXPECT_TRUE(server.WaitForReceived(secure ? std::string("\x16\x03") : std::string("HELO")))
          << "the sender's first words never came";
      sender.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender.Connect(false, "", ""));
    stopper.join();
    // Far sooner than the waits' own minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience / 3);
    EXPECT_EQ(sender.Error(), clsSMTPSender::kStopped);
    EXPECT_FALSE(sender.IsConnected());
  }
  {
    ScriptedServer server(env.Root() / "hangup", R"({"close_after": "HELO#1"})");
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    EXPECT_FALSE(sender.IsConnected());
    ASSERT_TRUE(sender.Connect(false, "", "")) << sender.Error();
    EXPECT_TRUE(testsupport::Eventually([&] { return !sender.IsConnected(); })) << "the hang-up never showed";
  }
}

}  // namespace
