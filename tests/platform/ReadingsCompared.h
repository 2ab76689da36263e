#pragma once
// The two readings of a message's structure side by side: GMime's (up to its limits, the plain
// walk behind them), as a rating reads a message, and the plain walk's alone. For the tests,
// the fuzzer and the corpus check, which feed both the same messages.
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
// quoted, plain, folded, encoded (RFC 2231) or in pieces; delimiters with blanks behind them and
// lines that begin like one or like a close but go on; header blocks that a delimiter ends; names
// plain, encoded and in pieces; parts disposed as attachments; bare LF and bare CR line ends.
class StructureMaker {
 public:
  explicit StructureMaker(uint32_t seed) : m_random(seed) {}

  std::string Make() {
    m_open.clear();
    std::string raw = "From: a@example.org\r\nSubject: structure\r\n";
    raw += Multipart(0) + "\r\n";
    switch (Pick(6)) {
      case 0: return WithLineEnds(raw, "\n");
      case 1: return WithLineEnds(raw, "\r");
      default: return raw;
    }
  }

 private:
  size_t Pick(size_t n) { return static_cast<size_t>(m_random() % n); }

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
    switch (Pick(6)) {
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
    switch (Pick(5)) {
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

  std::mt19937 m_random;
  std::vector<std::string> m_open;  // the boundaries of the levels being written
};

}  // namespace readings
