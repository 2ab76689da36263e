/*
 * Builds the list's address from the configuration, downloads it once and cuts the body into
 * expression lines. Fetch folds the transport's outcome and the HTTP status into one Outcome;
 * Download passes only an Ok body on to Expressions, and logs the other outcomes and returns an
 * empty list. Its caller therefore sees no difference between a failed download and a list without
 * lines; only the log tells them apart.
 */
#include "reporting/modSharedBlacklist.h"

#include "core/modLog.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Text.h"

namespace modSharedBlacklist {
Source ConfiguredSource() {
  Source source{kDefaultHost, kDefaultPort, kDefaultPath, kDefaultSilenceSeconds};
  if (const auto host = platform::env::BlacklistHost()) {
    source.host = host->host;
    // A port of 0 counts as none given, so kDefaultPort stays in force.
    if (host->port != 0) source.port = host->port;
  }
  if (auto path = platform::env::BlacklistPath()) source.path = std::move(*path);
  if (const auto seconds = platform::env::BlacklistTimeoutSeconds()) source.silenceSeconds = *seconds;
  return source;
}

std::string Url(const Source& source) {
  // Nothing is put between port and path, so the path must bring its own leading slash, as
  // kDefaultPath does.
  return "http://" + platform::env::UrlHost(source.host) + ":" + std::to_string(source.port) + source.path;
}

Answer Fetch(const Source& source, std::stop_token stop) {
  const platform::Http http({.maxBodyBytes = kMaxBodyBytes, .silenceSeconds = source.silenceSeconds}, std::move(stop));
  platform::Http::Response response = http.Get(Url(source));
  Answer answer;
  answer.status = response.status;
  switch (response.outcome) {
    case platform::Http::Outcome::Answered:
      answer.outcome = answer.status == 200 ? Outcome::Ok : Outcome::NotOk;
      break;
    case platform::Http::Outcome::Stopped:
      answer.outcome = Outcome::Stopped;
      break;
    case platform::Http::Outcome::TooLarge:
      answer.outcome = Outcome::TooLarge;
      break;
    case platform::Http::Outcome::TimedOut:
      answer.outcome = Outcome::Silent;
      break;
    case platform::Http::Outcome::Failed:  // a status without its whole body is still that status
      // With a 404 the status decides even if the body broke off, so it is NotOk. A 200 whose body
      // broke off becomes NoConnection, so that half a list is not taken for the whole one; so
      // does status 0.
      answer.outcome = answer.status != 0 && answer.status != 200 ? Outcome::NotOk : Outcome::NoConnection;
      break;
  }
  if (answer.outcome == Outcome::Ok) answer.body = std::move(response.body);
  return answer;
}

std::vector<std::string> Expressions(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t number = 0;
  // With "a\nb" (size 3) start goes 0, 2, 4 and the loop ends. A text ending in LF gives one more,
  // empty piece, which is dropped below.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    // Counted before any line is skipped, so that the number in the log is the line's place in the
    // downloaded text.
    ++number;
    // Measured on the raw line, before control characters and blanks go: 4096 bytes pass, 4097 do
    // not.
    if (raw.size() > kMaxLineBytes) {
      modLog::Log("Shared blacklist, line " + std::to_string(number) + " skipped: longer than " +
                  std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    std::string line;
    line.reserve(raw.size());
    for (char c : raw) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
      // test; the cast keeps it. The CR of a CR LF line end is dropped here.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) continue;
      line += c;
    }
    line = text::Trim(line);
    if (line.empty()) continue;
    // A line that does not compile is kept as the user's own rows are: the blacklist pane marks
    // it and says why, and the checks leave it out alone.
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Download(const Source& source, std::stop_token stop) {
  const Answer answer = Fetch(source, stop);
  switch (answer.outcome) {
    case Outcome::Ok:
      return Expressions(answer.body);
    case Outcome::NoConnection:
      modLog::Log("Shared blacklist, no answer from " + Url(source));
      break;
    case Outcome::NotOk:
      modLog::Log("Shared blacklist, " + Url(source) + " answered with status " + std::to_string(answer.status));
      break;
    case Outcome::TooLarge:
      modLog::Log("Shared blacklist, the answer of " + Url(source) + " is larger than " +
                  std::to_string(kMaxBodyBytes) + " bytes");
      break;
    case Outcome::Silent:
      modLog::Log("Shared blacklist, " + Url(source) + " sent nothing for " + std::to_string(source.silenceSeconds) +
                  " seconds; download given up");
      break;
    case Outcome::Stopped:
      modLog::Log("Shared blacklist, download stopped");
      break;
  }
  return {};
}

}  // namespace modSharedBlacklist
