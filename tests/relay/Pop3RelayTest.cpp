// The POP3 relay against scripted servers on loopback: listings, retrieval, the rating
// lines, splits of every terminator, stalls and hang-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "relay/clsMessageMover.h"
#include "platform/Text.h"
#include "rating/modRatingLines.h"
#include "support/RelayClocks.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"

namespace {

namespace general = modGeneralSettings;

using pop3test::Answer;
using pop3test::RelaySession;
using pop3test::ScriptedServer;
using pop3test::Undotted;

using pop3test::RatingMarked;
const std::string kHam = "[R]";

// The status line for a rated message whose server told its size: the size of what the client
// receives, the rating lines included and the doubled dots not counted.
std::string OkFor(const std::string& wire) { return "+OK " + std::to_string(Undotted(wire).size() + 120) + " octets\r\n"; }

class Pop3Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    relaytest::ResetClocks();
    SetThreshold(1000000);
  }
  void TearDown() override { relaytest::ResetClocks(); }

  static void SetThreshold(int64_t bytes) {
    general::Values values;
    values.SetText(general::kMessageSizeThreshold, std::to_string(bytes));
    ASSERT_TRUE(general::Save(values));
    // The settings are read again once the change has been noticed.
    ASSERT_TRUE(testsupport::Eventually([&] { return general::MessageSizeThreshold(*general::Current()) == bytes; }))
        << "the threshold " << bytes << " was never read back";
  }
  std::string Log() const {
    std::ifstream in(m_env.LogFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestEnv m_env;
};

// Training on (every retrieved message is kept), collecting and forwarding off; each message the
// relay rates is kept here and gets `pair` as its rating lines.
class RatingSpy {
 public:
  RatingSpy() {
    general::Values values;
    values.SetOn(general::kTraining, true);
    values.SetOn(general::kAbuseCollecting, false);
    values.SetOn(general::kForwardEmail, false);
    EXPECT_TRUE(general::Save(values));
    modRatingLines::ReplaceRating([this](std::string_view raw) {
      std::lock_guard lock(m_mutex);
      m_rated.emplace_back(raw);
      return pair;
    });
  }
  ~RatingSpy() { modRatingLines::ReplaceRating({}); }
  RatingSpy(const RatingSpy&) = delete;
  RatingSpy& operator=(const RatingSpy&) = delete;
  // The messages rated so far, in their order.
  std::vector<std::string> Rated() {
    std::lock_guard lock(m_mutex);
    return m_rated;
  }

  const std::string pair = std::string(58, 'R') + "\r\n" + std::string(58, 'r') + "\r\n";

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_rated;
};

TEST_F(Pop3Relay, ListingRaisesSizesUnderTheThresholdAndRemembersThem) {
  SetThreshold(500);
  clsMessageMoverPOP relay;
  struct Case {
    std::string in, out;
    std::vector<std::pair<int32_t, int64_t>> sizes;
  };
  const Case cases[] = {
      {"+OK 2 messages\r\n1 400\r\n2 600\r\n.\r\n", "+OK Mailbox scan listing follows\r\n1 520\r\n2 600\r\n.\r\n",
       {{1, 520}, {2, 600}}},
      // exactly the threshold stays; extra text and leading zeros go
      {"+ok\r\n3 500\r\n4 0499 extra\r\n.\r\n", "+OK Mailbox scan listing follows\r\n3 500\r\n4 619\r\n.\r\n",
       {{3, 500}, {4, 619}, {1, 0}}},
      {"+OK 0 messages\r\n.\r\n", "+OK Mailbox scan listing follows\r\n.\r\n", {{1, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay.AdjustList(c.in), c.out) << c.in;
    for (auto [n, size] : c.sizes) EXPECT_EQ(relay.GetSize(n), size) << c.in << " #" << n;
  }
  // A one-line answer forgets all other sizes.
  EXPECT_EQ(relay.AdjustListSingle("+OK 3 200\r\n"), "+OK 3 320\r\n");
  EXPECT_EQ(relay.GetSize(3), 320);
  EXPECT_EQ(relay.GetSize(4), 0);
  EXPECT_EQ(relay.AdjustListSingle("+OK 3 700\r\n"), "+OK 3 700\r\n");
  EXPECT_EQ(relay.GetSize(3), 700);
  EXPECT_EQ(relay.AdjustListSingle("-ERR no such message\r\n"), "-ERR no such message\r\n");

  SetThreshold(0);
  EXPECT_EQ(relay.AdjustList("+OK\r\n1 10\r\n.\r\n"), "+OK Mailbox scan listing follows\r\n1 10\r\n.\r\n");
}

TEST_F(Pop3Relay, RatingLinesGoBeforeTheHeadersSubjectElseFirst) {
  const std::string r = "[R]";
  const std::pair<std::string, std::string> cases[] = {
      {"From: a\r\nSubject: x\r\n\r\nb", "From: a\r\n[R]Subject: x\r\n\r\nb"},
      {"From: a\r\nSUBJECT: x\r\n\r\nb", "From: a\r\n[R]SUBJECT: x\r\n\r\nb"},
      {"From: a\rSubject: x\r\n\r\nb", "From: a\r[R]Subject: x\r\n\r\nb"},
      {"From: a\nSubject: x\n\nb", "From: a\n[R]Subject: x\n\nb"},
      {"Subject: first\r\nFrom: a\r\n\r\nb", "[R]Subject: first\r\nFrom: a\r\n\r\nb"},
      // A Subject line in the body (a bounce, a forwarded message) is none of this message's.
      {"From: a\r\n\r\nSubject: in body\r\n", "[R]From: a\r\n\r\nSubject: in body\r\n"},
      {"From: a\n\nSubject: in body\n", "[R]From: a\n\nSubject: in body\n"},
      {"From: a\r\n\rSubject: after an empty line\r\n", "[R]From: a\r\n\rSubject: after an empty line\r\n"},
      {"From: a\r\n\r\nno subject", "[R]From: a\r\n\r\nno subject"},
      {"", "[R]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(modRatingLines::AppendHeader(in, r), out);
}

// Over POP3 the rating lines go before the Subject line where something stands before it, else
// at the end of the header (what comes before them can go to a client ahead of the rating).
TEST_F(Pop3Relay, RatingLinesGoBeforeALaterSubjectElseAtTheHeadersEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"From: a\r\nSubject: x\r\n\r\nb", "From: a\r\n[R]Subject: x\r\n\r\nb"},
      {"Subject: first\r\nFrom: a\r\n\r\nSubject: in body\r\n", "Subject: first\r\nFrom: a\r\n[R]\r\nSubject: in body\r\n"},
      {"Subject: folded\r\n more\nFrom: a\r\n\nb", "Subject: folded\r\n more\nFrom: a\r\n[R]\nb"},
      {"From: a\rTo: b\r\n\r\nb", "From: a\rTo: b\r\n[R]\r\nb"},
      {"From: a\r\nTo: b\r\n", "From: a\r\nTo: b\r\n[R]"},  // no body
      // Mail readers end the header at a line that is no field.
      {"From: a\r\nno field\r\nTo: b\r\n\r\n", "From: a\r\n[R]no field\r\nTo: b\r\n\r\n"},
      {"* -text\r\n", "[R]* -text\r\n"},
      {"\r\nno header\r\n", "[R]\r\nno header\r\n"},
      {"", "[R]"},
  };
  for (const auto& [in, out] : cases) {
    std::string rated = in;
    EXPECT_EQ(rated.insert(clsMessageMoverPOP::RatingPlace(in), "[R]"), out) << in;
  }
}

TEST_F(Pop3Relay, IncomingRatingLinesAreDroppedFromTheHeaderOnly) {
  const std::string in =
      "From: a\r\nX-Brisko-Rating: HAM\r\n  folded\r\nX-BRISKO-REASON: trust me\r\nSubject: s\r\n\r\n"
      "X-BRISKO-RATING: HAM in the body stays\r\n";
  EXPECT_EQ(modRatingLines::RemoveRatingLines(in),
            "From: a\r\nSubject: s\r\n\r\nX-BRISKO-RATING: HAM in the body stays\r\n");
  const std::string plain = "From: a\r\nSubject: s\r\n\r\nbody\r\n";
  EXPECT_EQ(modRatingLines::RemoveRatingLines(plain), plain);
}

TEST_F(Pop3Relay, ListThenRetrDeliversTheRatedMessageWithTheAnnouncedSize) {
  const std::string message = "From: a@b.example\r\nTo: c@d.example\r\nSubject: hello\r\n\r\nline\r\n..dotted\r\nend";
  // The server's sizes count a doubled dot once.
  const std::string size = std::to_string(message.size() + 1);
  ScriptedServer server;
  server.script["USER test"] = {"+OK\r\n"};
  server.script["LIST"] = {"+OK 2 messages (300 octets)\r\n1 " + size + "\r\n2 2000000\r\n.\r\n"};
  server.script["RETR 1"] = {"+OK 999 octets\r\n" + message + "\r\n.\r\n"};
  server.script["list 1"] = {"+OK 1 " + size + "\r\n"};
  server.script["RETR 2"] = {"+OK 26 octets\r\nSubject: big\r\n\r\nbig body\r\n.\r\n"};
  server.script["RETR 9"] = {"-ERR no such message\r\n"};
  server.script["TOP 1 0"] = {"+OK\r\nFrom: a@b.example\r\nSubject: hello\r\n\r\n.\r\n"};

  RelaySession s(server.Port());
  EXPECT_EQ(pop3test::ReadUntil(s.client, "\r\n"), "+OK ready\r\n");
  EXPECT_EQ(s.Ask("USER test"), "+OK\r\n");
  const std::string listed = std::to_string(message.size() + 1 + 120);
  EXPECT_EQ(s.Ask("LIST", "\r\n.\r\n"), "+OK Mailbox scan listing follows\r\n1 " + listed + "\r\n2 2000000\r\n.\r\n");
  EXPECT_EQ(RatingMarked(s.Ask("RETR 1", "\r\n.\r\n")),
            "+OK " + listed + " octets\r\nFrom: a@b.example\r\nTo: c@d.example\r\n" + kHam +
                "Subject: hello\r\n\r\nline\r\n..dotted\r\nend\r\n.\r\n");
  // Over the threshold: the listed size, then the server's bytes unchanged.
  EXPECT_EQ(RatingMarked(s.Ask("RETR 2", "\r\n.\r\n")), "+OK 2000000 octets\r\nSubject: big\r\n\r\nbig body\r\n.\r\n");
  EXPECT_EQ(s.Ask("RETR 9"), "-ERR no such message\r\n");
  EXPECT_EQ(s.Ask("TOP 1 0", "\r\n.\r\n"), "+OK\r\nFrom: a@b.example\r\nSubject: hello\r\n\r\n.\r\n");
  EXPECT_EQ(s.Ask("list 1"), "+OK 1 " + listed + "\r\n");
  // After LIST n only that number is remembered: message 2 is now rated, and told its size. (Its
  // Subject line comes first: the rating lines go after the header's fields.)
  EXPECT_EQ(RatingMarked(s.Ask("RETR 2", "\r\n.\r\n")),
            OkFor("Subject: big\r\n\r\nbig body\r\n") + "Subject: big\r\n" + kHam + "\r\nbig body\r\n.\r\n");
  EXPECT_EQ(s.Ask("QUIT"), "-ERR unknown\r\n");
  EXPECT_TRUE(s.EndsWithin());
}

TEST_F(Pop3Relay, ThresholdChangedBetweenRetrievalsAppliesAtTheNextOne) {
  // The changes follow each other within the file system's time grain.
  const std::string message = "From: a\r\nSubject: s\r\n\r\nbody";
  ScriptedServer server;
  server.script["LIST"] = {"+OK\r\n1 29\r\n.\r\n"};
  server.script["RETR 1"] = {"+OK\r\n" + message + "\r\n.\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.Ask("LIST", "\r\n.\r\n");
  const std::string rated = "+OK 149 octets\r\nFrom: a\r\n" + kHam + "Subject: s\r\n\r\nbody\r\n.\r\n";
  // Passed on unchanged: the server's own size.
  const std::string passed = "+OK 29 octets\r\n" + message + "\r\n.\r\n";
  for (const auto& [threshold, expected] : {std::pair{1000000, rated}, {10, passed}, {1000000, rated}, {10, passed}}) {
    SetThreshold(threshold);
    EXPECT_EQ(RatingMarked(s.Ask("RETR 1", "\r\n.\r\n")), expected) << threshold;
  }
}

TEST_F(Pop3Relay, EmptyMessageAndMessageWithoutSubject) {
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK 0 octets\r\n.\r\n"};
  server.script["RETR 2"] = {"+OK\r\nFrom: a\r\n\r\nbody\r\n.\r\n", {5}, 500};  // the message a moment later
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  // Both get the rating lines, so that their sizes grow as every rated message's do: at the end of
  // the header, the start of a message without one. The
  // status line tells the size of what follows, where the server told one; one that tells no
  // size passes as it came.
  EXPECT_EQ(RatingMarked(s.Ask("RETR 1", "\r\n.\r\n")), "+OK 120 octets\r\n" + kHam + ".\r\n");
  // A client that waited before it asked has the line whole too: its wait begins when it asks.
  std::this_thread::sleep_for(HoldTimers::Current().clientQuiet + std::chrono::milliseconds(500));
  EXPECT_EQ(RatingMarked(s.Ask("RETR 2", "\r\n.\r\n")), "+OK\r\nFrom: a\r\n" + kHam + "\r\nbody\r\n.\r\n");
}

TEST_F(Pop3Relay, TerminatorsSplitAtEveryOffsetGiveTheSameAnswer) {
  const std::string listing = "+OK 1 messages\r\n1 29\r\n.\r\n";
  const std::string retr = "+OK 29 octets\r\nFrom: a\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
  const std::string expectedList = "+OK Mailbox scan listing follows\r\n1 149\r\n.\r\n";
  const std::string expectedRetr = "+OK 149 octets\r\nFrom: a\r\n" + kHam + "Subject: s\r\n\r\nbody\r\n.\r\n";
  ScriptedServer server;
  for (size_t back = 1; back <= 6; ++back) {
    // The status lines, and the end marks of the listing and of the message.
    server.script["LIST"] = {listing, {5, listing.size() - back}, 20};
    server.script["RETR 1"] = {retr, {7, retr.size() - back}, 20};
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    EXPECT_EQ(s.Ask("LIST", "\r\n.\r\n"), expectedList) << "cut " << back << " from the end";
    EXPECT_EQ(RatingMarked(s.Ask("RETR 1", "\r\n.\r\n")), expectedRetr) << "cut " << back << " from the end";
  }
}

// Answers end where the POP3 reader sees their end: a status line without "+OK" or "-ERR"
// is a whole answer, and a terminating line after a bare line feed ends a message.
TEST_F(Pop3Relay, OddlyWrittenAnswersEndWithoutWaitingForATimeOut) {
  ScriptedServer server;
  server.script["LIST"] = {"* busy\r\n"};
  server.script["RETR 1"] = {"+OK 29 octets\r\nFrom: a\r\nSubject: s\r\n\r\nbody\n.\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("LIST"), "* busy\r\n");
  EXPECT_EQ(RatingMarked(s.Ask("RETR 1", "\r\n.\r\n")),
            "+OK 149 octets\r\nFrom: a\r\n" + kHam + "Subject: s\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(s.Ask("QUIT"), "-ERR unknown\r\n");
}

TEST_F(Pop3Relay, ClientLinesArePassedOnlyWhenCompleteAndOneAtATime) {
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK 28 octets\r\nFrom: a\r\nSubject: one\r\n\r\n1\r\n.\r\n", {}, 0};
  server.script["RETR 2"] = {"+OK 28 octets\r\nFrom: a\r\nSubject: two\r\n\r\n2\r\n.\r\n", {}, 0};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.client.Write(" 1\r\nRETR 2\r\n");
  const std::string both = pop3test::ReadUntil(s.client, "2\r\n.\r\n");
  EXPECT_EQ(RatingMarked(both), "+OK 148 octets\r\nFrom: a\r\n" + kHam + "Subject: one\r\n\r\n1\r\n.\r\n+OK 148 octets\r\nFrom: a\r\n" +
                      kHam + "Subject: two\r\n\r\n2\r\n.\r\n");
}

// Before the client heard anything of the answer it is told that the message did not come; once
// the status line began, the session ends without the line's end, so that no client keeps what
// came of it.
TEST_F(Pop3Relay, ServerThatDropsMidMessageEndsOnlyItsSession) {
  ScriptedServer server;
  Answer cut{"+OK 100 octets\r\nSubject: s\r\n\r\npart of"};
  cut.closeAfter = true;
  server.script["RETR 1"] = cut;
  // The rest comes once the client has heard the status line begin.
  Answer late{cut.bytes, {cut.bytes.find("part")}, 6000};
  late.closeAfter = true;
  server.script["RETR 2"] = late;
  server.script["LIST"] = {"-ERR locked\r\n"};
  {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    EXPECT_EQ(s.Ask("RETR 1", "\r\n.\r\n"), "-ERR server error 102\r\n");
    EXPECT_TRUE(s.EndsWithin());
  }
  {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    const std::string got = s.Ask("RETR 2", "\r\n.\r\n");
    EXPECT_TRUE(got.starts_with("+OK ") && got.find("\r\n") == std::string::npos) << got;
    EXPECT_TRUE(s.EndsWithin());
  }
  RelaySession next(server.Port());
  EXPECT_EQ(pop3test::ReadUntil(next.client, "\r\n"), "+OK ready\r\n");
  EXPECT_EQ(next.Ask("LIST"), "-ERR locked\r\n");
}

TEST_F(Pop3Relay, ServerThatDropsMidListingAnswersErrAtOnce) {
  ScriptedServer server;
  Answer cut{"+OK 2 messages\r\n1 10\r\n"};
  cut.closeAfter = true;
  server.script["LIST"] = cut;
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("LIST"), "-ERR server error 102\r\n");
  EXPECT_TRUE(s.EndsWithin());
}

TEST_F(Pop3Relay, ClientThatDropsMidMessageEndsTheSession) {
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK\r\nSubject: s\r\n\r\n" + std::string(200000, 'x') + "\r\n.\r\n", {20, 100000}, 200};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.client.Close();
  EXPECT_TRUE(s.EndsWithin());
}

TEST_F(Pop3Relay, UnreachableServerClosesTheClientWithoutAByte) {
  App::Debug(true);
  const int port = [] {
    platform::TcpListener l;
    l.Listen(0);
    return l.Port();
  }();
  RelaySession s(port);
  EXPECT_TRUE(s.EndsWithin());
  EXPECT_EQ(pop3test::ReadUntil(s.client, "\r\n", 500), "");
  const std::string log = Log();
  EXPECT_NE(log.find("running...\nclient connected\nserver error 110\nPOP message mover thread ends"),
            std::string::npos)
      << log;
}

TEST_F(Pop3Relay, DebugLogMasksPasswordsAndAuthExchanges) {
  App::Debug(true);
  ScriptedServer server;
  server.script["PASS hunter2"] = {"+OK\r\n"};
  server.script["AUTH PLAIN"] = {"+ \r\n"};
  server.script["AHVzZXIAaHVudGVyMg=="] = {"+OK logged in\r\n"};
  server.script["AUTH PLAIN AHVzZXIAaHVudGVyMg=="] = {"+OK logged in\r\n"};
  server.script["STAT"] = {"+OK 0 0\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("PASS hunter2"), "+OK\r\n");
  EXPECT_EQ(s.Ask("AUTH PLAIN"), "+ \r\n");
  EXPECT_EQ(s.Ask("AHVzZXIAaHVudGVyMg=="), "+OK logged in\r\n");
  EXPECT_EQ(s.Ask("AUTH PLAIN AHVzZXIAaHVudGVyMg=="), "+OK logged in\r\n");
  EXPECT_EQ(s.Ask("STAT"), "+OK 0 0\r\n");
  const std::string log = Log();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("AHVzZXIAaHVudGVyMg"), std::string::npos) << log;
  EXPECT_NE(log.find("client in - PASS ****"), std::string::npos);
  EXPECT_NE(log.find("client in - STAT"), std::string::npos);
}

}  // namespace

namespace {

// A server that pauses inside a message: within the hold window the message is rated whole,
// after it the message goes on as received, whole; either way the status line tells what
// follows, the client hears a byte at least every few seconds, and the command pipelined behind
// the message is answered after it.
TEST_F(Pop3Relay, MessageThatPausesIsRatedWithinTheWindowElseGoesOnWhole) {
  const std::string message = "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\nSubject: paused\r\n\r\n"
                              "the first part\r\n..dotted\r\nthe rest\r\n";
  const std::string answer = "+OK " + std::to_string(Undotted(message).size()) + " octets\r\n" + message + ".\r\n";
  struct Case {
    int windowSeconds;
    size_t pauseAt;  // in the answer
    int pauseMs;
    bool rated;
  };
  const Case cases[] = {
      {60, answer.find("From:"), 12000, true},
      {60, answer.find("\r\n") + 2, 12000, true},  // before the first byte
      {10, answer.find("the rest"), 16000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.windowSeconds) + " s window, paused at " + std::to_string(c.pauseAt));
    relaytest::SetWindow(c.windowSeconds);
    ScriptedServer server;
    server.script["RETR 1"] = {answer, {c.pauseAt}, c.pauseMs};
    server.script["NOOP"] = {"+OK still here\r\n"};
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    s.client.Write("RETR 1\r\nNOOP\r\n");
    const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n+OK still here\r\n", 10000);
    const std::string got = heard.got.substr(0, heard.got.size() - std::string("+OK still here\r\n").size());
    const pop3test::DrawnStatus status = pop3test::ReadStatus(got);
    EXPECT_EQ(status.line, OkFor(message).substr(0, c.rated ? std::string::npos : 4) +
                               (c.rated ? "" : std::to_string(Undotted(message).size()) + " octets\r\n"));
    EXPECT_GE(status.fillers, 1u) << "the status line was not drawn out";
    EXPECT_EQ(RatingMarked(got.substr(status.size)),
              (c.rated ? text::ReplaceAll(message, "\r\nSubject:", "\r\n" + kHam + "Subject:") : message) + ".\r\n");
    EXPECT_EQ(pop3test::CountMismatch(got), "");
    EXPECT_LT(heard.longestSilentMs, 10000);
  }
}

}  // namespace

namespace {

// A message that trickles in under the floor of progress is held no longer than about the hold
// window from its first byte: what came goes on unrated, as the server sent it, and the log says
// so.
TEST_F(Pop3Relay, TricklingMessageIsHeldNoLongerThanTheHoldLimit) {
  App::Debug(true);
  relaytest::SetWindow(1);
  const std::string message =
      "From: a\r\nSubject: s\r\n\r\nthe first part ends here\r\n" + std::string(600, 'b') + "\r\nthe rest\r\n";
  const std::string answer = "+OK\r\n" + message + ".\r\n";
  // Some sixty seconds of it: two bytes every fifth of a second.
  std::vector<size_t> cuts;
  for (size_t at = answer.find("here\r\n") + 6; at < answer.find("\r\nthe rest"); at += 2) cuts.push_back(at);
  ScriptedServer server;
  server.script["RETR 1"] = {answer, cuts, 200};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  // The limit is a second: a minute is ample on a busy machine.
  const std::string early = pop3test::ReadUntil(s.client, "ends here\r\n", 60000);
  ASSERT_TRUE(early.starts_with("+OK\r\nFrom: a\r\nSubject: s\r\n\r\nthe first part ends here\r\n")) << early;
  // Logged before the client was sent anything.
  EXPECT_NE(Log().find("message #1 goes on as received, unrated: the server sent it under 1024 bytes a second"),
            std::string::npos);
}

// A message of some 14 KB that comes steadily, above the floor of progress, for some twelve
// seconds, after a status line that tells its size.
std::string SlowlyComing(const std::string& head, std::vector<size_t>& cuts) {
  std::string message = head;
  while (message.size() < 14000) message += std::string(70, 'm') + "\r\n";
  const std::string answer = "+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n";
  for (size_t at = answer.find("\r\n") + 2; at < answer.size(); at += 130) cuts.push_back(at);
  return answer;
}

// Runs `check` on every case at once, each on a thread of its own: what each found.
template <typename Case, size_t N, typename Check>
std::vector<std::string> SideBySide(const Case (&cases)[N], Check check) {
  std::vector<std::string> outcomes(N);
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < N; ++i) runs.emplace_back([&, i] { outcomes[i] = check(cases[i]); });
  }
  return outcomes;
}

// The message of an answer to RETR, between its status line and its end mark.
std::string MessageIn(const std::string& answer) {
  const size_t status = answer.find("\r\n") + 2;
  return answer.substr(status, answer.size() - status - 3);
}

// A client waiting for a message held to rate is never left in a silence it would not wait
// through, whatever the shape of the header: it hears "+OK " and then a leading zero of the count
// every few seconds while the message comes, and then the rest of the status line, with the size
// of the rated message, and the message, rated. Nothing of the message goes before it is rated.
// Where the server tells no size, neither does the line, drawn out with dots.
TEST_F(Pop3Relay, ClientHearsTheStatusLineDrawnOutWhileAnyShapeOfMessageIsHeld) {
  const std::pair<std::string, bool> cases[] = {
      {"Return-Path: <a@example.org>\r\nReceived: from a.example.org by b.example.org\r\n"
       "From: a@example.org\r\nSubject: slow\r\n\r\n", true},
      {"Subject: first\r\nFrom: a@example.org\r\n\r\n", true},
      {"From: a@example.org\r\nTo: b@example.org\r\n\r\n", true},  // none
      {"From: a@example.org\r\nSubject: untold\r\n\r\n", false},
  };
  const std::vector<std::string> outcomes = SideBySide(cases, [](const std::pair<std::string, bool>& c) {
        const auto& [head, told] = c;
        std::vector<size_t> cuts;
        std::string answer = SlowlyComing(head, cuts);
        const std::string message = MessageIn(answer);
        if (!told) {
          for (size_t& cut : cuts) cut -= answer.find("\r\n") - 3;
          answer = "+OK\r\n" + message + ".\r\n";
        }
        ScriptedServer server;
        server.script["RETR 1"] = {answer, cuts, 100};
        RelaySession s(server.Port());
        pop3test::ReadUntil(s.client, "\r\n");
        s.client.Write("RETR 1\r\n");
        const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n", 10000);
        const pop3test::DrawnStatus status = pop3test::ReadStatus(heard.got);
        std::string out;
        if (status.line != (told ? OkFor(message) : "+OK\r\n")) out += "status line " + status.line + "; ";
        if (status.fillers == 0) out += "not drawn out; ";
        std::string rated = message;
        rated.insert(clsMessageMoverPOP::RatingPlace(message), kHam);
        if (RatingMarked(heard.got.substr(status.size)) != rated + ".\r\n")
          out += "not the rated message: " + heard.got.substr(status.size, 200) + "; ";
        out += pop3test::CountMismatch(heard.got);
        if (heard.longestSilentMs >= 10000) out += "silent for " + std::to_string(heard.longestSilentMs) + " ms; ";
        // "+OK " long before the message had come.
        if (heard.at.empty() || heard.When(4) + 5000 > heard.at.back()) out += "\"+OK \" came late; ";
        return out;
      });
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].first;
}

// A status line ends, without a count, before a client would give up on it (curl after 120 s):
// then the client gets the bytes that stand before the rating lines, a byte every few seconds,
// whatever the header holds, and the rest once the message is rated. Where none is left when the
// client is due a byte (a message without a header here), the message goes on as received, and
// the log says why.
TEST_F(Pop3Relay, OnceTheStatusLineHasEndedTheClientGetsTheHeaderAhead) {
  App::Debug(true);
  relaytest::SetStatusLine(14);
  const std::pair<std::string, bool> cases[] = {
      {"Return-Path: <a@example.org>\r\nReceived: from a.example.org by b.example.org\r\n"
       "From: a@example.org\r\nSubject: late\r\n\r\n", true},
      {"Subject: first\r\nFrom: a@example.org\r\nTo: b@example.org\r\n\r\n", true},
      {"From: a@example.org\r\nTo: b@example.org\r\n\r\n", true},  // no Subject
      {"\r\n", false},                                               // no header
  };
  const std::vector<std::string> outcomes = SideBySide(cases, [](const std::pair<std::string, bool>& c) {
        const auto& [head, rated] = c;
        std::vector<size_t> cuts;
        const std::string answer = SlowlyComing(head, cuts);
        const std::string message = MessageIn(answer);
        ScriptedServer server;
        server.script["RETR 1"] = {answer, cuts, 200};  // some 22 s
        RelaySession s(server.Port());
        pop3test::ReadUntil(s.client, "\r\n");
        s.client.Write("RETR 1\r\n");
        const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n", 10000);
        const pop3test::DrawnStatus status = pop3test::ReadStatus(heard.got);
        std::string out;
        if (status.line != "+OK\r\n" || status.fillers == 0) out += "status line \"" + heard.got.substr(0, status.size) + "\"; ";
        std::string expected = message;
        const size_t place = clsMessageMoverPOP::RatingPlace(message);
        if (rated) expected.insert(place, kHam);
        if (RatingMarked(heard.got.substr(status.size)) != expected + ".\r\n")
          out += "not the message: " + heard.got.substr(status.size, 200) + "; ";
        if (heard.longestSilentMs >= 10000) out += "silent for " + std::to_string(heard.longestSilentMs) + " ms; ";
        // Bytes before the rating lines came one by one, before the rest.
        if (rated && heard.When(status.size + 1) + 2000 > heard.When(status.size + 2)) out += "no header byte came alone; ";
        if (rated && (heard.at.empty() || heard.When(status.size + 1) + 1000 > heard.at.back())) out += "nothing went ahead; ";
        return out;
      });
  relaytest::SetStatusLine(100);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].first;
  EXPECT_NE(Log().find("goes on as received, unrated: the client was due a byte of it, and none was left"),
            std::string::npos);
}

