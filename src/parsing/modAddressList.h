#pragma once
// The address search of an address header, in linear time. It finds what the expression
//   ([\w\s\,\'\"\-]*\s+)?(\S+@\S+\.\S+)
// finds with greedy, leftmost matching, match after match, but scans each character a
// bounded number of times, so that a long run of names before an address cannot make the
// search quadratic.
#include <cstddef>
#include <optional>
#include <string_view>

namespace modAddressList {

struct Match {
  size_t start = 0;         // where the whole match begins
  bool hasName = false;     // whether the name group took part
  std::string_view name;    // group 1: the run before the address, ending in white space
  std::string_view address; // group 2: a run of non-blank characters holding "@" and a later "."
  size_t end = 0;           // just behind the match
};

// The first match at or after `from`; none when there is none.
std::optional<Match> Next(std::string_view value, size_t from);

}  // namespace modAddressList
