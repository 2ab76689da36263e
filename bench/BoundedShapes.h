/*
 * Crosses two tables to make whole mail messages: Fillers holds token generators, and Places holds
 * builders that put a run of those tokens into a header field, a body or a MIME part. A builder
 * calls Fill, which draws tokens until the size is reached, and wraps the text with Envelope and
 * then Plain or WithText. WithLineEnds can rewrite the finished message as a last step. Both
 * tables are built once, and no random state outlives a call to Fill, so the order in which
 * messages are made does not change them.
 */
#pragma once
// Messages that put one kind of text (a filler) into one place that a stage of the rating
// reads, as much of it as a size allows: every parser and classifier meets each filler in
// the input it reads. Everything is made from the given words and fixed seeds, so a child
// process makes the same message from its name.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace shapes {

// A filler picks a word by a remainder of the list's size, so a list it draws from must not be
// empty, and neither may the words in it.
struct Words {
  // The capitalising fillers also need each word to begin with a lower-case ASCII letter.
  std::vector<std::string> dictionary;  // known words of 3 to 10 letters
  std::vector<std::string> listed;      // the look-alike list's words
};

// What the text is made of. Each filler is a stream of tokens joined by its separator.
struct Filler {
  const char* name;
  // The index i counts from 0 within one Fill, and the generator is that Fill's own. A filler that
  // uses the index alone gives the same text for any seed.
  std::function<std::string(size_t i, std::mt19937& random, const Words& words)> token;
  // Goes between two tokens, not before the first. An empty one lets the tokens run together,
  // which makes "one run" a single unbroken stretch.
  const char* separator = " ";
};

// Draws n characters from the `range` characters that start at `from`: 'A' with 6 gives A to F,
// the letters among the hex digits. The range must be above zero, as it is the divisor.
inline std::string Letters(std::mt19937& random, size_t n, char from = 'a', int range = 26) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(from + static_cast<int>(random() % static_cast<unsigned>(range)));
  return s;
}

// A listed word written with look-alike characters, as the spam word list finds it.
inline std::string LookAlike(const std::string& word, std::mt19937& random) {
  std::string out;
  for (char c : word) {
    // Drawn once for each letter, so a word comes out partly swapped, and by chance sometimes not
    // at all.
    const bool swap = random() % 2 == 0;
    // A letter that is to stay is switched on as 0, which matches no case, so the default copies c
    // from the word. Letters without a look-alike end there too.
    switch (swap ? c : 0) {
      case 'a': out += random() % 2 ? "@" : "4"; break;
      case 'i': out += random() % 2 ? "1" : "!"; break;
      case 'l': out += random() % 2 ? "1" : "|"; break;
      case 'o': out += "0"; break;
      case 's': out += random() % 2 ? "$" : "5"; break;
      // The one swap that writes two characters, so the result can be longer than the word.
      case 'v': out += "\\/"; break;
      default: out += c;
    }
  }
  // At least as long as the word, since each letter adds one character or more.
  return out;
}

