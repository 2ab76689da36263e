// The forms of an expression against PCRE2 itself. Per drawn expression and text: the pass form
// and the one pass find every expression that PCRE2 without limits finds in the text, whatever
// context its widened repeats and dropped word boundaries stand in (inside a negative lookaround
// too); and a search that reaches PCRE2's limits answers as PCRE2 without limits does, or not at
// all, never "no match" for a match. Then the plain form of classes with quoted stretches,
// extended syntax with every blank it ignores, the characters of a row as the look-alike screen
// reads them, and the pass forms of repeats nested in repeats.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Regex.h"
#include "platform/RegexForms.h"
#include "platform/RegexSet.h"

namespace {

using platform::Regex;
using platform::RegexSet;
namespace forms = platform::regexforms;

// PCRE2 with the lists' reading (letter case ignored) and limits few drawn texts reach (those
// are left out).
class Unlimited {
 public:
  explicit Unlimited(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_CASELESS, &error,
                               &offset, nullptr));
    m_context.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(m_context.get(), 3000000);
    pcre2_set_depth_limit(m_context.get(), 3000000);
    m_data.reset(pcre2_match_data_create(64, nullptr));
  }
  bool Valid() const { return m_code != nullptr; }
  bool MatchesEmpty() const {
    uint32_t empty = 0;
    pcre2_pattern_info(Code(), PCRE2_INFO_MATCHEMPTY, &empty);
    return empty != 0;
  }
  // 1 a match, 0 none, -1 not known (even these limits reached).
  int Matches(const std::string& text) const { return Answer(pcre2_match(Code(), Subject(text), text.size(), 0, 0, Data(), Context())); }
  // Whether a search by backtracking within `matchLimit` and `depthLimit` ends.
  bool EndsWithin(const std::string& text, uint32_t matchLimit, uint32_t depthLimit) const {
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> limited(pcre2_match_context_create(nullptr),
                                                                                     pcre2_match_context_free);
    pcre2_set_match_limit(limited.get(), matchLimit);
    pcre2_set_depth_limit(limited.get(), depthLimit);
    const int rc = pcre2_match(Code(), Subject(text), text.size(), 0, 0, Data(), limited.get());
    return rc >= 0 || rc == PCRE2_ERROR_NOMATCH;
  }
  // What the matcher that follows every path finds searching the whole text: the longest of
  // the matches that begin first.
  std::optional<std::string> EveryPathMatch(const std::string& text) const {
    std::vector<int> workspace(1 << 20);
    const int rc = pcre2_dfa_match(Code(), Subject(text), text.size(), 0, 0, Data(), Context(), workspace.data(),
                                   workspace.size());
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(Data());
    return text.substr(ov[0], ov[1] - ov[0]);
  }

 private:
  static int Answer(int rc) { return rc >= 0 ? 1 : rc == PCRE2_ERROR_NOMATCH ? 0 : -1; }
  static PCRE2_SPTR Subject(const std::string& text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }
  pcre2_code* Code() const { return m_code.get(); }
  pcre2_match_data* Data() const { return m_data.get(); }
  pcre2_match_context* Context() const { return m_context.get(); }
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> m_code{nullptr, pcre2_code_free};
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> m_context{nullptr, pcre2_match_context_free};
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> m_data{nullptr, pcre2_match_data_free};
};

// Limits low enough that the drawn texts reach them, put back for the tests after.
class LowLimits {
 public:
  static constexpr uint32_t kMatch = 5000, kDepth = 200;
  LowLimits() { Regex::SetLimits(kMatch, kDepth); }
  ~LowLimits() { Regex::SetLimits(1000000, 10000); }
};

// An expression drawn from the contexts a widened repeat or a dropped word boundary can stand
// in: lookarounds both ways (with repeats past the budget and \b inside), repeats nested in
// repeats, atomic groups and possessive repeats, and shapes that backtrack without end.
class ExpressionDraw {
 public:
  explicit ExpressionDraw(uint32_t seed) : m_random(seed) {}

  std::string Expression() {
    if (Chance(6)) return Pick(kRunaways) + (Chance(2) ? "|" + Sequence(1) : "");
    return Sequence(3);
  }

