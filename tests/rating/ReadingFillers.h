#pragma once
// Fillers that reach one reading limit each or write the structure in a way that a reader may
// take otherwise, and the messages that put one between a harmless text part and the part that
// makes them spam (or before the fields of their own header, or inside that part): the table of
// ReadingLimitsTest, and bench_bounded's at the size of a large message.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/MailMessage.h"

namespace readingfillers {

using platform::MailMessage;

// What stands between the harmless text part and the spam part, as parts of the multipart
// (`parts`), before the fields of the message's own header (`header`), or at the start of the
// spam part's content (`inPart`); the boundary the message's Content-Type declares, and the one
// its delimiter lines are written with.
struct Filler {
  const char* name;
  std::string parts, header;
  std::string contentType = "multipart/mixed; boundary=\"B\"";
  std::string inPart = "";
  std::string boundary = "B";
};

inline std::string Repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Each filler just past its limit; with `bytes`, repeated up to about that size.
inline std::vector<Filler> Fillers(size_t bytes = 0) {
  auto times = [bytes](size_t unit) { return bytes == 0 ? size_t{1} : std::max<size_t>(1, bytes / unit); };
  std::vector<Filler> out = {{"no filler", "", ""}};
  std::string charsets;
  for (const char* charset : {"utf-8", "iso-8859-1", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5",
                              "iso-8859-6", "iso-8859-7", "iso-8859-15"})
    charsets += "--B\r\nContent-Type: application/octet-stream; name=\"=?" + std::string(charset) + "?B?YWJj?=.doc\"\r\n\r\nQUJD\r\n";
  out.push_back({"nine attachments named in nine charsets", Repeated(charsets, times(charsets.size())), ""});
  const std::string words =
      "--B\r\nContent-Type: application/octet-stream; name=\"" + Repeated("=?utf-8?Q?a?= ", 100) + ".doc\"\r\n\r\nQUJD\r\n";
  out.push_back({"2,100 encoded words", Repeated(words, 21 * times(21 * words.size())), ""});
  const std::string encoded = "--B\r\nContent-Type: application/octet-stream; name*=utf-8''" + std::string(24000, 'a') +
                              "%2Edoc\r\n\r\nQUJD\r\n";
  out.push_back({"72 KB of names in RFC 2231 form", Repeated(encoded, 3 * times(3 * encoded.size())), ""});
  const std::string wide = "--B\r\nContent-Type: application/octet-stream; x=\"" + std::string(15000, 'x') + "\"\r\n\r\nQUJD\r\n";
  out.push_back({"64 KB of structural fields", Repeated(wide, 5 * times(5 * wide.size())), ""});
  const std::string tiny = "--B\r\nContent-Type: application/octet-stream\r\n\r\nQUJD\r\n";
  out.push_back({"300 parts", Repeated(tiny, MailMessage::kMaxParts * times(MailMessage::kMaxParts * tiny.size())), ""});
  const std::string fields =
      "--B\r\n" + Repeated("X-F: v\r\n", 1001) + "Content-Type: application/octet-stream\r\n\r\nQUJD\r\n";
  out.push_back({"a part of 1,001 fields", Repeated(fields, times(fields.size())), ""});
  const std::string dashes = Repeated("-- \r\n", MailMessage::kMaxDelimiterLines + 1);
  out.push_back({"10,001 lines that begin with --",
                 "--B\r\nContent-Type: application/octet-stream\r\n\r\n" + Repeated(dashes, times(dashes.size())), ""});
  std::string nest = "--B\r\n";
  for (size_t i = 1; i <= MailMessage::kMaxDepth + 1; ++i)
    nest += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" + std::to_string(i) + "\r\n";
  nest += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  out.push_back({"a part nested 25 levels deep", Repeated(nest, times(nest.size())), ""});
  const std::string stars = "--B\r\nContent-Type: application/octet-stream; x*=" + Repeated("*=", 8000) + "''x\r\n\r\nQUJD\r\n";
  out.push_back({"a field of 16 KB of *=", Repeated(stars, times(stars.size())), ""});
  const std::string name = "--B\r\nContent-Type: application/octet-stream; name=\"" +
                           std::string(MailMessage::kMaxStructuralField, 'n') + ".doc\"\r\n\r\nQUJD\r\n";
  out.push_back({"a name longer than a field GMime reads", Repeated(name, times(name.size())), ""});
  const std::string field = "X-Filler: a field of no interest\r\n";
  out.push_back({"10,001 header fields before the message's own", "",
                 Repeated(field, std::max(MailMessage::kMaxHeaders + 1, bytes / field.size()))});
  std::string contentX;
  for (int i = 1; i <= 8; ++i)
    contentX += "Content-X" + std::to_string(i) + ": =?iso-8859-" + std::to_string(i) + "?B?YWJj?=\r\n";
  out.push_back({"eight Content-X fields in eight charsets, the Content-Type in a ninth", "",
                 Repeated(contentX, times(contentX.size())), "multipart/mixed; boundary=\"B\"; x=\"=?koi8-r?B?YWJj?=\""});
  out.push_back({"a message Content-Type of 17 KB", "", "",
                 "multipart/mixed; boundary=\"B\"; x=\"" + std::string(std::max<size_t>(17 * 1024, bytes), 'x') + "\""});
  const std::string rulers = Repeated("----------\r\n", MailMessage::kMaxDelimiterLines + 1);
  out.push_back({"10,001 ruler lines inside the part", "", "", "multipart/mixed; boundary=\"B\"",
                 Repeated(rulers, times(rulers.size()))});
  out.push_back({"300 parts, then a text line that begins like the close of the boundary",
                 Repeated(tiny, MailMessage::kMaxParts * times(MailMessage::kMaxParts * tiny.size())) +
                     "--B\r\nContent-Type: text/plain\r\n\r\nthe list:\r\n--B--x\r\n",
                 ""});
  // Boundaries that hold what an encoded field holds, as RFC 2046 allows, and one written as an
  // RFC 2047 word, which is decoded as the field's other words are.
  out.push_back({"a boundary holding =?", "", "", "multipart/mixed; boundary=\"=?utf-8?q?B\"", "", "=?utf-8?q?B"});
  out.push_back({"a boundary written as an encoded word", "", "", "multipart/mixed; boundary=\"=?us-ascii?Q?BB?=\"", "",
                 "BB"});
  out.push_back({"a boundary holding *=", "", "", "multipart/mixed; boundary=\"B*=1\"", "", "B*=1"});
  out.push_back({"a boundary written boundary*=utf-8''B", "", "", "multipart/mixed; boundary*=utf-8''B"});
  // A boundary of Base64 words, the first padded: GMime's decoder stops at its "=" and reads "B",
  // the words read one by one say "Bx".
  out.push_back({"a boundary followed by a word GMime does not read", "", "",
                 "multipart/mixed; boundary=\"=?utf-8?B?Qg==?= =?utf-8?B?eA==?=\""});
  return out;
}

// A message from `from` to `to` about `subject`: a harmless text part, the filler, then `part`
// (none when empty).
inline std::string Message(const std::string& from, const std::string& subject, const Filler& filler,
                           const std::string& part, const std::string& to = "Robert <me@home.org>") {
  std::string spam = part;
  if (const size_t content = spam.find("\r\n\r\n"); content != std::string::npos) spam.insert(content + 4, filler.inPart);
  const std::string delimiter = "--" + filler.boundary;
  return filler.header +
         "Received: from mail.sender.net (mail.sender.net [198.51.100.7])\r\n"
         "\tby mx.home.org (Postfix) with ESMTP id A1; Mon, 1 Jun 2026 10:00:05 +0000\r\n"
         "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <limits@sender.net>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: " + filler.contentType + "\r\n\r\n" + delimiter +
         "\r\nContent-Type: text/plain\r\n\r\nwe meet tomorrow for the meeting agenda and the report\r\n" +
         filler.parts + (spam.empty() ? "" : delimiter + "\r\n" + spam) + delimiter + "--\r\n";
}

}  // namespace readingfillers
