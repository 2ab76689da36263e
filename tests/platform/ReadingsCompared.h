#pragma once
// The readings of a message's structure side by side: the rating's (GMime up to its limits, the
// plain walk behind them, both given the header blocks as our reading of their fields has them)
// and the plain walk's alone; and the rating's beside GMime's own reading of the message as
// written, where the two meet. For the tests, the fuzzer and the corpus check, which feed them
// the same messages.
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MailMessage.h"

namespace readings {

// Where a generator's choices come from: a seeded random sequence, or the bytes a fuzzer gives
// (each byte one choice, 0 once they are used up), so that the fuzzer steers the grammar.
class Choices {
 public:
  explicit Choices(uint32_t seed) : m_random(seed) {}
  Choices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  size_t Pick(size_t n) {
    if (n <= 1) return 0;
    if (m_data == nullptr) return static_cast<size_t>(m_random() % n);
    return m_at < m_size ? m_data[m_at++] % n : 0;
  }

 private:
  std::mt19937 m_random;
  const uint8_t* m_data = nullptr;
  size_t m_size = 0, m_at = 0;
};

// The bytes of `text` in a charset (an iconv name), or with "crafted", in UTF-7 with every
// character in its Base64 form, as a crafted name is written.
inline std::string InCharset(const std::string& text, const std::string& charset) {
  const bool crafted = charset == "crafted";
  gsize written = 0;
  gchar* converted = g_convert(text.data(), static_cast<gssize>(text.size()), crafted ? "UTF-16BE" : charset.c_str(),
                               "UTF-8", nullptr, &written, nullptr);
  std::string bytes = converted != nullptr ? std::string(converted, written) : text;
  g_free(converted);
  if (!crafted) return bytes;
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string utf7 = "+" + std::string(base64) + "-";
  g_free(base64);
  utf7.erase(std::remove(utf7.begin(), utf7.end(), '='), utf7.end());
  return utf7;
}

// One RFC 2047 word of `bytes` in that charset, Base64 or Q (in the letter case given).
inline std::string Word(const std::string& charset, char encoding, const std::string& bytes) {
  std::string out = "=?" + charset + "?" + encoding + "?";
  if (encoding == 'B' || encoding == 'b') {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    out += encoded;
    g_free(encoded);
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
      if (std::isalnum(c) || c == '.' || c == '-') out += static_cast<char>(c);
      else out += std::string("=") + kHex[c >> 4] + kHex[c & 15];
    }
  }
  return out + "?=";
}

// The charsets words are written in, each with the ways a name of it is spelled: some hold ASCII
// as it is, the others write each character in several bytes (or, EBCDIC, in other bytes).
struct WordCharset {
  const char* iconv;
  const char* spellings[3];
};
inline constexpr WordCharset kWordCharsets[] = {
    {"US-ASCII", {"us-ascii", "US-ASCII", "us-ascii*en"}}, {"UTF-8", {"utf-8", "UTF-8", "utf8"}},
    {"ISO-8859-1", {"iso-8859-1", "ISO_8859-1", "iso-8859-1*en"}}, {"UTF-16LE", {"utf-16le", "UTF-16LE", "utf-16le*en"}},
    {"UTF-16BE", {"utf-16be", "UTF-16BE", "utf16be"}},        {"UTF-32LE", {"utf-32le", "UTF-32LE", "utf-32le*de"}},
    {"UTF-32BE", {"utf-32be", "Utf-32be", "UTF32BE"}},        {"crafted", {"utf-7", "UTF-7", "utf-7*en"}},
    {"IBM037", {"ibm037", "IBM037", "ebcdic-us"}},
};

// `text` written as RFC 2047 words, as mail programs write a field's text, and as a crafted one
// is: in one charset (`iconv`, spelled as one of `spellings`), its bytes cut anywhere (inside a character too) into one to three words,
// each in Q or B (either letter case, most often the first word's), the charset spelled in one
// way or, now and then, another; blanks or a fold between them, or nothing. Neighbouring Base64
// words are cut from one Base64 text, a group of it going on in the next word, as a crafted run
// is written (where a word before the last ends with "=", as mail programs write each word, the
// rating reads the words behind it, which GMime's decoder does not).
inline std::string WordsIn(Choices& choices, const std::string& text, const std::string& iconv,
                           const std::vector<std::string>& spellings) {
  const std::string bytes = InCharset(text, iconv);
  std::vector<size_t> cuts = {0, bytes.size()};
  for (size_t i = 0, n = bytes.size() < 2 ? 0 : choices.Pick(3); i < n; ++i) cuts.push_back(1 + choices.Pick(bytes.size() - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  static const char kEncodings[] = "QqBb";
  const char first = kEncodings[choices.Pick(4)];
  const std::string& spelling = spellings[choices.Pick(spellings.size())];
  std::vector<char> encodings;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) encodings.push_back(choices.Pick(4) == 0 ? kEncodings[choices.Pick(4)] : first);
  auto base64 = [](char e) { return e == 'B' || e == 'b'; };
  static const char* const kBetween[] = {"", " ", "\r\n ", "\r\n\t"};
  std::string out;
  for (size_t i = 0; i + 1 < cuts.size();) {
    // The words of one encoding from here on: Base64 ones cut from one text, Q ones each alone.
    size_t end = i + 1;
    while (base64(encodings[i]) && end + 1 < cuts.size() && base64(encodings[end])) ++end;
    std::string whole = bytes.substr(cuts[i], cuts[end] - cuts[i]);
    if (base64(encodings[i])) {
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(whole.data()), whole.size());
      whole = encoded;
      g_free(encoded);
    }
    for (size_t k = i; k < end; ++k) {
      if (k > 0) out += kBetween[choices.Pick(std::size(kBetween))];
      const std::string& name = choices.Pick(4) == 0 ? spellings[choices.Pick(spellings.size())] : spelling;
      if (!base64(encodings[k])) {
        out += Word(name, encodings[k], whole);
        continue;
      }
      auto at = [&](size_t cut) { return cut == cuts[end] ? whole.size() : ((cut - cuts[i]) * 4 + 2) / 3; };
      out += "=?" + name + "?" + encodings[k] + "?" + whole.substr(at(cuts[k]), at(cuts[k + 1]) - at(cuts[k])) + "?=";
    }
    i = end;
  }
  return out;
}

