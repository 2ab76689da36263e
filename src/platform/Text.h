#pragma once
// Text helpers. Equality, search and replacement of fixed texts ignore ASCII letter case
// throughout the program; positions given to and returned by the 1-based helpers count
// the first character as 1, as the rest of the code base reads them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace text {

char LowerChar(char c);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

bool Equal(std::string_view a, std::string_view b);           // ignores case
bool StartsWith(std::string_view s, std::string_view prefix); // ignores case
bool EndsWith(std::string_view s, std::string_view suffix);   // ignores case
bool Contains(std::string_view hay, std::string_view needle); // ignores case

// 0-based search ignoring case; npos when absent. An empty needle is found at `from`.
size_t Find(std::string_view hay, std::string_view needle, size_t from = 0);
// 1-based: position of needle at or after `start` (1-based), 0 when absent.
size_t InStr(std::string_view hay, std::string_view needle, size_t start = 1);

// Replaces every occurrence of `from` (ignoring case) by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Replaces the first occurrence only.
std::string Replace(std::string_view s, std::string_view from, std::string_view to);

std::string Left(std::string_view s, size_t n);
std::string Right(std::string_view s, size_t n);
// 1-based substring of at most `len` characters (all the rest when len is npos).
std::string Mid(std::string_view s, size_t start, size_t len = std::string_view::npos);

std::string Trim(std::string_view s);   // blanks, tabs, CR and LF at both ends
std::string LTrim(std::string_view s);
std::string RTrim(std::string_view s);

// Fields separated by `sep` (ignoring case); CountFields of "" is 0 when sep is not empty.
size_t CountFields(std::string_view s, std::string_view sep);
// 1-based field; "" when out of range.
std::string NthField(std::string_view s, std::string_view sep, size_t n);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Leading decimal number of a text (after blanks, with sign and fraction), 0 when none.
double Val(std::string_view s);
// Leading integer of a text, 0 when none; saturates instead of overflowing.
int64_t IntVal(std::string_view s);

// A short fixed-size digest of a text (64-bit FNV-1a, 16 hex digits): names a key of any length
// in a place of fixed size. Not for secrets.
std::string Digest(std::string_view s);

// A number as 8 bytes, least significant first; read back from the front of `in` (false when
// fewer than 8 are left).
void PutU64(std::string& out, uint64_t v);
bool TakeU64(std::string_view& in, uint64_t& v);

struct CaseInsensitiveHash {
  size_t operator()(std::string_view s) const;
};
struct CaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const { return Equal(a, b); }
};
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// Dictionary with text keys that ignore letter case.
template <typename T>
using CIDict = std::unordered_map<std::string, T, CaseInsensitiveHash, CaseInsensitiveEqual>;

}  // namespace text
