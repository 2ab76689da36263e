// Eight mail clients at once through one relay process, rated for real: 4 POP3 clients each
// retrieving every message of the public mail corpus (tools/corpus/fetch_corpus.py), and 4 IMAP
// clients each fetching all of it whole in one answer, from Dovecot. Prints, per round, the time
// until the last client has all, the relay process's processor time and its peak and resident
// memory, beside the same clients straight from Dovecot; then the medians of the rounds.
//
//   bench_relay_clients [--corpus DIR] [--rounds N] [--limit N]
//
// The corpus folder is DIR, else $BRISKO_CORPUS, else ~/.cache/brisko/corpus-0.2.3; every .eml
// file under it counts (--limit: the first N of them, by name).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RelayBench.h"
#include "ReferenceFiles.h"
#include "platform/Memory.h"
#include "platform/Net.h"
#include "relay/ImapScanner.h"
#include "support/Dovecot.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace relaybench;

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Connect(platform::TcpSocket& s, int port) {
  s.Address = "127.0.0.1";
  s.Port = port;
  s.ConnectAndWait(5000);
}

// Reads until `mark` stands at the end of what came (or the connection ends); what came.
std::string Until(platform::TcpSocket& s, std::string& pending, const std::string& mark) {
  for (;;) {
    const size_t at = pending.find(mark);
    if (at != std::string::npos) {
      std::string got = pending.substr(0, at + mark.size());
      pending.erase(0, at + mark.size());
      return got;
    }
    if (!s.WaitForData(120000)) return std::string();
    pending += s.ReadAll();
  }
}

// A POP3 client that retrieves every message: the bytes it got.
size_t Pop3Client(int port, const std::string& user, const std::string& password, size_t messages) {
  platform::TcpSocket s;
  Connect(s, port);
  std::string pending;
  Until(s, pending, "\r\n");
  s.Write("USER " + user + "\r\n");
  Until(s, pending, "\r\n");
  s.Write("PASS " + password + "\r\n");
  Until(s, pending, "\r\n");
  s.Write("LIST\r\n");
  Until(s, pending, "\r\n.\r\n");
  size_t bytes = 0;
  for (size_t n = 1; n <= messages; ++n) {
    s.Write("RETR " + std::to_string(n) + "\r\n");
    const std::string got = Until(s, pending, "\r\n.\r\n");
    if (got.empty()) break;
    bytes += got.size();
  }
  s.Write("QUIT\r\n");
  Until(s, pending, "\r\n");
  return bytes;
}

// An IMAP client that fetches every message whole in one answer: the bytes it got.
size_t ImapClient(int port, const std::string& user, const std::string& password) {
  platform::TcpSocket s;
  Connect(s, port);
  ImapResponseScanner scanner;
  size_t bytes = 0;
  const auto until = [&](const std::string& tag) {
    for (;;) {
      while (auto r = scanner.Next()) {
        bytes += r->text.size();
        if (tag.empty() ? r->IsUntagged() : r->Tag() == tag) return true;
      }
      if (!s.WaitForData(120000)) return false;
      scanner.Feed(s.ReadAll());
    }
  };
  until("");
  s.Write("L LOGIN " + user + " " + password + "\r\n");
  until("L");
  s.Write("S EXAMINE INBOX\r\n");
  until("S");
  bytes = 0;
  s.Write("F UID FETCH 1:* (BODY.PEEK[])\r\n");
  until("F");
  const size_t got = bytes;
  s.Write("Q LOGOUT\r\n");
  until("Q");
  return got;
}

struct Run {
  double seconds = 0, cpu = 0, peakMb = 0, beforeMb = 0, afterMb = 0;
  size_t bytes = 0;
};

// The eight clients at once against the POP3 and IMAP ports; the time until the last is done.
Run Clients(int pop3, int imap, const testsupport::Dovecot& dovecot, size_t messages) {
  Run run;
  std::atomic<size_t> bytes{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] { bytes += Pop3Client(pop3, dovecot.User(), dovecot.Password(), messages); });
      clients.emplace_back([&] { bytes += ImapClient(imap, dovecot.User(), dovecot.Password()); });
    }
  }
  run.seconds = Seconds(start);
  run.bytes = bytes;
  return run;
}

