/*
 * Sends one query to a whois server and reports how the exchange ended. Ask() connects, writes the
 * cleaned line and then reads in a loop until a close, an error, the size cap, a stop or the time
 * limit ends it. The stop token is kept per thread: StopScope sets it and later puts the previous
 * one back, while Stopped() and Ask() read it.
 */
#include "reporting/WhoisExchange.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/Net.h"
#include "platform/Text.h"
#include "platform/Ticks.h"

namespace whois {
namespace {

// A default token has no stop state, so an exchange outside any StopScope cannot be stopped.
thread_local std::stop_token t_stop;

// Milliseconds left of a limit counted in ticks since `start`; 0 once it has passed.
int MsLeft(int64_t start, int64_t limitTicks) {
  const int64_t left = start + limitTicks - platform::Ticks();
  // The added 1 ms keeps a short rest from being rounded down: 3 ticks give 51 ms, and 6 give 101,
  // cut to 100. The cut bounds how long Ask() waits before it looks at the stop again.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left * 1000 / 60 + 1, 100));
}

}  // namespace

StopScope::StopScope(std::stop_token stop) : m_previous(std::exchange(t_stop, std::move(stop))) {}
StopScope::~StopScope() { t_stop = std::move(m_previous); }

bool Stopped() { return t_stop.stop_requested(); }

Endpoint FromOverride(const std::optional<platform::env::HostPort>& override, const std::string& defaultHost) {
  Endpoint endpoint{defaultHost, kWhoisPort};
  if (!override) return endpoint;
  endpoint.host = override->host;
  if (override->port != 0) endpoint.port = override->port;
  return endpoint;
}

std::string CleanQuery(const std::string& query) {
  std::string out;
  out.reserve(query.size());
  // Unsigned, so that bytes from 0x80 up are kept instead of comparing as negative.
  for (unsigned char c : query) {
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  }
  return out;
}

Exchange Ask(const Endpoint& endpoint, const std::string& query, int64_t connectLimitTicks,
             int64_t readLimitTicks) {
  Exchange result;
  if (Stopped()) {
    result.outcome = Outcome::Stopped;
    return result;
  }
  platform::TcpSocket socket;
  socket.Address = endpoint.host;
  socket.Port = endpoint.port;
  const int64_t connectStart = platform::Ticks();
  // A stop wakes the connect wait at once.
  platform::Waker waker;
  std::stop_callback onStop(t_stop, [&waker] { waker.Wake(); });
  if (!socket.ConnectAndWait(static_cast<int>((connectLimitTicks + 1) * 1000 / 60), &waker)) {
    if (Stopped()) {
      result.outcome = Outcome::Stopped;
      return result;
    }
    result.errorCode = socket.LastErrorCode();
    result.outcome = result.errorCode == platform::kConnectTimeout ? Outcome::ConnectTimedOut : Outcome::ConnectFailed;
    return result;
  }
  result.connectTicks = platform::Ticks() - connectStart;

  const std::string line = CleanQuery(query) + "\r\n";
  socket.Write(line, static_cast<int>(readLimitTicks * 1000 / 60));
  const int64_t readStart = platform::Ticks();
  for (;;) {
    // Never more than one byte past the cap is taken from the server.
    socket.Poll(kMaxAnswerBytes + 1 - result.answer.size());
    const size_t before = result.answer.size();
    result.answer += socket.ReadAll();
    if (result.answer.size() > kMaxAnswerBytes) {
      result.outcome = Outcome::TooLarge;
      result.answer.clear();
      return result;
    }
    // Tested after the read, so that bytes arriving together with the close are kept.
    if (socket.LastErrorCode() != 0) {
      result.errorCode = socket.LastErrorCode();
      result.outcome = result.errorCode == platform::kLostConnection ? Outcome::Answered : Outcome::ReadFailed;
      return result;
    }
    if (Stopped()) {
      result.outcome = Outcome::Stopped;
      return result;
    }
    if (platform::Ticks() - readStart > readLimitTicks) {
      result.outcome = Outcome::ReadTimedOut;
      return result;
    }
    // Waits only when this pass brought nothing new. The extra tick matches the strict comparison
    // above: exactly at the limit MsLeft() still gives 17 ms, where 0 would make the loop spin.
    if (result.answer.size() == before) {
      std::vector<platform::WaitItem> wait{{&socket}};
      platform::WaitReadable(wait, MsLeft(readStart, readLimitTicks + 1));
    }
  }
}

}  // namespace whois
