#pragma once
// Other forms of an expression, read as Regex reads it by default (PCRE2, letter case ignored):
// its plain form, the form a one-pass set is given, and the literal texts that every match
// holds. One reading of the syntax serves all three; where it cannot be sure of an expression
// it says so, and the caller takes the expression as written.
#include <optional>
#include <string>
#include <vector>

namespace platform::regexforms {

// The expression without quoted stretches (\Q...\E), comments ((?#...)) and extended syntax
// ((?x): blanks and # comments ignored), matching exactly what it matches: the expression itself
// where it has none of them; none where this reading is not sure of the same matches.
std::optional<std::string> Plain(const std::string& pattern);

// Past this many copies of an item, a repeat is given to the pass unbounded (what the pass's
// compile of a repeat costs grows with its copies: [a-z]{1,1000} costs some fifty times [a-z]{1,}).
inline constexpr unsigned kRepeatBudget = 32;

// The form of `pattern` that a one-pass set is given: one that matches all it matches, maybe
// more (the pass names candidates that Regex then confirms), and whose compile costs no more
// than the cheaper of the written and the widened form within the budget. Per repeat, the
// written one where it is a fixed count of literal text (x{33}: text) or its copies stay within
// kRepeatBudget, else unbounded; word boundaries go (costly within alternations). Read from the
// plain form. None when no form within the budget can be had: searched on its own.
std::optional<std::string> PassForm(const std::string& pattern);

// Literal texts one of which every match of `pattern` holds (letter case aside, as lowercase
// ASCII): each a whole run of required text, of 3 bytes or more. Empty when no such texts are
// found: the expression may match a text without any. Of two runs of one branch, the one whose
// first kLongestLiteral bytes tell a text apart better is taken.
inline constexpr size_t kLongestLiteral = 12;
std::vector<std::string> RequiredLiterals(const std::string& pattern);

}  // namespace platform::regexforms
