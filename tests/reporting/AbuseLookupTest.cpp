// The whois clients, the directory and the lookup chain against loopback peers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reporting/clsAbuse.h"
#include "reporting/clsRIR.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modSpamReporting.h"
#include "support/AbusePeers.h"

namespace {

using Strings = std::vector<std::string>;
using abusetest::AbusePeers;

// The registries' servers on their own loopback addresses, as in the registry table.
const char* kRegistries = R"(
  "ARIN": {"host": "127.0.0.2", "answers": {
      "192.0.2.10": "OrgName: RIPE Network Coordination Centre\r\nOrgAbuseEmail: hostmaster@arin-fake.test\r\n",
      "10.1.2.3": "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.0 - 10.255.255.255\r\nSmall (NET-10-1-2-0-1)\r\n 10.1.2.0 - 10.1.2.255\r\n",
      "net-10-1-2-0-1": "OrgAbuseEmail: abuse@small-customer.test\r\n",
      "198.51.100.30": "Japan Network Information Center\r\n",
      "198.51.100.40": "see RIPE Network Coordination Centre\r\n",
      "198.51.100.50": "Big (NET-1)\r\n",
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}},
  "RIPE": {"host": "127.0.0.3", "answers": {
      "192.0.2.10": "abuse-mailbox: abuse@ripe-customer.test\r\nchanged: someone@ripe-customer.test\r\ne-mail: NOC@ripe-customer.test\r\n",
      "198.51.100.40": "refer Asia Pacific Network Information Centre\r\n"}},
  "APNIC": {"host": "127.0.0.4", "answers": {
      "198.51.100.40": "RIPE Network Coordination Centre says abuse@loop.test\r\n"}},
  "JPNIC": {"host": "127.0.0.5", "answers": {
      "198.51.100.30/e": "a. [IP] 198.51.100.0/24\r\nm. [Administrative Contact] JP00001\r\n",
      "JP00001": "e. [E-Mail] abuse@jp-customer.test\r\n"}},
  "BRAZIL": {"host": "127.0.0.6"}, "AUSTRALIA": {"host": "127.0.0.7"}, "LACNIC": {"host": "127.0.0.8"},
  "KRNIC": {"host": "127.0.0.9"}, "AFRINIC": {"host": "127.0.0.10"}, "NIDA": {"host": "127.0.0.11"},
  "ABUSE": {"host": "127.0.0.12", "answers": {
      "known.test": "abuse@known.test (for known.test)\r\npostmaster@known.test\r\nPostmaster@known.test\r\nnoc@known.test\r\nchanged abuse2@known.test\r\n",
      "regonly.test": "no contacts here\r\n"}}
)";

// Runs every test against fresh loopback peers: the whois servers of the registry table plus a
// directory that knows one domain. Tests that need misbehaving servers start a second set beside
// these, and the lookups then reach the newer set, as its own query log shows.
class AbuseLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry table is only the inside of a JSON object, so the braces are added here. The
    // directory entry has a stray space before a comma on purpose: the chain test expects its
    // addresses back trimmed.
    m_peers = std::make_unique<AbusePeers>(m_env.Root() / "peers",
                                          std::string("{\"whois\": {") + kRegistries + "}, \"directory\": {" +
                                              "\"listed.test\": \"listed.test, abuse@listed.test , noc@listed.test\"}}");
    ASSERT_TRUE(m_peers->Ready());
  }
  // Declared before the peers, so it is destroyed after them: their folder lies under its root.
  TestEnv m_env;
  std::unique_ptr<AbusePeers> m_peers;
};

// Builds a new clsRIR for each call, so no address or answer carries over from one case to the
// next. The answers are returned even when the lookup fails, which lets a caller check both the
// flag and the list.
Strings RegistryLookup(const std::string& ip, bool* ok = nullptr) {
  clsRIR rir;
  rir.IPAddress(ip);
  const bool found = rir.Lookup();
  if (ok != nullptr) *ok = found;
  return rir.Answers();
}

