#include "parsing/modHTMLHelpers.h"

#include "parsing/HtmlScan.h"
#include "platform/Text.h"

namespace modHTMLHelpers {

namespace {

// Soft line breaks ("=\r\n", "=\r") and the codes "=20", "=0D", "=0A", "=3D" become a blank,
// "=2E" a point (letter case ignored), then every CR and LF a blank: in one pass, the same as
// replacing each in turn, since no replacement makes or breaks a match of a later one.
std::string Unwrapped(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  const size_t n = body.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && body[run] != '=' && body[run] != '\r' && body[run] != '\n') ++run;
    out.append(body.substr(i, run - i));
    if (run == n) break;
    i = run;
    if (body[i] != '=') {
      out += ' ';
      ++i;
      continue;
    }
    const std::string_view next = body.substr(i + 1, 2);
    if (next == "\r\n") {
      out += ' ';
      i += 3;
    } else if (!next.empty() && next[0] == '\r') {
      out += ' ';
      i += 2;
    } else if (text::Equal(next, "20") || text::Equal(next, "0D") || text::Equal(next, "0A") ||
               text::Equal(next, "3D")) {
      out += ' ';
      i += 3;
    } else if (text::Equal(next, "2E")) {
      out += '.';
      i += 3;
    } else {
      out += '=';
      ++i;
    }
  }
  return out;
}

// Appends the text with every "&nbsp;" (letter case ignored) made a blank.
void AppendSpaced(std::string& out, std::string_view s) {
  for (size_t pos = 0;;) {
    const size_t at = text::Find(s, "&nbsp;", pos);
    if (at == std::string_view::npos) {
      out.append(s.substr(pos));
      return;
    }
    out.append(s.substr(pos, at - pos));
    out += ' ';
    pos = at + 6;
  }
}

}  // namespace

std::string RemoveHTMLFormatting(std::string_view body) {
  std::string t = Unwrapped(body);
  // Style sheets and links start with "<": a text without one (most plain text) is kept.
  if (t.find('<') != std::string::npos) {
    t = RemoveStyleSheet(t);
    t = ConvertHTMLAnchors(t);
  }

  // Every tag and every "&nbsp;" becomes a blank, in one pass over the text.
  std::string out;
  out.reserve(t.size());
  size_t pos = 0;
  while (auto tag = htmlscan::NextTag(t, pos)) {
    AppendSpaced(out, std::string_view(t).substr(pos, tag->start - pos));
    out += ' ';
    pos = tag->end;
  }
  AppendSpaced(out, std::string_view(t).substr(pos));
  return out;
}

std::string RemoveStyleSheet(std::string_view body) {
  // A bare "<style>" with a "</style>" later on its line.
  for (size_t pos = text::Find(body, "<style>"); pos != std::string_view::npos;) {
    size_t lineEnd = body.find('\n', pos);
    if (lineEnd == std::string_view::npos) lineEnd = body.size();
    if (text::Find(body.substr(0, lineEnd), "</style>", pos + 7) != std::string_view::npos) {
      std::string t = text::ReplaceAll(body, "<style>", " ");
      return text::ReplaceAll(t, "</style>", " ");
    }
    pos = lineEnd < body.size() ? text::Find(body, "<style>", lineEnd + 1) : std::string_view::npos;
  }
  // "<style" up to the last "</style>" of its line.
  for (size_t pos = text::Find(body, "<style"); pos != std::string_view::npos;) {
    size_t lineEnd = body.find('\n', pos);
    if (lineEnd == std::string_view::npos) lineEnd = body.size();
    size_t last = std::string_view::npos;
    for (size_t at = text::Find(body.substr(0, lineEnd), "</style>", pos + 6); at != std::string_view::npos;
         at = text::Find(body.substr(0, lineEnd), "</style>", at + 8)) {
      last = at;
    }
    if (last != std::string_view::npos) {
      // No earlier line holds the matched text, so its occurrences start here.
      const std::string_view sheet = body.substr(pos, last + 8 - pos);
      return std::string(body.substr(0, pos)) + text::ReplaceAll(body.substr(pos), sheet, " ");
    }
    pos = lineEnd < body.size() ? text::Find(body, "<style", lineEnd + 1) : std::string_view::npos;
  }
  return std::string(body);
}

std::string ConvertHTMLAnchors(std::string_view body) {
  // Each link becomes its attributes from "href" on, a blank and its text, where it stands.
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (auto link = htmlscan::NextLink(body, pos, true)) {
    out.append(body.substr(pos, link->start - pos));
    out.append(link->attributes);
    out += ' ';
    out.append(link->text);
    pos = link->end;
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace modHTMLHelpers
