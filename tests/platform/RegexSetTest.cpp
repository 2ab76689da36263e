// The one pass over many expressions against Regex, the expression by expression search it
// stands in for: on random text, every expression Regex matches is named by the pass (or is
// one the pass leaves to be searched on its own). Then the pieces kept from one set to the
// next and in a file between runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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
      "(a)\\1b",  // back reference: widened by the pass
      "a(?=b)", "(?<=b)a", "(?>ab)c", "a++b", "[[:alpha:]]\\d", "\\x{e9}", "\xe9" "a", "(?-i)Ab", "(?s)a.b",
      "(?m)^b", "a\\Z", "a\\z", "\\Aab", "\\w\\W\\w", "a\\x0bb", "a\\vb", "a\\hb", "[\\x80-\\xff]a",
      "ab\\Kc", "a\\Rb", "\\Ga", "(a|b(?1))", "\\p{L}a", "(*UTF)ab", "a*", "^$", "",  // left alone or nothing
      "(unclosed",  // not even Regex takes it: no match either way
  };
  auto set = Make(patterns);
  ASSERT_TRUE(set);
  std::vector<Regex> regexes;
  for (const auto& p : patterns) regexes.emplace_back(p);

  const std::string alphabet = std::string("aAbBc1 \t\n\r\x0b\x0c\xe9\xc9\x85_") + std::string(1, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t length = random() % 12;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const std::set<uint32_t> named = Named(*set, text);
    for (uint32_t id = 0; id < patterns.size(); ++id) {
      if (!regexes[id].Matches(text)) continue;
      ASSERT_EQ(named.count(id), 1u) << "'" << patterns[id] << "' matches but was not named, text of " << text.size()
                                     << " bytes, round " << round;
    }
  }
  // What the pass cannot read as Regex does is left to be searched alone.
  const std::set<std::string> alone = {"ab\\Kc",    "a\\Rb", "\\Ga", "(a|b(?1))", "\\p{L}a",
                                       "(*UTF)ab", "a*",    "^$",   "(unclosed"};
  std::set<std::string> unsearched;
  for (uint32_t id : set->Unsearched()) unsearched.insert(patterns[id]);
  EXPECT_EQ(unsearched, alone);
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
  patterns[5000] = "edited\\.example";
  patterns.insert(patterns.begin() + 8000, "inserted\\.example");
  patterns.erase(patterns.begin() + 9000);
  auto changed = Make(patterns, kept, &compiled);
  EXPECT_LE(compiled, 3u);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(changed->Candidates("edited.example inserted.example spam11999.example.net", ids));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{5000, 8000, 11999}));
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
