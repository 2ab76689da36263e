#pragma once
// Loopback peers for POP3 relay tests: a scripted server that answers each command with
// chosen bytes (split into pieces with pauses, or cut off), and a relay under test with a
// plain client connected to it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/modAccounts.h"
#include "platform/Net.h"
#include "relay/Pop3Reader.h"
#include "relay/clsMessageMoverPOP.h"
#include "relay/clsServerSocket.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"

namespace pop3test {

// Points the rating's DNS lookups at a closed loopback port, so that no test leaves the
// machine and each lookup fails at once.
inline void KeepDnsOnLoopback() {
  platform::TcpListener closed;
  closed.Listen(0);
  const std::string port = std::to_string(closed.Port());
  closed.StopListening();
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", port.c_str(), 1);
}

// The text with every pair of rating header lines (two lines of 58 bytes and CR LF, the
// rating or the error line, then the reason) replaced by "[R]", whatever the verdict.
inline std::string RatingMarked(std::string s) {
  size_t at = 0;
  while ((at = s.find("X-", at)) != std::string::npos) {
    const bool lineStart = at == 0 || s[at - 1] == '\n';
    const std::string pair = s.substr(at, 120);
    const bool rating = pair.rfind("X-BRISKO-RATING: ", 0) == 0 || pair.rfind("X-Undefined: Brisko Error!", 0) == 0;
    if (lineStart && rating && pair.size() == 120 && pair.substr(58, 2) == "\r\n" &&
        pair.compare(60, 17, "X-BRISKO-REASON: ") == 0 && pair.substr(118, 2) == "\r\n") {
      s.replace(at, 120, "[R]");
    }
    ++at;
  }
  return s;
}

// The bytes of a message as a client reads them, without the doubled dots: what a size counts.
inline std::string Undotted(const std::string& wire) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (lineStart && wire[i] == '.' && i + 1 < wire.size() && wire[i + 1] == '.') ++i;
    out += wire[i];
    lineStart = wire[i] == '\n';
  }
  return out;
}

// The status line that begins an answer to RETR, as a relay that holds the message draws it out:
// "+OK ", then blanks, then the count that ends the line where it tells one. `line` is the line
// without the blanks ("+OK 2120 octets\r\n", "+OK\r\n" for blanks alone), `count` the count it
// tells (-1 for none), `size` its bytes in the answer (0 while it has not ended).
struct DrawnStatus {
  std::string line;
  size_t fillers = 0;
  int64_t count = -1;
  size_t size = 0;
};
inline DrawnStatus ReadStatus(const std::string& answer) {
  DrawnStatus s;
  const size_t end = answer.find("\r\n");
  if (end == std::string::npos) return s;
  s.size = end + 2;
  std::string line = answer.substr(0, end);
  if (line.starts_with("+OK ")) {
    const size_t text = std::min(line.find_first_not_of(' ', 4), line.size());
    s.fillers = text - 4;
    line.erase(4, s.fillers);
    if (line == "+OK ") line = "+OK";
  }
  const size_t space = line.find(' ', 4);
  if (line.starts_with("+OK ") && space != std::string::npos && line.substr(space) == " octets" && space > 4 &&
      line.find_first_not_of("0123456789", 4) == space)
    s.count = std::stoll(line.substr(4, space - 4));
  s.line = line + "\r\n";
  return s;
}

// What a relay's status line tells against what follows it: "" when the count told is the count
// of the message's bytes as the client keeps them (or none is told), else what differs. The
// answer ends with the end mark.
inline std::string CountMismatch(const std::string& answer) {
  const DrawnStatus status = ReadStatus(answer);
  if (status.count < 0 || !answer.ends_with("\r\n.\r\n")) return "";
  const size_t kept = Undotted(answer.substr(status.size, answer.size() - status.size - 3)).size();
  if (static_cast<int64_t>(kept) == status.count) return "";
  return "the status line tells " + std::to_string(status.count) + " octets, " + std::to_string(kept) + " follow; ";
}

