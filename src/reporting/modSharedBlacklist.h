#pragma once
// The maker's shared blacklist: one regular expression per line, fetched over HTTP.
//
// Where it is fetched from is configuration: BRISKO_BLACKLIST_HOST (`host` or `host:port`,
// default the maker's web host on port 80) and BRISKO_BLACKLIST_PATH (default
// "/blacklist/blacklist.txt"). A server that sends nothing for BRISKO_BLACKLIST_TIMEOUT
// seconds (default 60) is given up. Only the body of an HTTP 200 answer is used, and only
// up to 4 MB; longer answers are refused whole.
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

namespace modSharedBlacklist {

inline constexpr const char* kDefaultHost = "www.brisko.example";
inline constexpr int kDefaultPort = 80;
inline constexpr const char* kDefaultPath = "/blacklist/blacklist.txt";
inline constexpr int kDefaultSilenceSeconds = 60;
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 4096;

struct Source {
  std::string host;
  int port = kDefaultPort;
  std::string path;
  int silenceSeconds = kDefaultSilenceSeconds;
};

// The source as configured (defaults with the environment's overrides).
Source ConfiguredSource();
std::string Url(const Source& source);

enum class Outcome { Ok, NoConnection, NotOk, TooLarge, Silent, Stopped };

struct Answer {
  Outcome outcome = Outcome::NoConnection;
  long status = 0;   // the HTTP status, 0 when none came
  std::string body;  // only with Outcome::Ok
};

// One GET of the source. Ends early, with Outcome::Stopped, when `stop` is requested.
Answer Fetch(const Source& source, std::stop_token stop = {});

// The expressions of a downloaded text, in order: split at LF; a line longer than
// kMaxLineBytes is skipped; NUL and other control characters (but tabs) are dropped; blanks
// and tabs around it are trimmed; an empty line is skipped. A line that does not compile as an
// expression is kept in its place, as a row the user typed would be.
std::vector<std::string> Expressions(const std::string& text);

// Fetch and Expressions; a failed fetch is logged and gives no expression.
std::vector<std::string> Download(const Source& source, std::stop_token stop = {});

}  // namespace modSharedBlacklist
