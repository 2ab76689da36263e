/*
 * Translates between positions in the server's message and in the rated one, and keeps such
 * translations within a memory bound. SourceOf and Widened turn a rated range into the server
 * range to ask for, and Piece builds the rated bytes from what came back. RatedLayouts holds three
 * linked tables: records chained from oldest to newest, shared rating texts counted by use, and
 * forged positions. Remember and Forget must change them together with m_nBytes, or the bound no
 * longer matches what is kept.
 */
#include "relay/RatedLayout.h"

#include <algorithm>
#include <limits>

#include "rating/modRatingLines.h"

namespace {
// What the allocator takes for a block of `bytes`: a header word, rounded up to 16 bytes.
constexpr size_t Block(size_t bytes) { return std::max<size_t>(32, (bytes + sizeof(size_t) + 15) / 16 * 16); }

// Compares by subtraction because origin + count could overflow; this needs an origin of 0 or
// more.
int64_t SaturatedEnd(int64_t origin, int64_t count) {
  return count > std::numeric_limits<int64_t>::max() - origin ? std::numeric_limits<int64_t>::max() : origin + count;
}
}  // namespace

RatedLayout RatedLayout::Of(std::string_view message, std::string rating) {
  RatedLayout layout;
  layout.at = modRatingLines::RatingLinesAt(message);
  layout.rating = std::move(rating);
  for (const auto& field : modRatingLines::RatingFields(message)) layout.forged.push_back(field.first);
  return layout;
}

// Rated positions: [0, at) are the server's [0, at); then the rating lines; then the
// server's bytes from `at` on, moved by the rating's length.
RatedLayout::Source RatedLayout::SourceOf(int64_t origin, int64_t count) const {
  // With at = 100 and 50 rating bytes, the rated range 120 to 220 starts inside the rating lines,
  // so it needs the server's 100 to 170. A range wholly inside them, such as 110 to 130, gives an
  // empty source, which is raised to one byte at 100.
  const int64_t a = static_cast<int64_t>(at), k = static_cast<int64_t>(rating.size());
  const int64_t end = SaturatedEnd(origin, count);
  const int64_t from = origin < a ? origin : (origin < a + k ? a : origin - k);
  const int64_t to = end <= a ? end : (end <= a + k ? a : end - k);
  return {from, std::max<int64_t>(to - from, 1)};
}

RatedLayout::Source RatedLayout::Widened(int64_t origin, int64_t count, int64_t holdLimit, int64_t firstRead) {
  constexpr int64_t kMost = 4294967295;  // the largest IMAP number
  const int64_t from = std::max<int64_t>(origin - modRatingLines::kRatingBytes, 0);
  // The count grows by as much as the start moved back, so the end of the range stays where it
  // was.
  int64_t wide = std::min(SaturatedEnd(count, origin - from), kMost);
  if (from == 0) wide = std::max(wide, std::min(firstRead, holdLimit));
  if (wide > holdLimit) return {origin, count};
  return {from, wide};
}

void RatedLayout::RenameForged(std::string& out, size_t outStart, int64_t dataOrigin, size_t size) const {
  const std::string_view name = modRatingLines::kForgedName;
  for (size_t field : forged) {
    // The name is written over the same number of bytes, so no position shifts. A piece may cut
    // it: for a field at 100 and data from 103, writing starts with name[3] at outStart.
    const int64_t f = static_cast<int64_t>(field), n = static_cast<int64_t>(name.size());
    const int64_t from = std::max(f, dataOrigin), to = std::min(f + n, dataOrigin + static_cast<int64_t>(size));
    for (int64_t p = from; p < to; ++p) out[outStart + static_cast<size_t>(p - dataOrigin)] = name[p - f];
  }
}

std::string RatedLayout::Piece(std::string_view data, int64_t dataOrigin, int64_t origin, int64_t count) const {
  // With at = 100 and 50 rating bytes, 100 rated bytes from 90 are the server's 90 to 100, the 50
  // rating bytes, then the server's 100 to 140.
  const int64_t a = static_cast<int64_t>(at), k = static_cast<int64_t>(rating.size());
  const int64_t end = SaturatedEnd(origin, count);
  const int64_t dataEnd = dataOrigin + static_cast<int64_t>(data.size());
  std::string out;
  // The server's bytes [from, to), as far as `data` holds them.
  const auto appendServer = [&](int64_t from, int64_t to) {
    from = std::max(from, dataOrigin);
    to = std::min(to, dataEnd);
    if (from >= to) return;
    // Forged names are replaced in the appended part alone, so its start in out is taken before
    // appending.
    const size_t start = out.size();
    out.append(data.substr(static_cast<size_t>(from - dataOrigin), static_cast<size_t>(to - from)));
    RenameForged(out, start, from, static_cast<size_t>(to - from));
  };
  if (origin < a) appendServer(origin, std::min(end, a));
  // The rating lines stand in the message only where the server's bytes reach them.
  if (end > a && origin < a + k && dataEnd >= a) {
    const int64_t from = std::max(origin, a), to = std::min(end, a + k);
    out.append(rating, static_cast<size_t>(from - a), static_cast<size_t>(to - from));
  }
  if (end > a + k) appendServer(std::max(origin, a + k) - k, end - k);
  return out;
}

// ---------------------------------------------------------------------------------------
// The layouts remembered

size_t RatedLayouts::RecordBytes() {
  // A node of the table (its link and the pair), and up to two bucket pointers for it.
  return Block(sizeof(void*) + sizeof(std::pair<const int64_t, Record>)) + 2 * sizeof(void*);
}