TEST_F(AbuseLookup, RegistryReferralsBlocksAndJapaneseContacts) {
  struct Case {
    const char* name;
    const char* ip;
    // Addresses come from the last answer alone and in lower case: ARIN's hostmaster@ is dropped
    // after the referral, NOC@ becomes noc@, and the "changed:" line gives nothing.
    Strings addresses;
    // The exact questions in order, each after the name of the server that got it, so a repeated
    // or extra query fails the case too.
    Strings queries;
  } cases[] = {
      {"referral from ARIN to RIPE", "192.0.2.10", {"abuse@ripe-customer.test", "noc@ripe-customer.test"},
       {"ARIN 192.0.2.10", "RIPE 192.0.2.10"}},
      {"block listing, then the handle alone", "10.1.2.3", {"abuse@small-customer.test"},
       {"ARIN 10.1.2.3", "ARIN NET-10-1-2-0-1"}},
      {"JPNIC with \"/e\", then the contact handle", "198.51.100.30", {"abuse@jp-customer.test"},
       {"ARIN 198.51.100.30", "JPNIC 198.51.100.30/e", "JPNIC JP00001"}},
      {"a referral loop ends before a question repeats", "198.51.100.40", {"abuse@loop.test"},
       {"ARIN 198.51.100.40", "RIPE 198.51.100.40", "APNIC 198.51.100.40"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_peers->ClearLog();
    bool ok = false;
    EXPECT_EQ(RegistryLookup(c.ip, &ok), c.addresses);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m_peers->WhoisQueries(), c.queries);
  }

  // Only a checked dotted address is sent; an unreadable listing is no answer.
  m_peers->ClearLog();
  // Too few parts, a part over 255, a leading space, and a line break that would put a second line
  // into the whois question: each must fail before a connection is made.
  for (const char* bad : {"", "10.1.2", "10.1.2.300", "10.1.2.3\r\nNET-X", " 10.1.2.3"}) {
    bool ok = true;
    EXPECT_TRUE(RegistryLookup(bad, &ok).empty()) << bad;
    EXPECT_FALSE(ok) << bad;
  }
  EXPECT_TRUE(m_peers->WhoisQueries().empty());
  bool ok = true;
  // The server does answer here, but with a handle and no address range under it, so there is no
  // block to match and the lookup reports failure.
  EXPECT_TRUE(RegistryLookup("198.51.100.50", &ok).empty());
  EXPECT_FALSE(ok);
}

TEST_F(AbuseLookup, StalledAndOversizedServersEndInBoundedTime) {
  AbusePeers bad(m_env.Root() / "bad", R"({"whois": {
      "ARIN": {"host": "127.0.0.2", "mode": "keepopen", "default": "abuse@never.test\r\n"},
      "ABUSE": {"host": "127.0.0.12", "mode": "flood"}}})");
  ASSERT_TRUE(bad.Ready());
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  // The server sends a complete address but does not close the connection. An answer that has not
  // ended is not used, so the list stays empty.
  EXPECT_TRUE(RegistryLookup("192.0.2.10", &ok).empty());
  EXPECT_FALSE(ok);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(seconds, 4.5);   // its own wait of five seconds for more
  EXPECT_LT(seconds, 60.0);  // far below the two minutes the server keeps the line open

  start = std::chrono::steady_clock::now();
  clsAbuse abuse;
  abuse.Lookup("flood.test");
  EXPECT_TRUE(abuse.EmailAddresses().empty());
  EXPECT_EQ(abuse.ErrorAsInteger(), -1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0);
  // One query for each lookup: neither the stall nor the flood leads to a second try.
  EXPECT_EQ(bad.WhoisQueries(), (Strings{"ARIN 192.0.2.10", "ABUSE flood.test"}));
}

