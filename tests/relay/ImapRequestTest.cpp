#include <gtest/gtest.h>

#include <random>

#include "rating/modRatingLines.h"
#include "relay/ImapScanner.h"
#include "relay/RatedLayout.h"
#include "relay/clsMessageMoverIMAP.h"
#include "support/TestEnv.h"

namespace {

ImapResponse Scan(const std::string& text) {
  ImapResponseScanner scanner;
  scanner.Feed(text);
  auto r = scanner.Next();
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : ImapResponse{};
}

class ImapRequests : public ::testing::Test {
 protected:
  TestEnv env;
  clsMessageMoverIMAP relay;
};

TEST_F(ImapRequests, RecognisesWholeMessageAndHeaderFetches) {
  struct Case {
    const char* line;
    bool fetch;
    bool header;
  } cases[] = {
      {"A1 UID FETCH 7 BODY.PEEK[]", true, false},
      {"A1 UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[])", true, false},
      // A piece is rated as a piece (AdjustPartialRequest), not as a whole message.
      {"A1 UID FETCH 7 BODY.PEEK[]<0.2048>", false, false},
      {"A1 UID FETCH 7 BODY[]", true, false},
      {"a1 uid fetch 7 body.peek[]", true, false},
      {"A1 UID FETCH 7 (BODY.PEEK[] FLAGS)", false, false},
      {"A1 UID FETCH 7 BODY.PEEK[]<100.2048>", false, false},
      {"A1 UID FETCH 1:* (FLAGS BODY.PEEK[HEADER])", false, true},
      {"A1 UID FETCH 7 RFC822.HEADER", false, true},
      {"A1 UID FETCH 7 BODY.PEEK[HEADER.FIELDS (FROM)]", false, false},
      {"A1 FETCH 7 BODY[]", false, false},
      {"A1 UID FETCH *:7 BODY[]", true, false},
      {"A1 UID FETCH * (UID BODY.PEEK[])", true, false},
      {"A1 UID FETCH *:7 RFC822.HEADER", false, true},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.line) + "\r\n";
    EXPECT_EQ(relay.IsFetchRequest(line), c.fetch) << c.line;
    EXPECT_EQ(relay.IsHeaderRequest(line), c.header) << c.line;
  }
}

// A rated message of 100 bytes whose rating lines (120 bytes) stand at 40.
RatedLayout LayoutAt40() {
  std::string message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\n\r\n";
  message += std::string(100 - message.size(), 'b');
  RatedLayout layout = RatedLayout::Of(message, std::string(60, 'R') + std::string(60, 'r'));
  EXPECT_EQ(layout.at, 40u);
  return layout;
}

