/*
 * Reads one SMTP reply at a time from a socket into a buffer the caller keeps between calls, so
 * bytes that arrive past a reply wait there for the next read. The wait ends with a whole reply, a
 * socket error, a timeout or a stop requested through StopSignal.
 */
#include "platform/SmtpReply.h"

#include <cctype>
#include <vector>

namespace platform::smtp {

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Takes what the socket holds, but never more than one byte past the longest reply.
void TakeBounded(platform::TcpSocket& socket, std::string& pending) {
  // The size is compared first because the unsigned subtraction would wrap for a buffer already
  // past the limit. The one extra byte lets ReadReply tell an overlong reply from one of exactly
  // kMaxReply bytes.
  const size_t room = pending.size() > kMaxReply ? 0 : kMaxReply + 1 - pending.size();
  if (room == 0) return;
  if (socket.BytesAvailable() < room) socket.Poll(room);
  pending += socket.Read(room);
}

}  // namespace

void StopSignal::Request(std::chrono::milliseconds endGrace) {
  const Clock::rep limit = (Clock::now() + endGrace).time_since_epoch().count();
  Clock::rep current = m_endLimit.load();
  // The limit only moves earlier: after a request with 5000 ms of grace, one with 1000 ms shortens
  // it, and a longer one changes nothing. A failed exchange reloads `current`, so the comparison
  // is made afresh.
  while (limit < current && !m_endLimit.compare_exchange_weak(current, limit)) {
  }
  // Set after the limit, so that a waiter that sees the request also finds its limit.
  m_requested = true;
  m_waker.Wake();
}

ReplyWait ReadReply(platform::TcpSocket& socket, std::string& pending, int limitMs, StopSignal* stop,
                    bool messageEnd) {
  const auto start = Clock::now();
  ReplyWait wait;
  size_t length = 0;
  while ((length = CompleteReplyLength(pending)) == 0) {
    long long graceLeft = -1;  // ms, while a stop's grace runs
    if (stop && stop->Requested()) {
      if (messageEnd) {
        // Taken before the limit is read: a request that comes after wakes the wait again.
        stop->TakeWake();
        graceLeft = std::chrono::duration_cast<std::chrono::milliseconds>(stop->EndLimit() - Clock::now()).count();
      }
      // Without `messageEnd` the grace stays -1, so a stop ends the wait at once.
      if (graceLeft <= 0) {
        wait.result = ReplyWait::kStopped;
        return wait;
      }
    }
    TakeBounded(socket, pending);
    // Looked at before the error code, so a reply that came whole just before the connection
    // failed is still returned.
    if ((length = CompleteReplyLength(pending)) != 0) break;
    const int code = socket.LastErrorCode();
    if (code != 0 || pending.size() > kMaxReply) {
      wait.result = ReplyWait::kSocketError;
      wait.errorCode = code != 0 ? code : platform::kInvalidState;
      return wait;
    }
    const long long waited = MsSince(start);
    if (waited >= limitMs) {
      wait.result = ReplyWait::kTimeout;
      wait.seconds = waited / 1000;
      return wait;
    }
    std::vector<platform::WaitItem> items{{&socket, true, false}};
    long long left = limitMs - waited;
    if (graceLeft > 0 && graceLeft < left) left = graceLeft;
    if (platform::WaitReadable(items, static_cast<int>(left < 1000 ? left : 1000),
                               stop ? &stop->Waker() : nullptr) < 0) {
      wait.result = ReplyWait::kSocketError;
      wait.errorCode = platform::kLostConnection;
      return wait;
    }
  }
  wait.reply = pending.substr(0, length);
  pending.erase(0, length);
  return wait;
}

// Returns 0 while the last line is still to come: "250-a\r\n" alone gives 0, and with "250 b\r\n"
// after it 14.
size_t CompleteReplyLength(std::string_view buffered) {
  size_t start = 0;
  while (start < buffered.size()) {
    const size_t lf = buffered.find('\n', start);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = buffered.substr(start, lf - start);
    // Only "ddd-" continues a reply; anything else is its last line.
    const bool continued = line.size() >= 4 && line[3] == '-';
    start = lf + 1;
    if (!continued) return start;
  }
  return 0;
}

// Empty for an empty reply, a line without three leading digits, or lines whose codes differ.
std::string ReplyCode(std::string_view reply) {
  std::string code;
  size_t start = 0;
  while (start < reply.size()) {
    const size_t lf = reply.find('\n', start);
    const std::string_view line = reply.substr(start, lf == std::string_view::npos ? lf : lf - start);
    start = lf == std::string_view::npos ? reply.size() : lf + 1;
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
      return "";
    if (code.empty()) code = line.substr(0, 3);
    else if (line.compare(0, 3, code) != 0) return "";
  }
  return code;
}

}  // namespace platform::smtp
