#include <gtest/gtest.h>

#include "relay/ImapFetch.h"
#include "relay/ImapScanner.h"

namespace {

const std::string kHeader = "From: a@example.org\r\nSubject: hi\r\n\r\n";
// An answer whose message holds a line that looks like the end of the answer.
const std::string kTrickyBody = "x\r\n)\r\nA1 OK done\r\n* 2 FETCH (UID 9 {3}\r\n";
const std::string kAnswer =
    "* 1 FETCH (UID 301 RFC822.SIZE 4 BODY[] {" + std::to_string(kHeader.size() + kTrickyBody.size()) + "}\r\n" +
    kHeader + kTrickyBody + " FLAGS (\\Seen))\r\n" +
    "* 3 EXISTS\r\n"
    "* 2 FETCH (FLAGS (\\Deleted))\r\n"
    "A1 OK UID FETCH completed\r\n";

// `handOver`: the chunks are handed over (moved in) rather than copied.
std::vector<ImapResponse> ScanAll(const std::vector<std::string>& chunks, bool handOver = false) {
  ImapResponseScanner scanner;
  std::vector<ImapResponse> out;
  for (const auto& chunk : chunks) {
    if (handOver) scanner.Feed(std::string(chunk));
    else scanner.Feed(chunk);
    while (auto r = scanner.Next()) out.push_back(std::move(*r));
  }
  EXPECT_EQ(scanner.Buffered(), 0u);
  return out;
}

TEST(ImapResponseScanner, CutsResponsesByLiteralLengthNotByText) {
  auto responses = ScanAll({kAnswer});
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_TRUE(responses[0].IsUntagged());
  ASSERT_EQ(responses[0].literals.size(), 1u);
  const ImapLiteral& l = responses[0].literals[0];
  EXPECT_EQ(responses[0].text.substr(l.data, l.length), kHeader + kTrickyBody);
  EXPECT_EQ(responses[0].text.substr(l.announce, 1), "{");
  EXPECT_EQ(responses[1].text, "* 3 EXISTS\r\n");
  EXPECT_EQ(responses[3].Tag(), "A1");
  EXPECT_EQ(responses[3].Word(), "OK");
}

TEST(ImapResponseScanner, SplitAtEveryOffsetGivesTheSameResponses) {
  const auto whole = ScanAll({kAnswer});
  for (size_t cut = 1; cut < kAnswer.size(); ++cut) {
    for (bool handOver : {false, true}) {
      auto parts = ScanAll({kAnswer.substr(0, cut), kAnswer.substr(cut)}, handOver);
      ASSERT_EQ(parts.size(), whole.size()) << "cut at " << cut;
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(parts[i].text, whole[i].text) << "cut at " << cut;
        ASSERT_EQ(parts[i].literals.size(), whole[i].literals.size()) << "cut at " << cut;
        for (size_t k = 0; k < whole[i].literals.size(); ++k)
          EXPECT_EQ(parts[i].literals[k].data, whole[i].literals[k].data) << "cut at " << cut;
      }
    }
  }
  // Handed over in three chunks: a response goes on across two.
  auto handed = ScanAll({kAnswer.substr(0, 10), kAnswer.substr(10, 90), kAnswer.substr(100)}, true);
  ASSERT_EQ(handed.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(handed[i].text, whole[i].text);
  // Byte by byte too.
  std::vector<std::string> bytes;
  for (char c : kAnswer) bytes.emplace_back(1, c);
  auto single = ScanAll(bytes);
  ASSERT_EQ(single.size(), whole.size());
  EXPECT_EQ(single[0].text, whole[0].text);
}

// A response held that has not ended is handed out, as far as it has come, as the first piece
// of a passing response, wherever it stopped (in a line it goes on from the line's start, whose
// end may announce a literal): its rest passes as it comes, its last piece marked, the
// responses after it whole.
TEST(ImapResponseScanner, ReleasedResponseGoesOnAsItComes) {
  const size_t first = kAnswer.find("* 3 EXISTS");
  for (size_t cut = 1; cut < first; ++cut) {
    ImapResponseScanner scanner;
    scanner.Feed(kAnswer.substr(0, cut));
    ASSERT_FALSE(scanner.Next()) << "cut at " << cut;
    std::vector<ImapResponse> got;
    if (auto piece = scanner.Release()) got.push_back(std::move(*piece));
    EXPECT_FALSE(scanner.Release()) << "cut at " << cut;
    scanner.Feed(kAnswer.substr(cut));
    while (auto r = scanner.Next()) got.push_back(std::move(*r));
    ASSERT_GE(got.size(), 4u) << "cut at " << cut;
    std::string passed;
    for (size_t i = 0; i + 3 < got.size(); ++i) {
      EXPECT_TRUE(got[i].passing) << "cut at " << cut;
      EXPECT_EQ(got[i].opens, i == 0) << "cut at " << cut;
      EXPECT_EQ(got[i].closes, i + 4 == got.size()) << "cut at " << cut;
      passed += got[i].text;
    }
    // Each response ended counts once, the one that passed in pieces too.
    EXPECT_EQ(scanner.Ended(), 4u) << "cut at " << cut;
    EXPECT_EQ(passed, kAnswer.substr(0, first)) << "cut at " << cut;
    EXPECT_EQ(got[got.size() - 3].text, "* 3 EXISTS\r\n") << "cut at " << cut;
    EXPECT_FALSE(got[got.size() - 3].passing);
    EXPECT_EQ(got.back().Tag(), "A1") << "cut at " << cut;
  }
}

TEST(ImapResponseScanner, LiteralAnnouncementsOnlyAtLineEnds) {
  // Empty literal, several literals in one response, braces inside text, literal8.
  auto r = ScanAll({"* 1 FETCH (UID 2 BODY[1] {0}\r\n BODY[2] ~{2}\r\nab)\r\n"
                    "* OK [ALERT] {5} braces in text\r\n"
                    "A2 NO {x}\r\n"});
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[0].literals.size(), 2u);
  EXPECT_EQ(r[0].literals[0].length, 0u);
  EXPECT_EQ(r[0].literals[1].length, 2u);
  EXPECT_TRUE(r[1].literals.empty());
  EXPECT_EQ(r[2].Word(), "NO");
}

