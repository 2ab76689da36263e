#include "relay/clsMessageMover.h"

#include <poll.h>

#include <mutex>

#include "core/modAssert.h"
#include "rating/modRatingHelper.h"
#include "platform/Ticks.h"

namespace {
constexpr int64_t kConnectLimitSeconds = 60;
constexpr int kConnectStepMs = 50;

std::mutex g_hooksMutex;
clsMessageMover::MessageStoreHandOver g_handOver;
clsMessageMover::Rating g_rating;
}  // namespace

clsMessageMover::~clsMessageMover() {
  if (m_tcpClient && m_tcpClient->IsConnected()) m_tcpClient->Close();
  m_tcpClient.reset();
  if (m_tcpServer && m_tcpServer->IsConnected()) m_tcpServer->Close();
  m_tcpServer.reset();
}

int64_t clsMessageMover::SecondsSince(int64_t since) { return (platform::Ticks() - since) / 60; }

void clsMessageMover::WaitForConnectStep(bool tcpConnected) {
  // Until the TCP connect completes the socket turns writable; after it (TLS) the server's
  // handshake answer makes it readable.
  pollfd p{m_tcpServer->Handle(), static_cast<short>(tcpConnected ? POLLIN : POLLOUT), 0};
  if (p.fd < 0) return;
  ::poll(&p, 1, kConnectStepMs);
}

bool clsMessageMover::ConnectToServer() {
  modAssert::Assert(m_tcpClient != nullptr, "Error thread's client socket is nil.");
  if (!m_tcpClient) return false;

  m_tcpServer = std::make_unique<platform::TcpSocket>();
  m_tcpServer->Address = ServerURL();
  m_tcpServer->Secure = m_bSecureServer;
  m_tcpServer->Port = ServerPort();
  RelayLog(RunningText());

  m_tcpClient->Poll();  // notices a client that already hung up
  if (!m_tcpClient->IsConnected()) return false;

  RelayLog("client connected");
  m_tcpServer->Connect();
  const int64_t start = platform::Ticks();
  bool tcpConnected = false;
  for (;;) {
    if (m_tcpServer->IsConnected()) break;
    if (m_tcpServer->LastErrorCode() != 0) {
      RelayLog("server error " + std::to_string(m_tcpServer->LastErrorCode()));
      return false;
    }
    const int64_t seconds = SecondsSince(start);
    if (seconds > kConnectLimitSeconds) {
      RelayLog("server timeout " + std::to_string(seconds));
      return false;
    }
    if (StopRequested()) return false;
    WaitForConnectStep(tcpConnected);
    if (!tcpConnected) {
      pollfd p{m_tcpServer->Handle(), POLLOUT, 0};
      tcpConnected = p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
    }
    m_tcpServer->Poll();
  }
  RelayLog("server connected");
  return true;
}

void clsMessageMover::InstallMessageStoreHandOver(MessageStoreHandOver handOver) {
  std::lock_guard lock(g_hooksMutex);
  g_handOver = std::move(handOver);
}

bool clsMessageMover::ProcessAndSaveEmailMessage(const std::string& raw) {
  MessageStoreHandOver handOver;
  {
    std::lock_guard lock(g_hooksMutex);
    handOver = g_handOver;
  }
  return handOver ? handOver(raw) : false;
}

void clsMessageMover::ReplaceRating(Rating rating) {
  std::lock_guard lock(g_hooksMutex);
  g_rating = std::move(rating);
}

std::string clsMessageMover::RateEmail(const std::string& raw) {
  Rating rating;
  {
    std::lock_guard lock(g_hooksMutex);
    rating = g_rating;
  }
  return rating ? rating(raw) : modRatingHelper::RateEmail(raw, false);
}
