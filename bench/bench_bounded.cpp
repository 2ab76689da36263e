// Crafted messages that once took seconds or many times their size to rate: each is rated
// whole (as the relays rate), timed, and the peak memory of rating large messages is
// measured against the message size.
//
//   bench_bounded [--runs N] [--only TEXT] [--budget MS] [--memory MB] [--no-relay] [--no-silent]
//       --only rates just the crafted messages whose names hold TEXT (for a profiler)
//       --budget sets the rating's time limit (a profiler slows the rating past the default)
//       --memory measures only the peak memory of rating one large message of MB megabytes
//       --no-relay skips the retrieval of the crafted messages through the POP3 relay (Dovecot)
//       --no-silent skips the ratings of the multiplying messages with a silent DNS server
//
// Every message rates with the delivered reference files, trained word tables and DNS pointed
// at a closed loopback port (each lookup refused at once), so the figures are the rating's own.
// For the address list and the web-address test the old expressions are timed on the same
// input as a baseline.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LoopbackResolver.h"
#include "ReferenceFiles.h"
#include "WordTables.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "support/DnsServers.h"
#include "dns/clsDNSCache.h"
#include "parsing/clsMessageParser.h"
#include "parsing/clsURIFinder.h"
#include "parsing/modURLHelpers.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/Memory.h"
#include "platform/Regex.h"
#include "rating/modRatingHelper.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/TestEnv.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BestOf(int runs, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(work));
  return best;
}

std::string Headers(const std::string& extra) {
  return "Received: from mail.example.org (mail.example.org [203.0.113.9]) by mx.home.org with ESMTP id 1; "
         "Mon, 1 Jun 2026 10:00:00 +0000\r\n"
         "From: Sender <sender@example.org>\r\nSubject: crafted\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n"
         "Message-ID: <crafted@example.org>\r\nMIME-Version: 1.0\r\n" +
         extra;
}

std::string WithBody(const std::string& extra, const std::string& type, const std::string& body) {
  return Headers(extra + "Content-Type: " + type + "\r\n") + "\r\n" + body + "\r\n";
}

// Name pieces, then an address without a point (no match) and one with.
std::string NamesThenAddresses(size_t pieces) {
  std::string to;
  for (size_t i = 0; i < pieces; ++i) to += "word  ";
  return to + "ann@localhost, me@home.org";
}

// A long word with a point near its end, so that a search for a name ending in a suffix
// cannot rule it out at once.
std::string LongWord(size_t letters) { return std::string(letters, 'a') + ".x"; }

