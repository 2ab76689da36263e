// Quit with stuck work: the brisko program on a session bus of its own, its forwarding turn and
// a complaint run stuck on an SMTP server that takes connections and never greets, a scripting
// call waiting behind the run and a mail client whose relay waits for the server's greeting.
// The time from SIGTERM to the end of the program, in each of five runs; the program's test
// holds it only far below the peers' minutes, the figure itself is this one's. Fails when a run
// took longer than 3 s or left work behind.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "support/AbusePeers.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace programtest;
using testsupport::kPatience;

constexpr double kTargetSeconds = 3.0;

struct Quit {
  double seconds = -1;  // -1: the program did not reach the stuck state or did not end
  bool leftBehind = false;
};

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
    auto prefs = modDatabase::OpenPreferencesDatabase();
    prefs->Execute("DELETE FROM GeneralPreferences");
    prefs->Execute("DELETE FROM Accounts");
    prefs->Execute(
        "INSERT INTO GeneralPreferences (debug, training, abusecollecting, promptbeforeexit, forwardemail, "
        "emailaddress, serverport) VALUES (1, 0, 0, 0, 1, 'me@home.test', ?)",
        {silent.Port()});
    prefs->Execute("UPDATE HTTPport SET port = ?", {silent.Port()});
    const int32_t type = modDatabase::Stored(modAccounts::AccountType::Pop3);
    prefs->Execute(
        "INSERT INTO Accounts (id, description, enabled, type, emailaddress, localserver, localport, remoteserver, "
        "remoteport, propernames, emaildesignates) VALUES (?, 'bench', 0, ?, 'me@home.test', '127.0.0.1', ?, "
        "'127.0.0.1', ?, 'Me', '')",
        {type, type, pop3, silent.Port()});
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
  Child waiting({Program("brisko-script").string(), "SRPT", "sall"}, env.Root() / "wait.out",
                env.Root() / "wait.err");
  if (!logged("Scripting call waits")) return {};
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
  waiting.Wait(kPatience);
  ::unsetenv("BRISKO_FORWARD_INTERVAL");
  return quit;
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
  return times.back() < kTargetSeconds && !leftBehind ? 0 : 1;
}
