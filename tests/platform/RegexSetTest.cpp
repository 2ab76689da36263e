// The one pass over many expressions against Regex, the expression by expression search it
// stands in for: on random text, every expression Regex matches is named by the pass (or is
// one the pass leaves to be searched on its own). Then the pieces kept from one set to the
// next and in a file between runs.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/RegexForms.h"
#include "platform/RegexSet.h"
#include "support/ListMakes.h"
#include "support/TempFolder.h"

namespace {

using platform::Regex;
using platform::RegexSet;
namespace forms = platform::regexforms;

std::shared_ptr<const RegexSet> Make(const std::vector<std::string>& patterns, const RegexSet::KeptPieces& kept = {},
                                     size_t* compiled = nullptr) {
  size_t count = 0;
  auto set = RegexSet::Make(patterns, kept, nullptr, count);
  if (compiled) *compiled = count;
  return set;
}

// The expressions that the pass names for `text`, with those it leaves to be searched alone.
std::set<uint32_t> Named(const RegexSet& set, const std::string& text) {
  std::vector<uint32_t> ids;
  EXPECT_TRUE(set.Candidates(text, ids));
  std::set<uint32_t> named(ids.begin(), ids.end());
  EXPECT_EQ(named.size(), ids.size()) << "an expression named twice";
  for (uint32_t id : set.Unsearched()) {
    EXPECT_EQ(named.count(id), 0u) << "an expression left alone was named";
    named.insert(id);
  }
  return named;
}

TEST(RegexSet, NamesEveryExpressionRegexMatchesOnRandomText) {
  // Constructs of every kind a list holds, read with Regex's defaults: letter case ignored,
  // "." short of a line end, "$" at the end or before a last line end, bytes beyond ASCII as
  // they are.
  const std::vector<std::string> patterns = {
      "ab", "a.b", "^ab", "ab$", "a\\s+b", "\\bab\\b", "a[^b]c", "(ab|ba){2}", "a{2,3}b", "\\d\\d",
      // Given to the pass in a wider form: repeats past their budget, word boundaries.
      "a[b-c]{1,1000}c", "a.{0,200}b", "\\b(ab|ba|c1)\\B", "(a{1,20}b){1,20}", "[ab]{40,}", "a{0,99}?b", "b{1,50}+a",
      "[\\]{]{1,40}a", "[[:alpha:]]{2,300}1", "a\\{1,100}", "\\x{61}{1,40}b", "a\\c{{1,40}", "[\\c]{1,100}]a",
      // Extended syntax, quoted stretches and comments: given to the pass in their plain form.
      "(?x) a {1,100} b", "\\Qa{1,100}\\E", "(?#c)\\bab\\b", "(?x) \\b a\\  b # c\n \\b", "ab\\Q{1}\\E",
      // Repeats of text: as written.
      "ab{3}c", "(ab){3}", "x{33}",
      "a(?=b)", "(?<=b)a", "(?>ab)c", "a++b", "[[:alpha:]]\\d", "\\x{e9}", "\xe9" "a", "(?-i)Ab", "(?s)a.b",
      "(?m)^b", "a\\Z", "a\\z", "\\Aab", "\\w\\W\\w", "a\\x0bb", "a\\vb", "a\\hb", "[\\x80-\\xff]a",
      // A reference back to a group: the pass would stand the group in for it, and an assertion
      // in the group then misses (xab matches (\B)?ab\1).
      "(a)\\1b", "(\\B)?ab\\1", "(\\b)*ab\\1", "(?<x>a)b\\k<x>",
      "ab\\Kc", "a\\Rb", "\\Ga", "(a|b(?1))", "\\p{L}a", "(*UTF)ab", "a*", "^$", "",  // left alone or nothing
      "(unclosed",  // not even Regex takes it: no match either way
  };
  auto set = Make(patterns);
  ASSERT_TRUE(set);
  // The set had at once, before any piece is compiled: the text each expression requires names it.
  auto early = RegexSet::FromKept(patterns, {});
  ASSERT_TRUE(early);
  std::vector<Regex> regexes;
  for (const auto& p : patterns) regexes.emplace_back(p);

  std::vector<bool> exact;
  for (const auto& p : patterns) exact.push_back(RegexSet::HoldsExactly(p));

  const std::string alphabet = std::string("aAbBc10 \t\n\r\x0b\x0c\xe9\xc9\x85_{},") + std::string(1, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t length = random() % (round % 3 == 0 ? 60 : 12);
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const std::set<uint32_t> named = Named(*set, text);
    const std::set<uint32_t> namedEarly = Named(*early, text);
    // What the pass holds exactly it names where, and only where, Regex matches: its verdict.
    std::vector<uint32_t> ids, held;
    ASSERT_TRUE(set->Candidates(text, ids, &held));
    std::vector<uint32_t> heldOfEarly;
    ASSERT_TRUE(early->Candidates(text, ids, &heldOfEarly));
    EXPECT_TRUE(heldOfEarly.empty()) << "a text named an expression held exactly";
    const std::set<uint32_t> sure(held.begin(), held.end());
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      const bool matches = regexes[id].Matches(text);
      if (sure.count(id)) {
        ASSERT_TRUE(exact[id]) << "'" << patterns[id] << "' held though not exactly";
        ASSERT_TRUE(matches) << "'" << patterns[id] << "' held where Regex does not match, round " << round;
      } else if (matches) {
        ASSERT_FALSE(exact[id]) << "'" << patterns[id] << "' matches but the pass did not hold it, round " << round;
      }
      if (!matches) continue;
      ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches but was not named, text of " << text.size()
                                     << " bytes, round " << round;
      ASSERT_EQ(namedEarly.count(id), 1u) << "'" << patterns[id] << "' matches but the early set did not name it, round "
                                          << round;
    }
  }
  // What the pass cannot read as Regex does is left to be searched alone.
  const std::set<std::string> alone = {"ab\\Kc",   "a\\Rb",     "\\Ga",      "(a|b(?1))",  "\\p{L}a",       "(*UTF)ab",
                                       "a*",      "^$",       "(unclosed", "(a)\\1b",    "(\\B)?ab\\1", "(\\b)*ab\\1",
                                       "(?<x>a)b\\k<x>"};
  std::set<std::string> unsearched;
  for (uint32_t id : set->Unsearched()) unsearched.insert(patterns[id]);
  EXPECT_EQ(unsearched, alone);
}