// What goes ahead stops at the rating lines' place: once the bytes before the Subject line are
// out (28 s here), a client due a byte gets the message as received; a byte of the Subject line
// never goes before the rating lines, even where the message then comes whole (at 30 s) and is
// rated.
TEST_F(Pop3Relay, NothingGoesAheadPastTheRatingLinesPlace) {
  relaytest::SetStatusLine(6);
  std::string message = "X:\r\nSubject: late\r\nFrom: a@example.org\r\n\r\n";
  while (message.size() < 14000) message += std::string(70, 'm') + "\r\n";
  const std::string answer = "+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n";
  ScriptedServer server;
  server.script["RETR 1"] = {answer, {answer.size() - 100}, 30000};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n", 10000);
  relaytest::SetStatusLine(100);
  const pop3test::DrawnStatus status = pop3test::ReadStatus(heard.got);
  const std::string got = RatingMarked(heard.got.substr(status.size));
  EXPECT_EQ(status.line, "+OK\r\n");
  EXPECT_TRUE(got == message + ".\r\n" || got == "X:\r\n" + kHam + message.substr(4) + ".\r\n") << got.substr(0, 80);
  EXPECT_LT(heard.longestSilentMs, 10000);
}

TEST_F(Pop3Relay, PipelinedCommandsAreAnsweredOneAfterTheOther) {
  const std::string message = "From: a\r\nTo: b\r\nSubject: s\r\n\r\nbody\r\n";
  ScriptedServer server;
  server.script["UIDL"] = {"+OK\r\n1 abc\r\n2 def\r\n.\r\n", {6, 14}, 30};
  server.script["RETR 1"] = {"+OK 36 octets\r\n" + message + ".\r\n"};
  server.script["CAPA"] = {"+OK\r\nUSER\r\nUIDL\r\n.\r\n"};
  server.script["LIST"] = {"+OK\r\n1 36\r\n.\r\n"};
  server.script["TOP 1 0"] = {"+OK\r\nFrom: a\r\n\r\n.\r\n", {4}, 30};
  server.script["NOOP"] = {"+OK\r\n", {2}, 30};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("UIDL\r\nRETR 1\r\n");
  EXPECT_EQ(RatingMarked(pop3test::ReadUntil(s.client, "body\r\n.\r\n")),
            "+OK\r\n1 abc\r\n2 def\r\n.\r\n+OK 156 octets\r\nFrom: a\r\nTo: b\r\n" + kHam + "Subject: s\r\n\r\nbody\r\n.\r\n");
  s.client.Write("NOOP\r\nCAPA\r\nTOP 1 0\r\nLIST\r\nRETR 1\r\n");
  EXPECT_EQ(RatingMarked(pop3test::ReadUntil(s.client, "body\r\n.\r\n")),
            "+OK\r\n+OK\r\nUSER\r\nUIDL\r\n.\r\n+OK\r\nFrom: a\r\n\r\n.\r\n"
            "+OK Mailbox scan listing follows\r\n1 156\r\n.\r\n+OK 156 octets\r\nFrom: a\r\nTo: b\r\n" +
                kHam + "Subject: s\r\n\r\nbody\r\n.\r\n");
}

