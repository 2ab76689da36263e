// The first rating of crafted messages, each in a fresh process warmed with a few ordinary
// messages (as a relay meets a new message), against the targets: under 100 ms for a message
// under 1 MB with a DNS server that answers at once, under 100 ms plus the DNS time budget
// with a silent one, a peak of at most 3 times the message plus 40 MB above the process, and
// what the process keeps afterwards within the freed memory it keeps on purpose.
//
//   bench_bounded [--only TEXT] [--no-sweep] [--no-large] [--no-silent] [--no-relay] [--held-out]
//                 [--budget MS] [--in-process]
//       --only       measures just the cases whose names hold TEXT
//       --no-sweep   skips the generated shapes (every filler in every place, bench/BoundedShapes.h)
//       --no-large   skips the messages above 1 MB (memory only)
//       --no-silent  skips the ratings with a silent DNS server
//       --no-relay   skips the retrievals through the POP3 relay (Dovecot)
//       --no-first   skips the first messages after a start
//       --held-out   rates only the shapes kept aside to check the bounds (random mixtures)
//       --budget     sets the rating's time limit (a profiler slows the rating past the default)
//       --in-process rates each case in this process, once warmed and then again (for a profiler)
//       --stages     the same, timing each step of the rating
//
// Every message rates with the delivered reference files, trained word tables and a loopback
// DNS server (each lookup answered at once, a name for an address and an address for a name,
// or never), so the figures are the rating's own.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoundedShapes.h"
#include "FreshProcess.h"
#include "LoopbackResolver.h"
#include "ReferenceFiles.h"
#include "RelayBench.h"
#include "WordTables.h"
#include "support/Rows.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "dns/clsDNSCache.h"
#include "parsing/clsMessageParser.h"
#include "parsing/clsReceivedLine.h"
#include "parsing/clsURIFinder.h"
#include "parsing/modURLHelpers.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/Memory.h"
#include "platform/Net.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "rating/clsRatingEngine.h"
#include "rating/modRatingHelper.h"
#include "rating/ReadingFillers.h"
#include "relay/clsServerSocket.h"
#include "support/DnsServers.h"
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

// A crafted message, made when it is rated.
struct Crafted {
  std::string name;
  std::function<std::string()> make;
};

