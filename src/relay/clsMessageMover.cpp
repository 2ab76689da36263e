/*
 * Gives a relay session its common ground: connecting to the server, stopping, sleeping and
 * reading settings. BeginRun ties the stop token to one waker that the sockets and waits share, so
 * a stop request interrupts a sleep. ConnectToServer needs the client socket set beforehand, and
 * the session's waits need both sockets.
 */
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
constexpr int kConnectStepMs = 50;
// Enough of what a client sent before the server answers to see whether it hung up; the
// session reads the rest under its own limits.
constexpr size_t kClientLookBytes = 64 << 10;
}  // namespace

clsMessageMover::~clsMessageMover() {
  // The sockets were given a pointer to m_waker, which as a later member is destroyed before them.
  // Letting them go here ends their use of it in time.
  if (m_tcpClient && m_tcpClient->IsConnected()) m_tcpClient->Close();
  m_tcpClient.reset();
  if (m_tcpServer && m_tcpServer->IsConnected()) m_tcpServer->Close();
  m_tcpServer.reset();
}

// Ticks run at 60 a second and the division drops the remainder: 150 ticks give 2.
int64_t clsMessageMover::SecondsSince(int64_t since) { return (platform::Ticks() - since) / 60; }

void clsMessageMover::BeginRun(std::stop_token stop) {
  m_stop = stop;
  if (m_tcpClient) m_tcpClient->WakeWith(&m_waker);
  // If the stop was requested already, the callback runs at once, inside this call.
  m_stopWake.emplace(stop, std::function<void()>([this] { m_waker.Wake(); }));
}

std::string clsMessageMover::GiveUpText(GiveUp why, const std::string& what) {
  const HoldTimers::Lengths lengths = HoldTimers::Current();
  switch (why) {
    case GiveUp::kBehind:
      return "the server sent " + what + " under " + std::to_string(HoldTimers::kProgressFloor) +
             " bytes a second until " + HoldTimers::SecondsText(lengths.window) + " behind";
    case GiveUp::kSilent:
      return "the server sent no more of " + what + " for " + HoldTimers::SecondsText(lengths.silence);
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

  // Looked at before connecting, so that no server connection is opened for a client that has
  // left.
  m_tcpClient->Poll(kClientLookBytes);  // notices a client that already hung up
  if (!m_tcpClient->IsConnected()) return false;

  RelayLog("client connected");
  m_tcpServer->Connect();
  HoldTimers connection;
  connection.Connecting();
  bool tcpConnected = false;
  for (;;) {
    // Success is tested before error and time-out, so a connection that came up during the last
    // step still counts.
    if (m_tcpServer->IsConnected()) break;
    if (m_tcpServer->LastErrorCode() != 0) {
      RelayLog("server error " + std::to_string(m_tcpServer->LastErrorCode()));
      return false;
    }
    if (connection.Decide().connectionLate) {
      RelayLog("server timeout " + HoldTimers::SecondsText(HoldTimers::Current().connect));
      return false;
    }
    if (StopRequested()) return false;
    // The result goes back in at the next turn, so the wait knows whether the TCP part already
    // stands.
    tcpConnected = platform::WaitConnectStep(*m_tcpServer, tcpConnected, kConnectStepMs, &m_waker);
    m_tcpServer->Poll();
  }
  RelayLog("server connected");
  return true;
}

const clsMessageMover::RelaySettings& clsMessageMover::Settings() {
  if (!m_settingsFile) m_settingsFile = modPreferences::GetPreferencesFolderItem("preferences.data");
  // Without a file to watch, the settings are read at each call.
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
  // A negative result counts as the server being ready, so the caller goes on to read. A wake by
  // the client alone gives false.
  return ready != 0 && (ready < 0 || items[0].ready);
}

void clsMessageMover::WaitForServerData(int ms, bool) {
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}};
  WaitFor(items, ms);
}

int clsMessageMover::WaitFor(std::vector<platform::WaitItem>& items, int ms) {
  return platform::WaitReadable(items, ms, &m_waker);
}

int clsMessageMover::WaitPaced(std::vector<platform::WaitItem>& items, int ms, bool paced,
                               const HoldTimers::Decision& rules) {
  const auto wait = rules.readDue - HoldTimers::Clock::now();
  if (!paced || wait <= HoldTimers::Clock::duration::zero() || !items[0].data) return WaitFor(items, ms);
  // Rounded up, because 0.4 ms cut to 0 would return without sleeping and spin until the read is
  // due. With 30 ms left and ms = 1000, the sleep lasts at most 30 ms.
  const int pace = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  items[0].data = false;
  const int ready = WaitFor(items, std::min(ms, pace));
  // Set back for the caller, who may use the same items for the next wait.
  items[0].data = true;
  return ready;
}