// The shapes of real lists as the pass is given them, read in their plain form: a repeat whose
// copies (its bound, times those of the repeats within it) pass the budget of 32 loses its upper
// bound, unless it is a fixed count of text (written out, it costs less than any repeat); word
// boundaries go, and the rest stays as written.
TEST(RegexSet, TheFormTheCostlyShapesOfRealListsAreGiven) {
  const struct {
    const char* pattern;
    std::optional<std::string> form;
  } cases[] = {
      {"abc[a-z]{1,1000}xyz", "abc[a-z]{1,}xyz"},
      {"viagra.{0,200}cheap", "viagra.{0,}cheap"},
      {"\\b(viagra|cialis|levitra|xanax)\\b", "(?:)(viagra|cialis|levitra|xanax)(?:)"},
      {"[0-9]{16}", "[0-9]{16}"},
      {"[a-z0-9._%+-]+@spam[a-z0-9.-]*\\.[a-z]{2,4}", "[a-z0-9._%+-]+@spam[a-z0-9.-]*\\.[a-z]{2,4}"},
      {"^Subject: .*free", "^Subject: .*free"},
      {"x{0,32}y", "x{0,32}y"},
      {"(ab{1,8}){1,8}c", "(ab{1,8}){1,}c"},
      {"((a|b){1,4}){1,8}", "((a|b){1,4}){1,8}"},
      {"a{5,100}?b{2,300}+", "a{1,}b{1,}"},
      {"[]{1,99}]{1,99}", "[]{1,99}]{1,}"},
      {"[[:digit:]{]{50}", "[[:digit:]{]{1,}"},
      {"\\{1,1000}\\b", "\\{1,1000}(?:)"},
      {"[\\b]x", "[\\b]x"},
      {"[\\c]{1,100}]a", "[\\c]{1,100}]a"},
      {"a{,500}b", "a{,500}b"},
      {"(?i)x{1,500}", "(?i)x{1,}"},
      // A fixed count of text is text: cheaper as written than unbounded (word x{1,} word costs
      // the pass some twenty times word x{33} word).
      {"word x{33} word", "word x{33} word"},
      {"x{33}", "x{33}"},
      {"w(ab){50}", "w(ab){50}"},
      {"(x{20}y){3}", "(x{20}y){3}"},
      {"q\\.{200}", "q\\.{200}"},
      {"qa{300}", "qa{1,}"},                   // past 256 bytes of text: a repeat
      {"x[0-9]{33}", "x[0-9]{1,}"},            // a class is no text
      {"(a|b){40}", "(a|b){1,}"},              // nor an alternation
      {"(\\bab){40}", "((?:)ab){1,}"},
      {"x{2,33}", "x{1,}"},                    // nor a count that varies
      // Extended syntax, quoted stretches and comments: the plain form, then as any other.
      {"(?x) a{1,500}", "a{1,}"},
      {"(?smx)\\bx", "(?sm)(?:)x"},
      {"\\Q{1,500}\\E", "\\{1\\,500\\}"},
      {"\\Qfoo{1}\\E", "foo\\{1\\}"},
      {"a(?# {1,500})b", "ab"},
      {"(?#c)\\bw\\b", "(?:)w(?:)"},
      {"(?x) \\b w \\b", "(?:)w(?:)"},
      {"(?x)ab", "ab"},
      // Not read here: searched on its own where it may hold a costly construct.
      {"(?xx)[ a]{1,500}", std::nullopt},
      {"(?xx)[ a]b", "(?xx)[ a]b"},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::PassForm(c.pattern), c.form) << c.pattern;
}

// Expressions drawn from the fragments of the shapes that the plain form leaves out (quoted
// stretches, comments, extended syntax with its blanks and # comments, stray \E) among the
// constructs they may stand beside, cut anywhere.
std::string DrawnExpression(std::mt19937& random) {
  static const std::vector<std::string> kFragments = {
      "a", "b", "1", "ab", "ba", "{", "}", "{1}", "{2,3}", "{1,", "{0,2}", ",", "*", "+", "?", "+?", "|", "(", ")",
      "(?:", "(?i)", "(?-i)", "(?x)", "(?x)", "(?-x)", "(?x:", "(?ix)", "(?i-x:", "(?^)", "(?s)", "\\b", "\\B", "\\Q",
      "\\E", "\\Qa{1}\\E", "\\Q#) \\E", "\\Q.*\\E", "\\Q1\\E", "(?#", "(?#c)", "(?# {1,2})", " ", "  ", "\n", "\t",
      "\x0b", "\x85", "\xa0", "#", "# c\n", "#)\n", "\\ ", "\\#", "\\.", ".", "[ a]", "[#b]", "[^a]", "\\x41", "\\x4",
      "\\x{62}", "\\d", "\\s", "\\w", "^", "$", "(a)", "\\0", "\\12", "(?=a)", "(?<!b)", "(?<n>a)", "\\x{e9}", "\xe9"};
  std::string p;
  const size_t count = 1 + random() % 9;
  for (size_t i = 0; i < count; ++i) p += kFragments[random() % kFragments.size()];
  return p;
}

std::string DrawnText(std::mt19937& random) {
  static const std::string kAlphabet = "aAbB1{},.-#* \n\t\x0b\x85\xa0\xe9\xc9";
  std::string text;
  const size_t length = random() % 14;
  for (size_t i = 0; i < length; ++i) text += kAlphabet[random() % kAlphabet.size()];
  return text;
}

