// SMTP replies: framing wherever the input is cut, the code a reply carries, and the wait
// for one whole reply on loopback connections (a stop, a reply that never ends).
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <thread>

#include "platform/Net.h"
#include "platform/SmtpReply.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace platform::smtp;

TEST(SmtpReply, ReplyIsCompleteOnlyAtItsLastLineWhereverTheInputIsCut) {
  const std::string reply = "250-mx.example.org\r\n250-SIZE 100\r\n250 HELP\r\n";
  const std::string next = "354 go\r\n";
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    const std::string part = reply.substr(0, cut);
    EXPECT_EQ(CompleteReplyLength(part), cut == reply.size() ? reply.size() : 0u) << cut;
  }
  EXPECT_EQ(CompleteReplyLength(reply + next), reply.size());
  EXPECT_EQ(CompleteReplyLength("250\r\n"), 5u);     // no text after the code
  EXPECT_EQ(CompleteReplyLength("ok\n"), 3u);        // not a reply line: ends the reply
  EXPECT_EQ(CompleteReplyLength("220-a\n220 b\n"), 12u);
}

// RFC 5321 4.2.1: the code stands on the last line, and every line of the reply carries it.
TEST(SmtpReply, AReplysCodeIsTheOneAllItsLinesShare) {
  const struct {
    const char* reply;
    const char* code;
  } cases[] = {
      {"250 ok\r\n", "250"},
      {"250\r\n", "250"},
      {"250-mx.example.org\r\n250-SIZE 100\r\n250 HELP\r\n", "250"},
      {"451-a\n451 b\n", "451"},
      {"250-ok so far\r\n550 no such user\r\n", ""},  // the first line alone says yes
      {"550-no\r\n250 ok\r\n", ""},                   // the last line alone says yes
      {"250-a\r\n550-b\r\n250 c\r\n", ""},           // first and last agree, a middle line does not
      {"ok\r\n", ""},
      {"25\r\n", ""},
      {"2x0 a\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyCode(c.reply), c.code) << c.reply;
}

using testnet::Link;

// The peer stalls between two pieces: the reader waits for the reply's last line, and what
// came after it is the next reply's.
TEST(SmtpReply, AReplyCutByAStallIsReadWholeAndWhatFollowsIsKept) {
  const std::string replies = "220-mx.example.org\r\n220 ready\r\n250 ok\r\n";
  for (const size_t cut : {size_t{1}, size_t{4}, size_t{20}, size_t{25}, size_t{31}, size_t{33}}) {
    SCOPED_TRACE(replies.substr(0, cut));
    Link link;
    ASSERT_TRUE(link.server && link.client.IsConnected());
    ASSERT_TRUE(link.server->Write(replies.substr(0, cut)));
    // The rest goes once the reader has taken the first piece, so that it waits in between.
    std::thread rest([&] {
      const auto until = std::chrono::steady_clock::now() + testsupport::kPatience;
      int unread = 1;
      while (::ioctl(link.client.Handle(), FIONREAD, &unread) == 0 && unread > 0 &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      link.server->Write(replies.substr(cut));
    });
    std::string pending;
    const ReplyWait first = ReadReply(link.client, pending, testsupport::kPatienceMs);
    const ReplyWait second = ReadReply(link.client, pending, testsupport::kPatienceMs);
    rest.join();
    EXPECT_EQ(first.result, ReplyWait::kReply);
    EXPECT_EQ(first.reply, "220-mx.example.org\r\n220 ready\r\n");
    EXPECT_EQ(ReplyCode(first.reply), "220");
    EXPECT_EQ(second.reply, "250 ok\r\n");
    EXPECT_TRUE(pending.empty());
  }
}

TEST(SmtpReply, AStopRequestEndsAReplyWait) {
  Link link;
  ASSERT_TRUE(link.server && link.client.IsConnected());
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Request();
  });
  // The wait's own limit is the patience of a test; the stop ends it far sooner.
  const auto start = std::chrono::steady_clock::now();
  std::string pending;
  EXPECT_EQ(ReadReply(link.client, pending, testsupport::kPatienceMs, &stop).result, ReplyWait::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kPatience / 3);
  stopper.join();
}

// A greeting that never ends, 1 MB pieces as fast as the server writes them, over TLS (where
// one read would take every record that keeps coming): no more than the limit is read.
TEST(SmtpReply, AnEndlessReplyOverTlsIsReadNoFurtherThanItsLimit) {
  TestEnv env;
  ASSERT_TRUE(smtptest::MakeCertificates(env.Root() / "ca"));
  smtptest::SmtpPeer server({"endless", (env.Root() / "sent").string(), "--cert",
                             (env.Root() / "ca/server.pem").string(), "--key", (env.Root() / "ca/server.key").string()});
  ASSERT_TRUE(server.Ready());
  platform::SetExtraCAFile((env.Root() / "ca/ca.pem").string());
  platform::TcpSocket client;
  client.Address = "localhost";
  client.Port = server.Port();
  client.Secure = true;
  ASSERT_TRUE(client.ConnectAndWait(testsupport::kPatienceMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the socket buffers fill
  std::string pending;
  const ReplyWait wait = ReadReply(client, pending, testsupport::kPatienceMs);
  const size_t taken = pending.size() + client.BytesAvailable();
  platform::SetExtraCAFile("");
  EXPECT_EQ(wait.result, ReplyWait::kSocketError);
  EXPECT_LE(taken, kMaxReply + 64 * 1024);
}

}  // namespace
