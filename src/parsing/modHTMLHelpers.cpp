#include "parsing/modHTMLHelpers.h"

#include <unordered_set>
#include <vector>

#include "platform/Regex.h"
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

  // Every tag text is replaced wherever it stands; a repeat of a tag text (in any letter
  // case) would find nothing left, so each is replaced once.
  std::vector<std::string> pieces{"&nbsp;"};
  std::unordered_set<std::string, text::CaseInsensitiveHash, text::CaseInsensitiveEqual> seen{"&nbsp;"};
  static const platform::Regex tag("(\\<.*\\>)", platform::RegexOptions{.greedy = false});
  for (auto& m : tag.SearchAll(t))
    if (seen.insert(m.groups[0]).second) pieces.push_back(std::move(m.groups[0]));
  for (const auto& piece : pieces) t = text::ReplaceAll(t, piece, " ");
  return t;
}

std::string RemoveStyleSheet(std::string_view body) {
  static const platform::Regex bare("\\<style>(.*)\\<\\/style>");
  if (bare.Search(body)) {
    std::string t = text::ReplaceAll(body, "<style>", " ");
    return text::ReplaceAll(t, "</style>", " ");
  }
  static const platform::Regex withAttributes("\\<style(.*)\\<\\/style>");
  if (auto m = withAttributes.Search(body)) return text::ReplaceAll(body, m->groups[0], " ");
  return std::string(body);
}

std::string ConvertHTMLAnchors(std::string_view body) {
  static const platform::Regex anchor("<a\\s+href(.*?)>(.*?)</a>");
  std::string copy(body);
  std::unordered_set<std::string, text::CaseInsensitiveHash, text::CaseInsensitiveEqual> done;
  for (const auto& m : anchor.SearchAll(body))
    if (done.insert(m.groups[0]).second) copy = text::ReplaceAll(copy, m.groups[0], m.groups[1] + " " + m.groups[2]);
  return copy;
}

}  // namespace modHTMLHelpers
