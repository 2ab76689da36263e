/*
 * Feeds clsDNSCache made-up answers and reads them back as a lookup would, with no network. All
 * tests but the last own a private cache, and those about expiry move its clock with ClockForTests
 * instead of waiting; the last works on the process-wide Shared cache from eight threads. Together
 * they pin down what callers can rely on: which entry wins when names or addresses repeat, how
 * long positive, negative and mail exchanger answers last, and that the size is bounded.
 */
#include "dns/clsDNSCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// The time to live keeps the entry's own default unless a test sets m_nTTL afterwards. A new
// object per call means no two entries share state.
std::shared_ptr<clsDNSCacheItem> Item(const std::string& domain, const std::string& ip, const std::string& mx = "") {
  auto item = std::make_shared<clsDNSCacheItem>();
  item->m_strDomain = domain;
  item->m_strIPAddress = ip;
  item->m_strMailExchange = mx;
  return item;
}

}  // namespace

TEST(DNSCache, AddressAnswersKeyOnTheAddress) {
  clsDNSCache cache;
  cache.AddIPEntry(Item("multi.example.com", "192.0.2.1"));
  cache.AddIPEntry(Item("multi.example.com", "192.0.2.2"));
  EXPECT_EQ(cache.QueryForIPAddress("MULTI.example.com"), "192.0.2.1");  // earliest entry, any case
  EXPECT_EQ(cache.QueryForDomain("192.0.2.2"), "multi.example.com");

  // A second name answered with the same address takes the address's entry over.
  cache.AddIPEntry(Item("other.example.com", "192.0.2.1"));
  EXPECT_EQ(cache.QueryForDomain("192.0.2.1"), "other.example.com");
  EXPECT_EQ(cache.QueryForIPAddress("other.example.com"), "192.0.2.1");
  EXPECT_EQ(cache.QueryForIPAddress("multi.example.com"), "192.0.2.2");

  // Entries with a required field empty are ignored.
  cache.AddIPEntry(Item("", "192.0.2.9"));
  cache.AddIPEntry(Item("empty.example.com", ""));
  EXPECT_EQ(cache.QueryForDomain("192.0.2.9"), "");
  EXPECT_FALSE(cache.IsCopyDomain("empty.example.com"));
}