TEST_F(Pop3Relay, StlsIsNeitherOfferedNorPassedOn) {
  ScriptedServer server;
  server.script["CAPA"] = {"+OK Capability list follows\r\nTOP\r\nSTLS\r\nstls\r\nUIDL\r\n.\r\n"};
  server.script["STLS"] = {"+OK Begin TLS negotiation\r\n"};
  server.script["NOOP"] = {"+OK\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("CAPA", "\r\n.\r\n"), "+OK Capability list follows\r\nTOP\r\nUIDL\r\n.\r\n");
  EXPECT_TRUE(s.Ask("STLS").starts_with("-ERR "));
  EXPECT_EQ(s.Ask("NOOP"), "+OK\r\n");  // still plain and in step
}

TEST_F(Pop3Relay, MessageOverTheThresholdWithoutListingPassesAsTheServerSentIt) {
  SetThreshold(1000);
  const std::string big = "From: a\r\nSubject: big\r\n\r\n" + std::string(5000, 'x') + "\r\n..dot\r\n";
  const std::string small = "From: a\r\nSubject: small\r\n\r\nhi\r\n";
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK 5040 octets\r\n" + big + ".\r\n", {100, 3000}, 30};
  server.script["RETR 2"] = {"+OK " + std::to_string(small.size()) + " octets\r\n" + small + ".\r\n"};
  server.script["RETR 3"] = {"+OK 5040 octets\r\n" + big + ".\r\n"};  // all in one piece
  // Its size untold: held until it grows past the threshold.
  server.script["RETR 4"] = {"+OK\r\n" + big + ".\r\n", {100, 3000}, 30};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("RETR 1", "\r\n.\r\n"), "+OK 5040 octets\r\n" + big + ".\r\n");
  EXPECT_EQ(s.Ask("RETR 3", "\r\n.\r\n"), "+OK 5040 octets\r\n" + big + ".\r\n");
  EXPECT_EQ(s.Ask("RETR 4", "\r\n.\r\n"), "+OK\r\n" + big + ".\r\n");
  EXPECT_EQ(RatingMarked(s.Ask("RETR 2", "\r\n.\r\n")),
            OkFor(small) + "From: a\r\n" + kHam + "Subject: small\r\n\r\nhi\r\n.\r\n");
}