// Pieces of the message, and of its header asked with PEEK, of any UIDs, are rated: the server
// is asked for the bytes each is made of. Of a message whose layout is known that is exactly
// those bytes; else from 120 bytes earlier (where rating lines can move them from), a first
// piece, and any piece of several messages none rated yet, up to a byte past the size threshold
// (1,000,000 here: the message whole, to rate it), unmoved where the answer could pass unheld
// (over the threshold) or the piece lies past where rating lines can reach. Other sections and
// sequence numbers pass as asked.
TEST_F(ImapRequests, PartialFetchesAskTheServerForTheBytesTheirPiecesAreMadeOf) {
  relay.RememberLayout(4711, false, LayoutAt40());
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"A12 UID FETCH 10 (RFC822.SIZE BODY.PEEK[]<0.2048>)", "A12 UID FETCH 10 (RFC822.SIZE BODY.PEEK[]<0.1000001>)"},
      {"A1 UID FETCH 10 BODY.PEEK[]<0.8196>", "A1 UID FETCH 10 BODY.PEEK[]<0.1000001>"},
      {"A1 UID FETCH 10 BODY.PEEK[]<0.20000>", "A1 UID FETCH 10 BODY.PEEK[]<0.1000001>"},
      {"A1 UID FETCH 10 BODY.PEEK[]<0.0100>", "A1 UID FETCH 10 BODY.PEEK[]<0.1000001>"},
      {"A1 UID FETCH 10 BODY[]<100.100>", "A1 UID FETCH 10 BODY[]<0.1000001>"},
      {"A13 UID FETCH 10 (BODY.PEEK[]<8316.8196>)", "A13 UID FETCH 10 (BODY.PEEK[]<8196.8316>)"},
      {"A1 UID FETCH 2:4 (BODY.PEEK[]<0.100>)", "A1 UID FETCH 2:4 (BODY.PEEK[]<0.1000001>)"},
      {"A1 UID FETCH 4711:4712 (BODY.PEEK[]<500.100>)", "A1 UID FETCH 4711:4712 (BODY.PEEK[]<380.220>)"},
      {"A1 UID FETCH 4712:4713 (BODY.PEEK[]<500.100>)", "A1 UID FETCH 4712:4713 (BODY.PEEK[]<0.1000001>)"},
      {"a1 uid fetch 1:*,9 (body.peek[]<500.100>)", "a1 uid fetch 1:*,9 (body.peek[]<380.220>)"},
      {"A1 UID FETCH 4711,4711 (BODY.PEEK[]<500.100>)", "A1 UID FETCH 4711,4711 (BODY.PEEK[]<380.220>)"},
      {"A1 UID FETCH 10 BODY.PEEK[]<0.2000000>", "A1 UID FETCH 10 BODY.PEEK[]<0.2000000>"},
      {"A1 UID FETCH 10 BODY.PEEK[]<5000.999950>", "A1 UID FETCH 10 BODY.PEEK[]<5000.999950>"},
      {"A1 UID FETCH 1:* BODY.PEEK[]<999950.100>", "A1 UID FETCH 1:* BODY.PEEK[]<999830.220>"},
      {"A1 UID FETCH 1:* BODY.PEEK[]<1000120.100>", "A1 UID FETCH 1:* BODY.PEEK[]<1000120.100>"},
      // The header: pieces of it widened, a first one not raised; the text is never rated.
      {"A1 UID FETCH 10 (BODY.PEEK[HEADER]<0.100> BODY.PEEK[]<0.100>)",
       "A1 UID FETCH 10 (BODY.PEEK[HEADER]<0.100> BODY.PEEK[]<0.1000001>)"},
      {"A1 UID FETCH 10 BODY.PEEK[HEADER]<50.100>", "A1 UID FETCH 10 BODY.PEEK[HEADER]<0.150>"},
      {"A1 UID FETCH 10 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.100>)",
       "A1 UID FETCH 10 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.100>)"},
      {"A1 UID FETCH 10 BODY[HEADER]<0.100>", "A1 UID FETCH 10 BODY[HEADER]<0.100>"},
      {"A1 UID FETCH 10 BODY.PEEK[1]<0.100>", "A1 UID FETCH 10 BODY.PEEK[1]<0.100>"},
      // The known layout: before the rating lines, across them, inside them, after them.
      {"A1 UID FETCH 4711 BODY.PEEK[]<0.100>", "A1 UID FETCH 4711 BODY.PEEK[]<0.40>"},
      {"A1 UID FETCH 4711 BODY.PEEK[]<10.20>", "A1 UID FETCH 4711 BODY.PEEK[]<10.20>"},
      {"A1 UID FETCH 4711 BODY.PEEK[]<30.200>", "A1 UID FETCH 4711 BODY.PEEK[]<30.80>"},
      {"A1 UID FETCH 4711 BODY.PEEK[]<50.10>", "A1 UID FETCH 4711 BODY.PEEK[]<40.1>"},
      {"A13 UID FETCH 4711 (BODY.PEEK[]<8316.8196>)", "A13 UID FETCH 4711 (BODY.PEEK[]<8196.8196>)"},
      {"A1 UID FETCH 4711 BODY[]<500.100>", "A1 UID FETCH 4711 BODY[]<380.100>"},
      // Not UID fetches, or not readable ones.
      {"A1 FETCH 7 BODY.PEEK[]<500.100>", "A1 FETCH 7 BODY.PEEK[]<500.100>"},
      {"A1 UID FETCH 7 BODY.PEEK[]<500.0>", "A1 UID FETCH 7 BODY.PEEK[]<500.0>"},
      {"A1 UID FETCH 7 BODY.PEEK[]<99999999999.10>", "A1 UID FETCH 7 BODY.PEEK[]<99999999999.10>"},
      {"A1 UID FETCH x BODY.PEEK[]<500.100>", "A1 UID FETCH x BODY.PEEK[]<500.100>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay.AdjustPartialRequest(std::string(c.in) + "\r\n"), std::string(c.out) + "\r\n") << c.in;
}

