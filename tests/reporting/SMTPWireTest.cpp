// Reply framing, the DATA text and the address checks without sockets; the reply reader and
// the block writer on a loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Net.h"
#include "reporting/modSMTPWire.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace modSMTPWire;

TEST(SMTPWire, ReplyIsCompleteOnlyAtItsLastLineWhereverTheInputIsCut) {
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

TEST(SMTPWire, DataTextIsStuffedAndEndsWithCrLf) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {".", "..\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n"},
      {"..x\r\n.y", "...x\r\n..y\r\n"},
      {"a\nb\rc\r\r\nd", "a\r\nb\r\nc\r\n\r\nd\r\n"},
      {"\n.\n", "\r\n..\r\n"},
      {"a.b\r\n x.", "a.b\r\n x.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataText(c.in), c.out) << c.in;
}

TEST(SMTPWire, PlainAddresses) {
  for (const char* good : {"a@b.c", "first.last+tag@mail.example.org", "o'neil@example.ie", "x_y@host"})
    EXPECT_TRUE(IsPlainAddress(good)) << good;
  for (const char* bad : {"", "@b.c", "a@", "a b@c.d", "a@b c.d", "<a@b.c>", "a@b.c>", "a@b.c\r\nRCPT TO:x@y",
                          "a\x01@b.c", "a..b@c.d", ".a@c.d", "a@b..c", "a@b.c.",
                          "a@b@c.d", "a(b)@c.d", "\"q\"@c.d"})
    EXPECT_FALSE(IsPlainAddress(bad)) << bad;
  EXPECT_FALSE(IsPlainAddress(std::string_view("a\0b@c.d", 7)));
  EXPECT_EQ(HeaderValue("a\r\nb\nc\rd"), "abcd");
}

// A client socket and the server's end of it on loopback.
struct Link {
  platform::TcpListener listener;
  platform::TcpSocket client;
  std::unique_ptr<platform::TcpSocket> server;
  Link() {
    listener.Listen(0);
    client.Address = "127.0.0.1";
    client.Port = listener.Port();
    client.ConnectAndWait(5000);
    server = listener.Accept(5000);
  }
};

TEST(SMTPWire, AStopRequestEndsAReplyWaitAndABlockedWrite) {
  Link link;
  ASSERT_TRUE(link.server && link.client.IsConnected());
  StopSignal stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.Request();
  });
  auto start = std::chrono::steady_clock::now();
  std::string pending;
  EXPECT_EQ(ReadReply(link.client, pending, 60000, &stop).result, ReplyWait::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  stopper.join();

  // The server reads nothing: the write blocks once the socket buffers are full.
  StopSignal writeStop;
  std::thread writeStopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeStop.Request();
  });
  const std::string message(64 << 20, 'y');
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteBlocks(link.client, {message}, 60000, &writeStop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  writeStopper.join();
}

// A greeting that never ends, 1 MB pieces as fast as the server writes them, over TLS (where
// one read would take every record that keeps coming): no more than the limit is read.
TEST(SMTPWire, AnEndlessReplyOverTlsIsReadNoFurtherThanItsLimit) {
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
  ASSERT_TRUE(client.ConnectAndWait(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the socket buffers fill
  std::string pending;
  const ReplyWait wait = ReadReply(client, pending, 5000);
  const size_t taken = pending.size() + client.BytesAvailable();
  platform::SetExtraCAFile("");
  EXPECT_EQ(wait.result, ReplyWait::kSocketError);
  EXPECT_LE(taken, kMaxReply + 64 * 1024);
}

}  // namespace