  // Texts of the expressions' letters: runs that make backtracking shapes reach a limit, words
  // and the marks the shapes end on.
  std::string Text() {
    std::string text;
    const size_t pieces = 1 + m_random() % 5;
    for (size_t i = 0; i < pieces; ++i) {
      switch (m_random() % 6) {
        case 0:  // a run, and what another branch may find behind it
          text += std::string(12 + m_random() % 4, "xa"[m_random() % 2]) + Pick({"", "", "-y abc", "-y abya", "-y ca"});
          break;
        case 1: text += Pick({"ab ab ab", "abc"}); break;
        case 2: text += Pick({"y", "@", "b", " ", "z", ".", "ba"}); break;
        default:
          for (size_t k = 0, n = 1 + m_random() % 5; k < n; ++k) text += "abxyAB @."[m_random() % 9];
          break;
      }
    }
    return text;
  }

 private:
  inline static const std::vector<std::string> kRunaways = {
      "(?:x+x+)+y",       "(\\w+\\s*)+@",         "(a|aa)+b",         "(?:x*)*y", "(x+)+\\b@", "(?:[ax]+)+(?!a)y",
      "((?:x+x+)+)y\\1", "(?:x+x+)+y|(?>ab|a)b", "(?:x+x+)+y|(?:ab|a)*+c"};

  // What a lookaround looks for in the shapes of real lists: a word boundary, a repeat past the
  // budget, both, alternations with them.
  inline static const std::vector<std::string> kLookedFor = {
      "\\b", "\\B", "\\b\\w", "\\b\\w{1}", "\\b\\w{40}", "@|\\b", "\\?|\\B", ".{0,40}y", "[ab]{33}",
      "\\w{1,40}@", "x{40}", "\\s{0,40}\\b", "(?:a|\\b)"};

  bool Chance(uint32_t oneIn) { return m_random() % oneIn == 0; }
  std::string Pick(const std::vector<std::string>& from) { return from[m_random() % from.size()]; }

  std::string Quantifier() {
    return Chance(2) ? "" : Pick({"?", "*", "+", "{2}", "{0,40}", "{1,3}", "{40}", "{33}", "{8}", "{2,5}+", "*?", "++", "{1,40}?"});
  }

  std::string Item(int depth) {
    if (depth > 0 && Chance(3)) {
      const std::string inner = Sequence(depth - 1);
      switch (m_random() % 8) {
        case 0: return "(?!" + (Chance(2) ? Pick(kLookedFor) : inner) + ")";
        case 1: return "(?=" + (Chance(2) ? Pick(kLookedFor) : inner) + ")";
        case 2: return "(?<!" + Pick({"a", "\\b", "x\\b", "[ab]{2}", "b\\B"}) + ")";
        case 3: return "(?<=" + Pick({"a", "\\b", "a\\b", "[ax]{2}", " "}) + ")";
        case 4: return "(?>" + inner + ")" + Quantifier();
        case 5: return "(" + inner + ")" + Quantifier();
        default: return "(?:" + inner + (Chance(3) ? "|" + Sequence(depth - 1) : "") + ")" + Quantifier();
      }
    }
    if (Chance(5)) return Pick({"\\b", "\\B", "^", "$"});
    return Pick({"a", "b", "x", "y", "@", "ab", "[ab]", "[^a]", ".", "\\w", "\\s", " "}) + Quantifier();
  }

  std::string Sequence(int depth) {
    std::string out;
    for (size_t i = 0, n = 1 + m_random() % 3; i < n; ++i) out += Item(depth);
    return out;
  }

  std::mt19937 m_random;
};