// The functions capture nothing: a token depends on its index, the generator and the words alone.
inline const std::vector<Filler>& Fillers() {
  static const std::vector<Filler> fillers = {
      {"words", [](size_t, std::mt19937& r, const Words& w) { return w.dictionary[r() % w.dictionary.size()]; }},
      {"unknown words", [](size_t, std::mt19937& r, const Words&) { return Letters(r, 3 + r() % 8); }},
      {"capitalised words",
       [](size_t, std::mt19937& r, const Words& w) {
         std::string s = w.dictionary[r() % w.dictionary.size()];
         // Shifts the letter by the distance between the ASCII cases, so 'm' becomes 'M'. Any
         // other kind of character would turn into something unrelated.
         s[0] = static_cast<char>(s[0] - 'a' + 'A');
         return s;
       }},
      {"look-alike words",
       [](size_t, std::mt19937& r, const Words& w) { return LookAlike(w.listed[r() % w.listed.size()], r); }},
      {"look-alike words with tails",
       [](size_t, std::mt19937& r, const Words& w) {
         // The 1 to 4 letters follow without a gap, so the listed word is the start of the token
         // but not the whole of it.
         return LookAlike(w.listed[r() % w.listed.size()], r) + Letters(r, 1 + r() % 4);
       }},
      {"near look-alikes",
       [](size_t, std::mt19937& r, const Words& w) {
         std::string s = LookAlike(w.listed[r() % w.listed.size()], r);
         // Replaces just the last character, so a comparison with the listed word gets to its end
         // before it can fail.
         s.back() = 'q';
         return s;
       }},
      {"camel-case phrases",
       [](size_t, std::mt19937& r, const Words& w) {
         std::string s;
         // Four capitalised words without a gap, as in "ReportMeetingTeamAgenda": only the
         // capitals show where a word begins.
         for (int k = 0; k < 4; ++k) {
           std::string part = w.dictionary[r() % w.dictionary.size()];
           part[0] = static_cast<char>(part[0] - 'a' + 'A');
           s += part;
         }
         return s;
       }},
      {"web addresses",
       [](size_t i, std::mt19937&, const Words&) {
         // The index stands in both the host and the path, so no two addresses of one text are the
         // same.
         return "http://www.site" + std::to_string(i) + ".com/p" + std::to_string(i);
       }},
      {"bare domains", [](size_t i, std::mt19937&, const Words&) { return "name" + std::to_string(i) + ".com"; }},
      {"www names", [](size_t i, std::mt19937&, const Words&) { return "www" + std::to_string(i); }},
      {"addresses",
       [](size_t i, std::mt19937&, const Words&) {
         // The host number wraps at 977 while the user number goes on: tokens 0 and 977 share a
         // host but are two different addresses. The comma makes the tokens an address list.
         return "user" + std::to_string(i) + "@host" + std::to_string(i % 977) + ".com,";
       }},
      {"names and addresses",
       [](size_t i, std::mt19937& r, const Words& w) {
         // A quoted display name of two words, then the address in angle brackets. Hosts repeat
         // after 97 tokens, whole addresses do not.
         return "\"" + w.dictionary[r() % w.dictionary.size()] + " " + w.dictionary[r() % w.dictionary.size()] +
                "\" <u" + std::to_string(i) + "@h" + std::to_string(i % 97) + ".org>,";
       }},
      {"name pieces", [](size_t, std::mt19937&, const Words&) { return std::string("word "); }},
      {"at signs", [](size_t, std::mt19937& r, const Words&) { return Letters(r, 3) + "@" + Letters(r, 3); }},
      {"bracketed addresses",
       [](size_t i, std::mt19937&, const Words&) {
         // The last number runs from 1 to 250, and the one before it rises after each 250 tokens:
         // index 249 ends in 0.250 and index 250 in 1.1. After 62,500 tokens the addresses repeat.
         return "[203.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + "]";
       }},
      {"trace words", [](size_t, std::mt19937&, const Words&) { return std::string("from a by b with c ;"); }},
      {"dates", [](size_t, std::mt19937&, const Words&) { return std::string("Mon, 1 Jun 2026 10:00:00 +0000"); }},
      {"numbers", [](size_t i, std::mt19937&, const Words&) { return std::to_string(i); }},
      {"dash lines", [](size_t i, std::mt19937&, const Words&) { return "\r\n--b" + std::to_string(i % 7) + "\r\n"; }, ""},
      {"tags", [](size_t i, std::mt19937&, const Words&) { return "<t" + std::to_string(i) + ">"; }},
      {"links",
       [](size_t i, std::mt19937&, const Words&) {
         return "<a href=\"http://h" + std::to_string(i) + ".example.com/\">link</a>";
       }},
      {"unclosed links", [](size_t, std::mt19937&, const Words&) { return std::string("<a "); }},
      {"style sheets", [](size_t, std::mt19937&, const Words&) { return std::string("<style x</style>"); }},
      {"quoted-printable codes", [](size_t, std::mt19937&, const Words&) { return std::string("=3D=20=2E=0A=41"); }, ""},
      {"quoted-printable runs",
       [](size_t, std::mt19937& r, const Words&) { return "=" + Letters(r, 2, 'A', 6) + "=" + Letters(r, 2, 'A', 6); },
       ""},
      {"non-breaking spaces", [](size_t, std::mt19937&, const Words&) { return std::string("&nbsp;"); }, ""},
      {"plurals", [](size_t, std::mt19937&, const Words&) { return std::string("(s)'s"); }, ""},
      {"punctuation", [](size_t, std::mt19937&, const Words&) { return std::string(".,;:!?()[]{}'\""); }},
      {"blanks", [](size_t, std::mt19937&, const Words&) { return std::string(" \t"); }, ""},
      {"one run", [](size_t, std::mt19937&, const Words&) { return std::string("aaaaaaaaaaaaaaaa"); }, ""},
      {"words of 300 letters", [](size_t, std::mt19937& r, const Words&) { return Letters(r, 300); }},
      {"words of 8,000 letters", [](size_t, std::mt19937& r, const Words&) { return Letters(r, 8000); }},
      {"words of 8,000 look-alike marks",
       [](size_t, std::mt19937& r, const Words&) {
         // Holds the marks that LookAlike can write, with the backslash and the slash as
         // characters of their own, and the round brackets.
         static const std::string kMarks = "|\\/!1@4$50()";
         std::string s;
         for (int k = 0; k < 8000; ++k) s += kMarks[r() % kMarks.size()];
         return s;
       }},
      {"words of 8,000 bars", [](size_t, std::mt19937&, const Words&) { return std::string(8000, '|'); }},
      {"UTF-8 text",
       [](size_t, std::mt19937& r, const Words&) {
         // Written as byte escapes, so the text does not depend on the encoding the compiler
         // assumes for the source.
         static const char* const kWords[] = {"\xC3\xA9t\xC3\xA9", "\xE6\xBC\xA2\xE5\xAD\x97", "gr\xC3\xBC\xC3\x9F",
                                              "\xD0\xBC\xD0\xB8\xD1\x80"};
         // The 4 must stay the number of entries in kWords, or the pick would miss some or read
         // past the end.
         return std::string(kWords[r() % 4]);
       }},
      {"raw bytes",
       [](size_t, std::mt19937& r, const Words&) {
         std::string s;
         for (int k = 0; k < 8; ++k) {
           // Any byte value can come, zero included, so the text has to be handled by its length
           // and not as a C string.
           char c = static_cast<char>(r() % 256);
           // A carriage return or line feed would break the line or header field that the text is
           // put into, so both become 'x'.
           s += c == '\r' || c == '\n' ? 'x' : c;
         }
         return s;
       }},
      {"encoded words",
       [](size_t, std::mt19937& r, const Words&) { return "=?utf-8?B?" + Letters(r, 12, 'A', 26) + "?="; }},
  };
  return fillers;
}

