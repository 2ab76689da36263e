#include "relay/clsMessageMover.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/modAssert.h"
#include "core/modGeneralSettings.h"
#include "core/modPreferences.h"
#include "platform/FileChanges.h"
#include "platform/Ticks.h"

namespace {
constexpr int64_t kConnectLimitSeconds = 60;
constexpr int kConnectStepMs = 50;
// Enough of what a client sent before the server answers to see whether it hung up; the
// session reads the rest under its own limits.
constexpr size_t kClientLookBytes = 64 << 10;

std::atomic<int> g_writeLimitSeconds{60};
std::atomic<int> g_holdLimitSeconds{60};
}  // namespace

clsMessageMover::~clsMessageMover() {
  if (m_tcpClient && m_tcpClient->IsConnected()) m_tcpClient->Close();
  m_tcpClient.reset();
  if (m_tcpServer && m_tcpServer->IsConnected()) m_tcpServer->Close();
  m_tcpServer.reset();
}

int64_t clsMessageMover::SecondsSince(int64_t since) { return (platform::Ticks() - since) / 60; }

void clsMessageMover::BeginRun(std::stop_token stop) {
  m_stop = stop;
  if (m_tcpClient) m_tcpClient->WakeWith(&m_waker);
  m_stopWake.emplace(stop, std::function<void()>([this] { m_waker.Wake(); }));
}

void clsMessageMover::SetWriteLimitSeconds(int seconds) { g_writeLimitSeconds.store(seconds); }

int clsMessageMover::WriteLimitMs() { return g_writeLimitSeconds.load() * 1000; }

void clsMessageMover::SetHoldLimitSeconds(int seconds) { g_holdLimitSeconds.store(seconds); }

int clsMessageMover::HoldLimitSeconds() { return g_holdLimitSeconds.load(); }

void clsMessageMover::HoldProgress::Begin(Clock::time_point now) {
  if (m_bHolding) return;
  m_bHolding = true;
  m_deadline = now + std::chrono::seconds(HoldLimitSeconds());
}

void clsMessageMover::HoldProgress::Came(uint64_t bytes, Clock::time_point now) {
  if (!m_bHolding || bytes == 0) return;
  const auto window = std::chrono::seconds(HoldLimitSeconds());
  const auto bought = std::chrono::microseconds(
      static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t{1} << 40) * 1000000 / kProgressFloor));
  m_deadline = std::min(m_deadline + bought, now + Clock::duration(window));
}

void clsMessageMover::HoldTimers::HoldAfresh(Clock::time_point now) {
  m_progress.End();
  m_progress.Begin(now);
  m_lastHeard = now;
}

void clsMessageMover::HoldTimers::Came(uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  m_progress.Came(bytes, now);
  m_lastHeard = now;
}

void clsMessageMover::HoldTimers::ClientTook(Clock::time_point since, Clock::time_point now) {
  m_progress.Pause(now - since);
  m_lastHeard += now - since;
  m_lastToClient = now;
}

std::optional<clsMessageMover::GiveUp> clsMessageMover::HoldTimers::Decide(bool awaited, std::chrono::seconds silence,
                                                                            Clock::time_point now) const {
  if (awaited && now - m_lastHeard > silence) return GiveUp::kSilent;
  if (m_progress.Behind(now)) return GiveUp::kBehind;
  return std::nullopt;
}

void clsMessageMover::HoldTimers::Read(size_t bytes, bool onward, Clock::time_point now) {
  if (!onward) {
    m_lastRead = m_readDue = now;
    return;
  }
  if (bytes == 0) return;
  // At the speed of this read, kPaceBytes take this long to come.
  const auto took = now - m_lastRead;
  m_lastRead = now;
  const auto worth = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(took) *
                                                                 (static_cast<double>(kPaceBytes) / static_cast<double>(bytes)));
  // A wait is whole milliseconds: a pace shorter than one would hold a fast answer back.
  m_readDue = worth < std::chrono::milliseconds(1) ? now : now + std::min<Clock::duration>(worth, kPaceMost);
}

std::string clsMessageMover::GiveUpText(GiveUp why, const std::string& what, int seconds) {
  const std::string window = std::to_string(HoldLimitSeconds()) + " s";
  switch (why) {
    case GiveUp::kBehind:
      return "the server sent " + what + " under " + std::to_string(kProgressFloor) + " bytes a second until " +
             window + " behind";
    case GiveUp::kSilent:
      return "the server sent no more of " + what + " for " + std::to_string(seconds) + " s";
    case GiveUp::kClientWaited:
      return "the client had no byte of " + what + " for " + window + " and none was left to send before the rating lines";
  }
  return {};
}

bool clsMessageMover::ConnectToServer() {
  modAssert::Assert(m_tcpClient != nullptr, "Error thread's client socket is nil.");
  if (!m_tcpClient) return false;

  m_tcpServer = std::make_unique<platform::TcpSocket>();
  m_tcpServer->Address = ServerURL();
  m_tcpServer->Secure = m_bSecureServer;
  m_tcpServer->Port = ServerPort();
  m_tcpServer->WakeWith(&m_waker);
  RelayLog(RunningText());

  m_tcpClient->Poll(kClientLookBytes);  // notices a client that already hung up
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
    tcpConnected = platform::WaitConnectStep(*m_tcpServer, tcpConnected, kConnectStepMs, &m_waker);
    m_tcpServer->Poll();
  }
  RelayLog("server connected");
  return true;
}

const clsMessageMover::RelaySettings& clsMessageMover::Settings() {
  if (!m_settingsFile) m_settingsFile = modPreferences::GetPreferencesFolderItem("preferences.data");
  m_bSettingsRead = !m_settingsFile || platform::FileMayHaveChanged(*m_settingsFile, m_nSettingsMark);
  if (m_bSettingsRead) {
    namespace general = modGeneralSettings;
    const auto stored = general::Current();  // the four of one save
    m_settings.threshold = general::MessageSizeThreshold(*stored);
    m_settings.copies = modRatingLines::CollectSwitches::Of(*stored);
  }
  return m_settings;
}

bool clsMessageMover::WaitForEitherSide(int ms, bool clientData, bool) {
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}, {m_tcpClient.get(), clientData}};
  const int ready = WaitFor(items, ms);
  return ready != 0 && (ready < 0 || items[0].ready);
}

void clsMessageMover::WaitForServerData(int ms, bool) {
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}};
  WaitFor(items, ms);
}

int clsMessageMover::WaitFor(std::vector<platform::WaitItem>& items, int ms) {
  return platform::WaitReadable(items, ms, &m_waker);
}

int clsMessageMover::WaitPaced(std::vector<platform::WaitItem>& items, int ms, bool paced, const HoldTimers& timers) {
  const auto wait = timers.ReadDue() - HoldTimers::Clock::now();
  if (!paced || wait <= HoldTimers::Clock::duration::zero() || !items[0].data) return WaitFor(items, ms);
  const int pace = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  items[0].data = false;
  const int ready = WaitFor(items, std::min(ms, pace));
  items[0].data = true;
  return ready;
}

