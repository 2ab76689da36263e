// Memory under a day's mix, for an hour without a restart: the brisko program under an X server
// of its own, with 4 POP3 and 4 IMAP clients in loops through its relays (whole fetches, header
// syncs, pieces, and one that appends new mail, one message in twenty of 8-24 MB, and deletes the
// oldest), the hams forwarded to an exchanger, the spams collected and sent as complaints by a
// run every three minutes, and the collected messages trained in the Corvian pane every four
// minutes (good and bad in turn, the window closed while the training goes on).
// Prints the program's resident memory each minute; fails when it does not level under 150 MB,
// that is when a minute of the run's second half stands at 150 MB or more.
//
//   bench_soak [--minutes N]   (60 by default; 8 for a quick look)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "platform/NamedLock.h"
#include "support/AbusePeers.h"
#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/ProgramRun.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace programtest;
using testsupport::kPatience;

constexpr double kLevelMb = 150;

const char* kPeers = R"({
  "whois": {"ABUSE": {"host": "127.0.0.12", "answers": {"sender-isp.net": "abuse@sender-isp.net\r\n"}}},
  "directory": {},
  "smtp": {}
})";

// A field of /proc/PID/status in kB, -1 when the process is gone.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

int64_t Count(const std::string& sql) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(sql);
  return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
}

