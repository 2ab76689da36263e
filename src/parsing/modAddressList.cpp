#include "parsing/modAddressList.h"

namespace modAddressList {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsWord(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_';
}

// The characters a name may hold: word characters, white space, commas, quotes and hyphens.
bool InName(char c) { return IsWord(c) || IsSpace(c) || c == ',' || c == '\'' || c == '"' || c == '-'; }

// A run of non-blank characters [start, end). An address begins at a position p of the run
// when an "@" follows p and a "." follows that "@" with a character on either side, that is
// when p < lastAt: the last "@" that a "." two or more places later, not at the run's last
// character, follows. lastAt is `start` when the run holds no address.
struct Run {
  size_t start = 0;
  size_t end = 0;
  size_t lastAt = 0;
  bool HoldsAddressFrom(size_t p) const { return p < lastAt; }
};

Run RunFrom(std::string_view s, size_t start) {
  Run run{start, start, start};
  while (run.end < s.size() && !IsSpace(s[run.end])) ++run.end;
  if (run.end - start < 5) return run;  // "x@y.z" at the least
  size_t dot = run.end - 2;
  while (dot > start && s[dot] != '.') --dot;
  if (s[dot] != '.' || dot < start + 2) return run;
  for (size_t at = dot - 2;; --at) {
    if (s[at] == '@') {
      run.lastAt = at;
      break;
    }
    if (at == start) break;
  }
  return run;
}

}  // namespace

std::optional<Match> Next(std::string_view s, size_t from) {
  const size_t n = s.size();
  Run run{n, n, n};              // the non-blank run that holds position i, once read
  size_t namesTriedUpTo = from;  // the end of a name run already tried in vain
  for (size_t i = from; i < n; ++i) {
    // With a name: the name run from i (in a greedy search the longest one that works) must
    // end in white space followed by an address.
    if (i >= namesTriedUpTo && InName(s[i])) {
      size_t end = i;
      while (end < n && InName(s[end])) ++end;
      namesTriedUpTo = end;
      for (size_t w = end; w > i; --w) {
        if (w == n || !IsSpace(s[w - 1]) || IsSpace(s[w])) continue;
        const Run candidate = RunFrom(s, w);
        if (candidate.HoldsAddressFrom(w)) {
          return Match{i, true, s.substr(i, w - i), s.substr(w, candidate.end - w), candidate.end};
        }
      }
    }
    // Without a name: the address starts at i itself.
    if (IsSpace(s[i])) continue;
    // What stands before i does not count, so the run may be read from i on.
    if (i < run.start || i >= run.end) run = RunFrom(s, i);
    if (run.HoldsAddressFrom(i)) return Match{i, false, {}, s.substr(i, run.end - i), run.end};
  }
  return std::nullopt;
}

}  // namespace modAddressList