// The plain form matches exactly what the written expression matches: per drawn expression that
// PCRE2 compiles, on every drawn text the same match (or none) with the same groups. One without
// anything to leave out is its own plain form; the shapes of real lists are read.
TEST(RegexSet, ThePlainFormMatchesExactlyWhatTheWrittenOneDoes) {
  const struct {
    const char* written;
    const char* plain;
  } shapes[] = {
      {"\\Qfoo{1}\\E", "foo\\{1\\}"},
      {"(?#note)\\bword\\b", "\\bword\\b"},
      {"(?x) \\b w \\b", "\\bw\\b"},
      {"(?x) a\\ b # the words\n c{2} [ ]", "a\\ bc{2}[ ]"},
      {"(?x: a b )c d", "(?:ab)c\\ d"},
      {"\\x4\\Q1\\E", "(?:\\x4)1"},
      {"a\\E+", "a+"},
  };
  for (const auto& c : shapes) EXPECT_EQ(forms::Plain(c.written), std::optional<std::string>(c.plain)) << c.written;

  std::mt19937 random(5);
  int compared = 0, declined = 0;
  for (int draw = 0; draw < 20000; ++draw) {
    const std::string written = DrawnExpression(random);
    const Regex regex(written);
    if (!regex.Valid()) continue;
    const auto plain = forms::Plain(written);
    const bool leavesOut = written.find("\\Q") != std::string::npos || written.find("\\E") != std::string::npos ||
                           written.find("(?#") != std::string::npos || written.find('x') != std::string::npos;
    if (!leavesOut) {
      ASSERT_EQ(plain, std::optional<std::string>(written)) << "draw " << draw;
      continue;
    }
    if (!plain) {
      ++declined;
      continue;
    }
    ++compared;
    const Regex plainRegex(*plain);
    ASSERT_TRUE(plainRegex.Valid()) << "'" << written << "' as '" << *plain << "'";
    for (int t = 0; t < 40; ++t) {
      const std::string text = DrawnText(random);
      const auto a = regex.Search(text), b = plainRegex.Search(text);
      ASSERT_EQ(a.has_value(), b.has_value()) << "'" << written << "' as '" << *plain << "' on '" << text << "'";
      if (!a) continue;
      ASSERT_EQ(a->starts, b->starts) << "'" << written << "' as '" << *plain << "' on '" << text << "'";
      ASSERT_EQ(a->end, b->end) << "'" << written << "' as '" << *plain << "' on '" << text << "'";
    }
  }
  // Most are read: the one-by-one search is left to the few this reading is not sure of.
  EXPECT_GT(compared, 4 * declined) << compared << " compared, " << declined << " declined";
}

// Every match holds one of the texts an expression is found to require, letter case aside: per
// drawn expression, on every drawn text it matches. And the texts of the shapes of real lists.
TEST(RegexSet, EveryMatchHoldsATextTheExpressionRequires) {
  const struct {
    const char* pattern;
    std::vector<std::string> texts;
  } shapes[] = {
      {"spam123\\.example\\.net", {"spam123.example.net"}},
      {"https://bit\\.ly/pLIix6M", {"https://bit.ly/pliix6m"}},
      {"\\b(Viagra|cialis)\\b", {"cialis", "viagra"}},
      {"abc[a-z]{1,1000}xyzw", {"xyzw"}},
      {"x{4}ab?c", {"xxxxa"}},
      {"(?x) \\b w o r d \\b", {"word"}},
      {"\\Qfoo{1}\\E", {"foo{1}"}},
      {"\\x41bc\\.", {"abc."}},
      {"(abc)?de", {}},  // "de" alone: shorter than three
      {"ab|c", {}},
      {"(?=abcd)x", {}},
      {"a.*b", {}},
  };
  for (const auto& c : shapes) EXPECT_EQ(forms::RequiredLiterals(c.pattern), c.texts) << c.pattern;

  std::mt19937 random(9);
  int matched = 0;
  for (int draw = 0; draw < 20000; ++draw) {
    std::string pattern = DrawnExpression(random);
    if (draw % 2) pattern = "ab" + pattern + "ba";  // texts more often
    const Regex regex(pattern);
    const auto texts = forms::RequiredLiterals(pattern);
    if (!regex.Valid() || texts.empty()) continue;
    for (int t = 0; t < 60; ++t) {
      std::string text = DrawnText(random);
      if (t % 2) text = "ab" + text + "ba";
      if (!regex.Matches(text)) continue;
      ++matched;
      std::string lower = text;
      for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
      ASSERT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& required) {
        return lower.find(required) != std::string::npos;
      })) << "'" << pattern << "' matches '" << text << "', which holds none of its " << texts.size() << " texts";
    }
  }
  EXPECT_GT(matched, 500);
}

// The early set of a long list of texts that overlap (each a suffix, prefix or inside of
// others): every expression Regex matches is named, on random text.
TEST(RegexSet, TheEarlySetNamesEveryExpressionOfOverlappingTexts) {
  std::mt19937 random(3);
  std::vector<std::string> patterns;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    const size_t length = 3 + random() % 6;
    for (size_t k = 0; k < length; ++k) p += "abAB"[random() % 4];
    if (i % 5 == 0) p.insert(random() % p.size(), "[ab]");
    if (i % 7 == 0) p = "(" + p + "|" + p.substr(1) + "b)";
    patterns.push_back(p);
  }
  auto set = RegexSet::FromKept(patterns, {});
  ASSERT_TRUE(set);
  EXPECT_LT(set->Unsearched().size(), patterns.size() / 10);
  std::vector<Regex> regexes;
  for (const auto& p : patterns) regexes.emplace_back(p);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = random() % 200;
    for (size_t i = 0; i < length; ++i) text += "abAB b"[random() % 6];
    const std::set<uint32_t> named = Named(*set, text);
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      if (!regexes[id].Matches(text)) continue;
      ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches '" << text << "' but was not named";
    }
  }
}

