#pragma once
// A quick test that rules out look-alike expressions a text cannot match, so that only the
// few that might are searched, whatever the list's size. For each expression it finds the bytes
// that every match has to hold (one of each of its characters' classes, as a caseless search
// compares them) and the least length of a match; a text that misses one of them has no match.
// A text that passes is then run through the expression's classes in order, with its
// assertions (word boundaries, ...) left out, which lets through every text the expression
// matches and a few more. The expression is read as the lists' expressions are
// (platform::regexforms::CharacterRow). Expressions it does not understand may match anything.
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

// Reads an expression compiled to ignore letter case, without UTF mode: a row of single
// characters (literal ones, classes, "." and escapes of a kind), each once or with "+".
Needs Analyse(std::string_view expression);

// False only when no match of the expression can occur in `text`, whose bytes are
// `textBytes`.
bool MayMatch(const Needs& needs, const ByteSet& textBytes, std::string_view text);

// The expressions of a list screened together, at a cost that grows with the text and not
// with the list: each expression is indexed by the bytes that every match of it can begin with
// (the first three, read through its classes and repeats), so that a text names its candidates
// with one look-up at each place. A candidate's classes are then run over the text from that
// place on, as MayMatch runs them, until they match or no match is in progress; it is run
// again from the next place that names it. An expression that cannot be indexed so (not
// understood, shorter than three classes, or with classes of many bytes) is tried with
// MayMatch on every text.
class ListScreen {
 public:
  explicit ListScreen(std::vector<Needs> needs);
  size_t Size() const { return m_needs.size(); }
  const Needs& At(size_t i) const { return m_needs[i]; }
  // The expressions that may match `text`, in list order.
  std::vector<size_t> Possible(std::string_view text) const;
  // Whether any expression may match `text`.
  bool Any(std::string_view text) const;

 private:
  static constexpr size_t kSymbolBits = 6;  // a key is three symbols

  // Calls `found(i)` for each expression that may match `text`, once, until it returns true.
  template <typename Found>
  bool Scan(std::string_view text, const Found& found) const;

  std::vector<Needs> m_needs;
  // The symbol of each byte in the keys (letters of either case alike); 0 for the bytes that
  // begin no indexed expression.
  std::array<uint8_t, 256> m_symbol{};
  std::vector<uint64_t> m_used;     // one bit per key: some expression is indexed by it
  std::vector<uint32_t> m_start;    // for each key, where its expressions begin in m_indexed
  std::vector<uint32_t> m_indexed;  // the expressions of each key in turn
  std::vector<uint32_t> m_always;   // the expressions that are not indexed
};

}  // namespace modLookAlikeFilter