// Reads from a socket until `mark` has arrived (or the connection ends or the time is up).
// Awaiting a multi-line answer (`mark` ends with its end line), an answer of -ERR first or after
// a multi-line answer ends the wait: what was awaited will not come.
inline std::string ReadUntil(platform::TcpSocket& s, const std::string& mark,
                             int timeoutMs = testsupport::kPatienceMs) {
  std::string got;
  const bool multiLine = mark.ends_with("\r\n.\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (multiLine) {
      const size_t err = got.starts_with("-ERR") ? 0 : got.find("\r\n.\r\n-ERR");
      if (err != std::string::npos && got.find("\r\n", err == 0 ? 0 : err + 5) != std::string::npos) break;
    }
    if (s.WaitForData(20)) got += s.ReadAll();
    else if (s.LastErrorCode() != 0) break;
  }
  return got;
}

// What a client reads up to `mark` as it comes, as a client that gives up after `mostSilentMs`
// without a byte (then `got` ends with "<silent>"; "<closed>" when the connection ended first):
// when each byte of it came, in milliseconds from the start, and the longest silence met.
struct Heard {
  std::string got;
  std::vector<int64_t> at;
  int64_t longestSilentMs = 0;
  // When the first `bytes` had come, -1 before.
  int64_t When(size_t bytes) const { return bytes == 0 || bytes > at.size() ? -1 : at[bytes - 1]; }
};
inline Heard ReadHearing(platform::TcpSocket& s, const std::string& mark, int mostSilentMs) {
  using Clock = std::chrono::steady_clock;
  Heard heard;
  const auto start = Clock::now();
  auto last = start;
  const auto since = [](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  };
  while (heard.got.find(mark) == std::string::npos) {
    if (s.WaitForData(20)) {
      heard.longestSilentMs = std::max(heard.longestSilentMs, since(last));
      last = Clock::now();
      const std::string bytes = s.ReadAll();
      heard.got += bytes;
      heard.at.insert(heard.at.end(), bytes.size(), since(start));
    } else if (s.LastErrorCode() != 0) {
      heard.got += "<closed>";
      break;
    } else if (since(last) > mostSilentMs) {
      heard.longestSilentMs = since(last);
      heard.got += "<silent>";
      break;
    }
  }
  return heard;
}

// A mail client's session through a relay on loopback: greeting, USER and PASS, LIST when
// asked, each RETR in turn, QUIT; the answers as the client got them.
struct ClientFetch {
  bool connected = false;
  std::string greeting, login;
  std::vector<std::string> messages;
};
// The session on a connection already made.
inline ClientFetch FetchOn(platform::TcpSocket& client, const std::string& user, const std::string& password,
                           const std::vector<int>& numbers, bool listFirst = false) {
  ClientFetch out;
  out.connected = true;
  std::string pending;
  out.greeting = testnet::Until(client, pending, "\r\n");
  client.Write("USER " + user + "\r\n");
  testnet::Until(client, pending, "\r\n");
  client.Write("PASS " + password + "\r\n");
  out.login = testnet::Until(client, pending, "\r\n");
  if (listFirst) {
    client.Write("LIST\r\n");
    testnet::Until(client, pending, "\r\n.\r\n");
  }
  for (int n : numbers) {
    client.Write("RETR " + std::to_string(n) + "\r\n");
    out.messages.push_back(testnet::Until(client, pending, "\r\n.\r\n"));
  }
  client.Write("QUIT\r\n");
  testnet::Until(client, pending, "\r\n");
  return out;
}
inline ClientFetch FetchThroughRelay(int port, const std::string& user, const std::string& password,
                                     const std::vector<int>& numbers, bool listFirst = false) {
  platform::TcpSocket client;
  if (!testnet::ConnectTo(client, port)) return {};
  return FetchOn(client, user, password, numbers, listFirst);
}

