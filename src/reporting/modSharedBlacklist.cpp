#include "reporting/modSharedBlacklist.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "core/modLog.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace modSharedBlacklist {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

struct Transfer {
  std::string body;
  bool tooLarge = false;
  std::stop_token stop;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->body.size() + bytes > kMaxBodyBytes) {
    transfer->tooLarge = true;
    return 0;  // less than given ends the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Source ConfiguredSource() {
  Source source{kDefaultHost, kDefaultPort, kDefaultPath, kDefaultSilenceSeconds};
  const std::string host = text::Trim(Environment("BRISKO_BLACKLIST_HOST"));
  if (!host.empty()) {
    const size_t colon = host.rfind(':');
    const int64_t port = colon == std::string::npos ? 0 : text::IntVal(host.substr(colon + 1));
    if (colon != std::string::npos && port > 0 && port < 65536) {
      source.host = host.substr(0, colon);
      source.port = static_cast<int>(port);
    } else {
      source.host = host;
    }
  }
  const std::string path = text::Trim(Environment("BRISKO_BLACKLIST_PATH"));
  if (!path.empty() && path[0] == '/') source.path = path;
  const int64_t seconds = text::IntVal(Environment("BRISKO_BLACKLIST_TIMEOUT"));
  if (seconds > 0 && seconds <= 3600) source.silenceSeconds = static_cast<int>(seconds);
  return source;
}

std::string Url(const Source& source) {
  return "http://" + source.host + ":" + std::to_string(source.port) + source.path;
}

Answer Fetch(const Source& source, std::stop_token stop) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return answer;
  Transfer transfer;
  transfer.stop = stop;
  const std::string url = Url(source);
  const long silence = source.silenceSeconds;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, silence);
  // Given up when less than a byte a second arrives over the silence limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, silence);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK) {
    answer.outcome = answer.status == 200 ? Outcome::Ok : Outcome::NotOk;
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    answer.outcome = Outcome::Stopped;
  } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    answer.outcome = Outcome::TooLarge;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    answer.outcome = Outcome::Silent;
  } else if (answer.status != 0 && answer.status != 200) {
    answer.outcome = Outcome::NotOk;
  } else {
    answer.outcome = Outcome::NoConnection;
  }
  if (answer.outcome == Outcome::Ok) answer.body = std::move(transfer.body);
  return answer;
}

std::vector<std::string> Expressions(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t number = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view raw(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (raw.size() > kMaxLineBytes) {
      modLog::Log("Shared blacklist, line " + std::to_string(number) + " skipped: longer than " +
                  std::to_string(kMaxLineBytes) + " bytes");
      continue;
    }
    std::string line;
    line.reserve(raw.size());
    for (char c : raw) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) continue;
      line += c;
    }
    line = text::Trim(line);
    if (line.empty()) continue;
    platform::Regex expression;
    if (!expression.Compile(line)) {
      modLog::Log("Shared blacklist, line " + std::to_string(number) + " skipped: it does not compile, " +
                  expression.CompileError());
      continue;
    }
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