// The early set kept as bytes (as a start takes it instead of reading every row) and read again
// names, per drawn text, exactly what the set it was kept from names. Bytes of other rows, cut
// short anywhere or changed anywhere are refused, or read into a set whose every place lies
// within what it holds: a pass over any text stays in bounds (the sanitizer build watches).
TEST(RegexSet, TheEarlySetReadAgainNamesWhatItWasKeptFrom) {
  std::mt19937 random(11);
  auto word = [&](size_t length) {
    std::string w;
    for (size_t k = 0; k < length; ++k) w += "abcdeAB.-"[random() % 9];
    return w;
  };
  std::vector<std::string> patterns;
  for (int i = 0; i < 2000; ++i) {
    switch (i % 5) {
      case 0: patterns.push_back("https://bit\\.ly/" + word(6)); break;  // a shared start
      case 1: patterns.push_back(word(2 + random() % 12)); break;
      case 2: patterns.push_back("(" + word(3) + "|" + word(9) + ")x"); break;
      case 3: patterns.push_back("[A-Z]{12,}"); break;  // requires no text
      default: patterns.push_back(i % 10 == 4 ? "" : word(1 + random() % 3) + "\\d+" + word(4)); break;
    }
  }
  const auto set = RegexSet::FromKept(patterns, {});
  ASSERT_TRUE(set);
  const std::string bytes = set->EarlyIndex(patterns);
  const auto again = RegexSet::FromEarlyIndex(patterns, bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->BusiestTextWindow(), set->BusiestTextWindow());
  EXPECT_EQ(again->Unsearched(), set->Unsearched());
  auto text = [&] {
    std::string t;
    while (t.size() < 300) t += random() % 4 == 0 ? patterns[random() % patterns.size()] : word(1 + random() % 8) + " ";
    if (random() % 3 == 0) t += "https://bit.ly/" + word(6);
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string t = text();
    ASSERT_EQ(Named(*again, t), Named(*set, t)) << t;
  }
  std::vector<std::string> other = patterns;
  other[1234] += "x";
  EXPECT_FALSE(RegexSet::FromEarlyIndex(other, bytes)) << "taken for other rows";
  for (size_t cut = 0; cut < bytes.size(); cut += 1 + random() % 97)
    EXPECT_FALSE(RegexSet::FromEarlyIndex(patterns, bytes.substr(0, cut))) << "cut at " << cut;
  for (int draw = 0; draw < 1500; ++draw) {
    std::string changed = bytes;
    for (int k = 1 + static_cast<int>(random() % 4); k > 0; --k)
      changed[random() % changed.size()] = static_cast<char>(random() % 256);
    const auto read = RegexSet::FromEarlyIndex(patterns, changed);
    if (!read) continue;
    std::vector<uint32_t> ids;
    (void)read->Candidates(text(), ids);
    for (uint32_t id : ids) EXPECT_LT(id, patterns.size());
  }
}

// Rows that share their start, as the addresses of one link shortener do, among the constructs
// lists put around them, and drawn texts that hold the start, whole rows in any letter case,
// near misses and rows cut short. Per drawn text, the early set names exactly the expressions
// one of whose required texts stands in it whole (or that require none), so that a text holding
// only what rows share names none of them; and so every expression Regex matches.
TEST(RegexSet, TheEarlySetTellsApartRowsThatShareTheirStart) {
  std::mt19937 random(11);
  const std::vector<std::string> starts = {"https://bit.ly/", "http://t.co/", "aaaaaaaa", "xq", "", "spam-offer-"};
  const std::string letters = "abAB01./-";
  auto draw = [&](size_t most) {
    std::string text;
    const size_t length = random() % (most + 1);
    for (size_t i = 0; i < length; ++i) text += letters[random() % letters.size()];
    return text;
  };
  auto escaped = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '.' ? std::string("\\.") : std::string(1, c);
    return out;
  };
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return text;
  };
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> rows;  // as written in the text
    std::vector<std::string> patterns;
    std::vector<std::vector<std::string>> texts;  // per expression, the texts one of which a match holds
    for (int i = 0; i < 300; ++i) {
      std::string row = starts[random() % starts.size()] + draw(random() % 3 == 0 ? 3 : 12);
      if (!rows.empty() && random() % 10 == 0) row = rows[random() % rows.size()];  // a row twice
      rows.push_back(row);
      const std::string other = starts[random() % starts.size()] + draw(10);
      const std::string r = escaped(row);
      texts.push_back({lower(row)});
      switch (random() % 5) {
        case 0: patterns.push_back(r); break;
        case 1: patterns.push_back("\\b" + r + "\\b"); break;
        case 2:
          patterns.push_back("(" + r + "|" + escaped(other) + ")");
          texts.back().push_back(lower(other));
          break;
        case 3: patterns.push_back(r + "[0-9]?x*"); break;
        default: patterns.push_back("(?:" + r + ")+"); break;
      }
    }
    auto set = RegexSet::FromKept(patterns, {});
    ASSERT_TRUE(set);
    std::vector<std::vector<std::string>> required;
    std::vector<Regex> regexes;
    for (const auto& p : patterns) {
      required.push_back(forms::RequiredLiterals(p));
      regexes.emplace_back(p);
    }
    const std::set<uint32_t> alone(set->Unsearched().begin(), set->Unsearched().end());
    for (int t = 0; t < 40; ++t) {
      std::string text;
      const int pieces = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < pieces; ++k) {
        std::string piece = rows[random() % rows.size()];
        switch (random() % 5) {
          case 0: piece = starts[random() % starts.size()] + draw(6); break;  // the start, and more
          case 1: piece = piece.substr(0, random() % (piece.size() + 1)); break;  // cut short
          case 2:
            if (!piece.empty()) piece[random() % piece.size()] = letters[random() % letters.size()];  // a near miss
            break;
          case 3:
            for (char& c : piece) c = static_cast<char>(random() % 2 && c >= 'a' && c <= 'z' ? c - 32 : c);
            break;
          default: break;  // a whole row
        }
        text += piece + (random() % 2 ? " " : "");
      }
      const std::string lowered = lower(text);
      const std::set<uint32_t> named = Named(*set, text);
      for (uint32_t id = 0; id < patterns.size(); ++id) {
        // Named exactly where one of its whole texts stands; searched alone where it has none of
        // three bytes or more.
        const bool stands = std::any_of(texts[id].begin(), texts[id].end(),
                                        [&](const std::string& t) { return lowered.find(t) != std::string::npos; });
        if (patterns[id].empty()) {  // matches nothing: neither named nor searched
          ASSERT_EQ(named.count(id), 0u);
          continue;
        }
        ASSERT_EQ(alone.count(id) == 1, required[id].empty()) << "'" << patterns[id] << "'";
        ASSERT_EQ(named.count(id) == 1, stands || required[id].empty())
            << "'" << patterns[id] << "' in '" << text << "', round " << round;
        if (regexes[id].Matches(text)) {
          ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches '" << text << "'";
        }
      }
    }
  }
}