std::string Lines(std::string text) {
  // Body lines of at most 76 characters, as mail has them.
  std::string out;
  for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

struct Crafted {
  std::string name;
  std::string raw;
};

std::vector<Crafted> CraftedMessages() {
  std::vector<Crafted> out;
  out.push_back({"To of 36 KB: 6,000 name pieces, two addresses",
                 WithBody("To: " + NamesThenAddresses(6000) + "\r\n", "text/plain", "Hello there.")});
  out.push_back({"To of 72 KB: 12,000 name pieces, two addresses",
                 WithBody("To: " + NamesThenAddresses(12000) + "\r\n", "text/plain", "Hello there.")});
  {
    std::string cc = "Cc: ";
    for (int i = 0; i < 100000; ++i) cc += "user" + std::to_string(i) + "@host" + std::to_string(i % 977) + ".com, ";
    out.push_back({"Cc of 100,000 addresses", WithBody("To: me@home.org\r\n" + cc + "\r\n", "text/plain", "Hi.")});
  }
  {
    std::string html = "<html><body>";
    while (html.size() < 800000) html += "<t" + std::to_string(html.size()) + ">word ";
    out.push_back({"HTML of 800 KB of distinct tags", WithBody("To: me@home.org\r\n", "text/html", Lines(html))});
  }
  {
    std::string html = "<html><body>";
    for (int i = 0; html.size() < 1900000; ++i)
      html += "<a href=\"http://h" + std::to_string(i) + ".example.com/p\">link " + std::to_string(i) + "</a> ";
    out.push_back({"HTML of 1.9 MB of distinct links", WithBody("To: me@home.org\r\n", "text/html", Lines(html))});
  }
  {
    std::string body = "<html><body>";
    for (int i = 0; i < 20000; ++i) body += "<a <a <a <a <a ";
    out.push_back({"HTML of 300 KB of unclosed links", WithBody("To: me@home.org\r\n", "text/html", body)});
  }
  {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "http://www.site" + std::to_string(i) + ".com/x ";
    out.push_back({"Text of 100,000 distinct web addresses", WithBody("To: me@home.org\r\n", "text/plain", Lines(text))});
  }
  out.push_back({"Text of one 80,000-letter word",
                 WithBody("To: me@home.org\r\n", "text/plain", LongWord(80000) + "\r\n")});
  out.push_back({"Text of one 10 MB word",
                 WithBody("To: me@home.org\r\n", "text/plain", LongWord(10u << 20) + "\r\n")});
  return out;
}

// A message of about `bytes`: a text body of ordinary words and a Base64 attachment.
std::string LargeMessage(size_t bytes, const std::vector<std::string>& words) {
  std::string text;
  std::mt19937 random(5);
  while (text.size() < bytes / 4) {
    text += words[random() % words.size()];
    text += text.size() % 70 < 8 ? "\r\n" : " ";
  }
  std::string raw = Headers("To: Bob <me@home.org>\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n") +
                    "\r\n--B\r\nContent-Type: text/plain\r\n\r\n" + text +
                    "\r\n--B\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  while (raw.size() < bytes) raw += line;
  return raw + "--B--\r\n";
}

long StatusKilobytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// The resident memory the work needs above what the process holds before it.
double PeakMegabytes(const std::function<void()>& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = StatusKilobytes("VmRSS:");
  work();
  const long peak = StatusKilobytes("VmHWM:");
  return static_cast<double>(peak - before) / 1024.0;
}

// Messages under the default size limit whose parts, nesting, trace lines or links multiply
// the work of rating, and (above it) header fields that multiply its memory.
std::vector<Crafted> MultiplyingMessages() {
  std::vector<Crafted> out;
  const std::string multipart = "Content-Type: multipart/mixed; boundary=\"B\"\r\n";
  {
    std::string body;
    for (int i = 0; i < 140000; ++i) body += "--B\r\n\r\n";
    out.push_back({"140,000 empty parts", Headers(multipart) + "\r\n" + body + "--B--\r\n"});
  }
  {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "--B\r\nContent-Type: text/plain\r\n\r\nword\r\n";
    out.push_back({"100,000 tiny parts", Headers(multipart) + "\r\n" + body + "--B--\r\n"});
  }
  {
    std::string body;
    for (int i = 0; i < 30000; ++i) body += "--\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    out.push_back({"30,000 parts of boundary=\"\"",
                   Headers("Content-Type: multipart/mixed; boundary=\"\"\r\n") + "\r\n" + body + "----\r\n"});
  }
  {
    std::string fields;
    for (int i = 0; i < 36000; ++i) fields += "Content-Type: text/plain\r\n";
    out.push_back({"a part of 36,000 Content-Type fields",
                   Headers(multipart) + "\r\n--B\r\n" + fields + "\r\nx\r\n--B--\r\n"});
  }
  {
    std::string chain;
    for (int i = 0; i < 30000; ++i) chain += "Content-Type: message/rfc822\r\n\r\n";
    out.push_back({"messages forwarded 30,000 deep",
                   Headers("Content-Type: message/rfc822\r\n") + "\r\n" + chain + "Subject: x\r\n\r\nin\r\n"});
  }
  for (int depth : {13500, 100000}) {
    std::string body;
    for (int i = 0; i < depth; ++i)
      body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) +
              "\"\r\n\r\n";
    body += "--b" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    out.push_back({"multipart nested " + std::to_string(depth) + " deep",
                   Headers("Content-Type: multipart/mixed; boundary=\"b0\"\r\n") + "\r\n" + body});
  }
  {
    std::string received;
    for (int i = 0; i < 4800; ++i) {
      const std::string ip = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      received += "Received: from host" + std::to_string(i) + ".example.net (host" + std::to_string(i) +
                  ".example.net [" + ip + "]) by mx" + std::to_string(i) +
                  ".example.org with ESMTP id " + std::to_string(i) + "; Mon, 1 Jun 2026 10:00:00 +0000\r\n";
    }
    out.push_back({"4,800 Received lines", received + WithBody("To: me@home.org\r\n", "text/plain", "Hello.")});
  }
  {
    std::string words;
    while (words.size() < 900000) words += "by a from b with c ; ";
    out.push_back({"a Received line of 900 KB",
                   "Received: from " + words + "\r\n" + WithBody("To: me@home.org\r\n", "text/plain", "Hello.")});
  }
  for (int domains : {2000, 50000}) {
    std::string text = "Dear friend, please find the pages below.\r\n";
    for (int i = 0; i < domains; ++i) text += "http://www.site" + std::to_string(i) + ".com/x\r\n";
    out.push_back({std::to_string(domains) + " link domains (URL countries)",
                   WithBody("To: me@home.org\r\n", "text/plain", text)});
  }
  return out;
}

