#pragma once
// Other forms of an expression, read as Regex reads it by default (PCRE2, letter case ignored):
// its plain form, the form a one-pass set is given, the literal texts that every match holds,
// the characters a row of single characters is made of, and whether a matcher that follows
// every path at once decides it as Regex does. One reading of the syntax serves them all; where
// it cannot be sure of an expression it says so, and the caller takes the expression as written.
#include <bitset>
#include <optional>
#include <string>
#include <vector>

namespace platform::regexforms {

// The expression without quoted stretches (\Q...\E, in classes too), comments ((?#...)) and
// extended syntax ((?x): blanks and # comments ignored), matching exactly what it matches: the
// expression itself where it has none of them; none where this reading is not sure of the same
// matches.
std::optional<std::string> Plain(const std::string& pattern);

// Past this many copies of an item, a repeat is given to the pass unbounded (what the pass's
// compile of a repeat costs grows with its copies: [a-z]{1,1000} costs some fifty times [a-z]{1,}).
inline constexpr unsigned kRepeatBudget = 32;

// The form of `pattern` that a one-pass set is given: one that matches all it matches, maybe
// more, wherever in the expression the change stands (the pass names candidates that Regex then
// confirms), and whose compile costs no more than the cheaper of the written and the widened
// form within the budget. Per repeat, the written one where it is a fixed count of literal text
// outside other repeats (x{33}: text) or the copies it makes stay within kRepeatBudget, copies
// multiplied through nesting, else unbounded; word boundaries go (costly within alternations),
// as does a negative lookaround, whole. Read from the plain form. None when no form within the
// budget can be had: searched on its own.
std::optional<std::string> PassForm(const std::string& pattern);

// Literal texts one of which every match of `pattern` holds (letter case aside, as lowercase
// ASCII): each a whole run of required text, of 3 bytes or more. Empty when no such texts are
// found: the expression may match a text without any. Of two runs of one branch, the one whose
// first kLongestLiteral bytes tell a text apart better is taken.
inline constexpr size_t kLongestLiteral = 12;
std::vector<std::string> RequiredLiterals(const std::string& pattern);

// One character of every match of an expression made of single characters: the bytes it may
// be (letter case aside, as Regex compares them), and whether it may stand repeated ("+").
struct RowCharacter {
  std::bitset<256> bytes;
  bool repeats = false;
};
// The characters of `pattern` in order where it is a row of single characters (literal ones,
// classes, "." and escapes of a kind such as \s), each once or repeated with "+"; its
// assertions (\b, ^, ...) are left out, so that a text that holds the row may still not match.
// None where it is anything else (a group, an alternation, another repeat, an option setting).
std::optional<std::vector<RowCharacter>> CharacterRow(const std::string& pattern);

// Whether a matcher that follows every path at once (PCRE2's DFA matcher, whose cost grows with
// the text and not with the ways to match it) finds a match where, and only where, Regex does:
// so where it has no atomic group, possessive repeat, call of a group, reference back to one,
// \K or \G. False where this reading is not sure.
bool EveryPathAlike(const std::string& pattern);

}  // namespace platform::regexforms
