// Forwarding: one turn that forwards 1,000 queued messages of mixed sizes to aiosmtpd on
// loopback (exchanger found through dnsmasq), beside the same messages sent by the SMTP
// client on one connection as a baseline measured in the same run; and the time of a turn
// with nothing queued, with what of it falls on the status window's thread. The time of
// marking the rows alone (a committed update each) is told beside the turn's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "support/DnsServers.h"
#include "platform/Database.h"
#include "reporting/clsForward.h"
#include "reporting/clsSMTPSender.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using modDatabase::ForwardStatus;
using modDatabase::Stored;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Sizes from 1 KB to 200 KB, most of them small, as a mailbox holds them.
std::vector<std::string> Messages(size_t count) {
  std::mt19937 random(7);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = i % 10 == 0 ? 50000 + random() % 150000 : 1000 + random() % 15000;
    std::string m = "From: sender" + std::to_string(i) + "@example.org\r\nTo: me@bench.test\r\nSubject: message " +
                    std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@example.org>\r\n\r\n";
    while (m.size() < size) m += "A line of text of a fairly ordinary length, now and then with a dot.\r\n.\r\n";
    out.push_back(std::move(m));
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TestEnv env;
  dnstest::Dnsmasq dns(env.Root(), "", {"--local=/#/", "--host-record=mx.bench.test,127.0.0.1",
                                        "--mx-host=bench.test,mx.bench.test,10"});
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", std::to_string(dns.Port()).c_str(), 1);
  smtptest::RecordingServer server(env.Root() / "mx");
  if (!dns.Ready() || !server.peer.Ready()) {
    std::fprintf(stderr, "dnsmasq or aiosmtpd did not start\n");
    return 1;
  }
  const size_t kCount = 1000;
  const std::vector<std::string> messages = Messages(kCount);
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();

  // Baseline: the SMTP client, all messages on one connection.
  auto start = Clock::now();
  {
    clsSMTPSender sender("127.0.0.1", server.peer.Port(), false);
    sender.Connect(false, "", "");
    for (size_t i = 0; i < kCount; ++i) sender.SendMessage("sender@example.org", "me@bench.test", "s", messages[i]);
  }
  server.WaitFor(kCount, 120000);
  const double baseline = Seconds(start);

  // The forwarding turn: MX lookup, one connection per message, the queue rows updated.
  {
    rows::ForwardTo("me@bench.test", server.peer.Port());
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    for (size_t i = 0; i < kCount; ++i)
      db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) "
                  "VALUES (?, 's', ?, ?)",
                  {Stored(ForwardStatus::kWaiting), std::to_string(i), messages[i]});
    db->Commit();
  }
  start = Clock::now();
  {
    clsForward forward;
    if (forward.Initialize()) forward.ForwardEmail();
  }
  server.WaitFor(2 * kCount, 120000);
  const double turn = Seconds(start);
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT COUNT(*) AS n FROM ForwardQueue WHERE messagestatus = ?",
                                                     {Stored(ForwardStatus::kForwarded)});
  const int64_t forwarded = rs ? rs->Field("n").IntegerValue() : 0;

  // What the turn spends on marking rows alone: one committed update per message.
  double marking = 0;
  {
    auto db = modDatabase::OpenBriskoDatabase();
    const int32_t waiting = Stored(ForwardStatus::kWaiting);
    // So that every update below changes its row.
    db->Execute("UPDATE ForwardQueue SET messagestatus = ?", {waiting});
    start = Clock::now();
    for (size_t i = 1; i <= kCount; ++i)
      db->Execute("UPDATE ForwardQueue SET messagestatus = ? WHERE messagenumber = ? AND messagestatus = ?",
                  {Stored(ForwardStatus::kForwarded), static_cast<long long>(i), waiting});
    marking = Seconds(start);
  }

  // Empty turns, and the one check the timer makes on the status window's thread.
  std::vector<double> empty, check;
  for (int i = 0; i < 50; ++i) {
    auto t = Clock::now();
    modDatabase::LogForwardingSwitch(modGeneralSettings::Current()->On(modGeneralSettings::kForwardEmail));
    check.push_back(Seconds(t));
    t = Clock::now();
    clsForward forward;
    if (forward.Initialize()) forward.ForwardEmail();
    empty.push_back(Seconds(t));
  }

  std::printf("messages: %zu, %.1f MB, forwarded rows: %lld of %zu\n", kCount, bytes / 1e6,
              static_cast<long long>(forwarded), kCount);
  std::printf("SMTP client, one connection: %.2f s, %.0f messages/s\n", baseline, kCount / baseline);
  std::printf("forwarding turn:             %.2f s, %.0f messages/s (%.2f x the client's time)\n", turn,
              kCount / turn, turn / baseline);
  std::printf("of which marking the rows:    %.2f s (one committed update per message)\n", marking);
  std::printf("empty turn (own thread), median of 50: %.2f ms\n", Median(empty) * 1e3);
  std::printf("status window's thread per timer tick (forwarding switch read), median of 50: %.3f ms\n",
              Median(check) * 1e3);
  return forwarded == static_cast<int64_t>(kCount) ? 0 : 1;
}
