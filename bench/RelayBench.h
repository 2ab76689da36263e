#pragma once
// What the relay benchmarks share: a relay in a process of its own, generated messages and
// a stopwatch.
#include <signal.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Memory.h"
#include "platform/Net.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/HoldTimers.h"
#include "relay/clsMessageMover.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "support/TestEnv.h"

namespace relaybench {

using Clock = std::chrono::steady_clock;

std::vector<int> g_parentFds;

// The pools the C library's allocator has made in this process: each thread that allocates
// takes one of its own, up to the number the process allows.
inline long AllocatorPools() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  long pools = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++pools;
  std::free(text);
  return pools;
}

// A relay in a process of its own, so that its memory can be measured alone.
struct RelayProcess {
  pid_t pid = -1;
  int stopWrite = -1;
  int reportRead = -1;
  int port = 0;                // the first listener's
  std::vector<int> ports;      // each listener's, in the order asked
  double cpuSeconds = 0;       // processor time its sessions took, once it has stopped
  long pools = 0;              // the allocator's pools it made, once it has stopped
  HoldTimers::Lengths clocks;  // the relay's timers (the users' unless set before Start)

  // `accountType` is the relay's account type (0 POP3, 2 IMAP).
  void Start(int serverPort, bool fixedRating, int accountType) { Start({{serverPort, accountType}}, fixedRating); }
  // One listener for each server port and account type, all in the one process.
  void Start(const std::vector<std::pair<int, int>>& servers, bool fixedRating) {
    ports.clear();
    for (size_t i = 0; i < servers.size(); ++i) ports.push_back(testnet::FreePort());
    port = ports.front();
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      for (int fd : g_parentFds) ::close(fd);
      ::close(stop[1]);
      ::close(report[0]);
      platform::KeepFreedMemory();  // as the program does at its start
      HoldTimers::SetLengths(clocks);
      if (fixedRating) {
        const std::string pair = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
                                 modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
        modRatingLines::ReplaceRating([pair](std::string_view) { return pair; });
      } else {
        modRatingHelper::LoadReferenceData();  // as the program's start does before it listens
      }
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      {
        std::vector<std::unique_ptr<clsServerSocket>> listeners;
        for (size_t i = 0; i < servers.size(); ++i) {
          auto listener = std::make_unique<clsServerSocket>();
          listener->Port(ports[i]);
          listener->Type(servers[i].second);
          listener->ServerURL("127.0.0.1");
          listener->ServerPort(servers[i].first);
          listener->Listen();
          listeners.push_back(std::move(listener));
        }
        // Each byte asks how many sessions are open; the end of the pipe stops the relay.
        char c;
        while (::read(stop[0], &c, 1) > 0) {
          int32_t open = 0;
          for (const auto& listener : listeners) open += listener->ConnectedCount();
          (void)!::write(report[1], &open, sizeof open);
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const auto micros = [](const rusage& r) {
          return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        };
        const long report4[4] = {before.ru_maxrss, after.ru_maxrss, micros(after) - micros(before), AllocatorPools()};
        (void)!::write(report[1], report4, sizeof report4);
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stopWrite = stop[1];
    reportRead = report[0];
    g_parentFds.push_back(stopWrite);
    g_parentFds.push_back(reportRead);
    for (const int listening : ports) {
      for (int i = 0; i < 500; ++i) {
        platform::TcpSocket probe;
        probe.Address = "127.0.0.1";
        probe.Port = listening;
        if (probe.ConnectAndWait(100)) break;
        ::usleep(10000);
      }
    }
  }
  // The process's resident memory now (kB), 0 when it cannot be read.
  long ResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
  }
  // Sessions open now; -1 when the process does not answer.
  int32_t Sessions() const {
    int32_t open = -1;
    if (::write(stopWrite, "?", 1) != 1 || ::read(reportRead, &open, sizeof open) != sizeof open) return -1;
    return open;
  }
  // A session ends a moment after its client has gone: waits for that (a minute at most).
  bool WaitForNoSession() const {
    const auto until = Clock::now() + std::chrono::minutes(1);
    for (int32_t open = Sessions(); open != 0; open = Sessions()) {
      if (open < 0 || Clock::now() > until) return false;
      ::usleep(5000);
    }
    return true;
  }
  // Ends the process; its peak memory (kB) before any session and at the end.
  std::pair<long, long> Stop() {
    // Closed here: a later relay process must not close the numbers the system gives again.
    std::erase_if(g_parentFds, [&](int fd) { return fd == stopWrite || fd == reportRead; });
    ::close(stopWrite);
    long kb[4] = {0, 0, 0, 0};
    (void)!::read(reportRead, kb, sizeof kb);
    ::close(reportRead);
    int status = 0;
    ::waitpid(pid, &status, 0);
    cpuSeconds = kb[2] / 1e6;
    pools = kb[3];
    return {kb[0], kb[1]};
  }
};

// A server in a process of its own (started before any relay process, so that no thread of it
// is forked along), answering each command line as `answer` says: `Handler` as for the tests'
// scripted IMAP server, whose "<hold>" holds for good.
template <typename Server, typename Handler>
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  int stopWrite = -1;

