#pragma once
// Where a relay changed a rated message: the rating lines inserted at one place and the
// names of forged rating fields replaced in place. The client sees the rated message; a
// piece of it (a partial fetch) is made from the matching piece of the server's message.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A layout without rating lines (a message that passes unrated) leaves every byte as it is.
struct RatedLayout {
  size_t at = 0;              // where the rating lines stand in the server's message
  std::string rating;         // the rating lines
  std::vector<size_t> forged;  // starts of forged rating fields' names

  // The layout of `message` rated with `rating`.
  static RatedLayout Of(std::string_view message, std::string rating);

  // The bytes of the server's message that the rated bytes [origin, origin + count) are made
  // from: a start and a count of at least 1 (an IMAP partial count is never 0).
  struct Source {
    int64_t origin = 0;
    int64_t count = 1;
  };
  Source SourceOf(int64_t origin, int64_t count) const;
  // The server's bytes to ask for the rated bytes [origin, origin + count) of a message whose
  // layout is not known yet: from as far before the origin as rating lines can move it, so
  // that whatever the layout turns out to be they hold the piece; from the start, at least
  // the first `firstRead` bytes, which hold most messages whole. Unmoved when the answer
  // could be longer than `holdLimit`: such an answer passes as it comes, and only a message
  // over that limit, which passes unrated, can give one.
  static Source Widened(int64_t origin, int64_t count, int64_t holdLimit, int64_t firstRead);

  // The rated bytes [origin, origin + count) (fewer where the message ends), made from `data`,
  // the server's bytes from `dataOrigin` on.
  std::string Piece(std::string_view data, int64_t dataOrigin, int64_t origin, int64_t count) const;

  // The server's bytes [dataOrigin, dataOrigin + size) with the forged names replaced.
  void RenameForged(std::string& out, size_t outStart, int64_t dataOrigin, size_t size) const;
};

// The layouts a session remembers, by a key of the caller's, within a bound of memory. A
// message is a small record (where its rating lines stand, which rating text they are, its
// place in the order remembered); a rating text that many messages share is kept once, and
// the places of forged names only for the few messages that have them. The one remembered
// longest ago goes first to make room, unless a fetch under way still needs it, or the one to be
// remembered is one whose layout went before: then that one is not kept. So passes over more
// messages than fit, in one command or in several, keep those they have and cost again only
// those that cannot be kept, instead of each message putting out the next one a pass asks.
class RatedLayouts {
 public:
  explicit RatedLayouts(size_t mostBytes) : m_nMostBytes(mostBytes) {}

  bool Has(int64_t key) const { return m_records.count(key) != 0; }
  std::optional<RatedLayout> Find(int64_t key) const;
  // Remembers the layout as the newest (in place of one the key had); false when it is not
  // kept: its record alone would pass the bound, or making room would drop a layout that
  // `needed` says a fetch under way still wants, or it would make room for a key among those
  // whose layouts went.
  bool Remember(int64_t key, const RatedLayout& layout, const std::function<bool(int64_t key)>& needed);
  void Clear();
  // Whether a key remembered satisfies `holds`: every key is looked at, so the caller asks
  // this only where looking up the keys it wants one by one would take longer.
  bool AnyKey(const std::function<bool(int64_t key)>& holds) const;
  size_t Count() const { return m_records.size(); }
  // Another bound (tests); what is remembered is left as it is until the next layout.
  void Bound(size_t mostBytes) { m_nMostBytes = mostBytes; }

  // What remembering takes: a record, and a rating text and forged names' places not yet kept.
  static size_t RecordBytes();
  static size_t TextBytes(std::string_view text);
  static size_t ForgedBytes(size_t forged);
  // One layout remembered alone.
  static size_t KeptBytes(const RatedLayout& layout) {
    return RecordBytes() + TextBytes(layout.rating) + ForgedBytes(layout.forged.size());
  }

 private:
  static constexpr int64_t kNone = -1;
  struct Record {
    uint32_t at = 0;
    uint32_t text = 0;  // in m_texts
    int64_t older = kNone, newer = kNone;
  };
  struct Text {
    std::string text;
    uint32_t uses = 0;
  };
  void Forget(int64_t key);
  uint32_t TextId(const std::string& text);
  void Release(uint32_t text);

  std::unordered_map<int64_t, Record> m_records;
  int64_t m_nOldest = kNone, m_nNewest = kNone;
  int64_t m_nWentLow = kNone, m_nWentHigh = kNone;  // the keys whose layouts went to make room
  std::deque<Text> m_texts;  // a text's place never moves: m_textIds views it
  std::vector<uint32_t> m_freeTexts;
  std::unordered_map<std::string_view, uint32_t> m_textIds;
  std::unordered_map<int64_t, std::vector<size_t>> m_forged;
  size_t m_nBytes = 0;
  size_t m_nMostBytes;
};
