// The POP3 reader finds where each answer ends, whatever the pieces the bytes come in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/Pop3Reader.h"

namespace {

// One answer and the kind the reader is told to expect; a fresh reader gets it with a second
// answer behind it, and must take exactly this one's bytes.
struct Case {
  // True even for a refusal: "-ERR locked" is expected as multi-line, yet ends with its status
  // line.
  bool multiLine;
  std::string answer;  // one whole answer
};

const Case kCases[] = {
    {false, "+OK ready\r\n"},
    {false, "-ERR no such message\r\n"},
    {false, "+ \r\n"},
    {true, "+OK\r\n.\r\n"},
    {true, "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n"},
    {true, "+ok\r\nFrom: a\r\n\r\n..dotted\r\n.more\r\n.\r\n"},
    {true, "-ERR locked\r\n"},
    {true, "+OK\r\n\r\n.x\r\n..\r\n.\r\n"},
};

// What a second answer after the first looks like to the reader: it is not read.
const std::string kNext = "+OK next\r\n";

TEST(Pop3Reader, EveryAnswerEndsAtTheSameByteWhereverItIsSplit) {
  for (const Case& c : kCases) {
    const std::string stream = c.answer + kNext;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      // The first pass has cut2 equal to cut, so the middle piece is empty and must change
      // nothing.
      for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
        Pop3Reader reader;
        reader.Expect(c.multiLine);
        size_t taken = 0;
        for (auto [from, to] : {std::pair{size_t{0}, cut}, {cut, cut2}, {cut2, stream.size()}}) {
          if (reader.Done()) break;
          // Feed can take less than it is given: with both cuts at 0, "+OK ready" and the next
          // answer come as one piece, and only 11 bytes count.
          taken += reader.Feed(std::string_view(stream).substr(from, to - from));
        }
        ASSERT_TRUE(reader.Done()) << c.answer << " cut at " << cut << "," << cut2;
        ASSERT_EQ(taken, c.answer.size()) << c.answer << " cut at " << cut << "," << cut2;
      }
    }
  }
}

TEST(Pop3Reader, MessageLinesWhoseStatusAlreadyPassed) {
  const std::string lines = "Subject: s\r\n\r\nbody\r\n..x\r\n.\r\n";
  for (size_t cut = 0; cut <= lines.size(); ++cut) {
    Pop3Reader reader;
    reader.ExpectLines();
    size_t taken = reader.Feed(std::string_view(lines).substr(0, cut));
    if (!reader.Done()) taken += reader.Feed(std::string_view(lines).substr(cut));
    EXPECT_TRUE(reader.Done());
    EXPECT_EQ(taken, lines.size()) << cut;
  }
  Pop3Reader unfinished;
  unfinished.ExpectLines();
  // All 8 bytes are taken, the last CR included, but the end mark still lacks its line feed.
  EXPECT_EQ(unfinished.Feed("body\r\n.\r"), 8u);
  EXPECT_FALSE(unfinished.Done());
}

}  // namespace
