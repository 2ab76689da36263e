/*
 * Accepts clients on one background thread and passes each to a new clsClientSocket. Both Listen()
 * forms end in StartAccepting(); StopListening() and HandOver() join that thread before touching
 * the listener, because the loop uses it without a lock. The number of connected clients sits in
 * Slots under a mutex: AcceptLoop() raises it, and the ListenerSlot handed on with the connection
 * lowers it when destroyed, which wakes a loop waiting at the cap.
 */
#include "relay/clsServerSocket.h"

#include "core/App.h"
#include "core/modLog.h"
#include "platform/Ticks.h"

// Connected clients; shared with the relays, which may outlive the listener.
struct clsServerSocket::Slots {
  std::mutex mutex;
  std::condition_variable_any freed;
  int32_t connected = 0;
};

namespace {

class ListenerSlot : public ConnectionSlot {
 public:
  explicit ListenerSlot(std::shared_ptr<clsServerSocket::Slots> slots) : m_slots(std::move(slots)) {}
  ~ListenerSlot() override {
    {
      std::lock_guard<std::mutex> lock(m_slots->mutex);
      --m_slots->connected;
    }
    m_slots->freed.notify_all();
  }

 private:
  std::shared_ptr<clsServerSocket::Slots> m_slots;
};

// Longest wait for a connection; a stop request wakes it at once.
constexpr int kAcceptWaitMs = 5000;
// After a failed accept, before the next.
constexpr int kAcceptRetryMs = 100;

}  // namespace

clsServerSocket::clsServerSocket() : m_slots(std::make_shared<Slots>()) {}

clsServerSocket::~clsServerSocket() { StopListening(); }

void clsServerSocket::Listen() {
  if (IsListening()) return;
  if (!m_listener.Listen(m_nPort)) {
    Event_Error(m_listener.LastErrorCode());
    return;
  }
  StartAccepting();
}

void clsServerSocket::Listen(platform::TcpListener listening) {
  if (IsListening() || !listening.IsListening()) return;
  m_listener = std::move(listening);
  StartAccepting();
}

bool clsServerSocket::IsListening() const { return m_listener.IsListening(); }

void clsServerSocket::StopListening() {
  StopAccepting();
  m_listener.StopListening();
}

platform::TcpListener clsServerSocket::HandOver() {
  StopAccepting();
  return std::move(m_listener);
}

void clsServerSocket::StartAccepting() {
  m_acceptThread = std::jthread([this](std::stop_token stop) { App::RunGuarded([&] { AcceptLoop(stop); }); });
}

void clsServerSocket::StopAccepting() {
  // Not joinable before the first start or after a join, so a repeated stop does nothing. The
  // accept thread must not get here itself, since it cannot join itself.
  if (m_acceptThread.joinable()) {
    m_acceptThread.request_stop();
    m_acceptThread.join();
  }
}

int32_t clsServerSocket::ListeningPort() const { return m_listener.Port(); }

int32_t clsServerSocket::ConnectedCount() const {
  std::lock_guard<std::mutex> lock(m_slots->mutex);
  return m_slots->connected;
}

std::unique_ptr<clsClientSocket> clsServerSocket::Event_AddSocket() {
  auto client = std::make_unique<clsClientSocket>();
  client->EmailAddress(m_strEmailAddress);
  client->Type(m_nType);
  client->ServerURL(m_strServerURL);
  client->ServerPort(m_nServerPort);
  return client;
}

void clsServerSocket::Event_Error(int32_t code) { modLog::Log("error, server socket - " + std::to_string(code)); }

void clsServerSocket::AcceptLoop(std::stop_token stop) {
  platform::Waker waker;
  std::stop_callback wake(stop, [&waker] { waker.Wake(); });
  while (!stop.stop_requested()) {
    {
      // At the cap, clients wait in the backlog until a relay ends.
      std::unique_lock<std::mutex> lock(m_slots->mutex);
      // Only this loop raises the count, so between this check and the increment it can only fall:
      // with a cap of 10, a count of 9 passes and becomes 10, and the next pass waits. False means
      // that a stop came while still at the cap.
      if (!m_slots->freed.wait(lock, stop, [this] { return m_slots->connected < m_nMaximumSocketsConnected; })) {
        return;
      }
    }
    // Ticks are 1/60 s: a full wait of 5000 ms takes about 300 of them, an accept that fails at
    // once 0 or 1.
    const int64_t asked = platform::Ticks();
    std::unique_ptr<platform::TcpSocket> client = m_listener.Accept(kAcceptWaitMs, &waker);
    if (!client) {
      // Tested before the error code, so that a wait ended by a stop is not logged as a failure.
      if (stop.stop_requested()) return;
      if (m_listener.LastErrorCode() != 0) Event_Error(m_listener.LastErrorCode());
      // Back before the wait was over: the accept failed, and must not spin.
      if (platform::Ticks() - asked < 2) platform::SleepMs(kAcceptRetryMs);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(m_slots->mutex);
      ++m_slots->connected;
    }
    Event_AddSocket()->Event_Connected(std::move(client), std::make_unique<ListenerSlot>(m_slots));
  }
}