TEST_F(AbuseLookup, AtMostEightExchanges) {
  // Each answer lists one more block that holds the address, under a new handle.
  std::string answers = "\"10.9.9.9\": \"Block (NET-1)\\r\\n 10.0.0.0 - 10.255.255.255\\r\\n\"";
  for (int i = 1; i < 12; ++i) {
    answers += ", \"net-" + std::to_string(i) + "\": \"Block (NET-" + std::to_string(i + 1) +
               ")\\r\\n 10.0.0.0 - 10.255.255.255\\r\\nabuse" + std::to_string(i) + "@chain.test\\r\\n\"";
  }
  AbusePeers chain(m_env.Root() / "chain", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {)" + answers + "}}}}");
  ASSERT_TRUE(chain.Ready());
  bool ok = false;
  // The address itself is the first exchange and NET-1 to NET-7 are the other seven, so the result
  // is abuse7 from the eighth answer. Reaching the limit still counts as success.
  EXPECT_EQ(RegistryLookup("10.9.9.9", &ok), (Strings{"abuse7@chain.test"}));
  EXPECT_TRUE(ok);
  const Strings queries = chain.WhoisQueries();
  ASSERT_EQ(queries.size(), 8u);
  EXPECT_EQ(queries.back(), "ARIN NET-7");
}

TEST_F(AbuseLookup, AbuseServiceAndItsStatus) {
  clsAbuse abuse;
  abuse.Lookup("known.test");
  EXPECT_EQ(abuse.ErrorAsString(), "success...");
  // Postmaster@ is the same address as postmaster@ and is listed once; the line starting with
  // "changed" is skipped.
  EXPECT_EQ(abuse.EmailAddresses(), (Strings{"abuse@known.test", "postmaster@known.test", "noc@known.test"}));
  // The chain's own function also leaves out postmaster@, which clsAbuse keeps.
  EXPECT_EQ(modAbuseLookup::LookupAbuseAtAbuseNET("known.test"), (Strings{"abuse@known.test", "noc@known.test"}));
  // Control characters never reach the service.
  abuse.Lookup("known.test\r\nextra");
  // The line break is removed, not treated as an end, so both parts join into one question.
  EXPECT_EQ(m_peers->WhoisQueries().back(), "ABUSE known.testextra");

  ::setenv("BRISKO_ABUSE_WHOIS", "127.0.0.1:1", 1);
  abuse.Lookup("known.test");
  EXPECT_EQ(abuse.ErrorAsString(), "tcpsocket error: " + std::to_string(abuse.ErrorAsInteger()));
  EXPECT_NE(abuse.ErrorAsInteger(), 0);
  EXPECT_TRUE(abuse.EmailAddresses().empty());
}

