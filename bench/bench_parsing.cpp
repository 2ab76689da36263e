// Message parsing speed: time per message and per MB, and whether parsing grows linearly
// with the size of the message (a 20 MB message against twenty times a 1 MB one).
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

// A message of about `bytes` whose parts' fields hold RFC 2047 words in four charsets in turn (in a
// parameter of no interest and in the name), or, with `plain`, the same text unencoded: every word
// of a structural field is decoded, as GMime decodes them, past the totals as of no charset.
std::string WordsInFields(size_t bytes, bool plain) {
  static const char* const kCharsets[] = {"koi8-r", "iso-8859-2", "utf-8", "windows-1251"};
  std::string raw = "From: a@example.org\r\nSubject: words\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  size_t w = 0;
  auto word = [&](const std::string& text) {
    const std::string encoded = "=?" + std::string(kCharsets[w++ % 4]) + "?Q?" + text + "?=";
    return plain ? text + std::string(encoded.size() - text.size(), 'x') : encoded;
  };
  while (raw.size() < bytes) {
    raw += "--B\r\nContent-Type: image/gif; x=\"";
    for (int i = 0; i < 10; ++i) raw += word("w" + std::to_string(i)) + " ";
    raw += "\"; name=\"" + word("photo") + ".gif\"\r\n\r\nR0lG\r\n";
  }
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
  // fields unencoded, and 4 MB against four times 1 MB.
  const double plainFields = FirstSeconds(WordsInFields(1u << 20, true));
  const double words = FirstSeconds(WordsInFields(1u << 20, false));
  const double fourWords = FirstSeconds(WordsInFields(4u << 20, false));
  std::printf("fields of 1 MB: unencoded %.2f ms, as encoded words %.2f ms (ratio %.2f); 4 MB of words %.2f ms, "
              "ratio 4 MB / (4 x 1 MB) = %.2f\n",
              plainFields * 1e3, words * 1e3, words / plainFields, fourWords * 1e3, fourWords / (4 * words));
  return 0;
}