size_t RatedLayouts::TextBytes(std::string_view text) {
  // Its place in the deque and its bytes (a short one within the string), its node in the
  // index (with the hash kept there) and bucket, a free place for it later.
  const size_t bytes = text.size() >= sizeof(std::string) / 2 ? Block(text.size() + 1) : 0;
  return sizeof(Text) + bytes + Block(2 * sizeof(void*) + sizeof(std::pair<const std::string_view, uint32_t>)) +
         2 * sizeof(void*) + sizeof(uint32_t);
}

size_t RatedLayouts::ForgedBytes(size_t forged) {
  if (forged == 0) return 0;
  return Block(sizeof(void*) + sizeof(std::pair<const int64_t, std::vector<size_t>>)) + 2 * sizeof(void*) +
         Block(forged * sizeof(size_t));
}

std::optional<RatedLayout> RatedLayouts::Find(int64_t key) const {
  const auto it = m_records.find(key);
  if (it == m_records.end()) return std::nullopt;
  RatedLayout layout;
  // The caller gets a copy, which outlasts a later Forget. Looking a layout up does not make it
  // newer in the order.
  layout.at = it->second.at;
  layout.rating = m_texts[it->second.text].text;
  if (const auto forged = m_forged.find(key); forged != m_forged.end()) layout.forged = forged->second;
  return layout;
}

bool RatedLayouts::Remember(int64_t key, const RatedLayout& layout, const std::function<bool(int64_t key)>& needed) {
  // The key's earlier layout goes first, so it is gone even when false is returned below.
  Forget(key);
  if (layout.at > UINT32_MAX) return false;
  for (;;) {
    // Asked again at each turn, since forgetting the oldest may have released the last use of this
    // very text, whose bytes then count as new.
    const bool newText = m_textIds.count(layout.rating) == 0;
    const size_t bytes = RecordBytes() + (newText ? TextBytes(layout.rating) : 0) + ForgedBytes(layout.forged.size());
    if (m_nBytes + bytes <= m_nMostBytes) {
      m_nBytes += bytes;
      break;
    }
    // The keys that went are kept as one range: after 5 and 9 went, 7 is refused as well when it
    // would need room. A key that fits without making room is not held back by this.
    const bool wentBefore = m_nWentLow != kNone && key >= m_nWentLow && key <= m_nWentHigh;
    if (m_records.empty() || wentBefore || needed(m_nOldest)) return false;
    m_nWentLow = m_nWentLow == kNone ? m_nOldest : std::min(m_nWentLow, m_nOldest);
    // The maximum starts from kNone, which is -1, so keys have to be 0 or more.
    m_nWentHigh = std::max(m_nWentHigh, m_nOldest);
    Forget(m_nOldest);
  }
  Record record;
  record.at = static_cast<uint32_t>(layout.at);
  // TextId adds no bytes itself; the loop above has already counted a new text.
  record.text = TextId(layout.rating);
  record.older = m_nNewest;
  if (m_nNewest != kNone) m_records.at(m_nNewest).newer = key;
  m_nNewest = key;
  if (m_nOldest == kNone) m_nOldest = key;
  m_records.emplace(key, record);
  if (!layout.forged.empty()) m_forged.emplace(key, layout.forged);
  return true;
}

void RatedLayouts::Forget(int64_t key) {
  const auto it = m_records.find(key);
  if (it == m_records.end()) return;
  // This refers into the table, so the record is erased last, after its neighbours are linked to
  // each other and its text is released. The key comes by value because m_nOldest itself may be
  // passed and changes here.
  const Record& record = it->second;
  (record.older == kNone ? m_nOldest : m_records.at(record.older).newer) = record.newer;
  (record.newer == kNone ? m_nNewest : m_records.at(record.newer).older) = record.older;
  m_nBytes -= RecordBytes();
  Release(record.text);
  if (const auto forged = m_forged.find(key); forged != m_forged.end()) {
    m_nBytes -= ForgedBytes(forged->second.size());
    m_forged.erase(forged);
  }
  m_records.erase(it);
}

uint32_t RatedLayouts::TextId(const std::string& text) {
  if (const auto it = m_textIds.find(text); it != m_textIds.end()) {
    ++m_texts[it->second].uses;
    return it->second;
  }
  uint32_t id = static_cast<uint32_t>(m_texts.size());
  // A freed place is taken before the deque grows, so ids held by other records stay valid.
  if (!m_freeTexts.empty()) {
    id = m_freeTexts.back();
    m_freeTexts.pop_back();
  } else {
    m_texts.emplace_back();
  }
  m_texts[id] = {text, 1};
  // The index key must view the stored string, not the parameter, which may be gone after the
  // call.
  m_textIds.emplace(m_texts[id].text, id);
  return id;
}

void RatedLayouts::Release(uint32_t id) {
  Text& text = m_texts[id];
  if (--text.uses > 0) return;
  // Size and index entry are dealt with while the text is still there: both are found from its
  // content, and the index key views it.
  m_nBytes -= TextBytes(text.text);
  m_textIds.erase(text.text);
  text.text = std::string();
  m_freeTexts.push_back(id);
}

void RatedLayouts::Clear() {
  // Made anew, so that their memory goes too.
  m_records = decltype(m_records)();
  m_nOldest = m_nNewest = kNone;
  // With the range forgotten too, keys that went earlier may again make room for themselves.
  m_nWentLow = m_nWentHigh = kNone;
  m_texts = decltype(m_texts)();
  m_freeTexts = decltype(m_freeTexts)();
  m_textIds = decltype(m_textIds)();
  m_forged = decltype(m_forged)();
  m_nBytes = 0;
}

bool RatedLayouts::AnyKey(const std::function<bool(int64_t key)>& holds) const {
  // The table has no useful order; the search stops at the first match.
  for (const auto& [key, record] : m_records)
    if (holds(key)) return true;
  return false;
}
