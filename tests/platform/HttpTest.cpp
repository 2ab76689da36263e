// platform::Http against a scripted peer on loopback: the bytes of a form request, the size
// limit on a body no header announces, and the limit on the whole exchange. The silence
// limit, the stop and a refused connection are met by the shared-blacklist and directory tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Http.h"
#include "platform/Net.h"

using platform::Http;

namespace {

constexpr int kMinutes = 5 * 60 * 1000;

// Takes one connection, reads its request (the head and the body the head announces) and
// plays `script` on it; then holds the connection until the client leaves or the test ends.
class ScriptedPeer {
 public:
  using Script = std::function<void(platform::TcpSocket&)>;

  explicit ScriptedPeer(Script script) {
    EXPECT_TRUE(m_listener.Listen(0));
    m_thread = std::thread([this, script] {
      std::unique_ptr<platform::TcpSocket> client = m_listener.Accept(kMinutes, &m_end);
      if (client == nullptr) return;
      m_request = ReadRequest(*client);
      script(*client);
      std::vector<platform::WaitItem> items{{client.get(), false}};
      platform::WaitReadable(items, kMinutes, &m_end);
    });
  }
  ~ScriptedPeer() {
    m_end.Wake();
    if (m_thread.joinable()) m_thread.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_listener.Port()) + path;
  }
  // The request as it came; waits until the client has left.
  std::string Request() {
    if (m_thread.joinable()) m_thread.join();
    return m_request;
  }

 private:
  static std::string ReadRequest(platform::TcpSocket& client) {
    std::string request;
    size_t headEnd = std::string::npos;
    size_t length = 0;
    while (client.WaitForData(kMinutes)) {
      request += client.ReadAll();
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        const size_t field = request.find("Content-Length: ");
        if (field != std::string::npos && field < headEnd) length = std::stoul(request.substr(field + 16));
      }
      if (headEnd != std::string::npos && request.size() >= headEnd + length) break;
    }
    return request;
  }

  platform::TcpListener m_listener;
  platform::Waker m_end;
  std::string m_request;
  std::thread m_thread;
};

TEST(Http, AFormGoesPercentEncodedAndTheAnswerComesWhole) {
  ScriptedPeer peer([](platform::TcpSocket& client) {
    client.Write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nabuse@x.test");
  });
  const Http::Response response = Http({.maxBodyBytes = 64, .timeLimitSeconds = 600})
                                      .PostForm(peer.Url("/cgi-bin/q.cgi"), {{"domain", "a b&c=d/e"},
                                                                            {"add0", "x+y@\xc3\xa9~._-"},
                                                                            {"add1", ""}});
  EXPECT_EQ(response.outcome, Http::Outcome::Answered);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "abuse@x.test");
  const std::string body = "domain=a%20b%26c%3Dd%2Fe&add0=x%2By%40%C3%A9~._-&add1=";
  EXPECT_EQ(peer.Request(), "POST /cgi-bin/q.cgi HTTP/1.1\r\nHost: " + peer.Url("").substr(7) +
                                "\r\nAccept: */*\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body);
}

// A body whose size no header announces is held to the limit as it comes: one byte over,
// even in the piece that brings the rest, refuses it whole.
TEST(Http, AnUnannouncedBodyOneByteOverTheLimitIsRefused) {
  const struct {
    size_t bytes;
    Http::Outcome outcome;
  } cases[] = {{64, Http::Outcome::Answered}, {65, Http::Outcome::TooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ScriptedPeer peer([&c](platform::TcpSocket& client) {
      client.Write("HTTP/1.0 200 OK\r\n\r\n" + std::string(c.bytes, 'x'));
      client.Close();
    });
    const Http::Response response = Http({.maxBodyBytes = 64, .timeLimitSeconds = 600}).Get(peer.Url("/list.txt"));
    EXPECT_EQ(response.outcome, c.outcome);
    EXPECT_EQ(response.body.size(), c.outcome == Http::Outcome::Answered ? c.bytes : 0u);
  }
}

// The time limit holds even while bytes keep coming, where a silence limit would not end it.
TEST(Http, TheTimeLimitEndsAnAnswerThatKeepsTrickling) {
  ScriptedPeer peer([](platform::TcpSocket& client) {
    bool sent = client.Write("HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; sent && i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sent = client.Write("x");
    }
    client.Close();
  });
  const Http::Response response = Http({.timeLimitSeconds = 1, .silenceSeconds = 600}).Get(peer.Url("/list.txt"));
  EXPECT_EQ(response.outcome, Http::Outcome::TimedOut) << "the answer ran its whole minute";
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(peer.Request().substr(0, 24), "GET /list.txt HTTP/1.1\r\n");
}

}  // namespace