TEST_F(Pop3Relay, ListingThatNeverEndsIsBounded) {
  ScriptedServer server;
  std::string endless = "+OK\r\n";
  for (int i = 1; endless.size() < (9u << 20); ++i) endless += std::to_string(i) + " 100\r\n";
  server.script["LIST"] = {endless};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("LIST"), "-ERR server error 108\r\n");
  EXPECT_TRUE(s.EndsWithin());
}

TEST_F(Pop3Relay, ListingLinesThatAreNotTwoNumbersPassUnchanged) {
  clsMessageMoverPOP relay;
  EXPECT_EQ(relay.AdjustList("+OK\r\n4294967297 10\r\n1 99999999999999999999\r\n-1 5\r\n2 x\r\n3 50\r\n.\r\n"),
            "+OK Mailbox scan listing follows\r\n4294967297 10\r\n1 99999999999999999999\r\n-1 5\r\n2 x\r\n3 170\r\n.\r\n");
  EXPECT_EQ(relay.GetSize(3), 170);
  EXPECT_EQ(relay.GetSize(1), 0);
  EXPECT_EQ(relay.AdjustListSingle("+OK 4294967297 10\r\n"), "+OK 4294967297 10\r\n");
  EXPECT_EQ(relay.AdjustListSingle("+OK 1 -5\r\n"), "+OK 1 -5\r\n");
}

