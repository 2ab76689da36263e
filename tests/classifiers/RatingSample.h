/*
 * Builds a mail profile with messages to fit it, then rates them. Make writes settings, lists,
 * accounts, excluded countries and filter training into the current folders and returns the
 * messages with the hosts lines they need. RateSample sets the folders, calls Make, starts a DNS
 * server from those lines and rates the messages on one or more threads. The random choices come
 * from a single Generator, so the order of the draws is part of the result.
 */
#pragma once
// A generated sample of messages and a profile that exercises every step of a rating:
// friends, the three lists, the mass-mailer switch, pictures, recipients and proper names,
// excluded countries by origin and by character set, web addresses in excluded countries
// and the word-statistics filter trained on generated mail. The messages and the profile
// come from a fixed seed, so the verdicts of one build can be compared with another's.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "classifiers/clsCorvian.h"
#include "classifiers/modCountryFilter.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modSettings.h"
#include "support/DnsServers.h"
#include "dns/clsDNSCache.h"
#include "platform/Database.h"
#include "rating/modRatingHelper.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

namespace ratingsample {
namespace fs = std::filesystem;

struct Sample {
  std::vector<std::pair<std::string, std::string>> messages;  // name, raw text
  std::string dnsHosts;                                       // hosts lines for dnsmasq
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : m_random(seed) {}
  // The standard fixes the numbers mt19937 yields but not those of its distributions, so a plain
  // modulo keeps the picks the same across libraries. n must not be 0, so Any needs a list with at
  // least one entry.
  size_t Pick(size_t n) { return static_cast<size_t>(m_random() % n); }
  template <typename T>
  const T& Any(const std::vector<T>& v) { return v[Pick(v.size())]; }

