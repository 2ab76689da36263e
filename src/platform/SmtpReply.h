#pragma once
// Reading SMTP replies, for every SMTP client of ours (the submission client, the forwarder,
// the sender probe): framing of a reply however it is split, its code as RFC 5321 reads it,
// and the bounded wait for one whole reply, which a stop request from another thread ends.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Net.h"

namespace platform::smtp {

// The longest reply taken: anything longer is not an SMTP reply.
constexpr size_t kMaxReply = 64 * 1024;

// A stop request from another thread: it wakes a reply, connect or write wait at once (a
// socket that waits for room to write wakes with Waker()). It never touches the connection,
// so a message's end that went before the request keeps its reply: a wait for the reply to a
// message's end goes on for the request's grace; of several requests the one that ends it
// soonest counts.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;
  void Request(std::chrono::milliseconds endGrace = {});
  bool Requested() const { return m_requested.load(); }
  const platform::Waker& Waker() const { return m_waker; }
  // When a wait for the reply to a message's end must give up (Clock::time_point::max()
  // before any request).
  Clock::time_point EndLimit() const { return Clock::time_point(Clock::duration(m_endLimit.load())); }
  // Takes back the wake of a request, so that a wait within the grace sleeps again; a later
  // request wakes it anew.
  void TakeWake() { m_waker.Clear(); }

 private:
  std::atomic<bool> m_requested{false};
  std::atomic<Clock::rep> m_endLimit{Clock::time_point::max().time_since_epoch().count()};
  platform::Waker m_waker;
};

// How the wait for one reply ended.
struct ReplyWait {
  enum Result { kReply, kSocketError, kTimeout, kStopped } result = kReply;
  std::string reply;       // the whole reply (kReply)
  int errorCode = 0;       // the socket's error code (kSocketError)
  long long seconds = 0;   // whole seconds waited (kTimeout)
};

// Waits for one whole reply, however it is split, reading into `pending` (bytes that came
// after the reply stay there for the next one). Gives up after `limitMs`, on a socket error,
// on a stop request, or once more than kMaxReply bytes came without a complete reply: no
// more than that is ever read for one reply. The reply to a message's end (`messageEnd`)
// outlasts a stop request by its grace.
ReplyWait ReadReply(platform::TcpSocket& socket, std::string& pending, int limitMs, StopSignal* stop = nullptr,
                    bool messageEnd = false);

// Length of the first complete reply at the start of `buffered` (through the line feed of
// its last line, the first line that is not "ddd-..."), or 0 while it is incomplete.
size_t CompleteReplyLength(std::string_view buffered);

// The code of a whole reply as RFC 5321 4.2.1 reads it: the three digits of its last line,
// which every line of a multi-line reply carries too. Empty when a line has no code or the
// lines disagree: such a reply says neither yes nor no.
std::string ReplyCode(std::string_view reply);

}  // namespace platform::smtp
