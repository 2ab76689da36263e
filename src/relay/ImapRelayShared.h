#pragma once
// What the parts of the IMAP relay share: the amounts it works with, the small readers of
// request and response text, and the relay's own requests.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "rating/modRatingLines.h"
#include "relay/ImapFetch.h"
#include "relay/ImapScanner.h"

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

inline std::string_view LiteralOf(const ImapResponse& response, int literal) {
  const ImapLiteral& l = response.literals[literal];
  return std::string_view(response.text).substr(l.data, l.length);
}
inline std::string_view ValueOf(std::string_view text, const ImapFetchItem& item) {
  return text.substr(item.valueStart, item.valueEnd - item.valueStart);
}
inline std::string_view ValueOf(const ImapResponse& response, const ImapFetchItem& item) {
  return ValueOf(std::string_view(response.text), item);
}
// The bytes an item's value stands for: a literal's data, a quoted string's text, or none.
inline std::string DataOf(const ImapResponse& response, const ImapFetchItem& item) {
  if (item.literal >= 0) return std::string(LiteralOf(response, item.literal));
  return QuotedValue(ValueOf(response, item));
}
inline int64_t UIDOf(std::string_view text, const std::vector<ImapFetchItem>& items) {
  const ImapFetchItem* uid = FindFetchItem(items, "UID");
  if (uid == nullptr) return -1;
  int64_t n = Number(ValueOf(text, *uid));
  return n > kImapNumberMost ? -1 : n;
}
inline int64_t UIDOf(const ImapResponse& response, const std::vector<ImapFetchItem>& items) {
  return UIDOf(std::string_view(response.text), items);
}

// One request of the relay's own and what its answer brought: the data of each item (by
// name) and the RFC822.SIZE.
struct OwnFetch {
  OwnFetch(int64_t u, std::string i, std::string t) : uid(u), items(std::move(i)), traceText(std::move(t)) {}
  int64_t uid = 0;
  std::string items;
  std::string traceText;
  bool answered = false;
  std::map<std::string, std::string> data;
  int64_t size = -1;
};

}  // namespace imaprelay