// Waits until `count` is past `most` or has stood still for `quiet` (a peer takes no more),
// calling `look` at every turn; the count then. Gives up after minutes.
inline size_t CountOnceItStalls(const std::atomic<size_t>& count, size_t most, const std::function<void()>& look = {},
                                std::chrono::milliseconds quiet = std::chrono::seconds(2)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  size_t seen = count.load();
  auto since = Clock::now();
  while (Clock::now() < deadline && seen <= most) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (look) look();
    const size_t now = count.load();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    } else if (now > 0 && Clock::now() - since > quiet) {
      break;
    }
  }
  return seen;
}

// One answer: its bytes, the offsets at which it is cut into separate writes, the pause
// between the writes, and whether the server hangs up after it.
struct Answer {
  Answer(std::string b = {}, std::vector<size_t> c = {}, int pause = 30)
      : bytes(std::move(b)), cuts(std::move(c)), pauseMs(pause) {}
  std::string bytes;
  std::vector<size_t> cuts;
  int pauseMs = 30;
  bool closeAfter = false;
};

// Serves one connection at a time: sends the greeting, then answers each command line
// from the script (keyed by the line without CR LF); unknown commands get "-ERR".
class ScriptedServer {
 public:
  std::map<std::string, Answer> script;
  std::string greeting = "+OK ready\r\n";

  ScriptedServer() {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  int Connections() const { return m_connections.load(); }

 private:
  static void Send(platform::TcpSocket& s, const Answer& a, std::stop_token stop) {
    size_t from = 0;
    for (size_t cut : a.cuts) {
      if (stop.stop_requested()) return;
      if (cut <= from || cut >= a.bytes.size()) continue;
      s.Write(std::string_view(a.bytes).substr(from, cut - from));
      std::this_thread::sleep_for(std::chrono::milliseconds(a.pauseMs));
      from = cut;
    }
    s.Write(std::string_view(a.bytes).substr(from));
  }

  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<platform::TcpSocket> s = m_listener.Accept(50);
      if (!s) continue;
      ++m_connections;
      s->Write(greeting);
      std::string pending;
      while (!stop.stop_requested() && s->LastErrorCode() == 0) {
        if (s->WaitForData(50)) pending += s->ReadAll();
        size_t end;
        bool closed = false;
        while ((end = pending.find("\r\n")) != std::string::npos) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          auto it = script.find(line);
          const Answer answer = it != script.end() ? it->second : Answer("-ERR unknown\r\n");
          Send(*s, answer, stop);
          if (answer.closeAfter || line == "QUIT") {
            s->Close();
            closed = true;
            break;
          }
        }
        if (closed) break;
      }
    }
  }

  platform::TcpListener m_listener;
  std::atomic<int> m_connections{0};
  std::jthread m_thread;
};