TEST(ImapClientReader, LinesAndStreamedLiteralData) {
  ImapClientReader reader;
  reader.Feed("A1 LOGIN {4}\r\nus");
  auto p = reader.Next();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->startsCommand);
  EXPECT_TRUE(p->announcesLiteral);
  p = reader.Next();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->literalData);
  EXPECT_EQ(p->text, "us");
  EXPECT_FALSE(reader.Next());
  reader.Feed("er {6+}\r\nsecret\r\nA2 UID FETCH 1 BODY[]\r\nA3 NO");
  p = reader.Next();
  EXPECT_EQ(p->text, "er");
  EXPECT_TRUE(p->literalData);
  p = reader.Next();
  EXPECT_EQ(p->text, " {6+}\r\n");
  EXPECT_FALSE(p->startsCommand);
  p = reader.Next();
  EXPECT_EQ(p->text, "secret");
  p = reader.Next();
  EXPECT_EQ(p->text, "\r\n");
  EXPECT_FALSE(p->startsCommand);
  p = reader.Next();
  EXPECT_EQ(p->text, "A2 UID FETCH 1 BODY[]\r\n");
  EXPECT_TRUE(p->startsCommand);
  EXPECT_FALSE(reader.Next());  // "A3 NO" has no line end yet
  EXPECT_EQ(reader.Buffered(), 5u);
}

TEST(ImapFetchItems, ReadsItemsWithListsQuotedStringsAndLiterals) {
  auto r = ScanAll({"* 12 FETCH (FLAGS (\\Seen $Junk) ENVELOPE (\"Mon, 1 Jan\" {5}\r\nsu)bj NIL) "
                    "BODY[HEADER.FIELDS (FROM TO)] {2}\r\nab UID 4294967295 BODY[]<0> {3}\r\nxyz "
                    "RFC822.SIZE 77 X-GM \"q\\\"uote)\")\r\n"});
  ASSERT_EQ(r.size(), 1u);
  auto items = ParseFetchItems(r[0]);
  ASSERT_TRUE(items);
  std::vector<std::string> names;
  for (const auto& i : *items) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"FLAGS", "ENVELOPE", "BODY[HEADER.FIELDS (FROM TO)]", "UID", "BODY[]<0>",
                                             "RFC822.SIZE", "X-GM"}));
  const ImapFetchItem* body = FindFetchItem(*items, "BODY[]<0>");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->literal, 2);
  const ImapFetchItem* size = FindFetchItem(*items, "RFC822.SIZE");
  EXPECT_EQ(r[0].text.substr(size->valueStart, size->valueEnd - size->valueStart), "77");
  EXPECT_EQ(FindFetchItem(*items, "ENVELOPE")->literal, -1);  // its literal is inside the list

  for (const char* other : {"* 3 EXISTS\r\n", "A1 OK FETCH done\r\n", "* 1 FETCH (UID 5\r\n", "* 1 FETCH UID 5\r\n"}) {
    auto o = ScanAll({other});
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(ParseFetchItems(o[0])) << other;
  }
}