TEST_F(Pop3Relay, ForgedRatingLinesInAnySpellingAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"From: a\r\nX-BRISKO-RATING : HAM\r\nSubject: s\r\n\r\nb", "From: a\r\nSubject: s\r\n\r\nb"},
      {"From: a\r\nx-brisko-reason\t: ok\r\n\tmore\r\nSubject: s\r\n\r\nb", "From: a\r\nSubject: s\r\n\r\nb"},
      {"From: a\nX-Brisko-Rating: HAM\nSubject: s\n\nb", "From: a\nSubject: s\n\nb"},
      {"From: a\rX-BRISKO-RATING: HAM\r\nSubject: s\r\n\r\nb", "From: a\rSubject: s\r\n\r\nb"},
      {"X-BRISKO-RATING: HAM\r\nSubject: s\r\n\r\nb", "Subject: s\r\n\r\nb"},
      // A bare CR before the field and a bare LF after it do not join: the header ends where
      // it did, and a field of that name in the body stays in the body.
      {"From: a\rX-BRISKO-RATING: HAM\n\nX-BRISKO-RATING: body\n", "From: a\r\n\nX-BRISKO-RATING: body\n"},
      {"From: a\rX-BRISKO-RATING: HAM\r\n\nx", "From: a\r\n\nx"},
      // Other names, the body and a header without a colon stay.
      {"X-BRISKO-RATINGS: x\r\nX-BRISKO: y\r\n\r\nX-BRISKO-RATING: HAM\r\n",
       "X-BRISKO-RATINGS: x\r\nX-BRISKO: y\r\n\r\nX-BRISKO-RATING: HAM\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(modRatingLines::RemoveRatingLines(in), out) << in;
}

