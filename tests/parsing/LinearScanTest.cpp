// The linear scans of tags, links, style sheets, web addresses and Received lines against the
// expressions they stand for, on tables of ordinary text and on many random texts.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parsing/HtmlScan.h"
#include "parsing/ReceivedScan.h"
#include "parsing/clsURIFinder.h"
#include "parsing/modHTMLHelpers.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace {

// Joins between none and maxPieces pieces, drawn with repeats, so the empty text comes up too. The
// pieces must not be empty, since size() - 1 would wrap round to a huge upper bound. Each test
// seeds its generator with a fixed number, so a failing text comes back on the next run.
std::string RandomText(std::mt19937& random, const std::vector<std::string>& pieces, size_t maxPieces) {
  std::uniform_int_distribution<size_t> count(0, maxPieces);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (size_t i = count(random); i > 0; --i) out += pieces[pick(random)];
  return out;
}

// (start, end, group 1, group 2) of every match, search after search.
using Spans = std::vector<std::tuple<size_t, size_t, std::string, std::string>>;

// Gives the reference side of each comparison. Links and Tags below must fill the same four fields
// in the same way, or equal matches would compare as different.
Spans ByExpression(const platform::Regex& pattern, const std::string& s) {
  Spans out;
  for (const auto& m : pattern.SearchAll(s))
    out.emplace_back(m.SubExpressionStart(0), m.end, m.SubExpressionString(1), m.SubExpressionString(2));
  return out;
}

// Each search starts where the last link ended, so links cannot overlap, as with successive
// matches of an expression. The loop relies on every link ending behind the position it was
// searched from.
Spans Links(const std::string& s, bool href) {
  Spans out;
  size_t pos = 0;
  while (auto link = htmlscan::NextLink(s, pos, href)) {
    out.emplace_back(link->start, link->end, std::string(link->attributes), std::string(link->text));
    pos = link->end;
  }
  return out;
}

// The tag expression wraps its whole pattern in group 1 and has no group 2, so the third field is
// the full tag and the fourth stays empty.
Spans Tags(const std::string& s) {
  Spans out;
  size_t pos = 0;
  while (auto tag = htmlscan::NextTag(s, pos)) {
    out.emplace_back(tag->start, tag->end, s.substr(tag->start, tag->end - tag->start), "");
    pos = tag->end;
  }
  return out;
}

// The style-sheet step as its two expressions and the replacements of every occurrence.
std::string StyleSheetByExpression(const std::string& body) {
  // This must be tried first: a text with a bare <style> also matches the second expression, which
  // would throw the content away.
  static const platform::Regex bare("\\<style>(.*)\\<\\/style>");
  // The match only decides the case. The marks then become blanks and the content stays:
  // "<style>a</style>" gives " a ".
  if (bare.Search(body)) return text::ReplaceAll(text::ReplaceAll(body, "<style>", " "), "</style>", " ");
  static const platform::Regex withAttributes("\\<style(.*)\\<\\/style>");
  // Here the whole match goes, content included: "x<style t>a</style>y" gives "x y".
  if (auto m = withAttributes.Search(body)) return text::ReplaceAll(body, m->groups[0], " ");
  return body;
}

// The web-address test as its three expressions.
bool IsURIByExpression(const std::string& word, std::string& address) {
  // Trimming comes first, so a word of nothing but white space counts as empty and leaves address
  // untouched.
  const std::string trimmed = text::Trim(word);
  if (trimmed.empty()) return false;
  // The dot behind www is not escaped and stands for nearly any character, so "wwwXa" matches as
  // well. The scan has to accept the same.
  static const platform::Regex patterns[] = {
      platform::Regex(R"((ftp|http|https)://[A-Za-z0-9_\.\-]*)"),
      platform::Regex(R"(www.[A-Za-z0-9_\.\-]*)"),
      platform::Regex(R"([A-Za-z0-9_\-]+\.(com|org|net|biz|info)\b)"),
  };
  for (const auto& pattern : patterns) {
    if (auto m = pattern.Search(trimmed)) {
      address = m->groups[0];
      return true;
    }
  }
  return false;
}

// Broken halves of tags next to whole ones, so that random joins give unclosed, nested and
// interleaved tags. The tag test and the style-sheet test both draw from it.
const std::vector<std::string> kHtmlPieces = {"<a", "<A", " ", "\t", "\n", "href", "HREF", "=x", ">", "</a>", "</A>",
                                              "<", "a", "<b>", "text", "\"", "<style>", "</style>", "<style ",
                                              "STYLE", "&nbsp;"};

}  // namespace

