#include "classifiers/modLookAlikeFilter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/RegexForms.h"

namespace modLookAlikeFilter {
namespace {
// How likely a text is to hold some byte of the set, roughly: the letters by their share of
// English text (in tenths of a per cent), the rest a little.
int Commonness(const ByteSet& set) {
  static constexpr int kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8,  40, 24,
                                       67, 75, 19, 1,  60, 63, 91, 28, 10, 24, 2,  20, 1};
  int sum = 0;
  for (int c = 0; c < 256; ++c) {
    if (!set.Has(static_cast<unsigned char>(c))) continue;
    if (c >= 'a' && c <= 'z') sum += kLetters[c - 'a'];
    else if (c >= 'A' && c <= 'Z') continue;  // counted with the small letter
    else if (c >= '0' && c <= '9') sum += 10;
    else sum += c >= 0x80 ? 1 : 5;
  }
  return sum;
}
}  // namespace

ByteSet BytesOf(std::string_view text) {
  ByteSet set;
  for (char c : text) set.Add(static_cast<unsigned char>(c));
  return set;
}

// Understands a row of single characters, each once or with a following "+", read as the lists'
// expressions are (platform::regexforms); anything else leaves it not understood.
Needs Analyse(std::string_view e) {
  Needs needs;
  const auto characters = platform::regexforms::CharacterRow(std::string(e));
  if (!characters) return needs;
  std::vector<std::pair<ByteSet, bool>> row;  // each class, and whether it repeats
  for (const auto& character : *characters) {
    ByteSet set;
    for (int c = 0; c < 256; ++c)
      if (character.bytes.test(static_cast<size_t>(c))) set.Add(static_cast<unsigned char>(c));
    row.emplace_back(set, character.repeats);
  }
  needs.understood = true;
  needs.minLength = row.size();
  if (!row.empty() && row.size() <= 64) {
    needs.ordered = true;
    for (size_t k = 0; k < row.size(); ++k) {
      const uint64_t bit = uint64_t{1} << k;
      for (int c = 0; c < 256; ++c) {
        if (row[k].first.Has(static_cast<unsigned char>(c))) needs.steps[c] |= bit;
      }
      if (row[k].second) needs.repeats |= bit;
    }
    needs.accept = uint64_t{1} << (row.size() - 1);
  }
  std::vector<std::pair<int, ByteSet>> ranked;
  for (const auto& [set, repeats] : row) {
    bool seen = std::any_of(ranked.begin(), ranked.end(), [&](const auto& r) {
      return std::equal(std::begin(r.second.bits), std::end(r.second.bits), std::begin(set.bits));
    });
    if (!seen) ranked.emplace_back(Commonness(set), set);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : ranked) needs.classes.push_back(r.second);
  return needs;
}

bool MayMatch(const Needs& needs, const ByteSet& textBytes, std::string_view text) {
  if (!needs.understood) return true;
  if (text.size() < needs.minLength) return false;
  for (const ByteSet& set : needs.classes) {
    if (!set.Meets(textBytes)) return false;
  }
  if (!needs.ordered) return true;
  // Bit k: the classes up to k have just been matched, in order.
  uint64_t state = 0;
  for (char c : text) {
    const uint64_t step = needs.steps[static_cast<unsigned char>(c)];
    state = (((state << 1) | 1) & step) | (state & needs.repeats & step);
    if (state & needs.accept) return true;
  }
  return false;
}