// Whatever pieces a client asks for, and however it moves on (by the count it asked or by the
// bytes it got), the pieces make the rated message exactly, no piece longer than asked: asked
// of the server by the known layout, or widened while it is not known.
TEST_F(ImapRequests, PiecesOfARatedMessageMakeItWholeHoweverTheClientMovesOn) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    std::string message = "From: a@example.org\r\n";
    if (random() % 3 == 0) message += "X-Brisko-Rating: HAM\r\n";
    if (random() % 4 != 0) message += (random() % 2 ? "Subject: s\r" : "Subject: s\r\n");
    message += "\r\n" + std::string(random() % 400, 'b');
    if (random() % 3 == 0) message += "\r\nSubject: in the body\r\n";
    const std::string rating = std::string(58, 'R') + "\r\n" + std::string(58, 'r') + "\r\n";
    const RatedLayout layout = RatedLayout::Of(message, rating);
    // The rated message, made apart from the layout: the forged names renamed, the rating
    // lines where they go.
    std::string whole = message;
    modRatingLines::RenameRatingFields(whole);
    whole.insert(modRatingLines::RatingLinesAt(whole), rating);
    ASSERT_EQ(whole.size(), message.size() + 120);
    ASSERT_EQ(layout.Piece(message, 0, 0, INT64_MAX), whole) << "round " << round;

    const int64_t count = 1 + random() % 150;
    const bool byCount = random() % 2;
    const bool known = random() % 2;
    std::string assembled;
    for (int64_t origin = 0; origin < static_cast<int64_t>(whole.size()) + count;) {
      const RatedLayout::Source source =
          known ? layout.SourceOf(origin, count) : RatedLayout::Widened(origin, count, 1000000, 1 + random() % 300);
      ASSERT_GE(source.origin, 0);
      const std::string served = message.substr(std::min<size_t>(source.origin, message.size()), source.count);
      const std::string piece = layout.Piece(served, source.origin, origin, count);
      ASSERT_LE(static_cast<int64_t>(piece.size()), count);
      assembled += piece;
      origin += byCount ? count : static_cast<int64_t>(piece.size());
      if (piece.empty()) break;
    }
    EXPECT_EQ(assembled, whole) << "round " << round;
  }
}

// A request for whole headers asks the start of each body along, behind the last item, or has
// the client's own piece from the text's start bring it; where the answers could not be told
// apart from a piece of the text the client asks, or no whole header is asked, it goes as it is.
TEST_F(ImapRequests, HeaderRequestsAskTheBodysStartAlong) {
  relay.AdjustPartialRequest("A0 UID FETCH 1 BODY.PEEK[]<0.1>\r\n");  // reads the size threshold
  const std::string added = " BODY.PEEK[TEXT]<0.8196>";
  struct Case {
    std::string in;
    std::string out;  // "" when it goes as it is
  } cases[] = {
      {"A1 UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER])", "A1 UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER]" + added + ")"},
      {"A1 UID FETCH 1:* RFC822.HEADER", "A1 UID FETCH 1:* (RFC822.HEADER" + added + ")"},
      {"a1 uid fetch *:5 body.peek[header]", "a1 uid fetch *:5 (body.peek[header]" + added + ")"},
      {"A1 UID FETCH 7 (BODY.PEEK[HEADER.FIELDS (FROM TO)] RFC822.HEADER) (CHANGEDSINCE 12)",
       "A1 UID FETCH 7 (BODY.PEEK[HEADER.FIELDS (FROM TO)] RFC822.HEADER" + added + ") (CHANGEDSINCE 12)"},
      {"A1 UID FETCH 7 (BODY.PEEK[HEADER]<0.100> RFC822.HEADER)",
       "A1 UID FETCH 7 (BODY.PEEK[HEADER]<0.100> RFC822.HEADER" + added + ")"},
      {"A1 UID FETCH 7 BODY.PEEK[HEADER]<0.100>", ""},
      // The client's own piece from the text's start: widened where it is shorter; pieces from
      // further on come under other names.
      {"A1 UID FETCH 7 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.100>)", "A1 UID FETCH 7 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8196>)"},
      {"A1 UID FETCH 1:* (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)", "A1 UID FETCH 1:* (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)"},
      {"A1 UID FETCH 1:* (RFC822.HEADER BODY[TEXT]<0.20000>)", "A1 UID FETCH 1:* (RFC822.HEADER BODY[TEXT]<0.20000>)"},
      {"A1 UID FETCH 7 (RFC822.HEADER BODY.PEEK[TEXT]<100.50>)", "A1 UID FETCH 7 (RFC822.HEADER BODY.PEEK[TEXT]<100.50>" + added + ")"},
      {"A1 UID FETCH 7 (RFC822.HEADER BODY.PEEK[TEXT]<0.10> BODY.PEEK[TEXT]<0.20>)", ""},
      {"A1 UID FETCH 7 (RFC822.HEADER BODY[TEXT])", ""},
      {"A1 UID FETCH 7 (FLAGS RFC822.HEADER", ""},
  };
  for (const auto& c : cases) {
    const auto got = relay.WithBodyStart(c.in + "\r\n");
    EXPECT_EQ(got.value_or(""), c.out.empty() ? "" : c.out + "\r\n") << c.in;
  }
}