TEST(LinearScan, TagsAndLinksAsTheirExpressions) {
  // Greediness is switched off for the whole pattern, so a tag ends at the first ">". The two link
  // patterns below mark their own groups with "?" instead.
  static const platform::Regex tag("(\\<.*\\>)", platform::RegexOptions{.greedy = false});
  // Any run of white space may stand before href here, while the plain link pattern wants one
  // blank: "<a\thref=1>x</a>" is a link for this one only.
  static const platform::Regex hrefLink("<a\\s+href(.*?)>(.*?)</a>");
  static const platform::Regex link("<a (.*?)>(.*?)</a>");
  const std::vector<std::string> ordinary = {
      "",
      "<html><body><p>Hi</p><a href=\"http://x.com/\">Click <img src=p.gif></a></body></html>",
      "<a class=c href=\"http://x.com\">go</a> <a  href='u2' id=2>two</a>",
      "1 < 2 and 3 > 2",
      "<a href=1>never closed\n<a href=2>two</a>",
      "<a href=1>x <a\nhref=2>y</a>",
      "<A HREF=up>UP</A>",
  };
  std::mt19937 random(7);
  std::vector<std::string> texts = ordinary;
  for (int i = 0; i < 20000; ++i) texts.push_back(RandomText(random, kHtmlPieces, 14));
  // The assertions stop at the first text that differs and print it, so one failure does not flood
  // the output with thousands.
  for (const auto& s : texts) {
    ASSERT_EQ(Tags(s), ByExpression(tag, s)) << s;
    ASSERT_EQ(Links(s, true), ByExpression(hrefLink, s)) << s;
    ASSERT_EQ(Links(s, false), ByExpression(link, s)) << s;
  }
}

TEST(LinearScan, StyleSheetAsItsExpressions) {
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    const std::string s = RandomText(random, kHtmlPieces, 12);
    ASSERT_EQ(modHTMLHelpers::RemoveStyleSheet(s), StyleSheetByExpression(s)) << s;
  }
}

TEST(LinearScan, WebAddressTestAsItsExpressions) {
  // White space at the ends tests the trimming, the mixed letter case tests the matching, and "é"
  // puts bytes outside ASCII beside the word boundary that closes the third expression.
  const std::vector<std::string> pieces = {"www", ".", "com", "COM", "info", "org", "net", "biz", "-", "_", "a", "9",
                                           "http://", "ftp://", "https:", "@", "/", " ", "é", "x",
                                           "W", "Www", "HTTP://", "fTp:", "hTTps", "\n", "\r", "\t", ":"};
  std::mt19937 random(13);
  for (int i = 0; i < 30000; ++i) {
    const std::string word = RandomText(random, pieces, 10);
    // Both start with the same mark, so the last comparison also proves that a failed test leaves
    // the address as it was.
    std::string expected = "unset";
    std::string found = "unset";
    const bool expectedResult = IsURIByExpression(word, expected);
    clsURIFinder finder;
    ASSERT_EQ(finder.IsURI(word, found), expectedResult) << word;
    ASSERT_EQ(found, expected) << word;
  }
}

TEST(LinearScan, LongWordsAndManyDomainsStayCorrect) {
  clsURIFinder finder;
  std::string address;
  // A long run without a dot is the costly case for the third expression, which may rescan the
  // rest of the run from each start. The scan must take it whole with ".com" and refuse it
  // without.
  const std::string word = std::string(100000, 'a') + ".com";
  ASSERT_TRUE(finder.IsURI(word, address));
  EXPECT_EQ(address, word);
  EXPECT_FALSE(finder.IsURI(std::string(100000, 'a'), address));
  // The host labels repeat after 500 but the domains are all different, so 1000 entries are kept.
  // URIs() gives the highest index, hence 999, and -1 for an empty list.
  for (int i = 0; i < 1000; ++i) finder.AddURI("host" + std::to_string(i % 500) + ".example" + std::to_string(i) + ".com");
  EXPECT_EQ(finder.URIs(), 999);
  finder.AddURI("WWW.EXAMPLE7.COM");  // the same domain as one listed, in other letter case
  EXPECT_EQ(finder.URIs(), 999);
  EXPECT_TRUE(finder.Exists("Example7.com"));
  finder.Clear();
  EXPECT_EQ(finder.URIs(), -1);
  EXPECT_FALSE(finder.Exists("example7.com"));
}