std::vector<Crafted> CraftedMessages() {
  std::vector<Crafted> out;
  out.push_back({"To of 36 KB: 6,000 name pieces, two addresses",
                 [] { return WithBody("To: " + NamesThenAddresses(6000) + "\r\n", "text/plain", "Hello there."); }});
  out.push_back({"To of 72 KB: 12,000 name pieces, two addresses",
                 [] { return WithBody("To: " + NamesThenAddresses(12000) + "\r\n", "text/plain", "Hello there."); }});
  out.push_back({"Cc of 100,000 addresses", [] {
                   std::string cc = "Cc: ";
                   for (int i = 0; i < 100000; ++i)
                     cc += "user" + std::to_string(i) + "@host" + std::to_string(i % 977) + ".com, ";
                   return WithBody("To: me@home.org\r\n" + cc + "\r\n", "text/plain", "Hi.");
                 }});
  out.push_back({"HTML of 800 KB of distinct tags", [] {
                   std::string html = "<html><body>";
                   while (html.size() < 800000) html += "<t" + std::to_string(html.size()) + ">word ";
                   return WithBody("To: me@home.org\r\n", "text/html", Lines(html));
                 }});
  out.push_back({"HTML of 1.9 MB of distinct links", [] {
                   std::string html = "<html><body>";
                   for (int i = 0; html.size() < 1900000; ++i)
                     html += "<a href=\"http://h" + std::to_string(i) + ".example.com/p\">link " + std::to_string(i) +
                             "</a> ";
                   return WithBody("To: me@home.org\r\n", "text/html", Lines(html));
                 }});
  out.push_back({"HTML of 300 KB of unclosed links", [] {
                   std::string body = "<html><body>";
                   for (int i = 0; i < 20000; ++i) body += "<a <a <a <a <a ";
                   return WithBody("To: me@home.org\r\n", "text/html", body);
                 }});
  out.push_back({"Text of 100,000 distinct web addresses", [] {
                   std::string text;
                   for (int i = 0; i < 100000; ++i) text += "http://www.site" + std::to_string(i) + ".com/x ";
                   return WithBody("To: me@home.org\r\n", "text/plain", Lines(text));
                 }});
  out.push_back({"Text of one 80,000-letter word",
                 [] { return WithBody("To: me@home.org\r\n", "text/plain", LongWord(80000) + "\r\n"); }});
  out.push_back({"Text of one 10 MB word",
                 [] { return WithBody("To: me@home.org\r\n", "text/plain", LongWord(10u << 20) + "\r\n"); }});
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

// Messages under the default size limit whose parts, nesting, trace lines or links multiply
// the work of rating, and (above it) header fields that multiply its memory.
std::vector<Crafted> MultiplyingMessages() {
  std::vector<Crafted> out;
  static const std::string multipart = "Content-Type: multipart/mixed; boundary=\"B\"\r\n";
  out.push_back({"140,000 empty parts", [] {
                   std::string body;
                   for (int i = 0; i < 140000; ++i) body += "--B\r\n\r\n";
                   return Headers(multipart) + "\r\n" + body + "--B--\r\n";
                 }});
  out.push_back({"100,000 tiny parts", [] {
                   std::string body;
                   for (int i = 0; i < 100000; ++i) body += "--B\r\nContent-Type: text/plain\r\n\r\nword\r\n";
                   return Headers(multipart) + "\r\n" + body + "--B--\r\n";
                 }});
  out.push_back({"30,000 parts of boundary=\"\"", [] {
                   std::string body;
                   for (int i = 0; i < 30000; ++i) body += "--\r\nContent-Type: text/plain\r\n\r\nx\r\n";
                   return Headers("Content-Type: multipart/mixed; boundary=\"\"\r\n") + "\r\n" + body + "----\r\n";
                 }});
  out.push_back({"a part of 36,000 Content-Type fields", [] {
                   std::string fields;
                   for (int i = 0; i < 36000; ++i) fields += "Content-Type: text/plain\r\n";
                   return Headers(multipart) + "\r\n--B\r\n" + fields + "\r\nx\r\n--B--\r\n";
                 }});
  out.push_back({"messages forwarded 30,000 deep", [] {
                   std::string chain;
                   for (int i = 0; i < 30000; ++i) chain += "Content-Type: message/rfc822\r\n\r\n";
                   return Headers("Content-Type: message/rfc822\r\n") + "\r\n" + chain + "Subject: x\r\n\r\nin\r\n";
                 }});
  for (int depth : {13500, 100000}) {
    out.push_back({"multipart nested " + std::to_string(depth) + " deep", [depth] {
                     std::string body;
                     for (int i = 0; i < depth; ++i)
                       body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
                               std::to_string(i + 1) + "\"\r\n\r\n";
                     body += "--b" + std::to_string(depth) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
                     return Headers("Content-Type: multipart/mixed; boundary=\"b0\"\r\n") + "\r\n" + body;
                   }});
  }
  out.push_back({"4,800 Received lines", [] {
                   std::string received;
                   for (int i = 0; i < 4800; ++i) {
                     const std::string ip = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                     received += "Received: from host" + std::to_string(i) + ".example.net (host" + std::to_string(i) +
                                 ".example.net [" + ip + "]) by mx" + std::to_string(i) + ".example.org with ESMTP id " +
                                 std::to_string(i) + "; Mon, 1 Jun 2026 10:00:00 +0000\r\n";
                   }
                   return received + WithBody("To: me@home.org\r\n", "text/plain", "Hello.");
                 }});
  out.push_back({"a Received line of 900 KB", [] {
                   std::string words;
                   while (words.size() < 900000) words += "by a from b with c ; ";
                   return "Received: from " + words + "\r\n" + WithBody("To: me@home.org\r\n", "text/plain", "Hello.");
                 }});
  for (int domains : {2000, 50000}) {
    out.push_back({std::to_string(domains) + " link domains (URL countries)", [domains] {
                     std::string text = "Dear friend, please find the pages below.\r\n";
                     for (int i = 0; i < domains; ++i) text += "http://www.site" + std::to_string(i) + ".com/x\r\n";
                     return WithBody("To: me@home.org\r\n", "text/plain", text);
                   }});
  }
  return out;
}

// Encoded words whose charsets take turns, where the parser decodes them: attachment names
// (RFC 2047 words, RFC 2231 values) and the fields of attached messages, plain or in a digest.
// Each charset but the first few is kept by the C library in a module of its own.
const std::vector<std::string>& TurnCharsets() {
  static const std::vector<std::string> charsets = {"ISO-2022-JP", "UTF-7", "GB18030", "BIG5"};
  return charsets;
}

// Many charsets, each in a converter module of its own, and names that no converter has.
const std::vector<std::string>& ManyCharsets() {
  static const std::vector<std::string> charsets = {
      "ISO-2022-JP", "UTF-7",       "GB18030",     "BIG5",         "BIG5-HKSCS",   "EUC-JP",      "EUC-KR",
      "EUC-TW",      "SHIFT_JIS",   "ISO-2022-KR", "ISO-2022-CN",  "KOI8-R",       "KOI8-U",      "GBK",
      "CP1251",      "CP1250",      "CP1253",      "CP1254",       "CP1255",       "CP1256",      "CP1257",
      "CP1258",      "CP866",       "CP850",       "IBM037",       "IBM1047",      "TIS-620",     "VISCII",
      "ISO-8859-2",  "ISO-8859-5",  "ISO-8859-7",  "ISO-8859-8",   "ISO-8859-13",  "ISO-8859-16", "MACINTOSH",
      "TSCII",       "ARMSCII-8",   "GEORGIAN-PS", "JOHAB",        "EUC-JISX0213", "CP932",       "ISO-2022-JP-3"};
  return charsets;
}

std::string EncodedWord(const std::string& charset, size_t i) {
  static const char* const kText[] = {"GyRCJUYlOSVIGyhC", "K2YyVDFVLQ", "1tDOxA==", "pKSk5Q==", "YWJjZGVm"};
  return "=?" + charset + "?B?" + kText[i % 5] + "?=";
}

// A text part, then `parts` attachments each named by `words` encoded words in turn.
std::string NamesInTurns(const std::vector<std::string>& charsets, size_t parts, size_t words, bool rfc2231) {
  std::string body = "--B\r\nContent-Type: text/plain\r\n\r\nDear Bob, the papers are ready.\r\n";
  size_t w = 0;
  for (size_t p = 0; p < parts; ++p) {
    body += "--B\r\nContent-Type: application/octet-stream;";
    if (rfc2231) {
      body += " name*=" + charsets[w++ % charsets.size()] + "''%1B%24B%25F%259%25H%1B%28B.doc";
    } else {
      body += "\r\n name=\"";
      for (size_t k = 0; k < words; ++k, ++w) body += (k ? " " : "") + EncodedWord(charsets[w % charsets.size()], w);
      body += ".doc\"";
    }
    body += "\r\n\r\nQUJD\r\n";
  }
  return WithBody("To: me@home.org\r\n", "multipart/mixed; boundary=\"B\"", body + "--B--");
}

// `messages` attached messages whose fields hold `words` encoded words in turn, and a text of
// about `text` bytes each: a digest (untyped parts) or attached messages whose own structural
// fields hold them.
std::string MessagesInTurns(const std::vector<std::string>& charsets, size_t messages, size_t words, size_t text,
                            bool digest) {
  std::string body = digest ? "" : "--B\r\nContent-Type: text/plain\r\n\r\nDear Bob, the news.\r\n";
  size_t w = 0;
  for (size_t m = 0; m < messages; ++m) {
    auto next = [&] {
      const size_t i = w++;
      return EncodedWord(charsets[i % charsets.size()], i);
    };
    std::string head;
    if (digest) {
      head = "From: " + next() + " " + next() + " <a" + std::to_string(m) + "@example.org>\r\nSubject:";
      for (size_t k = 2; k < words; ++k) head += " " + next();
      head += "\r\n";
    } else {
      head = "Content-Type: text/plain; name=\"" + next() + "\"\r\nContent-Description:";
      for (size_t k = 1; k < words; ++k) head += " " + next();
      head += "\r\n";
    }
    std::string letter;
    while (letter.size() < text) letter += "the meeting moves to monday ";
    body += std::string("--B\r\n") + (digest ? "" : "Content-Type: message/rfc822\r\n") + "\r\n" + head +
            "\r\n" + Lines(letter);
  }
  return WithBody("To: me@home.org\r\n",
                  digest ? "multipart/digest; boundary=\"B\"" : "multipart/mixed; boundary=\"B\"", body + "--B--");
}

std::vector<Crafted> CharsetsInTurns() {
  std::vector<Crafted> out;
  const auto& four = TurnCharsets();
  out.push_back({"299 names of 4 charsets in turn (38 KB)", [&four] { return NamesInTurns(four, 299, 1, false); }});
  out.push_back({"299 names of 4 charsets in turn, 6 words each", [&four] { return NamesInTurns(four, 299, 6, false); }});
  out.push_back({"299 RFC 2231 names of 4 charsets in turn", [&four] { return NamesInTurns(four, 299, 1, true); }});
  out.push_back({"digest of 290 messages, 24 words each in turn (215 KB)",
                 [&four] { return MessagesInTurns(four, 290, 24, 100, true); }});
  out.push_back({"digest of 290 messages, 24 words each in turn (946 KB)",
                 [&four] { return MessagesInTurns(four, 290, 24, 2800, true); }});
  out.push_back({"290 attached messages, 24 words each in turn",
                 [&four] { return MessagesInTurns(four, 290, 24, 100, false); }});
  out.push_back({"299 names of 42 charsets in turn", [] { return NamesInTurns(ManyCharsets(), 299, 4, false); }});
  out.push_back({"290 attached messages, 42 charsets in turn",
                 [] { return MessagesInTurns(ManyCharsets(), 290, 24, 2800, false); }});
  out.push_back({"299 names of 2,000 unknown charsets in turn", [] {
                   std::vector<std::string> unknown;
                   for (int i = 0; i < 2000; ++i) unknown.push_back("X-UNKNOWN-" + std::to_string(i));
                   return NamesInTurns(unknown, 299, 7, false);
                 }});
  return out;
}

// Fields of repeated "*=", each of which once began an RFC 2231 value whose charset ran to the
// next quote: in the message's own Content-Type, a part's, a name, and many parts'.
std::vector<Crafted> StarFields() {
  auto stars = [](size_t bytes, bool quote) {
    std::string s;
    s.reserve(bytes + 4);
    while (s.size() < bytes) s += "*=";
    return quote ? s + "''x" : s;
  };
  std::vector<Crafted> out;
  for (size_t kb : {16u, 64u, 256u, 1000u}) {
    out.push_back({"Content-Type of " + std::to_string(kb) + " KB of *= and a quote", [kb, stars] {
                     return WithBody("To: me@home.org\r\n", "text/plain; x*=" + stars(kb * 1000, true), "Hello there.");
                   }});
  }
  for (size_t kb : {66u, 1000u}) {
    out.push_back({"Content-Type of " + std::to_string(kb) + " KB of *=, no quote", [kb, stars] {
                     return WithBody("To: me@home.org\r\n", "text/plain; x*=" + stars(kb * 1000, false), "Hello there.");
                   }});
  }
  out.push_back({"a part's Content-Type of 1,000 KB of *=", [stars] {
                   return WithBody("To: me@home.org\r\n", "multipart/mixed; boundary=\"B\"",
                                   "--B\r\nContent-Type: text/plain\r\n\r\nHello there.\r\n--B\r\n"
                                   "Content-Type: application/octet-stream; x*=" + stars(1000000, true) + "\r\n\r\nQUJD\r\n--B--");
                 }});
  out.push_back({"a name of 1,000 KB of *=", [stars] {
                   return WithBody("To: me@home.org\r\n", "multipart/mixed; boundary=\"B\"",
                                   "--B\r\nContent-Type: text/plain\r\n\r\nHello there.\r\n--B\r\n"
                                   "Content-Type: application/octet-stream; name*=" + stars(1000000, true) + ".jpg\r\n\r\n"
                                   "QUJD\r\n--B--");
                 }});
  out.push_back({"60 parts of 16 KB of *=", [stars] {
                   std::string body = "--B\r\nContent-Type: text/plain\r\n\r\nHello there.\r\n";
                   for (int i = 0; i < 60; ++i)
                     body += "--B\r\nContent-Type: application/octet-stream; name*=" + stars(16000, true) + "\r\n\r\nQUJD\r\n";
                   return WithBody("To: me@home.org\r\n", "multipart/mixed; boundary=\"B\"", body + "--B--");
                 }});
  return out;
}

// Every charset name the C library knows (its aliases and the names of its modules) but those
// the charset rotations name and their aliases.
std::vector<std::string> NewCharsetNames() {
  std::set<std::string> rotation;
  for (const auto* list : {&TurnCharsets(), &ManyCharsets()})
    for (const std::string& c : *list) rotation.insert(text::Upper(c));
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/lib", error)) {
    const fs::path dir = entry.path() / "gconv";
    if (fs::exists(dir / "gconv-modules")) files.push_back(dir / "gconv-modules");
    for (const auto& conf : fs::directory_iterator(dir / "gconv-modules.d", error)) files.push_back(conf.path());
  }
  auto name = [](const std::string& n) { return text::Upper(n.substr(0, n.find("//"))); };
  std::set<std::string> names;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, from, to;
      words >> kind >> from >> to;
      if ((kind != "alias" && kind != "module") || rotation.contains(name(from)) || rotation.contains(name(to))) continue;
      names.insert(name(from));
      if (kind == "module") names.insert(name(to));
    }
  }
  names.erase("INTERNAL");
  return {names.begin(), names.end()};
}

