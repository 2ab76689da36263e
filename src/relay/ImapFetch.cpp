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