// Serves one connection: LIST (when `listed`) names one message of `bytes` bytes, and RETR 1
// sends it as fast as the relay takes it, in lines of 1,024 bytes, counting what got out.
class StreamingServer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view kHead = "From: a@example.org\r\nSubject: long\r\n\r\n";

  explicit StreamingServer(size_t bytes) : m_bytes(bytes) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~StreamingServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  size_t Written() const { return m_written.load(); }

  // Waits until more than `most` bytes are out or the writes have stood still for `quiet`
  // (the relay takes no more), calling `look` at every turn; the bytes out then. Gives up
  // after minutes.
  size_t WrittenOnceItStalls(size_t most, const std::function<void()>& look = {},
                             std::chrono::milliseconds quiet = std::chrono::seconds(2)) {
    return CountOnceItStalls(m_written, most, look, quiet);
  }

 private:
  void Serve(std::stop_token stop) {
    std::unique_ptr<platform::TcpSocket> s;
    while (!stop.stop_requested() && !s) s = m_listener.Accept(50);
    if (!s) return;
    s->Write("+OK ready\r\n");
    std::string pending;
    while (!stop.stop_requested() && s->LastErrorCode() == 0) {
      if (s->WaitForData(50)) pending += s->ReadAll();
      const size_t end = pending.find("\r\n");
      if (end == std::string::npos) continue;
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (line == "LIST") {
        s->Write("+OK\r\n1 " + std::to_string(m_bytes) + "\r\n.\r\n");
      } else if (line == "RETR 1") {
        Send(*s, stop);
      } else {
        s->Write(line == "QUIT" ? "+OK\r\n" : "-ERR unknown\r\n");
      }
    }
  }
  void Send(platform::TcpSocket& s, std::stop_token stop) {
    std::string chunk(kHead);
    const std::string line = std::string(1022, 'x') + "\r\n";
    while (chunk.size() + line.size() <= (1 << 20)) chunk += line;
    s.Write("+OK\r\n");
    size_t left = m_bytes;
    while (!stop.stop_requested() && left > 0) {
      const size_t n = std::min(left, chunk.size());
      // Counted in small writes, so that the count is never far behind what left. A long
      // wait: the relay may hold the rest back for a while.
      for (size_t at = 0; at < n && !stop.stop_requested(); at += kWriteBytes) {
        const size_t part = std::min(kWriteBytes, n - at);
        if (!s.Write(std::string_view(chunk).substr(at, part), 600000)) return;
        m_written += part;
      }
      left -= n;
      chunk.replace(0, kHead.size(), line.substr(0, kHead.size()));  // the header once only
    }
    s.Write("\r\n.\r\n");
  }

  static constexpr size_t kWriteBytes = 64 << 10;
  platform::TcpListener m_listener;
  const size_t m_bytes;
  std::atomic<size_t> m_written{0};
  std::jthread m_thread;
};

// A link on loopback to a real POP3 server that hands each answer to RETR on in the shape a test
// sets: the status line after `statusPause`, then the message in writes of `segmentBytes`, no
// faster than `bytesPerSecond` (0: as fast as they go), with one pause of `pause` before its byte
// `pauseAt` (counted after the status line), where the link may instead cut both connections
// (`cut`, after the pause), and another of `secondPause` before its byte `secondPauseAt`.
// Everything else, and what the client sends, passes as it comes. One connection at a time, each
// with a thread of its own.
class ShapedLink {
 public:
  using Clock = std::chrono::steady_clock;
  struct Shape {
    size_t segmentBytes = 16384;
    double bytesPerSecond = 0;
    size_t pauseAt = SIZE_MAX;  // none
    std::chrono::milliseconds pause{0};
    bool cut = false;
    std::chrono::milliseconds statusPause{0};
    size_t secondPauseAt = SIZE_MAX;  // none; after pauseAt
    std::chrono::milliseconds secondPause{0};
  };

  ShapedLink(int targetPort, Shape shape) : m_target(targetPort), m_shape(shape) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ShapedLink() {
    m_thread.request_stop();
    m_thread.join();
    std::vector<std::jthread> links;
    {
      std::lock_guard lock(m_mutex);
      links.swap(m_links);
    }
    for (auto& link : links) link.request_stop();
  }  // joins them
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;
  int Port() const { return m_listener.Port(); }

