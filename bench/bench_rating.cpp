// Whole ratings, one message after another on one thread, as a relay makes them.
//
//   bench_rating make <folder> [messages]
//       writes <folder>/data (settings with 200 list expressions and 400 friends, 20,000 words
//       in each word table, the delivered reference files, a hosts file of the senders'
//       reverse names) and <folder>/messages (a mix of ham, newsletters, spam, attachments,
//       foreign character sets and listed senders, each with a chain of Received lines)
//   bench_rating run <messages> <data> [--dns-server A --dns-port P | --dnsmasq | --no-dns] [--passes N]
//       rates every message of the folder once to warm the DNS cache and the word tables,
//       then N passes (default 3) timed per message; prints messages per second, median and
//       99th percentile, the verdicts, and the median of the first and of the last pass (the
//       per-message cost must not grow with the number of messages rated).
//       --dnsmasq starts dnsmasq on loopback with <data>/dns-hosts (PTR answers);
//       --no-dns points the resolver at a closed loopback port, so every lookup fails at once.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/App.h"
#include "classifiers/modCountryFilter.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "support/DnsServers.h"
#include "platform/Database.h"
#include "rating/modRatingHelper.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "ReferenceFiles.h"
#include "WordTables.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::mt19937 g_random(42);

size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(g_random); }

std::vector<std::string> DictionaryWords(const fs::path& file) {
  std::vector<std::string> words;
  platform::Database db(file);
  if (!db.Connect()) return words;
  db.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
    const std::string w = row.at(0).StringValue();
    if (w.size() >= 3 && w.size() <= 10 && w.find('\'') == std::string::npos) words.push_back(w);
  });
  return words;
}

struct World {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> senders;  // address, reverse name of its server
  std::vector<std::string> ips;
};

std::string Sentence(const World& w, int n) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    t += w.words[Pick(w.words.size())];
    t += i % 13 == 12 ? ".\r\n" : i % 7 == 6 ? ", " : " ";
  }
  return t;
}

// Newest hop first: the user's provider took the message from a relay of the sender's ISP,
// which took it from the sender's own server.
std::string Received(const World& w, size_t sender, int hops) {
  const std::string isp = ".isp" + std::to_string(sender % 40) + ".net";
  std::string r;
  for (int h = hops - 1; h >= 1; --h) {
    const std::string by = h == hops - 1 ? "mx.home.org" : "relay" + std::to_string(h + 1) + isp;
    r += "Received: from relay" + std::to_string(h) + isp + " (relay" + std::to_string(h) + isp + " [" +
         w.ips[(sender % 40 * 3 + h) % w.ips.size()] + "])\r\n\tby " + by + " (Postfix) with ESMTP id R" +
         std::to_string(h) + "; Mon, 1 Jun 2026 10:00:0" + std::to_string(h) + " +0000\r\n";
  }
  const std::string& ip = w.ips[(200 + sender) % w.ips.size()];
  r += "Received: from " + w.senders[sender].second + " (" + w.senders[sender].second + " [" + ip + "])\r\n\tby " +
       (hops > 1 ? "relay1" + isp : std::string("mx.home.org")) +
       " (Postfix) with ESMTP id S1; Mon, 1 Jun 2026 10:00:00 +0000\r\n";
  return r;
}

