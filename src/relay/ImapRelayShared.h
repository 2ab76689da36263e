#pragma once
// What the parts of the IMAP relay share: the amounts it works with and the small readers of
// request and response text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Text.h"
#include "rating/modRatingLines.h"

namespace imaprelay {

inline constexpr int64_t kListRaise = modRatingLines::kRatingBytes;
inline constexpr int64_t kBodyPieceBytes = 8196;

inline int64_t Number(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 999999999999LL) return -1;
    n = n * 10 + (c - '0');
  }
  return digits.empty() ? -1 : n;
}

inline std::string FirstToken(const std::string& line, size_t& next) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) {
    next = line.size();
    return "";
  }
  size_t end = line.find_first_of(" \r\n", start);
  if (end == std::string::npos) end = line.size();
  next = end;
  return line.substr(start, end - start);
}

// Tag and command word (upper case) of a client command line.
inline std::pair<std::string, std::string> TagAndCommand(const std::string& line) {
  size_t next = 0;
  std::string tag = FirstToken(line, next);
  std::string rest = line.substr(next);
  size_t ignored = 0;
  return {tag, text::Upper(FirstToken(rest, ignored))};
}

// The text of a quoted string ("" for NIL or anything else).
inline std::string QuotedValue(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace imaprelay
