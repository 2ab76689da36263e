#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/Regex.h"
#include "platform/Text.h"

using platform::Regex;
using platform::RegexOptions;

TEST(Text, CaseInsensitiveSearchAndFields) {
  EXPECT_EQ(text::InStr("Hello World", "WORLD"), 7u);
  EXPECT_EQ(text::InStr("abcabc", "C", 4), 6u);
  EXPECT_EQ(text::InStr("abc", "x"), 0u);
  EXPECT_EQ(text::ReplaceAll("a-B-b", "b", "x"), "a-x-x");
  EXPECT_EQ(text::Mid("abcdef", 2, 3), "bcd");
  EXPECT_EQ(text::Mid("abc", 9), "");
  EXPECT_EQ(text::NthField("a,b,,c", ",", 4), "c");
  EXPECT_EQ(text::CountFields("", ","), 0u);
  EXPECT_EQ(text::IntVal(" 90abc"), 90);
  EXPECT_EQ(text::IntVal("99999999999999999999999"), INT64_MAX);
  text::CIDict<int> d;
  d["Bob@Example.COM"] = 3;
  EXPECT_EQ(d.count("bob@example.com"), 1u);
}

struct RegexCase {
  const char* pattern;
  RegexOptions options;
  const char* subject;
  bool matches;
  const char* whole;
  const char* group1;
};