std::string Message(const World& w, int kind, int serial) {
  const size_t sender = Pick(w.senders.size());
  std::string headers = Received(w, sender, 2 + static_cast<int>(Pick(3)));
  std::string from = w.senders[sender].first;
  std::string to = "Robert <me@home.org>";
  std::string subject = Sentence(w, 5);
  subject.erase(subject.find_last_not_of(" ,.\r\n") + 1);
  std::string extra;
  std::string contentType = "text/plain; charset=us-ascii";
  std::string body;
  switch (kind) {
    case 0:  // personal mail
      body = Sentence(w, 150);
      break;
    case 1:  // newsletter: plain and HTML
      contentType = "multipart/alternative; boundary=\"alt\"";
      body = "--alt\r\nContent-Type: text/plain\r\n\r\n" + Sentence(w, 500) +
             "\r\n--alt\r\nContent-Type: text/html\r\n\r\n<html><body><p>" + Sentence(w, 400) +
             "</p><a href=\"http://news.letters" + std::to_string(serial % 30) + ".com/read\">read</a><p>" +
             Sentence(w, 200) + "</p></body></html>\r\n--alt--\r\n";
      break;
    case 2:  // spam with web addresses and unknown words
      contentType = "text/html; charset=iso-8859-1";
      body = "<html><body><h1>" + Sentence(w, 8) + "</h1><p>" + Sentence(w, 120) + " zqxv" + std::to_string(serial) +
             " BestPriceToday <a href=\"http://www.deals" + std::to_string(serial % 50) + ".biz/x\">now</a></p>" +
             Sentence(w, 80) + "</body></html>\r\n";
      break;
    case 3: {  // a picture attachment
      contentType = "multipart/mixed; boundary=\"mix\"";
      std::string blob;
      for (int i = 0; i < 400; ++i) blob += "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7R0lGODlhAQABAIAAAA\r\n";
      body = "--mix\r\nContent-Type: text/plain\r\n\r\n" + Sentence(w, 60) +
             "\r\n--mix\r\nContent-Type: image/gif; name=\"photo" + std::to_string(serial) +
             ".gif\"\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" + blob +
             "--mix--\r\n";
      break;
    }
    case 4:  // a foreign character set
      subject = "=?koi8-r?B?8NLJ18XU?= " + subject;
      contentType = "text/plain; charset=koi8-r";
      body = Sentence(w, 100);
      break;
    case 5:  // a listed mass mailer or a listed word
      extra = "X-Mailer: The Bat! (v3.5)\r\n";
      body = Sentence(w, 100) + " freebie" + std::to_string(serial % 100) + "\r\n";
      break;
    case 6:  // mailing lists, some of them on the ignore list
      to = "list-" + std::to_string(serial % 9) + "@lists.example.com";
      if (serial % 2) subject = "[club-news] " + subject;
      body = Sentence(w, 120);
      break;
  }
  return headers + "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(serial) +
         "@bench.example.com>\r\nMIME-Version: 1.0\r\n" + extra + "Content-Type: " + contentType + "\r\n\r\n" + body +
         "\r\n";
}

