#pragma once
// A relay's time rules as named timers on one clock, and the one decision that reads them all.
// Every clock of both relays is one of these; a relay reads them only through Decide, the same
// way wherever it waits:
// - progress: what the relay holds to rate comes at no less than kProgressFloor bytes a second,
//   and may fall behind that by no more than the hold window. Each byte that comes gives
//   1/kProgressFloor s more, and no more than the window is ever saved up, so a link at any
//   steady speed above the floor has every message rated however long it takes, while a silence
//   is given up a window after the last byte and a trickle at r bytes a second a window /
//   (1 - r / kProgressFloor) after it began (900 B/s: 495 s; 1,000 B/s: 43 minutes). Each thing
//   held starts with the whole window;
// - silence: the server says nothing of what the relay holds or awaits for the silence limit,
//   counted from its last byte or from when the relay began to hold or await, whichever is later;
// - the client's quiet: a client that waits on the relay hears from it at least every
//   clientQuiet;
// - the status line: a status line the relay draws out while it holds the message (POP3) ends,
//   without a count, before a client gives up on it (statusLine after the command);
// - the read pace: while the server trickles an answer in, it is read about as often as a piece
//   of kPaceBytes can have come at the speed of the answer's last read, and at least every
//   kPaceMost, so that a link of pieces of a few bytes costs no wake-up for each of them; a fast
//   link is read as fast as it comes;
// - the connection: the server's connection stands within connect of the relay's start, or the
//   relay closes the client's without a byte.
// What a rule gives up is what the relay holds (it then goes on as the server sent it), never
// the session: a session that the server and the client both keep open is ended by no clock.
// The time the relay waited for the client to take data runs for neither progress nor silence:
// a slow client is no slow server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class HoldTimers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kProgressFloor = 1024;
  static constexpr size_t kPaceBytes = 16384;
  static constexpr auto kPaceMost = std::chrono::milliseconds(50);

  // The lengths of the timers, as users have them. Tests set others (SetLengths): the one seam
  // through which anything changes a relay's clocks.
  struct Lengths {
    Clock::duration window = std::chrono::seconds(60);
    Clock::duration silence = std::chrono::seconds(60);
    // Well under the 20 s real clients wait (mbsync), with a rating's own seconds besides.
    Clock::duration clientQuiet = std::chrono::seconds(4);
    // curl gives up on a status line that has not ended 120 s after its command.
    Clock::duration statusLine = std::chrono::seconds(100);
    Clock::duration connect = std::chrono::seconds(60);
    // Every length times `ratio`: the rules as users have them, on a faster clock.
    Lengths Scaled(double ratio) const;
  };
  static void SetLengths(const Lengths& lengths);
  static Lengths Current();
  // "60 s", "1.5 s": a length as the relays' texts tell it.
  static std::string SecondsText(Clock::duration length);

  // Why what is held is given up.
  enum class GiveUp { kBehind, kSilent };
  struct Decision {
    std::optional<GiveUp> giveUp;  // what is held or awaited goes on as it came
    bool clientDue = false;        // a client that waits is due a byte
    bool statusLineEnds = false;   // the status line drawn out ends with the next byte
    Clock::time_point readDue;     // the server is not read again before, while it trickles
    Clock::time_point next;        // when the next rule falls due: the longest a wait sleeps
    bool connectionLate = false;   // the server's connection did not stand within connect
  };
  // The one decision: every caller reads the rules through it, the same way.
  Decision Decide(Clock::time_point now = Clock::now()) const;
  // Milliseconds until `d.next`, between 1 and `most`: how long a wait may sleep.
  static int SleepMs(const Decision& d, int most, Clock::time_point now = Clock::now());

  // Something new is held from now: the whole window, and the silence counted from now.
  void HoldAfresh(Clock::time_point now = Clock::now());
  // Whether the relay holds something to rate (progress and silence run) or only awaits an
  // answer the client waits on (silence runs); a relay that begins to await counts the silence
  // from then. Holding begins with HoldAfresh.
  void Awaiting(bool awaiting, Clock::time_point now = Clock::now());
  // Nothing is held nor awaited: no rule gives up anything until the next begins.
  void Release();
  // The relay begins to connect to the server: the connection rule runs from now until Connected.
  void Connecting(Clock::time_point now = Clock::now());
  void Connected() { m_connectBy.reset(); }
  bool Holding() const { return m_bHolding; }
  // A silence before now is not the server's (what was awaited was given up).
  void Heard(Clock::time_point now = Clock::now()) { m_lastHeard = now; }
  // The server sent `bytes` of what the relay holds or awaits: progress, and no silence.
  void Came(uint64_t bytes, Clock::time_point now = Clock::now());
  // The relay waited from `since` until `now` for the client to take data, which it has.
  void ClientTook(Clock::time_point since, Clock::time_point now = Clock::now());
  // The client asked for something it waits on: its quiet and a status line count from now.
  void ClientAsked(Clock::time_point now = Clock::now());
  // The server was read: `bytes` came, which go on with an answer that had begun before
  // (`onward`); the first read of an answer (or its beginning, bytes or none) tells no speed.
  void Read(size_t bytes, bool onward, Clock::time_point now = Clock::now());
  // When a client that waits is due its next byte.
  Clock::time_point ClientDueAt() const { return m_lastToClient + Current().clientQuiet; }
  // How long the server has said nothing of what the relay holds or awaits.
  Clock::duration Quiet(Clock::time_point now = Clock::now()) const { return now - m_lastHeard; }
  // The progress rule's deadline while something is held: past it, it fell behind.
  Clock::time_point Deadline() const { return m_deadline; }

 private:
  bool m_bHolding = false;
  bool m_bAwaiting = false;
  Clock::time_point m_deadline;
  Clock::time_point m_lastHeard = Clock::now();
  Clock::time_point m_lastToClient = Clock::now();
  Clock::time_point m_asked = Clock::now();
  Clock::time_point m_lastRead = Clock::now();
  Clock::time_point m_readDue{};
  std::optional<Clock::time_point> m_connectBy;
};