// Charsets with spellings that GMime converts alike: its own table of names, its forms of ISO and
// Windows names (letters behind an ISO number, anything behind "iso-10646"), the C library's
// names with characters it passes over or reads as options, and names no converter has (ASCII
// text, which every reading keeps as it is). A "%" in a spelling is drawn as letters, a "#" as a
// name made of the pieces of those forms (ASCII text read in whatever charset it names).
struct SpelledCharset {
  const char* iconv;
  std::vector<std::string> spellings;
};
inline const std::vector<SpelledCharset>& SpelledCharsets() {
  static const std::vector<SpelledCharset> all = {
      {"UCS-2BE", {"iso-10646-1", "ISO_10646-1", "iso10646", "iso-10646-%", "iso_10646%", "ISO10646-%", "iso-10646"}},
      {"ISO-8859-1", {"iso-8859-1", "ISO_8859-1", "iso8859_1", "iso-8859-1%", "latin1", "ISO-8859-1,,", "iso-8859-1 "}},
      {"ISO-8859-2", {"iso-8859-2", "iso8859-2", "iso_8859_2%", "l2"}},
      {"CP1252", {"windows-1252", "Windows-CP1252", "microsoft-1252", "MICROSOFT-cp1252", "cp1252", "CP1252 "}},
      {"CP1251", {"windows-1251", "microsoft-cp1251", "windows-cp1251"}},
      {"EUC-KR", {"ks_c_5601-1987", "KSC-5601", "5601", "euc-kr", "euckr-0"}},
      {"GBK", {"gb2312", "GB-2312", "euc-cn", "gbk", "gb2312-80"}},
      {"UTF-8", {"utf-8", "UTF8", "utf-8*en", "utf-8 ", "utf-8,,", "iso-ir-193", "utf-8/"}},
      {"UTF-16LE", {"utf-16le", "UTF-16LE,,", "+utf-16le", "utf-16le "}},
      {"KOI8-R", {"koi8-r", "KOI8-R/", "koi8-r,"}},
      {"SJIS", {"sjis", "pck", "jisx0208.1983-0", "shift_jis"}},
      {"US-ASCII", {"x-no-such-%", "x-unknown", "X-Unknown", "iso646-us", "us-ascii", "x-%-%"}},
      {"US-ASCII", {"#", "#", "#"}},
  };
  return all;
}