// The same in a process of its own: the benchmark's process makes no thread, so that each relay
// process it forks sets up its allocator pools afresh (a process that has made them passes
// their number on to its children).
Run ClientsApart(int pop3, int imap, const testsupport::Dovecot& dovecot, size_t messages) {
  Run run;
  int result[2];
  if (::pipe(result) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    const Run done = Clients(pop3, imap, dovecot, messages);
    const double report[2] = {done.seconds, static_cast<double>(done.bytes)};
    (void)!::write(result[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(result[1]);
  double report[2] = {0, 0};
  (void)!::read(result[0], report, sizeof report);
  ::close(result[0]);
  ::waitpid(pid, nullptr, 0);
  run.seconds = report[0];
  run.bytes = static_cast<size_t>(report[1]);
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path corpus;
  if (const char* named = std::getenv("BRISKO_CORPUS")) corpus = named;
  if (corpus.empty() && std::getenv("HOME") != nullptr) corpus = fs::path(std::getenv("HOME")) / ".cache/brisko/corpus-0.2.3";
  int rounds = 3;
  size_t limit = SIZE_MAX;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--corpus") corpus = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--limit") limit = std::stoul(argv[i + 1]);
  }
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(corpus, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".eml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.size() > limit) files.resize(limit);
  if (files.empty()) {
    std::fprintf(stderr, "bench_relay_clients: no .eml files under %s (tools/corpus/fetch_corpus.py)\n",
                 corpus.c_str());
    return 1;
  }
  TestEnv env;
  if (!benchdata::CopyReferenceFiles(env.AppFolder())) return 1;  // what the real rating reads
  pop3test::KeepDnsOnLoopback();
  testsupport::Dovecot dovecot;
  size_t total = 0;
  for (const auto& file : files) {
    const std::string text = ReadFileText(file);
    total += text.size();
    dovecot.AddMessage(text);
  }
  if (!dovecot.Start()) {
    std::fprintf(stderr, "dovecot: %s\n", dovecot.Error().c_str());
    return 1;
  }
  std::printf("8 clients at once (4 POP3 retrieving every message, 4 IMAP fetching all whole in one answer) over "
              "%zu messages, %.1f MB each; real rating\n",
              files.size(), total / 1048576.0);
  std::printf("round  direct s  relay s  relay cpu s  peak MB (+ before)  after MB  allocator pools (at most %d)\n",
              platform::kAllocatorPools);
  std::vector<double> direct, relayed, cpu, peak, after;
  long pools = 0;
  for (int round = 0; round < rounds; ++round) {
    Settle(env);
    const Run straight = ClientsApart(dovecot.Pop3Port(), dovecot.ImapPort(), dovecot, files.size());
    RelayProcess relay;
    relay.Start({{dovecot.Pop3Port(), 0}, {dovecot.ImapPort(), 2}}, false);
    Settle(env);
    Run run = ClientsApart(relay.ports[0], relay.ports[1], dovecot, files.size());
    if (!relay.WaitForNoSession()) std::fprintf(stderr, "the relay's sessions did not end\n");
    run.afterMb = relay.ResidentKb() / 1024.0;
    const auto [before, top] = relay.Stop();
    run.beforeMb = before / 1024.0;
    run.peakMb = top / 1024.0;
    run.cpu = relay.cpuSeconds;
    pools = std::max(pools, relay.pools);
    std::printf("%5d  %8.1f  %7.1f  %11.1f  %7.1f (+%.1f)  %8.1f  %15ld%s%s\n", round + 1, straight.seconds, run.seconds,
                run.cpu, run.peakMb, run.peakMb - run.beforeMb, run.afterMb, relay.pools,
                run.bytes < straight.bytes ? "  (fewer bytes than direct)" : "",
                relay.pools > platform::kAllocatorPools ? "  (more pools than the program allows)" : "");
    direct.push_back(straight.seconds);
    relayed.push_back(run.seconds);
    cpu.push_back(run.cpu);
    peak.push_back(run.peakMb);
    after.push_back(run.afterMb);
  }
  std::printf("medians of %d rounds: direct %.1f s, relay %.1f s, relay cpu %.1f s, relay peak %.1f MB, after %.1f MB\n",
              rounds, Median(direct), Median(relayed), Median(cpu), Median(peak), Median(after));
  // The allocator's pools bound what the process keeps of what its sessions freed: without the
  // bound each of the eight clients' threads has one of its own, and the memory after them grows.
  const bool met = pools > 0 && pools <= platform::kAllocatorPools;
  std::printf("allocator pools of the relay process: %ld (at most %d)  %s\n", pools, platform::kAllocatorPools,
              met ? "PASS" : "FAIL");
  return met ? 0 : 1;
}
