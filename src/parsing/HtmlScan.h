#pragma once
// Linear scans for tags and links, standing for the lazy expressions "<.*>",
// "<a (.*?)>(.*?)</a>" and "<a\s+href(.*?)>(.*?)</a>" (letter case ignored, "." stopping at a
// line feed). A start that fails because no end follows on its line makes every later start
// on that line fail too, so each scan moves on to the next line instead of trying them all.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/Text.h"

namespace htmlscan {

struct Tag {
  size_t start;  // the "<"
  size_t end;    // just behind the ">"
};

// The next "<" that a ">" follows on the same line, with the first such ">".
inline std::optional<Tag> NextTag(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    const size_t open = s.find('<', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = s.find_first_of(">\n", open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (s[close] == '>') return Tag{open, close + 1};
    pos = close + 1;
  }
  return std::nullopt;
}

struct Link {
  size_t start;                // the "<" of "<a"
  std::string_view attributes; // between the opening words and the first ">"
  std::string_view text;       // between that ">" and the first "</a>"
  size_t end;                  // just behind "</a>"
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next link. With `href`, the opening is "<a", white space and "href"; without, "<a ".
inline std::optional<Link> NextLink(std::string_view s, size_t pos, bool href) {
  size_t close = std::string_view::npos;  // the first "</a>" at or behind `closeFrom`
  size_t closeFrom = std::string_view::npos;
  while (pos < s.size()) {
    const size_t open = text::Find(s, "<a", pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t words = open + 2;  // behind the opening words
    if (href) {
      while (words < s.size() && IsSpace(s[words])) ++words;
      if (words == open + 2 || !text::StartsWith(s.substr(words), "href")) {
        pos = open + 1;
        continue;
      }
      words += 4;
    } else {
      if (words >= s.size() || s[words] != ' ') {
        pos = open + 1;
        continue;
      }
      ++words;
    }
    // The attributes end at the first ">" and the text at the next "</a>", both on this line.
    size_t lineEnd = s.find_first_of(">\n", words);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    if (s[lineEnd] == '>') {
      const size_t gt = lineEnd;
      if (closeFrom == std::string_view::npos || closeFrom > gt + 1 || (close != std::string_view::npos && close <= gt)) {
        closeFrom = gt + 1;
        close = text::Find(s, "</a>", closeFrom);
      }
      if (close == std::string_view::npos) return std::nullopt;  // no later link can end either
      const auto* feed = static_cast<const char*>(std::memchr(s.data() + gt + 1, '\n', close - gt - 1));
      if (feed == nullptr) return Link{open, s.substr(words, gt - words), s.substr(gt + 1, close - gt - 1), close + 4};
      lineEnd = static_cast<size_t>(feed - s.data());
    }
    pos = lineEnd + 1;
    // Only "<a" standing last on the line can still reach "href" on a later line.
    if (href) {
      size_t last = lineEnd;
      while (last > words && IsSpace(s[last - 1])) --last;
      if (last >= words + 2 && text::Equal(s.substr(last - 2, 2), "<a")) pos = last - 2;
    }
  }
  return std::nullopt;
}

}  // namespace htmlscan