inline std::string Spelled(Choices& choices, const std::string& spelling) {
  std::string out;
  for (char c : spelling) {
    if (c == '#') {
      static const char* const kPieces[] = {"iso", "ISO", "windows-", "Microsoft-", "cp", "utf", "ucs", "-", "_", " ",
                                            ",", "/", "8859", "10646", "1", "2", "2022", "jp", "125", "x", "8", "16",
                                            "le", "unknown", "ks_c_5601", "gb2312", "0", "4294967296", "+", "*"};
      for (size_t i = 0, n = 1 + choices.Pick(6); i < n; ++i) out += kPieces[choices.Pick(std::size(kPieces))];
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    static const char kLetters[] = "abcxyzQ-";
    for (size_t i = 0, n = 1 + choices.Pick(5); i < n; ++i) out += kLetters[choices.Pick(sizeof kLetters - 1)];
  }
  return out;
}

// `text` as words in a drawn charset, every word under one spelling in either letter case.
inline std::string SpelledWords(Choices& choices, const std::string& text) {
  const SpelledCharset& charset = SpelledCharsets()[choices.Pick(SpelledCharsets().size())];
  std::string spelling = Spelled(choices, charset.spellings[choices.Pick(charset.spellings.size())]);
  std::string upper = spelling;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return WordsIn(choices, text, charset.iconv, {spelling, upper});
}

// `text` as words in a charset of kWordCharsets, or now and then in one of SpelledCharsets.
inline std::string EncodedWords(Choices& choices, const std::string& text) {
  if (choices.Pick(4) == 0) return SpelledWords(choices, text);
  const WordCharset& charset = kWordCharsets[choices.Pick(std::size(kWordCharsets))];
  return WordsIn(choices, text, charset.iconv, {std::begin(charset.spellings), std::end(charset.spellings)});
}

// `text` as a run of Base64 words in one charset that the two readings of words take apart
// (GMime's decoder stops at the first "=", the rating reads each word to its end): as mail
// programs write a long name (the text cut in pieces, each its own word, padded with "="), or as
// a sender writes one (the text as GMime reads it, then words GMime does not read); or as a field
// is written otherwise (now and then).
inline std::string PaddedWords(Choices& choices, const std::string& text) {
  auto word = [&](const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = std::string("=?") + (choices.Pick(4) ? "utf-8" : "UTF-8") + "?" + (choices.Pick(3) ? "B" : "b") +
                      "?" + encoded + "?=";
    g_free(encoded);
    return out;
  };
  static const char* const kBetween[] = {" ", "\r\n ", "", "\t"};
  auto between = [&] { return std::string(kBetween[choices.Pick(std::size(kBetween))]); };
  switch (choices.Pick(5)) {
    case 0:
    case 1: {
      // In pieces, each padded where its bytes make no whole group.
      std::string out;
      size_t at = 0;
      for (size_t pieces = 2 + choices.Pick(3); at < text.size(); --pieces) {
        const size_t n = pieces <= 1 ? text.size() - at : 1 + choices.Pick(text.size() - at);
        if (!out.empty()) out += between();
        out += word(text.substr(at, n));
        at += n;
      }
      return out;
    }
    case 2:
    case 3: {
      // What GMime reads, padded, then what it does not.
      static const char* const kTails[] = {"x", "/x", ".txt", " ", "-2", "zz", ";", "\"", "ed", "/plain"};
      std::string out = word(text);
      for (size_t i = 0, n = 1 + choices.Pick(2); i < n; ++i) out += between() + word(kTails[choices.Pick(std::size(kTails))]);
      return out;
    }
    default:
      return choices.Pick(2) ? text : word(text);
  }
}

// Attachments named by one encoded word each, the charsets taking turns.
inline std::string NamesInTurns(const std::vector<std::string>& charsets, size_t parts) {
  std::string raw = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  for (size_t i = 0; i < parts; ++i)
    raw += "--B\r\nContent-Type: application/octet-stream; name=\"=?" + charsets[i % charsets.size()] +
           "?B?YWJj?=.jpg\"\r\n\r\nQUJD\r\n";
  return raw + "--B--\r\n";
}

// Messages that spend whatever a reading could keep for the process, `round` spelling them anew:
// 1,100 charset names no converter has; names GMime reads as its own forms; the C library's names
// written with characters it passes over; words and RFC 2231 names by the thousand.
inline std::vector<std::string> CharsetSpenders(const std::string& round) {
  std::vector<std::string> out;
  for (size_t batch = 0; batch < 2; ++batch) {
    std::vector<std::string> names;
    for (size_t i = 0; i < 1100; ++i) names.push_back("x-made-up-" + round + std::to_string(batch) + "-" + std::to_string(i));
    out.push_back(NamesInTurns(names, names.size()));
  }
  std::vector<std::string> forms;
  for (size_t i = 0; i < 600; ++i) {
    forms.push_back("iso-10646-" + round + std::to_string(i));
    forms.push_back("ISO_8859-1" + std::string(1 + i % 7, 'q') + round + std::to_string(i));
    forms.push_back("windows-9" + std::to_string(i) + round);
    forms.push_back(round + "utf-8" + std::string(1 + i % 40, i % 2 ? ',' : ' '));
  }
  out.push_back(NamesInTurns(forms, forms.size()));
  std::string words = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "=?utf-8?Q?a?= ";
  for (int i = 0; i < 21; ++i)
    words += "--B\r\nContent-Type: application/octet-stream; name=\"" + hundred + ".doc\"\r\n\r\nQUJD\r\n";
  for (int i = 0; i < 3; ++i)
    words += "--B\r\nContent-Type: application/octet-stream; name*=utf-8''" + std::string(24000, 'a') + "%2Edoc\r\n\r\nQUJD\r\n";
  out.push_back(words + "--B--\r\n");
  return out;
}

// A message whose boundary, text part's type and picture's name are written in drawn charsets
// and spellings: RFC 2047 words, or for the name now and then an RFC 2231 value.
inline std::string SpelledMessage(Choices& choices) {
  std::string name;
  if (choices.Pick(3) == 0) {
    const SpelledCharset& charset = SpelledCharsets()[choices.Pick(SpelledCharsets().size())];
    const std::string bytes = InCharset("photo.jpg", charset.iconv);
    static const char kHex[] = "0123456789ABCDEF";
    name = "name*=" + Spelled(choices, charset.spellings[choices.Pick(charset.spellings.size())]) + "''";
    for (unsigned char c : bytes) name += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  } else {
    name = "name=\"" + SpelledWords(choices, "photo.jpg") + "\"";
  }
  return "From: a@example.org\r\nSubject: spelled\r\nContent-Type: multipart/mixed; boundary=\"" +
         SpelledWords(choices, "bound") + "\"\r\n\r\n--bound\r\nContent-Type: " + SpelledWords(choices, "text/html") +
         "\r\n\r\n<p>casino-royal</p>\r\n--bound\r\nContent-Type: image/jpeg; " + name + "\r\n\r\n/9j/\r\n--bound--\r\n";
}

inline std::string Described(const platform::MailPart& p) {
  return p.contentType + (p.attachment ? " attachment" : " text") + " at " + std::to_string(p.offset) + "+" +
         std::to_string(p.length);
}

// "" when both readings give the same parts (types, dispositions, where their contents stand),
// the same names and the same text bodies; else the first difference. None when the rating's
// reading reached a limit: the plain walk then reads what GMime did not.
inline std::optional<std::string> Differences(std::string_view raw) {
  using platform::MailMessage;
  MailMessage gmime, plain;
  gmime.Source(raw, false, {.plainOnly = false, .listParts = true});
  if (gmime.Bounded()) return std::nullopt;
  plain.Source(raw, false, {.plainOnly = true, .listParts = true});
  const auto& a = gmime.Parts();
  const auto& b = plain.Parts();
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? Described(a[i]) : "none", y = i < b.size() ? Described(b[i]) : "none";
    if (x != y) return "part " + std::to_string(i) + ": GMime " + x + ", plain " + y;
  }
  for (size_t i = 0; i < gmime.Attachments().size() && i < plain.Attachments().size(); ++i) {
    if (gmime.Attachments()[i].name != plain.Attachments()[i].name)
      return "name " + std::to_string(i) + ": GMime " + gmime.Attachments()[i].name + ", plain " + plain.Attachments()[i].name;
  }
  if (gmime.BodyPlainText() != plain.BodyPlainText()) return "plain text";
  if (gmime.BodyHTML() != plain.BodyHTML()) return "HTML";
  if (gmime.BodyEnriched() != plain.BodyEnriched()) return "enriched text";
  return "";
}

