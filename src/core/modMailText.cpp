#include "core/modMailText.h"

#include <string_view>

#include "platform/MailMessage.h"
#include "platform/Text.h"

namespace modMailText {

bool ValidateMessage(const std::string& raw) {
  // A text without an empty line is refused before any parse.
  return raw.find("\r\n\r\n") != std::string::npos && ValidateMessage(raw, platform::MailMessage(raw));
}

bool ValidateMessage(const std::string& raw, const platform::MailMessage& message) {
  return raw.find("\r\n\r\n") != std::string::npos && message.HeaderCount() >= 3;
}

bool MarkedAsCountryFault(const std::string& text) { return text::Contains(text, "X-BRISKO-REASON: Country fault"); }

// One pass each, no expression: a header of many thousand addresses calls this for every one.
std::string OnlyEmailAddress(const std::string& address) {
  std::string t;
  t.reserve(address.size());
  for (char c : address) {
    if (c != ',') t.push_back(text::LowerChar(c));
  }
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t first = 0, last = t.size();
  while (first < last && trimmed(t[first])) ++first;
  while (last > first && trimmed(t[last - 1])) --last;
  const std::string_view v = std::string_view(t).substr(first, last - first);

  // A "<" whose line ends before a ">" can match no more than the "<"s after it up to that
  // line end: the search goes on behind it.
  for (size_t open = v.find('<'); open != std::string_view::npos;) {
    const size_t stop = v.find_first_of(">\n", open + 1);
    if (stop == std::string_view::npos) break;
    if (v[stop] == '>') return std::string(v.substr(open + 1, stop - open - 1));
    open = v.find('<', stop + 1);
  }

  auto addressChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  };
  const size_t at = v.find('@');
  if (at == 0 || at == std::string_view::npos) return {};
  const size_t dot = v.rfind('.');
  if (dot == std::string_view::npos || dot < at + 2) return {};
  const size_t ending = v.size() - dot - 1;
  if (ending < 2 || ending > 63) return {};  // a final label of 2 to 63 letters
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == at) continue;
    if (i > dot ? !(v[i] >= 'a' && v[i] <= 'z') : !addressChar(v[i])) return {};
  }
  return std::string(v);
}

}  // namespace modMailText