// Per drawn expression and text (the rule's scope): where PCRE2 without limits finds a match, the
// expression's pass form matches too, the pass names the expression, and a search with limits
// never answers that there is none; where it finds none, no search answers a match. A search
// stopped by a limit answers as the matcher that follows every path finds (the longest of the
// matches that begin first), or is not decided.
TEST(ExpressionForms, EveryMatchIsFoundAndNoLimitAnswersForTheSearch) {
  ExpressionDraw draw(11);
  std::vector<std::string> patterns;
  std::vector<std::unique_ptr<Unlimited>> truth, passForms;
  while (patterns.size() < 400) {
    std::string pattern = draw.Expression();
    auto unlimited = std::make_unique<Unlimited>(pattern);
    if (!unlimited->Valid()) continue;
    // The form itself, read as PCRE2 reads it (where it can: a lookbehind widened is not), so
    // that the rule holds whatever the pass makes of lookarounds.
    const auto form = forms::PassForm(pattern);
    passForms.push_back(std::make_unique<Unlimited>(form.value_or(pattern)));
    patterns.push_back(std::move(pattern));
    truth.push_back(std::move(unlimited));
  }
  // In sets of a few dozen (a set's compile grows faster than its size); an expression that
  // matches the empty text takes part in no pass, as in a list.
  constexpr size_t kPerSet = 25;
  std::vector<std::shared_ptr<const RegexSet>> sets;
  std::vector<std::set<uint32_t>> alone;
  for (size_t first = 0; first < patterns.size(); first += kPerSet) {
    std::vector<std::string> some;
    for (size_t id = first; id < std::min(patterns.size(), first + kPerSet); ++id)
      some.push_back(truth[id]->MatchesEmpty() ? "" : patterns[id]);
    size_t compiled = 0;
    sets.push_back(RegexSet::Make(some, {}, nullptr, compiled));
    ASSERT_TRUE(sets.back());
    alone.emplace_back(sets.back()->Unsearched().begin(), sets.back()->Unsearched().end());
  }

  const LowLimits low;
  std::vector<Regex> regexes;
  for (const auto& p : patterns) regexes.emplace_back(p);
  int matched = 0, stopped = 0, decidedWithoutBacktracking = 0, notDecided = 0, unknown = 0;
  for (int round = 0; round < 80; ++round) {
    const std::string text = draw.Text();
    std::vector<std::vector<uint32_t>> named(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) ASSERT_TRUE(sets[s]->Candidates(text, named[s]));
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      const int answer = truth[id]->Matches(text);
      if (answer < 0) {
        ++unknown;
        continue;
      }
      const std::string where = "'" + patterns[id] + "' on '" + text + "'";
      const size_t s = id / kPerSet, local = id % kPerSet;
      if (answer == 1) {
        ++matched;
        ASSERT_TRUE(!passForms[id]->Valid() || passForms[id]->Matches(text) != 0)
            << where << " matches, but its pass form '" << forms::PassForm(patterns[id]).value_or("(none)") << "' does not";
        ASSERT_TRUE(truth[id]->MatchesEmpty() || alone[s].count(local) ||
                    std::binary_search(named[s].begin(), named[s].end(), local))
            << where << " matches, but the pass given '" << forms::PassForm(patterns[id]).value_or("(none)")
            << "' did not name it";
      }
      Regex::Deadline::TakeRefused();
      std::string whole;
      const Regex::Found found = regexes[id].Find(text, whole);
      const bool limited = !truth[id]->EndsWithin(text, LowLimits::kMatch, LowLimits::kDepth);
      stopped += limited;
      if (found == Regex::Found::kNotDecided) {
        ASSERT_TRUE(limited) << where << " not decided, though no limit stopped it";
        ++notDecided;
      } else {
        ASSERT_EQ(found == Regex::Found::kMatch, answer == 1) << where << (limited ? " (past the limits)" : "");
        decidedWithoutBacktracking += limited;
        if (limited && answer == 1) {
          ASSERT_EQ(std::optional<std::string>(whole), truth[id]->EveryPathMatch(text)) << where;
        }
      }
      // The other searches keep the same rule: a search not decided counts as refused.
      const bool matches = regexes[id].Matches(text);
      const bool refused = Regex::Deadline::TakeRefused();
      ASSERT_TRUE(answer == 1 ? matches || refused : !matches) << where;
      const bool searched = regexes[id].Search(text).has_value();
      ASSERT_TRUE(answer == 1 ? searched || Regex::Deadline::TakeRefused() : !searched) << where;
    }
  }
  EXPECT_GT(matched, 3000);
  EXPECT_GT(decidedWithoutBacktracking, 150) << "of " << stopped << " searches stopped by a limit";
  EXPECT_GT(notDecided, 80) << "of " << stopped;
  EXPECT_LT(unknown, matched / 20) << "texts beyond even the unlimited search";
}

