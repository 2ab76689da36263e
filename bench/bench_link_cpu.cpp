// The processor time a relay session takes while an answer comes over a slow link (8,000 bytes a
// second) in pieces of 1 byte, 8, 30, 1,460 (full segments) and 16,384 bytes, on every path of
// both relays: a message held to rate; a message over the size threshold that passes as it comes;
// the rest of a message the relay gave up (the server paused past the hold window); and an
// answer that passes between commands (POP3 UIDL, IMAP a fetch of a message's text). Each fetch
// goes through a relay process of its own; its processor time per second of the link against the
// target (2 % of a core), beside the same message fetched at once through a relay (what a session
// costs whatever the link).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"
#include "RelayBench.h"

namespace {

using namespace relaybench;

enum class Path { kHeld, kPassed, kRestAfterGiveUp, kBetweenCommands };
const char* Name(Path p) {
  switch (p) {
    case Path::kHeld: return "held to rate";
    case Path::kPassed: return "over the threshold";
    case Path::kRestAfterGiveUp: return "rest after a give-up";
    case Path::kBetweenCommands: return "passing between commands";
  }
  return "";
}

// How a server sends its one answer: the protocol, the path, the pieces' sizes (drawn between the
// two), the link's bytes a second (0: all at once), the message, and a pause after the first
// `pauseAt` bytes of it.
struct Link {
  bool pop3 = false;
  Path path = Path::kHeld;
  size_t pieceLeast = 1, pieceMost = 1;
  size_t rate = 0;
  std::string message;
  size_t pauseAt = 0;
  double pauseSeconds = 0;
};

// Greets, then answers the fetch of message 1 (RETR 1 or UIDL, UID FETCH 1 BODY.PEEK[] or
// BODY.PEEK[TEXT]) with the answer sent piece by piece, each on the clock; any other command with OK.
class PacedServer {
 public:
  explicit PacedServer(Link link) : m_link(std::move(link)) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  int Port() const { return m_listener.Port(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<platform::TcpSocket> s = m_listener.Accept(50);
      if (!s) continue;
      s->Write(m_link.pop3 ? "+OK ready\r\n" : "* OK IMAP4rev1 ready\r\n");
      std::string pending;
      while (!stop.stop_requested() && s->LastErrorCode() == 0) {
        if (s->WaitForData(50)) pending += s->ReadAll();
        for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          const std::string tag = line.substr(0, line.find(' '));
          const std::string& m = m_link.message;
          if (m_link.pop3 && line == "RETR 1") {
            Send(*s, "+OK " + std::to_string(m.size()) + " octets\r\n", m + ".\r\n", stop);
          } else if (m_link.pop3 && line == "UIDL") {
            Send(*s, "+OK\r\n", m + ".\r\n", stop);
          } else if (!m_link.pop3 && line.ends_with(" UID FETCH 1 BODY.PEEK[]")) {
            Send(*s, "* 1 FETCH (UID 1 BODY[] {" + std::to_string(m.size()) + "}\r\n", m + ")\r\n" + tag + " OK Fetch completed.\r\n",
                 stop);
          } else if (!m_link.pop3 && line.ends_with(" UID FETCH 1 BODY.PEEK[TEXT]")) {
            Send(*s, "* 1 FETCH (UID 1 BODY[TEXT] {" + std::to_string(m.size()) + "}\r\n",
                 m + ")\r\n" + tag + " OK Fetch completed.\r\n", stop);
          } else {
            s->Write(m_link.pop3 ? "+OK\r\n" : tag + " OK done\r\n");
          }
        }
      }
    }
  }
  void Send(platform::TcpSocket& s, const std::string& head, const std::string& rest, std::stop_token stop) {
    const std::string answer = head + rest;
    if (m_link.rate == 0) {
      s.Write(answer);
      return;
    }
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> size(m_link.pieceLeast, m_link.pieceMost);
    const size_t pauseAt = m_link.pauseSeconds > 0 ? head.size() + m_link.pauseAt : answer.size();
    auto start = Clock::now();
    for (size_t at = 0; at < answer.size() && !stop.stop_requested();) {
      if (at == pauseAt) {
        std::this_thread::sleep_for(std::chrono::duration<double>(m_link.pauseSeconds));
        start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_link.pauseSeconds));
      }
      size_t n = std::min(size(random), answer.size() - at);
      if (at < pauseAt) n = std::min(n, pauseAt - at);
      // Each piece leaves when the link has carried the bytes before it, on the clock.
      std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1000000 / m_link.rate));
      if (!s.Write(std::string_view(answer).substr(at, n))) return;
      at += n;
    }
  }

  const Link m_link;
  platform::TcpListener m_listener;
  std::jthread m_thread;
};
using Server = ServerProcess<PacedServer, Link>;

