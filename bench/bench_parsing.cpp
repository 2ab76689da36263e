// Message parsing speed: time per message and per MB, and whether parsing grows linearly
// with the size of the message (a 20 MB message against twenty times a 1 MB one); encoded words
// in the fields that tell the structure, against the same fields unencoded: in charsets in turn,
// cut inside characters, padded as mail programs write long names, in charsets never met before,
// and written so that the two readings of words part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "parsing/clsMessageParser.h"
#include "parsing/modHTMLHelpers.h"
#include "parsing/modURLHelpers.h"
#include "platform/MailMessage.h"

namespace {

// A typical message: a few Received lines, an address list and a small alternative body.
std::string TypicalMessage() {
  return "Return-Path: <news@example.org>\r\n"
         "Received: from mail.example.org (mail.example.org [10.0.0.1]) by mx.example.net with ESMTP id 1; "
         "Tue, 3 Jun 2008 10:00:00 +0200\r\n"
         "Received: from desk ([10.0.0.5]) by mail.example.org with ESMTPA; Tue, 3 Jun 2008 09:59:58 +0200\r\n"
         "From: \"News\" <news@example.org>\r\n"
         "To: Bob <bob@example.net>, carol@example.net, \"Doe, Dan\" <dan@example.net>\r\n"
         "Subject: Weekly offers\r\nDate: Tue, 3 Jun 2008 09:59:57 +0200\r\nMessage-ID: <1@example.org>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
         "--ALT\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "This week only: http://www.example.com/offer?id=3D1 and www.example.net=20\r\n"
         "Unsubscribe at http://lists.example.org/u\r\n"
         "--ALT\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<html><head><style>p{color:red}</style></head><body><p>This week only:</p>"
         "<a href=\"http://www.example.com/offer?id=1\">offer</a>&nbsp;<b>now</b></body></html>\r\n"
         "--ALT--\r\n";
}

// A message of about `bytes` bytes: a text body plus a base64 attachment that fills it up.
std::string MessageOfSize(size_t bytes) {
  std::string raw =
      "From: a@example.org\r\nTo: b@example.net\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"BIG\"\r\n\r\n"
      "--BIG\r\nContent-Type: text/plain\r\n\r\n";
  const std::string textLine = "Some words of the body that go on for a while, line after line.\r\n";
  while (raw.size() < bytes / 4) raw += textLine;
  raw += "--BIG\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string b64Line = std::string(76, 'A') + "\r\n";
  while (raw.size() < bytes) raw += b64Line;
  raw += "--BIG--\r\n";
  return raw;
}

void BM_TypicalMessage(benchmark::State& state) {
  const std::string raw = TypicalMessage();
  for (auto _ : state) {
    clsMessageParser p;
    p.RawMessageSource(raw);
    p.ParseEnvelope();
    p.ParseEmailAddresses();
    benchmark::DoNotOptimize(modHTMLHelpers::RemoveHTMLFormatting(p.BodyPlainText()));
    benchmark::DoNotOptimize(modHTMLHelpers::RemoveHTMLFormatting(p.BodyHTML()));
    benchmark::DoNotOptimize(modURLHelpers::FindURLs(p));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_TypicalMessage);

void BM_MailMessage(benchmark::State& state) {
  const std::string raw = MessageOfSize(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    platform::MailMessage m(raw);
    benchmark::DoNotOptimize(m.BodyPlainText().size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_MailMessage)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

double MedianSeconds(const std::string& raw, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    {
      platform::MailMessage m(raw);
      benchmark::DoNotOptimize(m.Attachments().size());
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Charsets that take turns in a message's words: four, and many more, each kept by the C library
// in a converter module of its own.
const std::vector<std::string> kFourCharsets = {"koi8-r", "iso-8859-2", "utf-8", "windows-1251"};
const std::vector<std::string> kModuleCharsets = {
    "ISO-2022-JP", "UTF-7",     "GB18030",   "BIG5",        "BIG5-HKSCS",  "EUC-JP",    "EUC-KR",       "EUC-TW",
    "SHIFT_JIS",   "ISO-2022-KR", "ISO-2022-CN", "KOI8-U",  "GBK",         "CP1250",    "CP1253",       "CP1254",
    "CP1255",      "CP1256",    "CP1257",    "CP1258",      "CP866",       "CP850",     "IBM037",       "IBM1047",
    "TIS-620",     "VISCII",    "ISO-8859-5", "ISO-8859-7", "ISO-8859-8",  "ISO-8859-13", "ISO-8859-16", "MACINTOSH",
    "TSCII",       "ARMSCII-8", "GEORGIAN-PS", "JOHAB",     "EUC-JISX0213", "CP932",    "ISO-2022-JP-3", "UTF-16LE",
    "UTF-32BE",    "UCS-2"};

// A message of about `bytes` whose parts' fields hold RFC 2047 words in `charsets` in turn (in a
// parameter of no interest and in the name), or, with `plain`, the same text unencoded: every word
// of a structural field is decoded in its charset, as GMime decodes them.
std::string WordsInFields(size_t bytes, bool plain, const std::vector<std::string>& charsets = kFourCharsets) {
  std::string raw = "From: a@example.org\r\nSubject: words\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  size_t w = 0;
  auto word = [&](const std::string& text) {
    const std::string encoded = "=?" + charsets[w++ % charsets.size()] + "?Q?" + text + "?=";
    return plain ? text + std::string(encoded.size() - text.size(), 'x') : encoded;
  };
  while (raw.size() < bytes) {
    raw += "--B\r\nContent-Type: image/gif; x=\"";
    for (int i = 0; i < 10; ++i) raw += word("w" + std::to_string(i)) + " ";
    raw += "\"; name=\"" + word("photo") + ".gif\"\r\n\r\nR0lG\r\n";
  }
  return raw + "--B--\r\n";
}

// A message of about `bytes` whose parts are named in UTF-16 by two words each, a character cut
// between them, as a crafted message writes them: each name is decoded as one text.
std::string CutNames(size_t bytes) {
  std::string raw = "From: a@example.org\r\nSubject: names\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  while (raw.size() < bytes) {
    raw += "--B\r\nContent-Type: image/jpeg; name=\"=?utf-16le?Q?=70=00=68=00=6F=00=74=00=6F=00=2E=00=6A?="
           " =?utf-16le?Q?=00=70=00=67=00?=\"\r\n\r\n/9j/\r\n";
  }
  return raw + "--B--\r\n";
}

// A message of about `bytes` whose parts are named by `name(i)`.
template <typename Name>
std::string Named(size_t bytes, Name name) {
  std::string raw = "From: a@example.org\r\nSubject: names\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  for (size_t i = 0; raw.size() < bytes; ++i)
    raw += "--B\r\nContent-Type: image/jpeg; name=\"" + name(i) + "\"\r\n\r\n/9j/\r\n";
  return raw + "--B--\r\n";
}

// A long name as mail programs write it: Base64 words each padded, which the rating reads one by
// one and GMime to the first "=".
std::string PaddedName(size_t) { return "=?utf-8?B?cGhvdG8tZnJv?= =?utf-8?B?bS10aGUtdHJpcA==?= =?utf-8?B?LmpwZw==?="; }
std::string PlainName(size_t) { return std::string("photo-from-the-trip.jpg") + std::string(54, 'x'); }
// Names in charsets no converter has, each named once; and in GMime's own form of ISO 10646, each
// spelled once.
std::string MadeUpName(size_t i) { return "=?x-made-up-" + std::to_string(i) + "?Q?photo.jpg?="; }
std::string IsoFormName(size_t i) { return "=?iso-10646-" + std::to_string(i) + "?B?AHAAaABvAHQAbwAuAGoAcABn?="; }

// A message of about `bytes` whose parts' types are written as Base64 words that the two readings
// take apart: the structure is read both ways.
std::string PartedTypes(size_t bytes) {
  std::string raw = "From: a@example.org\r\nSubject: types\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  while (raw.size() < bytes)
    raw += "--B\r\nContent-Type: =?utf-8?B?dGV4dC9wbGFpbg==?= =?utf-8?B?eA==?=\r\n\r\nsome text\r\n";
  return raw + "--B--\r\n";
}
std::string PlainTypes(size_t bytes) {
  std::string raw = "From: a@example.org\r\nSubject: types\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  while (raw.size() < bytes) raw += "--B\r\nContent-Type: text/plainx" + std::string(38, ' ') + "\r\n\r\nsome text\r\n";
  return raw + "--B--\r\n";
}

// The first reading of a message, as a relay meets a new one.
double FirstSeconds(const std::string& raw) {
  const auto start = std::chrono::steady_clock::now();
  platform::MailMessage m(raw);
  benchmark::DoNotOptimize(m.Attachments().size());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Linearity: the 20 MB parse against twenty times the 1 MB parse of the same run.
  const double one = MedianSeconds(MessageOfSize(1u << 20), 21);
  const double twenty = MedianSeconds(MessageOfSize(20u << 20), 5);
  std::printf("parse 1 MB: %.2f ms, 20 MB: %.2f ms, ratio 20 MB / (20 x 1 MB) = %.2f\n", one * 1e3, twenty * 1e3,
              twenty / (20 * one));

  // Encoded words in the structural fields: the first reading of 1 MB of them against the same
  // fields unencoded, and 4 MB against four times 1 MB; 1 MB of words in 42 charsets in turn
  // (read first, their converters not yet loaded, and again); 1 MB of names cut in UTF-16.
  const double plainFields = FirstSeconds(WordsInFields(1u << 20, true));
  const double words = FirstSeconds(WordsInFields(1u << 20, false));
  const double fourWords = FirstSeconds(WordsInFields(4u << 20, false));
  std::printf("fields of 1 MB: unencoded %.2f ms, as encoded words %.2f ms (ratio %.2f); 4 MB of words %.2f ms, "
              "ratio 4 MB / (4 x 1 MB) = %.2f\n",
              plainFields * 1e3, words * 1e3, words / plainFields, fourWords * 1e3, fourWords / (4 * words));
  const std::string many = WordsInFields(1u << 20, false, kModuleCharsets);
  const double manyFirst = FirstSeconds(many), manyAgain = FirstSeconds(many);
  const double cut = FirstSeconds(CutNames(1u << 20));
  std::printf("1 MB of words in %zu charsets in turn: first %.2f ms (ratio %.2f to unencoded), again %.2f ms (ratio "
              "%.2f); 1 MB of names cut inside a UTF-16 character %.2f ms (ratio %.2f)\n",
              kModuleCharsets.size(), manyFirst * 1e3, manyFirst / plainFields, manyAgain * 1e3, manyAgain / plainFields,
              cut * 1e3, cut / plainFields);

  // Names as mail programs write them, read both ways, against plain names of the same size; names
  // in charsets never met before; types that part the two readings, so the structure is read twice.
  const double plainNames = FirstSeconds(Named(1u << 20, PlainName));
  const double padded = FirstSeconds(Named(1u << 20, PaddedName));
  const double madeUp = FirstSeconds(Named(1u << 20, MadeUpName));
  const double isoForms = FirstSeconds(Named(1u << 20, IsoFormName));
  std::printf("1 MB of names: unencoded %.2f ms; in padded Base64 words %.2f ms (ratio %.2f); each in a charset no "
              "converter has %.2f ms (ratio %.2f); each in a spelling of ISO 10646 %.2f ms (ratio %.2f)\n",
              plainNames * 1e3, padded * 1e3, padded / plainNames, madeUp * 1e3, madeUp / plainNames, isoForms * 1e3,
              isoForms / plainNames);
  const double plainTypes = FirstSeconds(PlainTypes(1u << 20)), parted = FirstSeconds(PartedTypes(1u << 20));
  std::printf("1 MB of parts typed in words the two readings take apart: %.2f ms, against plain types %.2f ms (ratio "
              "%.2f)\n",
              parted * 1e3, plainTypes * 1e3, parted / plainTypes);
  return 0;
}