namespace {

// Received lines of the words and marks the expressions look for, in either letter case, with
// every kind of white space but the line feed (a header value holds none).
const std::vector<std::string> kReceivedPieces = {"from", "FROM", "by", "By", "with", "WITH", "via", "using", "Using",
                                                  " ", "  ", "\t", "\v", "\f", "\r", ";", "; ", "x", "abyss",
                                                  "fro", "wi", "for <", "FOR <", ">", "<", "[192.0.2.1]", "y "};

// No match gives nullopt, while a match with empty groups gives empty strings, so comparing two
// results checks both the decision and the texts.
std::optional<std::vector<std::string>> Groups(const platform::Regex& pattern, const std::string& s,
                                               std::initializer_list<size_t> groups) {
  auto m = pattern.Search(s);
  if (!m) return std::nullopt;
  std::vector<std::string> out;
  for (size_t g : groups) out.push_back(m->SubExpressionString(g));
  return out;
}

// The parts are read from the scanned value before this function is entered. Callers must
// therefore test the value first, which is why each call stands behind a conditional.
template <typename Scanned>
std::optional<std::vector<std::string>> Texts(const Scanned& scanned, std::initializer_list<std::string_view> parts) {
  if (!scanned) return std::nullopt;
  return std::vector<std::string>(parts.begin(), parts.end());
}

}  // namespace

TEST(LinearScan, ReceivedLinesAsTheirExpressions) {
  // The groups are greedy, so the last separators that still let the rest match win: "from a by b
  // with SMTP; Mon; 2 Jan" gives "SMTP; Mon" as group 6. Groups 3 and 5 hold only the separator
  // words and are not compared.
  static const platform::Regex main(R"((from|by)\s+(.*)\s+(by|from)(.*)\s+(with|via|using)\s+(.*);\s+(.*))");
  // Anchored at the start and ending at the last semicolon: "from a by b by c; x; y" gives "a by
  // b" and "c; x".
  static const platform::Regex fromFirst(R"(^from\s+(.*)\s+by\s+(.*);)");
  static const platform::Regex byFirst(R"(^by\s+(.*)\s+from\s+(.*);)");
  // Greedy up to the last ">", so "for <a> b>" gives "a> b".
  static const platform::Regex forAddress("for <(.*)>");
  std::vector<std::string> texts = {
      "",
      "from mail.example.org (mail.example.org [192.0.2.1]) by mx.example.net (Postfix) with ESMTP id 1; Tue, 3 Jun",
      "by relay.example.net from host.example.org [192.0.2.1] with SMTP; date",
      "from a by b with SMTP; Mon; 2 Jan",
      "from a by with ESMTP; date",
      "from  by x with y; z",
      "from a by b by c; x; y",
      "by mx from\thost with LMTP for <A@Example.org>; d",
      "from x by y with z for <a> b> ; c",
  };
  std::mt19937 random(17);
  for (int i = 0; i < 40000; ++i) texts.push_back(RandomText(random, kReceivedPieces, 14));
  // The expressions must not stop at their limits on these short lines.
  platform::Regex::SetLimits(100000000, 100000);
  for (const auto& s : texts) {
    const auto m = receivedscan::Main(s);
    ASSERT_EQ(m ? Texts(m, {m->opening, m->first, m->second, m->protocol}) : std::nullopt,
              Groups(main, s, {1, 2, 4, 6}))
        << s;
    const auto f = receivedscan::Fallback(s, "from", "by");
    ASSERT_EQ(f ? Texts(f, {f->first, f->second}) : std::nullopt, Groups(fromFirst, s, {1, 2})) << s;
    const auto b = receivedscan::Fallback(s, "by", "from");
    ASSERT_EQ(b ? Texts(b, {b->first, b->second}) : std::nullopt, Groups(byFirst, s, {1, 2})) << s;
    const auto a = receivedscan::ForAddress(s);
    ASSERT_EQ(a ? Texts(a, {*a}) : std::nullopt, Groups(forAddress, s, {1})) << s;
  }
  // The limits belong to the class, not to one pattern, so they are lowered again for the tests
  // that run afterwards.
  platform::Regex::SetLimits(1000000, 10000);
}

// A line that makes the expressions backtrack without end is read at once, whatever its length.
TEST(LinearScan, LongReceivedLinesAreReadInOnePass) {
  // The line has many places to split at but none of the words with, via or using, so the main
  // scan has to give up. The fallback takes the last "by" and the last semicolon, which leaves "b
  // " between them.
  std::string line = "from ";
  for (int i = 0; i < 50000; ++i) line += "a by b ; ";
  EXPECT_FALSE(receivedscan::Main(line));
  const auto f = receivedscan::Fallback(line, "from", "by");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, "b ");
  // Now a protocol follows the last "by". The second part keeps its leading blank, because the
  // expression allows no white space of its own between "by" and that group.
  line += "with SMTP; date";
  const auto m = receivedscan::Main(line);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->second, " b ;");
  EXPECT_EQ(m->protocol, "SMTP");
}
