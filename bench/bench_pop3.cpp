// POP3 relay: one session fetching 1,000 messages of mixed sizes straight from Dovecot and
// through the relay (rating replaced by a fixed pair of lines, and the real rating), all in
// the same run; messages held to rate on a slow link (8,000 bytes a second), one with its
// Subject line first and one whose server pauses 15 s inside its header, fetched once each,
// new, with the real rating, straight and through the relay at once: when the client has its
// first byte and the whole message, and its longest silence; and the relay's memory while
// messages over the size threshold (50 MB and, with --slow-mb, 1024 MB) pass to clients
// reading at once and at 50 MB/s, with and without a listing first.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Net.h"
#include "platform/Text.h"
#include "rating/modRatingHelper.h"
#include "support/Pop3Peers.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/TestEnv.h"
#include "RelayBench.h"

namespace {

// A client that reads every answer whole but keeps only the byte counts.
class Client {
 public:
  explicit Client(int port) {
    m_s.Address = "127.0.0.1";
    m_s.Port = port;
    m_s.ConnectAndWait(5000);
  }
  size_t Until(const std::string& mark) {
    size_t searched = 0;
    for (;;) {
      const size_t at = m_pending.find(mark, searched);
      if (at != std::string::npos) {
        m_pending.erase(0, at + mark.size());
        const size_t got = m_dropped + at + mark.size();
        m_dropped = 0;
        return got;
      }
      searched = m_pending.size() >= mark.size() ? m_pending.size() - mark.size() + 1 : 0;
      // Large answers need not be kept whole: only the tail can hold the mark.
      if (m_pending.size() > (1 << 20)) {
        m_pending.erase(0, searched);
        m_dropped += searched;
        searched = 0;
      }
      if (!m_s.WaitForData(30000)) return 0;
      m_pending += m_s.ReadAll();
    }
  }
  // Reads an answer up to `mark` no faster than `bytesPerSecond` (0: as fast as it comes), as
  // a slow client does; `firstByte` is set to the seconds until its first byte came.
  size_t SlowUntil(const std::string& mark, double bytesPerSecond, double* firstByte = nullptr) {
    const auto start = relaybench::Clock::now();
    size_t got = 0;
    std::string tail;
    for (;;) {
      if (!m_s.WaitForData(30000)) return got;
      std::string piece = m_s.ReadAll();
      if (got == 0 && firstByte != nullptr) *firstByte = relaybench::Seconds(start);
      got += piece.size();
      tail += piece;
      if (tail.find(mark) != std::string::npos) return got;
      if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
      if (bytesPerSecond <= 0) continue;
      const double due = got / bytesPerSecond - relaybench::Seconds(start);
      if (due > 0) ::usleep(static_cast<useconds_t>(due * 1e6));
    }
  }
  void Send(const std::string& command) { m_s.Write(command + "\r\n"); }
  size_t Ask(const std::string& command, const std::string& mark = "\r\n") {
    m_s.Write(command + "\r\n");
    return Until(mark);
  }
  // Logs in, lists and retrieves every message; the bytes received.
  size_t FetchAll(int messages) {
    size_t bytes = Until("\r\n");
    Ask("USER test");
    Ask("PASS secret");
    bytes += Ask("LIST", "\r\n.\r\n");
    for (int n = 1; n <= messages; ++n) bytes += Ask("RETR " + std::to_string(n), "\r\n.\r\n");
    Ask("QUIT");
    return bytes;
  }

