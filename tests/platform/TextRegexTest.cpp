#include <gtest/gtest.h>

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

  // Catastrophic backtracking ends at the match limit and counts as no match.
  Regex evil("^(a+)+$");
  std::string subject(40, 'a');
  subject += "!";
  EXPECT_FALSE(evil.Matches(subject));
  EXPECT_TRUE(evil.Matches("aaaa"));
}
