#pragma once
// The relay thread base: one mail-client connection relayed to the account's remote
// server. The subclasses run their session in Event_Run after ConnectToServer().
#include <chrono>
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

  // Seconds a write waits for its peer to take data before the session gives up (60; tests
  // lengthen it, so that only a stop ends a write that waits).
  static void SetWriteLimitSeconds(int seconds);
  // The progress rule for a message a relay holds to rate: the server keeps it coming at no
  // less than kProgressFloor bytes a second, and may fall behind that by no more than the hold
  // window (60 s; tests shorten it). Each byte that comes gives 1/kProgressFloor s more, and no
  // more than the window is ever saved up, so a link at any steady speed above the floor has
  // every message rated however long it takes, while a silence is given up a window after the
  // last byte and a trickle at r bytes a second a window / (1 - r / kProgressFloor) after it
  // began (900 B/s: 495 s; 1,000 B/s: 43 minutes). The rule holds per message: each message held
  // starts with the whole window. A server that trickles would otherwise keep the client waiting
  // for as long as it likes.
  static constexpr int64_t kProgressFloor = 1024;
  static void SetHoldLimitSeconds(int seconds);
  static int HoldLimitSeconds();
  class HoldProgress {
   public:
    using Clock = std::chrono::steady_clock;
    // Holding begins now, unless it has begun already.
    void Begin(Clock::time_point now = Clock::now());
    // Holding is over: the next begins afresh.
    void End() { m_bHolding = false; }
    bool Holding() const { return m_bHolding; }
    // `bytes` of what is held came.
    void Came(uint64_t bytes, Clock::time_point now = Clock::now());
    // Time the relay spent waiting for the client to take data: no slow server's.
    void Pause(Clock::duration waited) { m_deadline += waited; }
    // The server fell too far behind the floor: what is held is given up.
    bool Behind(Clock::time_point now = Clock::now()) const { return m_bHolding && now > m_deadline; }
    // When it falls behind if no more comes.
    Clock::time_point Deadline() const { return m_deadline; }

   private:
    bool m_bHolding = false;
    Clock::time_point m_deadline;
  };
  // Why a message held is given up, in the words of the trace, the log and a BYE alike; `what`
  // names what was held ("UID 5", "it"), `seconds` the silence of kSilent.
  enum class GiveUp { kBehind, kSilent, kClientWaited };
  static std::string GiveUpText(GiveUp why, const std::string& what, int seconds = 0);
  // The longest a relay leaves a client waiting on a message it holds without a byte: well under
  // the 20 s real clients wait (mbsync), with a rating's own 5 s besides.
  static constexpr auto kClientQuietMost = std::chrono::seconds(4);

  // A relay's time rules as named timers on one clock, and the one decision that gives up what
  // it holds:
  // - progress: the rule above, for what is held, each thing held with the whole window;
  // - silence: the server says nothing of what the relay awaits for a limit the relay names;
  // - the client's quiet: a client that waits on the relay hears from it at least every
  //   kClientQuietMost;
  // - the read pace: while the server trickles an answer in, it is read about as often as a
  //   piece of kPaceBytes can have come at the speed of the answer's last read, and at least
  //   every kPaceMost, so that a link of pieces of a few bytes costs no wake-up for each of them
  //   (a held session takes well under 2 % of a core); a fast link is read as fast as it comes.
  // The time the relay waited for the client to take data runs for neither progress nor
  // silence: a slow client is no slow server.
  class HoldTimers {
   public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPaceBytes = 16384;
    static constexpr auto kPaceMost = std::chrono::milliseconds(50);

    // Something new is held from now: the whole window, and the silence counted from now.
    void HoldAfresh(Clock::time_point now = Clock::now());
    // Nothing is held.
    void Release() { m_progress.End(); }
    bool Holding() const { return m_progress.Holding(); }
    // The server sent `bytes` of what the relay holds or awaits: progress, and no silence.
    void Came(uint64_t bytes, Clock::time_point now = Clock::now());
    // A silence before now is not the server's (what was held for it was given up).
    void Heard(Clock::time_point now = Clock::now()) { m_lastHeard = now; }
    // The relay waited from `since` until `now` for the client to take data, which it has.
    void ClientTook(Clock::time_point since, Clock::time_point now = Clock::now());
    // A client that waits has had no byte for kClientQuietMost (from ClientDueAt on).
    bool ClientDue(Clock::time_point now = Clock::now()) const { return now >= ClientDueAt(); }
    Clock::time_point ClientDueAt() const { return m_lastToClient + kClientQuietMost; }
    // Why what is held is given up now: the server fell behind the floor in it, or said nothing
    // for `silence` while something is `awaited` (the silence is told first); nullopt while
    // neither holds.
    std::optional<GiveUp> Decide(bool awaited, std::chrono::seconds silence, Clock::time_point now = Clock::now()) const;
    // The server was read: `bytes` came, which go on with an answer that had begun before
    // (`onward`); the first read of an answer (or its beginning, bytes or none) tells no speed.
    void Read(size_t bytes, bool onward, Clock::time_point now = Clock::now());
    // Before this, the server is not read again while it trickles an answer in.
    Clock::time_point ReadDue() const { return m_readDue; }
    // How long the server has said nothing of what the relay holds or awaits.
    Clock::duration Quiet(Clock::time_point now = Clock::now()) const { return now - m_lastHeard; }

   private:
    HoldProgress m_progress;
    Clock::time_point m_lastHeard = Clock::now();
    Clock::time_point m_lastToClient = Clock::now();
    Clock::time_point m_lastRead = Clock::now();
    Clock::time_point m_readDue{};
  };

 protected:
  // The opening of every relay: creates the server connection and connects it, waiting at
  // most 60 seconds. True when it stands and the session can run.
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
  static int WriteLimitMs();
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
  // is not looked at before the read pace of `timers` allows; until then only the other items,
  // its hang-up and a stop end the sleep (0 then, as for a time-out: the server is read anyway).
  int WaitPaced(std::vector<platform::WaitItem>& items, int ms, bool paced, const HoldTimers& timers);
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
