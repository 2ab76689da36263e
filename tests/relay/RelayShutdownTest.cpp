// Relays still running when the program ends are stopped and joined before anything they
// use is destroyed; none starts afterwards.
#include <gtest/gtest.h>

#include "support/Pop3Peers.h"
#include "relay/clsClientSocket.h"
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

}  // namespace