// Random MIME structures written in the ways two readers may take apart: nested multiparts and
// attached messages, boundaries that begin like others or hold odd but legal characters, written
// quoted, plain, folded, encoded (RFC 2231), in pieces or as RFC 2047 words (padded ones too, which
// the two readings of words take apart); delimiters with blanks behind them and
// lines that begin like one or like a close but go on; header blocks that a delimiter ends; names
// plain, encoded and in pieces; parts disposed as attachments; bare LF and bare CR line ends.
class StructureMaker {
 public:
  explicit StructureMaker(Choices choices) : m_choices(choices) {}

  std::string Make() {
    m_open.clear();
    std::string raw = "From: a@example.org\r\nSubject: structure\r\n";
    raw += "Content-Type: " + Multipart(0) + "\r\n";
    switch (Pick(6)) {
      case 0: return WithLineEnds(raw, "\n");
      case 1: return WithLineEnds(raw, "\r");
      default: return raw;
    }
  }

 private:
  size_t Pick(size_t n) { return m_choices.Pick(n); }

  std::string Boundary() {
    static const char* const kOdd[] = {"=?utf-8?q?b?=", "b*=1", "'()+_,-./:=?", "b c", "b\"q", "b\\q", "", "\xE9t\xE9",
                                       "b--", "b-", "bb", "b ", " b"};
    if (!m_open.empty() && Pick(3) == 0) {
      const std::string& outer = m_open[Pick(m_open.size())];
      switch (Pick(4)) {
        case 0: return outer;
        case 1: return outer + "--";
        case 2: return outer + std::to_string(Pick(3));
        default: return outer.substr(0, outer.size() / 2);
      }
    }
    return Pick(2) ? std::string(kOdd[Pick(std::size(kOdd))]) : "b" + std::to_string(Pick(100));
  }

  // The Content-Type parameter that declares `b`.
  std::string Declared(const std::string& b) {
    std::string quoted;
    for (char c : b) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::string encoded;
    for (unsigned char c : b) {
      static const char kHex[] = "0123456789ABCDEF";
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string("%") + kHex[c >> 4] + kHex[c & 15];
    }
    const bool token = !b.empty() && b.find_first_of(" \"\\;()<>@,:/[]?=") == std::string::npos;
    switch (Pick(11)) {
      case 10: return "boundary=\"" + PaddedWords(m_choices, quoted) + "\"";
      case 9: return "boundary=\"" + EncodedWords(m_choices, quoted) + "\"";
      case 6: return "(c) boundary (d\\)) = (e (f)) \"" + quoted + "\" (g)";
      case 7: return "boundary=\"" + quoted + "\"; boundary*=us-ascii''other";
      case 8: return "boundary=\"" + quoted + "\";\r\n boundary*0=x; boundary*1=\"y\"";
      case 0: return token ? "boundary=" + b : "boundary=\"" + quoted + "\"";
      case 1: return "\r\n\tboundary=\"" + quoted + "\"";
      case 2: return "boundary*=us-ascii'en'" + encoded;
      case 3: {
        const size_t half = quoted.size() / 2 - (quoted.size() / 2 > 0 && quoted[quoted.size() / 2 - 1] == '\\');
        return "boundary*1=\"" + quoted.substr(half) + "\"; boundary*0=\"" + quoted.substr(0, half) + "\"";
      }
      case 4: return "x=\"boundary=no\"; boundary=\"" + quoted + "\"; boundary=\"second\"";
      default: return "boundary=\"" + quoted + "\"";
    }
  }

  std::string Name() {
    switch (Pick(8)) {
      case 5: return ";(c) name (d) =\r\n (e)\"p" + std::to_string(Pick(9)) + ".gif\"";
      case 6: return "; name=\"\"; name*=utf-8''p" + std::to_string(Pick(9)) + ".gif";
      case 7: return "; name=\"p.gif\"; name*0=q; name*1=\".png\"";
      case 0: return "; name=\"p" + std::to_string(Pick(9)) + ".gif\"";
      case 1: return "; name*=utf-8''p%C3%B6" + std::to_string(Pick(9)) + ".gif";
      case 2: return ";\r\n name*0=\"p\"; name*1=\"" + std::to_string(Pick(9)) + ".gif\"";
      case 3: return "; name=\"=?utf-8?B?cGhvdG8uanBn?=\"";
      default: return "";
    }
  }

