// The one pass over many expressions against Regex, the expression by expression search it
// stands in for: on random text, every expression Regex matches is named by the pass (or is
// one the pass leaves to be searched on its own). Then the pieces kept from one set to the
// next and in a file between runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/RegexSet.h"
#include "support/TempFolder.h"

namespace {

using platform::Regex;
using platform::RegexSet;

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
      // Read as written: too costly to be given to the pass as it is.
      "(?x) a {1,100} b", "\\Qa{1,100}\\E",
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
  std::vector<Regex> regexes;
  for (const auto& p : patterns) regexes.emplace_back(p);

  const std::string alphabet = std::string("aAbBc10 \t\n\r\x0b\x0c\xe9\xc9\x85_") + std::string(1, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t length = random() % (round % 3 == 0 ? 60 : 12);
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const std::set<uint32_t> named = Named(*set, text);
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      if (!regexes[id].Matches(text)) continue;
      ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches but was not named, text of " << text.size()
                                     << " bytes, round " << round;
    }
  }
  // What the pass cannot read as Regex does is left to be searched alone.
  const std::set<std::string> alone = {"ab\\Kc",   "a\\Rb",     "\\Ga",      "(a|b(?1))",  "\\p{L}a",       "(*UTF)ab",
                                       "a*",      "^$",       "(unclosed", "(a)\\1b",    "(\\B)?ab\\1", "(\\b)*ab\\1",
                                       "(?<x>a)b\\k<x>", "(?x) a {1,100} b", "\\Qa{1,100}\\E"};
  std::set<std::string> unsearched;
  for (uint32_t id : set->Unsearched()) unsearched.insert(patterns[id]);
  EXPECT_EQ(unsearched, alone);
}

// The shapes of real lists as the pass is given them: a repeat whose copies (its bound, times
// those of the repeats within it) pass the budget of 32 loses its upper bound, word boundaries
// go, and the rest stays as written; an expression whose syntax is not read here (extended
// syntax, quoted stretches, comments) is searched on its own where it may hold a costly repeat.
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
      {"x{33}", "x{1,}"},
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
      {"(?x) a{1,500}", std::nullopt},
      {"(?smx)\\bx", std::nullopt},
      {"\\Q{1,500}\\E", std::nullopt},
      {"a(?# {1,500})b", std::nullopt},
      {"(?x)ab", "(?x)ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegexSet::PassForm(c.pattern), c.form) << c.pattern;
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

// A set had at once, of the pieces kept alone: the expressions no kept piece holds are searched
// one by one, the others by the pass; nothing is compiled.
TEST(RegexSet, ASetOfTheKeptPiecesAlone) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 6000; ++i) patterns.push_back("spam" + std::to_string(i) + "\\.example\\.net");
  RegexSet::KeptPieces kept;
  Make(patterns)->AddPieces(kept);
  patterns.insert(patterns.begin() + 3000, "inserted\\.example");

  auto none = RegexSet::FromKept(patterns, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Unsearched().size(), patterns.size());
  auto some = RegexSet::FromKept(patterns, kept);
  ASSERT_TRUE(some);
  const std::vector<uint32_t>& alone = some->Unsearched();
  ASSERT_FALSE(alone.empty());
  EXPECT_LT(alone.size(), 4097u);
  EXPECT_TRUE(std::binary_search(alone.begin(), alone.end(), 3000u));
  RegexSet::KeptPieces again;
  some->AddPieces(again);
  EXPECT_LT(again.size(), kept.size()) << "a piece that was never compiled is kept";
  for (uint32_t id : {0u, 5999u}) {
    ASSERT_FALSE(std::binary_search(alone.begin(), alone.end(), id)) << id;
    std::vector<uint32_t> ids;
    ASSERT_TRUE(some->Candidates("from " + patterns[id].substr(0, patterns[id].find('\\')) + ".example.net", ids));
    EXPECT_EQ(ids, std::vector<uint32_t>{id});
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