// 200 ordinary-looking messages that name 8 charsets each that no message named before: every
// name the C library knows, then the first ones again written in lower case.
std::vector<std::string> NewAliasMessages() {
  std::vector<std::string> names = NewCharsetNames();
  if (names.empty()) return {};
  for (size_t i = 0; names.size() < 1600; ++i) names.push_back(text::Lower(names[i]));
  std::vector<std::string> out;
  for (size_t m = 0; m < 200; ++m)
    out.push_back(NamesInTurns({names.begin() + static_cast<std::ptrdiff_t>(8 * m), names.begin() + static_cast<std::ptrdiff_t>(8 * m + 8)}, 8, 1, false));
  return out;
}

// Header fields that take memory many times their size (above the default size limit).
std::vector<Crafted> LargeHeaderMessages() {
  std::vector<Crafted> out;
  out.push_back({"20 MB Subject and a short one", [] {
                   return "Subject: " + std::string(20u << 20, 's') + "\r\n" +
                          WithBody("To: me@home.org\r\n", "text/plain", "Hello.");
                 }});
  for (int count : {500000, 3000000}) {
    out.push_back({count == 500000 ? "500,000 header fields" : "3,000,000 header fields", [count] {
                     std::string fields;
                     for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
                     return WithBody("To: me@home.org\r\n" + fields, "text/plain", "Hello.");
                   }});
  }
  out.push_back({"Cc of 20 MB of short addresses", [] {
                   std::string cc = "Cc: ";
                   for (int i = 0; cc.size() < (20u << 20); ++i) cc += "u" + std::to_string(i) + "@h.cc, ";
                   return WithBody("To: me@home.org\r\n" + cc + "\r\n", "text/plain", "Hi.");
                 }});
  out.push_back({"100,000 Content-Type headers", [] {
                   std::string fields;
                   for (int i = 0; i < 100000; ++i) fields += "Content-Type: text/plain; charset=us-ascii\r\n";
                   return Headers("To: me@home.org\r\n" + fields) + "\r\nHello.\r\n";
                 }});
  return out;
}

// ---------------------------------------------------------------------------------------
// The cases

struct Options {
  std::string only;
  bool sweep = true;
  bool large = true;
  bool silent = true;
  bool relay = true;
  bool heldOut = false;
  bool first = true;
  bool inProcess = false;
  bool stages = false;
  int budgetMs = 0;
};

struct Case {
  std::string name;   // also what names it to a child
  std::string group;  // the table it is shown in
  std::function<std::string()> make;
  bool silent = false;  // also rated with a silent DNS server
  bool relay = false;   // also retrieved through the POP3 relay
  std::function<std::vector<std::string>()> before = nullptr;  // rated first, after the ordinary ones
  std::optional<modGeneralSettings::SwitchKey> on;  // a general switch turned on for this case alone
  bool bigList = false;  // rated with the look-alike list of kBigListWords words (BigListConfig)
};

constexpr size_t kMegabyte = 1u << 20;
constexpr size_t kSweepBytes = 900u << 10;  // the filler's share of a message under 1 MB
constexpr size_t kBigListWords = 10000;

// The user's settings folder with a look-alike list of kBigListWords made-up words beside the
// delivered ones, for the cases that name it; the profile's other settings as they are.
fs::path BigListConfig() { return fs::path(getenv("XDG_CONFIG_HOME")).parent_path() / "config-big-list"; }