// Quoted stretches in classes, and extended syntax with every blank it ignores (line ends among
// them): the plain form holds the same bytes in each class and matches what the written one
// does, per drawn expression on every byte and on drawn texts. A class with a quoted stretch is
// read, so such a row is named by the texts it requires before its pass is made.
TEST(ExpressionForms, QuotedClassesAndExtendedSyntaxHaveAPlainForm) {
  const struct {
    const char* written;
    const char* plain;
  } shapes[] = {
      {"zq[\\Q.-\\E]offer", "zq[\\x2e\\x2d]offer"},
      {"[\\Qa-z\\E]", "[\\x61\\x2d\\x7a]"},
      {"[a-\\Qz\\E]x", "[a-\\x7a]x"},
      {"[x\\Q]\\E]y", "[x\\x5d]y"},
      {"[a\\E-z]", "[a-z]"},
      {"(?x)a\nb\rc\x0b" "d\x0c" "e\tf g\x85h", "abcdefgh"},
      {"(?x)a#c\nb", "ab"},
  };
  for (const auto& c : shapes) EXPECT_EQ(forms::Plain(c.written), std::optional<std::string>(c.plain)) << c.written;
  const auto early = RegexSet::FromKept({"zq[\\Q.-\\E]offer"}, {});
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Unsearched().empty()) << "searched one by one until the make";
  std::vector<uint32_t> ids;
  ASSERT_TRUE(early->Candidates("see zq-OFFER now", ids));
  EXPECT_EQ(ids, std::vector<uint32_t>{0});

  const std::vector<std::string> members = {"a", "b", "-", "z", "^", "]", "\\Q", "\\E", "\\Qa-z\\E", "\\Q]\\E", "\\Q\\\\E",
                                            "\\Q-\\E", "\\Q^-\\E", "\\x41", "\\x4", "1", "\\d", "[:alpha:]", "\\Q[:\\E"};
  const std::vector<std::string> blanks = {" ", "\t", "\n", "\r", "\x0b", "\x0c", "\x85", "#c\n", "\\ "};
  std::mt19937 random(13);
  int compared = 0, declined = 0;
  for (int draw = 0; draw < 6000; ++draw) {
    std::string written = random() % 2 ? "(?x)" : "";
    for (size_t i = 0, n = 1 + random() % 3; i < n; ++i) {
      written += "[";
      for (size_t k = 0, m = 1 + random() % 4; k < m; ++k) written += members[random() % members.size()];
      written += "]";
      if (random() % 2) written += blanks[random() % blanks.size()];
      written += "ab"[random() % 2];
      if (random() % 2) written += blanks[random() % blanks.size()];
    }
    const Unlimited regex(written);
    if (!regex.Valid()) continue;
    const auto plain = forms::Plain(written);
    if (!plain) {
      ++declined;
      continue;
    }
    ++compared;
    const Unlimited plainRegex(*plain);
    ASSERT_TRUE(plainRegex.Valid()) << "'" << written << "' as '" << *plain << "'";
    for (int t = 0; t < 300; ++t) {
      std::string text;
      if (t < 256) text = std::string(1, static_cast<char>(t)) + "ab";
      for (size_t k = 0, n = random() % 8; k < n; ++k) text += "aAbBzZ-]^\\1:[\x01 \n"[random() % 17];
      ASSERT_EQ(regex.Matches(text), plainRegex.Matches(text)) << "'" << written << "' as '" << *plain << "'";
    }
  }
  EXPECT_GT(compared, 10 * declined) << compared << " compared, " << declined << " declined";
}

