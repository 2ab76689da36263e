#include "relay/ImapFetch.h"

#include <algorithm>

#include "platform/Text.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class ItemReader {
 public:
  explicit ItemReader(const ImapResponse& r) : r_(r), t_(r.text) {}

  // Index of the literal announced at `pos` ("{" or "~{"), or -1.
  // The literals stand in the order of the text: found by halving, so that an answer with
  // many literals is read in linear time.
  int LiteralAt(size_t pos) const {
    if (pos < t_.size() && t_[pos] == '~') ++pos;
    const auto it = FirstLiteralFrom(pos);
    return it != r_.literals.end() && it->announce == pos ? static_cast<int>(it - r_.literals.begin()) : -1;
  }

  bool ReadName(size_t& pos, std::string& name) {
    size_t start = pos;
    while (pos < t_.size()) {
      char c = t_[pos];
      if (c == '[') {
        size_t close = t_.find(']', pos);
        if (close == std::string::npos || LiteralBetween(pos, close)) return false;
        pos = close + 1;
        continue;
      }
      if (c == '<') {
        size_t close = t_.find('>', pos);
        if (close == std::string::npos) return false;
        pos = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{') break;
      ++pos;
    }
    if (pos == start) return false;
    name = text::Upper(std::string_view(t_).substr(start, pos - start));
    return true;
  }

  // Moves `pos` behind one value; sets `literal` when the value is a literal.
  bool SkipValue(size_t& pos, int& literal) {
    literal = -1;
    if (pos >= t_.size()) return false;
    char c = t_[pos];
    if (c == '(') return SkipList(pos);
    if (c == '"') return SkipQuoted(pos);
    int lit = LiteralAt(pos);
    if (lit >= 0) {
      literal = lit;
      pos = r_.literals[lit].data + r_.literals[lit].length;
      return pos <= t_.size();
    }
    size_t start = pos;
    while (pos < t_.size() && t_[pos] != ' ' && t_[pos] != ')' && t_[pos] != '\r' && t_[pos] != '\n') {
      if (t_[pos] == '[') {  // e.g. a keyword value never holds one, but stay in step
        size_t close = t_.find(']', pos);
        if (close == std::string::npos) return false;
        pos = close;
      }
      ++pos;
    }
    return pos > start;
  }

 private:
  std::vector<ImapLiteral>::const_iterator FirstLiteralFrom(size_t pos) const {
    return std::lower_bound(r_.literals.begin(), r_.literals.end(), pos,
                            [](const ImapLiteral& l, size_t p) { return l.announce < p; });
  }
  bool LiteralBetween(size_t from, size_t to) const {
    const auto it = FirstLiteralFrom(from + 1);
    return it != r_.literals.end() && it->announce < to;
  }

  bool SkipQuoted(size_t& pos) {
    ++pos;
    while (pos < t_.size()) {
      if (t_[pos] == '\\') {
        pos += 2;
        continue;
      }
      if (t_[pos] == '"') {
        ++pos;
        return true;
      }
      if (t_[pos] == '\r' || t_[pos] == '\n') return false;
      ++pos;
    }
    return false;
  }

  bool SkipList(size_t& pos) {
    int depth = 0;
    while (pos < t_.size()) {
      char c = t_[pos];
      if (c == '"') {
        if (!SkipQuoted(pos)) return false;
        continue;
      }
      int lit = (c == '{' || c == '~') ? LiteralAt(pos) : -1;
      if (lit >= 0) {
        pos = r_.literals[lit].data + r_.literals[lit].length;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        ++pos;
        return true;
      }
      if (c == '\n') return false;
      ++pos;
    }
    return false;
  }

  const ImapResponse& r_;
  const std::string& t_;
};

}  // namespace

std::optional<std::vector<ImapFetchItem>> ParseFetchItems(const ImapResponse& response) {
  const std::string& t = response.text;
  if (!response.IsUntagged()) return std::nullopt;
  size_t pos = 2;
  while (pos < t.size() && t[pos] == ' ') ++pos;
  size_t digits = pos;
  while (pos < t.size() && IsDigit(t[pos])) ++pos;
  if (pos == digits || pos >= t.size() || t[pos] != ' ') return std::nullopt;
  while (pos < t.size() && t[pos] == ' ') ++pos;
  if (!text::StartsWith(std::string_view(t).substr(pos), "FETCH")) return std::nullopt;
  pos += 5;
  while (pos < t.size() && t[pos] == ' ') ++pos;
  if (pos >= t.size() || t[pos] != '(') return std::nullopt;
  ++pos;

  ItemReader reader(response);
  std::vector<ImapFetchItem> items;
  for (;;) {
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (pos >= t.size()) return std::nullopt;
    if (t[pos] == ')') return items;
    ImapFetchItem item;
    item.nameStart = pos;
    if (!reader.ReadName(pos, item.name)) return std::nullopt;
    if (pos >= t.size() || t[pos] != ' ') return std::nullopt;
    while (pos < t.size() && t[pos] == ' ') ++pos;
    item.valueStart = pos;
    if (!reader.SkipValue(pos, item.literal)) return std::nullopt;
    item.valueEnd = pos;
    items.push_back(std::move(item));
  }
}