void MakeBigList(const fs::path& appFolder) {
  const fs::path config = fs::path(getenv("XDG_CONFIG_HOME"));
  fs::copy(config, BigListConfig(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path list = BigListConfig() / "Brisko" / "obfuscated.data";
  fs::copy_file(appFolder / "obfuscated.data", list, fs::copy_options::overwrite_existing);
  platform::Database db(list);
  if (!db.Connect()) return;
  std::mt19937 random(17);
  db.Begin();
  for (size_t i = 0; i < kBigListWords; ++i)
    db.Execute("INSERT INTO words VALUES (?)", {shapes::Letters(random, 6 + random() % 4, 'a', 26) + "q"});
  db.Commit();
}

// A text part of `bytes` whose words are ordinary ones up to the text a rating weighs, then
// `token` (made from its number) to the end.
std::string TextBehindTheWeighed(const shapes::Words& words, size_t bytes,
                                 const std::function<std::string(size_t)>& token) {
  std::string text = shapes::Fill(shapes::Fillers()[0], 130 * 1024, shapes::Lines::kBody, words, 9);
  size_t line = 0;
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += (line += 1) % 8 == 0 ? "\r\n" : " ";
    text += token(i);
  }
  return WithBody("To: me@home.org\r\n", "text/plain", text);
}

// Tiny parts up to `bytes` or `count` of them, each with a Content-Type of its own or all with
// the same, behind a text that ends with `last`.
std::string TinyParts(size_t bytes, bool distinct, const std::string& last = "", size_t count = SIZE_MAX) {
  std::string body = "--B\r\nContent-Type: text/plain\r\n\r\nDear Bob, the papers are ready.\r\n" + last;
  for (size_t i = 0; body.size() < bytes && i < count; ++i)
    body += "--B\r\nContent-Type: application/" + (distinct ? "x-t" + std::to_string(i) : std::string("octet-stream")) +
            "\r\n\r\nx\r\n";
  return WithBody("To: me@home.org\r\n", "multipart/mixed; boundary=\"B\"", body + "--B--");
}

// About 300 parts of about 300 header fields each, under 1 MB.
std::string PartsOfFields(size_t parts, size_t fields) {
  std::string body;
  for (size_t p = 0; p < parts; ++p) {
    body += "--B\r\nContent-Type: text/plain\r\n";
    for (size_t f = 0; f < fields; ++f) body += "X-H" + std::to_string(f) + ": v\r\n";
    body += "\r\npart " + std::to_string(p) + "\r\n";
  }
  return Headers("To: me@home.org\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n") + "\r\n" + body + "--B--\r\n";
}

std::vector<Case> Cases(const shapes::Words& words, const Options& options) {
  std::vector<Case> out;
  const shapes::Filler& wordFiller = shapes::Fillers()[0];
  auto filler = [](const char* name) -> const shapes::Filler& {
    for (const auto& f : shapes::Fillers())
      if (std::string(f.name) == name) return f;
    return shapes::Fillers()[0];
  };
  auto place = [](const char* name) -> const shapes::Place& {
    for (const auto& p : shapes::Places())
      if (std::string(p.name) == name) return p;
    return shapes::Places()[0];
  };
  // The shapes the issue named.
  out.push_back({"300 parts of 300 header fields", "named", [] { return PartsOfFields(300, 300); }, true, true});
  out.push_back({"900 KB of words with bare CR line ends", "named",
                 [&words, &wordFiller, place] {
                   return shapes::WithLineEnds(place("plain text").build(wordFiller, kSweepBytes, words),
                                               shapes::LineEnds::kCR);
                 },
                 true});
  out.push_back({"900 KB text of look-alike words", "named",
                 [&words, filler, place] {
                   return place("plain text").build(filler("look-alike words"), kSweepBytes, words);
                 },
                 true});
  out.push_back({"900 KB Subject of words", "named",
                 [&words, &wordFiller, place] { return place("Subject").build(wordFiller, kSweepBytes, words); }, true});
  out.push_back({"20 MB Subject alone", "large",
                 [] {
                   return "Subject: " + std::string(20 * kMegabyte, 's') + "\r\n" +
                          "From: Sender <sender@example.org>\r\nTo: me@home.org\r\n\r\nHello.\r\n";
                 },
                 false, true});
  out.push_back({"20 MB Subject of words", "large",
                 [&words, &wordFiller, place] { return place("Subject").build(wordFiller, 20 * kMegabyte, words); }});
  for (auto& c : CharsetsInTurns()) out.push_back({c.name, "charsets", c.make});
  // The shapes of the rounds before.
  for (auto& c : CraftedMessages()) out.push_back({c.name, "earlier", c.make});
  for (auto& c : MultiplyingMessages()) out.push_back({c.name, "earlier", c.make, true});
  for (auto& c : LargeHeaderMessages()) out.push_back({c.name, "large", c.make, false, true});
  for (size_t megabytes : {1u, 20u, 50u}) {
    out.push_back({std::to_string(megabytes) + " MB message of words and an attachment",
                   megabytes == 1 ? "earlier" : "large",
                   [megabytes, &words] { return LargeMessage(megabytes * kMegabyte, words.dictionary); }, false,
                   true});
  }
  // Every filler in every place, as much as a message under 1 MB holds; with bare CR and
  // bare LF line ends the places with ordinary words.
  for (const auto& p : shapes::Places()) {
    for (const auto& f : shapes::Fillers()) {
      out.push_back({std::string(f.name) + " in " + p.name, "sweep",
                     [&words, &p, &f] { return p.build(f, kSweepBytes, words); }});
    }
    for (auto [ends, label] : {std::pair{shapes::LineEnds::kCR, ", bare CR"}, {shapes::LineEnds::kLF, ", bare LF"}}) {
      out.push_back({std::string("words in ") + p.name + label, "sweep", [&words, &p, &wordFiller, ends] {
                       return shapes::WithLineEnds(p.build(wordFiller, kSweepBytes, words), ends);
                     }});
    }
  }
  // Twenty megabytes of the fillers that make many words or records, in the places that
  // keep them.
  for (const char* p : {"Subject", "From", "To", "a Received line", "header fields", "plain text",
                        "plain text of one line", "HTML", "bodies of 300 parts", "fields of 300 parts"}) {
    for (const char* f : {"words", "unknown words", "addresses", "web addresses", "blanks", "one run",
                          "look-alike words with tails", "tags", "punctuation"}) {
      out.push_back({std::string(f) + " in " + p + ", 20 MB", "large",
                     [&words, filler, place, p, f] { return place(p).build(filler(f), 20 * kMegabyte, words); }});
    }
  }
  // Kept aside while the bounds were made, to check them: mixtures of fillers in several
  // places, of random sizes under 1 MB and random line ends.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed * 7919);
    const auto& places = shapes::Places();
    const auto& fillers = shapes::Fillers();
    const shapes::Place& p = places[random() % places.size()];
    const size_t bytes = 100000 + random() % 800000;
    // Two fillers taking turns, in one place.
    const shapes::Filler& a = fillers[random() % fillers.size()];
    const shapes::Filler& b = fillers[random() % fillers.size()];
    const size_t every = 1 + random() % 5;
    const auto ends = static_cast<shapes::LineEnds>(random() % 3);
    const std::string name = "mixture " + std::to_string(seed) + ": " + a.name + " and " + b.name + " in " + p.name;
    out.push_back({name, "held-out", [&words, &p, &a, &b, bytes, every, ends] {
                     shapes::Filler mixed{"mixed", [&a, &b, every](size_t i, std::mt19937& r, const shapes::Words& w) {
                                            return i % (every + 1) == every ? b.token(i, r, w) : a.token(i, r, w);
                                          }};
                     return shapes::WithLineEnds(p.build(mixed, bytes, words), ends);
                   }});
  }
  // Reading limits: fields of "*=", the converters filled with new names before the charsets
  // in turn, every filler of the reading-limit table before a picture (at the table's size and
  // at 900 KB), and what decides a rating at the end of a text of 1,000 KB.
  for (auto& c : StarFields()) out.push_back({c.name, "stars", c.make});
  for (auto& c : CharsetsInTurns())
    out.push_back({"after 200 messages of new names: " + c.name, "fill", c.make, false, false, NewAliasMessages});
  const std::string picture = "Content-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: attachment\r\n\r\n/9j/4AAQ\r\n";
  for (size_t bytes : {size_t{0}, kSweepBytes}) {
    for (const readingfillers::Filler& f : readingfillers::Fillers(bytes)) {
      const std::string name = std::string(f.name) + (bytes == 0 ? "" : ", 900 KB");
      out.push_back({name, "fillers", [f, picture] {
                       return readingfillers::Message("Stranger <stranger@sender.net>", "Quarterly report", f, picture,
                                              "Bob <me@home.org>");
                     },
                     false, false, nullptr, modGeneralSettings::kEmailWithImagesMustBeFriend});
    }
  }
  // The text behind a plain text of a few words, or an HTML part behind one.
  auto far = [](const std::string& type, const std::string& text) {
    if (type == "text/plain") return WithBody("To: me@home.org\r\n", type, text);
    return WithBody("To: me@home.org\r\n", "multipart/alternative; boundary=\"A\"",
                    "--A\r\nContent-Type: text/plain\r\n\r\nDear Bob, the papers are ready.\r\n--A\r\n"
                    "Content-Type: text/html\r\n\r\n<html><body>" + text + "</body></html>\r\n--A--");
  };
  for (const char* place : {"text/plain", "text/html"}) {
    const std::string type = place;
    out.push_back({"1,000 KB of " + type + ", a link at its end", "far", [&words, &wordFiller, type, far] {
                     return far(type, shapes::Fill(wordFiller, 1000000 - 400, shapes::Lines::kBody, words, 9) +
                                          "\r\n<a href=\"http://offers.example-shop.cn/x\">http://offers.example-shop.cn/x</a>");
                   }});
    Case lookAlike{"1,000 KB of " + type + ", a look-alike word at its end", "far", [&words, &wordFiller, type, far] {
                     std::mt19937 random(3);
                     return far(type, shapes::Fill(wordFiller, 1000000 - 400, shapes::Lines::kBody, words, 9) + "\r\n" +
                                          shapes::LookAlike(words.listed[0], random));
                   }};
    lookAlike.on = modGeneralSettings::kObfuscatedWordsAreSpam;
    out.push_back(std::move(lookAlike));
  }
  // Shapes beside their twins without the shape: distinct web names behind the weighed text,
  // tiny parts each of its own type, a long look-alike list over a long text, and a line that
  // begins like the close of the boundary before many tiny parts.
  out.push_back({"1,000 KB text, distinct www. names behind 128 KB", "twins", [&words] {
                   return TextBehindTheWeighed(words, 1000000, [](size_t i) { return "www.n" + std::to_string(i) + ".com"; });
                 }});
  out.push_back({"1,000 KB text, words behind 128 KB (twin)", "twins", [&words] {
                   return TextBehindTheWeighed(words, 1000000, [&words](size_t i) {
                     return words.dictionary[(i * 7919) % words.dictionary.size()];
                   });
                 }});
  out.push_back({"1,000 KB of tiny parts, each of its own type", "twins", [] { return TinyParts(1000000, true); }});
  out.push_back({"1,000 KB of tiny parts of one type (twin)", "twins", [] { return TinyParts(1000000, false); }});
  Case bigList{"1,000 KB text, a look-alike list of 10,000 more words", "twins",
               [&words, &wordFiller] { return WithBody("To: me@home.org\r\n", "text/plain",
                                                       shapes::Fill(wordFiller, 1000000, shapes::Lines::kBody, words, 4)); }};
  bigList.on = modGeneralSettings::kObfuscatedWordsAreSpam;
  bigList.bigList = true;
  Case listTwin = bigList;
  listTwin.name = "1,000 KB text, the delivered look-alike list (twin)";
  listTwin.bigList = false;
  out.push_back(std::move(bigList));
  out.push_back(std::move(listTwin));
  out.push_back({"a text line --B--x, then 9,990 tiny parts", "twins", [] {
                   return TinyParts(SIZE_MAX, false, "--B--x\r\n", 9990);
                 }});
  out.push_back({"9,990 tiny parts (twin)", "twins", [] { return TinyParts(SIZE_MAX, false, "", 9990); }});
  // Shown group by group.
  static const std::vector<std::string> kGroups = {"named", "twins", "charsets", "stars", "fill", "fillers", "far",
                                                   "earlier", "sweep", "large", "held-out"};
  std::stable_sort(out.begin(), out.end(), [](const Case& a, const Case& b) {
    return std::find(kGroups.begin(), kGroups.end(), a.group) < std::find(kGroups.begin(), kGroups.end(), b.group);
  });
  std::vector<Case> chosen;
  for (auto& c : out) {
    if (c.name.find(options.only) == std::string::npos) continue;
    if (c.group == "held-out" && !options.heldOut) continue;
    if (options.heldOut && c.group != "held-out") continue;
    if (c.group == "sweep" && !options.sweep) continue;
    if (c.group == "large" && !options.large) continue;
    chosen.push_back(std::move(c));
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------
// The profile: made once by the parent, read by every child through the inherited folders

void UseResolver(int port) {
  setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
  setenv("BRISKO_DNS_PORT", std::to_string(port).c_str(), 1);
  clsDNSCache::Shared().Clear();
}

std::vector<std::string> DictionaryWords(const fs::path& dictionary) {
  std::vector<std::string> words;
  platform::Database db(dictionary);
  if (!db.Connect()) return words;
  db.ForEach("SELECT word FROM words", {}, [&](const std::vector<platform::DbValue>& row) {
    const std::string w = row.at(0).StringValue();
    if (w.size() >= 3 && w.size() <= 10 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      words.push_back(w);
  });
  return words;
}

shapes::Words ShapeWords(const fs::path& appFolder) {
  shapes::Words words;
  words.dictionary = DictionaryWords(appFolder / "dictionary.data");
  platform::Database db(appFolder / "obfuscated.data");
  if (db.Connect())
    db.ForEach("SELECT word FROM words", {},
               [&](const std::vector<platform::DbValue>& row) { words.listed.push_back(row.at(0).StringValue()); });
  return words;
}

void MakeProfile(const shapes::Words& words) {
  rows::AddAccount({.emailAddress = "me@home.org", .properNames = "Bob", .emailDesignates = "bob@home.org"});
  // The checks that read the most of a message are on: the look-alike words count as words
  // (every one is tested), the countries of link domains are looked up.
  rows::SaveSettings([](auto& v) {
    namespace general = modGeneralSettings;
    for (const auto key : {general::kTraining, general::kForwardEmail, general::kObfuscatedWordsAreSpam})
      v.SetOn(key, false);
    v.SetOn(general::kEnforceCountryFilterForURLs, true);
    rows::SetNumber(v, general::kMessageSizeThreshold, 100000000);
  });
  // A few expressions of the user's own, each searched in every part of a message.
  rows::AddToList(modFilterLists::List::Blacklist,
                  {"cheap replica watches", "free money now", "\\bzxq\\d+\\b", "unsubscribe here"});
  rows::AddToList(modFilterLists::List::Whitelist, {"friend@trusted\\.org", "invoice \\d+ from acme"});
  rows::AddToList(modFilterLists::List::Friends, {"pal@friends.org"});
  std::mt19937 random(3);
  benchdata::FillWordTables(words.dictionary, 400, 4000, random);
}

// Ordinary messages: a short letter with a trace, a newsletter in text and HTML with links,
// and a letter with an attachment.
std::vector<std::string> OrdinaryMessages(const shapes::Words& words) {
  const shapes::Filler& w = shapes::Fillers()[0];
  std::string trace;
  for (int i = 0; i < 3; ++i)
    trace += "Received: from relay" + std::to_string(i) + ".example.net (relay" + std::to_string(i) +
             ".example.net [198.51.100." + std::to_string(10 + i) + "]) by mx.home.org with ESMTP id " +
             std::to_string(i) + "; Mon, 1 Jun 2026 10:0" + std::to_string(i) + ":00 +0000\r\n";
  const std::string head = trace +
                           "From: Ann Sender <ann@example.net>\r\nTo: Bob <me@home.org>\r\nSubject: " +
                           shapes::Fill(w, 40, shapes::Lines::kNone, words, 11) +
                           "\r\nDate: Mon, 1 Jun 2026 10:03:00 +0000\r\nMessage-ID: <o@example.net>\r\nMIME-Version: 1.0\r\n";
  std::vector<std::string> out;
  out.push_back(head + "Content-Type: text/plain\r\n\r\n" + shapes::Fill(w, 3000, shapes::Lines::kBody, words, 12) +
                "\r\n");
  std::string html = "<html><body><p>";
  for (int i = 0; i < 20; ++i)
    html += shapes::Fill(w, 300, shapes::Lines::kBody, words, 20 + i) + " <a href=\"http://news.example.com/" +
            std::to_string(i) + "\">more</a></p>\r\n<p>";
  out.push_back(head + "Content-Type: multipart/alternative; boundary=\"A\"\r\n\r\n--A\r\nContent-Type: text/plain\r\n\r\n" +
                shapes::Fill(w, 6000, shapes::Lines::kBody, words, 13) + "\r\n--A\r\nContent-Type: text/html\r\n\r\n" +
                html + "</body></html>\r\n--A--\r\n");
  out.push_back(LargeMessage(60000, words.dictionary));
  return out;
}

// ---------------------------------------------------------------------------------------
// One measurement in a fresh process

struct Measured {
  double bytes = 0;
  double ms = -1;
  double cpuMs = 0;  // the processor time of the same, which the machine's load leaves alone
  double beforeMB = 0, peakMB = 0, afterMB = 0;  // resident, the peak above `before`
  std::string verdict;
};

// "SPAM, the reason" from the two rating lines.
std::string Verdict(const std::string& lines) {
  auto value = [&](const char* field) {
    const size_t at = lines.find(field);
    if (at == std::string::npos) return std::string();
    std::string v = lines.substr(at + std::strlen(field), lines.find("\r\n", at) - at - std::strlen(field));
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  };
  const std::string rating = value("X-BRISKO-RATING: ");
  return (rating.empty() ? "(no rating)" : rating) + ", " + value("X-BRISKO-REASON: ");
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void StartPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Rates the message once, as a relay does, with the peak and what stays resident.
Measured RateOnce(const std::string& raw) {
  Measured m;
  m.bytes = static_cast<double>(raw.size());
  // The peak counts every page the rating takes, none that freed memory of the process lends.
  malloc_trim(0);
  StartPeak();
  const long before = StatusKilobytes("VmRSS:");
  std::string lines;
  const double cpu = CpuSeconds();
  m.ms = Seconds([&] { lines = modRatingHelper::RateEmail(raw, false); }) * 1000;
  m.cpuMs = (CpuSeconds() - cpu) * 1000;
  m.beforeMB = before / 1024.0;
  m.peakMB = (StatusKilobytes("VmHWM:") - before) / 1024.0;
  m.afterMB = (StatusKilobytes("VmRSS:") - before) / 1024.0;
  m.verdict = Verdict(lines);
  return m;
}

std::string Report(const Measured& m) {
  char line[256];
  std::snprintf(line, sizeof line, "RESULT %.0f %.3f %.3f %.3f %.3f %.3f ", m.bytes, m.ms, m.cpuMs, m.beforeMB, m.peakMB, m.afterMB);
  return line + m.verdict + "\n";
}

Measured Parse(const std::string& text) {
  Measured m;
  const size_t at = text.find("RESULT ");
  if (at == std::string::npos) return m;
  std::istringstream in(text.substr(at + 7));
  in >> m.bytes >> m.ms >> m.cpuMs >> m.beforeMB >> m.peakMB >> m.afterMB;
  std::getline(in >> std::ws, m.verdict);
  return m;
}

// The child's part: a process as the program is after its start, warmed with ordinary messages.
// A general switch turned on, or back off as the profile has it.
void Switch(const std::optional<modGeneralSettings::SwitchKey>& key, bool on) {
  if (!key) return;
  rows::SaveSettings([&](auto& v) { v.SetOn(*key, on); });
}

int RateChild(const Case& c, const shapes::Words& words, bool silent, bool inProcess) {
  benchdata::LoopbackResolver instant(benchdata::LoopbackResolver::Mode::kNames);
  UseResolver(instant.Port());
  Switch(c.on, true);
  for (const std::string& m : OrdinaryMessages(words)) modRatingHelper::RateEmail(m, false);
  if (c.before)
    for (const std::string& m : c.before()) modRatingHelper::RateEmail(m, false);
  std::unique_ptr<benchdata::LoopbackResolver> mute;
  if (silent) {
    mute = std::make_unique<benchdata::LoopbackResolver>(benchdata::LoopbackResolver::Mode::kSilent);
    UseResolver(mute->Port());
  }
  const std::string raw = c.make();
  const Measured first = RateOnce(raw);
  Switch(c.on, false);
  if (!inProcess) {
    std::fputs(Report(first).c_str(), stdout);
    return 0;
  }
  clsDNSCache::Shared().Clear();
  const Measured again = RateOnce(raw);
  std::printf("%s: %.2f MB, first %.1f ms (peak %.1f MB, kept %.1f MB), again %.1f ms   %s\n", c.name.c_str(),
              raw.size() / double(kMegabyte), first.ms, first.peakMB, first.afterMB, again.ms, first.verdict.c_str());
  return 0;
}

// The time of each step of the rating, for a look at where a shape's time goes.
void Stages(const Case& c, const shapes::Words& words) {
  benchdata::LoopbackResolver instant(benchdata::LoopbackResolver::Mode::kNames);
  UseResolver(instant.Port());
  for (const std::string& m : OrdinaryMessages(words)) modRatingHelper::RateEmail(m, false);
  const std::string raw = c.make();
  for (int round = 0; round < 2; ++round) {
    malloc_trim(0);
    std::printf("%s (%s, ms wall/cpu):", c.name.c_str(), round == 0 ? "first" : "again");
    clsDNSCache::Shared().Clear();
    auto step = [](const char* name, const std::function<void()>& work) {
      const double cpu = CpuSeconds();
      const double wall = Seconds(work);
      std::printf(" %s %.1f/%.1f", name, wall * 1000, (CpuSeconds() - cpu) * 1000);
    };
    clsRatingEngine engine;
    step("parse", [&] { engine.RawMessageSource(raw); });
    step("origin", [&] { engine.FindDomainEntryPoint(); });
    step("country", [&] {
      engine.FindCountry();
      engine.CountryFaultOnContent();
    });
    step("friend", [&] { engine.CheckFriend(); });
    step("lists", [&] {
      engine.CheckWhitelist();
      engine.CheckIgnorelist();
      engine.CheckBlacklist();
    });
    step("recipient", [&] { engine.CheckRecipient(); });
    step("filter", [&] { engine.RunFilter(); });
    step("dates", [&] { engine.VerifyDateChain(); });
    std::printf(" (origin %s)\n", engine.OriginDomain().c_str());
  }
}

// ---------------------------------------------------------------------------------------
// Through the POP3 relay

// A POP3 client that reads each answer up to its end mark.
class Pop3Client {
 public:
  explicit Pop3Client(int port) {
    m_socket.Address = "127.0.0.1";
    m_socket.Port = port;
    m_socket.ConnectAndWait(5000);
  }
  // The answer up to and with `mark`; "" when none came within two minutes.
  std::string Ask(const std::string& command, const std::string& mark = "\r\n") {
    if (!command.empty()) m_socket.Write(command + "\r\n");
    for (;;) {
      const size_t at = m_pending.find(mark);
      if (at != std::string::npos) {
        std::string answer = m_pending.substr(0, at + mark.size());
        m_pending.erase(0, at + mark.size());
        return answer;
      }
      if (!m_socket.WaitForData(120000)) return "";
      m_pending += m_socket.ReadAll();
    }
  }
  void LogIn(const testsupport::Dovecot& mailbox) {
    Ask("");
    Ask("USER " + mailbox.User());
    Ask("PASS " + mailbox.Password());
  }

 private:
  platform::TcpSocket m_socket;
  std::string m_pending;
};

long ProcessKilobytes(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// A relay in a process of its own (as the program runs it) retrieves the ordinary messages
// and then the case's for a client; its resident memory before the case, at its peak and
// once the session has ended, beside the same retrieval straight from the server.
int RelayChild(const Case& c, const shapes::Words& words) {
  benchdata::LoopbackResolver instant(benchdata::LoopbackResolver::Mode::kNames);
  UseResolver(instant.Port());
  testsupport::Dovecot mailbox;
  for (const std::string& m : OrdinaryMessages(words)) mailbox.AddMessage(m);
  Measured m;
  {
    const std::string raw = c.make();
    m.bytes = static_cast<double>(raw.size());
    mailbox.AddMessage(raw);
  }
  if (!mailbox.Start()) {
    std::printf("RESULT 0 -1 0 0 0 0 Dovecot did not start: %s\n", mailbox.Error().c_str());
    return 0;
  }
  malloc_trim(0);  // the relay starts from a process that holds no message
  relaybench::RelayProcess relay;
  relay.Start(mailbox.Pop3Port(), false, 0);
  {
    Pop3Client client(relay.port);
    client.LogIn(mailbox);
    for (int i = 1; i <= 3; ++i) client.Ask("RETR " + std::to_string(i), "\r\n.\r\n");
    std::ofstream("/proc/" + std::to_string(relay.pid) + "/clear_refs") << "5";
    const long before = ProcessKilobytes(relay.pid, "VmRSS:");
    std::string answer;
    m.ms = Seconds([&] { answer = client.Ask("RETR 4", "\r\n.\r\n"); }) * 1000;
    const size_t at = answer.find("X-BRISKO-RATING: ");
    m.verdict = at == std::string::npos ? "(no rating line)" : answer.substr(at, answer.find(' ', at + 17) - at);
    client.Ask("QUIT");
    relay.WaitForNoSession();
    m.beforeMB = before / 1024.0;
    m.peakMB = (ProcessKilobytes(relay.pid, "VmHWM:") - before) / 1024.0;
    m.afterMB = (ProcessKilobytes(relay.pid, "VmRSS:") - before) / 1024.0;
  }
  relay.Stop();
  double direct = 0;
  {
    Pop3Client straight(mailbox.Pop3Port());
    straight.LogIn(mailbox);
    direct = Seconds([&] { straight.Ask("RETR 4", "\r\n.\r\n"); });
    straight.Ask("QUIT");
  }
  std::printf("DIRECT %.3f\n%s", direct * 1000, Report(m).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// The first message after the start

// A process started as the program starts (tools and friends loaded), with the reference
// files loaded at the start and the rest of the reference data before the relays listen, or
// as before without either; then three ordinary messages rated.
int FirstChild(const shapes::Words& words, bool load) {
  App::InstallToolLoader([load] {
    clsDNSCache::Shared();
    clsSpellChecker::Shared();
    clsObfuscationChecker::Shared();
    if (load) modRatingHelper::LoadReferenceFiles();
  });
  benchdata::LoopbackResolver instant(benchdata::LoopbackResolver::Mode::kNames);
  UseResolver(instant.Port());
  const std::vector<std::string> ordinary = OrdinaryMessages(words);
  const double open = Seconds([] { App::Event_Open(); });
  const double loaded = load ? Seconds([] { modRatingHelper::LoadReferenceData(); }) : 0;
  std::printf("FIRST %.3f %.3f", open * 1000, loaded * 1000);
  for (const std::string& m : ordinary) std::printf(" %.3f", Seconds([&] { modRatingHelper::RateEmail(m, false); }) * 1000);
  std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------------------
// The parent: runs every case in a child and judges the targets

struct Tally {
  int met = 0, missed = 0;
  std::vector<std::string> misses;
  void Add(bool ok, const std::string& what) {
    if (ok) {
      ++met;
    } else {
      ++missed;
      misses.push_back(what);
    }
  }
  void Print(const char* target) const {
    std::printf("  %-74s %s (%d of %d)\n", target, missed == 0 ? "met" : "NOT MET", met, met + missed);
    for (const auto& m : misses) std::printf("      over: %s\n", m.c_str());
  }
};

struct Judged {
  Tally time, silent, peak, kept, relayKept, first, charsets, limits, twins;
};

std::string Fixed(double v, int decimals = 1) {
  char s[32];
  std::snprintf(s, sizeof s, "%.*f", decimals, v);
  return s;
}

void RateAll(const std::vector<Case>& cases, const Options& options, Judged& judged, double budget) {
  const double limitMs = 100;
  std::string group;
  // The generated shapes are many: their table shows the slowest and any over a target.
  struct Row {
    std::string text;
    double ms;
    bool over;
  };
  std::vector<Row> sweepRows;
  auto flush = [&] {
    if (sweepRows.empty()) return;
    std::sort(sweepRows.begin(), sweepRows.end(), [](const Row& a, const Row& b) { return a.ms > b.ms; });
    size_t shown = 0;
    for (const Row& r : sweepRows) {
      if (shown++ < 12 || r.over) std::printf("%s", r.text.c_str());
    }
    std::printf("  (%zu generated shapes; the slowest 12 and any over a target shown)\n", sweepRows.size());
    sweepRows.clear();
  };
  for (const Case& c : cases) {
    if (c.group != group) {
      flush();
      group = c.group;
      std::printf("\n%s\n", group == "named"      ? "Shapes the issue named"
                            : group == "twins"    ? "Shapes beside their twins without the shape (first rating, processor time)"
                            : group == "charsets" ? "Encoded words whose charsets take turns (first rating, processor time)"
                            : group == "stars"    ? "Fields of repeated *= (processor time)"
                            : group == "fill"     ? "Charsets in turn after 200 messages naming 8 new charsets each (processor time)"
                            : group == "fillers"  ? "Reading-limit fillers before a picture: the table's, then 900 KB of each"
                            : group == "far"      ? "What decides a rating at the end of a text of 1,000 KB"
                            : group == "earlier"  ? "Shapes of the rounds before"
                            : group == "sweep"    ? "Generated shapes: every filler in every place (900 KB)"
                            : group == "large"    ? "Messages above 1 MB (memory targets only)"
                                                  : "Shapes kept aside (random mixtures under 1 MB)");
      std::printf("  %-52s %8s %9s %7s %9s %8s %8s %8s\n", "message", "MB", "first ms", "cpu ms", "silent ms",
                  "peak MB", "limit MB", "kept MB");
    }
    const std::string config = getenv("XDG_CONFIG_HOME");
    if (c.bigList) setenv("XDG_CONFIG_HOME", BigListConfig().c_str(), 1);
    const Measured m = Parse(benchdata::RunFresh({"--rate", c.name, "instant"}));
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const double mb = m.bytes / double(kMegabyte);
    const bool small = m.bytes < kMegabyte;
    Measured quiet;
    if (options.silent && c.silent) quiet = Parse(benchdata::RunFresh({"--rate", c.name, "silent"}));
    const double limitMB = 3 * mb + 40;
    const bool slow = m.ms < 0 || (small && m.ms >= limitMs);
    const bool slowSilent = quiet.ms >= 0 && small && quiet.ms >= limitMs + budget * 1000;
    const bool heavy = m.peakMB > limitMB;
    const bool keeps = m.afterMB > platform::kKeptFreedMemory / double(kMegabyte);
    if (small) judged.time.Add(!slow, c.name + " (" + Fixed(m.ms) + " ms)");
    if (small && c.group == "charsets")
      judged.charsets.Add(m.ms >= 0 && m.cpuMs < limitMs, c.name + " (" + Fixed(m.cpuMs) + " ms)");
    if (small && (c.group == "stars" || c.group == "fill" || c.group == "fillers" || c.group == "far"))
      judged.limits.Add(m.ms >= 0 && m.cpuMs < limitMs, c.name + " (" + Fixed(m.cpuMs) + " ms)");
    if (small && c.group == "twins") judged.twins.Add(m.ms >= 0 && m.cpuMs < limitMs, c.name + " (" + Fixed(m.cpuMs) + " ms)");
    if (quiet.ms >= 0) judged.silent.Add(!slowSilent, c.name + " (" + Fixed(quiet.ms) + " ms)");
    judged.peak.Add(!heavy, c.name + " (" + Fixed(m.peakMB) + " MB of " + Fixed(limitMB) + ")");
    judged.kept.Add(!keeps, c.name + " (" + Fixed(m.afterMB) + " MB)");
    char line[512];
    std::snprintf(line, sizeof line, "  %-52s %8.2f %8.1f%s %7.1f %9s %8.1f%s %8.1f %8.1f%s  %s\n",
                  c.name.substr(0, 52).c_str(), mb, m.ms, slow ? "!" : " ", m.cpuMs, quiet.ms < 0 ? "-" : (Fixed(quiet.ms, 0) + (slowSilent ? "!" : "")).c_str(),
                  m.peakMB, heavy ? "!" : " ", limitMB, m.afterMB, keeps ? "!" : " ", m.verdict.c_str());
    if (c.group == "sweep" || c.group == "held-out") {
      sweepRows.push_back({line, m.ms, slow || slowSilent || heavy || keeps});
    } else {
      std::printf("%s", line);
      std::fflush(stdout);
    }
  }
  flush();
}

void RelayAll(const std::vector<Case>& cases, Judged& judged) {
  std::printf("\nThrough the POP3 relay (a process of its own) from Dovecot, after three ordinary messages; the\n"
              "relay's resident memory before the message, its peak above that and what it keeps once the session ends\n");
  std::printf("  %-44s %8s %10s %10s %8s %8s %8s\n", "message", "MB", "direct ms", "relay ms", "before", "peak MB",
              "kept MB");
  for (const Case& c : cases) {
    if (!c.relay) continue;
    const std::string out = benchdata::RunFresh({"--relay", c.name});
    const Measured m = Parse(out);
    const double mb = m.bytes / double(kMegabyte);
    double direct = -1;
    if (size_t at = out.find("DIRECT "); at != std::string::npos) direct = std::atof(out.c_str() + at + 7);
    const bool keeps = m.ms < 0 || m.afterMB > platform::kKeptFreedMemory / double(kMegabyte);
    judged.relayKept.Add(!keeps, c.name + " (" + Fixed(m.afterMB) + " MB)");
    std::printf("  %-44s %8.2f %10.1f %10.1f %8.1f %8.1f %8.1f%s  %s\n", c.name.c_str(), mb, direct, m.ms, m.beforeMB,
                m.peakMB, m.afterMB, keeps ? "!" : " ", m.verdict.c_str());
  }
}

// The target: the first message after the start costs what the later ones do, within 10 ms.
void FirstMessage(Judged& judged) {
  std::printf("\nThe first ordinary messages after a start (fresh processes as the program starts; ms: its start with\n"
              "the reference files, then the word tables and settings before listening, then three messages)\n");
  for (bool load : {false, true}) {
    const std::string out = benchdata::RunFresh({"--first", load ? "load" : "none"});
    double open = 0, loaded = 0, a = 0, b = 0, c = 0;
    if (size_t at = out.find("FIRST "); at != std::string::npos)
      std::sscanf(out.c_str() + at + 6, "%lf %lf %lf %lf %lf", &open, &loaded, &a, &b, &c);
    const bool costly = a > std::max(b, c) + 10;
    if (load) judged.first.Add(!costly, "first message " + Fixed(a) + " ms, then " + Fixed(b) + " and " + Fixed(c));
    std::printf("  %-42s start %6.1f + %6.1f; messages %6.1f%s %6.1f %6.1f\n",
                load ? "reference data loaded at the start" : "loaded by the first message (as before)", open,
                loaded, a, costly ? "!" : " ", b, c);
  }
}

// The rating's time limit on expressions of the user's own, the advertised web addresses of
// the crafted messages (abuse reporting), and the old expressions on the input of the scans
// that stand for them: in this process, warmed, best of three.
void Others(const shapes::Words& words) {
  auto best = [](const std::function<void()>& work) {
    double b = 1e9;
    for (int i = 0; i < 3; ++i) b = std::min(b, Seconds(work));
    return b;
  };
  App::LoadFriends();
  benchdata::LoopbackResolver instant(benchdata::LoopbackResolver::Mode::kInstant);
  UseResolver(instant.Port());
  for (const std::string& m : OrdinaryMessages(words)) modRatingHelper::RateEmail(m, false);

  // Each search stops at the match limit, and the rating's time limit ends the lot.
  std::printf("\nA whitelist of 4,000 expressions that backtrack on the body (time limit %lld ms)\n",
              static_cast<long long>(modRatingHelper::RatingBudget().count()));
  {
    auto prefs = modDatabase::OpenPreferencesDatabase();
    prefs->Begin();
    for (int i = 0; i < 4000; ++i)
      prefs->Execute("INSERT INTO WhitelistExpressions (expression) VALUES (?)", {"(x+x+)+\\d{" + std::to_string(i + 1) + "}"});
    prefs->Commit();
    const std::string raw = WithBody("To: me@home.org\r\n", "text/plain", std::string(3000, 'x'));
    std::string verdict;
    const double s = Seconds([&] { verdict = modRatingHelper::RateEmail(raw, false); });
    std::printf("  %-48s %12.1f ms   %s\n", "Text of 3,000 x", s * 1000, Verdict(verdict).c_str());
    prefs->Execute("DELETE FROM WhitelistExpressions WHERE expression LIKE '(x+x+)+%'");
  }

  std::printf("\nAdvertised web addresses of the crafted messages (abuse reporting)\n");
  for (const auto& c : CraftedMessages()) {
    if (c.name.find("web addresses") == std::string::npos && c.name.find("links") == std::string::npos) continue;
    platform::MailMessage message(c.make());
    size_t found = 0;
    const double s = best([&] { found = modURLHelpers::FindURLs(message).size(); });
    std::printf("  %-48s %8zu sites %8.1f ms\n", c.name.c_str(), found, s * 1000);
  }

  std::printf("\nBaselines: the old expressions on the input of the scans that stand for them\n");
  static const platform::Regex oldAddresses(R"(([\w\s\,\'\"\-]*\s+)?(\S+@\S+\.\S+))");
  for (size_t pieces : {750u, 1500u, 3000u}) {
    const std::string to = NamesThenAddresses(pieces);
    const double old = Seconds([&] { oldAddresses.SearchAll(to); });
    clsMessageParser p;
    p.RawMessageSource(WithBody("To: " + to + "\r\n", "text/plain", "x"));
    p.ParseEnvelope();
    const double now = best([&] {
      p.AP_To().clear();
      p.ParseEmailAddresses();
    });
    std::printf("  address list of %5zu name pieces (%3zu KB): old expression %8.1f ms, now %6.2f ms\n", pieces,
                to.size() / 1024, old * 1000, now * 1000);
  }
  static const platform::Regex oldBareName(R"([A-Za-z0-9_\-]+\.(com|org|net|biz|info)\b)");
  for (size_t letters : {5000u, 10000u, 20000u}) {
    const std::string word = LongWord(letters);
    const double old = Seconds([&] { oldBareName.Search(word); });
    std::string address;
    clsURIFinder finder;
    const double now = best([&] { finder.IsURI(word, address); });
    std::printf("  web-address test of a %5zu-letter word: old expression %8.1f ms, now %6.2f ms\n", letters, old * 1000,
                now * 1000);
  }
  static const platform::Regex oldReceived(R"((from|by)\s+(.*)\s+(by|from)(.*)\s+(with|via|using)\s+(.*);\s+(.*))");
  for (size_t length : {250u, 1000u, 4000u}) {
    std::string line = "from ";
    while (line.size() < length) line += "a by b ; ";
    const double old = Seconds([&] { oldReceived.Search(line); });
    const double now = best([&] {
      clsReceivedLine received;
      received.RawReceivedLine(line);
      received.ParseReceivedLine();
    });
    std::printf("  Received line of %4zu bytes without a protocol word: old expression %8.1f ms (or its match limit), "
                "now %6.2f ms\n",
                length, old * 1000, now * 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string childMode, childCase, childArg;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--no-relay") options.relay = false;
    else if (arg == "--no-silent") options.silent = false;
    else if (arg == "--no-sweep") options.sweep = false;
    else if (arg == "--no-large") options.large = false;
    else if (arg == "--held-out") options.heldOut = true;
    else if (arg == "--no-first") options.first = false;
    else if (arg == "--in-process") options.inProcess = true;
    else if (arg == "--stages") options.stages = true;
    else if (arg == "--only" && valued) options.only = argv[++i];
    else if (arg == "--budget" && valued) options.budgetMs = std::max(1, std::atoi(argv[++i]));
    else if ((arg == "--rate" && i + 2 < argc)) {
      childMode = arg;
      childCase = argv[++i];
      childArg = argv[++i];
    } else if ((arg == "--relay" || arg == "--first") && valued) {
      childMode = arg;
      childCase = argv[++i];
    }
  }
  if (options.budgetMs > 0) modRatingHelper::SetRatingBudget(std::chrono::milliseconds(options.budgetMs));
  platform::KeepFreedMemory();  // as the program does

  if (!childMode.empty()) {
    // A child: the profile's folders came with the environment.
    const fs::path app = getenv("BRISKO_APP_DIR");
    const shapes::Words words = ShapeWords(app);
    if (childMode == "--first") return FirstChild(words, childCase == "load");
    App::LoadFriends();
    Options all;
    all.heldOut = childCase.rfind("mixture ", 0) == 0;
    for (const Case& c : Cases(words, all)) {
      if (c.name != childCase) continue;
      if (childMode == "--relay") return RelayChild(c, words);
      return RateChild(c, words, childArg == "silent", false);
    }
    std::printf("RESULT 0 -1 0 0 0 0 no such case\n");
    return 0;
  }

  TestEnv env;
  if (!benchdata::CopyReferenceFiles(env.AppFolder())) return 1;
  const shapes::Words words = ShapeWords(env.AppFolder());
  if (words.dictionary.size() < 1000 || words.listed.empty()) {
    std::fprintf(stderr, "dictionary.data or obfuscated.data has too few words\n");
    return 1;
  }
  MakeProfile(words);
  MakeBigList(env.AppFolder());
  const std::vector<Case> cases = Cases(words, options);

  if (options.inProcess || options.stages) {
    App::LoadFriends();
    for (const Case& c : cases) {
      if (options.stages) Stages(c, words);
      else RateChild(c, words, false, true);
    }
    return 0;
  }

  const double budget = modGeneralSettings::Current()->Seconds(modGeneralSettings::kDNSBudget);
  std::printf("First ratings, each in a fresh process after three ordinary messages; DNS on loopback, answering at "
              "once (silent: never, DNS time budget %.1f s). Load average %s",
              budget, [] {
                static char text[64] = "?";
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (!std::fgets(text, sizeof text, f)) text[0] = 0;
                  std::fclose(f);
                }
                return text;
              }());
  Judged judged;
  RateAll(cases, options, judged, budget);
  if (options.relay && !options.heldOut) RelayAll(cases, judged);
  if (options.first && !options.heldOut) FirstMessage(judged);
  if (options.only.empty() && !options.heldOut) Others(words);

  std::printf("\nTargets\n");
  judged.time.Print("first rating under 100 ms (under 1 MB, DNS answering at once)");
  if (judged.charsets.met + judged.charsets.missed > 0)
    judged.charsets.Print("encoded words in charsets taking turns: first rating under 100 ms of processor time");
  if (judged.limits.met + judged.limits.missed > 0)
    judged.limits.Print("reading limits (*= fields, charsets after the fill, fillers, texts): under 100 ms of processor time");
  if (judged.twins.met + judged.twins.missed > 0)
    judged.twins.Print("shapes beside their twins: first rating under 100 ms of processor time");
  if (judged.silent.met + judged.silent.missed > 0)
    judged.silent.Print(("first rating under 100 ms + the DNS budget (silent DNS, " + Fixed(budget) + " s)").c_str());
  judged.peak.Print("peak at most 3 x the message + 40 MB");
  judged.kept.Print(("resident afterwards within the freed memory kept (" +
                     std::to_string(platform::kKeptFreedMemory >> 20) + " MB) above the process before")
                        .c_str());
  if (judged.relayKept.met + judged.relayKept.missed > 0)
    judged.relayKept.Print("relay: resident after the session within the freed memory kept above before it");
  if (judged.first.met + judged.first.missed > 0)
    judged.first.Print("first message after the start within 10 ms of the later ones");
  return 0;
}
