/*
 * Supplies the ASCII text primitives with which strings are compared, searched, cut and turned
 * into numbers. Find is the single search routine: Contains, InStr, both replacements and Split go
 * through it and share its case folding, while CountFields and NthField build on Split. Equal and
 * CaseInsensitiveHash fold bytes through the same table, which keeps them consistent as the pair
 * behind CIDict. No mutable state is kept, and bytes above 127 pass through folding unchanged, so
 * UTF-8 sequences stay intact.
 */
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace text {

// Does not consult the locale, so the result is the same whatever locale the process runs in.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = LowerChar(c);
  return r;
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

namespace {

// Each byte in lower case: a table look-up instead of two compares per character.
struct LowerTable {
  unsigned char byte[256];
  constexpr LowerTable() : byte() {
    for (int c = 0; c < 256; ++c) byte[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
// Being constexpr, the table is filled at compile time and is ready even for static initialisers
// in other source files.
constexpr LowerTable kLower;

// The cast matters where char is signed: byte 0xE9 would otherwise index the table at -23.
unsigned char LowerByte(char c) { return kLower.byte[static_cast<unsigned char>(c)]; }

}  // namespace

bool Equal(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  // Keys are mostly stored in the letter case they are asked for.
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Equal(s.substr(0, prefix.size()), prefix);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first, because the unsigned subtraction would wrap for a suffix
  // longer than the text.
  return s.size() >= suffix.size() && Equal(s.substr(s.size() - suffix.size()), suffix);
}

size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  // A start equal to the size is allowed: Split and ReplaceAll search from there after a separator
  // at the very end.
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() > hay.size()) return std::string_view::npos;
  const char first = LowerChar(needle[0]);
  const char firstUpper = Upper(std::string_view(&first, 1))[0];
  // The last start at which the needle still fits: 10 characters and a needle of 3 give 7. It also
  // keeps hay[i + j] below within bounds.
  const size_t last = hay.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    // Jump to the next candidate with memchr where the first character has one case only.
    if (first == firstUpper) {
      // The count covers the starts from i through last, both included, so a hit always leaves
      // room for the whole needle.
      const void* p = std::memchr(hay.data() + i, first, last - i + 1);
      if (p == nullptr) return std::string_view::npos;
      i = static_cast<size_t>(static_cast<const char*>(p) - hay.data());
    } else if (hay[i] != first && hay[i] != firstUpper) {
      continue;
    }
    size_t j = 1;
    while (j < needle.size() && LowerChar(hay[i + j]) == LowerChar(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool Contains(std::string_view hay, std::string_view needle) {
  return Find(hay, needle) != std::string_view::npos;
}

size_t InStr(std::string_view hay, std::string_view needle, size_t start) {
  // A start of 0 would wrap to the largest size_t in the subtraction below.
  if (start < 1) start = 1;
  size_t p = Find(hay, needle, start - 1);
  return p == std::string_view::npos ? 0 : p + 1;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Find reports an empty text at every position, so the loop below would never advance.
  if (from.empty()) return std::string(s);
  std::string r;
  size_t pos = 0;
  for (;;) {
    size_t p = Find(s, from, pos);
    if (p == std::string_view::npos) break;
    r.append(s.substr(pos, p - pos));
    r.append(to);
    // Goes on behind the match in the source, so text that was put in is not searched again:
    // replacing "a" by "aa" in "aba" gives "aabaa".
    pos = p + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` counts as absent, since Find would report it at 0 and `to` would be put in
  // front.
  size_t p = from.empty() ? std::string_view::npos : Find(s, from);
  if (p == std::string_view::npos) return std::string(s);
  std::string r(s.substr(0, p));
  r.append(to);
  r.append(s.substr(p + from.size()));
  return r;
}

std::string Left(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

std::string Right(std::string_view s, size_t n) {
  return n >= s.size() ? std::string(s) : std::string(s.substr(s.size() - n));
}

std::string Mid(std::string_view s, size_t start, size_t len) {
  if (start < 1) start = 1;
  // Needed because substr throws when its position lies past the end.
  if (start > s.size()) return {};
  return std::string(s.substr(start - 1, len));
}

static bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string LTrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTrimmed(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string RTrim(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsTrimmed(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) { return LTrim(RTrim(s)); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // Empty fields are kept, so n separators give n + 1 fields: "a,,b," yields "a", "", "b" and "".
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t p = Find(s, sep, pos);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, p - pos));
    pos = p + sep.size();
  }
}

size_t CountFields(std::string_view s, std::string_view sep) {
  // Split returns one empty field for an empty text, which would count as 1.
  if (s.empty()) return 0;
  return Split(s, sep).size();
}

std::string NthField(std::string_view s, std::string_view sep, size_t n) {
  if (n < 1 || s.empty()) return {};
  auto f = Split(s, sep);
  return n <= f.size() ? f[n - 1] : std::string();
}

double Val(std::string_view s) {
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string t(s);
  const char* b = t.c_str();
  while (*b == ' ' || *b == '\t') ++b;
  char* end = nullptr;
  double v = std::strtod(b, &end);
  if (end == b) return 0.0;
  return v;
}

int64_t IntVal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. With v at 922337203685477580 a
    // next digit of 7 still fits, while 8 saturates.
    if (v > (INT64_MAX - d) / 10) return neg ? INT64_MIN : INT64_MAX;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

std::string Digest(std::string_view s) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : s) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string digest(16, '0');
  // Fills from the right because the lowest four bits come off first; leading zeros stay, so the
  // length is 16 for any text.
  for (int i = 15; i >= 0; --i, hash >>= 4) digest[static_cast<size_t>(i)] = kHex[hash & 0xf];
  return digest;
}

size_t CaseInsensitiveHash::operator()(std::string_view s) const {
  size_t h = 1469598103934665603ull;
  for (char c : s) {
    // Hashes the folded byte, so keys that Equal treats as the same get the same hash, as
    // unordered_map requires.
    h ^= LowerByte(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = LowerChar(a[i]), y = LowerChar(b[i]);
    // Compares as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool TakeU64(std::string_view& in, uint64_t& v) {
  // On failure neither `in` nor `v` has been touched.
  if (in.size() < 8) return false;
  v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(8);
  return true;
}

}  // namespace text