namespace {

// The digits at `pos` as an IMAP number; -1 when there are none or too many.
int64_t NumberAt(const std::string& t, size_t& pos) {
  const size_t start = pos;
  int64_t n = 0;
  while (pos < t.size() && IsDigit(t[pos]) && pos - start < 11) n = n * 10 + (t[pos++] - '0');
  if (pos == start || n > kImapNumberMost || (pos < t.size() && IsDigit(t[pos]))) return -1;
  return n;
}

// A UID or "*" (the largest there is).
int64_t UidAt(const std::string& t, size_t& pos) {
  if (pos < t.size() && t[pos] == '*') {
    ++pos;
    return kImapNumberMost;
  }
  return NumberAt(t, pos);
}

}  // namespace

bool UidSetHolds(const ImapUidSet& set, int64_t uid) {
  for (const auto& [low, high] : set)
    if (uid >= low && uid <= high) return true;
  return false;
}

std::optional<ImapUidFetch> ParseUidFetch(const std::string& line) {
  // The tag, then UID and FETCH, each followed by one blank.
  size_t pos = line.find(' ');
  if (pos == std::string::npos || pos == 0) return std::nullopt;
  ++pos;
  for (std::string_view word : {"UID ", "FETCH "}) {
    if (!text::StartsWith(std::string_view(line).substr(pos), word)) return std::nullopt;
    pos += word.size();
  }
  ImapUidFetch fetch;
  for (;;) {
    int64_t low = UidAt(line, pos), high = low;
    if (low < 0) return std::nullopt;
    if (pos < line.size() && line[pos] == ':') {
      ++pos;
      high = UidAt(line, pos);
      if (high < 0) return std::nullopt;
    }
    // "*" is the largest UID in use, which the relay does not know: "*" alone or "n:*" may
    // answer with any UID, even one below n.
    if (low == kImapNumberMost || high == kImapNumberMost) fetch.uids.emplace_back(1, kImapNumberMost);
    else fetch.uids.emplace_back(std::min(low, high), std::max(low, high));
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  if (pos >= line.size() || line[pos] != ' ') return std::nullopt;

  // Each BODY[...] or BODY.PEEK[...] that a partial range follows.
  for (size_t at = text::Find(line, "BODY", pos); at != std::string::npos; at = text::Find(line, "BODY", at + 4)) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '(') continue;
    ImapPartialItem item;
    size_t p = at + 4;
    if (text::StartsWith(std::string_view(line).substr(p), ".PEEK")) {
      item.peek = true;
      p += 5;
    }
    if (p >= line.size() || line[p] != '[') continue;
    const size_t close = line.find(']', p);
    if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '<') continue;
    item.section = text::Upper(std::string_view(line).substr(p + 1, close - p - 1));
    p = close + 2;
    item.originStart = p;
    item.origin = NumberAt(line, p);
    item.originLength = p - item.originStart;
    if (item.origin < 0 || p >= line.size() || line[p] != '.') continue;
    item.countStart = ++p;
    item.count = NumberAt(line, p);
    item.countLength = p - item.countStart;
    if (item.count < 1 || p >= line.size() || line[p] != '>') continue;
    fetch.partials.push_back(std::move(item));
  }
  return fetch;
}

const ImapFetchItem* FindFetchItem(const std::vector<ImapFetchItem>& items, const std::string& name) {
  for (const auto& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

std::string ApplyEdits(const std::string& text, std::vector<TextEdit> edits) {
  std::string out;
  ApplyEdits(out, text, std::move(edits));
  return out;
}

void ApplyEdits(std::string& out, const std::string& text, std::vector<TextEdit> edits) {
  // An insertion goes before a replacement at the same offset, whatever the order given.
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  size_t grow = 0;
  for (const auto& e : edits) grow += e.replacement.size();
  if (out.empty()) out.reserve(text.size() + grow);
  size_t at = 0;
  for (const auto& e : edits) {
    if (e.offset < at || e.offset + e.length > text.size()) continue;  // overlapping or outside: skipped
    out.append(text, at, e.offset - at);
    out += e.replacement;
    at = e.offset + e.length;
  }
  out.append(text, at, std::string::npos);
}
