#include "relay/clsMessageMover.h"

#include <poll.h>

#include <chrono>
#include <mutex>

#include "core/modAssert.h"
#include "core/modPreferences.h"
#include "rating/modRatingHelper.h"
#include "platform/FileChanges.h"
#include "platform/Ticks.h"

namespace {
constexpr int64_t kConnectLimitSeconds = 60;
constexpr int kConnectStepMs = 50;
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);

std::mutex g_hooksMutex;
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

bool clsMessageMover::SettingsChanged() {
  if (!m_settingsFile) m_settingsFile = modPreferences::GetPreferencesFolderItem("preferences.data");
  return !m_settingsFile || platform::FileMayHaveChanged(*m_settingsFile, m_nSettingsMark);
}

int clsMessageMover::WaitReadable(pollfd* fds, nfds_t count, int ms, bool spin) {
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].fd < 0) return -1;
  if (spin) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    do {
      const int ready = ::poll(fds, count, 0);
      if (ready != 0) return ready;
    } while (std::chrono::steady_clock::now() < until);
  }
  return ::poll(fds, count, ms);
}

void clsMessageMover::ReplaceRating(Rating rating) {
  std::lock_guard lock(g_hooksMutex);
  g_rating = std::move(rating);
}

std::string clsMessageMover::RateEmail(std::string_view raw) {
  Rating rating;
  {
    std::lock_guard lock(g_hooksMutex);
    rating = g_rating;
  }
  return rating ? rating(raw) : modRatingHelper::RateEmail(raw, false);
}
