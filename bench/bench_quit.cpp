// Quit with stuck work: the brisko program on a session bus of its own, its forwarding turn and
// a complaint run stuck on an SMTP server that takes connections and never greets (a second run
// asked for meanwhile is answered at once) and a mail client whose relay waits for the server's
// greeting.
// The time from SIGTERM to the end of the program, in each of five runs; the program's test
// holds it only far below the peers' minutes, the figure itself is this one's. Fails when a run
// took longer than 3 s or left work behind.
// Then quit while a relay session waits, three runs each: a client that stopped reading a long
// message (POP3 and IMAP, from Dovecot) or a server's news without end, an APPEND to a server
// that stopped taking it, and a header fetch of 5,000 messages (real rating) that the client
// does not read. Fails when one took 1 s or longer.
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "support/AbusePeers.h"
#include "support/ImapPeers.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace programtest;
using testsupport::kPatience;

constexpr double kTargetSeconds = 3.0;
constexpr double kRelayTargetSeconds = 1.0;

struct Quit {
  double seconds = -1;  // -1: the program did not reach the stuck state or did not end
  bool leftBehind = false;
};

// The run's switches: no training, collecting or quit question; the status-window log as asked,
// the network test at `httpPort`.
void QuitProfile(bool debug, int httpPort) {
  namespace general = modGeneralSettings;
  rows::SaveSettings([&](auto& v) {
    v.SetOn(general::kDebug, debug);
    for (const auto key : {general::kTraining, general::kAbuseCollecting, general::kPromptBeforeExit}) v.SetOn(key, false);
    rows::SetNumber(v, general::kHTTPPort, httpPort);
  });
}

// One run: the program started with stuck work, then SIGTERM.
Quit OneRun() {
  TestEnv env;
  SessionBus bus(env.Root());
  dnstest::LoopbackDns dns("", {"--local=/#/", "--host-record=mx.home.test,127.0.0.1",
                                "--mx-host=home.test,mx.home.test,10"},
                           env.Root());
  smtptest::SmtpPeer silent({"silent"});
  if (!bus.Ready() || !dns.Ready() || !silent.Ready()) return {};
  LinkApplicationFolder(env.AppFolder());
  ::setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
  ::setenv("BRISKO_FORWARD_INTERVAL", "300", 1);
  const int pop3 = testnet::FreePort();
  {
    rows::RemoveAccounts();
    QuitProfile(true, silent.Port());
    rows::ForwardTo("me@home.test", silent.Port());
    rows::AddAccount({.description = "bench", .type = modAccounts::AccountType::Pop3, .emailAddress = "me@home.test", .localServer = "127.0.0.1",
                      .localPort = pop3, .remoteServer = "127.0.0.1", .remotePort = silent.Port(), .properNames = "Me"});
    auto db = modDatabase::OpenBriskoDatabase();
    for (int i = 0; i < 20; ++i) {
      db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) "
                  "VALUES (?, 's', ?, ?)",
                  {modDatabase::Stored(modDatabase::ForwardStatus::kWaiting), "m" + std::to_string(i),
                   "From: a@b.test\r\nTo: me@home.test\r\nSubject: s\r\n\r\nbody\r\n"});
    }
  }
  abusetest::SetSmtpServer(silent.Port());
  const auto log = [&] { return ReadText(env.LogFile()); };
  const auto logged = [&](const char* line) {
    return WaitUntil([&] { return log().find(line) != std::string::npos; }, kPatience);
  };

  Child brisko({Program("brisko").string()}, env.Root() / "brisko.out", env.Root() / "brisko.err");
  if (!WaitUntil([&] { return !brisko.Running() || testnet::CanConnect(pop3); }, kPatience) || !brisko.Running() ||
      !logged("Looking up MX for home.test")) {
    std::fprintf(stderr, "%s", brisko.Err().c_str());
    return {};
  }
  const fs::path spam = env.Root() / "spam.eml";
  WriteText(spam, abusetest::Spam(abusetest::Hop("x", "198.51.100.7"), "Pills", "Buy.\r\n"));
  if (RunScript(env.Root(), {"SRPT", "acpt", "econ=@" + spam.string()}).out != "Ok.\n") return {};
  Child running({Program("brisko-script").string(), "SRPT", "sall"}, env.Root() / "run.out", env.Root() / "run.err");
  if (!logged("SMTP server settings loaded")) return {};
  const auto busy = RunScript(env.Root(), {"SRPT", "sall"});
  if (busy.code != 1) {
    std::fprintf(stderr, "a second complaint run was answered %d: %s%s", busy.code, busy.out.c_str(), busy.err.c_str());
    return {};
  }
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = pop3;
  if (!client.ConnectAndWait(testsupport::kPatienceMs)) return {};

  const auto quitAt = Clock::now();
  brisko.Signal(SIGTERM);
  if (!brisko.Wait(kPatience)) return {};
  Quit quit;
  quit.seconds = std::chrono::duration<double>(Clock::now() - quitAt).count();
  quit.leftBehind = log().find("is left behind") != std::string::npos;
  running.Wait(kPatience);
  ::unsetenv("BRISKO_FORWARD_INTERVAL");
  return quit;
}