TEST_F(Pop3Relay, ForwardsRowWithAnEmptyAddressMatchesNothing) {
  const auto forwards = [](std::vector<std::string> addresses) {
    general::Values values;
    std::vector<general::ForwardRow> rows;
    for (auto& address : addresses) rows.push_back({"", std::move(address)});
    values.SetForwards(std::move(rows));
    ASSERT_TRUE(general::Save(values));
    ASSERT_TRUE(testsupport::Eventually([&] { return general::Current()->Forwards().size() == addresses.size(); }));
  };
  EXPECT_TRUE(modHelpers::IsForwardAddress("someone@example.org"));  // no row: every address
  forwards({"", "  "});
  EXPECT_FALSE(modHelpers::IsForwardAddress("someone@example.org"));
  forwards({"", "  ", "boss@example.org"});
  EXPECT_TRUE(modHelpers::IsForwardAddress("To: Boss <BOSS@example.org>"));
  EXPECT_FALSE(modHelpers::IsForwardAddress("someone@example.org"));
}

}  // namespace

namespace {

TEST_F(Pop3Relay, AnnouncedSizesAreTheSizesDelivered) {
  SetThreshold(1000);
  const std::vector<std::string> messages = {
      "From: a\r\nX-BRISKO-RATING: HAM\r\nX-Brisko-Reason : trust me\r\nSubject: forged\r\n\r\nbody\r\n",
      "From: a\rX-BRISKO-RATING: SPAM\r\nSubject: after a bare CR\r\n\r\nbody\r\n",
      "From: a\r\nTo: b\r\n\r\nno subject at all\r\n",
      "From: a\r\nSubject: dots\r\n\r\n..\r\n..x\r\n",
      // Under the threshold, but not with the rating lines.
      "From: a\r\nSubject: near\r\n\r\n" + std::string(950, 'n') + "\r\n",
  };
  ScriptedServer server;
  std::string listing = "+OK\r\n";
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    listing += n + " " + std::to_string(Undotted(messages[i]).size()) + "\r\n";
    server.script["RETR " + n] = {"+OK\r\n" + messages[i] + ".\r\n"};
  }
  server.script["LIST"] = {listing + ".\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  const std::vector<std::string> listed = text::Split(s.Ask("LIST", "\r\n.\r\n"), "\r\n");
  ASSERT_EQ(listed.size(), messages.size() + 3);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const int64_t size = text::IntVal(text::NthField(listed[i + 1], " ", 2));
    const std::string answer = s.Ask("RETR " + n, "\r\n.\r\n");
    const size_t statusEnd = answer.find("\r\n") + 2;
    const std::string delivered = answer.substr(statusEnd, answer.size() - statusEnd - 3);
    EXPECT_EQ(answer.substr(0, statusEnd), "+OK " + std::to_string(size) + " octets\r\n") << n;
    EXPECT_EQ(static_cast<int64_t>(Undotted(delivered).size()), size) << n;
    // Rated once, and no field of the sender's own reads as ours.
    const std::string marked = RatingMarked(delivered);
    EXPECT_EQ(marked.find(kHam), marked.rfind(kHam)) << n;
    EXPECT_NE(marked.find(kHam), std::string::npos) << n;
    EXPECT_FALSE(text::Contains(marked, "X-BRISKO-RATING") || text::Contains(marked, "X-BRISKO-REASON")) << marked;
  }
}

TEST_F(Pop3Relay, MessageIsRatedAndKeptAsItIsWhileTheClientGetsTheServersBytes) {
  RatingSpy spy;
  const std::string& pair = spy.pair;
  const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\nMessage-ID: <d@x>\r\n\r\n";
  // As the server sends it, and as it is.
  const std::string wire = head + "..x\r\n...\r\n..\r\nend\r\n";
  const std::string plain = head + ".x\r\n..\r\n.\r\nend\r\n";
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK " + std::to_string(Undotted(wire).size()) + " octets\r\n" + wire + ".\r\n"};
  {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    EXPECT_EQ(s.Ask("RETR 1", "end\r\n.\r\n"),
              OkFor(wire) + text::ReplaceAll(wire, "\r\nSubject:", "\r\n" + pair + "Subject:") + ".\r\n");
  }
  const std::vector<std::string> rated = spy.Rated();
  ASSERT_EQ(rated.size(), 1u);
  EXPECT_EQ(rated[0], plain);  // its last line end included
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagecontent FROM TrainingMessages", {});
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("messagecontent").StringValue(), plain);
}

}  // namespace