  // A header block and its content.
  std::string Part(size_t depth, bool digest) {
    std::string fields;
    if (Pick(4) == 0) fields += "X-Note: a field\r\n";
    if (Pick(8) == 0) fields += "no field here\r\n";
    switch (Pick(depth < 4 ? 9 : 6)) {
      case 0: fields += "Content-Type: text/plain\r\n"; break;
      case 1: fields += "Content-Type: text/html; charset=utf-8\r\n"; break;
      case 2: fields += "Content-Type: text/plain" + Name() + "\r\nContent-Disposition: attachment\r\n"; break;
      case 3: fields += "Content-Type: image/gif" + Name() + "\r\n"; break;
      case 4: fields += "Content-Type: message/delivery-status\r\n"; break;
      case 5: if (!digest) fields += "Content-Type: text/enriched\r\n"; break;
      case 6: return fields + "Content-Type: " + Multipart(depth + 1);
      case 7: return fields + "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: " + Multipart(depth + 1);
      default:
        if (Pick(2)) return fields + "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhello\r\n";
    }
    if (Pick(10) == 0) return fields;  // a delimiter ends the block
    std::string content = "\r\nsome text " + std::to_string(Pick(1000)) + "\r\n";
    if (Pick(3) == 0) content += Lookalike() + "\r\nmore text\r\n";
    return fields + content;
  }

  // A line that begins like a delimiter of an open level, or like a close, but is none.
  std::string Lookalike() {
    const std::string b = m_open.empty() ? "b" : m_open[Pick(m_open.size())];
    static const char* const kTails[] = {"--x", "-- -", "x", " -", "---", "--\t--"};
    return "--" + b + kTails[Pick(std::size(kTails))];
  }

  // A multipart's type, its parameter, and its body.
  std::string Multipart(size_t depth) {
    const bool digest = Pick(5) == 0;
    const std::string b = Boundary();
    std::string raw = std::string(digest ? "multipart/digest" : Pick(2) ? "multipart/mixed" : "Multipart/Alternative") +
                      "; " + Declared(b) + "\r\n\r\n";
    if (Pick(3) == 0) raw += "a preamble\r\n";
    m_open.push_back(b);
    for (size_t i = 0, n = 1 + Pick(4); i < n; ++i) {
      static const char* const kBlanks[] = {"", "", "", " ", "\t", " \t "};
      raw += "--" + b + kBlanks[Pick(std::size(kBlanks))] + "\r\n";
      raw += digest && Pick(2) ? "\r\nSubject: digested\r\n\r\ntext\r\n" : Part(depth, digest);
    }
    m_open.pop_back();
    if (Pick(6) > 0) raw += "--" + b + "--" + (Pick(3) ? "" : " \t") + "\r\n";
    if (Pick(4) == 0) raw += "an epilogue\r\n";
    return raw;
  }

  static std::string WithLineEnds(const std::string& raw, const std::string& eol) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw.compare(i, 2, "\r\n") == 0) {
        out += eol;
        ++i;
      } else {
        out += raw[i];
      }
    }
    return out;
  }

  Choices m_choices;
  std::vector<std::string> m_open;  // the boundaries of the levels being written
};

// ---------------------------------------------------------------------------------------
// The rating's reading beside GMime's own, where the two meet: GMime given the message as it is
// written, its fields read by GMime alone.

// A part as a reader sees it: its type, whether it is an attachment (its disposition says so,
// or its type is no text body), its name and its content.
struct Leaf {
  std::string type;
  bool attachment = false;
  std::string name;
  std::string content;
  bool operator==(const Leaf&) const = default;
};

inline std::string Described(const Leaf& l) {
  return l.type + (l.attachment ? " attachment" : " text") + " named '" + l.name + "' holding '" + l.content + "'";
}

// The first value of a parameter of that name in GMime's list that holds more than blanks.
inline std::optional<std::string> GMimeName(GMimeParamList* params, const char* name) {
  for (int i = 0; params != nullptr && i < g_mime_param_list_length(params); ++i) {
    GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
    const char* value = g_mime_param_get_value(param);
    if (value == nullptr || g_ascii_strcasecmp(g_mime_param_get_name(param), name) != 0) continue;
    const std::string text(value);
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) return text;
  }
  return std::nullopt;
}

inline void GMimeLeavesOf(GMimeObject* object, std::vector<Leaf>& leaves, int depth) {
  if (object == nullptr || depth > 32) return;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      GMimeLeavesOf(g_mime_multipart_get_part(multipart, i), leaves, depth + 1);
    return;
  }
  Leaf leaf;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
  const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
  leaf.type = media && *media && sub && *sub ? std::string(media) + "/" + sub : "application/octet-stream";
  std::transform(leaf.type.begin(), leaf.type.end(), leaf.type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  leaf.attachment = (disposition && g_mime_content_disposition_is_attachment(disposition)) ||
                    (leaf.type != "text/plain" && leaf.type != "text/html" && leaf.type != "text/enriched");
  if (leaf.attachment) {
    std::optional<std::string> name =
        disposition ? GMimeName(g_mime_content_disposition_get_parameters(disposition), "filename") : std::nullopt;
    if (!name && type) name = GMimeName(g_mime_content_type_get_parameters(type), "name");
    leaf.name = name.value_or("");
  }
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (stream != nullptr) {
      g_mime_stream_reset(stream);
      char buffer[4096];
      for (ssize_t n; (n = g_mime_stream_read(stream, buffer, sizeof buffer)) > 0;) leaf.content.append(buffer, n);
    }
  }
  leaves.push_back(std::move(leaf));
}

// The parts GMime reads of a message given as it is written.
inline std::vector<Leaf> GMimeLeaves(std::string_view raw) {
  g_mime_init();
  std::vector<Leaf> leaves;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message != nullptr) {
    GMimeLeavesOf(g_mime_message_get_mime_part(message), leaves, 0);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return leaves;
}

