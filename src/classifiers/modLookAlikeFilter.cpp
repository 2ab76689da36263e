#include "classifiers/modLookAlikeFilter.h"

#include <algorithm>
#include <utility>

namespace modLookAlikeFilter {
namespace {
bool Alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Adds a byte the way a caseless search compares it: a letter in both cases, and for a byte
// above ASCII every such byte, whatever the character tables fold it to.
void AddCaseless(ByteSet& set, unsigned char c) {
  if (c >= 0x80) {
    set.bits[2] = set.bits[3] = ~uint64_t{0};
  } else if (c >= 'a' && c <= 'z') {
    set.Add(c);
    set.Add(static_cast<unsigned char>(c - 'a' + 'A'));
  } else if (c >= 'A' && c <= 'Z') {
    set.Add(c);
    set.Add(static_cast<unsigned char>(c - 'A' + 'a'));
  } else {
    set.Add(c);
  }
}

// White space as \s may take it, with the two blanks above ASCII some tables count.
ByteSet Space() {
  ByteSet set;
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) set.Add(c);
  set.Add(0x85);
  set.Add(0xA0);
  return set;
}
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

// Understands a row of single characters, escaped punctuation, \s, \b and plain classes of
// listed members, each once or with a following "+"; anything else leaves it not understood.
Needs Analyse(std::string_view e) {
  Needs needs;
  std::vector<std::pair<ByteSet, bool>> row;  // each class, and whether it repeats
  const size_t n = e.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(e[i]);
    ByteSet set;
    bool consumes = true;
    if (c == '[') {
      size_t j = i + 1;
      if (j >= n || e[j] == '^' || e[j] == ']') return {};
      for (; j < n && e[j] != ']'; ++j) {
        const auto m = static_cast<unsigned char>(e[j]);
        if (m == '\\') {
          if (j + 1 >= n) return {};
          const auto escaped = static_cast<unsigned char>(e[j + 1]);
          if (Alnum(escaped) || escaped >= 0x80) return {};
          AddCaseless(set, escaped);
          ++j;
        } else if (m == '[' || m == '-') {
          return {};  // ranges and named classes
        } else {
          AddCaseless(set, m);
        }
      }
      if (j >= n) return {};
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 >= n) return {};
      const auto escaped = static_cast<unsigned char>(e[i + 1]);
      if (escaped == 'b') {
        consumes = false;
      } else if (escaped == 's') {
        set = Space();
      } else if (Alnum(escaped) || escaped >= 0x80) {
        return {};
      } else {
        AddCaseless(set, escaped);
      }
      i += 2;
    } else if (c == '.' || c == '^' || c == '$' || c == '|' || c == '(' || c == ')' || c == '?' || c == '*' ||
               c == '+' || c == '{' || c == '}' || c == ']') {
      return {};
    } else {
      AddCaseless(set, c);
      ++i;
    }
    bool repeats = false;
    if (i < n && e[i] == '+') {
      if (!consumes) return {};
      repeats = true;
      ++i;
      // Lazy or possessive: still one at least.
      if (i < n && (e[i] == '+' || e[i] == '?')) ++i;
    }
    if (i < n && (e[i] == '?' || e[i] == '*' || e[i] == '{' || e[i] == '+')) return {};
    if (consumes) row.emplace_back(set, repeats);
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

ListScreen::ListScreen(std::vector<Needs> needs) : m_needs(std::move(needs)) {
  m_masks.assign(256 * kScreened * ((m_needs.size() + 63) / 64), 0);
  for (size_t i = 0; i < m_needs.size(); ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    uint64_t* chunk = &m_masks[256 * kScreened * (i / 64)];
    const Needs& n = m_needs[i];
    for (size_t k = 0; k < kScreened; ++k) {
      const bool any = !n.understood || k >= n.classes.size();
      for (int c = 0; c < 256; ++c) {
        if (any || n.classes[k].Has(static_cast<unsigned char>(c))) chunk[kScreened * c + k] |= bit;
      }
    }
  }
}

size_t ListScreen::FirstPossible(std::string_view text, size_t from) const {
  if (text.empty()) return from < m_needs.size() ? from : npos;  // no byte to look at
  ByteSet bytes;
  bool counted = false;
  for (size_t chunk = from / 64; chunk * 64 < m_needs.size(); ++chunk) {
    const uint64_t* masks = &m_masks[256 * kScreened * chunk];
    uint64_t met[kScreened] = {};
    for (char c : text) {
      const uint64_t* m = masks + kScreened * static_cast<unsigned char>(c);
      for (size_t k = 0; k < kScreened; ++k) met[k] |= m[k];
    }
    uint64_t candidates = ~uint64_t{0};
    for (size_t k = 0; k < kScreened; ++k) candidates &= met[k];
    if (chunk == from / 64) candidates &= ~uint64_t{0} << (from % 64);
    if (candidates != 0 && !counted) {
      bytes = BytesOf(text);
      counted = true;
    }
    for (; candidates != 0; candidates &= candidates - 1) {
      const size_t i = chunk * 64 + static_cast<size_t>(__builtin_ctzll(candidates));
      if (MayMatch(m_needs[i], bytes, text)) return i;
    }
  }
  return npos;
}

}  // namespace modLookAlikeFilter