// What a message full of a link shortener's addresses costs the early set of 5,000 of them: each
// is indexed by a window of its own, never by the start they all share (which such a message
// holds at every address, and which would have each address compared with all 5,000 rows).
TEST(RegexSet, RowsThatShareTheirStartAreIndexedByWhatTellsThemApart) {
  std::mt19937 random(5);
  const std::string digits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> patterns;
  for (const char* start : {"https://bit\\.ly/", "https://t\\.co/"}) {
    for (int i = 0; i < 2500; ++i) {
      std::string code;
      for (int k = 0; k < 7; ++k) code += digits[random() % digits.size()];
      patterns.push_back(start + code);
    }
  }
  const auto set = RegexSet::FromKept(patterns, {});
  ASSERT_TRUE(set);
  EXPECT_LE(set->BusiestTextWindow(), 4u);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(set->Candidates("see https://bit.ly/zzzzzzz and " + patterns[4999].substr(0, 9) + patterns[4999].substr(10), ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{4999});
}

// Lists of thousands are compiled in pieces; an id names its expression in every piece, and a
// change of one expression compiles only the piece it stands in.
TEST(RegexSet, PiecesOfALongListAndWhatAChangeCompiles) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 12000; ++i) patterns.push_back("spam" + std::to_string(i) + "\\.example\\.net");
  size_t compiled = 0;
  auto set = Make(patterns, {}, &compiled);
  ASSERT_TRUE(set);
  EXPECT_GE(set->PieceCount(), 3u);
  EXPECT_EQ(compiled, set->PieceCount());
  for (uint32_t id : {0u, 4321u, 11999u}) {
    std::vector<uint32_t> ids;
    ASSERT_TRUE(set->Candidates("mail from SPAM" + std::to_string(id) + ".example.NET today", ids));
    EXPECT_EQ(ids, std::vector<uint32_t>{id});
  }

  RegexSet::KeptPieces kept;
  set->AddPieces(kept);
  auto same = Make(patterns, kept, &compiled);
  EXPECT_EQ(compiled, 0u);
  // One edited, one inserted and one deleted in the middle: the pieces after them are kept.
  std::vector<std::string> changedPatterns = patterns;
  changedPatterns[5000] = "edited\\.example";
  changedPatterns.insert(changedPatterns.begin() + 8000, "inserted\\.example");
  changedPatterns.erase(changedPatterns.begin() + 9000);
  auto changed = Make(changedPatterns, kept, &compiled);
  EXPECT_LE(compiled, 3u);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(changed->Candidates("edited.example inserted.example spam11999.example.net", ids));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{5000, 8000, 11999}));

  // One change near the start compiles the piece it falls in (and one more where the changed
  // row ends a piece), never the pieces behind it; an expression edited to another of the same
  // length is a change like any other.
  const struct {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
    const char* text;
    uint32_t id;
  } changes[] = {
      {"an edit of the same length", [](auto& p) { p[150] = "spam150\\.example\\.org"; }, "spam150.example.org", 150},
      {"a row inserted", [](auto& p) { p.insert(p.begin() + 100, "inserted\\.example"); }, "inserted.example", 100},
      {"a row deleted", [](auto& p) { p.erase(p.begin() + 100); }, "spam101.example.net", 100},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> edited = patterns;
    c.change(edited);
    auto made = Make(edited, kept, &compiled);
    ASSERT_TRUE(made);
    EXPECT_GE(compiled, 1u);
    EXPECT_LE(compiled, 2u) << "of " << made->PieceCount();
    ids.clear();
    ASSERT_TRUE(made->Candidates(std::string("mail from ") + c.text + " today", ids));
    EXPECT_EQ(ids, std::vector<uint32_t>{c.id});
  }
}