 private:
  std::mt19937 m_random;
};

inline const std::vector<std::string>& HamWords() {
  static const std::vector<std::string> w = {"meeting", "agenda", "project", "garden", "report", "weekend", "family",
                                             "budget",  "review", "schedule", "dinner", "minutes", "release", "draft"};
  return w;
}
inline const std::vector<std::string>& SpamWords() {
  static const std::vector<std::string> w = {"winner", "lottery", "casino", "mortgage", "pills", "discount",
                                             "offer",  "bonus",   "cash",   "credit",   "prize", "unsubscribe"};
  return w;
}

inline std::string Words(Generator& g, const std::vector<std::string>& pool, int n) {
  std::string out;
  // Every ninth word ends a sentence and a line: 20 words give breaks after the 9th and the 18th.
  for (int i = 0; i < n; ++i) out += g.Any(pool) + (i % 9 == 8 ? ".\r\n" : " ");
  return out;
}

// First addresses of ranges the delivered geoip.data gives `country`, as dotted text.
inline std::vector<std::string> AddressesOf(const fs::path& geoip, const std::string& country, int n) {
  std::vector<std::string> out;
  platform::Database db(geoip);
  if (!db.Connect()) return out;
  db.ForEach("SELECT begin_ip FROM CountryIP WHERE country = ? ORDER BY begin_ip LIMIT ?", {country, n},
             [&](const std::vector<platform::DbValue>& row) {
               // One past the start of the range: 134744064 becomes 134744065, whose four bytes
               // read 8.8.8.1.
               const int64_t v = row.at(0).IntegerValue() + 1;
               out.push_back(std::to_string(v >> 24 & 255) + "." + std::to_string(v >> 16 & 255) + "." +
                             std::to_string(v >> 8 & 255) + "." + std::to_string(v & 255));
             });
  return out;
}

// Writes the profile into the current folders (the reference files must stand in
// `appFolder`) and returns the sample.
inline Sample Make(const fs::path& appFolder, int count) {
  Generator g(20261214);
  Sample s;
  std::vector<std::string> ips;
  std::vector<std::string> countries = {"US", "DE", "CN", "RU", "FR", "BR", "JP", "KR"};
  for (const auto& c : countries) {
    for (const auto& ip : AddressesOf(appFolder / "geoip.data", c, 3)) ips.push_back(ip);
  }
  ips.push_back("192.0.2.10");  // no country
  std::vector<std::string> domains;
  // Multiples of 6 get .co.uk, the other multiples of 3 .de and the rest .com: sender0.co.uk,
  // sender3.de, sender4.com.
  for (int i = 0; i < 24; ++i) domains.push_back("sender" + std::to_string(i) + (i % 3 ? ".com" : i % 2 ? ".de" : ".co.uk"));
  // Reverse names for most senders' servers, addresses for the web hosts.
  for (size_t i = 0; i < ips.size(); ++i) {
    // Every fourth address gets no reverse name, so the rating meets servers with and without one.
    if (i % 4 != 3) s.dnsHosts += ips[i] + " mail." + domains[i % domains.size()] + "\n";
  }
  std::vector<std::string> webHosts;
  for (size_t i = 0; i < 8; ++i) {
    webHosts.push_back("www.shop" + std::to_string(i) + ".com");
    // With three addresses found for each country, shop2 and shop7 both take index 10, a Russian
    // one. Russia is excluded below, so some links lead into an excluded country.
    s.dnsHosts += ips[(i * 5) % ips.size()] + " " + webHosts.back() + "\n";
  }

  rows::SaveSettings([](auto& v) {
    v.SetOn(modGeneralSettings::kTraining, false);
    v.SetOn(modGeneralSettings::kForwardEmail, false);
    // Messages below bring each of these into play: pictures in kind 5, V1agr@ in kind 3, links in
    // kind 4 and the X-Mailer line.
    for (const auto key : {modGeneralSettings::kEmailWithImagesMustBeFriend, modGeneralSettings::kObfuscatedWordsAreSpam,
                           modGeneralSettings::kEnforceCountryFilterForURLs, modGeneralSettings::kMarkTheBatAsSpam})
      v.SetOn(key, true);
  });
  std::vector<std::string> friends;
  for (int i = 0; i < 6; ++i) friends.push_back("pal@" + domains[i * 4]);
  friends.push_back(domains[5]);
  rows::AddToList(modFilterLists::List::Friends, friends);
  rows::AddToList(modFilterLists::List::Whitelist, {"newsletter@sender1[0-9]\\.com", "\\[club\\]"});
  rows::AddToList(modFilterLists::List::Ignorelist, {"^\\[list-"});
  rows::AddToList(modFilterLists::List::Blacklist, {"lottery winner", "@sender2[0-3]\\.", "(cheap|free) pills"});
  rows::AddAccount({.emailAddress = "me@home.org", .properNames = "Robert, Bob",
                    .emailDesignates = "bob@home.org, rob@home.org"});
  rows::AddAccount({.emailAddress = "work@office.org"});
  // Working copy of the countries: China and Russia excluded.
  for (const char* code : {"CN", "RU"}) modCountryFilter::SetExcluded(code, true);
  App::LoadFriends();
  modSettings::MakeLists();  // as a save of a list does

  {
    clsCorvian filter;
    for (int i = 0; i < 120; ++i) {
      const bool spam = i % 2 == 1;
      // One draw after another: the order of the words never depends on the compiler.
      const std::string subject = Words(g, spam ? SpamWords() : HamWords(), 4);
      const std::string body = Words(g, spam ? SpamWords() : HamWords(), 60);
      const std::string tail = Words(g, HamWords(), 5);
      const std::string text = "From: t" + std::to_string(i) + "@train.test\r\nTo: me@home.org\r\nSubject: " +
                               subject + "\r\nContent-Type: text/plain\r\n\r\n" + body + tail + "\r\n";
      filter.AddToFilter(text, spam ? modDatabase::TrainingStatus::kBad : modDatabase::TrainingStatus::kGood, false);
    }
  }

  // Robert and Bob are proper names of the first account and Alice is not, so one address comes
  // with both a fitting and an unfitting name.
  const std::vector<std::string> recipients = {"Robert <me@home.org>", "Bob <bob@home.org>", "Alice <me@home.org>",
                                               "stranger@else.net",    "work@office.org",    "rob@home.org"};
  for (int n = 0; n < count; ++n) {
    const size_t d = g.Pick(domains.size());
    // The second draw is made only when the first is not 0, so about 1 in 5 senders are pal@, 2 in
    // 15 newsletter@ and 2 in 3 someone@. A draw added or moved in this loop shifts those after it
    // and so changes later messages.
    const std::string from = (g.Pick(5) == 0 ? "pal@" : g.Pick(6) == 0 ? "newsletter@" : "someone@") + domains[d];
    std::string headers;
    const int hops = 1 + static_cast<int>(g.Pick(3));
    const std::string origin = g.Any(ips);
    // Received lines stand newest first, so the loop counts down and the origin, h 0, comes last.
    // With three hops the receivers are mx.home.org, relay1 and relay0, at 10:02, 10:01 and 10:00.
    for (int h = hops - 1; h >= 0; --h) {
      const std::string ip = h == 0 ? origin : g.Any(ips);
      headers += "Received: from mail." + domains[(d + static_cast<size_t>(h)) % domains.size()] + " (mail.x [" + ip +
                 "])\r\n\tby " + (h == hops - 1 ? std::string("mx.home.org") : "relay" + std::to_string(h) + ".isp.net") +
                 " with ESMTP id A" + std::to_string(h) + "; Mon, 1 Jun 2026 10:0" + std::to_string(h) +
                 ":00 +0000\r\n";
    }
    const bool hammySubject = g.Pick(2) == 1;
    std::string subject = Words(g, hammySubject ? HamWords() : SpamWords(), 3);
    // A message gets one kind at most, so these special cases do not mix; 7 to 9 add nothing.
    const size_t kind = g.Pick(10);
    if (kind == 0) subject = "[club] " + subject;
    if (kind == 1) subject = "[list-news] " + subject;
    if (kind == 2) subject = "lottery winner " + subject;
    std::string extra = g.Pick(8) == 0 ? "X-Mailer: The Bat! (v3.5)\r\n" : "";
    std::string contentType = "text/plain; charset=us-ascii";
    const bool hammy = g.Pick(2) == 1;
    const int length = 20 + static_cast<int>(g.Pick(60));
    std::string body = Words(g, hammy ? HamWords() : SpamWords(), length);
    if (kind == 3) body += " cheap pills V1agr@ ";
    if (kind == 4) {
      contentType = "text/html";
      body = "<html><body><p>" + body + "</p><a href=\"http://" + g.Any(webHosts) + "/x\">here</a></body></html>";
    }
    if (kind == 5) {
      contentType = "multipart/mixed; boundary=\"m\"";
      body = "--m\r\nContent-Type: text/plain\r\n\r\n" + body +
             "\r\n--m\r\nContent-Type: image/gif; name=\"p.gif\"\r\nContent-Disposition: attachment; "
             "filename=\"p.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGODlhAQABAAAAACw=\r\n--m--";
    }
    if (kind == 6) {
      // KOI8-R is a Russian character set, so such a message can meet the excluded country without
      // a Russian address.
      contentType = "text/plain; charset=koi8-r";
      subject = "=?koi8-r?B?8NLJ18XU?= " + subject;
    }
    std::string cc = g.Pick(4) == 0 ? "Cc: " + g.Any(recipients) + "\r\n" : "";
    const std::string to = g.Any(recipients);
    std::string text = headers + "From: " + from + "\r\nTo: " + to + "\r\n" + cc +
                       "Subject: " + subject + "\r\nDate: Mon, 1 Jun 2026 10:05:00 +0000\r\nMessage-ID: <" +
                       std::to_string(n) + "@sample.test>\r\nMIME-Version: 1.0\r\n" + extra + "Content-Type: " +
                       contentType + "\r\n\r\n" + body + "\r\n";
    char name[16];
    // Three digits keep the names in numeric order as map keys up to m999; m1000 would sort before
    // m101.
    std::snprintf(name, sizeof name, "m%03d", n);
    s.messages.emplace_back(name, std::move(text));
  }
  return s;
}

// The rating lines of every message of the sample, rated one after another (threads 1) or
// spread over `threads` threads, in a profile under `root` with dnsmasq on loopback; empty
// when the reference files or dnsmasq are missing.
inline std::map<std::string, std::string> RateSample(const fs::path& root, int count, int threads) {
  TestEnv::UseFolders(root);
  for (const char* file : {"countries.data", "geoip.data", "dictionary.data", "obfuscated.data"}) {
    std::error_code ec;
    // Overwriting matters when root is used again, since the files there may carry changes from an
    // earlier run.
    fs::copy_file(fs::path(BRISKO_BIN_DIR) / file, root / "app" / file, fs::copy_options::overwrite_existing, ec);
    if (ec) return {};
  }
  const Sample sample = Make(root / "app", count);
  // Make has to come first, as the server starts from its hosts lines. The --local option keeps
  // dnsmasq from passing names on to other servers, so answers do not depend on the network.
  dnstest::LoopbackDns dns(sample.dnsHosts, {"--local=/#/"}, root);
  if (!dns.Ready()) return {};
  // Answers cached by an earlier run in this process could otherwise stand in for those of the new
  // server.
  clsDNSCache::Shared().Clear();

  // Sized before the threads start. Each index is handed out once by next, so no two threads write
  // the same element and no lock is needed.
  std::vector<std::string> lines(sample.messages.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < sample.messages.size();)
      lines[i] = modRatingHelper::RateEmail(sample.messages[i].second, false);
  };
  {
    std::vector<std::jthread> pool;
    // The calling thread works too, so a count below 2 starts no other. Leaving the block joins
    // the pool, which makes lines complete before it is read.
    for (int t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  ::unsetenv("BRISKO_DNS_SERVERS");
  ::unsetenv("BRISKO_DNS_PORT");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) out[sample.messages[i].first] = lines[i];
  return out;
}

}  // namespace ratingsample