TEST(Regex, TableOfCases) {
  const RegexOptions lazy{.greedy = false};
  const RegexOptions exact{.caseSensitive = true};
  const RegexCase cases[] = {
      {"viagra", {}, "Buy VIAGRA now", true, "VIAGRA", ""},
      {"viagra", exact, "Buy VIAGRA now", false, "", ""},
      {"<(.+)>", {}, "<a><b>", true, "<a><b>", "a><b"},
      {"<(.+)>", lazy, "<a><b>", true, "<a>", "a"},
      {"from (\\S+) by", {}, "Received: FROM mx.example.org by x", true, "FROM mx.example.org by", "mx.example.org"},
      {"^Subject:", {}, "X: 1\r\nSubject: hi", false, "", ""},
      {"\\bfree\\b", {}, "carefree", false, "", ""},
      {"(a)|(b)", {}, "b", true, "b", ""},
      {"", {}, "anything", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Regex re(c.pattern, c.options);
    ASSERT_TRUE(re.Valid());
    auto m = re.Search(c.subject);
    ASSERT_EQ(m.has_value(), c.matches);
    if (!m) continue;
    EXPECT_EQ(m->SubExpressionString(0), c.whole);
    EXPECT_EQ(m->SubExpressionString(1), c.group1);
  }
}

TEST(Regex, SearchGoesOnBehindThePreviousMatch) {
  Regex re("\\d+");
  std::string s = "a1 b22 c333";
  std::vector<std::string> found;
  size_t pos = 0;
  while (auto m = re.Search(s, pos)) {
    found.push_back(m->SubExpressionString(0));
    EXPECT_EQ(s.substr(m->SubExpressionStart(0), found.back().size()), found.back());
    pos = m->end;
  }
  EXPECT_EQ(found, (std::vector<std::string>{"1", "22", "333"}));
  EXPECT_EQ(re.Replace(s, "<\\0>"), "a<1> b<22> c<333>");
}

TEST(Regex, BadPatternAndHostileSubject) {
  Regex bad("(unclosed");
  EXPECT_FALSE(bad.Valid());
  EXPECT_FALSE(bad.Matches("(unclosed"));
  Regex evil("^(a+)+$");
  EXPECT_TRUE(evil.Matches("aaaa"));
}

// A search that backtracks without end stops at the match limit, and the limit never answers
// in its place: the matcher that follows every path at once does (a match, with the longest of
// the matches that begin first, or none), or the search is not decided, and then counts as
// refused. A search for groups is not decided where that matcher finds a match (it has none).
TEST(Regex, ALimitNeverAnswersInTheSearchsPlace) {
  using Found = Regex::Found;
  // The x's, then a y that no run of them reaches (PCRE2 would otherwise see at once that no y
  // is there).
  const std::string word(38, 'w'), xs(30, 'x'), apart = xs + "-y";
  std::string words;  // a match that begins far before its end
  for (int i = 0; i < 40; ++i) words += "ab ";
  const struct {
    const char* pattern;
    std::string subject;
    Found found;
    std::string whole;
  } cases[] = {
      {"(\\w+\\s*)+@spam\\.example", "Hi " + word + ", foo@spam.example", Found::kMatch, "foo@spam.example"},
      {"(\\w+\\s*)+@spam\\.example", "Hi " + word + ", " + words + "@spam.example", Found::kMatch, words + "@spam.example"},
      {"(?:x+x+)+y|zqspamword", xs + " zqspamword", Found::kMatch, "zqspamword"},
      {"(?:x+x+)+y", xs + "y", Found::kMatch, xs + "y"},  // no limit: as backtracking finds it
      {"^(a+)+$", std::string(40, 'a') + "!", Found::kNone, ""},
      {"(?:x+x+)+y(?!z)", apart, Found::kNone, ""},
      // Read otherwise by that matcher, or not taken by it: not decided. (It finds a match in
      // "abya", where backtracking locks in "ab" and finds none, and none in "ca", where
      // backtracking repeats nothing and finds "c".)
      {"(?:x+x+)+y|(?>ab|a)b", apart + " abya", Found::kNotDecided, ""},
      {"(?:x+x+)+y|(?:ab|a)*+c", apart + " ca", Found::kNotDecided, ""},
      {"((?:x+x+)+)y\\1", apart, Found::kNotDecided, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex regex(c.pattern);
    Regex::Deadline::TakeRefused();
    std::string whole;
    ASSERT_EQ(regex.Find(c.subject, whole), c.found);
    EXPECT_EQ(whole, c.whole);
    EXPECT_FALSE(Regex::Deadline::TakeRefused()) << "Find leaves what a check makes of it to the caller";
    EXPECT_EQ(regex.Matches(c.subject), c.found == Found::kMatch);
    EXPECT_EQ(Regex::Deadline::TakeRefused(), c.found == Found::kNotDecided);
    const auto match = regex.Search(c.subject);
    EXPECT_EQ(Regex::Deadline::TakeRefused(), c.found == Found::kNotDecided || (c.found == Found::kMatch && !match));
    if (match) {
      EXPECT_EQ(match->SubExpressionString(0), whole);
    }
  }
}

// Where backtracking stops at a limit and the matcher that follows every path stops at one of
// its own (its count of the assertions it evaluates, held to the same match limit, or the room a
// lookahead with many paths alive at once needs), the search is not decided: never "no match",
// though the text holds none that the search saw. Per limit: a text that holds a match, a limit
// that stops both matchers.
TEST(Regex, TheEveryPathMatchersOwnLimitIsNotDecided) {
  using Found = Regex::Found;
  struct Restore {
    ~Restore() { Regex::SetLimits(1000000, 10000); }
  } restore;
  const struct {
    const char* pattern;
    std::string subject;
  } cases[] = {
      {"(?:(?=\\w)\\w)+!", std::string(300, 'a') + "!"},     // an assertion at every byte
      {"(?=(?:a?){300}b)a+b", std::string(100, 'a') + "b"},  // 300 paths alive in a lookahead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Regex::SetLimits(50, 10000);
    const Regex regex(c.pattern);
    Regex::Deadline::TakeRefused();
    std::string whole;
    EXPECT_EQ(regex.Find(c.subject, whole), Found::kNotDecided);
    EXPECT_FALSE(regex.Matches(c.subject));
    EXPECT_TRUE(Regex::Deadline::TakeRefused()) << "a search no matcher decided answered as decided";
    Regex::SetLimits(1000000, 10000);
    EXPECT_EQ(regex.Find(c.subject, whole), Found::kMatch);
  }
}

// A search that follows every path after backtracking stopped looks at the thread's time before
// each byte it reads, however few paths those bytes make (a text of words makes about one every
// few bytes), so that the time holds it: counted per text of growing length.
TEST(Regex, TheSearchThatFollowsEveryPathLooksAtItsTimeAtEveryByte) {
  const Regex row("(?:\\w+\\s*){1,20}(?=@)@spam\\.example");
  for (size_t letters : {38u, 120u}) {
    const std::string text = "U" + std::string(letters, 'u') + ", write to foo@spam.example";
    const uint64_t before = Regex::Deadline::Looks();
    std::string whole;
    Regex::Deadline rating(std::chrono::steady_clock::now() + std::chrono::minutes(10));
    ASSERT_NE(row.Find(text, whole), Regex::Found::kNone);
    EXPECT_GE(Regex::Deadline::Looks() - before, letters) << letters << " letters";
  }
}

// A search by backtracking is limited per start it tries, not as a whole: a row whose every start
// reads on to the end of a long word costs the square of the word within its limits. It looks at
// the thread's time between windows of starts (a count of its looks on a text of cheap starts),
// and so stops with that time where each start is dear: not decided, never "no match".
TEST(Regex, ASearchByBacktrackingLooksAtItsTimeBetweenItsStarts) {
  const Regex cheap("zq\\d+spamword");
  const std::string plain(1 << 20, 'z');
  uint64_t before = Regex::Deadline::Looks();
  EXPECT_FALSE(cheap.Matches(plain));
  EXPECT_GE(Regex::Deadline::Looks() - before, 16u) << "a megabyte of starts without a look at the time";

  const Regex dear("\\w+(?=@)@spam\\.example");
  const std::string word = "U" + std::string(20000, 'u') + "@spam.exampl";
  Regex::Deadline::TakeRefused();
  before = Regex::Deadline::Looks();
  {
    Regex::Deadline soon(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    std::string whole;
    EXPECT_EQ(dear.Find(word, whole), Regex::Found::kNotDecided);
  }
  EXPECT_GE(Regex::Deadline::Looks() - before, 1u);
  std::string whole;
  EXPECT_EQ(dear.Find(word + "e", whole), Regex::Found::kMatch) << "without a time, the search is whole";
}