// The characters of a row as the look-alike screen reads them: per drawn row of single
// characters (literal ones, classes with ranges and negations, ".", escapes of a kind, each once
// or repeated, with assertions between them), every match Regex finds is spelled by the row,
// each character one of its bytes, a repeated one at least once. Other shapes are not read.
TEST(ExpressionForms, EveryMatchOfARowIsSpelledByItsCharacters) {
  const std::vector<std::string> characters = {"a", "B", "4", "@", "\\.", "\\|", ".", "[a|@|4]", "[^a]", "[a-c]",
                                               "[[:digit:]x]", "\\d", "\\w", "\\s", "\\x41", "\\\\", "\\/", "\xe9"};
  const std::vector<std::string> repeats = {"", "", "+", "+?", "++", "{1}", "{1,}"};
  std::mt19937 random(17);
  int matched = 0;
  for (int draw = 0; draw < 3000; ++draw) {
    std::string pattern;
    for (size_t i = 0, n = 1 + random() % 5; i < n; ++i) {
      if (random() % 6 == 0) pattern += random() % 2 ? "\\b" : "^";
      pattern += characters[random() % characters.size()] + repeats[random() % repeats.size()];
    }
    const auto row = forms::CharacterRow(pattern);
    ASSERT_TRUE(row) << pattern;
    // The row written back with each character's bytes as a class of escapes, letter case counted.
    std::string spelled = "^";
    for (const auto& character : *row) {
      spelled += "[";
      for (unsigned b = 0; b < 256; ++b) {
        static const char* const kDigits = "0123456789abcdef";
        if (character.bytes.test(b)) spelled += std::string{'\\', 'x', kDigits[b >> 4], kDigits[b & 15]};
      }
      spelled += character.repeats ? "]+" : "]";
    }
    const Regex regex(pattern), spelling(spelled + "$", {.caseSensitive = true});
    ASSERT_TRUE(spelling.Valid()) << spelled;
    for (int t = 0; t < 30; ++t) {
      std::string text;
      for (size_t k = 0, n = random() % 10; k < n; ++k) text += "aAbB4@.|x1 \t/\\\xe9\xc9"[random() % 16];
      const auto match = regex.Search(text);
      if (!match) continue;
      ++matched;
      ASSERT_TRUE(spelling.Matches(match->SubExpressionString(0)))
          << "'" << pattern << "' matches '" << match->SubExpressionString(0) << "', not spelled by " << spelled;
    }
  }
  EXPECT_GT(matched, 5000);
  for (const char* other : {"a|b", "(ab)", "a?b", "a*", "a{2}", "(?i)a", "a(?=b)", "\\1", "\\R", "\\Ka"})
    EXPECT_FALSE(forms::CharacterRow(other)) << other;
}

// Repeats of written-out text nested in a repeat: their copies multiply, and the repeat that
// passes the budget is given unbounded, the text in it too (w(?:x{256}){32} made 8,192 x, and
// 10,000 such rows took gigabytes to make). A negative lookaround goes whole; an atomic group
// or a possessive repeat becomes an ordinary one.
TEST(ExpressionForms, TheFormsOfNestedRepeatsAndNegations) {
  const struct {
    const char* pattern;
    const char* form;
  } cases[] = {
      {"w(?:x{256}|y{256}){32}", "w(?:x{1,}|y{1,}){1,}"},
      {"w(?:x{256}){32}", "w(?:x{1,}){1,}"},
      {"w(?:x{32}|y{32}){8}", "w(?:x{32}|y{32}){1,}"},
      {"((x{16}){16}){16}", "((x{16}){1,}){1,}"},
      {"w(?:(?:[xy]{4}){4}){4}", "w(?:(?:[xy]{4}){4}){1,}"},  // 64 copies, 16 of them two levels in
      {"(?:x{256})+", "(?:x{1,})+"},
      {"((((a{32768}){32768}){32768}){32768}){16}b", "((((a{1,}){1,}){1,}){1,}){1,}b"},  // 2^64 copies
      {"(x{20}y){3}", "(x{20}y){3}"},  // text outside other repeats: as written
      {"zqoffer(?!.{0,40}unsubscribe)", "zqoffer(?:)"},
      {"zqn1(?!\\b\\w{1})a", "zqn1(?:)a"},
      {"zqn4(?<!\\b\\w{40})", "zqn4(?:)"},
      {"a(?=.{0,40}b)", "a(?=.{0,}b)"},
      {"(?>a{1,40})a", "(?:a{1,})a"},
      {"a{1,20}+b", "a{1,20}b"},
  };
  for (const auto& c : cases) EXPECT_EQ(forms::PassForm(c.pattern), std::optional<std::string>(c.form)) << c.pattern;
}

}  // namespace