namespace {

// The classes of an expression in order (the bytes of each) and whether each repeats.
struct Row {
  std::vector<ByteSet> classes;
  std::vector<bool> repeats;
};

Row RowOf(const Needs& n) {
  Row row;
  if (!n.ordered) return row;
  const size_t count = static_cast<size_t>(__builtin_ctzll(n.accept)) + 1;
  row.classes.resize(count);
  for (int c = 0; c < 256; ++c) {
    for (uint64_t bits = n.steps[c]; bits != 0; bits &= bits - 1)
      row.classes[static_cast<size_t>(__builtin_ctzll(bits))].Add(static_cast<unsigned char>(c));
  }
  for (size_t k = 0; k < count; ++k) row.repeats.push_back((n.repeats >> k) & 1);
  return row;
}

// The classes that the first three bytes of a match can stand in, one list for each way the
// repeats allow (with "a+b c", a a b and a b c).
std::vector<std::array<size_t, 3>> Beginnings(const Row& row) {
  std::vector<std::array<size_t, 3>> out;
  if (row.classes.size() < 3) return out;
  for (size_t second : {size_t{0}, size_t{1}}) {
    if (second == 0 && !row.repeats[0]) continue;
    for (size_t third : {second, second + 1}) {
      if (third == second && !row.repeats[second]) continue;
      out.push_back({0, second, third});
    }
  }
  return out;
}

unsigned char Folded(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Calls `each(c)` for every byte of the set.
template <typename Each>
void ForEachByte(const ByteSet& set, const Each& each) {
  for (int word = 0; word < 4; ++word) {
    for (uint64_t bits = set.bits[word]; bits != 0; bits &= bits - 1)
      each(static_cast<unsigned char>(word * 64 + __builtin_ctzll(bits)));
  }
}

// The keys an expression indexed with: at most this many, else it is a candidate for every text.
constexpr size_t kMostKeys = 512;

}  // namespace

ListScreen::ListScreen(std::vector<Needs> needs) : m_needs(std::move(needs)) {
  // The symbols: the bytes the beginnings of the expressions hold, letters in small case.
  std::vector<std::vector<std::array<size_t, 3>>> beginnings(m_needs.size());
  std::vector<Row> rows(m_needs.size());
  uint8_t symbols = 0;
  for (size_t i = 0; i < m_needs.size(); ++i) {
    rows[i] = RowOf(m_needs[i]);
    beginnings[i] = Beginnings(rows[i]);
    for (const auto& b : beginnings[i]) {
      for (size_t k : b) {
        ForEachByte(rows[i].classes[k], [&](unsigned char c) {
          // With no symbol left, the keys of such a byte are not made.
          if (m_symbol[Folded(c)] == 0 && symbols + 1 < (1 << kSymbolBits)) m_symbol[Folded(c)] = ++symbols;
        });
      }
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) m_symbol[c] = m_symbol[c - 'A' + 'a'];
  // The keys of each expression, as (key, expression) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> keyed;
  for (size_t i = 0; i < m_needs.size(); ++i) {
    std::vector<uint32_t> keys;
    bool indexed = m_needs[i].understood && !beginnings[i].empty();
    for (const auto& b : beginnings[i]) {
      if (!indexed) break;
      std::vector<uint8_t> sets[3];
      for (size_t k = 0; k < 3; ++k) {
        std::array<bool, 64> seen{};
        ForEachByte(rows[i].classes[b[k]], [&](unsigned char c) {
          const uint8_t s = m_symbol[c];
          if (s == 0) {
            indexed = false;  // a byte that got no symbol
          } else if (!seen[s]) {
            seen[s] = true;
            sets[k].push_back(s);
          }
        });
      }
      if (!indexed || sets[0].size() * sets[1].size() * sets[2].size() + keys.size() > kMostKeys) {
        indexed = false;
        break;
      }
      for (uint8_t a : sets[0])
        for (uint8_t b1 : sets[1])
          for (uint8_t c : sets[2]) keys.push_back((uint32_t{a} << (2 * kSymbolBits)) | (uint32_t{b1} << kSymbolBits) | c);
    }
    if (!indexed) {
      m_always.push_back(static_cast<uint32_t>(i));
      continue;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (uint32_t key : keys) keyed.push_back({key, static_cast<uint32_t>(i)});
  }
  std::sort(keyed.begin(), keyed.end());
  const size_t keyCount = size_t{1} << (3 * kSymbolBits);
  m_used.assign(keyCount / 64, 0);
  m_start.assign(keyCount + 1, 0);
  for (const auto& [key, i] : keyed) {
    m_used[key / 64] |= uint64_t{1} << (key % 64);
    ++m_start[key + 1];
  }
  for (size_t k = 0; k < keyCount; ++k) m_start[k + 1] += m_start[k];
  m_indexed.reserve(keyed.size());
  for (const auto& [key, i] : keyed) m_indexed.push_back(i);
}

namespace {

// Which expressions one scan has met (running, found or ruled out), by their places in the
// list: kept for the thread, so that a scan costs nothing for the expressions it does not meet.
// `seen[i]` is the number of the scan that met expression i last.
struct ScanMarks {
  std::vector<uint32_t> seen;
  uint32_t scan = 0;

  void Begin(size_t expressions) {
    if (seen.size() < expressions) seen.resize(expressions, 0);
    if (++scan == 0) {  // the numbers went round
      std::fill(seen.begin(), seen.end(), 0);
      scan = 1;
    }
  }
  bool Met(uint32_t i) const { return seen[i] == scan; }
  void Meet(uint32_t i) { seen[i] = scan; }
  void Forget(uint32_t i) { seen[i] = 0; }
};

}  // namespace

template <typename Found>
bool ListScreen::Scan(std::string_view text, const Found& found) const {
  std::optional<ByteSet> bytes;  // counted at the first expression met
  auto count = [&] {
    if (!bytes) bytes = BytesOf(text);
    return *bytes;
  };
  for (uint32_t i : m_always) {
    if (MayMatch(m_needs[i], count(), text) && found(i)) return true;
  }
  struct Run {
    uint32_t id;
    uint64_t state;  // bit k: the classes up to k have just been matched, in order
  };
  thread_local ScanMarks marks;
  thread_local std::vector<Run> runs;
  marks.Begin(m_needs.size());
  runs.clear();
  // A key met at the place before names no new run: its expressions run from there, their
  // first class holding the byte here as it held the one there.
  uint32_t previous = ~uint32_t{0};
  for (size_t p = 0; p < text.size(); ++p) {
    uint32_t key = ~uint32_t{0};
    if (p + 3 <= text.size()) {
      const uint8_t a = m_symbol[static_cast<unsigned char>(text[p])],
                    b = m_symbol[static_cast<unsigned char>(text[p + 1])],
                    c = m_symbol[static_cast<unsigned char>(text[p + 2])];
      if (a != 0 && b != 0 && c != 0) key = (uint32_t{a} << (2 * kSymbolBits)) | (uint32_t{b} << kSymbolBits) | c;
    }
    if (key != ~uint32_t{0} && key != previous && ((m_used[key / 64] >> (key % 64)) & 1)) {
      for (uint32_t k = m_start[key]; k < m_start[key + 1]; ++k) {
        const uint32_t i = m_indexed[k];
        if (marks.Met(i)) continue;  // running, found or ruled out
        // A text without a byte of each of its classes holds no match of it anywhere.
        const auto& classes = m_needs[i].classes;
        const ByteSet& held = count();
        if (!std::all_of(classes.begin(), classes.end(), [&](const ByteSet& set) { return set.Meets(held); })) {
          marks.Meet(i);
          continue;
        }
        marks.Meet(i);
        runs.push_back({i, 0});
      }
    }
    previous = key;
    // Every run takes the byte.
    const unsigned char c = static_cast<unsigned char>(text[p]);
    for (size_t r = 0; r < runs.size();) {
      const Needs& n = m_needs[runs[r].id];
      const uint64_t step = n.steps[c];
      const uint64_t state = (((runs[r].state << 1) | 1) & step) | (runs[r].state & n.repeats & step);
      if (state != 0 && !(state & n.accept)) {
        runs[r++].state = state;
        continue;
      }
      const uint32_t id = runs[r].id;
      runs[r] = runs.back();
      runs.pop_back();
      if (state == 0) {
        marks.Forget(id);  // no match in progress: the next place that names it runs it again
        continue;
      }
      if (found(id)) return true;
    }
  }
  return false;
}

std::vector<size_t> ListScreen::Possible(std::string_view text) const {
  std::vector<size_t> out;
  Scan(text, [&](uint32_t i) {
    out.push_back(i);
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool ListScreen::Any(std::string_view text) const {
  return Scan(text, [](uint32_t) { return true; });
}

}  // namespace modLookAlikeFilter