// A relay session waits when its program is asked to quit.
enum class Stuck { kPop3Message, kImapMessage, kImapNews, kImapUpload, kImapHeaders };

struct RelayCase {
  const char* name;
  Stuck stuck;
};

// The bytes that came to a client and wait for it to read them.
size_t Unread(const platform::TcpSocket& client) {
  int n = 0;
  return ::ioctl(client.Handle(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// Waits until `count` stands still for half a second (a minute at most); false when it never
// moved.
template <typename F>
bool Stalls(F count) {
  size_t seen = count();
  auto since = Clock::now();
  const auto until = since + std::chrono::minutes(1);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = count();
    if (now != seen) {
      seen = now;
      since = Clock::now();
    } else if (now > 0 && Clock::now() - since > std::chrono::milliseconds(500)) {
      return true;
    }
  }
  return false;
}

// One run: the program relaying POP3 to `mailbox` and IMAP to `imapPort`, a client that leaves
// its session waiting as the case says, then SIGTERM; the time to the program's end.
double RelayQuit(const RelayCase& c, testsupport::Dovecot& mailbox, int imapPort, int bigNumber) {
  TestEnv env;
  SessionBus bus(env.Root());
  if (!bus.Ready()) return -1;
  LinkApplicationFolder(env.AppFolder());
  ::setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
  const int pop3 = testnet::FreePort(), imap = testnet::FreePort();
  {
    rows::RemoveAccounts();
    QuitProfile(false, mailbox.ImapPort());
    rows::ForwardTo("me@home.test", 25, false);
    const std::pair<modAccounts::AccountType, int> accounts[] = {{modAccounts::AccountType::Pop3, pop3},
                                                                 {modAccounts::AccountType::Imap, imap}};
    for (const auto& [type, port] : accounts) {
      const int remote = type == modAccounts::AccountType::Pop3 ? mailbox.Pop3Port() : imapPort;
      rows::AddAccount({.description = "bench", .type = type, .emailAddress = "me@home.test", .localServer = "127.0.0.1",
                        .localPort = port, .remoteServer = "127.0.0.1", .remotePort = remote, .properNames = "Me"});
    }
  }
  Child brisko({Program("brisko").string()}, env.Root() / "brisko.out", env.Root() / "brisko.err");
  if (!WaitUntil([&] { return !brisko.Running() || (testnet::CanConnect(pop3) && testnet::CanConnect(imap)); },
                 kPatience) ||
      !brisko.Running()) {
    std::fprintf(stderr, "%s", brisko.Err().c_str());
    return -1;
  }
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = c.stuck == Stuck::kPop3Message ? pop3 : imap;
  if (!client.ConnectAndWait(testsupport::kPatienceMs)) return -1;
  std::string pending;
  const auto until = [&](const std::string& mark) { return !testnet::Until(client, pending, mark).empty(); };
  std::atomic<size_t> uploaded{0};
  std::thread uploader;
  bool waiting = false;
  switch (c.stuck) {
    case Stuck::kPop3Message:
      waiting = until("\r\n") && (client.Write("USER test\r\n"), until("\r\n")) &&
                (client.Write("PASS secret\r\n"), until("\r\n")) &&
                client.Write("RETR " + std::to_string(bigNumber) + "\r\n") && Stalls([&] { return Unread(client); });
      break;
    case Stuck::kImapMessage:
    case Stuck::kImapHeaders: {
      waiting = until("\r\n") && (client.Write("L LOGIN test secret\r\n"), until("L OK")) &&
                (client.Write("S SELECT INBOX\r\n"), until("S OK"));
      if (c.stuck == Stuck::kImapMessage) {
        waiting = waiting && client.Write("F UID FETCH " + std::to_string(bigNumber) + " BODY.PEEK[]\r\n") &&
                  Stalls([&] { return Unread(client); });
      } else {
        // Half a second into the relay's gathering and rating.
        waiting = waiting && client.Write("H UID FETCH 1:* (BODY.PEEK[HEADER])\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      break;
    }
    case Stuck::kImapNews:
      waiting = Stalls([&] { return Unread(client); });
      break;
    case Stuck::kImapUpload:
      waiting = until("\r\n");
      uploader = std::thread([&] {
        const std::string piece(1 << 20, 'x');
        if (!client.Write("A APPEND INBOX {1073741824+}\r\n")) return;
        for (int n = 0; n < 1024 && client.Write(piece, testsupport::kPatienceMs); ++n) uploaded += piece.size();
      });
      waiting = waiting && Stalls([&] { return uploaded.load(); });
      break;
  }
  double seconds = -1;
  if (waiting) {
    const auto quitAt = Clock::now();
    brisko.Signal(SIGTERM);
    if (brisko.Wait(kPatience)) seconds = std::chrono::duration<double>(Clock::now() - quitAt).count();
  }
  client.Close();
  if (uploader.joinable()) uploader.join();
  return seconds;
}

}  // namespace

int main() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // no display needed
  std::vector<double> times;
  bool leftBehind = false;
  for (int run = 1; run <= 5; ++run) {
    const Quit quit = OneRun();
    if (quit.seconds < 0) {
      std::fprintf(stderr, "run %d: the program did not reach its stuck work or did not end\n", run);
      return 1;
    }
    std::printf("run %d: quit took %.2f s%s\n", run, quit.seconds, quit.leftBehind ? ", work left behind" : "");
    times.push_back(quit.seconds);
    leftBehind = leftBehind || quit.leftBehind;
  }
  std::sort(times.begin(), times.end());
  std::printf("quit with stuck work: median %.2f s, slowest %.2f s (target: under %.0f s, nothing left behind)\n",
              times[times.size() / 2], times.back(), kTargetSeconds);
  bool ok = times.back() < kTargetSeconds && !leftBehind;

  // Quit while a relay session waits.
  TestEnv env;
  pop3test::KeepDnsOnLoopback();  // the ratings' lookups fail at once
  testsupport::Dovecot mailbox;
  constexpr int kHeaders = 5000;
  for (int n = 1; n <= kHeaders; ++n)
    mailbox.AddMessage("From: a" + std::to_string(n) + "@example.org\r\nTo: me@home.test\r\nSubject: message " +
                       std::to_string(n) + "\r\n\r\nHello there.\r\n");
  std::string big = "From: a@example.org\r\nTo: me@home.test\r\nSubject: long\r\n\r\n";
  const std::string line = std::string(998, 'x') + "\r\n";
  while (big.size() < (256u << 20)) big += line;
  mailbox.AddMessage(big);
  big.clear();
  big.shrink_to_fit();
  if (!mailbox.Start()) {
    std::fprintf(stderr, "dovecot: %s\n", mailbox.Error().c_str());
    return 1;
  }
  const RelayCase cases[] = {{"POP3, a client that stopped reading a long message", Stuck::kPop3Message},
                             {"IMAP, a client that stopped reading a long message", Stuck::kImapMessage},
                             {"IMAP, a client that stopped reading a server's news", Stuck::kImapNews},
                             {"IMAP, an APPEND the server stopped taking", Stuck::kImapUpload},
                             {"IMAP, a header fetch of 5,000 messages not read", Stuck::kImapHeaders}};
  for (const RelayCase& c : cases) {
    std::vector<double> quits;
    for (int run = 0; run < 3; ++run) {
      imaptest::FloodServer news;
      imaptest::UploadServer upload(0);
      const int imapPort = c.stuck == Stuck::kImapNews     ? news.Port()
                           : c.stuck == Stuck::kImapUpload ? upload.Port()
                                                           : mailbox.ImapPort();
      const double seconds = RelayQuit(c, mailbox, imapPort, kHeaders + 1);
      if (seconds < 0) {
        std::fprintf(stderr, "%s: the session did not reach its wait or the program did not end\n", c.name);
        return 1;
      }
      quits.push_back(seconds);
    }
    std::sort(quits.begin(), quits.end());
    std::printf("quit while a relay waits, %s: %.2f s, %.2f s, %.2f s (target: under %.0f s)\n", c.name, quits[0],
                quits[1], quits[2], kRelayTargetSeconds);
    ok = ok && quits.back() < kRelayTargetSeconds;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
