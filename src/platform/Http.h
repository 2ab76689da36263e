#pragma once
// HTTP GET and form POST on libcurl, plain HTTP only, each request on a connection of its
// own. Every request is bounded: the body by a size (a larger answer is refused whole), the
// time by a limit on the whole exchange and/or on silence, and a stop request on the token
// ends it at once, from any thread. A proxy named in the environment (http_proxy) is used.
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Http {
 public:
  struct Limits {
    size_t maxBodyBytes = 0;   // refused when announced larger or when more arrives; 0: none
    int timeLimitSeconds = 0;  // the whole exchange, the connect included; 0: none
    // The connect, and then any stretch in which less than a byte a second comes; 0: none.
    int silenceSeconds = 0;
  };

  enum class Outcome {
    Answered,   // a whole answer came, whatever its status
    Failed,     // no connection, or the exchange broke off
    TooLarge,   // the body passed maxBodyBytes
    TimedOut,   // a time or silence limit ended it
    Stopped,    // the stop was requested
  };

  struct Response {
    Outcome outcome = Outcome::Failed;
    long status = 0;   // the HTTP status, 0 when none came (also kept when the body did not)
    std::string body;  // only with Outcome::Answered
  };

  // Name and value pairs, sent in order as application/x-www-form-urlencoded: the names as
  // they are (the caller's own), the values percent-encoded.
  using Form = std::vector<std::pair<std::string, std::string>>;

  explicit Http(Limits limits, std::stop_token stop = {});

  Response Get(const std::string& url) const;
  Response PostForm(const std::string& url, const Form& form) const;

 private:
  Limits m_limits;
  std::stop_token m_stop;
};

}  // namespace platform
