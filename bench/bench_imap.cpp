// IMAP relay: one session fetching 1,000 messages one by one by UID, whole (BODY.PEEK[]) and
// headers only (BODY.PEEK[HEADER]), straight from Dovecot and through the relay (rating
// replaced by a fixed pair of lines, and the real rating), all in the same run; the relay's
// peak memory against the largest answer; its memory while a message over the size threshold
// passes whole to a fast and to a slow client, and in pieces; the first byte and the relay's
// memory while a client syncs a mailbox of 24,000 messages in every form of a first sync
// (headers, with the body's start asked by the client or not, pieces of headers, first and
// later pieces) and in a later pass of pieces after a first, and while a server sends the
// body's start the relay asks along twice; the first header request after a start, rated for
// real; the relay's memory and the session's end while a server answers a request the relay
// widened with 20 MB and 1 GB; its memory while it holds responses for its own requests (40
// pieces of 900 KB, and 70 MB past the bound); what the client gets when a server stops in the middle of a
// message, and when it trickles there; whole fetches and pieces of a message and a header of
// exactly the size threshold; the relay's memory while a client saves a message of 1 GB with
// APPEND; a later pass of pieces after a first over 4,096, 27,000, 30,000, 100,000 and
// 500,000 messages (and the relay's memory meanwhile); and a piece and a whole message over a
// link of 8,000 bytes a second.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/ImapScanner.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/SlowLink.h"
#include "support/TestEnv.h"
#include "ReferenceFiles.h"
#include "RelayBench.h"

namespace {

// A client that reads whole responses (cut by their literal lengths) and counts the bytes.
class Client {
 public:
  explicit Client(int port) {
    m_s.Address = "127.0.0.1";
    m_s.Port = port;
    m_s.ConnectAndWait(5000);
  }
  // Bytes of the responses through the one tagged `tag` (the greeting for "").
  size_t Until(const std::string& tag) {
    size_t bytes = 0;
    for (;;) {
      while (auto r = m_scanner.Next()) {
        bytes += r->text.size();
        if (r->Tag() == tag || (tag.empty() && r->IsUntagged())) return bytes;
      }
      if (!m_s.WaitForData(30000)) return 0;
      m_scanner.Feed(m_s.ReadAll());
    }
  }
  size_t Ask(const std::string& command) {
    const std::string tag = "T" + std::to_string(++m_n);
    m_s.Write(tag + " " + command + "\r\n");
    return Until(tag);
  }
  // One command timed: when the first byte of its answer came and when its tagged line did (-1
  // each when it never came: the session ended, or a minute passed); its bytes, and with `text`
  // the answer itself.
  struct Timed {
    double firstByte = -1, seconds = -1;
    size_t bytes = 0;
    bool closed = false;
  };
  Timed Time(const std::string& command, std::string* text = nullptr, bool firstByteOnly = false, int waitMs = 60000) {
    Timed t;
    const std::string tag = "T" + std::to_string(++m_n);
    const auto start = relaybench::Clock::now();
    m_s.Write(tag + " " + command + "\r\n");
    for (;;) {
      while (auto r = m_scanner.Next()) {
        t.bytes += r->text.size();
        if (text != nullptr) *text += r->text;
        if (r->Tag() == tag) {
          t.seconds = relaybench::Seconds(start);
          return t;
        }
      }
      const bool data = m_s.WaitForData(waitMs);
      const std::string got = data ? m_s.ReadAll() : std::string();
      if (got.empty()) {
        t.closed = m_s.LastErrorCode() != 0 || data;
        if (text != nullptr) *text += m_scanner.TakeRest();
        return t;
      }
      if (t.firstByte < 0) t.firstByte = relaybench::Seconds(start);
      m_scanner.Feed(got);
      if (firstByteOnly) {
        t.bytes = got.size();
        if (text != nullptr) *text += got;
        return t;
      }
    }
  }
  size_t FetchAll(int messages, const char* items) {
    size_t bytes = Until("");
    Ask("LOGIN test secret");
    Ask("SELECT INBOX");
    for (int uid = 1; uid <= messages; ++uid) bytes += Ask("UID FETCH " + std::to_string(uid) + " " + items);
    Ask("LOGOUT");
    return bytes;
  }