// An item taken out of a response as its bytes come, in any pieces, leaves what the edit that
// takes it out of the whole response leaves: first, last or between others, whatever its value
// (a literal, NIL, a quoted string); the rest passes byte for byte, also a response without
// the item or that is no FETCH response.
TEST(ImapItemCut, TakesAnItemOutAsTheEditDoesAtEveryCut) {
  const std::string name = "BODY[TEXT]<0>";
  const std::vector<std::string> responses = {
      "* 1 FETCH (UID 5 RFC822.HEADER {11}\r\nFrom: a\r\n\r\n BODY[TEXT]<0> {5}\r\nhello)\r\n",
      "* 1 FETCH (BODY[TEXT]<0> {7}\r\nhe)\r\nlo UID 5 FLAGS (\\Seen))\r\n",
      "* 12 FETCH (UID 5  BODY[TEXT]<0> NIL RFC822.SIZE 9)\r\n",
      "* 12 FETCH (ENVELOPE (\"x\" {3}\r\na)c NIL) BODY[TEXT]<0> \"a \\\" {5}\" BODY[HEADER.FIELDS (A B)] {0}\r\n)\r\n",
      "* 2 FETCH (UID 5 BODY[TEXT]<0> ~{0}\r\n)\r\n",
      "* 1 FETCH (UID 5 BODY[TEXT] {3}\r\nabc FLAGS (\\Seen))\r\n",
      "* 3 EXISTS\r\n",
  };
  for (const std::string& text : responses) {
    ImapResponseScanner scanner;
    scanner.Feed(text);
    const auto r = scanner.Next();
    ASSERT_TRUE(r) << text;
    const auto items = ParseFetchItems(*r);
    const ImapFetchItem* item = items ? FindFetchItem(*items, name) : nullptr;
    const std::string expected = item != nullptr ? ApplyEdits(text, {RemovalOf(text, *item)}) : text;
    const int64_t literal = item != nullptr && item->literal >= 0 ? static_cast<int64_t>(r->literals[item->literal].length) : -1;
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        ImapItemCut cut(name);
        std::string out;
        cut.Feed(std::string_view(text).substr(0, a), out);
        cut.Feed(std::string_view(text).substr(a, b - a), out);
        cut.Feed(std::string_view(text).substr(b), out);
        ASSERT_EQ(out, expected) << "cut at " << a << " and " << b << " of " << text;
        ASSERT_EQ(cut.ItemLiteral(), literal) << text;
      }
    }
  }
}

// Every copy of the item goes, whatever stands between the copies; with a count to keep, each
// copy stays with its literal cut to that count; a copy whose literal is longer than the most
// allowed stops the cut, and what went on closes as a whole response.
TEST(ImapItemCut, TakesOutOrCutsEveryCopy) {
  const std::string name = "BODY[TEXT]<0>";
  struct Case {
    std::string text;
    int64_t keep;
    std::string out;  // "" where it is what the edits that take every copy out leave
  } cases[] = {
      {"* 1 FETCH (BODY[TEXT]<0> {3}\r\nabc BODY[TEXT]<0> {2}\r\nab UID 5)\r\n", -1, ""},
      {"* 1 FETCH (UID 5 BODY[TEXT]<0> {3}\r\nabc FLAGS (\\Seen) BODY[TEXT]<0> NIL)\r\n", -1, ""},
      {"* 1 FETCH (UID 5 BODY[TEXT]<0> {3}\r\nabc BODY[TEXT]<0> {3}\r\nabc)\r\n", -1, ""},
      {"* 1 FETCH (UID 5 BODY[TEXT]<0> {6}\r\nabcdef FLAGS () BODY[TEXT]<0> {1}\r\nz)\r\n", 2,
       "* 1 FETCH (UID 5 BODY[TEXT]<0> {2}\r\nab FLAGS () BODY[TEXT]<0> {1}\r\nz)\r\n"},
  };
  for (const Case& c : cases) {
    ImapResponseScanner scanner;
    scanner.Feed(c.text);
    const auto r = scanner.Next();
    ASSERT_TRUE(r) << c.text;
    const auto items = ParseFetchItems(*r);
    ASSERT_TRUE(items) << c.text;
    const std::string expected = c.out.empty() ? ApplyEdits(c.text, RemovalsOf(c.text, *items, name)) : c.out;
    EXPECT_EQ(expected.find("BODY[TEXT]") != std::string::npos, c.keep >= 0) << c.text;
    for (size_t a = 0; a <= c.text.size(); ++a) {
      ImapItemCut cut(name, c.keep);
      std::string out;
      cut.Feed(std::string_view(c.text).substr(0, a), out);
      cut.Feed(std::string_view(c.text).substr(a), out);
      ASSERT_EQ(out, expected) << "cut at " << a << " of " << c.text;
    }
  }
  for (const int64_t keep : {int64_t{-1}, int64_t{2}}) {
    const std::string text = "* 1 FETCH (UID 5 BODY[TEXT]<0> {3}\r\nabc FLAGS () BODY[TEXT]<0> {9}\r\nxxxxxxxxx)\r\n";
    ImapItemCut cut(name, keep, 5);
    std::string out;
    cut.Feed(text, out);
    ASSERT_TRUE(cut.Over());
    EXPECT_EQ(cut.ItemLiteral(), 9);
    cut.Close(out);
    EXPECT_EQ(out, keep < 0 ? "* 1 FETCH (UID 5 FLAGS ())\r\n" : "* 1 FETCH (UID 5 BODY[TEXT]<0> {2}\r\nab FLAGS () BODY[TEXT]<0> NIL)\r\n");
  }
}

TEST(ImapFetchItems, EditsApplyAtTheirOffsets) {
  EXPECT_EQ(ApplyEdits("a {10} b {10}", {{10, 2, "130"}, {3, 2, "1"}}), "a {1} b {130}");
  EXPECT_EQ(ApplyEdits("abc", {}), "abc");
}

}  // namespace