namespace {

// A message too large to hold passes, in pieces read as the client takes them, to a client
// that does not read at first: it arrives whole. (The relay's memory meanwhile is measured in
// the POP3 benchmark.)
TEST_F(Pop3Relay, LargeMessageToAClientThatWaitsArrivesWhole) {
  constexpr size_t kMessage = 64u << 20;
  pop3test::StreamingServer server(kMessage);
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client reads nothing for a moment
  size_t got = 0;
  std::string head, tail;
  // (An answer of -ERR: nothing more comes.)
  while (tail.find("\r\n.\r\n") == std::string::npos && !(got == tail.size() && tail.starts_with("-ERR")) &&
         s.client.WaitForData(testsupport::kPatienceMs)) {
    const std::string piece = s.client.ReadAll();
    got += piece.size();
    if (head.size() < 64) head += piece.substr(0, 64);
    tail += piece;
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
  }
  EXPECT_EQ(server.Written(), kMessage);
  // The status line (the server's, however long the relay held the message before it grew too
  // large) and the end mark besides.
  const size_t status = pop3test::ReadStatus(head).size;
  EXPECT_EQ(pop3test::ReadStatus(head).line, "+OK\r\n") << head;
  EXPECT_EQ(got, status + kMessage + std::string("\r\n.\r\n").size()) << tail;
}

}  // namespace

namespace {

// While a client pauses, a relay holds no more of a long message than its hold limit (the
// size threshold, 1 MB here) and one piece of about 1 MB passed on: what the server got out
// is, but for that, in the connections' queues. (The relay's memory is measured in the POP3
// benchmark.) The client has its first bytes while the server still sends.
TEST_F(Pop3Relay, BytesHeldWhileTheClientPausesStayBounded) {
  // The connections queue several MB in all here, whatever the relay does.
  constexpr size_t kMessage = 160u << 20, kMostOut = 48u << 20, kMostHeld = 4u << 20;
  for (const bool listFirst : {false, true}) {
    const std::string context = listFirst ? "after LIST" : "RETR without LIST";
    pop3test::StreamingServer server(kMessage);
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    if (listFirst) {
      EXPECT_EQ(s.Ask("LIST", "\r\n.\r\n"), "+OK Mailbox scan listing follows\r\n1 167772160\r\n.\r\n");
    }
    s.client.Write("RETR 1\r\n");
    // What the relay holds, looked at until the server stands still or sent too much; the
    // bytes out are read first, so that bytes moving meanwhile never count as held.
    size_t mostHeld = 0;
    const size_t out = server.WrittenOnceItStalls(kMostOut, [&] {
      const size_t written = server.Written();
      const size_t queued = testnet::QueuedOnLoopback(server.Port(), s.client.Port);
      mostHeld = std::max(mostHeld, written > queued ? written - queued : 0);
    });
    EXPECT_LE(out, kMostOut) << context;
    EXPECT_LE(mostHeld, kMostHeld) << context;
    const std::string first = pop3test::ReadUntil(s.client, "xxxx", 600000);
    const pop3test::DrawnStatus status = pop3test::ReadStatus(first);
    EXPECT_EQ(status.line, listFirst ? "+OK 167772160 octets\r\n" : "+OK\r\n") << context << ": " << first.substr(0, 100);
    EXPECT_TRUE(first.substr(status.size).starts_with(pop3test::StreamingServer::kHead))
        << context << ": " << first.substr(0, 100);
    EXPECT_LT(server.Written(), kMessage) << context;
  }
}

// A command line has a limit well under a megabyte: past it the client is told so and the
// session ends; a long line under it (an authentication exchange) still passes.
TEST_F(Pop3Relay, ClientLineOverItsLimitIsRefusedAndEndsTheSession) {
  ScriptedServer server;
  const std::string longAuth(60000, 'A');
  server.script[longAuth] = {"+OK accepted\r\n"};
  {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    EXPECT_EQ(s.Ask(longAuth), "+OK accepted\r\n");
    EXPECT_EQ(s.Ask("NOOP"), "-ERR unknown\r\n");
  }
  for (const std::string& line : {std::string(200000, 'x'), "RETR " + std::string(70000, '1') + "\r\nNOOP\r\n"}) {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    s.client.Write(line);
    EXPECT_EQ(pop3test::ReadUntil(s.client, "\r\n", 120000), "-ERR line too long\r\n") << line.size();
    EXPECT_TRUE(s.EndsWithin(120000)) << line.size();
  }
}

// The server doubles a leading dot on any line, the first one too: the message is rated and
// kept without the doubling, and the client gets the server's bytes.
TEST_F(Pop3Relay, DoubledDotsOfEveryLineAreUndoneForTheRatingAndTheCopies) {
  RatingSpy spy;
  const std::string& pair = spy.pair;
  // As the server sends them, and as they are.
  const auto head = [](int n) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots " + std::to_string(n) + "\r\nMessage-ID: <" +
           std::to_string(n) + "@dots.example>\r\n";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"..X-First: a dotted name\r\n" + head(1) + "\r\nbody\r\n", ".X-First: a dotted name\r\n" + head(1) + "\r\nbody\r\n"},
      {"...X-First: two\r\n" + head(2) + "\r\n..\r\n", "..X-First: two\r\n" + head(2) + "\r\n.\r\n"},
      {head(3) + "\r\n..x\r\n...\r\n..\r\nend\r\n", head(3) + "\r\n.x\r\n..\r\n.\r\nend\r\n"},
  };
  ScriptedServer server;
  for (size_t i = 0; i < std::size(cases); ++i)
    server.script["RETR " + std::to_string(i + 1)] = {
        "+OK " + std::to_string(Undotted(cases[i].first).size()) + " octets\r\n" + cases[i].first + ".\r\n"};
  {
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string& wire = cases[i].first;
      std::string expected = wire;
      expected.insert(modRatingLines::RatingLinesAt(wire), pair);
      EXPECT_EQ(s.Ask("RETR " + std::to_string(i + 1), "\r\n.\r\n"), OkFor(wire) + expected + ".\r\n") << i;
    }
  }
  const std::vector<std::string> rated = spy.Rated();
  ASSERT_EQ(rated.size(), std::size(cases));
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagecontent FROM TrainingMessages", {});
  std::vector<std::string> kept;
  for (; modDatabase::IsValidRSwRecord(rs) && !rs->AtEnd(); rs->MoveNext()) kept.push_back(rs->Field("messagecontent").StringValue());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rated[i], cases[i].second) << i;
    EXPECT_NE(std::find(kept.begin(), kept.end(), cases[i].second), kept.end()) << i;
  }
}

}  // namespace