// Rows spread over several pieces, of shapes that require a text and of shapes that require
// none (a piece that holds one is scanned in every text): in drawn texts of samples of rows and
// words, every row Regex matches is named, whichever piece holds it and whatever else the text
// holds; and what the pass holds exactly it holds only where Regex matches.
TEST(RegexSet, EveryMatchingRowIsNamedWhicheverPieceHoldsIt) {
  // Rows that require no text: many among the first rows (their pieces are then scanned in every
  // text), or a few anywhere (passed over by a database of their own, their pieces scanned only
  // where the texts name them).
  for (const bool few : {false, true}) {
    SCOPED_TRACE(few ? "a few rows that require no text, anywhere" : "many rows that require no text, first");
    std::mt19937 random(few ? 12 : 11);
    std::vector<std::string> patterns, samples, noTextSamples;
    size_t noText = 0;
    for (int i = 0; i < 2500; ++i) {
      const std::string n = std::to_string(i);
      const bool none = few ? random() % 100 == 0 : i < 300 && random() % 4 == 3;
      switch (none ? 4 : random() % 4) {
        case 0: patterns.push_back("w" + n + "\\.example\\.net"), samples.push_back("W" + n + ".example.net"); break;
        case 3:
          if (i % 2 == 0) {  // plain text
            patterns.push_back("Plain " + n + " text!"), samples.push_back("pLAIN " + n + " TEXT!");
          } else {  // all but plain: its text stands in the sample, which it does not match
            const char* ends[][2] = {{".", "\n"}, {"\\b", "x"}, {"$", " "}, {"\\z", " "}, {"[.]", "!"}};
            const auto& end = ends[i % std::size(ends)];
            patterns.push_back("Near " + n + " plain" + end[0]), samples.push_back("near " + n + " plain" + end[1]);
          }
          break;
        case 1: patterns.push_back("bulk" + n + "@example\\.org"), samples.push_back("bulk" + n + "@example.org"); break;
        case 2: patterns.push_back("zq" + n + "x\\b"), samples.push_back(" zq" + n + "x "); break;  // widened
        default:
          // Requires no text; held exactly, or widened where a lookahead follows.
          ++noText;
          const std::string letters = {static_cast<char>('a' + i % 6), static_cast<char>('g' + i % 7)};
          patterns.push_back("[0-9]{3,}[" + letters + "]" + (i % 5 == 0 ? "(?=[.])" : ""));
          samples.push_back("12345" + letters.substr(i % 2, 1) + (i % 3 == 0 ? "." : ""));
          noTextSamples.push_back(samples.back());
      }
    }
    ASSERT_EQ(noText > RegexSet::kMostAlone, !few) << noText;
    for (const std::string& p : patterns) {
      if (p[0] == '[') {
        ASSERT_TRUE(forms::RequiredLiterals(p).empty()) << p;
      }
    }
    auto set = Make(patterns);
    ASSERT_TRUE(set);
    ASSERT_GE(set->PieceCount(), 2u);
    std::vector<Regex> regexes(patterns.begin(), patterns.end());
    const char* words[] = {"meeting ", "a ", "report ", "example ", "net ", "bulk@", "zq ", "x\n"};
    for (int round = 0; round < 120; ++round) {
      std::string text;
      for (int k = 0; k < 8; ++k)
        text += random() % 3 == 0 ? samples[random() % samples.size()] : words[random() % std::size(words)];
      text += " " + noTextSamples[random() % noTextSamples.size()];  // one of a row that requires no text
      const std::set<uint32_t> named = Named(*set, text);
      std::vector<uint32_t> ids, held;
      ASSERT_TRUE(set->Candidates(text, ids, &held));
      const std::set<uint32_t> sure(held.begin(), held.end());
      for (uint32_t id = 0; id < patterns.size(); ++id) {
        const bool matches = regexes[id].Matches(text);
        if (matches) {
          ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches but was not named in: " << text;
        }
        if (sure.count(id)) {
          ASSERT_TRUE(matches) << "'" << patterns[id] << "' held where Regex does not match: " << text;
        }
        // A row held exactly that matches is held, whichever way its pass ran.
        if (matches && RegexSet::HoldsExactly(patterns[id])) {
          ASSERT_EQ(sure.count(id), 1u) << "'" << patterns[id] << "' matches but was not held in: " << text;
        }
      }
    }
  }
}

// A set had at once, of the pieces kept alone: nothing is compiled; the expressions no kept
// piece holds are named by the text each requires, and only one that requires none is searched
// on its own.
TEST(RegexSet, ASetOfTheKeptPiecesAlone) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 6000; ++i) patterns.push_back("spam" + std::to_string(i) + "\\.example\\.net");
  RegexSet::KeptPieces kept;
  Make(patterns)->AddPieces(kept);
  patterns.insert(patterns.begin() + 3000, "inserted\\.example");
  patterns.insert(patterns.begin() + 3001, "[0-9]{3,}x");  // requires no text

  const RegexSet::KeptPieces none;
  for (const RegexSet::KeptPieces* from : std::vector<const RegexSet::KeptPieces*>{&kept, &none}) {
    SCOPED_TRACE(from == &kept ? "some pieces kept" : "none kept");
    auto set = RegexSet::FromKept(patterns, *from);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Unsearched(), std::vector<uint32_t>{3001});
    RegexSet::KeptPieces again;
    set->AddPieces(again);
    EXPECT_LT(again.size(), std::max<size_t>(from->size(), 1)) << "a piece that was never compiled is kept";
    for (uint32_t id : {0u, 2999u, 3000u, 3002u, 6001u}) {
      std::vector<uint32_t> ids;
      const std::string text = patterns[id].substr(0, patterns[id].find('\\'));
      ASSERT_TRUE(set->Candidates("from " + text + ".EXAMPLE.net", ids));
      EXPECT_EQ(ids, std::vector<uint32_t>{id}) << text;
    }
  }
}

