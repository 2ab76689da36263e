// POP3 relay: one session fetching 1,000 messages of mixed sizes straight from Dovecot and
// through the relay (rating replaced by a fixed pair of lines, and the real rating), all in
// the same run; and the relay's peak memory while a 50 MB message over the size threshold
// passes through.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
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
    s_.Address = "127.0.0.1";
    s_.Port = port;
    s_.ConnectAndWait(5000);
  }
  size_t Until(const std::string& mark) {
    size_t searched = 0;
    for (;;) {
      const size_t at = pending_.find(mark, searched);
      if (at != std::string::npos) {
        pending_.erase(0, at + mark.size());
        const size_t got = dropped_ + at + mark.size();
        dropped_ = 0;
        return got;
      }
      searched = pending_.size() >= mark.size() ? pending_.size() - mark.size() + 1 : 0;
      // Large answers need not be kept whole: only the tail can hold the mark.
      if (pending_.size() > (1 << 20)) {
        pending_.erase(0, searched);
        dropped_ += searched;
        searched = 0;
      }
      if (!s_.WaitForData(30000)) return 0;
      pending_ += s_.ReadAll();
    }
  }
  // Reads an answer up to `mark` no faster than `bytesPerSecond`, as a slow client does.
  size_t SlowUntil(const std::string& mark, double bytesPerSecond) {
    const auto start = relaybench::Clock::now();
    size_t got = 0;
    std::string tail;
    for (;;) {
      if (!s_.WaitForData(30000)) return got;
      std::string piece = s_.ReadAll();
      got += piece.size();
      tail += piece;
      if (tail.find(mark) != std::string::npos) return got;
      if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
      const double due = got / bytesPerSecond - relaybench::Seconds(start);
      if (due > 0) ::usleep(static_cast<useconds_t>(due * 1e6));
    }
  }
  void Send(const std::string& command) { s_.Write(command + "\r\n"); }
  size_t Ask(const std::string& command, const std::string& mark = "\r\n") {
    s_.Write(command + "\r\n");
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
  platform::TcpSocket s_;
  std::string pending_;
  size_t dropped_ = 0;  // bytes of the current answer already let go
};

// Pipe ends the bench keeps; a relay process closes those of its siblings, or they would
// never see the end of their stop pipe.
using namespace relaybench;

// A large message over the threshold retrieved by a client that reads slowly, with or
// without a listing first, through a relay process of its own; the relay's peak memory (MB)
// before the session and at its end.
std::pair<double, double> SlowClientPeak(int serverPort, bool listFirst, double bytesPerSecond, size_t& got,
                                         double& seconds) {
  RelayProcess relay;
  relay.Start(serverPort, true, 0);
  const auto t = Clock::now();
  {
    Client client(relay.port);
    client.Until("\r\n");
    client.Ask("USER test");
    client.Ask("PASS secret");
    if (listFirst) client.Ask("LIST", "\r\n.\r\n");
    client.Send("RETR 1");
    got = client.SlowUntil("\r\n.\r\n", bytesPerSecond);
    client.Ask("QUIT");
  }
  seconds = Seconds(t);
  const auto [before, peak] = relay.Stop();
  return {before / 1024.0, peak / 1024.0};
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

  RelayProcess fixed, real, big;
  fixed.Start(mailbox.Pop3Port(), true, 0);
  real.Start(mailbox.Pop3Port(), false, 0);
  big.Start(bigbox.Pop3Port(), true, 0);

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

  Settle(env);
  auto t = Clock::now();
  Client client(big.port);
  client.Until("\r\n");
  client.Ask("USER test");
  client.Ask("PASS secret");
  client.Ask("LIST", "\r\n.\r\n");
  const size_t got = client.Ask("RETR 1", "\r\n.\r\n");
  client.Ask("QUIT");
  const double bigSeconds = Seconds(t);
  const double idle = IdleWakeUpsPerSecond(fixed, "+OK");
  std::printf("idle session: %.1f wake-ups per second of the relay process (target: a few)\n", idle);
  fixed.Stop();
  real.Stop();
  const auto [before, peak] = big.Stop();
  const double limitMb = 3.0 * kBig / 1048576.0 + 20;
  std::printf("50 MB message over the threshold: %zu bytes in %.3f s; relay peak memory %.1f MB "
              "(%.1f MB before the session; limit %.0f MB)\n",
              got, bigSeconds, peak / 1024.0, before / 1024.0, limitMb);
  bigbox.Stop();

  // A client slower than the server: the relay reads no further ahead than it can pass.
  bool slowMet = true;
  if (slowMb > 0) {
    constexpr double kRate = 50.0 * 1048576;
    constexpr double kSlowLimitMb = 64;
    testsupport::Dovecot slowbox;
    slowbox.AddMessage(Message(0, slowMb << 20));
    if (!slowbox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", slowbox.Error().c_str());
      return 1;
    }
    for (const bool listFirst : {false, true}) {
      size_t slowGot = 0;
      double slowSeconds = 0;
      const auto [slowBefore, slowPeak] = SlowClientPeak(slowbox.Pop3Port(), listFirst, kRate, slowGot, slowSeconds);
      slowMet = slowMet && slowPeak - slowBefore < kSlowLimitMb;
      std::printf("%zu MB message to a client reading 50 MB/s, %s: %zu bytes in %.1f s; relay peak memory %.1f MB "
                  "(%.1f MB before the session; limit %.0f MB more)\n",
                  slowMb, listFirst ? "after LIST" : "RETR without LIST", slowGot, slowSeconds, slowPeak, slowBefore,
                  kSlowLimitMb);
    }
  }
  std::printf("targets: time %s, memory %s\n", rounds.MedianRatio() < 1.20 ? "met" : "NOT met",
              peak / 1024.0 < limitMb && slowMet ? "met" : "NOT met");
  return 0;
}