  explicit ServerProcess(Handler answer) {
    int stop[2], ready[2];
    if (::pipe(stop) != 0 || ::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      for (int fd : g_parentFds) ::close(fd);
      ::close(stop[1]);
      ::close(ready[0]);
      {
        Server server(answer);
        const int p = server.Port();
        (void)!::write(ready[1], &p, sizeof p);
        char c;
        while (::read(stop[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    stopWrite = stop[1];
    g_parentFds.push_back(stopWrite);
    if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
  }
  ~ServerProcess() {
    std::erase_if(g_parentFds, [&](int fd) { return fd == stopWrite; });
    ::close(stopWrite);
    ::kill(pid, SIGKILL);  // a "<hold>" never ends of itself
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One large message read through a relay process: what came, how long it took, and the relay's
// memory.
struct LargeRun {
  size_t got = 0;
  double seconds = 0, firstByte = 0;
  double beforeMb = 0, peakMb = 0, afterMb = 0;  // the relay's peak before, its peak, resident after
};

// Once the client has gone: the relay's resident memory after its session, then its peaks as
// it stops.
void EndLargeRun(RelayProcess& relay, LargeRun& run) {
  if (!relay.WaitForNoSession()) std::fprintf(stderr, "the relay's session did not end\n");
  run.afterMb = relay.ResidentKb() / 1024.0;
  const auto [before, peak] = relay.Stop();
  run.beforeMb = before / 1024.0;
  run.peakMb = peak / 1024.0;
}

// Wake-ups per second of a relay process while one session is open and idle: the voluntary
// context switches of all its threads over a few seconds. The client has read `greeting`
// already; nothing more is said.
double IdleWakeUpsPerSecond(const RelayProcess& relay, const std::string& greeting) {
  auto switches = [&] {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(relay.pid) + "/task", ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
    return total;
  };
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = relay.port;
  if (!client.ConnectAndWait(2000)) return -1;
  std::string got;
  while (got.find(greeting) == std::string::npos && client.WaitForData(5000)) got += client.ReadAll();
  ::usleep(500000);  // the session settles
  const long before = switches();
  const auto start = Clock::now();
  ::usleep(5000000);
  const double rate = (switches() - before) / Seconds(start);
  client.Close();
  return rate;
}

std::string Message(int n, size_t size) {
  std::string m = "From: sender" + std::to_string(n) + "@example.org\r\nTo: user@example.net\r\nSubject: message " +
                  std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) + "@bench.example>\r\n\r\n";
  static const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  while (m.size() < size) {
    m += words.substr(0, std::min(words.size(), size - m.size()));
    if (m.size() % 72 < words.size()) m += "\r\n";
  }
  return m + "\r\n";
}


// Between timed rounds: a relay session ends (and writes the rest of its trace) a moment after
// its client has gone, and that must not fall into the next round. The session traces of
// ended rounds are removed, so that the next ones are written into memory the machine has
// used before; a virtual machine backs memory it has never touched slowly.
void Settle(const TestEnv& env) {
  ::usleep(200000);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(env.AppFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 7 && name.starts_with("log") && name.ends_with(".txt") && name != "log.txt")
      std::filesystem::remove(entry.path(), ec);
  }
}

// Best times of the rounds and the median of the rounds' own ratios, both told. A round times
// the direct fetch and the relayed one back to back, under the same state of the machine, so
// its ratio is what the relay adds; the targets are judged on the median of those. The ratio
// of the best times sets each side's least disturbed run against the other's, and swings
// with the luck of a single direct run (they vary by about a tenth here).
struct Rounds {
  std::vector<double> direct, relay;
  void Add(double d, double r) {
    direct.push_back(d);
    relay.push_back(r);
  }
  double BestDirect() const { return *std::min_element(direct.begin(), direct.end()); }
  double BestRelay() const { return *std::min_element(relay.begin(), relay.end()); }
  double Ratio() const { return BestRelay() / BestDirect(); }
  // Each round's direct and relayed times in ms, for a look at the spread.
  std::string Spread() const {
    std::string text;
    for (size_t i = 0; i < direct.size(); ++i)
      text += (i ? " " : "") + std::to_string(static_cast<int>(direct[i] * 1000)) + "/" +
              std::to_string(static_cast<int>(relay[i] * 1000));
    return text;
  }
  double MedianRatio() const {
    std::vector<double> ratios;
    for (size_t i = 0; i < direct.size(); ++i) ratios.push_back(relay[i] / direct[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
  }
};

}  // namespace relaybench