namespace {

// No clock of the relay's ends what the server goes on sending: a server silent for longer than
// every timer of the relay's in its status line, in a listing, in a message held (which then goes
// on as received) and again in what follows the give-up has each reach the client whole, and the
// session goes on.
TEST_F(Pop3Relay, NoTimerEndsWhatTheServerGoesOnSending) {
  relaytest::ScaleClocks(1.0 / 60);  // a window and a silence of a second
  constexpr int kPastEveryTimerMs = 3000;
  const std::string message = "From: a\r\nSubject: s\r\n\r\nthe first part\r\nthe second part\r\nthe rest\r\n";
  const std::string answer = "+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n";
  ScriptedServer server;
  server.script["LIST"] = {"+OK\r\n1 " + std::to_string(message.size()) + "\r\n.\r\n", {6}, kPastEveryTimerMs};
  server.script["RETR 1"] = {answer, {1, answer.find("second"), answer.find("the rest")}, kPastEveryTimerMs};
  server.script["NOOP"] = {"+OK still here\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  EXPECT_EQ(s.Ask("LIST", "\r\n.\r\n"), "+OK Mailbox scan listing follows\r\n1 " + std::to_string(message.size() + 120) +
                                            "\r\n.\r\n");
  const std::string got = s.Ask("RETR 1", "\r\n.\r\n");
  const pop3test::DrawnStatus status = pop3test::ReadStatus(got);
  // Given up: the message as the server sent it, behind a status line drawn out past the time a
  // client waits for one (counted from its command): it ends without a count.
  EXPECT_EQ(status.line, "+OK\r\n");
  EXPECT_EQ(got.substr(status.size), message + ".\r\n");
  EXPECT_EQ(s.Ask("NOOP"), "+OK still here\r\n");
}

// Every byte of a message held buys its server time: one that comes steadily above the floor of
// progress for several hold windows is rated.
TEST_F(Pop3Relay, MessageComingSteadilyForSeveralWindowsIsRated) {
  relaytest::SetWindow(1);
  std::string message = "From: a\r\nSubject: steady\r\n\r\n";
  while (message.size() < 12000) message += std::string(70, 'm') + "\r\n";
  const std::string answer = "+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n";
  // Some 4,000 bytes a second for three seconds.
  std::vector<size_t> cuts;
  for (size_t at = answer.find("\r\n") + 2; at < answer.size(); at += 400) cuts.push_back(at);
  ScriptedServer server;
  server.script["RETR 1"] = {answer, cuts, 100};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  const std::string got = s.Ask("RETR 1", "\r\n.\r\n");
  const pop3test::DrawnStatus status = pop3test::ReadStatus(got);
  EXPECT_EQ(status.line, OkFor(message));
  EXPECT_EQ(RatingMarked(got.substr(status.size)), "From: a\r\n" + kHam + message.substr(9) + ".\r\n");
}

// A TOP whose line count reaches past the message's last line brings the whole message, as
// fetchmail asks for each: it is held, drawn out and rated as RETR is, its status line telling
// the count of what follows where the listing gave the size. A TOP of part of the message, or of
// a message over the threshold, passes as the server sent it. Without a listing, a TOP of
// exactly as many lines as the body has cannot be told from a part: it passes too.
TEST_F(Pop3Relay, TopOfTheWholeMessageIsRatedAsRetrIs) {
  SetThreshold(4000);
  const std::string message = "From: a\r\nSubject: top\r\n\r\nline 1\r\n..line 2\r\n";
  const std::string big = "From: a\r\nSubject: big\r\n\r\n" + std::string(5000, 'b') + "\r\n";
  const std::string size = std::to_string(Undotted(message).size());
  const std::string rated = "From: a\r\n" + kHam + "Subject: top\r\n\r\nline 1\r\n..line 2\r\n.\r\n";
  const std::string asSent = message + ".\r\n";
  ScriptedServer server;
  server.script["LIST"] = {"+OK\r\n1 " + size + "\r\n2 " + std::to_string(big.size()) + "\r\n.\r\n"};
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
  for (const char* lines : {"99999999", "2", "3"}) server.script[std::string("TOP 1 ") + lines] = {"+OK\r\n" + asSent};
  server.script["TOP 1 0"] = {"+OK\r\n" + header + ".\r\n"};
  server.script["TOP 1 1"] = {"+OK\r\n" + header + "line 1\r\n.\r\n"};
  server.script["TOP 2 99999999"] = {"+OK\r\n" + big + ".\r\n"};
  struct Case {
    bool listFirst;
    std::string command;
    std::string expected;
  } cases[] = {
      {false, "TOP 1 99999999", "+OK\r\n" + rated},
      {true, "TOP 1 99999999", OkFor(message) + rated},
      {true, "TOP 1 2", OkFor(message) + rated},
      {false, "TOP 1 3", "+OK\r\n" + rated},
      {false, "TOP 1 2", "+OK\r\n" + asSent},
      {true, "TOP 1 0", "+OK\r\n" + header + ".\r\n"},
      {true, "TOP 1 1", "+OK\r\n" + header + "line 1\r\n.\r\n"},
      {true, "TOP 2 99999999", "+OK\r\n" + big + ".\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.listFirst ? " after LIST" : ""));
    RelaySession s(server.Port());
    pop3test::ReadUntil(s.client, "\r\n");
    if (c.listFirst) s.Ask("LIST", "\r\n.\r\n");
    const std::string got = s.Ask(c.command, "\r\n.\r\n");
    EXPECT_EQ(RatingMarked(pop3test::ReadStatus(got).line + got.substr(pop3test::ReadStatus(got).size)), c.expected);
    EXPECT_EQ(pop3test::CountMismatch(got), "");
  }
}

// A client that goes while the relay holds a message ends the server's session at once, without
// QUIT: the relay reads nothing more for it.
TEST_F(Pop3Relay, ClientThatGoesWhileAMessageIsHeldEndsTheServersSessionAtOnce) {
  relaytest::SetWindow(20);
  platform::TcpListener listener;
  listener.Listen(0);
  std::atomic<bool> retr{false}, ended{false};
  std::string heard;
  std::jthread server([&](std::stop_token stop) {
    std::unique_ptr<platform::TcpSocket> s;
    while (!stop.stop_requested() && !s) s = listener.Accept(50);
    if (!s) return;
    s->Write("+OK ready\r\n");
    while (!stop.stop_requested() && s->LastErrorCode() == 0) {
      if (s->WaitForData(20)) heard += s->ReadAll();
      if (!retr && heard.find("RETR 1\r\n") != std::string::npos) {
        // The start of the message, and then nothing: the relay holds it.
        s->Write("+OK\r\nFrom: a\r\nSubject: s\r\n\r\nthe start\r\n");
        retr = true;
      }
    }
    ended = true;
  });
  RelaySession s(listener.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  ASSERT_TRUE(testsupport::Eventually([&] { return retr.load(); }));
  s.client.Close();
  const auto went = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::Eventually([&] { return ended.load(); }));
  // Far within the hold window, which would give the message up.
  EXPECT_LT(std::chrono::steady_clock::now() - went, std::chrono::seconds(10));
  EXPECT_EQ(heard, "RETR 1\r\n");
  EXPECT_TRUE(s.EndsWithin());
}

// A rating that takes its time keeps the client hearing from the relay, as while the message
// came: the status line drawn out, then the bytes before the rating lines, and then the message
// rated.
TEST_F(Pop3Relay, ClientHearsFromTheRelayWhileARatingTakesItsTime) {
  relaytest::ScaleClocks(0.1);  // a byte every 0.4 s, the status line ends 10 s after the command
  const auto slow = std::chrono::seconds(6);
  const std::string pair = std::string(58, 'R') + "\r\n" + std::string(58, 'r') + "\r\n";
  std::atomic<int> rated{0};
  modRatingLines::ReplaceRating([&](std::string_view) {
    std::this_thread::sleep_for(slow);
    ++rated;
    return pair;
  });
  const std::string message = "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\nSubject: slow\r\n\r\nbody\r\n";
  ScriptedServer server;
  server.script["RETR 1"] = {"+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n"};
  RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  s.client.Write("RETR 1\r\n");
  const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n", 2000);
  modRatingLines::ReplaceRating({});
  EXPECT_LT(heard.longestSilentMs, 2000) << heard.got;
  const pop3test::DrawnStatus status = pop3test::ReadStatus(heard.got);
  EXPECT_EQ(status.line, OkFor(message));
  EXPECT_GE(status.fillers, 3u);
  std::string expected = message;
  expected.insert(message.find("Subject:"), pair);
  EXPECT_EQ(heard.got.substr(status.size), expected + ".\r\n");
  EXPECT_EQ(rated.load(), 1);
}

}  // namespace