TEST(RegexSet, ASpentTimeIsARefusedSearch) {
  auto set = Make({"ab"});
  Regex::Deadline::TakeRefused();
  {
    Regex::Deadline spent(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    std::vector<uint32_t> ids;
    EXPECT_FALSE(set->Candidates("ab", ids));
    EXPECT_TRUE(ids.empty());
  }
  EXPECT_TRUE(Regex::Deadline::TakeRefused());
}

// The pieces kept between runs: read back as written, and a damaged or foreign file reads as
// none (its pieces are compiled again), never as other expressions' pieces.
TEST(RegexSet, PiecesKeptInAFile) {
  TempFolder folder;
  const auto file = folder.Path() / "lists.compiled";
  std::vector<std::string> patterns;
  for (int i = 0; i < 3000; ++i) patterns.push_back("row" + std::to_string(i) + "\\.example");
  patterns.push_back("(a)\\Rb");  // left alone: kept as such
  auto set = Make(patterns);
  RegexSet::KeptPieces pieces;
  set->AddPieces(pieces);
  ASSERT_TRUE(RegexSet::SavePieces(file, pieces));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << "a temporary file stayed";

  const auto loaded = RegexSet::LoadPieces(file);
  EXPECT_EQ(loaded.size(), pieces.size());
  size_t compiled = 0;
  auto again = Make(patterns, loaded, &compiled);
  EXPECT_EQ(compiled, 0u);
  EXPECT_EQ(again->Unsearched(), std::vector<uint32_t>{3000});
  std::vector<uint32_t> ids;
  ASSERT_TRUE(again->Candidates("x row2999.example y", ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{2999});
  // An expression edited to another of the same length is not found in the file.
  std::vector<std::string> edited = patterns;
  edited[2999] = "row2999\\.elpmaxe";
  auto fresh = Make(edited, loaded, &compiled);
  EXPECT_EQ(compiled, 1u);
  ids.clear();
  ASSERT_TRUE(fresh->Candidates("x row2999.elpmaxe y", ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{2999});

  const std::string whole = platform::ReadFile(file).value();
  auto readsAsNone = [&](const std::string& content, const char* what) {
    ASSERT_TRUE(platform::WriteFile(file, content));
    EXPECT_TRUE(RegexSet::LoadPieces(file).empty()) << what;
  };
  std::string flipped = whole;
  flipped[whole.size() / 2] ^= 0x20;
  readsAsNone(flipped, "a byte changed");
  readsAsNone(whole.substr(0, whole.size() - 1), "cut short");
  readsAsNone("not a file of pieces\n" + whole.substr(21), "another file");
  readsAsNone("", "empty");
  std::filesystem::remove(file);
  EXPECT_TRUE(RegexSet::LoadPieces(file).empty());
}

}  // namespace

// Every id a piece's database reports is checked against the piece. A database that names ids
// past its piece is not its piece's: what it named is dropped, every expression of the piece is
// a candidate (none held, each confirmed), the set is not whole and names the piece's key to be
// compiled again. Per pass that scans the piece (a text one of its rows requires stands in the
// text): the first that meets it, and every one after.
TEST(RegexSet, APieceWhoseDatabaseNamesIdsPastItDoesNotFit) {
  TempFolder folder;
  auto rows = [](const char* stem, int count) {
    std::vector<std::string> out;
    // Plain text (decided by its text, its piece not scanned for it) and not.
    for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i) + (i % 2 ? "\\.example" : "\\.exampl[e]"));
    return out;
  };
  const std::vector<std::string> small = rows("small", 10), large = rows("large", 100);
  auto one = [&](const std::vector<std::string>& patterns, const char* name) {
    auto set = Make(patterns);
    EXPECT_EQ(set->PieceCount(), 1u);
    RegexSet::KeptPieces pieces;
    set->AddPieces(pieces);
    const auto file = folder.Path() / name;
    EXPECT_TRUE(RegexSet::SavePieces(file, pieces));
    return platform::ReadFile(file).value();
  };
  const auto file = folder.Path() / "forged";
  ASSERT_TRUE(platform::WriteFile(file, testsupport::ForgedPieces(one(small, "small"), one(large, "large"))));
  const auto kept = RegexSet::LoadPieces(file);
  ASSERT_EQ(kept.size(), 1u) << "the forged file is no file of pieces";
  size_t compiled = 0;
  auto set = Make(small, kept, &compiled);
  ASSERT_EQ(compiled, 0u);
  ASSERT_TRUE(set->Whole());
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint32_t> ids, held;
    ASSERT_TRUE(set->Candidates("large57.example and large3.example, small3.example, small4.example", ids, &held));
    std::vector<uint32_t> every(10);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(ids, every);
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(set->Whole());
    EXPECT_EQ(set->MisfitKeys(), std::vector<std::string>{kept.begin()->first});
  }
}

namespace {

// A drawn row of nested and repeated groups of words, classes and alternations, ending in a text
// that no filler holds, with a text it matches.
struct DrawnRow {
  std::string pattern, sample;
};

// Each row compiled, with the search of its match text where a pass holds it exactly.
struct ExactRows {
  explicit ExactRows(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      regexes.push_back(std::make_unique<Regex>(p));
      texts.push_back(std::make_unique<RegexSet::ExactText>(*regexes.back()));
    }
  }
  std::vector<std::unique_ptr<Regex>> regexes;
  std::vector<std::unique_ptr<RegexSet::ExactText>> texts;
};

DrawnRow DrawGroups(std::mt19937& random, int depth) {
  DrawnRow row;
  const int items = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < items; ++i) {
    DrawnRow atom;
    switch (depth > 0 ? random() % 6 : random() % 4) {
      case 0: atom = {"(?:ab)", "ab"}; break;
      case 1: atom = {"\\w", "q"}; break;
      case 2: atom = {"\\s", " "}; break;
      case 3: atom = {"[a-z]", "k"}; break;
      default: {
        const DrawnRow first = DrawGroups(random, depth - 1), second = DrawGroups(random, depth - 1);
        const bool capture = random() % 2 == 0;
        atom.pattern = std::string(capture ? "(" : "(?:") + first.pattern + (random() % 2 ? "|" + second.pattern : "") + ")";
        atom.sample = first.sample;
        break;
      }
    }
    const char* quantifiers[] = {"", "*", "+", "?", "{1,3}", "{2}", "{0,4}"};
    const int q = static_cast<int>(random() % std::size(quantifiers));
    const int copies[] = {1, 2, 2, 1, 2, 2, 3};
    row.pattern += atom.pattern + quantifiers[q];
    for (int k = 0; k < copies[q]; ++k) row.sample += atom.sample;
  }
  return row;
}

}  // namespace

