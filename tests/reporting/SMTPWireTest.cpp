// The DATA text and the address checks without sockets; the block writer on a loopback
// connection; the dialogue against scripted servers.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/Net.h"
#include "reporting/modSMTPWire.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

using namespace modSMTPWire;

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
  for (const char* good : {"a@b.c", "first.last+tag@mail.example.org", "o'neil@example.ie", "x_y@host", "a@b-c.d"})
    EXPECT_TRUE(IsPlainAddress(good)) << good;
  for (const char* bad : {"", "@b.c", "a@", "a b@c.d", "a@b c.d", "<a@b.c>", "a@b.c>", "a@b.c\r\nRCPT TO:x@y",
                          "a\x01@b.c", "a..b@c.d", ".a@c.d", "a@b..c", "a@b.c.",
                          "a@b@c.d", "a(b)@c.d", "\"q\"@c.d", "a@-b.c", "a@b-.c", "a@b.-c", "a@b.c-"})
    EXPECT_FALSE(IsPlainAddress(bad)) << bad;
  EXPECT_FALSE(IsPlainAddress(std::string_view("a\0b@c.d", 7)));
  EXPECT_EQ(HeaderValue("a\r\nb\nc\rd"), "abcd");
}

// Which forward-to addresses can be sent to, and as what. Internationalised domains go in their
// ASCII form; those that IDNA 2008 disallows but the transitional mapping admits (symbols) are
// taken, as registrars took them, while a name both admit keeps its current form (faß.de is
// not fass.de) and a joiner out of place is refused.
TEST(SMTPWire, SendableAddresses) {
  const struct {
    const char* given;
    const char* sent;  // "": refused
  } cases[] = {
      {"me@example.com", "me@example.com"},
      {"first.last+tag@Mail.Example.org", "first.last+tag@Mail.Example.org"},
      {"me@b\xC3\xBC" "cher.example", "me@xn--bcher-kva.example"},
      {"me@B\xC3\xBC" "cher.example", "me@xn--bcher-kva.example"},
      {"me@\xE2\x98\x83.example", "me@xn--n3h.example"},          // a snowman
      {"me@\xF0\x9F\x98\x80.example", "me@xn--e28h.example"},    // an emoji
      {"me@fa\xC3\x9F.de", "me@xn--fa-hia.de"},                   // sharp s
      {"me@\xCF\x82.example", "me@xn--3xa.example"},               // final sigma
      {"me@\xE2\x92\x88.example", ""},                            // a digit with a full stop
      {"me@a\xE2\x80\x8D" "b.example", ""},                       // a zero-width joiner
      {"me@\xFF.example", ""},                                    // not UTF-8
      {"m\xC3\xA9@example.com", ""},                               // local part not ASCII
      {"me @example.com", ""},
      {" me@example.com", ""},
      {"\"me\"@example.com", ""},
      {"<me@example.com>", ""},
      {"Me <me@example.com>", ""},
      {"me@example.com.", ""},
      {"me.@example.com", ""},
      {"me@example..com", ""},
      {"me@example.com,you@example.com", ""},
      {"me@[192.0.2.1]", ""},
      {"me@", ""},
      {"@example.com", ""},
      {"me", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SendableAddress(c.given), c.sent) << c.given;
}

using testnet::Link;

TEST(SMTPWire, AStopRequestEndsABlockedWrite) {
  Link link;
  ASSERT_TRUE(link.server && link.client.IsConnected());
  // The server reads nothing: the write blocks once the socket buffers are full. The stop
  // comes once they are, so that it has to end a wait for room.
  StopSignal writeStop;
  std::thread writeStopper([&] {
    EXPECT_TRUE(testsupport::Eventually([&] {
      pollfd room{link.client.Handle(), POLLOUT, 0};
      return ::poll(&room, 1, 0) == 0;
    })) << "the write never filled the buffers";
    writeStop.Request();
  });
  const std::string message(64 << 20, 'y');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteBlocks(link.client, {message}, testsupport::kPatienceMs, &writeStop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kPatience / 3);
  writeStopper.join();
}

// One dialogue per reply to RCPT: a reply is taken by the code all its lines share, and only
// a 5xx shared by every line refuses the message for good. What is not a yes never gets to
// DATA; after the refusal the connection takes RSET and the next message.
TEST(SMTPWire, TheDialogueJudgesAMultiLineReplyByItsSharedCode) {
  TestEnv env;
  const struct {
    const char* reply;
    bool accepted;
    bool refusedForGood;
  } cases[] = {
      {"250-first\r\n250 second\r\n", true, false},
      {"250-ok so far\r\n550 5.1.1 no such user\r\n", false, false},
      {"550-5.1.1 no\r\n250 ok\r\n", false, false},
      {"250-a\r\n550-b\r\n250 c\r\n", false, false},
      {"550-5.1.1 no such\r\n550 5.1.1 user\r\n", false, true},
      {"451-4.7.1 greylisted\r\n451 4.7.1 come back later\r\n", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string json;  // the reply as a JSON string
    for (const char ch : std::string_view(c.reply))
      json += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    smtptest::ScriptedServer server(env.Root() / ("peer" + std::to_string(++n)), R"({"RCPT#1": ")" + json + R"("})");
    ASSERT_TRUE(server.peer.Ready());
    Dialogue dialogue;
    ASSERT_TRUE(dialogue.Open("127.0.0.1", server.peer.Port(), false, "test"));
    EXPECT_EQ(dialogue.Send("me@example.org", {"you@example.org"}, "", "body"), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(dialogue.Failed().kind, Failure::kWrongReply);
      EXPECT_EQ(dialogue.Failed().stage, Stage::kRcpt);
      EXPECT_EQ(dialogue.RefusedForGood(), c.refusedForGood);
      dialogue.Reset();
      EXPECT_EQ(dialogue.Reply(), c.reply);  // still the refusal's
      EXPECT_TRUE(dialogue.Send("me@example.org", {"you@example.org"}, "", "again"));
    }
    EXPECT_TRUE(dialogue.Quit());
    ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
    const std::string received = server.Received();
    EXPECT_EQ(received.find("body\r\n.\r\n") != std::string::npos, c.accepted) << received;
    EXPECT_EQ(received.find("RSET\r\n") != std::string::npos, !c.accepted) << received;
  }
}

// A stop that comes while the reply to a message's end is awaited leaves that reply the
// stop's grace (the server may be taking the message): a reply within it counts, none leaves
// the end unanswered. Of two requests the one that ends the wait soonest counts.
TEST(SMTPWire, AStopLeavesTheReplyToAMessagesEndItsGrace) {
  TestEnv env;
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    const char* end;
    std::vector<milliseconds> graces;
    bool sent;
  } cases[] = {
      {"a reply within the grace", R"({"after": 1, "reply": "250 ok\r\n"})", {testsupport::kPatience}, true},
      {"no reply", "null", {milliseconds(300)}, false},
      {"a shorter grace after a long one", "null", {testsupport::kPatience, milliseconds(300)}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtptest::ScriptedServer server(env.Root() / ("end" + std::to_string(++n)), std::string(R"({"END": )") + c.end + "}");
    ASSERT_TRUE(server.peer.Ready());
    Dialogue dialogue;
    dialogue.SetWaits(Timeouts::All(testsupport::kPatienceMs));
    ASSERT_TRUE(dialogue.Open("127.0.0.1", server.peer.Port(), false, "test"));
    std::thread stopper([&] {
      EXPECT_TRUE(server.WaitForReceived("\r\n.\r\n")) << "the message's end never went";
      for (const milliseconds grace : c.graces) dialogue.RequestStop(grace);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialogue.Send("me@example.org", {"you@example.org"}, "", "body"), c.sent);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kPatience / 3);
    EXPECT_EQ(dialogue.EndUnanswered(), !c.sent);
  }
}

}  // namespace