  // Whether the server side is silent in the pause now, or was until `after` ago: the link's own
  // silence, which a client may meet as it is.
  // How many answers to RETR the link has begun to pass on (it gathers each from the server
  // first), and when it began the last.
  std::pair<size_t, Clock::time_point> AnswersBegun() const {
    std::lock_guard lock(m_mutex);
    return {m_answersBegun, m_answerBegunAt};
  }
  bool PausedWithin(Clock::duration after) const {
    std::lock_guard lock(m_mutex);
    if (!m_pauseBegan) return false;
    return !m_pauseEnded || Clock::now() - *m_pauseEnded <= after;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::shared_ptr<platform::TcpSocket> client = m_listener.Accept(50);
      if (!client) continue;
      std::lock_guard lock(m_mutex);
      m_links.emplace_back([this, client](std::stop_token linkStop) { Carry(linkStop, *client); });
    }
  }

  // Sleeps until `until`, or less when a stop is asked; whether no stop was.
  static bool SleepUntil(std::stop_token stop, Clock::time_point until) {
    while (!stop.stop_requested() && Clock::now() < until)
      std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    return !stop.stop_requested();
  }

  void Carry(std::stop_token stop, platform::TcpSocket& client) {
    platform::TcpSocket server;
    server.Address = "127.0.0.1";
    server.Port = m_target;
    if (!server.ConnectAndWait(10000)) return;
    std::string lines, answer;
    Pop3Reader reader;
    bool retr = false;  // the server's next bytes answer RETR: the relay sends one command at a time
    while (!stop.stop_requested() && client.LastErrorCode() == 0 && server.LastErrorCode() == 0) {
      std::vector<platform::WaitItem> items = {{&client, true}, {&server, true}};
      platform::WaitReadable(items, 50);
      client.Poll();
      if (client.BytesAvailable() > 0) {
        const std::string up = client.ReadAll();
        if (!server.Write(up)) break;
        lines += up;
        for (size_t end; (end = lines.find("\r\n")) != std::string::npos; lines.erase(0, end + 2)) {
          std::string word = lines.substr(0, std::min<size_t>(end, 5));
          for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          if (word == "RETR ") {
            retr = true;
            reader.Expect(true);
          }
        }
      }
      server.Poll();
      if (server.BytesAvailable() == 0) continue;
      std::string down = server.ReadAll();
      if (!retr) {
        if (!client.Write(down)) break;
        continue;
      }
      const size_t belongs = reader.Feed(down);
      answer += down.substr(0, belongs);
      if (!reader.Done()) continue;
      retr = false;
      if (!Deliver(stop, client, server, answer)) break;
      answer.clear();
      if (belongs < down.size() && !client.Write(std::string_view(down).substr(belongs))) break;
    }
    client.Close();
    server.Close();
  }

  // One answer to RETR in the shape; false when the link cut it or a side went.
  bool Deliver(std::stop_token stop, platform::TcpSocket& client, platform::TcpSocket& server, const std::string& answer) {
    const size_t status = answer.find('\n') + 1;
    if (m_shape.statusPause > Clock::duration::zero()) {
      {
        std::lock_guard lock(m_mutex);
        m_pauseBegan = Clock::now();
        m_pauseEnded.reset();
      }
      if (!SleepUntil(stop, Clock::now() + m_shape.statusPause)) return false;
      std::lock_guard lock(m_mutex);
      m_pauseEnded = Clock::now();
    }
    if (!client.Write(std::string_view(answer).substr(0, status))) return false;
    {
      std::lock_guard lock(m_mutex);
      ++m_answersBegun;
      m_answerBegunAt = Clock::now();
    }
    const std::string_view message = std::string_view(answer).substr(status);
    const auto start = Clock::now();
    auto paused = Clock::duration::zero();
    for (size_t at = 0; at < message.size() || at == m_shape.pauseAt;) {
      if (at == m_shape.secondPauseAt) {
        const auto began = Clock::now();
        {
          std::lock_guard lock(m_mutex);
          m_pauseBegan = began;
          m_pauseEnded.reset();
        }
        if (!SleepUntil(stop, began + m_shape.secondPause)) return false;
        std::lock_guard lock(m_mutex);
        m_pauseEnded = Clock::now();
        paused += *m_pauseEnded - began;
      }
      if (at == m_shape.pauseAt) {
        {
          std::lock_guard lock(m_mutex);
          m_pauseBegan = Clock::now();
          m_pauseEnded.reset();
        }
        const bool going = SleepUntil(stop, Clock::now() + m_shape.pause);
        {
          std::lock_guard lock(m_mutex);
          m_pauseEnded = Clock::now();
          paused += *m_pauseEnded - *m_pauseBegan;
        }
        if (!going || m_shape.cut) {
          client.Close();
          server.Close();
          return false;
        }
        if (at == message.size()) break;
      }
      size_t n = std::min(m_shape.segmentBytes, message.size() - at);
      if (at < m_shape.pauseAt) n = std::min(n, m_shape.pauseAt - at);
      if (at < m_shape.secondPauseAt) n = std::min(n, m_shape.secondPauseAt - at);
      if (m_shape.bytesPerSecond > 0 &&
          !SleepUntil(stop, start + paused + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(at / m_shape.bytesPerSecond))))
        return false;
      if (!client.Write(message.substr(at, n))) return false;
      at += n;
    }
    return true;
  }

  const int m_target;
  const Shape m_shape;
  platform::TcpListener m_listener;
  mutable std::mutex m_mutex;
  std::optional<Clock::time_point> m_pauseBegan, m_pauseEnded;
  size_t m_answersBegun = 0;         // answers to RETR whose status line the link has passed on
  Clock::time_point m_answerBegunAt;  // the last one's
  std::vector<std::jthread> m_links;
  std::jthread m_thread;
};

