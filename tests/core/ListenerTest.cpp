#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Rows.h"
#include "support/TestEnv.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "relay/Listeners.h"
#include "relay/clsServerSocket.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"

namespace {

// A mail server that takes connections and never says a word, until told to hang up.
class SilentServer {
 public:
  SilentServer() {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto c = m_listener.Accept(50)) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_sockets.push_back(std::move(c));
          ++m_accepted;
        }
      }
    });
  }
  int Port() const { return m_listener.Port(); }
  int Accepted() const { return m_accepted.load(); }
  void HangUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& s : m_sockets) s->Close();
    m_sockets.clear();
  }

 private:
  platform::TcpListener m_listener;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<platform::TcpSocket>> m_sockets;
  std::atomic<int> m_accepted{0};
  std::jthread m_thread;
};

template <typename Pred>
bool WaitFor(Pred pred, int ms = testsupport::kPatienceMs) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(ListenerTest, ServesAtMostTenClientsAndTheRestWait) {
  TestEnv env;
  SilentServer server;
  clsServerSocket listener;
  listener.Port(0);
  listener.MaximumSocketsConnected(10);
  listener.Type(0);
  listener.ServerURL("127.0.0.1");
  listener.ServerPort(server.Port());
  listener.Listen();
  ASSERT_TRUE(listener.IsListening());

  std::vector<std::unique_ptr<platform::TcpSocket>> clients;
  for (int i = 0; i < 11; ++i) {
    auto c = std::make_unique<platform::TcpSocket>();
    c->Address = "127.0.0.1";
    c->Port = listener.ListeningPort();
    ASSERT_TRUE(c->ConnectAndWait(testsupport::kPatienceMs));
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitFor([&] { return server.Accepted() >= 10; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Accepted(), 10);
  EXPECT_EQ(listener.ConnectedCount(), 10);

  // Relays end with their server connection; the waiting client is served then.
  server.HangUp();
  EXPECT_TRUE(WaitFor([&] { return server.Accepted() == 11; }));
  server.HangUp();
  clients.clear();
  EXPECT_TRUE(WaitFor([&] { return listener.ConnectedCount() == 0; }));
  listener.StopListening();
  EXPECT_FALSE(listener.IsListening());
}

// The listeners started again (the settings window closed, the data folder replaced) while a
// client waits in the backlog: it is not turned away, and the account as stored now serves it.
TEST(ListenerTest, AStartAgainKeepsTheClientsWaitingAndServesThemAsStoredNow) {
  TestEnv env;
  App::Debug(true);
  SilentServer before, after;
  const int port = testnet::FreePort();
  ASSERT_EQ(rows::AddAccount({.description = "ann", .emailAddress = "ann@example.com", .localServer = "localhost",
                              .localPort = port, .remoteServer = "127.0.0.1", .remotePort = before.Port()}),
            1);
  Listeners listeners;
  listeners.StartAllServerSockets();
  ASSERT_EQ(listeners.ServerSocketCount(), 1u);

  // Ten are served; the eleventh waits in the backlog.
  std::vector<std::unique_ptr<platform::TcpSocket>> clients;
  for (int i = 0; i < 11; ++i) {
    clients.push_back(std::make_unique<platform::TcpSocket>());
    ASSERT_TRUE(testnet::ConnectTo(*clients.back(), port));
  }
  ASSERT_TRUE(WaitFor([&] { return before.Accepted() == 10; }));

  ASSERT_TRUE(rows::ChangeAccount(1, [&](auto& cells) { cells[modAccounts::kRemotePort] = std::to_string(after.Port()); }));
  listeners.StartAllServerSockets();
  EXPECT_EQ(listeners.ServerSocketCount(), 1u);
  // A client turned away is reset: the wait ends on that as on the client served.
  const auto turnedAway = [&] {
    return std::any_of(clients.begin(), clients.end(), [](const auto& c) {
      c->Poll();
      return c->LastErrorCode() != 0 || !c->IsConnected();
    });
  };
  ASSERT_TRUE(WaitFor([&] { return after.Accepted() == 1 || turnedAway(); }));
  EXPECT_FALSE(turnedAway()) << "the waiting client was turned away";
  EXPECT_EQ(after.Accepted(), 1);
  EXPECT_EQ(before.Accepted(), 10);
  const auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->find("error, server socket"), std::string::npos) << *log;

  // An account no longer enabled: its port closes.
  ASSERT_TRUE(rows::ChangeAccount(1, rows::Disable));
  listeners.StartAllServerSockets();
  EXPECT_EQ(listeners.ServerSocketCount(), 0u);
  EXPECT_FALSE(testnet::CanConnect(port));
  before.HangUp();
  after.HangUp();
  // The eleven relays end with their servers, each saying so last: the next test's environment
  // is not changed under them.
  const auto ended = [&] {
    const std::string text = platform::ReadFile(env.LogFile()).value_or("");
    size_t count = 0;
    for (size_t at = text.find("POP message mover thread ends"); at != std::string::npos;
         at = text.find("POP message mover thread ends", at + 1))
      ++count;
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return ended() == 11; })) << ended();
}

// A port in use at a start is waited for; a stop, or a start that finds its account disabled,
// forgets it: once it frees, it is not listened on.
TEST(ListenerTest, AStopForgetsThePortsItWaitedFor) {
  TestEnv env;
  struct Case {
    const char* name;
    std::function<void(Listeners&)> then;
    size_t listening;  // once the port is free
  } cases[] = {
      {"nothing", [](Listeners&) {}, 1},
      {"a stop", [](Listeners& l) { l.StopAllServerSockets(); }, 0},
      {"the account disabled and a start",
       [](Listeners& l) {
         ASSERT_TRUE(rows::ChangeAccount(1, rows::Disable));
         l.StartAllServerSockets();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TcpListener busy;
    ASSERT_TRUE(busy.Listen(0));
    const int port = busy.Port();
    ASSERT_TRUE(rows::RemoveAccounts());
    ASSERT_EQ(rows::AddAccount({.description = "ann", .emailAddress = "ann@example.com", .localServer = "localhost",
                                .localPort = port, .remoteServer = "127.0.0.1", .remotePort = 1}),
              1);
    Listeners listeners;
    listeners.StartAllServerSockets();
    ASSERT_EQ(listeners.ServerSocketCount(), 0u);
    c.then(listeners);
    busy.StopListening();
    listeners.ListenWhereFree();
    EXPECT_EQ(listeners.ServerSocketCount(), c.listening);
    EXPECT_EQ(testnet::CanConnect(port), c.listening > 0);
  }
}

TEST(ListenerTest, AFailedListenIsLogged) {
  TestEnv env;
  App::Debug(true);
  platform::TcpListener taken;
  ASSERT_TRUE(taken.Listen(0));
  clsServerSocket listener;
  listener.Port(taken.Port());
  listener.Listen();
  EXPECT_FALSE(listener.IsListening());
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("error, server socket - " + std::to_string(platform::kAddressInUse)), std::string::npos);
}

}  // namespace
