// A complaint run over 200 collected spams against loopback peers: whois servers and the
// abuse directory (tests/support/abuse_peers.py), aiosmtpd, and dnsmasq for the
// Received chains and the advertised sites.
//
//   bench_complaints [rounds]
//
// Prints, as the median of the rounds (default 3):
//   - the whole run (modComplaintRun::RunStored, as the program runs it), DNS cache emptied before each round;
//   - its two halves measured on their own: all lookups of the 200 messages (as the run makes
//     them, shared per run) and the sending of the 200 complaints on one SMTP connection;
//   - the lookups made without sharing (every message asks again), as the baseline, with the
//     requests that reached the peers in both cases.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "support/DnsServers.h"
#include "dns/clsDNSCache.h"
#include "reporting/clsSMTPSender.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modComplaintRun.h"
#include "reporting/modSpamReporting.h"
#include "support/AbusePeers.h"
#include "support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200;
constexpr int kOrigins = 20;
constexpr int kSites = 10;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Origin(int i) { return "198.51.100." + std::to_string(1 + i % kOrigins); }
std::string Site(int i) { return "site" + std::to_string(i % kSites) + ".com"; }

// Every origin is known to the registry; half of the sites to the directory, the rest to
// the abuse whois service.
std::string PeersConfig() {
  std::string directory;
  for (int s = 0; s < kSites; s += 2) {
    if (!directory.empty()) directory += ",";
    directory += "\"" + Site(s) + "\": \"" + Site(s) + ",abuse@" + Site(s) + "\"";
  }
  return R"({"whois": {
      "ARIN": {"host": "127.0.0.2", "default": "OrgName: Some ISP\r\nOrgAbuseEmail: abuse@some-isp.net\r\n"},
      "ABUSE": {"host": "127.0.0.12", "default": "abuse@hosting.net\r\npostmaster@hosting.net\r\n"}},
    "directory": {)" +
         directory + "}}";
}

std::vector<clsAbuseQueueItem> Items() {
  std::vector<clsAbuseQueueItem> items;
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagenumber, messagesubject, messagecontent FROM ReportingMessages");
  for (; rs && !rs->AtEnd(); rs->MoveNext()) {
    clsAbuseQueueItem item;
    item.m_nMessageNumber = static_cast<int32_t>(rs->Field("messagenumber").IntegerValue());
    item.m_strSubject = rs->Field("messagesubject").StringValue();
    item.m_strRawMessage = rs->Field("messagecontent").StringValue();
    items.push_back(std::move(item));
  }
  return items;
}

void LookUp(std::vector<clsAbuseQueueItem>& items) {
  for (auto& item : items) {
    if (modSpamReporting::GetAbuseSource(item)) item.m_cSpamvertizedURLs = modSpamReporting::GetSpamvertizedURLs(item.m_strRawMessage);
  }
}

size_t Requests(const abusetest::AbusePeers& peers) { return peers.WhoisQueries().size() + peers.HttpRequests().size(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  TestEnv env;
  App::Debug(false);
  const std::string hosts;
  std::vector<std::string> records = {"--local=/#/"};
  for (int s = 0; s < kSites; ++s) records.push_back("--host-record=www." + Site(s) + ",203.0.113." + std::to_string(10 + s));
  dnstest::Dnsmasq dns(env.Root(), hosts, records);
  ::setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  ::setenv("BRISKO_DNS_PORT", std::to_string(dns.Port()).c_str(), 1);
  abusetest::AbusePeers peers(env.Root() / "peers", PeersConfig());
  if (!dns.Ready() || !peers.Ready()) {
    std::fprintf(stderr, "peers did not start\n");
    return 1;
  }
  abusetest::SetSmtpServer(peers.SmtpPort());
  abusetest::SetReporting(false, true);
  for (int i = 0; i < kMessages; ++i) {
    const std::string subject = "Offer " + std::to_string(i);
    abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", Origin(i)), "offer-" + std::to_string(i),
                                       "See http://www." + Site(i) + "/a and http://www." + Site(i + 3) + "/b\r\n" +
                                           std::string(2000, 'x') + "\r\n"),
                       subject);
  }

  std::vector<double> total, shared, unshared, smtp;
  size_t sharedRequests = 0, unsharedRequests = 0;
  for (int r = 0; r < rounds; ++r) {
    // The whole run.
    modDatabase::OpenBriskoDatabase()->Execute("UPDATE ReportingMessages SET status = 0");
    clsDNSCache::Shared().Clear();
    auto start = Clock::now();
    if (modComplaintRun::RunStored().end != modComplaintRun::Outcome::End::Finished) {
      std::fprintf(stderr, "the run failed\n");
      return 1;
    }
    total.push_back(Seconds(start));

    // Its lookups, shared as in the run.
    std::vector<clsAbuseQueueItem> items = Items();
    clsDNSCache::Shared().Clear();
    peers.ClearLog();
    start = Clock::now();
    {
      modAbuseLookup::LookupScope scope;
      LookUp(items);
    }
    shared.push_back(Seconds(start));
    sharedRequests = Requests(peers);

    // Its sending: the same complaints on one connection.
    clsSMTPSender sender("127.0.0.1", peers.SmtpPort(), false);
    start = Clock::now();
    if (!sender.Connect(false, "", "")) return 1;
    for (const auto& item : items) {
      std::string source, sites, all;
      const std::string body = modSpamReporting::ComposeComplaint(item, "Please stop this.", source, sites, all);
      sender.SendMessage("me@home.test", all, modSpamReporting::kComplaintSubject, body);
    }
    smtp.push_back(Seconds(start));

    // The baseline: every message asks again.
    items = Items();
    clsDNSCache::Shared().Clear();
    peers.ClearLog();
    start = Clock::now();
    LookUp(items);
    unshared.push_back(Seconds(start));
    unsharedRequests = Requests(peers);
  }

  std::printf("complaint run over %d collected spams (%d origins, %d sites, 2 sites per message), median of %d rounds\n",
              kMessages, kOrigins, kSites, rounds);
  std::printf("  whole run (RunStored)           %8.3f s\n", Median(total));
  std::printf("  lookups, shared per run         %8.3f s  (%zu requests to the peers)\n", Median(shared), sharedRequests);
  std::printf("  sending 200 complaints (SMTP)   %8.3f s\n", Median(smtp));
  std::printf("  lookups share of the run        %8.1f %%\n", 100.0 * Median(shared) / Median(total));
  std::printf("  baseline: lookups unshared      %8.3f s  (%zu requests)  -> sharing %.1fx faster, %.1fx fewer requests\n",
              Median(unshared), unsharedRequests, Median(unshared) / Median(shared),
              static_cast<double>(unsharedRequests) / std::max<size_t>(1, sharedRequests));
  return 0;
}