 private:
  platform::TcpSocket m_s;
  ImapResponseScanner m_scanner;
  int m_n = 0;
};

// A relay in a process of its own, so that its memory is measured alone.
using namespace relaybench;

// What a client reading large answers keeps of their end to find the tagged line.
constexpr size_t kTailBytes = 4096;

// A large message fetched whole or in pieces by a client reading at `bytesPerSecond` (0: as fast
// as it can), straight from the server (`relay` null) or through a relay process of its own.
// The answers are counted, not kept.
LargeRun FetchLarge(int port, size_t size, int64_t pieceBytes, double bytesPerSecond, RelayProcess* relay) {
  LargeRun run;
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  s.ConnectAndWait(5000);
  std::string tail;
  size_t got = 0;
  // Reads through the tagged line of `tag`, keeping only the end of what came.
  const auto until = [&](const std::string& tag, bool paced) {
    std::string mark = "\r\n";
    mark += tag;
    mark += ' ';
    const auto start = Clock::now();
    size_t here = 0;
    for (;;) {
      const size_t at = tail.find(mark);
      if (at != std::string::npos && tail.find("\r\n", at + 2) != std::string::npos) {
        tail.clear();
        return;
      }
      if (!s.WaitForData(30000)) return;
      const std::string piece = s.ReadAll();
      if (got == 0 && paced) run.firstByte = Seconds(start);
      got += paced ? piece.size() : 0;
      here += piece.size();
      tail += piece;
      // Longer than a line that may hold the tag (a LOGIN answer with its capabilities).
      if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
      if (!paced || bytesPerSecond <= 0) continue;
      const double due = here / bytesPerSecond - Seconds(start);
      if (due > 0) ::usleep(static_cast<useconds_t>(due * 1e6));
    }
  };
  tail = "\r\n";
  s.Write("L LOGIN test secret\r\n");
  until("L", false);
  s.Write("S SELECT INBOX\r\n");
  until("S", false);
  const auto t = Clock::now();
  if (pieceBytes <= 0) {
    s.Write("F UID FETCH 1 BODY.PEEK[]\r\n");
    until("F", true);
  } else {
    for (size_t origin = 0, n = 0; origin < size; origin += static_cast<size_t>(pieceBytes), ++n) {
      const std::string tag = "P" + std::to_string(n);
      s.Write(tag + " UID FETCH 1 (BODY.PEEK[]<" + std::to_string(origin) + "." + std::to_string(pieceBytes) + ">)\r\n");
      until(tag, true);
    }
  }
  run.seconds = Seconds(t);
  run.got = got;
  s.Write("Q LOGOUT\r\n");
  until("Q", false);
  s.Close();
  if (relay != nullptr) EndLargeRun(*relay, run);
  return run;
}

// A message as a mailbox holds it: a header of some 1.8 KB (a Received chain, a signature) and
// a body of 2 to 12 KB; `small`, a header of some 0.8 KB and a body of 2.3 to 3.3 KB, 3 to 4 KB
// in all, so that a mailbox of 500,000 of them fits a temporary folder.
std::string MailboxMessage(int n, bool small = false) {
  std::string header;
  for (int hop = 0; hop < (small ? 3 : 6); ++hop)
    header += "Received: from relay" + std::to_string(hop) + ".example.org (relay" + std::to_string(hop) +
              ".example.org [192.0.2." + std::to_string(hop + 1) + "])\r\n\tby mx.example.net with ESMTPS id " +
              std::to_string(n * 7 + hop) + "; Mon, 1 Jan 2024 00:00:0" + std::to_string(hop) + " +0000\r\n";
  header += "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=mail; b=" + std::string(small ? 120 : 300, 'k') +
            "\r\n";
  const size_t body = small ? 2300 + static_cast<size_t>(n % 5) * 250 : 2000 + static_cast<size_t>(n % 6) * 2000;
  return header + Message(n, body);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// A client logged in to `port` with INBOX selected.
std::unique_ptr<Client> SelectedClient(int port) {
  auto client = std::make_unique<Client>(port);
  client->Until("");
  client->Ask("LOGIN test secret");
  client->Ask("SELECT INBOX");
  return client;
}

namespace general = modGeneralSettings;

// Training on or off; collecting and forwarding off.
void UseTraining(bool on) {
  general::Values values;
  values.SetOn(general::kTraining, on);
  values.SetOn(general::kAbuseCollecting, false);
  values.SetOn(general::kForwardEmail, false);
  if (!general::Save(values)) std::fprintf(stderr, "the switches were not saved\n");
}

void UseThreshold(int64_t bytes) {
  general::Values values;
  values.SetText(general::kMessageSizeThreshold, std::to_string(bytes));
  if (!general::Save(values)) std::fprintf(stderr, "the threshold was not saved\n");
}

using Scripted = ServerProcess<imaptest::ScriptedImapServer, imaptest::ScriptedImapServer::Handler>;

// A link of a given speed to a server's port, in a process of its own as the scripted servers.
struct LinkTo {
  explicit LinkTo(std::pair<int, size_t> portAndRate) : link(portAndRate.first, portAndRate.second) {}
  int Port() const { return link.Port(); }
  testnet::SlowLink link;
};
using Link = ServerProcess<LinkTo, std::pair<int, size_t>>;

// One request of a client to a relay process of its own in front of `serverPort`, timed and
// its answer kept; the relay's memory as EndLargeRun tells it.
struct RelayedRequest {
  Client::Timed timed;
  std::string text;
  LargeRun run;
};
RelayedRequest RelayOne(int serverPort, const std::string& command, bool firstByteOnly = false, int waitMs = 60000) {
  RelayedRequest out;
  RelayProcess relay;
  relay.Start(serverPort, true, 2);
  {
    auto client = SelectedClient(relay.port);
    out.timed = client->Time(command, &out.text, firstByteOnly, waitMs);
  }
  EndLargeRun(relay, out.run);
  return out;
}

// Requests for the whole mailbox in one session (`passes`, the items for every UID, one after
// the other), each read as it comes: when the last one's first byte came, when its answer
// ended, what came of it; the relay's memory over the session as EndLargeRun tells it. With
// `each`, how long each pass took, for those that ended.
LargeRun FetchMailbox(int port, const std::vector<std::string>& passes, RelayProcess* relay,
                      bool firstByteOnly = false, std::vector<double>* each = nullptr) {
  LargeRun run;
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  s.ConnectAndWait(5000);
  std::string tail = "\r\n";
  const auto until = [&](const std::string& tag, Clock::time_point start, bool timed) {
    const std::string mark = "\r\n" + tag + " ";
    for (;;) {
      const size_t at = tail.find(mark);
      if (at != std::string::npos && tail.find("\r\n", at + 2) != std::string::npos) {
        tail = "\r\n";
        return true;
      }
      if (!s.WaitForData(60000)) return false;
      const std::string piece = s.ReadAll();
      if (timed && run.got == 0) run.firstByte = Seconds(start);
      if (timed) run.got += piece.size();
      if (timed && firstByteOnly) return true;
      tail += piece;
      // Longer than a line that may hold the tag (a LOGIN answer with its capabilities).
      if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    }
  };
  s.Write("L LOGIN test secret\r\n");
  until("L", Clock::now(), false);
  s.Write("S SELECT INBOX\r\n");
  until("S", Clock::now(), false);
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    const bool last = pass + 1 == passes.size();
    const std::string tag = "F" + std::to_string(pass);
    const auto t = Clock::now();
    s.Write(tag + " UID FETCH 1:* " + passes[pass] + "\r\n");
    const bool ended = until(tag, t, last);
    if (last) run.seconds = Seconds(t);
    if (each != nullptr && ended) each->push_back(Seconds(t));
  }
  if (!firstByteOnly) {
    s.Write("Q LOGOUT\r\n");
    until("Q", Clock::now(), false);
  }
  s.Close();
  if (relay != nullptr) EndLargeRun(*relay, run);
  return run;
}

// One message of `size` bytes saved with APPEND (a synchronising literal, as mail clients send
// it), sent as fast as the server takes it, straight to the server (`relay` null) or through a
// relay process of its own: how long from the command to its completion, and the relay's
// memory. `run.got` is 1 when the server said OK.
LargeRun AppendLarge(int port, size_t size, RelayProcess* relay) {
  LargeRun run;
  platform::TcpSocket s;
  s.Address = "127.0.0.1";
  s.Port = port;
  s.ConnectAndWait(5000);
  std::string pending;
  const auto line = [&](const std::string& start) {
    for (;;) {
      const size_t at = pending.find(start);
      if (at != std::string::npos && (at == 0 || pending[at - 1] == '\n')) {
        const size_t end = pending.find("\r\n", at);
        if (end != std::string::npos) {
          const std::string got = pending.substr(at, end + 2 - at);
          pending.erase(0, end + 2);
          return got;
        }
      }
      if (!s.WaitForData(600000)) return std::string();
      pending += s.ReadAll();
    }
  };
  line("* OK");
  s.Write("L LOGIN test secret\r\n");
  line("L ");
  const std::string text = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor\r\n";
  std::string lines;
  while (lines.size() + text.size() <= (1 << 20)) lines += text;
  const std::string first = "From: sender@example.org\r\nTo: user@example.net\r\nSubject: large upload\r\n\r\n" + lines;
  const auto t = Clock::now();
  s.Write("A APPEND INBOX {" + std::to_string(size) + "}\r\n");
  line("+");
  for (size_t sent = 0; sent < size;) {
    const std::string& piece = sent == 0 ? first : lines;
    const size_t n = std::min(size - sent, piece.size());
    if (!s.Write(std::string_view(piece).substr(0, n), 600000)) break;
    sent += n;
  }
  s.Write("\r\n");
  run.got = line("A ").starts_with("A OK") ? 1 : 0;
  run.seconds = Seconds(t);
  s.Write("Q LOGOUT\r\n");
  line("Q ");
  s.Close();
  if (relay != nullptr) EndLargeRun(*relay, run);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // --rounds N: timed rounds per case (7); --only
  // per-request|one-answer|large|mailbox|first|first-sync|flood|held|stall|edge|trickle|later-pass|slow-link|append: one kind
  // of case (first-sync: the first header sync of the mailbox right after a start); --large-mb N:
  // the size of the message over the threshold (256; 0 leaves it out); --mailbox N: the messages
  // of the synced mailbox (24000; 0 leaves it out); --append-mb N: the size of the message saved
  // with APPEND (1024; 0 leaves it out).
  int roundsPerCase = 7;
  std::string only;
  size_t largeMb = 256, appendMb = 1024;
  int mailboxMessages = 24000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") roundsPerCase = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--large-mb") largeMb = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--mailbox") mailboxMessages = std::max(0, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--append-mb") appendMb = std::stoul(argv[i + 1]);
  }
  TestEnv env;
  if (!benchdata::CopyReferenceFiles(env.AppFolder())) return 1;  // what the real rating reads
  pop3test::KeepDnsOnLoopback();
  constexpr int kMessages = 1000;

  testsupport::Dovecot mailbox;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> kind(0, 9);
  size_t total = 0, largest = 0;
  for (int n = 1; n <= kMessages; ++n) {
    const int k = kind(random);
    const size_t size = k < 6 ? 1000 + 500 * k : k < 9 ? 10000 * k : 200000;
    mailbox.AddMessage(Message(n, size));
    total += size;
    largest = std::max(largest, size);
  }
  if (!mailbox.Start()) {
    std::fprintf(stderr, "dovecot: %s\n", mailbox.Error().c_str());
    return 1;
  }

  RelayProcess fixed, real;
  fixed.Start(mailbox.ImapPort(), true, 2);
  real.Start(mailbox.ImapPort(), false, 2);

  std::printf("IMAP relay: %d messages, %.1f MB, one session per run, one UID FETCH per message\n", kMessages,
              total / 1048576.0);
  bool ok = true;
  for (const char* items : {"BODY.PEEK[]", "BODY.PEEK[HEADER]"}) {
    if (!only.empty() && only != "per-request") break;
    Rounds rounds;
    double realSeconds = 0;
    for (int round = 0; round < roundsPerCase; ++round) {
      Settle(env);
      auto t = Clock::now();
      Client(mailbox.ImapPort()).FetchAll(kMessages, items);
      const double direct = Seconds(t);
      Settle(env);
      t = Clock::now();
      Client(fixed.port).FetchAll(kMessages, items);
      rounds.Add(direct, Seconds(t));
      if (round == 0) {  // the real rating is slow enough to measure once
        Settle(env);
        t = Clock::now();
        Client(real.port).FetchAll(kMessages, items);
        realSeconds = Seconds(t);
      }
    }
    const bool whole = std::string(items) == "BODY.PEEK[]";
    std::printf("%s\n", items);
    std::printf("  direct from Dovecot        %8.3f s\n", rounds.BestDirect());
    std::printf("  relay, fixed rating lines  %8.3f s   ratio %.3f; median of the rounds' ratios %.3f%s\n",
                rounds.BestRelay(), rounds.Ratio(), rounds.MedianRatio(), whole ? " (target < 1.25)" : "");
    std::printf("  relay, real rating         %8.3f s   ratio %.3f\n", realSeconds, realSeconds / rounds.BestDirect());
    std::printf("  rounds (ms, direct/relay): %s\n", rounds.Spread().c_str());
    if (whole) ok = ok && rounds.MedianRatio() < 1.25;
  }

  // Every message in one answer, and every header in one answer.
  size_t bulkBytes = 0;
  for (const char* items : {"BODY.PEEK[]", "BODY.PEEK[HEADER]"}) {
    if (!only.empty() && only != "one-answer") break;
    Rounds rounds;
    for (int round = 0; round < roundsPerCase; ++round) {
      double took[2] = {0, 0};
      for (int via = 0; via < 2; ++via) {
        Settle(env);
        auto t = Clock::now();
        Client bulk(via == 0 ? mailbox.ImapPort() : fixed.port);
        bulk.Until("");
        bulk.Ask("LOGIN test secret");
        bulk.Ask("SELECT INBOX");
        const size_t bytes = bulk.Ask(std::string("UID FETCH 1:* ") + items);
        bulk.Ask("LOGOUT");
        took[via] = Seconds(t);
        bulkBytes = std::max(bulkBytes, bytes);
      }
      rounds.Add(took[0], took[1]);
    }
    const bool whole = std::string(items) == "BODY.PEEK[]";
    std::printf("UID FETCH 1:* %s in one answer\n", items);
    std::printf("  direct from Dovecot        %8.3f s\n", rounds.BestDirect());
    std::printf("  relay, fixed rating lines  %8.3f s   ratio %.3f; median of the rounds' ratios %.3f%s\n",
                rounds.BestRelay(), rounds.Ratio(), rounds.MedianRatio(), whole ? " (target < 1.25)" : "");
    std::printf("  rounds (ms, direct/relay): %s\n", rounds.Spread().c_str());
    if (whole) ok = ok && rounds.MedianRatio() < 1.25;
  }

  const double idle = IdleWakeUpsPerSecond(fixed, "* OK");
  std::printf("idle session: %.1f wake-ups per second of the relay process (target: a few)\n", idle);
  ok = ok && idle >= 0 && idle < 5;

  const auto [fixedBefore, fixedPeak] = fixed.Stop();
  const auto [realBefore, realPeak] = real.Stop();
  // After the session the process holds no more than the freed memory it keeps on purpose.
  constexpr double kGrowthLimitMb = 64, kAfterLimitMb = platform::kKeptFreedMemory >> 20;
  // A byte held for the relay's own requests costs about a byte, beside what any session takes.
  constexpr double kHeldCostMost = 1.25, kHeldSlackMb = 16;
  bool memoryMet = (fixedPeak - fixedBefore) / 1024.0 <= kGrowthLimitMb;
  std::printf("relay peak memory: fixed rating %.1f MB (%.1f MB before any session; limit +%.0f), real rating %.1f MB "
              "(%.1f MB before); largest message %.2f MB, largest answer %.1f MB\n",
              fixedPeak / 1024.0, fixedBefore / 1024.0, kGrowthLimitMb, realPeak / 1024.0, realBefore / 1024.0,
              largest / 1048576.0, bulkBytes / 1048576.0);

  // A message over the threshold (a hold limit of 1 MB), fetched whole by a client that reads at
  // once and by one that reads 50 MB/s, and in pieces of 64 KB: the relay grows by no more than
  // the target and gives the memory back after the session.
  if (largeMb > 0 && (only.empty() || only == "large")) {
    testsupport::Dovecot largebox;
    largebox.AddMessage(Message(0, largeMb << 20));
    if (!largebox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", largebox.Error().c_str());
      return 1;
    }
    struct Case {
      const char* name;
      int64_t pieceBytes;
      double rate;
    } cases[] = {{"whole, client reading at once", 0, 0}, {"whole, client reading 50 MB/s", 0, 50.0 * 1048576},
                 {"in pieces of 64 KB", 64 << 10, 0}};
    for (const Case& c : cases) {
      Settle(env);
      const LargeRun direct = FetchLarge(largebox.ImapPort(), largeMb << 20, c.pieceBytes, c.rate, nullptr);
      RelayProcess relay;
      relay.Start(largebox.ImapPort(), true, 2);
      Settle(env);
      const LargeRun run = FetchLarge(relay.port, largeMb << 20, c.pieceBytes, c.rate, &relay);
      const double growth = run.peakMb - run.beforeMb, kept = run.afterMb - run.beforeMb;
      // (The bytes are told beside the direct fetch's, not compared: Dovecot's completion lines
      // tell their times, in more or fewer digits.)
      memoryMet = memoryMet && growth <= kGrowthLimitMb && kept <= kAfterLimitMb;
      std::printf("%zu MB message %s: %zu bytes in %.1f s (direct %zu bytes in %.1f s); first byte after %.3f s "
                  "(direct %.3f s); relay memory %.1f MB before, peak %.1f MB (+%.1f, limit +%.0f), %.1f MB after "
                  "(limit +%.0f)\n",
                  largeMb, c.name, run.got, run.seconds, direct.got, direct.seconds, run.firstByte, direct.firstByte,
                  run.beforeMb, run.peakMb, growth, kGrowthLimitMb, run.afterMb, kAfterLimitMb);
    }
  }
  // A client's first sync of a large mailbox: every header (or first piece) in one request. The
  // relay hands each message on as soon as it is rated: its first byte follows Dovecot's
  // closely, and it holds no more for a larger mailbox.
  if (mailboxMessages > 0 && (only.empty() || only == "mailbox" || only == "first-sync")) {
    testsupport::Dovecot mailboxServer;
    size_t mailboxBytes = 0;
    for (int n = 1; n <= mailboxMessages; ++n) {
      const std::string m = MailboxMessage(n);
      mailboxBytes += m.size();
      mailboxServer.AddMessage(m);
    }
    if (!mailboxServer.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", mailboxServer.Error().c_str());
      return 1;
    }
    FetchMailbox(mailboxServer.ImapPort(), {"(FLAGS)"}, nullptr);  // Dovecot indexes the mailbox once
    std::printf("mailbox of %d messages, %.1f MB, one UID FETCH 1:* each (a later pass right after its first, in one "
                "session):\n",
                mailboxMessages, mailboxBytes / 1048576.0);
    constexpr double kFirstByteLateS = 0.5;
    // A later pass of pieces follows a first one in the same session: the relay keeps the
    // layouts of fewer messages than the mailbox holds, and learns the others again as they come.
    const std::vector<std::vector<std::string>> cases = {
        {"(RFC822.HEADER)"}, {"(BODY.PEEK[HEADER])"}, {"(RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)"},
        {"(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.2048>)"}, {"(BODY.PEEK[HEADER]<0.500>)"}, {"(BODY.PEEK[]<0.2048>)"},
        {"(BODY.PEEK[]<3000.500>)"}, {"(BODY.PEEK[]<0.2048>)", "(BODY.PEEK[]<2048.2048>)"},
        {"(BODY.PEEK[HEADER]<0.500>)", "(BODY.PEEK[HEADER]<500.500>)"}};
    for (const auto& passes : cases) {
      if (only == "first-sync") break;
      const std::string items =
          passes.size() == 1 ? passes[0] : passes.back() + " after " + passes.front();
      Settle(env);
      const LargeRun direct = FetchMailbox(mailboxServer.ImapPort(), passes, nullptr);
      RelayProcess relay;
      relay.Start(mailboxServer.ImapPort(), true, 2);
      Settle(env);
      const LargeRun run = FetchMailbox(relay.port, passes, &relay);
      const double growth = run.peakMb - run.beforeMb;
      const bool met = growth <= kGrowthLimitMb && run.firstByte <= direct.firstByte + kFirstByteLateS;
      memoryMet = memoryMet && growth <= kGrowthLimitMb;
      ok = ok && run.firstByte <= direct.firstByte + kFirstByteLateS;
      std::printf("  %-44s first byte after %.3f s (direct %.3f s; limit +%.1f), all in %.1f s (direct %.1f s), "
                  "%.1f MB (direct %.1f MB); relay memory %.1f MB before, peak %.1f MB (+%.1f, limit +%.0f), "
                  "%.1f MB after%s\n",
                  items.c_str(), run.firstByte, direct.firstByte, kFirstByteLateS, run.seconds, direct.seconds,
                  run.got / 1048576.0, direct.got / 1048576.0, run.beforeMb, run.peakMb, growth, kGrowthLimitMb,
                  run.afterMb, met ? "" : "  NOT met");
    }
    // The first header sync right after a start, rated for real: the client asks as soon as the
    // port listens, and the first message's header comes no later than the target after
    // Dovecot's.
    std::vector<double> direct, first;
    for (int round = 0; round < 3; ++round) {
      Settle(env);
      direct.push_back(FetchMailbox(mailboxServer.ImapPort(), {"(RFC822.HEADER)"}, nullptr, true).firstByte);
      RelayProcess relay;
      relay.Start(mailboxServer.ImapPort(), false, 2);  // returns once the port takes a connection
      first.push_back(FetchMailbox(relay.port, {"(RFC822.HEADER)"}, nullptr, true).firstByte);
      relay.Stop();
    }
    const bool met = Median(first) <= Median(direct) + kFirstByteLateS;
    ok = ok && met;
    std::printf("  first (RFC822.HEADER) right after a start, real rating: first byte after %.3f s (direct %.3f s; limit "
                "+%.1f; medians of 3 starts)%s\n",
                Median(first), Median(direct), kFirstByteLateS, met ? "" : "  NOT met");
  }
  // A server that sends the body's start the relay asks along twice with each header of the
  // mailbox: no copy reaches the client, and each message still goes on as it comes.
  if (mailboxMessages > 0 && (only.empty() || only == "mailbox")) {
    constexpr const char* kAsked = "(RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)";
    Scripted twice([messages = mailboxMessages](const std::string& line) -> std::vector<std::string> {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(std::string("UID FETCH 1:* ") + kAsked) == std::string::npos) return {tag + " OK done\r\n"};
      std::vector<std::string> pieces(1);
      for (int n = 1; n <= messages; ++n) {
        const std::string m = MailboxMessage(n);
        const size_t body = m.find("\r\n\r\n") + 4;
        const std::string start = " BODY[TEXT]<0> " + imaptest::Literal(m.substr(body, 640));
        pieces.back() += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " RFC822.HEADER " +
                         imaptest::Literal(m.substr(0, body)) + start + start + ")\r\n";
        if (pieces.back().size() > (4 << 20)) pieces.emplace_back();
      }
      pieces.back() += tag + " OK Fetch completed.\r\n";
      return pieces;
    });
    Settle(env);
    const auto direct = SelectedClient(twice.port)->Time(std::string("UID FETCH 1:* ") + kAsked);
    Settle(env);
    const RelayedRequest relayed = RelayOne(twice.port, "UID FETCH 1:* RFC822.HEADER");
    size_t copies = 0;
    for (size_t at = relayed.text.find("BODY[TEXT]"); at != std::string::npos; at = relayed.text.find("BODY[TEXT]", at + 1))
      ++copies;
    const double growth = relayed.run.peakMb - relayed.run.beforeMb;
    const bool met = copies == 0 && growth <= kGrowthLimitMb && relayed.timed.seconds > 0 &&
                     relayed.timed.firstByte <= direct.firstByte + 0.5;
    memoryMet = memoryMet && growth <= kGrowthLimitMb;
    ok = ok && met;
    std::printf("  the body's start sent twice with each of %d headers: first byte after %.3f s (direct %.3f s), all in "
                "%.1f s (direct %.1f s), %zu copies reached the client; relay peak +%.1f MB (limit +%.0f)%s\n",
                mailboxMessages, relayed.timed.firstByte, direct.firstByte, relayed.timed.seconds, direct.seconds, copies,
                growth, kGrowthLimitMb, met ? "" : "  NOT met");
  }
  // The first header request after a start, rated for real, and the next one, against the same
  // requests straight to Dovecot: the first rating of a run costs what any other does. The
  // ratings collect for training, into a word store of 400,000 words that no save of this
  // program wrote (as an earlier version's). Between the start and the first request a message
  // is collected (a commit to the file, as a session or a forwarding turn of the start makes).
  if (only.empty() || only == "first") {
    testsupport::Dovecot firstbox;
    for (int n = 1; n <= 20; ++n) firstbox.AddMessage(MailboxMessage(n));
    if (!firstbox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", firstbox.Error().c_str());
      return 1;
    }
    {
      auto words = modDatabase::OpenBriskoDatabase();
      words->Begin();
      for (int i = 0; i < 200000; ++i) {
        words->Execute("INSERT INTO GoodWords (word, weight) VALUES (?, ?)", {"good" + std::to_string(i), i % 40 + 1});
        words->Execute("INSERT INTO BadWords (word, weight) VALUES (?, ?)", {"bad" + std::to_string(i), i % 40 + 1});
      }
      words->Execute("DELETE FROM TotalMessages");
      words->Execute("INSERT INTO TotalMessages (total, spam, ham) VALUES (4000, 2000, 2000)");
      words->Commit();
    }
    UseTraining(true);
    // The messages' recipient: the word filter rates them.
    const std::optional<int64_t> account = modAccounts::InsertAccount(
        {"", "bench", "0", "0", "user@example.net", "127.0.0.1", "1", "127.0.0.1", "1", "User", ""});
    std::vector<double> direct, first, next;
    for (int round = 0; round < roundsPerCase; ++round) {
      Settle(env);
      direct.push_back(SelectedClient(firstbox.ImapPort())->Time("UID FETCH 1 (BODY.PEEK[HEADER])").firstByte);
      RelayProcess relay;
      relay.Start(firstbox.ImapPort(), false, 2);
      modDatabase::OpenBriskoDatabase()->Execute(
          "INSERT INTO TrainingMessages (status, messagesubject) VALUES (0, 'collected meanwhile')");
      Settle(env);
      {
        auto client = SelectedClient(relay.port);
        first.push_back(client->Time("UID FETCH 1 (BODY.PEEK[HEADER])").firstByte);
        next.push_back(client->Time("UID FETCH 2 (BODY.PEEK[HEADER])").firstByte);
      }
      relay.Stop();
    }
    UseTraining(false);
    if (account) modAccounts::DeleteAccount(std::to_string(*account));
    const bool met = Median(first) <= Median(direct) + 0.5 && Median(next) <= Median(direct) + 0.5;
    ok = ok && met;
    std::printf("first header request after a start, real rating: first byte after %.3f s, the next %.3f s (direct "
                "%.3f s; limit +0.5; medians of %d starts)%s\n",
                Median(first), Median(next), Median(direct), roundsPerCase, met ? "" : "  NOT met");
  }
  // A server that answers a request the relay widened or added with far more than it asked: the
  // session ends with a BYE, having read little.
  if (only.empty() || only == "flood") {
    const std::string header = MailboxMessage(1).substr(0, MailboxMessage(1).find("\r\n\r\n") + 4);
    struct Flood {
      const char* name;
      std::string command;  // the client's
      std::string asked;    // as the server gets it
      std::string head;
    } floods[] = {
        {"first piece widened", "UID FETCH 1 BODY.PEEK[]<0.100>", "UID FETCH 1 BODY.PEEK[]<0.1000001>", "* 1 FETCH (UID 1 BODY[]<0> "},
        {"body's start asked along", "UID FETCH 1 RFC822.HEADER", "UID FETCH 1 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
         "* 1 FETCH (UID 1 RFC822.HEADER " + imaptest::Literal(header) + " BODY[TEXT]<0> "},
    };
    for (const Flood& f : floods) {
      for (const size_t mb : {size_t{20}, size_t{1024}}) {
        Scripted server([f, mb](const std::string& line) -> std::vector<std::string> {
          const std::string tag = line.substr(0, line.find(' '));
          if (line.substr(line.find(' ') + 1) != f.asked) return {tag + " OK done\r\n"};
          return {f.head + "{" + std::to_string(mb << 20) + "}\r\n", "<fill " + std::to_string(mb << 20) + ">"};
        });
        Settle(env);
        const RelayedRequest r = RelayOne(server.port, f.command);
        const double growth = r.run.peakMb - r.run.beforeMb;
        const bool met = r.timed.closed && r.text.starts_with("* BYE ") && growth <= kGrowthLimitMb;
        memoryMet = memoryMet && growth <= kGrowthLimitMb;
        ok = ok && met;
        std::printf("%s answered with %zu MB: session ended after %.3f s with \"%s\", %zu bytes to the client; relay "
                    "peak +%.1f MB (limit +%.0f)%s\n",
                    f.name, mb, r.timed.firstByte, r.text.substr(0, r.text.find('\r')).c_str(), r.timed.bytes, growth,
                    kGrowthLimitMb, met ? "" : "  NOT met");
      }
    }
  }
  // A server that stops in the middle of a message: the client gets what came at the relay's
  // wait limit (60 s), or, for a piece the relay widened, a BYE.
  if (only.empty() || only == "stall") {
    const std::string m = MailboxMessage(1);
    const std::string head = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, m.size() / 2);
    const std::string piece = "* 1 FETCH (UID 1 BODY[]<0> {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, m.size() / 2);
    // A server of its own for each: a stalled one answers nothing more.
    const auto stalling = [&] {
      return std::make_unique<Scripted>([head, piece](const std::string& line) -> std::vector<std::string> {
        const std::string tag = line.substr(0, line.find(' ')), command = line.substr(line.find(' ') + 1);
        if (command == "UID FETCH 1 BODY.PEEK[]") return {head, "<hold>"};
        if (command.starts_with("UID FETCH 1 BODY.PEEK[]<0.")) return {piece, "<hold>"};
        return {tag + " OK done\r\n"};
      });
    };
    Settle(env);
    const auto direct = SelectedClient(stalling()->port)->Time("UID FETCH 1 BODY.PEEK[]", nullptr, true);
    const RelayedRequest whole = RelayOne(stalling()->port, "UID FETCH 1 BODY.PEEK[]", true, 120000);
    const RelayedRequest cut = RelayOne(stalling()->port, "UID FETCH 1 BODY.PEEK[]<0.100>", false, 120000);
    const bool met = whole.timed.firstByte > 0 && whole.timed.firstByte < 65 && whole.text == head &&
                     cut.timed.closed && cut.text.starts_with("* BYE ") && cut.timed.firstByte < 65;
    ok = ok && met;
    std::printf("server stalled in a message: its first half reached the client after %.1f s (direct %.3f s), as "
                "received: %s; in a piece widened, the session ended after %.1f s with \"%s\" (limit 60 s)%s\n",
                whole.timed.firstByte, direct.firstByte, whole.text == head ? "yes" : "NO", cut.timed.firstByte,
                cut.text.substr(0, cut.text.find('\r')).c_str(), met ? "" : "  NOT met");
  }
  // Responses held for the relay's own requests cost about their bytes: a later pass of pieces of
  // 900 KB over 40 messages the session has not rated (beside one it has) holds the pieces until
  // the answer's end and fetches each message itself; and 70 MB of responses behind a piece that
  // waits end the session past the bound of 64 MB, with a BYE that names it.
  if (only.empty() || only == "held") {
    constexpr int kHeldMessages = 40;
    constexpr size_t kPiece = 900000;
    std::map<int, std::string> large;
    for (int uid = 1; uid <= kHeldMessages + 1; ++uid) large[uid] = Message(uid, kPiece + 2000);
    Scripted pieces([large](const std::string& line) { return imaptest::MailboxAnswer(large, line); });
    {
      RelayProcess relay;
      relay.Start(pieces.port, true, 2);
      Settle(env);
      LargeRun run;
      std::string text;
      {
        auto client = SelectedClient(relay.port);
        client->Time("UID FETCH " + std::to_string(kHeldMessages + 1) + " BODY.PEEK[]");
        const auto t = client->Time("UID FETCH 1:" + std::to_string(kHeldMessages + 1) + " BODY.PEEK[]<1024." +
                                    std::to_string(kPiece) + ">");
        run.got = t.bytes;
        run.seconds = t.seconds;
      }
      EndLargeRun(relay, run);
      const double heldMb = kHeldMessages * kPiece / 1048576.0, growth = run.peakMb - run.beforeMb;
      const bool met = run.seconds > 0 && growth <= kHeldCostMost * heldMb + kHeldSlackMb;
      memoryMet = memoryMet && met;
      std::printf("%d pieces of %zu bytes held for the relay's own fetches (%.1f MB): answered in %.1f s, %.1f MB; "
                  "relay memory %.1f MB before, peak %.1f MB (+%.1f, %.2f a byte held; limit %.2f and %.0f MB)%s\n",
                  kHeldMessages, kPiece, heldMb, run.seconds, run.got / 1048576.0, run.beforeMb, run.peakMb, growth,
                  growth / heldMb, kHeldCostMost, kHeldSlackMb, met ? "" : "  NOT met");
    }
    const std::string m = Message(5, 4000);
    const std::string own = "* 1 FETCH (UID 5 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " +
                            imaptest::Literal(m) + ")\r\nBRBODY OK Fetch completed.\r\n";
    Scripted flood([m, own](const std::string& line) -> std::vector<std::string> {
      const std::string tag = line.substr(0, line.find(' ')), command = line.substr(line.find(' ') + 1);
      if (command.starts_with("UID FETCH 5 BODY.PEEK[]<")) {
        std::vector<std::string> pieces = {"* 1 FETCH (UID 5 BODY[]<380> " + imaptest::Literal(m.substr(380, 220)) + ")\r\n"};
        for (int i = 0; i < 10; ++i) pieces.insert(pieces.end(), {"* OK ", "<fill " + std::to_string(7 << 20) + ">", "\r\n"});
        pieces.push_back(tag + " OK Fetch completed.\r\n");
        return pieces;
      }
      if (line.starts_with("BRBODY")) return {"<hold>", own};
      return {tag + " OK done\r\n"};
    });
    Settle(env);
    const RelayedRequest r = RelayOne(flood.port, "UID FETCH 5 BODY.PEEK[]<500.100>");
    const double growth = r.run.peakMb - r.run.beforeMb;
    const std::string bye = r.text.substr(r.text.find("* BYE ") == std::string::npos ? 0 : r.text.find("* BYE "));
    const bool met = r.timed.closed && bye.starts_with("* BYE ") && growth <= kHeldCostMost * 64 + kHeldSlackMb;
    memoryMet = memoryMet && met;
    std::printf("70 MB of responses behind a piece that waits for the relay's own fetch: session ended with \"%s\"; "
                "relay peak +%.1f MB (%.2f a byte of the 64 MB bound; limit %.2f and %.0f MB)%s\n",
                bye.substr(0, bye.find('\r')).c_str(), growth, growth / 64, kHeldCostMost, kHeldSlackMb,
                met ? "" : "  NOT met");
  }
  // A message and a header of exactly the size threshold (4,000 bytes): rated whole, and their
  // pieces are cuts of what the whole fetch gives, the first piece of a first sync too.
  if (only.empty() || only == "edge") {
    constexpr int64_t kEdge = 4000;
    // The Subject line stands early: the first piece shows the rating lines.
    std::string message = Message(2, kEdge);
    message.resize(kEdge - 2);
    message += "\r\n";
    const std::string start = "Subject: edge\r\nFrom: a@example.org\r\nX-Pad: ";
    const std::string header = start + std::string(kEdge - start.size() - 4, 'y') + "\r\n\r\n";
    const std::map<int, std::string> messages = {{1, message}, {2, header + "body\r\n"}};
    Scripted server([messages](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
    UseThreshold(kEdge);
    RelayProcess relay;
    relay.Start(server.port, true, 2);
    std::string report;
    bool met = true;
    {
      auto client = SelectedClient(relay.port);
      // The section of a response as the client got it.
      const auto section = [](const std::string& answer) {
        const size_t open = answer.find("}\r\n");
        const size_t length = std::stoul(answer.substr(answer.rfind('{', open) + 1));
        return answer.substr(open + 3, length);
      };
      struct Case {
        const char* name;
        const char* set;
        const char* section;
        size_t origin, count;
      } cases[] = {
          {"message", "1", "", 0, 500},
          {"its later piece", "1", "", 3500, 600},
          {"in a first sync", "1:2", "", 0, 500},
          {"header", "2", "HEADER", 0, 500},
      };
      for (const Case& c : cases) {
        client->Ask("SELECT Other");  // each case learns the message afresh
        client->Ask("SELECT INBOX");
        const std::string uid = c.set[0] == '1' ? "1" : "2";
        std::string whole, piece;
        client->Time("UID FETCH " + std::string(c.set) + " BODY.PEEK[" + c.section + "]<" + std::to_string(c.origin) +
                         "." + std::to_string(c.count) + ">",
                     &piece);
        client->Time("UID FETCH " + uid + " BODY.PEEK[" + c.section + "]", &whole);
        const std::string all = section(whole);
        const bool rated = all.find("X-BRISKO-RATING") != std::string::npos;
        const bool cut = section(piece) == all.substr(std::min(c.origin, all.size()), c.count);
        met = met && rated && cut;
        report += std::string(report.empty() ? "" : "; ") + c.name + ": whole fetch " + (rated ? "rated" : "NOT rated") +
                  ", piece " + (cut ? "cut from it" : "NOT cut from it");
      }
    }
    relay.Stop();
    UseThreshold(1000000);
    ok = ok && met;
    std::printf("sections of exactly the size threshold (%lld bytes): %s%s\n", static_cast<long long>(kEdge),
                report.c_str(), met ? "" : "  NOT met");
  }
  // A server that trickles in the middle of a message (4 bytes every 5 s, never 60 s silent, far
  // under the floor of progress): the relay holds the message about the hold window, then it goes
  // on as received, unrated; a header whose body's start, asked along by the relay, trickles goes
  // on without it, and the session ends rather than keep the client waiting on that start.
  if (only.empty() || only == "trickle") {
    const std::string m = MailboxMessage(1);
    const size_t bodyAt = m.find("\r\n\r\n") + 4;
    const std::string header = m.substr(0, bodyAt), body = m.substr(bodyAt);
    const std::string whole = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, m.size() / 2);
    const std::string along = "* 1 FETCH (UID 1 RFC822.HEADER " + imaptest::Literal(header) + " BODY[TEXT]<0> {" +
                              std::to_string(body.size()) + "}\r\n" + body.substr(0, 100);
    const auto trickling = [&] {
      return std::make_unique<Scripted>([whole, along](const std::string& line) -> std::vector<std::string> {
        const std::string tag = line.substr(0, line.find(' ')), command = line.substr(line.find(' ') + 1);
        std::vector<std::string> pieces;
        if (command == "UID FETCH 1 BODY.PEEK[]") pieces = {whole};
        else if (command.starts_with("UID FETCH 1 (RFC822.HEADER BODY.PEEK[TEXT]<0.")) pieces = {along};
        else return {tag + " OK done\r\n"};
        for (int i = 0; i < 60; ++i) pieces.insert(pieces.end(), {"<pause 5000>", "abcd"});
        return pieces;
      });
    };
    Settle(env);
    const auto direct = SelectedClient(trickling()->port)->Time("UID FETCH 1 BODY.PEEK[]", nullptr, true);
    const RelayedRequest message = RelayOne(trickling()->port, "UID FETCH 1 BODY.PEEK[]", true, 120000);
    const RelayedRequest headerOnly = RelayOne(trickling()->port, "UID FETCH 1 RFC822.HEADER", false, 120000);
    const std::string headerExpected = "* 1 FETCH (UID 1 RFC822.HEADER " + imaptest::Literal(header) + ")\r\n* BYE ";
    const bool met = message.timed.firstByte > 0 && message.timed.firstByte < 70 && message.text.starts_with(whole) &&
                     headerOnly.timed.firstByte > 0 && headerOnly.timed.firstByte < 70 &&
                     headerOnly.text.starts_with(headerExpected) && headerOnly.timed.closed;
    ok = ok && met;
    std::printf("server trickling 4 bytes every 5 s in a message: what came reached the client after %.1f s (direct "
                "%.3f s), as received: %s; in the body's start asked along with a header, the header reached the "
                "client after %.1f s, without the body's start, and the session ended: %s (window 60 s)%s\n",
                message.timed.firstByte, direct.firstByte, message.text.starts_with(whole) ? "yes" : "NO",
                headerOnly.timed.firstByte,
                headerOnly.text.starts_with(headerExpected) && headerOnly.timed.closed ? "yes" : "NO",
                met ? "" : "  NOT met");
  }
  // A later pass of pieces over the whole mailbox after a first, then a third, rated for real, in
  // one session: each costs per message what it costs over a mailbox of 4,096 messages, however
  // many more the mailbox holds (the relay remembers how it rated all of them, and rates none
  // again), close to what it costs straight from Dovecot, and the relay's memory grows by no more
  // than the target. The mailboxes are made once each, as maildir files written directly.
  if (only.empty() || only == "later-pass") {
    std::printf("later passes of (BODY.PEEK[]<2048.2048>) after a first of (BODY.PEEK[]<0.2048>), one session, real "
                "rating, messages of 3 to 4 KB:\n");
    const std::vector<std::string> passes = {"(BODY.PEEK[]<0.2048>)", "(BODY.PEEK[]<2048.2048>)",
                                             "(BODY.PEEK[]<2048.2048>)"};
    // A later pass through the relay against the same pass straight from Dovecot, and its cost a
    // message against that over 4,096 messages: both measured on the slower of the two later
    // passes. A pass over 4,096 messages takes a tenth of a second, which a busy machine can
    // double, so the margins are wide: a pass that rates every message again costs fifty times
    // as much a message.
    constexpr double kLaterRatioMost = 5.0, kPerMessageMost = 4.0;
    double basePerMessage = 0;
    for (const int count : {4096, 27000, 30000, 100000, 500000}) {
      testsupport::Dovecot box;
      auto t = Clock::now();
      for (int n = 1; n <= count; ++n) box.AddMessage(MailboxMessage(n, true));
      const double made = Seconds(t);
      if (!box.Start()) {
        std::fprintf(stderr, "dovecot: %s\n", box.Error().c_str());
        return 1;
      }
      t = Clock::now();
      FetchMailbox(box.ImapPort(), {"(FLAGS)"}, nullptr);  // Dovecot indexes the mailbox once
      const double indexed = Seconds(t);
      std::vector<double> direct, relayed;
      Settle(env);
      FetchMailbox(box.ImapPort(), passes, nullptr, false, &direct);
      RelayProcess relay;
      relay.Start(box.ImapPort(), false, 2);
      Settle(env);
      const LargeRun run = FetchMailbox(relay.port, passes, &relay, false, &relayed);
      const double growth = run.peakMb - run.beforeMb;
      if (direct.size() != 3 || relayed.size() != 3) {
        std::fprintf(stderr, "later passes over %d messages: a pass did not end\n", count);
        return 1;
      }
      const double slower = std::max(relayed[1], relayed[2]);
      const double ratio = slower / std::max(direct[1], direct[2]), perMessage = slower / count;
      if (count == 4096) basePerMessage = perMessage;
      const bool fast = ratio <= kLaterRatioMost && perMessage <= kPerMessageMost * basePerMessage;
      const bool met = fast && growth <= kGrowthLimitMb;
      ok = ok && fast;
      memoryMet = memoryMet && growth <= kGrowthLimitMb;
      std::printf("  %6d messages (made in %.1f s, Dovecot's first index %.1f s): the first pass %.2f s (direct %.2f "
                  "s), the later %.2f s (%.0f us a message; direct %.2f s, ratio %.2f), the third %.2f s (%.0f us a "
                  "message; direct %.2f s, ratio %.2f); the slower a message %.2f times as long as over 4,096 "
                  "(limits: ratio %.0f, %.0f times); relay processor time %.1f s; relay memory %.1f MB before, peak "
                  "%.1f MB (+%.1f, limit +%.0f), %.1f MB after%s\n",
                  count, made, indexed, relayed[0], direct[0], relayed[1], relayed[1] * 1e6 / count, direct[1],
                  relayed[1] / direct[1], relayed[2], relayed[2] * 1e6 / count, direct[2], relayed[2] / direct[2],
                  perMessage / basePerMessage, kLaterRatioMost, kPerMessageMost, relay.cpuSeconds, run.beforeMb,
                  run.peakMb, growth, kGrowthLimitMb, run.afterMb, met ? "" : "  NOT met");
    }
  }
  // A link of 8,000 bytes a second between the relay and Dovecot (a throttled mobile link): the
  // first piece of a message of 607,948 bytes, which the relay holds whole to rate it, and the
  // whole message, rated and exact, however long it takes to come.
  if (only.empty() || only == "slow-link") {
    testsupport::Dovecot slowbox;
    std::string message = Message(1, 700000);
    message.resize(message.rfind("\r\n", 607900) + 2);
    message += std::string(607946 - message.size(), 'x') + "\r\n";
    slowbox.AddMessage(message);
    if (!slowbox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", slowbox.Error().c_str());
      return 1;
    }
    Link link({slowbox.ImapPort(), 8000});
    for (const char* items : {"(UID RFC822.SIZE BODY.PEEK[]<0.65536>)", "(BODY.PEEK[])"}) {
      Settle(env);
      std::string straight;
      const auto direct = SelectedClient(link.port)->Time(std::string("UID FETCH 1 ") + items, &straight, false, 600000);
      Settle(env);
      const RelayedRequest relayed = RelayOne(link.port, std::string("UID FETCH 1 ") + items, false, 600000);
      const bool rated = relayed.text.find("X-BRISKO-RATING") != std::string::npos;
      const bool piece = std::string(items).find("<0.65536>") != std::string::npos;
      // The piece holds the first 65,536 bytes of the rated message; the whole fetch all of it.
      const size_t wanted = piece ? 65536 : message.size() + modRatingLines::kRatingBytes;
      const bool exact = relayed.text.find("{" + std::to_string(wanted) + "}\r\n") != std::string::npos &&
                         relayed.text.find(" OK ") != std::string::npos;
      const bool met = rated && exact && relayed.timed.seconds > 0;
      ok = ok && met;
      std::printf("%s of a message of %zu bytes over a link of 8,000 bytes a second: through the relay %.1f s, %s, "
                  "%s (direct %.1f s)%s\n",
                  items, message.size(), relayed.timed.seconds, rated ? "rated" : "NOT rated",
                  exact ? "every byte" : "NOT whole", direct.seconds, met ? "" : "  NOT met");
    }
  }
  // A message saved with APPEND as fast as the server takes it: the relay passes the upload on
  // holding no more than the target.
  if (appendMb > 0 && (only.empty() || only == "append")) {
    testsupport::Dovecot appendbox;
    if (!appendbox.Start()) {
      std::fprintf(stderr, "dovecot: %s\n", appendbox.Error().c_str());
      return 1;
    }
    Settle(env);
    const LargeRun direct = AppendLarge(appendbox.ImapPort(), appendMb << 20, nullptr);
    RelayProcess relay;
    relay.Start(appendbox.ImapPort(), true, 2);
    Settle(env);
    const LargeRun run = AppendLarge(relay.port, appendMb << 20, &relay);
    const double growth = run.peakMb - run.beforeMb, kept = run.afterMb - run.beforeMb;
    memoryMet = memoryMet && growth <= kGrowthLimitMb && kept <= kAfterLimitMb && run.got == 1 && direct.got == 1;
    std::printf("%zu MB APPEND: saved %s in %.1f s (direct %s in %.1f s, ratio %.2f); relay memory %.1f MB before, "
                "peak %.1f MB (+%.1f, limit +%.0f), %.1f MB after (limit +%.0f)\n",
                appendMb, run.got == 1 ? "OK" : "NOT", run.seconds, direct.got == 1 ? "OK" : "NOT", direct.seconds,
                run.seconds / direct.seconds, run.beforeMb, run.peakMb, growth, kGrowthLimitMb, run.afterMb,
                kAfterLimitMb);
  }
  std::printf("targets: time %s, memory %s\n", ok ? "met" : "NOT met", memoryMet ? "met" : "NOT met");
  ok = ok && memoryMet;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