TEST_F(AbuseLookup, ChainStopsAtTheFirstSourceAndContributes) {
  using Source = modAbuseLookup::ChainResult::Source;
  // A directory hit: no whois query, no contribution.
  auto chain = modAbuseLookup::RunChainWithIP("listed.test", "198.51.100.99");
  EXPECT_EQ(chain.source, Source::Directory);
  EXPECT_EQ(chain.addresses, (Strings{"abuse@listed.test", "noc@listed.test"}));
  EXPECT_TRUE(m_peers->WhoisQueries().empty());
  EXPECT_EQ(m_peers->HttpRequests(), (Strings{"/cgi-bin/abusequery.cgi domain=listed.test"}));

  // Not in the directory, known to the whois service: contributed under the domain.
  m_peers->ClearLog();
  chain = modAbuseLookup::RunChainWithIP("known.test", "198.51.100.99");
  EXPECT_EQ(chain.source, Source::AbuseService);
  EXPECT_EQ(m_peers->HttpRequests(),
            (Strings{"/cgi-bin/abusequery.cgi domain=known.test",
                     "/cgi-bin/abuseadd.cgi domain=known.test add0=abuse@known.test add1=noc@known.test"}));

  // Known only to the registries by the address.
  m_peers->ClearLog();
  // The whois service answers without any address, which counts as a miss, so the chain goes on to
  // the registries.
  chain = modAbuseLookup::RunChainWithIP("regonly.test", "198.51.100.99");
  EXPECT_EQ(chain.source, Source::Registry);
  EXPECT_EQ(chain.addresses, (Strings{"abuse@isp-origin.test"}));
  EXPECT_EQ(m_peers->WhoisQueries(), (Strings{"ABUSE regonly.test", "ARIN 198.51.100.99"}));
  EXPECT_EQ(m_peers->HttpRequests().back(), "/cgi-bin/abuseadd.cgi domain=regonly.test add0=abuse@isp-origin.test");

  // Nothing anywhere, and no address to ask about: the support address alone.
  m_peers->ClearLog();
  chain = modAbuseLookup::RunChainWithIP("regonly.test", "");
  EXPECT_EQ(chain.source, Source::Support);
  EXPECT_EQ(chain.addresses, (Strings{"support@maker.test"}));
  // The single request is the directory query: the support address is not contributed.
  EXPECT_EQ(m_peers->HttpRequests().size(), 1u);

  // The domain goes trimmed, the addresses as they are.
  m_peers->ClearLog();
  modAbuseLookup::SaveAbuseAddressesToTRELK(" x.test\t", {"a@x.test", " b@x.test", ""});
  // The empty third address still gets its number, as "add2=".
  EXPECT_EQ(m_peers->HttpRequests(), (Strings{"/cgi-bin/abuseadd.cgi domain=x.test add0=a@x.test add1= b@x.test add2="}));

  // Empty texts make no request.
  m_peers->ClearLog();
  EXPECT_TRUE(modAbuseLookup::LookupAbuseAtTRELK("").empty());
  EXPECT_TRUE(modAbuseLookup::LookupAbuseAtAbuseNET("").empty());
  EXPECT_TRUE(modAbuseLookup::LookupAbuseAtRIR("").empty());
  modAbuseLookup::SaveAbuseAddressesToTRELK("x.test", {});
  EXPECT_TRUE(m_peers->HttpRequests().empty());
  EXPECT_TRUE(m_peers->WhoisQueries().empty());
}

TEST_F(AbuseLookup, DirectoryAnswersOtherThan200AreNotRead) {
  AbusePeers failing(m_env.Root() / "failing",
                     R"({"directory": {"listed.test": "listed.test,abuse@listed.test"}, "directory_status": 500})");
  ASSERT_TRUE(failing.Ready());
  EXPECT_TRUE(modAbuseLookup::LookupAbuseAtTRELK("listed.test").empty());
  EXPECT_EQ(failing.HttpRequests().size(), 1u);

  // An answer past 64 KiB is not read either.
  AbusePeers flooding(m_env.Root() / "flooding", R"({"directory": {"listed.test": "listed.test,abuse@listed.test,)" +
                                                    std::string(70000, 'x') + "\"}}");
  ASSERT_TRUE(flooding.Ready());
  // The address stands ahead of the 70,000 filler letters, so reading just the first part would
  // have found it. The whole answer must be dropped.
  EXPECT_TRUE(modAbuseLookup::LookupAbuseAtTRELK("listed.test").empty());
  EXPECT_EQ(flooding.HttpRequests().size(), 1u);
}

TEST_F(AbuseLookup, LookupsAreSharedWithinAScope) {
  // Must be alive before the first lookup, since results are shared only while it exists.
  modAbuseLookup::LookupScope scope;
  for (int i = 0; i < 3; ++i) {
    modAbuseLookup::RunChainWithIP("regonly.test", "198.51.100.99");
    modAbuseLookup::RunChainWithIP("known.test", "198.51.100.99");
  }
  EXPECT_EQ(m_peers->WhoisQueries(), (Strings{"ABUSE regonly.test", "ARIN 198.51.100.99", "ABUSE known.test"}));
  EXPECT_EQ(m_peers->HttpRequests().size(), 4u);  // two queries, two contributions
  // The first round makes all seven: four for regonly.test (directory, whois service, ARIN,
  // contribution) and three for known.test, which needs no registry. Later rounds add none, so
  // misses and contributions are remembered as well as hits.
  EXPECT_EQ(scope.Requests(), 7);
}

}  // namespace