// Rows of nested and repeated groups that the pass holds exactly are decided by the pass, at a
// cost that grows with the text alone, and the verdict is PCRE2's: with backtracking limited to
// nothing, on texts of 1 KB to 256 KB of words that each row's groups could take apart in ways
// without end, a row matches where its text stands and nowhere else, and its text is found.
// Per drawn row, per length, with its text first, last, or not at all.
TEST(RegexSet, RowsOfNestedGroupsHeldExactlyAreDecidedByThePass) {
  std::mt19937 random(41);
  std::vector<DrawnRow> rows;
  while (rows.size() < 40) {
    DrawnRow row = DrawGroups(random, 2);
    row.pattern += "@spam\\.example";
    row.sample += "@spam.example";
    if (RegexSet::HoldsExactly(row.pattern)) rows.push_back(row);
  }
  rows.push_back({"(?:\\w+\\s*){1,20}@spam\\.example", "foo@spam.example"});
  rows.push_back({"(\\w+\\s*)+@spam\\.example", "foo bar@spam.example"});
  std::vector<std::string> patterns;
  for (const DrawnRow& row : rows) {
    ASSERT_TRUE(Regex(row.pattern).Matches(row.sample)) << row.pattern << " / " << row.sample;
    patterns.push_back(row.pattern);
  }
  auto set = Make(patterns);
  const ExactRows exact(patterns);
  const auto& texts = exact.texts;
  struct Restore {
    ~Restore() { Regex::SetLimits(1000000, 10000); }
  } restore;
  Regex::SetLimits(1, 1);
  for (size_t length : {size_t{1} << 10, size_t{1} << 14, size_t{1} << 18}) {
    std::string filler = "U";
    while (filler.size() < length) filler += random() % 9 == 0 ? ' ' : static_cast<char>('a' + random() % 26);
    for (size_t id = 0; id < rows.size(); ++id) {
      for (const int place : {0, 1, 2}) {  // not at all, last, first
        const std::string text = place == 0 ? filler : place == 1 ? filler + ", " + rows[id].sample
                                                                  : rows[id].sample + ", " + filler;
        std::vector<uint32_t> ids, held;
        ASSERT_TRUE(set->Candidates(text, ids, &held));
        const bool named = std::find(held.begin(), held.end(), id) != held.end();
        ASSERT_EQ(named, place != 0) << patterns[id] << ", " << length << " bytes";
        if (!named) continue;
        std::string whole;
        ASSERT_EQ(texts[id]->Find(text, whole), Regex::Found::kMatch) << patterns[id];
        EXPECT_NE(whole.find("@spam.example"), std::string::npos) << patterns[id] << ": " << whole.substr(0, 80);
      }
    }
  }
}

namespace {
// Whether the row alone compiles to tell where its matches begin (some nested bounded repeats are
// too large for that: then only where they end is told).
bool TellsStarts(const std::string& pattern) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  const bool told = hs_compile(pattern.c_str(), HS_FLAG_CASELESS | HS_FLAG_SOM_LEFTMOST, HS_MODE_BLOCK, nullptr, &db,
                               &error) == HS_SUCCESS;
  hs_free_database(db);
  hs_free_compile_error(error);
  return told;
}
}  // namespace

// A row the pass holds exactly is decided by the pass alone: with the thread's search time spent
// before its search (so that any search by backtracking or by the matcher that follows every path
// is refused), each drawn row of nested groups still matches a long text that holds its match,
// refuses nothing, and quotes a text it matches whole; with time, on a short text, its quote is
// PCRE2's. Drawn rows whose starts the row alone does not tell are among them.
TEST(RegexSet, ARowHeldExactlyNeedsNoSearchByBacktracking) {
  std::mt19937 random(43);
  std::vector<DrawnRow> rows;
  size_t untold = 0;
  while (rows.size() < 100) {
    DrawnRow row = DrawGroups(random, 2);
    row.pattern += "@spam\\.example";
    row.sample += "@spam.example";
    if (!RegexSet::HoldsExactly(row.pattern)) continue;
    untold += !TellsStarts(row.pattern);
    rows.push_back(row);
  }
  ASSERT_GE(untold, 3u);
  std::vector<std::string> patterns;
  for (const DrawnRow& row : rows) patterns.push_back(row.pattern);
  auto set = Make(patterns);
  const ExactRows exactRows(patterns);
  for (size_t length : {size_t{1} << 10, size_t{1} << 20}) {
    std::string filler = "U";
    while (filler.size() < length) filler += static_cast<char>('a' + random() % 26);
    for (size_t id = 0; id < rows.size(); ++id) {
      SCOPED_TRACE(patterns[id] + ", " + std::to_string(length) + " bytes");
      const Regex& regex = *exactRows.regexes[id];
      const RegexSet::ExactText& exact = *exactRows.texts[id];
      const std::string text = filler + ", " + rows[id].sample;
      std::vector<uint32_t> ids, held;
      ASSERT_TRUE(set->Candidates(text, ids, &held));
      ASSERT_NE(std::find(held.begin(), held.end(), id), held.end());
      std::string quote;
      Regex::Deadline::TakeRefused();
      {
        Regex::Deadline spent(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        EXPECT_EQ(exact.Find(text, quote), Regex::Found::kMatch);
        EXPECT_FALSE(Regex::Deadline::TakeRefused());
      }
      EXPECT_TRUE(Regex("\\A(?:" + patterns[id] + ")\\z").Matches(quote)) << quote.substr(0, 80);
      EXPECT_FALSE(quote.empty());
      EXPECT_TRUE(text.ends_with(quote)) << quote.substr(0, 80);  // the only match's end
      // PCRE2's own search costs the square of a long word here: its quote is read on a short one.
      if (length > 1024) continue;
      const std::string brief = "Uab, " + rows[id].sample;
      std::string pcre;
      ASSERT_EQ(regex.Find(brief, pcre), Regex::Found::kMatch);
      ASSERT_EQ(exact.Find(brief, quote), Regex::Found::kMatch);
      EXPECT_EQ(quote, pcre);
    }
  }
}

