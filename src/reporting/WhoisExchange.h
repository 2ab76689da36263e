#pragma once
// One whois exchange over TCP: connect, send one query line, read until the server closes.
// Shared by the registry and the abuse-contact whois clients. Every wait has a limit and
// the answer is capped, so a stalled or flooding server ends the exchange.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/Environment.h"

namespace whois {

// Answers above this size count as failed exchanges.
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;
inline constexpr int kWhoisPort = 43;

struct Endpoint {
  std::string host;
  int port = kWhoisPort;
};

// The endpoint an environment override names (platform::env), else the default host; port 43
// unless the override names one.
Endpoint FromOverride(const std::optional<platform::env::HostPort>& override, const std::string& defaultHost);

// The query without CR, LF or other control characters.
std::string CleanQuery(const std::string& query);

enum class Outcome {
  Answered,         // the server closed the connection after its answer
  ConnectFailed,    // the socket reported an error while connecting
  ConnectTimedOut,  // no connection within the limit
  ReadFailed,       // the reading ended on an error other than the server's close
  ReadTimedOut,     // the server did not close the connection within the limit
  TooLarge,         // the answer grew past kMaxAnswerBytes
  Stopped,          // the thread's stop was requested
};

// While a scope lives, a stop request on its token ends the exchanges of its thread within
// a tenth of a second (Outcome::Stopped); scopes nest.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token m_previous;
};

// True when the stop of the thread's innermost scope was requested.
bool Stopped();

struct Exchange {
  Outcome outcome = Outcome::ConnectFailed;
  int errorCode = 0;         // the socket's code that ended the exchange (102 for a close)
  int64_t connectTicks = 0;  // ticks from the start of the connect until connected
  std::string answer;        // bytes as received (kept also when the reading failed)
};

// Limits are in ticks (1/60 s). The query goes out followed by CR LF.
Exchange Ask(const Endpoint& endpoint, const std::string& query, int64_t connectLimitTicks,
             int64_t readLimitTicks);

}  // namespace whois