// Text of about `bytes` from a filler: tokens joined by its separator, with a line end
// (CRLF, or CRLF and a blank when folded) once a line holds 76 characters, or none.
enum class Lines { kNone, kBody, kFolded };

// The size is tested before each token, so the text has at least `bytes` characters and may run
// over by a token with what precedes it: 100 bytes of 8,000-letter words give 8,000. For 0 bytes
// it is empty.
inline std::string Fill(const Filler& filler, size_t bytes, Lines lines, const Words& words, uint32_t seed) {
  // A new generator for each call makes the text depend on the arguments alone, not on what was
  // built earlier.
  std::mt19937 random(seed);
  std::string out;
  out.reserve(bytes + 100);
  size_t lineStart = 0;
  // Ends only if each round adds something, so a filler must not have both an empty token and an
  // empty separator.
  for (size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += filler.separator;
    // Lines break between tokens, never inside one, so 76 is the least length that brings a break
    // and not a limit: words of 300 letters stand one to a line.
    if (lines != Lines::kNone && out.size() - lineStart >= 76) {
      // The blank marks the next line as a continuation of the same header field. Without it the
      // rest of the text would count as new header lines.
      out += lines == Lines::kFolded ? "\r\n " : "\r\n";
      // Taken after the fold's blank, which therefore does not count towards the 76.
      lineStart = out.size();
    }
    out += filler.token(i, random, words);
  }
  return out;
}

// Where the text goes.
struct Place {
  const char* name;
  // The message with about `bytes` of the filler's text there.
  std::function<std::string(const Filler&, size_t bytes, const Words&)> build;
};

// Puts `field` where the header named `replace` stands, or at the end when none has that name, as
// with "Cc" or "". The field must bring its own name and CRLF. The empty line that ends the header
// is left to the caller.
inline std::string Envelope(const std::string& replace, const std::string& field) {
  std::string fields[][2] = {{"Received",
                              "from mail.example.org (mail.example.org [203.0.113.9]) by mx.home.org with ESMTP id 1; "
                              "Mon, 1 Jun 2026 10:00:00 +0000"},
                             {"From", "Sender <sender@example.org>"},
                             {"To", "Bob <me@home.org>"},
                             {"Subject", "a few words of news"},
                             {"Date", "Mon, 1 Jun 2026 10:00:00 +0000"},
                             {"Message-ID", "<shape@example.org>"},
                             {"MIME-Version", "1.0"}};
  std::string head;
  bool placed = false;
  for (auto& f : fields) {
    // An exact comparison, case included: "subject" would match nothing and be added as a second
    // Subject.
    if (f[0] == replace) {
      head += field;
      placed = true;
    } else {
      head += f[0] + ": " + f[1] + "\r\n";
    }
  }
  // With both arguments empty this gives the standard fields unchanged.
  return placed ? head : head + field;
}

