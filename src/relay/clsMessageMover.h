#pragma once
// The relay thread base: one mail-client connection relayed to the account's remote
// server. The subclasses run their session in Event_Run after ConnectToServer().
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/Net.h"
#include "rating/modRatingLines.h"
#include "relay/ClientKeeper.h"
#include "relay/HoldTimers.h"

class clsMessageMover {
 public:
  clsMessageMover() = default;
  // Closes whichever connection is still connected, the client's first.
  virtual ~clsMessageMover();
  clsMessageMover(const clsMessageMover&) = delete;
  clsMessageMover& operator=(const clsMessageMover&) = delete;

  int32_t ServerPort() const { return m_nServerPort; }
  const std::string& ServerURL() const { return m_strServerURL; }
  void ServerPort(int32_t value) { m_nServerPort = value; }
  void ServerURL(const std::string& value) { m_strServerURL = value; }

  // The mail client's connection.
  void ClientSocket(std::unique_ptr<platform::TcpSocket> client) { m_tcpClient = std::move(client); }
  // TLS toward the server.
  void SecureServer(bool value) { m_bSecureServer = value; }
  bool SecureServer() const { return m_bSecureServer; }

  // The thread body: the relay start and the session. A stop request (the program ends)
  // ends the session at its next turn.
  virtual void Event_Run(std::stop_token stop) = 0;

  // The hand-over of a ham to the message store is installed with
  // modRatingLines::InstallMessageStoreHandOver, the one registry for both relays.

  // The relay's time rules (HoldTimers.h) and why what is held is given up, in the words of the
  // trace, the log and a BYE alike; `what` names what was held ("UID 5", "it").
  using HoldTimers = ::HoldTimers;
  using GiveUp = HoldTimers::GiveUp;
  static std::string GiveUpText(GiveUp why, const std::string& what);

 protected:
  // The opening of every relay: creates the server connection and connects it, waiting at
  // most the connect timer's length. True when it stands and the session can run.
  bool ConnectToServer();
  // Where the relay's lines go.
  virtual void RelayLog(const std::string& line) = 0;
  // The first line of the relay start.
  virtual std::string RunningText() const { return "running..."; }
  // Whole seconds since `since` (ticks).
  static int64_t SecondsSince(int64_t since);
  bool StopRequested() const { return m_stop.stop_requested(); }
  // The settings a relay reads for a message, all of one save: the size threshold (never below
  // 0: a message over it passes unrated) and the switches of what is kept of it. They are read
  // again only when the settings file may have changed since, which still applies a change at
  // the next message: opening the file for every message would cost more than relaying it.
  struct RelaySettings {
    int64_t threshold = 0;
    modRatingLines::CollectSwitches copies;
  };
  const RelaySettings& Settings();
  // As the last Settings() left them, not read again.
  const RelaySettings& SettingsAsRead() const { return m_settings; }
  // Whether the last Settings() read them anew.
  bool SettingsRead() const { return m_bSettingsRead; }
  // Sets the stop token the session watches; a stop request ends its waits at once, a write's
  // wait for room on either connection too.
  void BeginRun(std::stop_token stop);
  // A write waits for its peer to take data as long as the peer keeps the connection: a stop
  // ends the wait, no clock of the relay's.
  static constexpr int kPeerWaitMs = INT_MAX;
  // Runs the rating `rate` on this thread while the client, due a byte at `due`, is kept by
  // `keep` (false: nothing more can be sent); see ClientKeeper.
  void RateKeepingClient(const std::function<void()>& rate, const std::function<HoldTimers::Clock::time_point()>& due,
                         const std::function<bool()>& keep) {
    m_keeper.While(rate, due, keep);
  }
  // Sleeps until either connection has something to read (the client's data only when
  // `clientData`; its hang-up always), a stop request, or `ms`. Whether the server had
  // something. The last argument asks nothing more: a wait never looks again without sleeping,
  // which cost a core on a link of small pieces.
  bool WaitForEitherSide(int ms, bool clientData, bool = false);
  // The same for the server alone.
  void WaitForServerData(int ms, bool = false);
  // Sleeps until one of the items is ready, a stop request, or `ms` (WaitReadable).
  int WaitFor(std::vector<platform::WaitItem>& items, int ms);
  // The same, where items[0] is the server: while it trickles an answer in (`paced`), its data
  // is not looked at before the read pace of the decision allows; until then only the other
  // items, its hang-up and a stop end the sleep (0 then, as for a time-out: the server is read
  // anyway).
  int WaitPaced(std::vector<platform::WaitItem>& items, int ms, bool paced, const HoldTimers::Decision& rules);
  // Whether the client has hung up; what it sent meanwhile is read no further than `lookBytes`
  // (its next commands wait in the connection).
  bool ClientGone(size_t lookBytes) {
    m_tcpClient->Poll(lookBytes);
    return m_tcpClient->LastErrorCode() != 0;
  }
  // Longest sleep of an idle session: it only bounds how late a time-out is noticed.
  static constexpr int kIdleWaitMs = 1000;
  // Data moved now; whether it moved lately: the next request or answer mostly follows at once,
  // and what waits for a pause (the trace) waits for it.
  void NoteMoved() { m_lastMoved = std::chrono::steady_clock::now(); }
  bool MovedLately() const { return std::chrono::steady_clock::now() - m_lastMoved < kLatelyAfterData; }

  std::unique_ptr<platform::TcpSocket> m_tcpServer;
  std::unique_ptr<platform::TcpSocket> m_tcpClient;
  bool m_bSecureServer = false;
  std::stop_token m_stop;

 private:
  platform::Waker m_waker;
  ClientKeeper m_keeper;
  std::optional<std::stop_callback<std::function<void()>>> m_stopWake;
  int32_t m_nServerPort = 0;
  std::string m_strServerURL;
  std::optional<std::filesystem::path> m_settingsFile;  // found on first use
  uint64_t m_nSettingsMark = 0;
  RelaySettings m_settings;
  bool m_bSettingsRead = false;
  static constexpr auto kLatelyAfterData = std::chrono::milliseconds(50);
  std::chrono::steady_clock::time_point m_lastMoved;
};
