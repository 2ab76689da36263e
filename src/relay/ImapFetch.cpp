/*
 * Reads IMAP FETCH responses and UID FETCH commands into byte positions, edits text by such
 * positions, and cuts or takes out one item of a response that is still arriving. ParseItems walks
 * a whole response or its head with ItemReader, which jumps over literals by their recorded
 * places; RemovalsOf turns items into edits, and ApplyEdits applies them in one pass. ImapItemCut
 * works on the stream instead: Feed copies literal data in blocks and hands other bytes to Step,
 * whose state stays in members between calls, and Close ends a response that broke off at a
 * literal over the limit.
 */
#include "relay/ImapFetch.h"

#include <algorithm>

#include "platform/Text.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each reading method moves the caller's `pos` forward and returns false where the text is
// malformed or ends too early; `pos` then marks nothing useful. The text is a view and the
// literals a reference, so both must outlive the reader.
class ItemReader {
 public:
  ItemReader(std::string_view text, const std::vector<ImapLiteral>& literals) : m_literals(literals), m_t(text) {}

  // Index of the literal announced at `pos` ("{" or "~{"), or -1.
  // The literals stand in the order of the text: found by halving, so that an answer with
  // many literals is read in linear time.
  int LiteralAt(size_t pos) const {
    // `announce` is compared with the place of the brace, so a "~" is stepped over first: for
    // "~{5}" at 10, the literal looked for is announced at 11.
    if (pos < m_t.size() && m_t[pos] == '~') ++pos;
    const auto it = FirstLiteralFrom(pos);
    return it != m_literals.end() && it->announce == pos ? static_cast<int>(it - m_literals.begin()) : -1;
  }

