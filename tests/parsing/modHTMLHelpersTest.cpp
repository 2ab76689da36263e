/*
 * Checks the conversion of HTML mail bodies, with quoted-printable codes still in them, to plain
 * text. Fixed cases pin the results of RemoveHTMLFormatting and of its style sheet and anchor
 * steps. A slow reference, ReplacedInTurn, does the same work one replacement at a time, and
 * random bodies must give the same text both ways. A last test feeds a body made of unclosed tags.
 */
#include "parsing/modHTMLHelpers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parsing/HtmlScan.h"
#include "platform/Text.h"

using modHTMLHelpers::RemoveHTMLFormatting;

namespace {
// The conversion as a sequence of whole-text replacements, each pass over the last one's output.
std::string ReplacedInTurn(std::string_view body) {
  // The longest form goes first: if "=\r" were replaced before "=\r\n", the "\n" left behind would
  // become a second blank.
  std::string t = text::ReplaceAll(body, "=\r\n", " ");
  t = text::ReplaceAll(t, "=\r", " ");
  for (const char* code : {"=20", "=0D", "=0A", "=3D"}) t = text::ReplaceAll(t, code, " ");
  t = text::ReplaceAll(t, "=2E", ".");
  t = text::ReplaceAll(t, "\r", " ");
  t = text::ReplaceAll(t, "\n", " ");
  // Runs after the line breaks have become blanks, so a tag broken across lines is seen here as
  // one line.
  t = modHTMLHelpers::RemoveStyleSheet(t);
  t = modHTMLHelpers::ConvertHTMLAnchors(t);
  std::string out;
  size_t pos = 0;
  // Each tag becomes one blank, and pos moves behind it; what follows the last tag is added after
  // the loop.
  while (auto tag = htmlscan::NextTag(t, pos)) {
    out += text::ReplaceAll(std::string_view(t).substr(pos, tag->start - pos), "&nbsp;", " ");
    out += ' ';
    pos = tag->end;
  }
  return out + text::ReplaceAll(std::string_view(t).substr(pos), "&nbsp;", " ");
}
}  // namespace

TEST(HTMLToText, RemoveHTMLFormattingCases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A style tag without attributes loses just its tags, while one with attributes goes together
  // with its content. With two such sheets everything from the first opening to the last closing
  // tag goes, "mid" included. In "plain <not a tag> =20 text" the tag, the code and the three
  // blanks around them make five blanks.
  const Case cases[] = {
      {"wo=\r\nrd", "wo rd"},                               // soft line break splits the word
      {"a=\rb", "a b"},
      {"a=3Db=20c=0d=0Ad", "a b c  d"},                       // codes in either letter case
      {"www=2Eexample=2ecom", "www.example.com"},
      {"line1\r\nline2\nline3", "line1  line2 line3"},
      {"a&nbsp;b&NBSP;c", "a b c"},                           // also where no tag stands
      {"x <b>bold</b> y", "x  bold  y"},
      {"1 < 2 and more", "1 < 2 and more"},                   // "<" without a following ">"
      {"plain <not a tag> =20 text", "plain     text"},
      {"<a href=\"http://x.com/\">Click <img src=p.gif></a>", "=\"http://x.com/\" Click  "},
      {"<a class=c href=\"http://x.com\">go</a>", " go "},    // attribute before href: not converted
      {"<style>p {color:red}</style>rest", " p {color:red} rest"},
      {"<STYLE type=\"text/css\">p {}</STYLE>rest", " rest"},
      {"a<style type=x>1</style>mid<style type=y>2</style>b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveHTMLFormatting(c.in), c.out) << c.in;
}

TEST(HTMLToText, StyleSheetAndAnchorSteps) {
  EXPECT_EQ(modHTMLHelpers::RemoveStyleSheet("<style>a</style> and <style>b</style>"), " a  and  b ");
  EXPECT_EQ(modHTMLHelpers::RemoveStyleSheet("no sheet"), "no sheet");
  // What follows href is kept up to the end of the tag, quotes and later attributes included, then
  // a blank and the link text.
  EXPECT_EQ(modHTMLHelpers::ConvertHTMLAnchors("<a href=\"u1\">one</a> <a  href='u2' id=2>two</a>"),
            "=\"u1\" one ='u2' id=2 two");
  // The same link twice is converted everywhere.
  EXPECT_EQ(modHTMLHelpers::ConvertHTMLAnchors("<a href=u>t</a>|<a href=u>t</a>"), "=u t|=u t");
}

TEST(HTMLToText, OnePassEqualsTheReplacementsInTurn) {
  // Fragments rather than whole codes, so that codes, entities and tags also arise where pieces
  // meet, such as "=2" before "0".
  const std::vector<std::string> pieces = {"=",  "\r", "\n", "2",  "0",      "D",        "d",  "A",    "a",
                                           "3",  "E",   "e",   "x",  " ",      "<",        ">",  "&nbsp;", "&NBSP",
                                           "=2", "=0",  "=3",  "<b>", "<style>", "</style>", "<a href=u>", "</a>"};
  // The fixed seed gives the same bodies on each run, so a failure can be repeated.
  std::mt19937 random(15);
  for (int n = 0; n < 20000; ++n) {
    std::string body;
    const size_t count = random() % 16;
    for (size_t i = 0; i < count; ++i) body += pieces[random() % pieces.size()];
    // PrintToString shows line breaks as escapes, which makes a failing body readable.
    ASSERT_EQ(RemoveHTMLFormatting(body), ReplacedInTurn(body)) << testing::PrintToString(body);
  }
}

// A pathological body ends (the match limits count a runaway search as no match).
TEST(HTMLToText, LongUnclosedTagsFinish) {
  // Every "<" could open a tag but no ">" follows, so no character may be replaced and the length
  // stays.
  std::string body(200000, '<');
  std::string out = RemoveHTMLFormatting(body);
  EXPECT_EQ(out.size(), body.size());
}