// A relay thread of type Mover serving one client connection, and that client. The
// constructor prepares the relay; Start() runs it once the caller has set what it needs.
template <typename Mover>
class MoverSession {
 public:
  explicit MoverSession(int serverPort, bool secure = false, const std::string& host = "127.0.0.1") {
    m_front.Listen(0);
    client.Address = "127.0.0.1";
    client.Port = m_front.Port();
    client.ConnectAndWait(testsupport::kPatienceMs);
    m_relay = std::make_unique<Mover>();
    m_relay->ClientSocket(m_front.Accept(testsupport::kPatienceMs));
    m_relay->ServerURL(host);
    m_relay->ServerPort(serverPort);
    m_relay->SecureServer(secure);
  }
  ~MoverSession() {
    client.Close();
    m_thread.request_stop();
    if (m_thread.joinable()) m_thread.join();
  }
  MoverSession(const MoverSession&) = delete;
  MoverSession& operator=(const MoverSession&) = delete;

  // Asks the relay thread to stop, its connections left as they are.
  void RequestStop() { m_thread.request_stop(); }
  // Whether the relay thread has ended.
  bool Ended() const { return m_done; }
  // Whether the relay thread has ended within `ms`.
  bool EndsWithin(int ms = testsupport::kPatienceMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_done;
  }

  platform::TcpSocket client;

 protected:
  Mover& Relay() { return *m_relay; }
  void Start() {
    m_thread = std::jthread([this](std::stop_token stop) {
      m_relay->Event_Run(stop);
      m_done = true;
    });
  }

 private:
  platform::TcpListener m_front;
  std::unique_ptr<Mover> m_relay;
  std::atomic<bool> m_done{false};
  std::jthread m_thread;
};

// A POP3 relay thread serving one client connection, and that client.
class RelaySession : public MoverSession<clsMessageMoverPOP> {
 public:
  explicit RelaySession(int serverPort, bool secure = false, const std::string& host = "127.0.0.1")
      : MoverSession(serverPort, secure, host) {
    Start();
  }

  // Sends a command and reads the answer up to `mark`.
  std::string Ask(const std::string& command, const std::string& mark = "\r\n",
                  int timeoutMs = testsupport::kPatienceMs) {
    client.Write(command + "\r\n");
    return ReadUntil(client, mark, timeoutMs);
  }
};

// An account listener on a free loopback port relaying to `host`:`port` as account `type`.
inline std::unique_ptr<clsServerSocket> StartListener(modAccounts::AccountType type, const std::string& host,
                                                      int port) {
  auto listener = std::make_unique<clsServerSocket>();
  listener->MinimumSocketsAvailable(2);
  listener->MaximumSocketsConnected(10);
  listener->Port(0);
  listener->EmailAddress("test@example.org");
  listener->Type(static_cast<int32_t>(type));
  listener->ServerURL(host);
  listener->ServerPort(port);
  listener->Listen();
  return listener;
}

}  // namespace pop3test