// The first mail of the inbox: hams from a friend and spams from a blacklisted sender.
std::string Seed(int number, size_t size) {
  const bool spam = number % 3 == 0;
  std::string text =
      (spam ? abusetest::Hop("mail.sender-isp.net", "198.51.100.7")
            : std::string("Received: from mx.friend.test (mx.friend.test [127.0.0.1])\r\n\tby mx.home.test; "
                          "Mon, 1 Jun 2026 10:00:00 +0000\r\n")) +
      "From: " + (spam ? "Seller <offers@sender-isp.net>" : "Pal <pal@friend.test>") +
      "\r\nTo: me@home.test\r\nSubject: " + (spam ? "Cheap pills " : "Notes ") + std::to_string(number) +
      "\r\nMessage-ID: <seed" + std::to_string(number) + "@home.test>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n";
  while (text.size() < size) text += "meeting agenda garden river window paper summer letter market orange\r\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--minutes") minutes = std::max(2, std::atoi(argv[i + 1]));
  }
  TestEnv env;
  SessionBus bus(env.Root());
  dnstest::LoopbackDns dns("198.51.100.7 mail.sender-isp.net\n",
                           {"--local=/#/", "--host-record=mx.home.test,127.0.0.1",
                            "--mx-host=home.test,mx.home.test,10"},
                           env.Root());
  XServer x(env.Root());
  Keyring keyring(env.Root());  // the settings window keeps the SMTP password there when it closes
  abusetest::AbusePeers peers(env.Root() / "peers", kPeers);
  smtptest::SmtpPeer exchanger({"record", (env.Root() / "mx").string()});
  testsupport::Dovecot dovecot;
  for (int i = 1; i <= 60; ++i) dovecot.AddMessage(Seed(i, 2000 + (i * 997) % 50000));
  if (!bus.Ready() || !dns.Ready() || !x.Ready() || !keyring.Ready() || !peers.Ready() || !exchanger.Ready() ||
      !dovecot.Start()) {
    std::fprintf(stderr, "bench_soak: a peer did not start %s\n", dovecot.Error().c_str());
    return 1;
  }
  std::filesystem::create_directories(env.Root() / "mx");
  LinkApplicationFolder(env.AppFolder());
  ::setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
  abusetest::SetSmtpServer(peers.SmtpPort());
  const int pop3 = testnet::FreePort(), imap = testnet::FreePort();
  {
    namespace general = modGeneralSettings;
    rows::SaveSettings([&](auto& v) {
      for (const auto key : {general::kTraining, general::kAbuseCollecting}) v.SetOn(key, true);
      for (const auto key : {general::kDebug, general::kPromptBeforeExit, general::kMoveTrainedAsBadToReporting,
                             general::kAddTrainedAsGoodToFriends})
        v.SetOn(key, false);
    });
    rows::ForwardTo("me@home.test", exchanger.Port());
    rows::AddToList(modFilterLists::List::Friends, {"pal@friend.test"});
    rows::AddToList(modFilterLists::List::Blacklist, {"Cheap pills"});
    rows::RemoveAccounts();
    for (const auto& [type, local, remote] :
         {std::tuple{modAccounts::AccountType::Pop3, pop3, dovecot.Pop3Port()},
          std::tuple{modAccounts::AccountType::Imap, imap, dovecot.ImapPort()}}) {
      rows::AddAccount({.description = "soak", .type = type, .emailAddress = "me@home.test", .localServer = "127.0.0.1",
                        .localPort = local, .remoteServer = "127.0.0.1", .remotePort = remote, .properNames = "Me"});
    }
  }

  Child brisko({Program("brisko").string()}, env.Root() / "brisko.out", env.Root() / "brisko.err");
  if (!WaitUntil([&] { return !brisko.Running() || (testnet::CanConnect(pop3) && testnet::CanConnect(imap)); },
                 kPatience) ||
      !brisko.Running()) {
    std::fprintf(stderr, "bench_soak: the program never listened\n%s", brisko.Err().c_str());
    return 1;
  }
  const std::string script = BRISKO_SOURCE_DIR "/bench/soak_clients.py";
  const std::string stop = (env.Root() / "stop").string();
  const std::string port3 = std::to_string(pop3), port4 = std::to_string(imap);
  std::vector<std::unique_ptr<Child>> clients;
  const auto client = [&](std::vector<std::string> args) {
    const std::string name = "client" + std::to_string(clients.size());
    args.insert(args.begin(), {"/usr/bin/python3", script});
    clients.push_back(std::make_unique<Child>(args, env.Root() / (name + ".out"), env.Root() / (name + ".err")));
  };
  for (int i = 0; i < 4; ++i) client({"pop3", port3, dovecot.User(), dovecot.Password(), stop});
  for (const char* form : {"whole", "headers", "piece"}) {
    client({"imap", port4, dovecot.User(), dovecot.Password(), stop, form});
  }
  client({"upload", port4, dovecot.User(), dovecot.Password(), stop, "7"});

  std::printf("minute  RSS MB  peak MB  threads  collected  forwarded  complaints\n");
  std::vector<double> rss;
  std::unique_ptr<Child> complaints;
  int complaintRuns = 0, trainings = 0;
  const auto start = Clock::now();
  for (int minute = 1; minute <= minutes && brisko.Running(); ++minute) {
    const auto due = start + std::chrono::minutes(minute);
    // A complaint run every three minutes, once the one before has ended.
    if (minute % 3 == 1 && (!complaints || !complaints->Running())) {
      complaints = std::make_unique<Child>(std::vector<std::string>{Program("brisko-script").string(), "SRPT", "sall"},
                                           env.Root() / "sall.out", env.Root() / "sall.err");
      ++complaintRuns;
    }
    // A training of what was collected every four minutes, once the one before has stored all
    // of it; what it trained is removed afterwards, as the pane's Remove Deleted would.
    if (minute % 4 == 2 && Count("SELECT count(*) FROM TrainingMessages WHERE status = 0") > 0 &&
        Count("SELECT count(*) FROM TrainingQueue") <= 0) {
      {
        platform::NamedLockGuard lock("protectbrisko");
        modDatabase::OpenBriskoDatabase()->Execute("DELETE FROM TrainingMessages WHERE status IN (1, 2)");
      }
      const int64_t collected = Count("SELECT count(*) FROM TrainingMessages WHERE status = 0");
      const std::string settings = XServer::OpenSettings();
      if (settings.empty() ||
          !XServer::TrainEveryCollected(settings, trainings % 2 == 0, [&] {
            return Count("SELECT count(*) FROM TrainingMessages WHERE status = 0") < collected;
          })) {
        std::fprintf(stderr, "bench_soak: a training could not be started\n");
      }
      ++trainings;
    }
    while (Clock::now() < due && brisko.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double mb = StatusField(brisko.Pid(), "VmRSS:") / 1024.0;
    rss.push_back(mb);
    std::printf("%6d  %6.1f  %7.1f  %7ld  %9lld  %9lld  %10lld\n", minute, mb,
                StatusField(brisko.Pid(), "VmHWM:") / 1024.0, StatusField(brisko.Pid(), "Threads:"),
                static_cast<long long>(Count("SELECT count(*) FROM TrainingMessages") +
                                       Count("SELECT count(*) FROM ReportingMessages")),
                static_cast<long long>(Count("SELECT count(*) FROM ForwardQueue WHERE messagestatus = 1")),
                static_cast<long long>(Count("SELECT count(*) FROM ReportingMessages WHERE status = 2")));
    std::fflush(stdout);
  }
  WriteText(stop, "");
  const bool ran = brisko.Running();
  for (auto& c : clients) c->Wait(kPatience);
  if (complaints) complaints->Wait(kPatience);
  brisko.Signal(SIGTERM);
  brisko.Wait(kPatience);

  size_t rounds = 0, failures = 0;
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string out = ReadText(env.Root() / ("client" + std::to_string(i) + ".out"));
    for (size_t at = out.find("round "); at != std::string::npos; at = out.find("round ", at + 1)) ++rounds;
    const size_t failed = out.find("failure ");
    if (failed != std::string::npos) std::fprintf(stderr, "client %zu: %s", i, out.substr(failed, out.find('\n', failed) - failed + 1).c_str());
    for (size_t at = failed; at != std::string::npos; at = out.find("failure ", at + 1)) ++failures;
  }
  const double level = rss.size() < 2 ? 0 : *std::max_element(rss.begin() + static_cast<long>(rss.size() / 2), rss.end());
  std::printf("%d minutes: %zu client rounds (%zu failed), %d complaint runs, %d trainings; highest RSS of the second "
              "half %.1f MB (target under %.0f MB)\n",
              static_cast<int>(rss.size()), rounds, failures, complaintRuns, trainings, level, kLevelMb);
  if (!ran) std::fprintf(stderr, "bench_soak: the program ended during the run\n%s", brisko.Err().c_str());
  return ran && level < kLevelMb ? 0 : 1;
}