// Header fields that take memory many times their size (above the default size limit).
std::vector<Crafted> LargeHeaderMessages() {
  std::vector<Crafted> out;
  out.push_back({"20 MB Subject", "Subject: " + std::string(20u << 20, 's') + "\r\n" +
                                      WithBody("To: me@home.org\r\n", "text/plain", "Hello.")});
  {
    std::string fields;
    for (int i = 0; i < 500000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    out.push_back({"500,000 header fields", WithBody("To: me@home.org\r\n" + fields, "text/plain", "Hello.")});
    for (int i = 500000; i < 3000000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
    out.push_back({"3,000,000 header fields", WithBody("To: me@home.org\r\n" + fields, "text/plain", "Hello.")});
  }
  {
    std::string cc = "Cc: ";
    for (int i = 0; cc.size() < (20u << 20); ++i) cc += "u" + std::to_string(i) + "@h.cc, ";
    out.push_back({"Cc of 20 MB of short addresses", WithBody("To: me@home.org\r\n" + cc + "\r\n", "text/plain", "Hi.")});
  }
  {
    std::string fields;
    for (int i = 0; i < 100000; ++i) fields += "Content-Type: text/plain; charset=us-ascii\r\n";
    out.push_back({"100,000 Content-Type headers", Headers("To: me@home.org\r\n" + fields) + "\r\nHello.\r\n"});
  }
  return out;
}

void UseResolver(int port) {
  setenv("BRISKO_DNS_PORT", std::to_string(port).c_str(), 1);
  clsDNSCache::Shared().Clear();
}

// Time with an instant and with a silent DNS server, and the peak memory of one rating,
// against the targets: under 100 ms (plus the DNS time budget when silent) and at most three
// times the message plus 40 MB.
void RateMultiplying(int runs, const std::string& only, bool silent) {
  std::printf("\nMessages that multiply the work (instant DNS: best of %d; silent DNS: one rating)\n", runs);
  std::printf("  %-40s %9s %11s %11s %10s %10s\n", "message", "size", "instant ms", "silent ms", "peak MB",
              "limit MB");
  auto row = [&](const Crafted& c, bool timed) {
    const double mb = static_cast<double>(c.raw.size()) / 1048576.0;
    double instant = 0, quiet = -1;
    std::string verdict;
    {
      benchdata::LoopbackResolver dns(benchdata::LoopbackResolver::Mode::kInstant);
      UseResolver(dns.Port());
      // The peak first, before the timed ratings leave freed memory with the process.
      const double peak = PeakMegabytes([&] {
        const double s = Seconds([&] { verdict = modRatingHelper::RateEmail(c.raw, false); });
        if (!timed) instant = s;
      });
      if (timed) {
        instant = BestOf(runs, [&] {
          clsDNSCache::Shared().Clear();
          verdict = modRatingHelper::RateEmail(c.raw, false);
        });
      }
      if (silent && timed) {
        benchdata::LoopbackResolver mute(benchdata::LoopbackResolver::Mode::kSilent);
        UseResolver(mute.Port());
        quiet = Seconds([&] { modRatingHelper::RateEmail(c.raw, false); });
        UseResolver(dns.Port());
      }
      std::printf("  %-40s %6.2f MB %11.1f %11s %10.1f %10.1f   %s\n", c.name.c_str(), mb, instant * 1000,
                  quiet < 0 ? "-" : std::to_string(static_cast<int>(quiet * 1000)).c_str(), peak, 3 * mb + 40,
                  verdict.substr(0, verdict.find("  ")).c_str());
    }
  };
  auto prefs = modDatabase::OpenPreferencesDatabase();
  for (const auto& c : MultiplyingMessages()) {
    if (c.name.find(only) == std::string::npos) continue;
    const bool links = c.name.find("URL countries") != std::string::npos;
    if (links) prefs->Execute("UPDATE GeneralPreferences SET enforcecountryfilterforurls = 1");
    row(c, true);
    if (links) prefs->Execute("UPDATE GeneralPreferences SET enforcecountryfilterforurls = 0");
  }
  for (const auto& c : LargeHeaderMessages())
    if (c.name.find(only) != std::string::npos) row(c, false);
  std::printf("  (DNS time budget of a rating: %.1f s)\n", modSettings::CurrentPreferences()->dnsBudgetSeconds);
}

// A POP3 client that times each retrieval through the relay.
class Pop3Client {
 public:
  explicit Pop3Client(int port) {
    socket_.Address = "127.0.0.1";
    socket_.Port = port;
    socket_.ConnectAndWait(5000);
  }
  // The answer up to and with `mark`; "" when none came within two minutes.
  std::string Ask(const std::string& command, const std::string& mark = "\r\n") {
    if (!command.empty()) socket_.Write(command + "\r\n");
    for (;;) {
      const size_t at = pending_.find(mark);
      if (at != std::string::npos) {
        std::string answer = pending_.substr(0, at + mark.size());
        pending_.erase(0, at + mark.size());
        return answer;
      }
      if (!socket_.WaitForData(120000)) return "";
      pending_ += socket_.ReadAll();
    }
  }

 private:
  platform::TcpSocket socket_;
  std::string pending_;
};

void ThroughPop3Relay(const std::vector<Crafted>& crafted, const std::string& only) {
  testsupport::Dovecot mailbox;
  std::vector<const Crafted*> sent;
  for (const auto& c : crafted) {
    if (c.name.find(only) == std::string::npos) continue;
    mailbox.AddMessage(c.raw);
    sent.push_back(&c);
  }
  if (!mailbox.Start()) {
    std::printf("  (Dovecot did not start: %s)\n", mailbox.Error().c_str());
    return;
  }
  const int port = testsupport::FreeLoopbackPort();
  clsServerSocket relay;
  relay.Port(port);
  relay.Type(0);
  relay.ServerURL("127.0.0.1");
  relay.ServerPort(mailbox.Pop3Port());
  relay.Listen();
  Pop3Client client(port);
  client.Ask("");
  client.Ask("USER " + mailbox.User());
  client.Ask("PASS " + mailbox.Password());
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string answer;
    const double s = Seconds([&] { answer = client.Ask("RETR " + std::to_string(i + 1), "\r\n.\r\n"); });
    const size_t at = answer.find("X-BRISKO-RATING: ");
    const std::string rating = at == std::string::npos ? "(no rating line)" : answer.substr(at, answer.find(' ', at + 17) - at);
    std::printf("  %-48s %8.2f MB %12.1f   %s\n", sent[i]->name.c_str(), static_cast<double>(answer.size()) / 1048576.0,
                s * 1000, rating.c_str());
  }
  client.Ask("QUIT");
  relay.StopListening();
  std::printf("  resident memory afterwards: %.1f MB\n", static_cast<double>(StatusKilobytes("VmRSS:")) / 1024.0);
}

bool SetUp(const TestEnv& env) {
  if (!benchdata::CopyReferenceFiles(env.AppFolder())) return false;
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", std::to_string(dnstest::FreePort()).c_str(), 1);
  auto prefs = modDatabase::OpenPreferencesDatabase();
  prefs->Execute("INSERT INTO Accounts (emailaddress, propernames, emaildesignates) VALUES (?, ?, ?)",
                 {"me@home.org", "Bob", "bob@home.org"});
  prefs->Execute("INSERT INTO GeneralPreferences (training, forwardemail) VALUES (0, 0)");
  // Every crafted message is rated over POP3 too, whatever its size.
  prefs->Execute("UPDATE RatingThresholds SET messagesizethreshold = 100000000");
  App::ToolProviders tools;
  tools.dnsCache = [] { return std::shared_ptr<clsDNSCache>(&clsDNSCache::Shared(), [](clsDNSCache*) {}); };
  App::InstallTools(std::move(tools));
  App::LoadFriends();
  return true;
}

std::vector<std::string> Words(const fs::path& dictionary) {
  std::vector<std::string> words;
  platform::Database db(dictionary);
  if (!db.Connect()) return words;
  db.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
    const std::string w = row.at(0).StringValue();
    if (w.size() >= 3 && w.size() <= 10 && w.find('\'') == std::string::npos) words.push_back(w);
  });
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only;
  std::vector<size_t> memorySizes = {1, 20, 50};
  bool memoryOnly = false;
  bool relay = true;
  bool silent = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--no-relay") relay = false;
    else if (arg == "--no-silent") silent = false;
    else if (arg == "--runs" && valued) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--only" && valued) only = argv[++i];
    else if (arg == "--budget" && valued)
      modRatingHelper::SetRatingBudget(std::chrono::milliseconds(std::max(1, std::atoi(argv[++i]))));
    else if (arg == "--memory" && valued) {
      memorySizes = {static_cast<size_t>(std::max(1, std::atoi(argv[++i])))};
      memoryOnly = true;
    }
  }
  platform::KeepFreedMemory();  // as the program does
  TestEnv env;
  if (!SetUp(env)) return 1;
  std::vector<std::string> words = Words(env.AppFolder() / "dictionary.data");
  if (words.size() < 1000) {
    std::fprintf(stderr, "dictionary.data has too few words\n");
    return 1;
  }
  std::mt19937 random(3);
  benchdata::FillWordTables(words, 400, 4000, random);
  modRatingHelper::RateEmail(WithBody("To: me@home.org\r\n", "text/plain", "warm up"), false);

  if (memoryOnly) goto memory;
  if (relay && only.empty()) {
    std::printf("Resident memory of the program around one retrieval through the POP3 relay: %.1f MB before\n",
                static_cast<double>(StatusKilobytes("VmRSS:")) / 1024.0);
    ThroughPop3Relay(MultiplyingMessages(), "140,000 empty parts");
  }
  RateMultiplying(runs, only, silent);
  std::printf("Rating crafted messages (best of %d, DNS refused at once; target under 100 ms each)\n", runs);
  std::printf("  %-48s %10s %12s\n", "message", "size", "rating (ms)");
  for (const auto& c : CraftedMessages()) {
    if (c.name.find(only) == std::string::npos) continue;
    std::string verdict;
    const double s = BestOf(runs, [&] { verdict = modRatingHelper::RateEmail(c.raw, false); });
    std::printf("  %-48s %8.2f MB %12.1f   %s\n", c.name.c_str(), static_cast<double>(c.raw.size()) / 1048576.0, s * 1000,
                verdict.substr(0, verdict.find("  ")).c_str());
  }

  if (only.empty()) {
    // Expressions of the user's own that backtrack without end on this body: each search
    // stops at the match limit, and the rating's time limit ends the lot.
    std::printf("\nA whitelist of 4,000 expressions that backtrack on the body (time limit %lld ms)\n",
                static_cast<long long>(modRatingHelper::RatingBudget().count()));
    {
      auto prefs = modDatabase::OpenPreferencesDatabase();
      prefs->Begin();
      for (int i = 0; i < 4000; ++i)
        prefs->Execute("INSERT INTO WhitelistExpressions (expression) VALUES (?)",
                       {"(x+x+)+\\d{" + std::to_string(i + 1) + "}"});
      prefs->Commit();
    }
    const std::string raw = WithBody("To: me@home.org\r\n", "text/plain", std::string(3000, 'x'));
    std::string verdict;
    const double s = Seconds([&] { verdict = modRatingHelper::RateEmail(raw, false); });
    const size_t reason = verdict.find("X-BRISKO-REASON: ");
    std::printf("  %-48s %8.2f MB %12.1f   %s / %s\n", "Text of 3,000 x", static_cast<double>(raw.size()) / 1048576.0,
                s * 1000, verdict.substr(0, verdict.find("  ")).c_str(),
                reason == std::string::npos ? "" : verdict.substr(reason, verdict.find("  ", reason) - reason).c_str());
    modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM WhitelistExpressions");
  }

  if (relay) {
    std::printf("\nThe same messages retrieved through the POP3 relay from Dovecot (RETR until the end mark)\n");
    ThroughPop3Relay(CraftedMessages(), only);
  }
  if (!only.empty()) return 0;
  std::printf("\nAdvertised web addresses of the same messages (abuse reporting)\n");
  for (const auto& c : CraftedMessages()) {
    if (c.name.find("web addresses") == std::string::npos && c.name.find("links") == std::string::npos) continue;
    platform::MailMessage message(c.raw);
    size_t found = 0;
    const double s = BestOf(runs, [&] { found = modURLHelpers::FindURLs(message).size(); });
    std::printf("  %-48s %8zu sites %8.1f ms\n", c.name.c_str(), found, s * 1000);
  }

  std::printf("\nBaselines: the old expressions on the same input\n");
  {
    static const platform::Regex oldAddresses(R"(([\w\s\,\'\"\-]*\s+)?(\S+@\S+\.\S+))");
    for (size_t pieces : {750u, 1500u, 3000u}) {
      const std::string to = NamesThenAddresses(pieces);
      const double s = BestOf(1, [&] { oldAddresses.SearchAll(to); });
      clsMessageParser p;
      p.RawMessageSource(WithBody("To: " + to + "\r\n", "text/plain", "x"));
      p.ParseEnvelope();
      const double now = BestOf(runs, [&] {
        p.AP_To().clear();
        p.ParseEmailAddresses();
      });
      std::printf("  address list of %5zu name pieces (%3zu KB): old expression %8.1f ms, now %6.2f ms\n", pieces,
                  to.size() / 1024, s * 1000, now * 1000);
    }
    static const platform::Regex oldBareName(R"([A-Za-z0-9_\-]+\.(com|org|net|biz|info)\b)");
    for (size_t letters : {5000u, 10000u, 20000u}) {
      const std::string word = LongWord(letters);
      const double s = BestOf(1, [&] { oldBareName.Search(word); });
      std::string address;
      clsURIFinder finder;
      const double now = BestOf(runs, [&] { finder.IsURI(word, address); });
      std::printf("  web-address test of a %5zu-letter word: old expression %8.1f ms, now %6.2f ms\n", letters,
                  s * 1000, now * 1000);
    }
  }

memory:
  std::printf("\nPeak memory of rating a large message (resident, above the process before it)\n");
  for (size_t megabytes : memorySizes) {
    const std::string raw = LargeMessage(megabytes << 20, words);
    double seconds = 0;
    const double peak = PeakMegabytes([&] { seconds = Seconds([&] { modRatingHelper::RateEmail(raw, false); }); });
    std::printf("  %2zu MB message: peak %7.1f MB = %5.1f times its size, %7.1f ms; resident afterwards %.1f MB\n",
                megabytes, peak, peak * 1048576.0 / static_cast<double>(raw.size()), seconds * 1000,
                static_cast<double>(StatusKilobytes("VmRSS:")) / 1024.0);
  }
  return 0;
}