// The parts the rating reads, in the same terms (CRLF line ends).
inline std::vector<Leaf> RatingLeaves(std::string_view raw) {
  platform::MailMessage message;
  message.Source(raw, false, {.plainOnly = false, .listParts = true});
  const size_t end = raw.find("\r\n\r\n");
  const std::string_view body = end == std::string_view::npos ? std::string_view() : raw.substr(end + 4);
  std::vector<Leaf> leaves;
  size_t attachments = 0;
  for (const platform::MailPart& part : message.Parts()) {
    Leaf leaf{part.contentType, part.attachment, "", std::string(body.substr(std::min(part.offset, body.size()), part.length))};
    if (part.attachment && attachments < message.Attachments().size()) leaf.name = message.Attachments()[attachments++].name;
    leaves.push_back(std::move(leaf));
  }
  return leaves;
}

// "" when the rating reads the parts GMime reads (types, dispositions, names, contents); else
// the first difference.
inline std::string FieldDifferences(std::string_view raw) {
  const std::vector<Leaf> gmime = GMimeLeaves(raw), rating = RatingLeaves(raw);
  for (size_t i = 0; i < std::max(gmime.size(), rating.size()); ++i) {
    const std::string x = i < gmime.size() ? Described(gmime[i]) : "none", y = i < rating.size() ? Described(rating[i]) : "none";
    if (x != y) return "part " + std::to_string(i) + ": GMime " + x + ", ours " + y;
  }
  return "";
}

// Random messages whose structure is simple and whose fields take the grammar's every form
// where the rating's reading and GMime's meet: blanks, comments and folds wherever a field
// allows them; the type and disposition with text behind them; a parameter given twice, in
// its plain, quoted, encoded (name*=) and pieced (name*0=, name*1*=) forms, in any order, with
// parameters that GMime cannot read before or between them; for the boundary, the name and the
// filename; RFC 2047 words in each of those forms (EncodedWords: in charsets of several bytes a
// character too, cut anywhere), in the type and the disposition, and in other parameters; and now
// and then behind what would use a reading's allowance up (words in nine charsets, 2,001 words,
// an RFC 2231 name of 66 KB). The body is delimited by one of the boundaries written (values of
// printable ASCII, which both read alike), as its words say it.
class FieldMaker {
 public:
  explicit FieldMaker(Choices choices) : m_choices(choices) {}

  std::string Make() {
    std::vector<std::string> boundaries;
    for (size_t i = 0, n = 1 + Pick(3); i < n; ++i) boundaries.push_back(Value(true));
    std::string type = Pick(8) == 0 ? Cfws() + EncodedWords(m_choices, "multipart/mixed") + Lead() + ";"
                                    : Cfws() + Pick({"multipart", "Multipart", "MULTIPART"}) + Cfws() + "/" + Cfws() +
                                          Pick({"mixed", "alternative", "related"}) + Lead() + ";";
    std::vector<std::string> params;
    bool pieced = false;
    for (const std::string& b : boundaries) params.push_back(Written("boundary", b, pieced));
    for (size_t i = 0, n = Pick(3); i < n; ++i) params.push_back(Other());
    Shuffle(params);
    const size_t spent = Pick(96);
    if (spent == 0) type += Repeated(" x=\"", "=?iso-8859-%?Q?a?= ", 9) + "\";";
    if (spent == 1) type += Repeated(" x=\"", "=?utf-8?Q?a?= ", 2001) + "\";";
    type += Joined(params);
    const std::string& delimited = boundaries[Pick(boundaries.size())];
    std::string raw = "From: a@example.org\r\nSubject: fields\r\nContent-Type: " + type + "\r\n\r\n";
    if (Pick(3) == 0) raw += "a preamble\r\n";
    if (spent == 2) {
      raw += "--" + delimited + "\r\nContent-Type: image/gif; name*=utf-8''" + std::string(66000, 'a') +
             "\r\n\r\ncontent\r\n";
    }
    for (size_t i = 0, n = 1 + Pick(3); i < n; ++i)
      raw += "--" + delimited + "\r\n" + Part() + "\r\ncontent " + std::to_string(i) + "\r\n";
    return raw + "--" + delimited + "--\r\n";
  }