int Make(const fs::path& folder, int count) {
  const fs::path data = folder / "data";
  TestEnv::UseFolders(data);
  if (!benchdata::CopyReferenceFiles(data / "app")) return 1;
  World w;
  w.words = DictionaryWords(data / "app" / "dictionary.data");
  if (w.words.size() < 40000) {
    std::fprintf(stderr, "dictionary.data has too few words\n");
    return 1;
  }
  std::shuffle(w.words.begin(), w.words.end(), g_random);
  w.words.resize(40000);

  // Addresses in many networks with their reverse names, for the DNS server's hosts file.
  std::ofstream hosts(data / "dns-hosts");
  for (int i = 0; i < 500; ++i) {
    w.ips.push_back(std::to_string(20 + i % 180) + "." + std::to_string(1 + (i * 7) % 250) + "." +
                    std::to_string(1 + (i * 13) % 250) + "." + std::to_string(1 + i % 250));
  }
  for (int i = 0; i < 300; ++i) {
    const std::string domain = w.words[i] + std::to_string(i) + (i % 3 ? ".com" : ".net");
    w.senders.push_back({w.words[i + 300] + "@" + domain, "mail." + domain});
    // One sender in ten has a server without a reverse name.
    if (i % 10) hosts << w.ips[(200 + i) % w.ips.size()] << " mail." << domain << "\n";
  }
  for (int isp = 0; isp < 40; ++isp) {
    for (int h = 1; h < 4; ++h) hosts << w.ips[(isp * 3 + h) % w.ips.size()] << " relay" << h << ".isp" << isp << ".net\n";
  }
  hosts.close();

  rows::SaveSettings([](auto& v) {
    v.SetOn(modGeneralSettings::kTraining, false);
    v.SetOn(modGeneralSettings::kForwardEmail, false);
    v.SetOn(modGeneralSettings::kEmailWithImagesMustBeFriend, true);
    v.SetOn(modGeneralSettings::kObfuscatedWordsAreSpam, true);
    v.SetOn(modGeneralSettings::kEnforceCountryFilterForURLs, false);
    v.SetOn(modGeneralSettings::kMarkTheBatAsSpam, true);
  });
  std::vector<std::string> friends;
  for (int i = 0; i < 400; ++i) friends.push_back(i % 4 ? w.senders[i % 300].first + "x" : w.senders[(i * 17) % 300].first);
  rows::AddToList(modFilterLists::List::Friends, friends);
  // 200 expressions: addresses and domains, words of subjects and bodies.
  std::vector<std::string> whitelist, ignorelist, blacklist;
  for (int i = 0; i < 200; ++i) {
    auto& list = i < 40 ? whitelist : i < 60 ? ignorelist : blacklist;
    std::string expression;
    switch (i % 4) {
      case 0: expression = w.words[1000 + i] + "@" + w.words[2000 + i] + "\\.(com|net)"; break;
      case 1: expression = "\\b" + w.words[3000 + i] + "[0-9]+\\b"; break;
      case 2: expression = "promo[._-]?" + w.words[4000 + i]; break;
      case 3: expression = "(cheap|free) " + w.words[5000 + i] + "s?"; break;
    }
    if (i == 59) expression = "^\\[club-news\\]";
    if (i == 199) expression = "freebie[0-9]+";
    list.push_back(expression);
  }
  rows::AddToList(modFilterLists::List::Whitelist, whitelist);
  rows::AddToList(modFilterLists::List::Ignorelist, ignorelist);
  rows::AddToList(modFilterLists::List::Blacklist, blacklist);
  rows::AddAccount({.emailAddress = "me@home.org", .properNames = "Robert, Bob", .emailDesignates = "bob@home.org"});
  rows::AddAccount({.emailAddress = "work@office.org"});

  for (const char* code : {"RU", "KP"}) modCountryFilter::SetExcluded(code, true);

  benchdata::FillWordTables(w.words, 400, 4000, g_random);

  // The mix: mostly personal mail and newsletters, then spam and the rest.
  const int mix[] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 5, 6};
  fs::create_directories(folder / "messages");
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05d.eml", i);
    std::ofstream(folder / "messages" / name, std::ios::binary) << Message(w, mix[i % std::size(mix)], i);
  }
  std::printf("wrote %d messages and the data folder under %s\n", count, folder.c_str());
  return 0;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Run(const fs::path& messagesFolder, const fs::path& data, int argc, char** argv) {
  TestEnv::UseFolders(data);
  std::unique_ptr<dnstest::Dnsmasq> dnsmasq;
  int passes = 3;
  std::string mode = "the system's DNS server";
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dns-server" && i + 1 < argc) {
      setenv("BRISKO_DNS_SERVERS", argv[++i], 1);
      mode = std::string("DNS server ") + argv[i];
    } else if (arg == "--dns-port" && i + 1 < argc) {
      setenv("BRISKO_DNS_PORT", argv[++i], 1);
    } else if (arg == "--dnsmasq") {
      fs::create_directories(data / "state");
      dnsmasq = std::make_unique<dnstest::Dnsmasq>(data / "state", ReadAll(data / "dns-hosts"),
                                                   std::vector<std::string>{"--local=/#/"});
      if (!dnsmasq->Ready()) {
        std::fprintf(stderr, "dnsmasq did not start\n");
        return 1;
      }
      setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
      setenv("BRISKO_DNS_PORT", std::to_string(dnsmasq->Port()).c_str(), 1);
      mode = "dnsmasq on loopback answering PTR queries";
    } else if (arg == "--no-dns") {
      setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
      setenv("BRISKO_DNS_PORT", std::to_string(testnet::FreePort()).c_str(), 1);
      mode = "no DNS (every lookup refused at once)";
    } else if (arg == "--passes" && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    }
  }

  App::LoadFriends();

  std::vector<std::string> messages;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(messagesFolder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) messages.push_back(ReadAll(f));
  if (messages.empty()) {
    std::fprintf(stderr, "no messages in %s\n", messagesFolder.c_str());
    return 1;
  }

  for (const auto& m : messages) modRatingHelper::RateEmail(m, false);  // warm up

  std::vector<double> all;
  std::vector<double> firstPass;
  std::vector<double> lastPass;
  std::map<std::string, int> verdicts;
  const auto start = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    std::vector<double> ms;
    for (const auto& m : messages) {
      const auto t0 = Clock::now();
      const std::string lines = modRatingHelper::RateEmail(m, false);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (pass == 0) {
        std::string verdict = lines.empty() ? "(failed)" : lines.substr(17, lines.find(' ', 17) - 17);
        verdicts[verdict]++;
      }
    }
    if (pass == 0) firstPass = ms;
    lastPass = ms;
    all.insert(all.end(), ms.begin(), ms.end());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("rating %zu messages x %d passes, %s\n", messages.size(), passes, mode.c_str());
  std::printf("  messages per second   %.0f\n", static_cast<double>(all.size()) / seconds);
  std::printf("  median                %.3f ms\n", Percentile(all, 0.5));
  std::printf("  99th percentile       %.3f ms\n", Percentile(all, 0.99));
  std::printf("  median, first pass    %.3f ms\n", Percentile(firstPass, 0.5));
  std::printf("  median, last pass     %.3f ms\n", Percentile(lastPass, 0.5));
  std::printf("  verdicts (one pass): ");
  for (const auto& [verdict, n] : verdicts) std::printf(" %s %d", verdict.c_str(), n);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make") return Make(argv[2], argc >= 4 ? std::atoi(argv[3]) : 2000);
  if (argc >= 4 && std::string(argv[1]) == "run") return Run(argv[2], argv[3], argc - 4, argv + 4);
  std::fprintf(stderr,
               "usage: bench_rating make <folder> [messages]\n"
               "       bench_rating run <messages> <data> [--dns-server A --dns-port P | --dnsmasq | --no-dns] "
               "[--passes N]\n");
  return 2;
}