  // A section in brackets and an origin in angle brackets are taken whole, so "BODY[HEADER.FIELDS
  // (DATE)]<0>" is one name despite its blank and parentheses. The name is returned in upper case,
  // which lets later comparisons be exact.
  bool ReadName(size_t& pos, std::string& name) {
    size_t start = pos;
    while (pos < m_t.size()) {
      char c = m_t[pos];
      if (c == '[') {
        size_t close = m_t.find(']', pos);
        // The data of a literal inside the brackets may itself hold a "]", so the bracket found
        // here need not be the closing one: such a name is refused.
        if (close == std::string::npos || LiteralBetween(pos, close)) return false;
        pos = close + 1;
        continue;
      }
      if (c == '<') {
        size_t close = m_t.find('>', pos);
        if (close == std::string::npos) return false;
        pos = close + 1;
        continue;
      }
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{') break;
      ++pos;
    }
    if (pos == start) return false;
    name = text::Upper(std::string_view(m_t).substr(start, pos - start));
    return true;
  }

  // Moves `pos` behind one value; sets `literal` when the value is a literal.
  bool SkipValue(size_t& pos, int& literal) {
    literal = -1;
    if (pos >= m_t.size()) return false;
    char c = m_t[pos];
    // Literals inside a list are passed over by SkipList and leave `literal` at -1; it is set only
    // when the literal is the whole value.
    if (c == '(') return SkipList(pos);
    if (c == '"') return SkipQuoted(pos);
    int lit = LiteralAt(pos);
    if (lit >= 0) {
      literal = lit;
      // The recorded length decides where the value ends, so no data byte is read as syntax. A
      // literal that reaches past the text fails the test below.
      pos = m_literals[lit].data + m_literals[lit].length;
      return pos <= m_t.size();
    }
    size_t start = pos;
    while (pos < m_t.size() && m_t[pos] != ' ' && m_t[pos] != ')' && m_t[pos] != '\r' && m_t[pos] != '\n') {
      if (m_t[pos] == '[') {  // e.g. a keyword value never holds one, but stay in step
        size_t close = m_t.find(']', pos);
        if (close == std::string::npos) return false;
        pos = close;
      }
      ++pos;
    }
    return pos > start;
  }

 private:
  std::vector<ImapLiteral>::const_iterator FirstLiteralFrom(size_t pos) const {
    return std::lower_bound(m_literals.begin(), m_literals.end(), pos,
                            [](const ImapLiteral& l, size_t p) { return l.announce < p; });
  }
  bool LiteralBetween(size_t from, size_t to) const {
    const auto it = FirstLiteralFrom(from + 1);
    return it != m_literals.end() && it->announce < to;
  }

  bool SkipQuoted(size_t& pos) {
    ++pos;
    while (pos < m_t.size()) {
      if (m_t[pos] == '\\') {
        // The escaped byte is passed unseen, so \" does not end the string. A backslash as the
        // last byte puts `pos` past the end, which ends the loop with false.
        pos += 2;
        continue;
      }
      if (m_t[pos] == '"') {
        ++pos;
        return true;
      }
      if (m_t[pos] == '\r' || m_t[pos] == '\n') return false;
      ++pos;
    }
    return false;
  }

  // Starts on the opening parenthesis and counts the nesting: "(a (b) c)" takes `depth` through 1,
  // 2, 1 and 0, and `pos` ends behind the last parenthesis. Quoted strings and literals are jumped
  // whole, so that parentheses in them are not counted.
  bool SkipList(size_t& pos) {
    int depth = 0;
    while (pos < m_t.size()) {
      char c = m_t[pos];
      if (c == '"') {
        if (!SkipQuoted(pos)) return false;
        continue;
      }
      int lit = (c == '{' || c == '~') ? LiteralAt(pos) : -1;
      if (lit >= 0) {
        pos = m_literals[lit].data + m_literals[lit].length;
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

  const std::vector<ImapLiteral>& m_literals;
  std::string_view m_t;
};

// `head`: only the start of the response has come; the items read before the text ends.
std::optional<std::vector<ImapFetchItem>> ParseItems(std::string_view t, const std::vector<ImapLiteral>& literals,
                                                     bool head) {
  if (t.size() < 2 || t[0] != '*' || t[1] != ' ') return std::nullopt;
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

  ItemReader reader(t, literals);
  std::vector<ImapFetchItem> items;
  // Used where the text runs out or an item cannot be read: a head still yields the items finished
  // before that point, while a whole response yields nothing.
  const auto cut = [&]() -> std::optional<std::vector<ImapFetchItem>> {
    if (head) return std::move(items);
    return std::nullopt;
  };
  for (;;) {
    while (pos < t.size() && t[pos] == ' ') ++pos;
    if (pos >= t.size()) return cut();
    if (t[pos] == ')') return items;
    ImapFetchItem item;
    item.nameStart = pos;
    if (!reader.ReadName(pos, item.name) || pos >= t.size()) return cut();
    // A name followed by something other than a blank is malformed, not merely cut short, so a
    // head is refused here as well.
    if (t[pos] != ' ') return std::nullopt;
    while (pos < t.size() && t[pos] == ' ') ++pos;
    item.valueStart = pos;
    // In a head, a literal whose data has not all come is still listed, and is the last item. With
    // data at 40, a length of 5000 and 300 bytes of text, valueEnd is 300, the end of what has
    // come, not of the value.
    if (const int lit = head ? reader.LiteralAt(pos) : -1; lit >= 0 && literals[lit].data + literals[lit].length > t.size()) {
      item.literal = lit;
      item.valueEnd = t.size();
      items.push_back(std::move(item));
      return items;
    }
    if (!reader.SkipValue(pos, item.literal)) return cut();
    item.valueEnd = pos;
    items.push_back(std::move(item));
  }
}

}  // namespace

std::optional<std::vector<ImapFetchItem>> ParseFetchItems(const ImapResponse& response) {
  return ParseItems(response.text, response.literals, false);
}

std::optional<std::vector<ImapFetchItem>> ParseFetchHead(std::string_view text, const std::vector<ImapLiteral>& literals) {
  return ParseItems(text, literals, true);
}

// One blank goes with the item, the one before it or else the one after, so that its neighbours
// stay one blank apart: "(A 1 B 2 C 3)" without B is "(A 1 C 3)", and "(A 1 B 2)" without A is "(B
// 2)".
TextEdit RemovalOf(const std::string& text, const ImapFetchItem& item) {
  size_t from = item.nameStart, to = item.valueEnd;
  if (from > 0 && text[from - 1] == ' ') --from;
  else if (to < text.size() && text[to] == ' ') ++to;
  return {from, to - from, ""};
}

std::vector<TextEdit> RemovalsOf(const std::string& text, const std::vector<ImapFetchItem>& items,
                                 const std::string& name) {
  std::vector<TextEdit> edits;
  size_t taken = 0;  // where the last removal ended: the blank before the next may be gone
  for (const auto& item : items) {
    if (item.name != name) continue;
    TextEdit edit = RemovalOf(text, item);
    // Taking X out of "(X 1 X 2 Y 3)", the first removal covers bytes 1 to 4, blank included. The
    // second would start at that same blank, and ApplyEdits would skip it as overlapping, so it
    // starts at its name, 5, and takes the blank after it instead, which leaves "(Y 3)".
    if (edit.offset < taken) {
      edit = {item.nameStart, item.valueEnd - item.nameStart, ""};
      if (item.valueEnd < text.size() && text[item.valueEnd] == ' ') ++edit.length;
    }
    taken = edit.offset + edit.length;
    edits.push_back(std::move(edit));
  }
  return edits;
}

namespace {

// The digits at `pos` as an IMAP number; -1 when there are none or too many.
int64_t NumberAt(const std::string& t, size_t& pos) {
  const size_t start = pos;
  int64_t n = 0;
  while (pos < t.size() && IsDigit(t[pos]) && pos - start < 11) n = n * 10 + (t[pos++] - '0');
  // The loop takes eleven digits at most, so `n` cannot overflow however long the run is. A digit
  // still standing at `pos` means a longer number, refused like one above kImapNumberMost.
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

// A line that is no UID FETCH with a readable set gives nothing, while a partial item that does
// not read is merely left out of `partials`. The starts and lengths kept are positions in `line`,
// so they hold only for that same text.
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
    // A single UID becomes a range of one. Ends given backwards are put in order, "9:4" as 4 to 9,
    // because UidSetHolds expects the lower one first.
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
  fetch.items = pos + 1;

  // Each BODY[...] or BODY.PEEK[...] that a partial range follows.
  for (size_t at = text::Find(line, "BODY", pos); at != std::string::npos; at = text::Find(line, "BODY", at + 4)) {
    // The word must begin an item, so the tail of a longer word is passed over. BODYSTRUCTURE and
    // a plain BODY drop out below for want of a "[" right behind.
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
    // "BODY.PEEK[]<0.2048>" gives an empty section, origin 0 with length 1 and count 2048 with
    // length 4. A range without a count, or with a count of 0, is not recorded.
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

// The first item of that name, or null. Names from the parser are in upper case and compared
// exactly, so `name` must be too; the pointer holds only as long as `items` is left unchanged.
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
  // Only an empty `out` is sized exactly: doing so at each append to a growing text could move it
  // every time.
  if (out.empty()) out.reserve(text.size() + grow);
  // `at` is the first byte of `text` not yet dealt with. For "abcdef" with {1, 2, "X"} and {4, 0,
  // "Y"}, "a" and "X" go out and `at` becomes 3, then "d" and "Y", then the remaining "ef":
  // "aXdYef".
  size_t at = 0;
  for (const auto& e : edits) {
    if (e.offset < at || e.offset + e.length > text.size()) continue;  // overlapping or outside: skipped
    out.append(text, at, e.offset - at);
    out += e.replacement;
    at = e.offset + e.length;
  }
  out.append(text, at, std::string::npos);
}

namespace {

// "* <number> FETCH (", letter case ignored.
bool IsFetchHead(std::string_view head) {
  if (head.size() < 2 || head[0] != '*' || head[1] != ' ') return false;
  size_t pos = 2;
  const size_t digits = pos;
  while (pos < head.size() && IsDigit(head[pos])) ++pos;
  if (pos == digits || pos >= head.size() || head[pos] != ' ') return false;
  while (pos < head.size() && head[pos] == ' ') ++pos;
  if (!text::StartsWith(head.substr(pos), "FETCH")) return false;
  pos += 5;
  while (pos < head.size() && head[pos] == ' ') ++pos;
  // The parenthesis must be the last byte, so the test first holds at the very byte that completes
  // the head.
  return pos + 1 == head.size() && head[pos] == '(';
}

// How far `token` reads as a literal's announcement, "{<digits>}" or "~{<digits>}" (a "+"
// before the brace allowed) and a line end: -2 not one, -1 not complete yet, else the
// literal's length.
int64_t Announcement(std::string_view token) {
  // `token` must not be empty; Step calls this with the "{" or "~" that began it and at least one
  // byte more.
  size_t pos = token[0] == '~' ? 1 : 0;
  if (pos >= token.size()) return -1;
  if (token[pos++] != '{') return -2;
  const size_t digits = pos;
  int64_t n = 0;
  while (pos < token.size() && IsDigit(token[pos])) {
    // A sixteenth digit rules the token out, which keeps `n` far inside int64_t.
    if (pos - digits >= 15) return -2;
    n = n * 10 + (token[pos++] - '0');
  }
  if (pos == token.size()) return -1;
  if (pos > digits && token[pos] == '+') ++pos;
  if (pos == token.size()) return -1;
  if (pos == digits || token[pos++] != '}') return -2;
  if (pos < token.size() && token[pos] == '\r') ++pos;
  if (pos == token.size()) return -1;
  // The CR is optional and the LF must be the last byte: "{12}\r" is still -1, "{12}\r\n" gives 12
  // and "{12}x" gives -2.
  return token[pos] == '\n' && pos + 1 == token.size() ? n : -2;
}

}  // namespace

// A response may be split between calls at any byte, even inside a name or an announcement,
// because everything half read is held in members.
void ImapItemCut::Feed(std::string_view bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (m_state == State::Over || m_state == State::Stopped) return;
    if (m_state == State::Rest) {
      out.append(bytes.substr(i));
      return;
    }
    if (m_state == State::Data) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(m_dataLeft, bytes.size() - i));
      if (!m_dropping) {
        // m_dataKept is what may still go out, m_dataLeft what is still to be read. A literal of
        // 5000 cut to 2000 and fed in blocks of 1500, 1500, 1500 and 500 gives out 1500, 500, 0
        // and 0 bytes, yet all 5000 are consumed, so that reading goes on at the right byte.
        const size_t kept = static_cast<size_t>(std::min<uint64_t>(m_dataKept, take));
        out.append(bytes.substr(i, kept));
        m_dataKept -= kept;
      }
      i += take;
      m_dataLeft -= take;
      if (m_dataLeft == 0) {
        if (m_inList) m_state = State::List;
        else EndValue();
      }
      continue;
    }
    Step(bytes[i++], out);
  }
}

void ImapItemCut::Close(std::string& out) const {
  // A response that did not break off at the limit had its own ending copied by Feed, so nothing
  // is added to it.
  if (m_state != State::Over) return;
  // The copy's name went on when its literal is cut rather than taken out: it gets no data.
  if (m_keep >= 0) out += "NIL";
  out += ")\r\n";
}

// Writes out what Step was holding back, the pending blank and the token, and lets everything
// after it through unchanged. A token is discarded while an item is being dropped, so callers
// whose last byte belongs to the response clear m_dropping first.
void ImapItemCut::GiveUp(std::string& out) {
  if (m_blank && !m_dropBlank) out += ' ';
  if (!m_dropping) out += m_token;
  m_token.clear();
  m_state = State::Rest;
}

void ImapItemCut::EndValue() {
  m_dropping = m_matched = false;
  m_state = State::Between;
}

// Takes one byte outside literal data. A blank is held in m_blank and a name in m_token, since
// only the complete name tells whether they go out; the value's bytes then go through Emit as they
// come.
void ImapItemCut::Step(char c, std::string& out) {
  switch (m_state) {
    case State::Head:
      m_token += c;
      if (c == '(' && IsFetchHead(m_token)) {
        out += m_token;
        m_token.clear();
        m_state = State::Between;
      } else if (c == '(' || c == '\n' || m_token.size() > 64) {
        GiveUp(out);
      }
      return;
    case State::Between:
      if (c == ' ') {
        // Only one blank can be held, so a further one releases the one before it.
        if (m_blank) out += ' ';
        m_blank = true;
        return;
      }
      if (c == ')') {
        if (m_blank && !m_dropBlank) out += ' ';
        m_blank = m_dropBlank = false;
        out += c;
        m_state = State::Rest;
        return;
      }
      // The blank after a copy taken out that came first goes with it.
      if (m_dropBlank) m_blank = m_dropBlank = false;
      m_token = c;
      if (c == '(' || c == '"' || c == '{' || c == '\r' || c == '\n') return GiveUp(out);
      // m_close is the bracket still awaited. Until it comes, a blank or parenthesis belongs to
      // the name, as in "BODY[HEADER.FIELDS (DATE)]".
      m_close = c == '[' ? ']' : c == '<' ? '>' : 0;
      m_state = State::Name;
      return;
    case State::Name:
      if (c == ' ' && m_close == 0) {
        m_matched = text::Upper(m_token) == m_name;
        // With m_keep negative the item is taken out along with one blank: the one held before it
        // or, where the item came first, the next one, which m_dropBlank marks. So "(X 1 Y 2)" and
        // "(Y 2 X 1)" both become "(Y 2)" without X. With m_keep set, the name goes out and only
        // the literal is cut.
        if (m_matched && m_keep < 0) {
          m_dropping = true;
          if (m_blank) m_blank = false;
          else m_dropBlank = true;
        } else {
          if (m_blank) out += ' ';
          m_blank = false;
          out += m_token;
          out += ' ';
        }
        m_token.clear();
        m_state = State::Value;
        return;
      }
      m_token += c;
      if (m_close != 0) {
        if (c == m_close) m_close = 0;
        // The limit keeps m_token from growing without end when the closing bracket never comes.
        if (c == '\n' || m_token.size() > 4096) GiveUp(out);
        return;
      }
      m_close = c == '[' ? ']' : c == '<' ? '>' : 0;
      if (c == '\r' || c == '\n' || m_token.size() > 4096 || c == '(' || c == ')' || c == '"' || c == '{') GiveUp(out);
      return;
    case State::Value:
      if (c == '{' || c == '~') {
        m_token = c;
        m_state = State::Announce;
        return;
      }
      // The name has no value here. This byte belongs to the response, so dropping ends before
      // GiveUp, which would otherwise discard it.
      if (c == ' ' || c == ')' || c == '\r' || c == '\n') {
        m_token = c;
        m_dropping = false;
        return GiveUp(out);
      }
      Emit(c, out);
      m_close = 0;
      if (c == '(') {
        m_inList = true;
        m_depth = 1;
        m_state = State::List;
      } else if (c == '"') {
        m_state = State::Quoted;
      } else {
        if (c == '[') m_close = ']';
        m_state = State::Atom;
      }
      return;
    case State::Atom:
      if (m_close != 0) {
        if (c == m_close) m_close = 0;
        if (c == '\n') {
          m_dropping = false;
          m_token = c;
          return GiveUp(out);
        }
        Emit(c, out);
        return;
      }
      if (c == '[') m_close = ']';
      if (c == ' ' || c == ')') {
        // The blank or parenthesis is not part of the atom: it is read again as State::Between,
        // which holds the blank or closes the items.
        EndValue();
        return Step(c, out);
      }
      if (c == '\r' || c == '\n') {
        m_dropping = false;
        m_token = c;
        return GiveUp(out);
      }
      Emit(c, out);
      return;
    case State::Quoted:
      Emit(c, out);
      // The backslash and the byte it escapes may come in different calls, so the flag is a
      // member.
      if (m_escaped) {
        m_escaped = false;
      } else if (c == '\\') {
        m_escaped = true;
      } else if (c == '"') {
        if (m_inList) m_state = State::List;
        else EndValue();
      } else if (c == '\r' || c == '\n') {
        m_dropping = false;
        m_state = State::Rest;
      }
      return;
    case State::List:
      if (c == '{' || c == '~') {
        m_token = c;
        m_state = State::Announce;
        return;
      }
      Emit(c, out);
      // A string or literal inside the list comes back to State::List by way of m_inList, with
      // m_depth as it was.
      if (c == '"') {
        m_state = State::Quoted;
      } else if (c == '(') {
        ++m_depth;
      } else if (c == ')' && --m_depth == 0) {
        m_inList = false;
        EndValue();
      } else if (c == '\n') {
        m_dropping = false;
        m_state = State::Rest;
      }
      return;
    case State::Announce: {
      m_token += c;
      const int64_t n = Announcement(m_token);
      if (n == -1) return;
      if (n == -2) {
        // No literal: text of the value, the last byte read again as such.
        m_token.pop_back();
        for (char t : m_token) Emit(t, out);
        m_token.clear();
        m_state = m_inList ? State::List : State::Atom;
        return Step(c, out);
      }
      // A literal within a list is only part of the value, so neither the limit nor the cut
      // applies to it.
      const bool item = m_matched && !m_inList;
      if (item) {
        // Noted before the limit is tested, so the length is known even when the literal is over
        // it. The largest one counts when the item comes more than once.
        m_itemLiteral = std::max(m_itemLiteral, n);
        if (m_most >= 0 && n > m_most) {
          m_token.clear();
          m_state = State::Over;
          return;
        }
      }
      m_dataKept = static_cast<uint64_t>(n);
      if (item && m_keep >= 0) {
        // The same announcement with the count cut.
        m_dataKept = static_cast<uint64_t>(std::min(n, m_keep));
        const size_t digits = m_token.find('{') + 1;
        size_t end = digits;
        while (end < m_token.size() && IsDigit(m_token[end])) ++end;
        out.append(m_token, 0, digits);
        out += std::to_string(m_dataKept);
        out.append(m_token, end, std::string::npos);
      } else if (!m_dropping) {
        out += m_token;
      }
      m_token.clear();
      m_dataLeft = static_cast<uint64_t>(n);
      m_state = State::Data;
      // An empty literal is complete with its announcement, so the state moves on at once, to
      // where the last data byte would have taken it.
      if (n == 0) {
        if (m_inList) m_state = State::List;
        else EndValue();
      }
      return;
    }
    case State::Data:
    case State::Rest:
      out += c;
      return;
    case State::Over:
    case State::Stopped:
      return;
  }
}
