// Relays still running when the program ends are stopped and joined before anything they
// use is destroyed; none starts afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/RelayClocks.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "relay/clsClientSocket.h"
#include "relay/clsMessageMover.h"
#include "relay/clsMessageMoverIMAP.h"
#include "support/TestEnv.h"

namespace {

TEST(RelayShutdown, RunningRelaysAreStoppedAndJoined) {
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  pop3test::ScriptedServer server;
  server.script["NOOP"] = {"+OK\r\n"};
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", server.Port());
  ASSERT_TRUE(listener->IsListening());
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = listener->ListeningPort();
  ASSERT_TRUE(client.ConnectAndWait(testsupport::kPatienceMs));
  EXPECT_EQ(pop3test::ReadUntil(client, "\r\n"), "+OK ready\r\n");

  StopAllRelayThreads();  // returns once the relay has ended: its connection is closed
  EXPECT_EQ(pop3test::ReadUntil(client, "never", 2000), "");
  EXPECT_NE(client.LastErrorCode(), 0);

  // A connection accepted afterwards gets no relay.
  platform::TcpSocket late;
  late.Address = "127.0.0.1";
  late.Port = listener->ListeningPort();
  if (late.ConnectAndWait(2000)) {
    EXPECT_EQ(pop3test::ReadUntil(late, "\r\n", 1000), "");
  }
}

// A stop ends a session at once, whatever it waits for: a client that stopped reading what
// the server sends (POP3 and IMAP), a server that stopped taking an upload, a server that does
// not answer the relay's own request. Those waits are given limits far beyond a test's
// patience here, so that only the stop can end them.
TEST(RelayShutdown, AStopEndsEveryWaitOfASessionAtOnce) {
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  relaytest::SetSilence(3600);
  constexpr auto kQuiet = std::chrono::seconds(1);
  {
    SCOPED_TRACE("POP3, a client that stopped reading a long message");
    pop3test::StreamingServer server(size_t{1} << 30);
    pop3test::RelaySession s(server.Port());
    ASSERT_EQ(pop3test::ReadUntil(s.client, "\r\n"), "+OK ready\r\n");
    s.client.Write("RETR 1\r\n");
    server.WrittenOnceItStalls(SIZE_MAX, {}, kQuiet);
    s.RequestStop();
    EXPECT_TRUE(s.EndsWithin());
  }
  {
    SCOPED_TRACE("IMAP, a client that stopped reading the server's news");
    imaptest::FloodServer server;
    imaptest::RelaySession s(server.Port());
    pop3test::CountOnceItStalls(server.Written(), SIZE_MAX, {}, kQuiet);
    s.RequestStop();
    EXPECT_TRUE(s.EndsWithin());
  }
  {
    SCOPED_TRACE("IMAP, a server that stopped taking an upload");
    imaptest::UploadServer server(0);
    imaptest::RelaySession s(server.Port());
    ASSERT_EQ(s.Greeting(), "* OK IMAP4rev1 ready\r\n");
    std::atomic<size_t> written{0};
    platform::Waker clientStop;
    s.client.WakeWith(&clientStop);
    std::thread client([&] {
      const std::string piece(64 << 10, 'x');
      if (!s.client.Write("A APPEND INBOX {1073741824+}\r\n")) return;
      for (size_t n = 0; n < 16384 && s.client.Write(piece, testsupport::kPatienceMs); ++n) written += piece.size();
    });
    pop3test::CountOnceItStalls(written, SIZE_MAX, {}, kQuiet);
    s.RequestStop();
    EXPECT_TRUE(s.EndsWithin());
    clientStop.Wake();  // the client's write ends; the socket is closed once its thread is joined
    client.join();
  }
  {
    SCOPED_TRACE("IMAP, a server that does not answer the relay's own request");
    const std::string header = "From: a@example.org\r\nSubject: s\r\n\r\n";
    imaptest::ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      // Without the body's start asked along: the relay asks for it itself.
      if (line.starts_with("H UID FETCH 7 "))
        return {"* 1 FETCH (UID 7 BODY[HEADER] " + imaptest::Literal(header) + ")\r\nH OK done\r\n"};
      return {};
    });
    imaptest::RelaySession s(server.Port());
    ASSERT_EQ(s.Greeting(), "* OK IMAP4rev1 ready\r\n");
    s.client.Write("H UID FETCH 7 (BODY.PEEK[HEADER])\r\n");
    ASSERT_TRUE(testsupport::Eventually([&] {
      for (const std::string& line : server.Lines())
        if (line.starts_with("BRBODY")) return true;
      return false;
    }));
    s.RequestStop();
    EXPECT_TRUE(s.EndsWithin());
  }
  relaytest::SetSilence(60);
}

}  // namespace
