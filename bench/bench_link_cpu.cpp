// The processor time a relay session takes while it holds a message that comes over a slow link
// (8,000 bytes a second) in pieces of 1 byte, of 8 to 30 bytes (a slow or congested link), of
// 1,460 bytes (full segments) and of 16 KB, over POP3 and IMAP: each message fetched through a
// relay process of its own, its processor time per second of the link against the target (2 % of
// a core), beside the same message fetched at once through a relay (what a session costs
// whatever the link).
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

#include "platform/Net.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"
#include "RelayBench.h"

namespace {

using namespace relaybench;

// How a server sends its one message: the protocol, the pieces' sizes (drawn between the two),
// the link's bytes a second (0: all at once) and the message.
struct Link {
  bool pop3 = false;
  size_t pieceLeast = 1, pieceMost = 1;
  size_t rate = 0;
  std::string message;
};

// Greets, then answers the fetch of message 1 (RETR 1, UID FETCH 1 BODY.PEEK[]) with the message
// sent piece by piece, each on the clock; any other command with OK.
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
          if (m_link.pop3 && line == "RETR 1") {
            Send(*s, "+OK " + std::to_string(m_link.message.size()) + " octets\r\n" + m_link.message + ".\r\n", stop);
          } else if (!m_link.pop3 && line.ends_with(" UID FETCH 1 BODY.PEEK[]")) {
            Send(*s,
                 "* 1 FETCH (UID 1 BODY[] {" + std::to_string(m_link.message.size()) + "}\r\n" + m_link.message +
                     ")\r\n" + tag + " OK Fetch completed.\r\n",
                 stop);
          } else {
            s->Write(m_link.pop3 ? "+OK\r\n" : tag + " OK done\r\n");
          }
        }
      }
    }
  }
  void Send(platform::TcpSocket& s, const std::string& answer, std::stop_token stop) {
    if (m_link.rate == 0) {
      s.Write(answer);
      return;
    }
    std::mt19937 random(1);
    std::uniform_int_distribution<size_t> size(m_link.pieceLeast, m_link.pieceMost);
    const auto start = Clock::now();
    for (size_t at = 0; at < answer.size() && !stop.stop_requested();) {
      const size_t n = std::min(size(random), answer.size() - at);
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

// Fetches message 1 through the relay at `port`: the seconds from the command to the end mark, or
// -1 when it did not come.
double Fetch(int port, bool pop3) {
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
  s.Write(pop3 ? "RETR 1\r\n" : "F UID FETCH 1 BODY.PEEK[]\r\n");
  const bool came = until(pop3 ? "\r\n.\r\n" : "\r\nF OK ");
  const double seconds = Seconds(start);
  s.Write(pop3 ? "QUIT\r\n" : "Q LOGOUT\r\n");
  s.Close();
  return came ? seconds : -1;
}

struct Run {
  double seconds = -1;     // of the link, the fetch's
  double cpuSeconds = -1;  // the relay process's
};

Run Relayed(const Link& link) {
  Server server(link);
  RelayProcess relay;
  relay.Start(server.port, true, link.pop3 ? 0 : 2);
  Run run;
  run.seconds = Fetch(relay.port, link.pop3);
  if (!relay.WaitForNoSession()) std::fprintf(stderr, "the relay's session did not end\n");
  relay.Stop();
  run.cpuSeconds = relay.cpuSeconds;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --seconds N: how long each message takes over the link (12).
  double linkSeconds = 12;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--seconds") linkSeconds = std::max(1.0, std::atof(argv[i + 1]));
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  constexpr size_t kRate = 8000;
  constexpr double kShareMost = 0.02;
  const std::string message = Message(1, static_cast<size_t>(kRate * linkSeconds));
  struct Pieces {
    const char* name;
    size_t least, most;
  } pieces[] = {{"1 B", 1, 1}, {"8-30 B", 8, 30}, {"1,460 B", 1460, 1460}, {"16 KB", 16384, 16384}};
  std::printf("a message of %zu bytes held by the relay as it comes over a link of %zu bytes a second; the relay "
              "process's processor time per second of the link (target: %.0f %% of a core)\n",
              message.size(), kRate, kShareMost * 100);
  bool ok = true;
  for (const bool pop3 : {true, false}) {
    const Run once = Relayed({pop3, 1, 1, 0, message});
    std::printf("%s: the same message at once: %.3f s of processor time (%.2f s)\n", pop3 ? "POP3" : "IMAP",
                once.cpuSeconds, once.seconds);
    for (const Pieces& p : pieces) {
      const Run run = Relayed({pop3, p.least, p.most, kRate, message});
      const double share = run.seconds > 0 ? run.cpuSeconds / run.seconds : -1;
      const bool met = share >= 0 && share <= kShareMost;
      ok = ok && met;
      std::printf("  pieces of %-8s %.3f s of processor time in %.1f s of link: %.2f %% of a core%s\n", p.name,
                  run.cpuSeconds, run.seconds, share * 100, met ? "" : "  NOT met");
    }
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
