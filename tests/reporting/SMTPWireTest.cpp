// Reply framing, the DATA text and the address checks, without sockets.
#include <gtest/gtest.h>

#include "reporting/modSMTPWire.h"

namespace {

using namespace modSMTPWire;

TEST(SMTPWire, ReplyIsCompleteOnlyAtItsLastLineWhereverTheInputIsCut) {
  const std::string reply = "250-mx.example.org\r\n250-SIZE 100\r\n250 HELP\r\n";
  const std::string next = "354 go\r\n";
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    const std::string part = reply.substr(0, cut);
    EXPECT_EQ(CompleteReplyLength(part), cut == reply.size() ? reply.size() : 0u) << cut;
  }
  EXPECT_EQ(CompleteReplyLength(reply + next), reply.size());
  EXPECT_EQ(CompleteReplyLength("250\r\n"), 5u);     // no text after the code
  EXPECT_EQ(CompleteReplyLength("ok\n"), 3u);        // not a reply line: ends the reply
  EXPECT_EQ(CompleteReplyLength("220-a\n220 b\n"), 12u);
}

TEST(SMTPWire, DataTextIsStuffedAndEndsWithCrLf) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {".", "..\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n"},
      {"..x\r\n.y", "...x\r\n..y\r\n"},
      {"a\nb\rc\r\r\nd", "a\r\nb\r\nc\r\n\r\nd\r\n"},
      {"\n.\n", "\r\n..\r\n"},
      {"a.b\r\n x.", "a.b\r\n x.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataText(c.in), c.out) << c.in;
}

TEST(SMTPWire, PlainAddresses) {
  for (const char* good : {"a@b.c", "first.last+tag@mail.example.org", "o'neil@example.ie", "x_y@host"})
    EXPECT_TRUE(IsPlainAddress(good)) << good;
  for (const char* bad : {"", "@b.c", "a@", "a b@c.d", "a@b c.d", "<a@b.c>", "a@b.c>", "a@b.c\r\nRCPT TO:x@y",
                          "a\x01@b.c", "a..b@c.d", ".a@c.d", "a@b..c", "a@b.c.",
                          "a@b@c.d", "a(b)@c.d", "\"q\"@c.d"})
    EXPECT_FALSE(IsPlainAddress(bad)) << bad;
  EXPECT_FALSE(IsPlainAddress(std::string_view("a\0b@c.d", 7)));
  EXPECT_EQ(HeaderValue("a\r\nb\nc\rd"), "abcd");
}

}  // namespace