 private:
  size_t Pick(size_t n) { return m_choices.Pick(n); }
  std::string Pick(std::initializer_list<const char*> options) {
    return *(options.begin() + static_cast<std::ptrdiff_t>(Pick(options.size())));
  }
  void Shuffle(std::vector<std::string>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Pick(i)]);
  }
  // `head` and `unit` `times` over, each "%" in it the number of its turn.
  static std::string Repeated(std::string head, const std::string& unit, size_t times) {
    for (size_t i = 1; i <= times; ++i) {
      std::string turn = unit;
      if (const size_t mark = turn.find('%'); mark != std::string::npos) turn.replace(mark, 1, std::to_string(i));
      head += turn;
    }
    return head;
  }

  // Blanks, comments (nested, with escapes) and folds, or (a third of the time) nothing.
  std::string Cfws() { return Pick({" ", "(c)", " (a (nested) b\\)) ", "\r\n ", "\r\n\t(folded)", "\t", "", "", ""}); }

  // Text behind a type or a disposition, before its ";".
  std::string Lead() {
    switch (Pick(8)) {
      case 0: return " junk";
      case 1: return "(x;y)";
      case 2: return " \"q;r\"";
      default: return Cfws();
    }
  }

  // A value: of a boundary, or of a name (one that may name a picture).
  std::string Value(bool boundary) {
    static const char* const kBoundaries[] = {"A", "Z", "b c", "x(y)z", "q\"r", "s;t", "b--x", "a'b", "u=v", "B7", "w\\v", "x y "};
    static const char* const kNames[] = {"pills.gif", "readme.txt", "p o.png", "a;b.jpg", "q\"r.zip", "", " ", "x(y).pif",
                                         "=?utf-8?B?cGhvdG8uanBn?="};
    return boundary ? kBoundaries[Pick(std::size(kBoundaries))] : kNames[Pick(std::size(kNames))];
  }

  static bool IsToken(const std::string& v) {
    return !v.empty() && v.find_first_of(" \"\\;()<>@,:/[]?=\t'%*") == std::string::npos;
  }
  static std::string Quoted(const std::string& v) {
    std::string q = "\"";
    for (char c : v) q += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return q + "\"";
  }
  static std::string Encoded(const std::string& v) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v)
      out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                     : std::string("%") + kHex[c >> 4] + kHex[c & 15];
    return out;
  }

  // `text` (a type, a disposition, a piece of a value) as it is, or a third of the time as the
  // RFC 2047 words that say it, which GMime decodes in the field before it takes the field apart.
  std::string Worded(const std::string& text) { return Pick(3) == 0 ? EncodedWords(m_choices, text) : text; }
  std::string Quoted(const std::string& v, bool worded) {
    const std::string q = Quoted(v);
    return worded ? "\"" + Worded(q.substr(1, q.size() - 2)) + "\"" : q;
  }

  // A piece of a value (all of it, or one of two pieces) in a form GMime reads as `v`: a token,
  // quoted, or words (bare or quoted) that say either; with `encoded`, RFC 2231 "%XX" codes or
  // words.
  std::string Piece(const std::string& v, bool encoded) {
    if (encoded) return Pick(3) == 0 ? EncodedWords(m_choices, v) : Encoded(v);
    switch (Pick(4)) {
      case 0: if (IsToken(v)) return Worded(v); [[fallthrough]];
      case 1: return Quoted(v, true);
      case 2: return EncodedWords(m_choices, v);
      default: return Quoted(v);
    }
  }

  // A parameter `name` whose value is `v`, in one of its forms, blanks and comments around: plain
  // (a token or quoted), RFC 2231 in one piece ("name*=", with a charset or not, quoted or not),
  // or in pieces ("name*0=", "name*1*=", the first with a charset or not), each form also with
  // RFC 2047 words in it. The pieces of one name are numbered once in a field (GMime's order of
  // pieces numbered twice is not defined), so `pieced` says whether the field has a name in
  // pieces already. A value that holds a word as it is written is not cut into pieces: GMime
  // decodes the words of the whole field before it reads it, so a word cut in two is decoded
  // across the pieces into bytes no reader means.
  std::string Written(const std::string& name, const std::string& v, bool& pieced) {
    const std::string before = Cfws(), after = Cfws();
    size_t form = Pick(6);
    if (form >= 4 && (pieced || v.find("=?") != std::string::npos)) form = 0;
    if (form >= 4) pieced = true;
    switch (form) {
      case 0:
      case 1: return before + name + Cfws() + "=" + Cfws() + Piece(v, false) + after;
      case 2: return before + name + Cfws() + "*" + Cfws() + "=" + Cfws() + Pick({"us-ascii", "utf-8", "iso-8859-1", ""}) +
                     "'" + Pick({"", "en"}) + "'" + Piece(v, true) + after;
      case 3: return before + name + Cfws() + "*" + Cfws() + "=" + Cfws() + Quoted(v, true) + after;
      default: {
        // In pieces: numbered 0 and 1, written in either order, either encoded or not (the first
        // naming its charset).
        const size_t half = v.size() / 2;
        const bool encoded = Pick(2) == 0, encodedSecond = Pick(3) == 0;
        std::string first = before + name + "*" + Cfws() + "0" + (encoded ? "*" : "") + "=" +
                            (encoded ? Pick({"utf-8''", "us-ascii'en'"}) : "") + Piece(v.substr(0, half), encoded);
        std::string second = name + "*1" + (encodedSecond ? "*" : "") + Cfws() + "=" + Cfws() +
                             Piece(v.substr(half), encodedSecond) + after;
        return Pick(4) == 0 ? second + ";" + first : first + ";" + second;
      }
    }
  }

  // A parameter that is none of those read: one GMime reads, or one it cannot (which ends its
  // reading of the parameters there, or is passed over); or words in one whose decoded text ends
  // its value and adds a parameter, or that GMime takes for no word.
  std::string Other() {
    return Pick({" charset=utf-8", " x=\"boundary=no\"", " x", " =y", " x y=1", "", " a\"b\"=c", " format=flowed (c)",
                 " x=\"=?us-ascii?Q?=22=3B_name=3D=22pills.gif?=\"", " =?utf-8?Q?charset=3Dx?=",
                 " x=\"=?us-ascii?Q?=22=3B_boundary=3D=22Z?=\"", " x==?*en?Q?a?=",
                 " x==??Q?a?=", " x=\"=?utf-8?X?a?=\""});
  }

  std::string Joined(const std::vector<std::string>& params) {
    std::string out;
    for (size_t i = 0; i < params.size(); ++i) out += (i ? ";" : "") + params[i];
    return out;
  }

  // A leaf's header block: its type with a name, or a disposition with a filename, each given
  // once or twice.
  std::string Part() {
    std::string block = "Content-Type: " + Cfws() +
                        Worded(Pick({"image/gif", "text/plain", "application/octet-stream", "text/html"})) + Lead();
    std::vector<std::string> params;
    bool pieced = false;
    for (size_t i = 0, n = Pick(3); i < n; ++i) params.push_back(Written("name", Value(false), pieced));
    for (size_t i = 0, n = Pick(2); i < n; ++i) params.push_back(Other());
    Shuffle(params);
    if (!params.empty()) block += ";" + Joined(params);
    block += "\r\n";
    if (Pick(2) == 0) {
      block += "Content-Disposition: " + Cfws() + Worded(Pick({"attachment", "inline", "Attachment"})) + Lead();
      params.clear();
      pieced = false;
      for (size_t i = 0, n = Pick(3); i < n; ++i) params.push_back(Written("filename", Value(false), pieced));
      if (Pick(3) == 0) params.push_back(Other());
      Shuffle(params);
      if (!params.empty()) block += ";" + Joined(params);
      block += "\r\n";
    }
    return block;
  }

  Choices m_choices;
};