// Fetches the answer through the relay at `port`: the seconds from the command to its end, or -1
// when it did not come.
double Fetch(int port, const Link& link) {
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  if (!s.ConnectAndWait(5000)) return -1;
  std::string tail;
  const auto until = [&](const std::string& mark) {
    for (;;) {
      if (tail.find(mark) != std::string::npos) {
        tail.clear();
        return true;
      }
      if (!s.WaitForData(120000)) return false;
      tail += s.ReadAll();
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
  };
  if (!until("\r\n")) return -1;
  const auto start = Clock::now();
  const bool between = link.path == Path::kBetweenCommands;
  if (link.pop3) s.Write(between ? "UIDL\r\n" : "RETR 1\r\n");
  else s.Write(between ? "F UID FETCH 1 BODY.PEEK[TEXT]\r\n" : "F UID FETCH 1 BODY.PEEK[]\r\n");
  const bool came = until(link.pop3 ? "\r\n.\r\n" : "\r\nF OK ");
  const double seconds = Seconds(start);
  s.Write(link.pop3 ? "QUIT\r\n" : "Q LOGOUT\r\n");
  s.Close();
  return came ? seconds : -1;
}

struct Run {
  double seconds = -1;     // of the link, the fetch's
  double cpuSeconds = -1;  // the relay process's
};

constexpr double kWindowSeconds = 2;  // the relay's hold window here, so that a give-up comes soon

Run Relayed(const Link& link) {
  Server server(link);
  RelayProcess relay;
  relay.clocks.window = relay.clocks.silence = std::chrono::seconds(static_cast<int>(kWindowSeconds));
  relay.Start(server.port, true, link.pop3 ? 0 : 2);
  Run run;
  run.seconds = Fetch(relay.port, link);
  if (!relay.WaitForNoSession()) std::fprintf(stderr, "the relay's session did not end\n");
  relay.Stop();
  run.cpuSeconds = relay.cpuSeconds;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --seconds N: how long each answer takes over the link (10).
  double linkSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--seconds") linkSeconds = std::max(1.0, std::atof(argv[i + 1]));
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  constexpr size_t kRate = 8000;
  constexpr double kShareMost = 0.02;
  const size_t bytes = static_cast<size_t>(kRate * linkSeconds);
  // Held below the threshold, passed above it.
  const int64_t threshold = static_cast<int64_t>(bytes) + 1000;
  {
    modGeneralSettings::Values values;
    values.SetText(modGeneralSettings::kMessageSizeThreshold, std::to_string(threshold));
    if (!modGeneralSettings::Save(values)) std::fprintf(stderr, "the threshold was not saved\n");
  }
  struct Pieces {
    const char* name;
    size_t least, most;
  } pieces[] = {{"1 B", 1, 1}, {"8 B", 8, 8}, {"30 B", 30, 30}, {"1,460 B", 1460, 1460}, {"16 KB", 16384, 16384}};
  std::printf("answers of some %zu bytes over a link of %zu bytes a second on every path of the relays; the relay "
              "process's processor time per second of the link (target: %.0f %% of a core)\n",
              bytes, kRate, kShareMost * 100);
  bool ok = true;
  for (const bool pop3 : {true, false}) {
    const Run once = Relayed({pop3, Path::kHeld, 1, 1, 0, Message(1, bytes)});
    std::printf("%s: the message held at once: %.3f s of processor time (%.2f s)\n", pop3 ? "POP3" : "IMAP",
                once.cpuSeconds, once.seconds);
    for (const Path path : {Path::kHeld, Path::kPassed, Path::kRestAfterGiveUp, Path::kBetweenCommands}) {
      for (const Pieces& p : pieces) {
        Link link{pop3, path, p.least, p.most, kRate, Message(1, path == Path::kPassed ? threshold + 2000 : bytes)};
        if (path == Path::kRestAfterGiveUp) {
          // A pause past the window after the first kilobyte: the rest passes as it comes.
          link.pauseAt = 1000;
          link.pauseSeconds = kWindowSeconds + 1;
        }
        const Run run = Relayed(link);
        const double share = run.seconds > 0 ? run.cpuSeconds / run.seconds : -1;
        const bool met = share >= 0 && share <= kShareMost;
        ok = ok && met;
        std::printf("  %-26s pieces of %-8s %.3f s of processor time in %.1f s of link: %.2f %% of a core%s\n", Name(path),
                    p.name, run.cpuSeconds, run.seconds, share * 100, met ? "" : "  NOT met");
      }
    }
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
