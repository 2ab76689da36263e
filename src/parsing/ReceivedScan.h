#pragma once
// Linear scans of a Received line, standing for the greedy expressions (letter case ignored)
//   "(from|by)\s+(.*)\s+(by|from)(.*)\s+(with|via|using)\s+(.*);\s+(.*)",
//   "^from\s+(.*)\s+by\s+(.*);", "^by\s+(.*)\s+from\s+(.*);" and "for <(.*)>"
// on a line without line feeds (as header values are). A greedy group ends at the last place
// from which the rest can still match, and what the rest needs is the same wherever the group
// began: so each scan finds the last places that work from the end of the line first, and the
// expressions' backtracking, which grows with the cube of the line, becomes a few passes.
#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/Text.h"

namespace receivedscan {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length of the word of `words` (in lower case) that stands at `at`, letter case ignored; 0
// when none does. The words begin with different letters.
inline size_t WordAt(std::string_view s, size_t at, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (at + word.size() <= s.size() && text::Equal(s.substr(at, word.size()), word)) return word.size();
  }
  return 0;
}

inline size_t SpaceRun(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && IsSpace(s[end])) ++end;
  return end - at;
}

// A word that white space precedes: the last one at or before `from` for which `fits(at,
// length)` holds, as its place (npos when none) and its length.
template <typename Fits>
std::pair<size_t, size_t> LastWord(std::string_view s, size_t from, std::initializer_list<std::string_view> words,
                                   const Fits& fits) {
  for (size_t at = std::min(from, s.size()); at >= 1; --at) {
    if (!IsSpace(s[at - 1])) continue;
    const size_t length = WordAt(s, at, words);
    if (length > 0 && fits(at, length)) return {at, length};
  }
  return {std::string_view::npos, 0};
}

// The leftmost opening word at `at` or after (npos when none), followed by white space,
// whose part can end before `partEnd` (the white space before the next word).
inline std::pair<size_t, size_t> Opening(std::string_view s, size_t at, std::initializer_list<std::string_view> words,
                                         size_t partEnd, bool anchored) {
  for (; at < s.size(); ++at) {
    const size_t length = WordAt(s, at, words);
    if (length > 0 && at + length < s.size() && IsSpace(s[at + length]) && at + length + 1 <= partEnd - 1)
      return {at, length};
    if (anchored) break;
  }
  return {std::string_view::npos, 0};
}

// "\s+(.*)" from `after` (behind the opening word) to `partEnd`, the white space before the
// next word: the white space takes what it can and leaves the part at least that last blank.
inline std::string_view PartAfter(std::string_view s, size_t after, size_t partEnd) {
  const size_t begin = after + std::min(SpaceRun(s, after), partEnd - after);
  return s.substr(begin, partEnd - begin);
}

struct Line {
  std::string_view opening;   // "from" or "by", as written
  std::string_view first;     // what follows it up to the second word
  std::string_view second;    // what follows the second word ("by" or "from") up to the protocol word
  std::string_view protocol;  // behind "with", "via" or "using" and white space, up to the last "; "
};

// "(from|by)\s+(.*)\s+(by|from)(.*)\s+(with|via|using)\s+(.*);\s+(.*)".
inline std::optional<Line> Main(std::string_view s) {
  // The last ";" that white space follows ends the protocol part.
  size_t semicolon = std::string_view::npos;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == ';' && i + 1 < s.size() && IsSpace(s[i + 1])) {
      semicolon = i;
      break;
    }
  }
  if (semicolon == std::string_view::npos) return std::nullopt;
  // The last protocol word with white space behind it, before that ";".
  const std::pair<size_t, size_t> withWord =
      LastWord(s, semicolon, {"with", "via", "using"}, [&](size_t at, size_t length) {
        const size_t end = at + length;
        return end < semicolon && IsSpace(s[end]);
      });
  const size_t with = withWord.first, withLength = withWord.second;
  if (with == std::string_view::npos) return std::nullopt;
  // The last second word whose part can end at the white space before the protocol word.
  const auto [second, secondLength] =
      LastWord(s, with, {"by", "from"}, [with](size_t at, size_t length) { return at + length <= with - 1; });
  if (second == std::string_view::npos) return std::nullopt;
  const auto [opening, openingLength] = Opening(s, 0, {"from", "by"}, second, false);
  if (opening == std::string_view::npos) return std::nullopt;
  const size_t protocol = with + withLength + SpaceRun(s, with + withLength);
  return Line{s.substr(opening, openingLength), PartAfter(s, opening + openingLength, second - 1),
              s.substr(second + secondLength, with - 1 - second - secondLength),
              s.substr(protocol, semicolon - protocol)};
}

struct Parts {
  std::string_view first;   // behind the first word, up to the second
  std::string_view second;  // behind the second word, up to the last ";"
};

// "^first\s+(.*)\s+second\s+(.*);" for the words "from" and "by" either way round.
inline std::optional<Parts> Fallback(std::string_view s, std::string_view firstWord, std::string_view secondWord) {
  const size_t semicolon = s.rfind(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const auto [second, secondLength] = LastWord(s, semicolon, {secondWord}, [&](size_t at, size_t length) {
    const size_t end = at + length;
    return end < semicolon && IsSpace(s[end]);
  });
  if (second == std::string_view::npos) return std::nullopt;
  const auto [opening, openingLength] = Opening(s, 0, {firstWord}, second, true);
  if (opening == std::string_view::npos) return std::nullopt;
  const size_t end = second + secondLength;
  const size_t part = end + SpaceRun(s, end);
  return Parts{PartAfter(s, openingLength, second - 1), s.substr(part, semicolon - part)};
}

// "for <(.*)>": behind the first "for <" up to the last ">".
inline std::optional<std::string_view> ForAddress(std::string_view s) {
  const size_t close = s.rfind('>');
  if (close == std::string_view::npos) return std::nullopt;
  const size_t open = text::Find(s.substr(0, close), "for <");
  if (open == std::string_view::npos) return std::nullopt;
  return s.substr(open + 5, close - open - 5);
}

}  // namespace receivedscan
