#include "parsing/modHTMLHelpers.h"

#include "parsing/HtmlScan.h"
#include "platform/Text.h"

namespace modHTMLHelpers {

std::string RemoveHTMLFormatting(std::string_view body) {
  std::string t = text::ReplaceAll(body, "=\r\n", " ");
  t = text::ReplaceAll(t, "=\r", " ");
  for (const char* code : {"=20", "=0D", "=0A", "=3D"}) t = text::ReplaceAll(t, code, " ");
  t = text::ReplaceAll(t, "=2E", ".");
  t = text::ReplaceAll(t, "\r", " ");
  t = text::ReplaceAll(t, "\n", " ");
  t = RemoveStyleSheet(t);
  t = ConvertHTMLAnchors(t);

  // Every tag and every "&nbsp;" becomes a blank, in one pass over the text.
  std::string out;
  out.reserve(t.size());
  size_t pos = 0;
  while (auto tag = htmlscan::NextTag(t, pos)) {
    out += text::ReplaceAll(std::string_view(t).substr(pos, tag->start - pos), "&nbsp;", " ");
    out += ' ';
    pos = tag->end;
  }
  out += text::ReplaceAll(std::string_view(t).substr(pos), "&nbsp;", " ");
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
