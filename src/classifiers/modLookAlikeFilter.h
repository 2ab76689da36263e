#pragma once
// A quick test that rules out look-alike expressions a text cannot match, so that only the
// few that might are searched. For each expression it finds the bytes that every match has
// to hold (one of each letter class, in either case) and the least length of a match; a
// text that misses one of them has no match. A text that passes is then run through the
// expression's classes in order, with word-boundary anchors left out, which lets through
// every text the expression matches and a few more. Expressions it does not understand may
// match anything.
#include <cstddef>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace modLookAlikeFilter {

// A set of byte values.
struct ByteSet {
  uint64_t bits[4] = {0, 0, 0, 0};

  void Add(unsigned char c) { bits[c >> 6] |= uint64_t{1} << (c & 63); }
  bool Has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
  bool Meets(const ByteSet& other) const {
    return ((bits[0] & other.bits[0]) | (bits[1] & other.bits[1]) | (bits[2] & other.bits[2]) |
            (bits[3] & other.bits[3])) != 0;
  }
};

// The bytes that occur in `text`.
ByteSet BytesOf(std::string_view text);

// What every match of one expression needs.
struct Needs {
  bool understood = false;       // false: the expression may match any text
  size_t minLength = 0;          // bytes of the shortest match
  std::vector<ByteSet> classes;  // the text holds a byte of each (the rarest first)
  // The classes in order as a bit-parallel automaton (up to 64 of them): the bit of class
  // k in steps[c] when byte c is in class k; repeats holds the classes followed by "+".
  bool ordered = false;
  std::array<uint64_t, 256> steps{};
  uint64_t repeats = 0;
  uint64_t accept = 0;  // the bit of the last class
};

// Reads an expression compiled to ignore letter case, without UTF mode.
Needs Analyse(std::string_view expression);

// False only when no match of the expression can occur in `text`, whose bytes are
// `textBytes`.
bool MayMatch(const Needs& needs, const ByteSet& textBytes, std::string_view text);

// The expressions of a list screened together: one look at the bytes of a text names the
// few that hold their rarest classes, and only those are tested in full.
class ListScreen {
 public:
  explicit ListScreen(std::vector<Needs> needs);
  size_t Size() const { return m_needs.size(); }
  const Needs& At(size_t i) const { return m_needs[i]; }
  // The first expression from `from` on that may match `text`, or npos.
  size_t FirstPossible(std::string_view text, size_t from) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  static constexpr size_t kScreened = 4;  // classes of each expression looked at together

  std::vector<Needs> m_needs;
  // For each 64 expressions and each byte c, kScreened masks: in mask k the bit of
  // expression i when c is in its k-th rarest class (or it has fewer classes, or is not
  // understood).
  std::vector<uint64_t> m_masks;
};

}  // namespace modLookAlikeFilter