TEST(DNSCache, HandedEntriesAreCopied) {
  clsDNSCache cache;
  auto item = Item("a.example.com", "192.0.2.1");
  cache.AddIPEntry(item);
  cache.AddIPEntry(item);  // the same entry again adds nothing
  // Changing the caller's object after it was added shows whether the cache holds its own copy: a
  // shared pointer would now answer b.example.com.
  item->m_strDomain = "b.example.com";
  EXPECT_EQ(cache.QueryForDomain("192.0.2.1"), "a.example.com");
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(DNSCache, EntriesExpireAndTheCacheStaysBounded) {
  clsDNSCache cache;
  auto shortLived = Item("short.example.com", "192.0.2.1");
  shortLived->m_nTTL = 60;
  cache.AddIPEntry(shortLived);
  cache.AddIPEntry(Item("long.example.com", "192.0.2.2"));  // the default hour
  // 61 seconds is just past the 60 of the first entry and far short of the second's hour, so
  // exactly one of the two may vanish.
  cache.ClockForTests(std::chrono::seconds(61));
  EXPECT_EQ(cache.QueryForDomain("192.0.2.1"), "");
  EXPECT_FALSE(cache.IsCopyDomain("short.example.com"));
  EXPECT_EQ(cache.QueryForDomain("192.0.2.2"), "long.example.com");
  cache.ClockForTests(std::chrono::hours(2));
  EXPECT_EQ(cache.QueryForIPAddress("long.example.com"), "");

  // Far more answers than it holds: the newest stay, the size stays within the bound.
  cache.ClockForTests({});
  // Each i gives its own name and address, being spread over three octets, so no entry takes
  // another's place and the bound alone can remove one.
  for (size_t i = 0; i < clsDNSCache::kMaxEntries + 5000; ++i)
    cache.AddIPEntry(Item("h" + std::to_string(i) + ".example.com", "10." + std::to_string(i / 65536) + "." +
                                                                   std::to_string(i / 256 % 256) + "." +
                                                                   std::to_string(i % 256)));
  // An upper limit, not an equality: how many entries go when the cache is full is left to the
  // cache.
  EXPECT_LE(cache.Size(), clsDNSCache::kMaxEntries);
  // 24999 is 97 * 256 + 167, hence 10.0.97.167. With a kMaxEntries of 20000 it is the last i of
  // the loop, so a change to the constant calls for a change to this literal.
  EXPECT_EQ(cache.QueryForIPAddress("h24999.example.com"), "10.0.97.167");
  EXPECT_EQ(cache.QueryForIPAddress("h0.example.com"), "");
}

// An absence is filed under record type and key together, with the key compared in any case.
// Without a time of its own it lasts kNegativeTTL, which must be more than 31 seconds for the
// checks below to hold.
TEST(DNSCache, NegativeAnswersAreKeptForTheirTime) {
  clsDNSCache cache;
  cache.AddNegative(DNSRecordType::PTR, "192.0.2.7");
  cache.AddNegative(DNSRecordType::A, "Gone.Example.com", std::chrono::seconds(30));
  EXPECT_TRUE(cache.IsNegative(DNSRecordType::PTR, "192.0.2.7"));
  EXPECT_TRUE(cache.IsNegative(DNSRecordType::A, "gone.example.COM"));
  EXPECT_FALSE(cache.IsNegative(DNSRecordType::MX, "gone.example.com"));  // another question about the name
  cache.ClockForTests(std::chrono::seconds(31));
  EXPECT_FALSE(cache.IsNegative(DNSRecordType::A, "gone.example.com"));
  EXPECT_TRUE(cache.IsNegative(DNSRecordType::PTR, "192.0.2.7"));
  cache.ClockForTests(clsDNSCache::kNegativeTTL + std::chrono::seconds(1));
  EXPECT_FALSE(cache.IsNegative(DNSRecordType::PTR, "192.0.2.7"));
}

TEST(DNSCache, MailExchangesAreKeptWholeByPreference) {
  using MX = clsDNSCache::MailExchange;
  clsDNSCache cache;
  // Answer order is not preference order; equal preferences keep their answer order.
  cache.AddMailExchanges("Example.com", {{20, "b.example.com"}, {5, "a.example.com"}, {20, "c.example.com"}});
  // The sort is by preference and stable: 20 b, 5 a, 20 c comes back as 5 a, 20 b, 20 c.
  EXPECT_EQ(cache.QueryForMailExchanges("example.COM"),
            (std::vector<MX>{{5, "a.example.com"}, {20, "b.example.com"}, {20, "c.example.com"}}));
  EXPECT_EQ(cache.QueryForMailExchange("example.com"), "a.example.com");
  // An MX answer does not hide the name's address answers.
  cache.AddIPEntry(Item("example.com", "192.0.2.1"));
  EXPECT_EQ(cache.QueryForIPAddress("example.com"), "192.0.2.1");

  // A newer answer replaces the whole set; AddMXEntry makes a set of one.
  cache.AddMailExchanges("example.com", {{10, "new.example.com"}});
  // Merging with the old set would leave four exchangers here.
  EXPECT_EQ(cache.QueryForMailExchanges("example.com"), (std::vector<MX>{{10, "new.example.com"}}));
  cache.AddMXEntry(Item("example.org", "", "mx.example.org"));
  EXPECT_EQ(cache.QueryForMailExchanges("example.org").size(), 1u);
  EXPECT_EQ(cache.QueryForMailExchange("example.org"), "mx.example.org");
  EXPECT_TRUE(cache.QueryForMailExchanges("example.net").empty());
  // An exchanger without a name is dropped, which leaves nothing to answer for this domain.
  cache.AddMailExchanges("empty.example", {{10, ""}});
  EXPECT_TRUE(cache.QueryForMailExchanges("empty.example").empty());

  // Kept for the answer's time to live.
  cache.AddMailExchanges("short.example", {{10, "mx.short.example"}}, 30);
  // Past the 30 seconds given above, while example.org, added without a time, runs on until
  // kDefaultTTL.
  cache.ClockForTests(std::chrono::seconds(31));
  EXPECT_TRUE(cache.QueryForMailExchanges("short.example").empty());
  EXPECT_EQ(cache.QueryForMailExchange("example.org"), "mx.example.org");
  cache.ClockForTests(clsDNSCache::kDefaultTTL + std::chrono::seconds(1));
  EXPECT_EQ(cache.QueryForMailExchange("example.org"), "");
}

// AddEntry records a pair when both halves are new and neither is empty; a known half blocks it.
// AddDomainEntry and AddIPEntry do override, the one by name and the other by address.
TEST(DNSCache, AddEntryAndDomainEntries) {
  clsDNSCache cache;
  cache.AddEntry("a.example.com", "192.0.2.1");
  EXPECT_TRUE(cache.IsCopyDomain("A.EXAMPLE.COM"));
  EXPECT_TRUE(cache.IsCopyIPAddress("192.0.2.1"));
  cache.AddEntry("a.example.com", "192.0.2.2");  // name known: nothing changes
  cache.AddEntry("b.example.com", "192.0.2.1");  // address known: nothing changes
  cache.AddEntry("", "192.0.2.3");
  EXPECT_EQ(cache.QueryForIPAddress("a.example.com"), "192.0.2.1");
  EXPECT_FALSE(cache.IsCopyDomain("b.example.com"));
  EXPECT_FALSE(cache.IsCopyIPAddress("192.0.2.2"));
  EXPECT_FALSE(cache.IsCopyIPAddress("192.0.2.3"));

  cache.AddDomainEntry(Item("a.example.com", "192.0.2.7"));
  EXPECT_EQ(cache.QueryForIPAddress("a.example.com"), "192.0.2.7");
  cache.AddIPEntry(Item("c.example.com", "192.0.2.7"));
  EXPECT_EQ(cache.QueryForDomain("192.0.2.7"), "c.example.com");
}

// Each thread writes the same 50 addresses four times, under a name of its own, while also
// reading. Which name an address ends with depends on timing, so the checks ask just whether the
// address is there.
TEST(DNSCache, SharedCacheUnderManyThreads) {
  clsDNSCache& cache = clsDNSCache::Shared();
  // The cache outlives this test and may hold entries from others, so it is emptied before and
  // after.
  cache.Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        std::string ip = "192.0.2." + std::to_string(i % 50);
        cache.AddIPEntry(Item("host" + std::to_string(t) + ".example.com", ip));
        cache.AddMXEntry(Item("host" + std::to_string(i % 8) + ".example.com", "", "mx.example.com"));
        (void)cache.QueryForDomain(ip);
        (void)cache.QueryForMailExchange("host1.example.com");
      }
    });
  }
  // Without the join the checks would race the writers, and destroying a joinable std::thread ends
  // the program.
  for (auto& th : threads) th.join();
  // Every address was recorded whatever the interleaving.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(cache.IsCopyIPAddress("192.0.2." + std::to_string(i)));
  cache.Clear();
  EXPECT_FALSE(cache.IsCopyIPAddress("192.0.2.0"));
}