// Content-Type becomes the last field and the empty line after it ends the header, so `head` must
// end with a CRLF and must not hold an empty line itself. The type may bring parameters, such as a
// boundary.
inline std::string WithText(const std::string& head, const std::string& type, const std::string& body) {
  return head + "Content-Type: " + type + "\r\n\r\n" + body + "\r\n";
}

// The body is one short sentence, so a large message made here has its size in the header.
inline std::string Plain(const std::string& head) {
  return WithText(head, "text/plain", "Dear Bob, the papers are ready.");
}

// Some builders spend the size on one stretch of text, others on many small pieces whose total
// reaches it.
inline const std::vector<Place>& Places() {
  // Makes the builder for a field that is filler text from its start. The inner function keeps a
  // copy of the pointer, not of the characters, so the name must outlive the table, as a literal
  // does.
  static const auto field = [](const char* name, Lines lines) {
    return [name, lines](const Filler& f, size_t bytes, const Words& w) {
      // The name serves twice: it tells Envelope which field to replace, and it begins the new
      // one.
      return Plain(Envelope(name, std::string(name) + ": " + Fill(f, bytes, lines, w, 1) + "\r\n"));
    };
  };
  static const std::vector<Place> places = {
      {"Subject", field("Subject", Lines::kNone)},
      {"folded Subject", field("Subject", Lines::kFolded)},
      {"From", field("From", Lines::kNone)},
      {"To", field("To", Lines::kNone)},
      {"Cc", field("Cc", Lines::kFolded)},
      {"Reply-To", field("Reply-To", Lines::kNone)},
      {"Return-Path", field("Return-Path", Lines::kNone)},
      {"Sender", field("Sender", Lines::kNone)},
      {"X-Mailer", field("X-Mailer", Lines::kNone)},
      {"Date", field("Date", Lines::kNone)},
      {"a Received line",
       [](const Filler& f, size_t bytes, const Words& w) {
         return Plain(Envelope("Received", "Received: from " + Fill(f, bytes, Lines::kFolded, w, 1) + "\r\n"));
       }},
      {"Received lines",
       [](const Filler& f, size_t bytes, const Words& w) {
         std::string lines;
         // The size bounds the lines together. Each line's number is its seed, so random fillers
         // differ from line to line while those that use only the index repeat.
         for (uint32_t i = 0; lines.size() < bytes; ++i)
           lines += "Received: from " + Fill(f, 150, Lines::kNone, w, i) + "\r\n";
         return Plain(Envelope("Received", lines));
       }},
      {"header fields",
       [](const Filler& f, size_t bytes, const Words& w) {
         std::string fields;
         // Each field has its own name, X-F0, X-F1 and so on, and takes at least 48 bytes with its
         // name and line end, so 4,800 bytes make at most 100 fields.
         for (uint32_t i = 0; fields.size() < bytes; ++i)
           fields += "X-F" + std::to_string(i) + ": " + Fill(f, 40, Lines::kNone, w, i) + "\r\n";
         return Plain(Envelope("", fields));
       }},
      {"Content-Type parameter",
       [](const Filler& f, size_t bytes, const Words& w) {
         // The text stands inside a quoted value, so a filler that holds a double quote, such as
         // the punctuation, closes it early.
         return WithText(Envelope("", ""),
                         "text/plain; charset=us-ascii; x=\"" + Fill(f, bytes, Lines::kFolded, w, 1) + "\"",
                         "Dear Bob, the papers are ready.");
       }},
      {"plain text",
       [](const Filler& f, size_t bytes, const Words& w) {
         return WithText(Envelope("", ""), "text/plain", Fill(f, bytes, Lines::kBody, w, 1));
       }},
      {"plain text of one line",
       [](const Filler& f, size_t bytes, const Words& w) {
         // Fill adds no line ends here, so the body is one line unless the tokens bring their own,
         // as the dash lines do.
         return WithText(Envelope("", ""), "text/plain", Fill(f, bytes, Lines::kNone, w, 1));
       }},
      {"HTML",
       [](const Filler& f, size_t bytes, const Words& w) {
         // The html and body elements stay open to the end of the message.
         return WithText(Envelope("", ""), "text/html", "<html><body>" + Fill(f, bytes, Lines::kBody, w, 1));
       }},
      {"enriched text",
       [](const Filler& f, size_t bytes, const Words& w) {
         return WithText(Envelope("", ""), "text/enriched", Fill(f, bytes, Lines::kBody, w, 1));
       }},
      {"fields of 300 parts",
       [](const Filler& f, size_t bytes, const Words& w) {
         std::string body;
         for (uint32_t p = 0; p < 300; ++p) {
           body += "--B\r\nContent-Type: text/plain\r\n";
           const size_t start = body.size();
           // Each part gets an equal share in whole numbers: 30,000 bytes give 100 for each part's
           // fields, and fewer than 300 give none. Measuring from `start` leaves out the earlier
           // parts. The seeds of two parts stay apart as long as a part has at most 1,000 fields.
           for (uint32_t i = 0; body.size() - start < bytes / 300; ++i)
             body += "X-F" + std::to_string(i) + ": " + Fill(f, 20, Lines::kNone, w, p * 1000 + i) + "\r\n";
           // The first CRLF makes the empty line that ends the part's header, so "word" is its
           // body.
           body += "\r\nword\r\n";
         }
         // The last part ends with a CRLF, so the closing boundary begins a line, as it must to be
         // recognised.
         return WithText(Envelope("", ""), "multipart/mixed; boundary=\"B\"", body + "--B--");
       }},
      {"bodies of 300 parts",
       [](const Filler& f, size_t bytes, const Words& w) {
         std::string body;
         // Even parts are plain text and odd ones HTML, 150 of each, with the part's number as the
         // seed.
         for (uint32_t p = 0; p < 300; ++p)
           body += "--B\r\nContent-Type: " + std::string(p % 2 ? "text/html" : "text/plain") + "\r\n\r\n" +
                   Fill(f, bytes / 300, Lines::kBody, w, p) + "\r\n";
         return WithText(Envelope("", ""), "multipart/mixed; boundary=\"B\"", body + "--B--");
       }},
      {"attachment names",
       [](const Filler& f, size_t bytes, const Words& w) {
         std::string body;
         // The size counts whole parts and not the names alone. For 0 bytes there is no part, just
         // the closing boundary.
         for (uint32_t p = 0; body.size() < bytes; ++p)
           body += "--B\r\nContent-Type: application/octet-stream; name=\"" + Fill(f, 200, Lines::kNone, w, p) +
                   "\"\r\n\r\nQUJD\r\n";
         return WithText(Envelope("", ""), "multipart/mixed; boundary=\"B\"", body + "--B--");
       }},
      {"preamble",
       [](const Filler& f, size_t bytes, const Words& w) {
         // The text comes before the first boundary and so belongs to no part. One short part
         // follows it.
         return WithText(Envelope("", ""), "multipart/mixed; boundary=\"B\"",
                         Fill(f, bytes, Lines::kBody, w, 1) + "\r\n--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B--");
       }},
      {"forwarded message",
       [](const Filler& f, size_t bytes, const Words& w) {
         // Half of the size goes to the inner Subject and half to the inner body, with different
         // seeds so that random fillers do not repeat themselves.
         return WithText(Envelope("", ""), "message/rfc822",
                         "Subject: " + Fill(f, bytes / 2, Lines::kFolded, w, 2) +
                             "\r\nContent-Type: text/plain\r\n\r\n" + Fill(f, bytes / 2, Lines::kBody, w, 1));
       }},
  };
  return places;
}

// The line ends a message is sent with.
enum class LineEnds { kCRLF, kCR, kLF };

// Rewrites CRLF pairs alone: a CR or LF that stands by itself is copied as it is. A pair becomes
// one character, so the result is never longer than the input.
inline std::string WithLineEnds(std::string raw, LineEnds ends) {
  if (ends == LineEnds::kCRLF) return raw;
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // The length is tested before the next character is read, so a CR at the very end is copied
    // like any other character.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      out += ends == LineEnds::kCR ? '\r' : '\n';
      // Passes over the LF of the pair, which would otherwise be copied as well.
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace shapes