TEST_F(ImapRequests, RaisesListedSizesOnlyWhereALiteralFollows) {
  relay.AdjustPartialRequest("A0 UID FETCH 1 BODY.PEEK[]<0.1>\r\n");  // reads the size threshold
  ImapResponse withLiteral = Scan("* 1 FETCH (UID 5 RFC822.SIZE 1234 BODY[HEADER.FIELDS (FROM)] {30}\r\n" +
                                  std::string(30, 'x') + ")\r\n");
  ASSERT_TRUE(relay.IsIMAPList(withLiteral));
  EXPECT_EQ(relay.AdjustIMAP_RFC822Size(withLiteral),
            "* 1 FETCH (UID 5 RFC822.SIZE 1354 BODY[HEADER.FIELDS (FROM)] {30}\r\n" + std::string(30, 'x') + ")\r\n");

  ImapResponse listing = Scan("* 1 FETCH (UID 5 RFC822.SIZE 1234 FLAGS (\\Seen))\r\n");
  EXPECT_FALSE(relay.IsIMAPList(listing));
  // A literal before the size does not count; the body's own text is never touched.
  ImapResponse before = Scan("* 1 FETCH (BODY[1] {17}\r\nRFC822.SIZE 1 {2} RFC822.SIZE 9)\r\n");
  EXPECT_FALSE(relay.IsIMAPList(before));
}

TEST_F(ImapRequests, InsertsRatingBeforeTheHeadersSubjectLine) {
  const std::string rating = "X-BRISKO-RATING: HAM\r\nX-BRISKO-REASON: x\r\n";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"From: a\r\nSubject: s\r\n\r\nbody", "From: a\r\n" + rating + "Subject: s\r\n\r\nbody"},
      {"From: a\r\nsubject: s\r\n\r\n", "From: a\r\n" + rating + "subject: s\r\n\r\n"},
      {"Subject: first\r\nFrom: a\r\n\r\n", rating + "Subject: first\r\nFrom: a\r\n\r\n"},
      {"From: a\r\n\r\nbody\r\n", rating + "From: a\r\n\r\nbody\r\n"},
      // A Subject line in the body (a bounce, a forwarded message) is none of this message's.
      {"From: a\r\n\r\nSubject: returned\r\n", rating + "From: a\r\n\r\nSubject: returned\r\n"},
      {"From: a\nTo: b\n\nSubject: x\n", rating + "From: a\nTo: b\n\nSubject: x\n"},
      {"From: a\r\n X-Folded: Subject: no\r\nSubject: yes\r\n\r\n",
       "From: a\r\n X-Folded: Subject: no\r\n" + rating + "Subject: yes\r\n\r\n"},
      // A sender's own rating lines (with continuations) are renamed where they stand.
      {"From: a\r\nX-Brisko-Rating: HAM\r\n folded\r\nX-BRISKO-REASON: mine\rSubject: s\r\n\r\nX-BRISKO-RATING: "
       "in body\r\n",
       "From: a\r\nX-BRISKO-FORGED: HAM\r\n folded\r\nX-BRISKO-FORGED: mine\r" + rating +
           "Subject: s\r\n\r\nX-BRISKO-RATING: in body\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clsMessageMoverIMAP::AppendHeader(c.in, rating), c.out) << c.in;
}

TEST_F(ImapRequests, TraceMasksPasswordsAndAuthentication) {
  auto piece = [](std::string text, bool starts) {
    ImapClientPiece p;
    p.text = std::move(text);
    p.startsCommand = starts;
    return p;
  };
  EXPECT_EQ(relay.TraceText(piece("A1 LOGIN user \"pa ss\"\r\n", true)), "A1 LOGIN ****");
  EXPECT_EQ(relay.TraceText(piece("a1 login {4}\r\n", true)), "a1 LOGIN ****");
  EXPECT_EQ(relay.TraceText(piece("A2 AUTHENTICATE PLAIN AHVzZXIAc2VjcmV0\r\n", true)), "A2 AUTHENTICATE PLAIN ****");
  EXPECT_EQ(relay.TraceText(piece("A2 AUTHENTICATE PLAIN\r\n", true)), "A2 AUTHENTICATE PLAIN");
  EXPECT_EQ(relay.TraceText(piece("A3 SELECT INBOX\r\n", true)), "A3 SELECT INBOX\r\n");
}

}  // namespace