 private:
  platform::TcpSocket m_s;
  std::string m_pending;
  size_t m_dropped = 0;  // bytes of the current answer already let go
};

// Pipe ends the bench keeps; a relay process closes those of its siblings, or they would
// never see the end of their stop pipe.
using namespace relaybench;

// A large message over the threshold retrieved by a client reading at `bytesPerSecond` (0: as
// fast as it can), with or without a listing first, straight from the server (`relay` null) or
// through a relay process of its own.
LargeRun RetrieveLarge(int port, bool listFirst, double bytesPerSecond, RelayProcess* relay) {
  LargeRun run;
  const auto t = Clock::now();
  {
    Client client(port);
    client.Until("\r\n");
    client.Ask("USER test");
    client.Ask("PASS secret");
    if (listFirst) client.Ask("LIST", "\r\n.\r\n");
    client.Send("RETR 1");
    run.got = client.SlowUntil("\r\n.\r\n", bytesPerSecond, &run.firstByte);
    client.Ask("QUIT");
  }
  run.seconds = Seconds(t);
  if (relay != nullptr) EndLargeRun(*relay, run);
  return run;
}

// One RETR as the client meets it: seconds from the command to its first byte and to its end
// mark, its longest silence, and its status line.
struct Met {
  double firstByte = -1, whole = -1, longestSilence = 0;
  std::string status;
};
Met RetrieveOnce(int port, bool listFirst) {
  Met met;
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  if (!s.ConnectAndWait(5000)) return met;
  std::string pending;
  testnet::Until(s, pending, "\r\n");
  s.Write("USER test\r\n");
  testnet::Until(s, pending, "\r\n");
  s.Write("PASS secret\r\n");
  testnet::Until(s, pending, "\r\n");
  if (listFirst) {
    s.Write("LIST\r\n");
    testnet::Until(s, pending, "\r\n.\r\n");
  }
  pending.clear();
  const auto start = Clock::now();
  auto last = start;
  s.Write("RETR 1\r\n");
  while (pending.find("\r\n.\r\n") == std::string::npos && s.WaitForData(60000)) {
    const auto now = Clock::now();
    met.longestSilence = std::max(met.longestSilence, std::chrono::duration<double>(now - last).count());
    last = now;
    if (pending.empty()) met.firstByte = Seconds(start);
    pending += s.ReadAll();
  }
  if (pending.find("\r\n.\r\n") != std::string::npos) met.whole = Seconds(start);
  met.status = pending.substr(0, pending.find("\r\n"));
  s.Write("QUIT\r\n");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --slow-mb N: the size of the message a slow client reads (0 leaves that part out).
  size_t slowMb = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--slow-mb") slowMb = std::stoul(argv[i + 1]);
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  constexpr int kMessages = 1000;
  constexpr size_t kBig = 50u << 20;

  testsupport::Dovecot mailbox;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> kind(0, 9);
  size_t total = 0;
  for (int n = 1; n <= kMessages; ++n) {
    // Mostly small mail, some larger, a few with attachments' sizes.
    const int k = kind(random);
    const size_t size = k < 6 ? 1000 + 500 * k : k < 9 ? 10000 * k : 200000;
    mailbox.AddMessage(Message(n, size));
    total += size;
  }
  testsupport::Dovecot bigbox;
  bigbox.AddMessage(Message(0, kBig));
  if (!mailbox.Start() || !bigbox.Start()) {
    std::fprintf(stderr, "dovecot: %s %s\n", mailbox.Error().c_str(), bigbox.Error().c_str());
    return 1;
  }

  RelayProcess fixed, real;
  fixed.Start(mailbox.Pop3Port(), true, 0);
  real.Start(mailbox.Pop3Port(), false, 0);

  std::printf("POP3 relay: %d messages, %.1f MB, one session each\n", kMessages, total / 1048576.0);
  Rounds rounds;
  double realSeconds = 0;
  for (int round = 0; round < 11; ++round) {  // best of 11: the machine may be busy
    Settle(env);
    auto t = Clock::now();
    Client(mailbox.Pop3Port()).FetchAll(kMessages);
    const double direct = Seconds(t);
    Settle(env);
    t = Clock::now();
    Client(fixed.port).FetchAll(kMessages);
    rounds.Add(direct, Seconds(t));
    if (round == 0) {  // the real rating is slow enough to measure once
      Settle(env);
      t = Clock::now();
      Client(real.port).FetchAll(kMessages);
      realSeconds = Seconds(t);
    }
  }
  const double bestDirect = rounds.BestDirect(), bestFixed = rounds.BestRelay();
  std::printf("  direct from Dovecot        %8.3f s\n", bestDirect);
  std::printf("  relay, fixed rating lines  %8.3f s   ratio %.3f; median of the rounds' ratios %.3f (target < 1.20)\n",
              bestFixed, rounds.Ratio(), rounds.MedianRatio());
  std::printf("  relay, real rating         %8.3f s   ratio %.3f\n", realSeconds, realSeconds / bestDirect);

  const double idle = IdleWakeUpsPerSecond(fixed, "+OK");
  std::printf("idle session: %.1f wake-ups per second of the relay process (target: a few)\n", idle);
  fixed.Stop();
  real.Stop();

  // Held to rate on a slow link: what a client meets the first time it fetches a new message,
  // straight from the server and through the relay over a link of its own, both at once.
  bool heldMet = true;
  {
    std::string longHeader;
    for (int hop = 0; hop < 30; ++hop)
      longHeader += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net\r\n";
    struct Held {
      const char* what;
      std::string message;
      pop3test::ShapedLink::Shape shape;
    };
    const Held cases[] = {
        {"600 KB, its Subject line first, at 8,000 B/s", "Subject: first\r\n" + Message(1, 600000),
         {.segmentBytes = 1460, .bytesPerSecond = 8000}},
        {"150 KB, a pause of 15 s in its header, at 8,000 B/s", longHeader + Message(2, 150000),
         {.segmentBytes = 1460, .bytesPerSecond = 8000, .pauseAt = 1000, .pause = std::chrono::seconds(15)}},
    };
    for (const Held& c : cases) {
      testsupport::Dovecot box;
      box.AddMessage(c.message);
      if (!box.Start()) {
        std::fprintf(stderr, "dovecot: %s\n", box.Error().c_str());
        return 1;
      }
      pop3test::ShapedLink straight(box.Pop3Port(), c.shape), relayed(box.Pop3Port(), c.shape);
      RelayProcess relay;
      relay.Start(relayed.Port(), false, 0);
      Settle(env);
      Met direct, through;
      {
        std::jthread a([&] { direct = RetrieveOnce(straight.Port(), true); });
        std::jthread b([&] { through = RetrieveOnce(relay.port, true); });
      }
      relay.Stop();
      // The client hears a byte at least every 10 s and gets the whole message.
      heldMet = heldMet && through.whole > 0 && through.longestSilence < 10;
      std::printf("held, %s: whole after %.1f s (direct %.1f s, ratio %.3f); first byte after %.2f s (direct %.2f s); "
                  "longest silence %.1f s (direct %.1f s); status line \"%s\"\n",
                  c.what, through.whole, direct.whole, through.whole / direct.whole, through.firstByte, direct.firstByte,
                  through.longestSilence, direct.longestSilence, through.status.c_str());
    }
  }

  // Messages over the threshold (a hold limit of 1 MB) to a client that reads at once and to
  // one that reads 50 MB/s, with and without a listing first: whatever the size and the pace,
  // the relay grows by no more than the target, gives the memory back after the session, and
  // the client has its first byte about as soon as straight from the server.
  // After the session the process holds no more than the freed memory it keeps on purpose.
  constexpr double kGrowthLimitMb = 64, kAfterLimitMb = platform::kKeptFreedMemory >> 20;
  bool memoryMet = true;
  std::vector<std::pair<size_t, testsupport::Dovecot*>> boxes = {{kBig >> 20, &bigbox}};
  testsupport::Dovecot slowbox;
  if (slowMb > 0) {
    slowbox.AddMessage(Message(0, slowMb << 20));
    if (!slowbox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", slowbox.Error().c_str());
      return 1;
    }
    boxes.push_back({slowMb, &slowbox});
  }
  for (const auto& [mb, box] : boxes) {
    for (const double rate : {0.0, 50.0 * 1048576}) {
      for (const bool listFirst : {false, true}) {
        Settle(env);
        const LargeRun direct = RetrieveLarge(box->Pop3Port(), listFirst, rate, nullptr);
        RelayProcess relay;
        relay.Start(box->Pop3Port(), true, 0);
        Settle(env);
        const LargeRun run = RetrieveLarge(relay.port, listFirst, rate, &relay);
        const double growth = run.peakMb - run.beforeMb, kept = run.afterMb - run.beforeMb;
        memoryMet = memoryMet && growth <= kGrowthLimitMb && kept <= kAfterLimitMb && run.got == direct.got;
        std::printf("%zu MB message, client reading %s, %s: %zu bytes in %.1f s (direct %.1f s); first byte after "
                    "%.3f s (direct %.3f s); relay memory %.1f MB before, peak %.1f MB (+%.1f, limit +%.0f), "
                    "%.1f MB after (limit +%.0f)\n",
                    mb, rate > 0 ? "50 MB/s" : "at once", listFirst ? "after LIST" : "RETR without LIST", run.got,
                    run.seconds, direct.seconds, run.firstByte, direct.firstByte, run.beforeMb, run.peakMb, growth,
                    kGrowthLimitMb, run.afterMb, kAfterLimitMb);
      }
    }
  }
  bigbox.Stop();
  slowbox.Stop();

  std::printf("targets: time %s, memory %s, held on a slow link (whole, no silence of 10 s) %s\n",
              rounds.MedianRatio() < 1.20 ? "met" : "NOT met", memoryMet ? "met" : "NOT met", heldMet ? "met" : "NOT met");
  return 0;
}
