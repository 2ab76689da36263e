/*
 * Runs one blocking HTTP request per call and sorts its end into one of the outcomes. Get and
 * PostForm each make a fresh easy handle and pass it to Perform, which sets the limits and has
 * Transfer drive it on a multi handle. Received bytes gather in a Body on Perform's stack, and
 * move to the response only when the transfer succeeds. Calls share just the one-time libcurl
 * initialisation.
 */
#include "platform/Http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace platform {
namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

Easy NewEasy() {
  static std::once_flag initialized;
  // Global setup must come before the first easy handle; call_once makes threads that arrive
  // together wait until it is done.
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

struct Body {
  std::string bytes;
  size_t limit = 0;
  bool tooLarge = false;
};

// With a limit of 10 and 8 bytes held, a chunk of 2 is taken, but one of 3 is refused whole and
// sets tooLarge.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t bytes = size * count;
  if (body->limit > 0 && body->bytes.size() + bytes > body->limit) {
    body->tooLarge = true;
    return 0;  // less than given ends the transfer
  }
  body->bytes.append(data, bytes);
  return bytes;
}

// One easy handle on a multi handle of its own: the same transfer curl_easy_perform makes,
// but its wait can be woken by a stop request from another thread.
class Transfer {
 public:
  explicit Transfer(CURL* easy) : m_multi(curl_multi_init()), m_easy(easy) {
    m_added = m_multi != nullptr && curl_multi_add_handle(m_multi, m_easy) == CURLM_OK;
  }
  // The easy handle is detached before the multi handle goes; it stays the caller's to free.
  ~Transfer() {
    if (m_added) curl_multi_remove_handle(m_multi, m_easy);
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The transfer's result; nothing when the stop was requested first.
  std::optional<CURLcode> Run(const std::stop_token& stop) {
    if (!m_added) return CURLE_OUT_OF_MEMORY;
    CURLM* multi = m_multi;
    // A stop requested before this line runs the callback at once. As a local it is unregistered
    // before Run returns, so no wake can reach a multi handle already cleaned up.
    const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      int running = 0;
      if (curl_multi_perform(m_multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg == CURLMSG_DONE) return message->data.result;
      }
      // Nothing runs and no finished message came: without this return the loop would poll
      // forever.
      if (running == 0) return CURLE_FAILED_INIT;
      // Sleeps until the socket or one of curl's timers wants it, or a wake.
      if (curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
  }

 private:
  CURLM* m_multi;
  CURL* m_easy;
  bool m_added = false;
};

Http::Response Perform(CURL* curl, const std::string& url, const Http::Limits& limits,
                       const std::stop_token& stop) {
  Body body;
  body.limit = limits.maxBodyBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (limits.timeLimitSeconds > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.timeLimitSeconds));
  }
  if (limits.silenceSeconds > 0) {
    const long silence = limits.silenceSeconds;
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, silence);
    // Given up when less than a byte a second arrives over the silence limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, silence);
  }
  if (limits.maxBodyBytes > 0) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  // The temporary Transfer ends with this statement, so the handle is detached before its status
  // is read and while body still exists.
  const std::optional<CURLcode> code = Transfer(curl).Run(stop);
  Http::Response response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (!code) {
    response.outcome = Http::Outcome::Stopped;
  } else if (*code == CURLE_OK) {
    response.outcome = Http::Outcome::Answered;
    response.body = std::move(body.bytes);
  } else if (body.tooLarge || *code == CURLE_FILESIZE_EXCEEDED) {
    // A refusal by CollectBody reaches here as a write error, which only the flag tells from other
    // failures.
    response.outcome = Http::Outcome::TooLarge;
  } else if (*code == CURLE_OPERATION_TIMEDOUT) {
    response.outcome = Http::Outcome::TimedOut;
  } else {
    response.outcome = Http::Outcome::Failed;
  }
  return response;
}

}  // namespace

Http::Http(Limits limits, std::stop_token stop) : m_limits(limits), m_stop(std::move(stop)) {}

Http::Response Http::Get(const std::string& url) const {
  const Easy curl = NewEasy();
  // A default Response says Failed with status 0.
  if (!curl) return {};
  return Perform(curl.get(), url, m_limits, m_stop);
}

Http::Response Http::PostForm(const std::string& url, const Form& form) const {
  const Easy curl = NewEasy();
  if (!curl) return {};
  std::string fields;
  for (const auto& [name, value] : form) {
    // The explicit length keeps a zero byte inside a value from cutting it short.
    char* encoded = curl_easy_escape(curl.get(), value.data(), static_cast<int>(value.size()));
    if (encoded == nullptr) continue;
    if (!fields.empty()) fields += '&';
    fields += name + "=" + encoded;
    curl_free(encoded);
  }
  // libcurl keeps this pointer without copying the text, so fields must stay unchanged until
  // Perform returns.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, fields.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
  return Perform(curl.get(), url, m_limits, m_stop);
}

}  // namespace platform