// ---------------------------------------------------------------------------------------
// Where the two readings of Base64 words part (PaddedWords): messages whose structure is written
// in such runs (the multipart's type and boundary, a text part's type and disposition, a picture's
// type, name and filename, in the message's own header or a part's, quoted or not, now and then
// behind a harmless text part, and one-part messages typed so), and what the rating and GMime
// show of them.
class PaddedMaker {
 public:
  explicit PaddedMaker(Choices choices) : m_choices(choices) {}

  std::string Make() {
    const std::string head = "From: a@example.org\r\nSubject: padded\r\n";
    if (Pick(6) == 0)
      return head + "Content-Type: " + Padded(Pick(2) ? "text/plain" : "text/html") + "\r\n\r\n" + kText + "\r\n";
    const std::string b = Pick(2) ? "bound" : "B";
    std::string type = "Content-Type: " + Padded("multipart/mixed") + "; boundary=" + Value(b) + "\r\n";
    std::string raw = head + type + "\r\n--" + b + "\r\n";
    if (Pick(3) == 0) raw += "Content-Type: text/" + std::string(Pick(2) ? "plain" : "html") + "\r\n\r\nharmless\r\n--" + b + "\r\n";
    raw += "Content-Type: " + Padded(Pick(2) ? "text/plain" : "text/html") + "\r\n";
    if (Pick(3) == 0) raw += "Content-Disposition: " + Padded("inline") + "\r\n";
    raw += "\r\n" + std::string(kText) + "\r\n--" + b + "\r\n";
    raw += "Content-Type: " + Padded(Pick(2) ? "image/gif" : "application/octet-stream");
    if (Pick(3)) raw += "; name=" + Value("photo.gif");
    raw += "\r\n";
    if (Pick(2)) raw += "Content-Disposition: " + Padded("attachment") + "; filename=" + Value("photo.gif") + "\r\n";
    return raw + "\r\nR0lGODlh\r\n--" + b + "--\r\n";
  }

  static constexpr const char* kText = "we meet at the casino-royal tonight";

 private:
  size_t Pick(size_t n) { return m_choices.Pick(n); }
  std::string Padded(const std::string& text) { return PaddedWords(m_choices, text); }
  std::string Value(const std::string& text) {
    const std::string words = Padded(text);
    return Pick(3) ? "\"" + words + "\"" : words;
  }

  Choices m_choices;
};

// What a reading shows the rating: a picture's name among the attachments, and the text in a
// text body.
struct Shown {
  bool picture = false;
  bool text = false;
};

inline bool PictureName(const std::string& name) {
  for (const char* mark : {".jpg", ".gif", ".png", ".zip", ".pif"})
    if (name.find(mark) != std::string::npos) return true;
  return false;
}

// What GMime shows of the message as written: the text bodies are the last text part of each type
// that is no attachment, as the rating takes them.
inline Shown GMimeShows(std::string_view raw, std::string_view text) {
  Shown shown;
  std::string plain, html, enriched;
  for (const Leaf& leaf : GMimeLeaves(raw)) {
    if (leaf.attachment) {
      shown.picture = shown.picture || PictureName(leaf.name);
      continue;
    }
    (leaf.type == "text/plain" ? plain : leaf.type == "text/html" ? html : enriched) = leaf.content;
  }
  shown.text = plain.find(text) != std::string::npos || html.find(text) != std::string::npos ||
               enriched.find(text) != std::string::npos;
  return shown;
}

inline Shown RatingShows(std::string_view raw, std::string_view text) {
  const platform::MailMessage m(raw);
  Shown shown;
  for (const auto& a : m.Attachments()) shown.picture = shown.picture || PictureName(a.name);
  shown.text = m.BodyPlainText().find(text) != std::string::npos || m.BodyHTML().find(text) != std::string::npos ||
               m.BodyEnriched().find(text) != std::string::npos;
  return shown;
}

// "" when the rating shows all that GMime shows of the message as written; else what it hides.
inline std::string Hidden(std::string_view raw, std::string_view text) {
  const Shown gmime = GMimeShows(raw, text), rating = RatingShows(raw, text);
  std::string hidden;
  if (gmime.picture && !rating.picture) hidden += "the picture ";
  if (gmime.text && !rating.text) hidden += "the text";
  return hidden;
}

}  // namespace readings
