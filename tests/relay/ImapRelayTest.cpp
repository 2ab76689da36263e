// The IMAP relay session against scripted servers: exact bytes, splits, NO/BAD answers,
// interleaved untagged data, stalls and the relay's own body request.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <malloc.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator tells its own count (their runtime has it; GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/RelayClocks.h"
#include "support/ImapPeers.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "platform/Folders.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/ImapFetch.h"
#include "relay/ImapPieces.h"
#include "relay/RatedLayout.h"
#include "relay/clsMessageMover.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/SlowLink.h"
#include "support/TestEnv.h"

namespace {

namespace general = modGeneralSettings;

using imaptest::Literal;
using imaptest::RatedBytes;
using imaptest::Message;
using imaptest::RelaySession;
using imaptest::ScriptedImapServer;

std::string TagOf(const std::string& line) { return line.substr(0, line.find(' ')); }
std::string CommandOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

// The 120 bytes of rating lines inserted before the Subject line of `received`, checked.
std::string RatingIn(const std::string& received, size_t at = std::string::npos) {
  size_t subject = at != std::string::npos ? at + 120 : received.find("Subject: ");
  if (subject == std::string::npos || subject < 120) return "";
  std::string rating = received.substr(subject - 120, 120);
  EXPECT_TRUE(rating.starts_with("X-BRISKO-RATING: ") || rating.starts_with("X-Undefined: ")) << rating;
  return rating;
}

std::string Rated(const std::string& message, const std::string& rating) {
  std::string out = message;
  out.insert(out.find("Subject: "), rating);
  return out;
}

std::vector<std::string> TraceLines(const RelaySession& s) {
  auto text = platform::ReadFile(s.TraceFile()).value_or("");
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// Indexes of the first trace line beginning with each text, in order; -1 when missing.
std::vector<int> Order(const std::vector<std::string>& lines, const std::vector<std::string>& starts) {
  std::vector<int> at;
  size_t from = 0;
  for (const auto& s : starts) {
    int found = -1;
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].starts_with(s)) {
        found = static_cast<int>(i);
        from = i + 1;
        break;
      }
    at.push_back(found);
  }
  return at;
}

// Whether a trace line begins with `start` now.
bool TraceShowsNow(const RelaySession& s, const std::string& start) { return Order(TraceLines(s), {start})[0] >= 0; }

// The trace is written while the relay waits, so a running session's last lines may come a
// moment after the answer that the client saw: wait for them. Once the session has ended its
// trace is whole: a line missing then never comes.
bool TraceShows(const RelaySession& s, const std::vector<std::string>& starts) {
  testsupport::Eventually([&] { return s.Ended() || Order(TraceLines(s), starts).back() >= 0; });
  return Order(TraceLines(s), starts).back() >= 0;
}

// The relay holds a message of an answer until the answer is in (it traces "first found" as it
// begins to hold): a message that should go on as it comes will not.
RelaySession::Hopeless Holds(const RelaySession& s) {
  return [&s] { return TraceShowsNow(s, "first found"); };
}

// Sets the size threshold and waits until the relays read it.
bool UseThreshold(int64_t bytes) {
  general::Values values;
  values.SetText(general::kMessageSizeThreshold, std::to_string(bytes));
  if (!general::Save(values)) return false;
  return testsupport::Eventually([&] { return general::MessageSizeThreshold(*general::Current()) == bytes; });
}

// Training on or off, collecting and forwarding off, and waits until the relays read it.
bool UseCopies(bool training) {
  general::Values values;
  values.SetOn(general::kTraining, training);
  values.SetOn(general::kAbuseCollecting, false);
  values.SetOn(general::kForwardEmail, false);
  if (!general::Save(values)) return false;
  return testsupport::Eventually([&] { return general::Current()->On(general::kTraining) == training; });
}

class ImapRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    relaytest::ResetClocks();
  }
  void TearDown() override { relaytest::ResetClocks(); }
  TestEnv env;
};

TEST_F(ImapRelay, WholeMessageFetchIsRatedAndEveryCountFollows) {
  const std::string m1 = Message(301), m2 = Message(302), m3 = Message(303, "");
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    if (CommandOf(line) == "UID FETCH 301 (UID RFC822.SIZE BODY.PEEK[])")
      return {"* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m1.size()) + " BODY[] ",
              Literal(m1).substr(0, 30), Literal(m1).substr(30) + ")\r\n", tag + " OK UID FETCH completed\r\n"};
    if (CommandOf(line) == "UID FETCH 301:303 BODY.PEEK[]")
      // UID not first, flags after the literal, a completion in other words.
      return {"* 1 FETCH (FLAGS (\\Seen) UID 301 BODY[] " + Literal(m1) + " FLAGS (\\Seen))\r\n* 2 FETCH (UID 302 BODY[] " +
              Literal(m2) + ")\r\n* 3 FETCH (UID 303 BODY[] " + Literal(m3) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  EXPECT_EQ(s.Greeting(), "* OK IMAP4rev1 ready\r\n");

  std::string got = s.Ask("A1", "UID FETCH 301 (UID RFC822.SIZE BODY.PEEK[])");
  const std::string rating = RatingIn(got);
  ASSERT_EQ(rating.size(), 120u) << got;
  const std::string rated = Rated(m1, rating);
  EXPECT_EQ(got, "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m1.size() + 120) + " BODY[] " + Literal(rated) +
                     ")\r\nA1 OK UID FETCH completed\r\n");

  got = s.Ask("A2", "UID FETCH 301:303 BODY.PEEK[]");
  EXPECT_EQ(got, "* 1 FETCH (FLAGS (\\Seen) UID 301 BODY[] " + Literal(Rated(m1, RatingIn(got))) +
                     " FLAGS (\\Seen))\r\n* 2 FETCH (UID 302 BODY[] " + Literal(Rated(m2, rating)) +
                     ")\r\n* 3 FETCH (UID 303 BODY[] " + Literal(Rated(m3, rating)) + ")\r\nA2 OK Fetch completed.\r\n");

  // Back in step: an ordinary command passes at once.
  EXPECT_EQ(s.Ask("A3", "NOOP"), "A3 OK done\r\n");

  auto lines = TraceLines(s);
  auto at = Order(lines, {"session running...", "client connected", "server connected", "Expecting FETCH!",
                          "client in - A1 UID FETCH", "GetFetchFromServer() completed!", "Examining 1 messages.",
                          "Rating header appended.", "server in - * 1 FETCH"});
  for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << "trace line " << i;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Rating header appended."), 4);
  struct stat st{};
  ASSERT_EQ(::stat(s.TraceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A header fetch asks the server for the start of each body along: each message is rated with
// it and handed on as soon as its response has come, before the server sends the next; the
// client gets the header it asked for, marked, and never the body's start, wherever it stands.
TEST_F(ImapRelay, HeaderFetchIsRatedWithTheBodysStartAskedAlongAndHandedOnAtOnce) {
  ASSERT_TRUE(UseCopies(true));
  const std::string m1 = Message(301, "First body line\r\n"), m2 = Message(302, "Second body\r\n");
  auto header = [](const std::string& m) { return m.substr(0, m.find("\r\n\r\n") + 4); };
  auto body = [](const std::string& m) { return m.substr(m.find("\r\n\r\n") + 4); };
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    if (CommandOf(line) == "UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8196>)")
      return {"* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m1.size()) + " BODY[HEADER] " + Literal(header(m1)) +
                  " BODY[TEXT]<0> " + Literal(body(m1)) + ")\r\n",
              "<hold>",
              // News between the messages; the body's start first in the list.
              "* 5 EXISTS\r\n* 2 FETCH (BODY[TEXT]<0> " + Literal(body(m2)) + " UID 302 RFC822.SIZE " +
                  std::to_string(m2.size()) + " BODY[HEADER] " + Literal(header(m2)) + ")\r\n" + tag +
                  " OK Fetch completed (0.001 + 0.000 secs).\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("H1 UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER])\r\n");
  const std::string first = s.ReadResponse(testsupport::kPatienceMs, Holds(s));
  const std::string rating = RatingIn(first);
  ASSERT_EQ(rating.size(), 120u) << first;
  EXPECT_EQ(first, "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m1.size() + 120) + " BODY[HEADER] " +
                       Literal(Rated(header(m1), rating)) + ")\r\n");
  server.Release();
  const std::string rest = s.ReadAnswer("H1");
  EXPECT_EQ(rest, "* 5 EXISTS\r\n* 2 FETCH (UID 302 RFC822.SIZE " + std::to_string(m2.size() + 120) + " BODY[HEADER] " +
                      Literal(Rated(header(m2), RatingIn(rest))) + ")\r\nH1 OK Fetch completed (0.001 + 0.000 secs).\r\n");
  EXPECT_EQ(s.Ask("H2", "NOOP"), "H2 OK done\r\n");
  for (const auto& line : server.Lines()) EXPECT_FALSE(line.starts_with("BRBODY")) << line;

  // The training copy holds the header followed by the body's start.
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagecontent FROM TrainingMessages ORDER BY messagenumber", {});
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("messagecontent").StringValue(), m1);
}

TEST_F(ImapRelay, CollectingSwitchChangedBetweenFetchesAppliesToTheNextAnswer) {
  auto training = [](int on) { ASSERT_TRUE(UseCopies(on != 0)); };
  const std::string m[3] = {Message(301, "one\r\n"), Message(302, "two\r\n"), Message(303, "three\r\n")};
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    for (int i = 0; i < 3; ++i)
      if (CommandOf(line) == "UID FETCH " + std::to_string(301 + i) + " BODY.PEEK[]")
        return {"* 1 FETCH (UID " + std::to_string(301 + i) + " BODY[] " + Literal(m[i]) + ")\r\n" + tag + " OK done\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  for (int i = 0; i < 3; ++i) {
    training(i == 1);
    EXPECT_NE(s.Ask("F" + std::to_string(i), "UID FETCH " + std::to_string(301 + i) + " BODY.PEEK[]"), "");
  }
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagecontent FROM TrainingMessages", {});
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("messagecontent").StringValue(), m[1]);
  rs->MoveNext();
  EXPECT_TRUE(rs->AtEnd());
}

TEST_F(ImapRelay, FetchesThatAreNotRatedPassByteIdentical) {
  const std::string m = Message(7);
  std::map<std::string, std::string> answers = {
      {"FETCH 1 BODY[]", "* 1 FETCH (BODY[] " + Literal(m) + ")\r\n"},
      {"UID FETCH 7 (BODY.PEEK[] FLAGS)", "* 1 FETCH (UID 7 BODY[] " + Literal(m) + " FLAGS (\\Seen))\r\n"},
      {"UID FETCH 7 BODY.PEEK[HEADER.FIELDS (FROM)]",
       "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (FROM)] " + Literal("From: a@example.org\r\n\r\n") + ")\r\n"},
      {"UID FETCH 1:* (FLAGS RFC822.SIZE)", "* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 1234)\r\n"},
      // A piece of a section the relay does not rate.
      {"UID FETCH 7 BODY.PEEK[TEXT]<720.100>", "* 1 FETCH (UID 7 BODY[TEXT]<720> " + Literal("x") + ")\r\n"},
  };
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    auto it = answers.find(CommandOf(line));
    return {(it == answers.end() ? "" : it->second) + TagOf(line) + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  int n = 0;
  for (const auto& [command, answer] : answers) {
    const std::string tag = "P" + std::to_string(++n);
    EXPECT_EQ(s.Ask(tag, command), answer + tag + " OK done\r\n") << command;
  }
}

TEST_F(ImapRelay, NoBadEmptyAndInterleavedAnswersLeaveTheSessionInStep) {
  const std::string m = Message(301);
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 9 BODY.PEEK[]") return {tag + " NO [NONEXISTENT] no such message\r\n"};
    if (cmd == "UID FETCH 10 BODY.PEEK[]") return {tag + " BAD Error in IMAP command\r\n"};
    if (cmd == "UID FETCH 99 BODY.PEEK[]") return {tag + " OK Fetch completed.\r\n"};
    if (cmd == "UID FETCH 301 BODY.PEEK[]")
      return {"* 4 EXISTS\r\n* 2 FETCH (FLAGS (\\Seen))\r\n", "* 1 FETCH (UID 301 BODY[] " + Literal(m),
              ")\r\n* 1 RECENT\r\n* 3 FETCH (UID 5 FLAGS (\\Deleted))\r\n", tag + " OK Fetch completed.\r\n"};
    return {tag + " OK NOOP completed\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Ask("B1", "UID FETCH 9 BODY.PEEK[]"), "B1 NO [NONEXISTENT] no such message\r\n");
  EXPECT_EQ(s.Ask("B2", "UID FETCH 10 BODY.PEEK[]"), "B2 BAD Error in IMAP command\r\n");
  EXPECT_EQ(s.Ask("B3", "UID FETCH 99 BODY.PEEK[]"), "B3 OK Fetch completed.\r\n");
  std::string got = s.Ask("B4", "UID FETCH 301 BODY.PEEK[]");
  EXPECT_EQ(got, "* 4 EXISTS\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 301 BODY[] " +
                     Literal(Rated(m, RatingIn(got))) +
                     ")\r\n* 1 RECENT\r\n* 3 FETCH (UID 5 FLAGS (\\Deleted))\r\nB4 OK Fetch completed.\r\n");
  EXPECT_EQ(s.Ask("B5", "NOOP"), "B5 OK NOOP completed\r\n");
  // None of it waited for a time-out (the relay's is a minute).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(TraceShowsNow(s, "session timeout"));

  // Pipelined: a rated fetch and a NOOP sent together, answered in order.
  s.client.Write("C1 UID FETCH 301 BODY.PEEK[]\r\nC2 NOOP\r\n");
  got = s.ReadAnswer("C2");
  EXPECT_TRUE(got.ends_with("C1 OK Fetch completed.\r\nC2 OK NOOP completed\r\n")) << got;
  EXPECT_NE(got.find(RatingIn(got)), std::string::npos);
}

TEST_F(ImapRelay, SplitsAtEveryOffsetGiveTheSameBytes) {
  const std::string m = Message(301, "Body line\r\n)\r\nA1 OK tricky\r\n");
  const std::string answerTail = ")\r\n";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    const std::string whole =
        "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m.size()) + " BODY[] " + Literal(m) + answerTail + tag +
        " OK UID FETCH completed\r\n";
    if (cmd.starts_with("UID FETCH 301 (UID RFC822.SIZE BODY.PEEK[])")) {
      const size_t cut = std::stoul(tag.substr(1));
      if (cut == 0 || cut >= whole.size()) return {whole};
      return {whole.substr(0, cut), whole.substr(cut)};
    }
    return {tag + " OK done\r\n"};
  });
  server.pauseMs = 2;
  RelaySession s(server.Port());
  s.Greeting();
  const std::string reference = s.Ask("S0", "UID FETCH 301 (UID RFC822.SIZE BODY.PEEK[])");
  const std::string rating = RatingIn(reference);
  ASSERT_EQ(rating.size(), 120u) << reference;
  ASSERT_EQ(reference, "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m.size() + 120) + " BODY[] " +
                           Literal(Rated(m, rating)) + answerTail + "S0 OK UID FETCH completed\r\n");
  const size_t length = reference.size() - 120;
  for (size_t cut = 1; cut < length + 2; ++cut) {
    const std::string tag = "S" + std::to_string(cut);
    std::string got = s.Ask(tag, "UID FETCH 301 (UID RFC822.SIZE BODY.PEEK[])");
    std::string expected = reference;
    expected.replace(expected.rfind("S0 OK"), 2, tag);
    ASSERT_EQ(got, expected) << "cut at " << cut;
  }
}

// A piece of a message whose layout the relay does not know, from past where rating lines could
// move it, has the relay fetch the message itself. Where that fetch comes to nothing (never
// answered, stopped in the middle, news or a line without end meanwhile, more of other responses
// first than the relay keeps), the piece cannot be cut from the rated message: the session ends
// with a BYE that says why, and no byte of the server's piece reaches the client, which may
// have had earlier pieces of the message rated (in another session) and would join them to it.
TEST_F(ImapRelay, PieceWhoseOwnFetchComesToNothingEndsTheSession) {
  const std::string m = Message(301, std::string(2000, 'b'));
  const std::string own = "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " + Literal(m) +
                          ")\r\nBRBODY OK Fetch completed.\r\n";
  std::string news;
  while (news.size() < (5u << 20)) news += "* 1 FETCH (FLAGS (\\Seen))\r\n";
  const std::string silent = "the server sent no more of the relay's own answer for 1 s";
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // to the relay's own request
    std::string pushed;               // sent again and again once it is asked, unasked
    int waitLimitSeconds;
    std::string why;
  } cases[] = {
      {"never answered", {}, "", 1, silent},
      {"stops in the middle", {own.substr(0, 1000), "<hold>", own.substr(1000)}, "", 1, silent},
      {"news meanwhile", {}, "* 1 RECENT\r\n", 1, silent},
      {"a line without end meanwhile", {}, std::string(64 << 10, 'x'), 60, "a server line too long"},
      // (Reading the news may take seconds on a busy machine: the wait limit must not end it first.)
      {"other responses first", {news, own}, "", 60, " bytes of other responses came first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relaytest::SetSilence(c.waitLimitSeconds);
    std::atomic<bool> asked{false};
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line), cmd = CommandOf(line);
      if (cmd == "UID FETCH 301 BODY.PEEK[]<380.220>")
        return {"* 1 FETCH (UID 301 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
      if (line.starts_with("BRBODY")) {
        asked = true;
        return c.answer;
      }
      return {tag + " OK done\r\n"};
    });
    std::atomic<bool> done{false};
    std::jthread pusher([&] {
      while (!done && !c.pushed.empty()) {
        if (asked) server.Push(c.pushed);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pushed.size() > 100 ? 2 : 100));
      }
    });
    RelaySession s(server.Port());
    s.Greeting();
    // The news pushed meanwhile may reach the client before the BYE: only the end is looked at.
    std::string got = s.Ask("T1", "UID FETCH 301 BODY.PEEK[]<500.100>");
    const size_t bye = got.find("* BYE ");
    got = bye == std::string::npos ? got.substr(0, 300) : got.substr(bye);
    const bool ended = got.starts_with("* BYE no piece of UID 301 can be cut: ");
    EXPECT_TRUE(ended) << got;
    EXPECT_NE(got.find(c.why + ": session ends\r\n<closed>"), std::string::npos) << got;
    // A session that said no BYE goes on: its end is not waited for.
    if (ended) {
      EXPECT_TRUE(s.EndsWithin());
    }
    done = true;
  }
}

// The relay's own answer that comes steadily but slowly (over the floor), for longer than the
// wait limit and the hold window, is the server speaking and keeping it coming: it is rated, and a
// response that begins right behind it is not taken as stalled at once.
TEST_F(ImapRelay, SteadilySlowOwnAnswerIsNoStall) {
  relaytest::SetSilence(2);
  relaytest::SetWindow(2);
  const RatedBytes rated;
  const std::string m = Message(301, std::string(12000, 'b'));
  const std::string own = "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " + Literal(m) +
                          ")\r\nBRBODY OK Fetch completed.\r\n* 2 EXI";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 301 BODY.PEEK[]<380.220>")
      return {"* 1 FETCH (UID 301 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
    if (line.starts_with("BRBODY")) {
      // Some six seconds of it, never a second silent; a news line split behind it, its end
      // following within the wait limit.
      std::vector<std::string> pieces;
      const size_t step = own.size() / 24 + 1;
      for (size_t at = 0; at < own.size(); at += step) pieces.insert(pieces.end(), {own.substr(at, step), "<pause 250>"});
      pieces.back() = "<pause 1500>";
      pieces.push_back("STS\r\n");
      return pieces;
    }
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("T1", "UID FETCH 301 BODY.PEEK[]<500.100>"),
            "* 1 FETCH (UID 301 BODY[]<500> " + Literal(Rated(m, rated.For(m)).substr(500, 100)) +
                ")\r\nT1 OK Fetch completed.\r\n");
  EXPECT_EQ(s.Ask("T2", "NOOP"), "* 2 EXISTS\r\nT2 OK done\r\n");
  EXPECT_TRUE(TraceShows(s, {"Requesting the message of a piece BRBODY", "client in - T2"}));
  EXPECT_FALSE(TraceShowsNow(s, "session timeout"));
}

// A selection waiting behind a fetch that is never answered goes on after the wait limit.
TEST_F(ImapRelay, SelectionBehindAFetchNeverAnsweredGoesOnAtTheWaitLimit) {
  relaytest::SetSilence(1);
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (CommandOf(line) == "UID FETCH 302 BODY.PEEK[]") return {};  // never answered
    return {TagOf(line) + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("T3 UID FETCH 302 BODY.PEEK[]\r\nT4 SELECT Other\r\n");
  EXPECT_EQ(s.ReadAnswer("T4"), "T4 OK done\r\n");
}

// The server sends more for an item the relay asked for than it asked, in any request it
// changed or added (the body's start asked along with a header or widened from the client's
// piece of it, a piece widened, the message or the body's start it fetches itself): the session
// ends with a note and a BYE that says why, having read little of it, and the client gets none
// of it.
TEST_F(ImapRelay, AnswerLongerThanTheRelayAskedEndsTheSession) {
  const std::string m = Message(301, std::string(2000, 'b'));
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  constexpr size_t kHuge = size_t{1} << 30;
  struct Case {
    std::string command;   // the client's
    std::string asked;     // the request whose answer is too long, as the server gets it
    std::string response;  // its start
    size_t literal;        // the length the response announces last
    std::string note;
  } cases[] = {
      {"UID FETCH 301 RFC822.HEADER", "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> ", 20000, "where 8196 were asked"},
      {"UID FETCH 301 RFC822.HEADER", "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> ", kHuge, "where 8196 were asked"},
      {"UID FETCH 301 BODY.PEEK[]<500.100>", "UID FETCH 301 (RFC822.SIZE BODY.PEEK[]<0.1000001>)",
       "* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(kHuge) + " BODY[]<0> ", kHuge, "where 1000001 were asked"},
      // The client's piece of the text widened to the body's start.
      {"UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.10>)", "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> ", kHuge, "where 8196 were asked"},
      {"UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.10>)", "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> ", 20000, "where 8196 were asked"},
      // Pieces widened: a first piece up to the threshold, a later one from where rating lines
      // can move it, the headers of several messages with the body's start along.
      {"UID FETCH 301 BODY.PEEK[]<0.100>", "UID FETCH 301 BODY.PEEK[]<0.1000001>", "* 1 FETCH (UID 301 BODY[]<0> ", kHuge,
       "where 1000001 were asked"},
      {"UID FETCH 301 BODY.PEEK[]<500.100>", "UID FETCH 301 BODY.PEEK[]<380.220>", "* 1 FETCH (UID 301 BODY[]<380> ", 20000,
       "where 220 were asked"},
      {"UID FETCH 1:* BODY.PEEK[HEADER]<0.500>", "UID FETCH 1:* (BODY.PEEK[HEADER]<0.1000001> BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 BODY[HEADER]<0> " + Literal(header) + " BODY[TEXT]<0> ", 20000, "where 8196 were asked"},
      {"UID FETCH 1:* BODY.PEEK[HEADER]<0.500>", "UID FETCH 1:* (BODY.PEEK[HEADER]<0.1000001> BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 301 BODY[HEADER]<0> ", 1200000, "where 1000001 were asked"},
  };
  for (const Case& c : cases) {
    const std::string context = c.command + ", {" + std::to_string(c.literal) + "}";
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line), cmd = CommandOf(line);
      // A huge literal as fast as it is taken; a short one whole, at once.
      if (cmd == c.asked && c.literal == kHuge)
        return {c.response + "{" + std::to_string(c.literal) + "}\r\n", "<fill " + std::to_string(c.literal) + ">"};
      if (cmd == c.asked)
        return {c.response + Literal(std::string(c.literal, 'x')) + ")\r\n" + tag + " OK done\r\n"};
      if (cmd == "UID FETCH 301 BODY.PEEK[]<380.220>")
        return {"* 1 FETCH (UID 301 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
      return {tag + " OK done\r\n"};
    });
    RelaySession s(server.Port());
    s.Greeting();
    // Anything longer than a BYE is the server's answer passed on: nothing more to wait for.
    s.client.Write("T1 " + c.command + "\r\n");
    const std::string got = s.ReadAnswer("T1", testsupport::kPatienceMs, {}, 1 << 20);
    const std::string bye = "* BYE server sent " + std::to_string(c.literal) + " bytes of ";
    // (Anything else is the answer come and wrong: nothing more to wait for.)
    if (!got.starts_with(bye) || !got.ends_with("<closed>") || got.find("\r\n") + 2 + 8 != got.size()) {
      ADD_FAILURE() << context << ": " << got.substr(0, 300);
      continue;
    }
    EXPECT_NE(got.find(c.note), std::string::npos) << context << ": " << got;
    EXPECT_TRUE(s.EndsWithin()) << context;
    EXPECT_TRUE(TraceShowsNow(s, "server sent " + std::to_string(c.literal) + " bytes of")) << context;
    const auto lines = TraceLines(s);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(c.note) != std::string::npos; }))
        << context;
    // The relay read no more than a few turns' worth of what came (the rest the system's
    // buffers took).
    if (c.literal == kHuge) {
      EXPECT_LT(server.Filled(), size_t{64} << 20) << context;
    }
  }
}

// A client's first sync: the headers (with the body's start the client asks itself or not),
// pieces of the headers, the first or later pieces, or the whole of many messages in one
// request. Each message goes on to the client rated as soon as its response has come, before
// the server sends the next (a whole message without a body too), and the relay asks nothing
// of its own.
TEST_F(ImapRelay, MessagesOfAnAnswerGoOnAsEachComes) {
  const RatedBytes rated;
  const std::string empty = "From: d@example.org\r\nSubject: no body\r\n\r\n";
  const std::map<int, std::string> messages = {{1, empty},
                                               {2, Message(2, std::string(12000, 'a') + "\r\n")},
                                               {3, Message(3)},
                                               {4, Message(4, std::string(30000, 'c') + "\r\n")}};
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    auto answer = imaptest::MailboxAnswer(messages, line);
    // The first message's response, then nothing more until the client has it.
    const size_t second = answer[0].find("\r\n* ");
    if (second == std::string::npos) return answer;
    return {answer[0].substr(0, second + 2), "<hold>", answer[0].substr(second + 2)};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string& m = messages.at(2);
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  const std::string body = m.substr(header.size());
  const std::string ratedHeader = Rated(header, rated.For(header + body.substr(0, 8196)));
  struct Case {
    std::string request;
    std::string first;  // the first message's response as the client gets it
    std::string next;   // how the next begins
    bool text;          // the client asked for a piece of the text
  } cases[] = {
      {"UID FETCH 2:4 (UID RFC822.SIZE BODY.PEEK[HEADER])",
       "* 2 FETCH (UID 2 RFC822.SIZE " + std::to_string(m.size() + 120) + " BODY[HEADER] " + Literal(ratedHeader) + ")\r\n",
       "* 3 FETCH (UID 3 ", false},
      {"UID FETCH 2:4 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 2 FETCH (UID 2 RFC822.HEADER " + Literal(ratedHeader) + " BODY[TEXT]<0> " + Literal(body.substr(0, 8196)) + ")\r\n",
       "* 3 FETCH (UID 3 ", true},
      {"UID FETCH 2:4 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.2048>)",
       "* 2 FETCH (UID 2 BODY[HEADER] " + Literal(ratedHeader) + " BODY[TEXT]<0> " + Literal(body.substr(0, 2048)) + ")\r\n",
       "* 3 FETCH (UID 3 ", true},
      {"UID FETCH 2:4 BODY.PEEK[HEADER]<0.500>", "* 2 FETCH (UID 2 BODY[HEADER]<0> " + Literal(ratedHeader.substr(0, 500)) + ")\r\n",
       "* 3 FETCH (UID 3 ", false},
      {"UID FETCH 2:4 BODY.PEEK[]<0.2048>", "* 2 FETCH (UID 2 BODY[]<0> " + Literal(Rated(m, rated.For(m)).substr(0, 2048)) + ")\r\n",
       "* 3 FETCH (UID 3 ", false},
      {"UID FETCH 2:4 BODY.PEEK[]<3000.500>",
       "* 2 FETCH (UID 2 BODY[]<3000> " + Literal(Rated(m, rated.For(m)).substr(3000, 500)) + ")\r\n", "* 3 FETCH (UID 3 ", false},
      {"UID FETCH 1:4 BODY.PEEK[]", "* 1 FETCH (UID 1 BODY[] " + Literal(Rated(empty, rated.For(empty))) + ")\r\n",
       "* 2 FETCH (UID 2 ", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "Y" + std::to_string(++n);
    // Read afresh: what the relay knows of the messages is forgotten with another mailbox.
    s.Ask("S" + std::to_string(n), "SELECT Other");
    s.Ask("R" + std::to_string(n), "SELECT INBOX");
    s.client.Write(tag + " " + c.request + "\r\n");
    EXPECT_EQ(s.ReadResponse(testsupport::kPatienceMs, Holds(s)), c.first) << c.request;
    server.Release();
    const std::string rest = s.ReadAnswer(tag);
    EXPECT_TRUE(rest.starts_with(c.next)) << rest.substr(0, 200);
    EXPECT_NE(rest.find("* 4 FETCH (UID 4 "), std::string::npos) << c.request;
    EXPECT_TRUE(rest.ends_with(tag + " OK Fetch completed.\r\n")) << c.request;
    EXPECT_EQ(rest.find("BODY[TEXT]") != std::string::npos, c.text) << c.request;
    // Held messages leave nothing behind for the next answer.
    ASSERT_FALSE(TraceShowsNow(s, "first found")) << c.request;
  }
  for (const auto& line : server.Lines()) EXPECT_FALSE(line.starts_with("BRBODY")) << line;
  // No first message came only because the relay gave up waiting for the rest.
  EXPECT_FALSE(TraceShowsNow(s, "session timeout"));
}

// The first message of a large answer reaches the client right after its rating: the relay
// does not rate the other messages it has read meanwhile first, however long they take.
TEST_F(ImapRelay, FirstMessageOfALargeAnswerWaitsForNoOtherRating) {
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= 50; ++uid) messages[uid] = Message(uid, std::string(2000, 'w') + "\r\n");
  // The whole answer at once: the relay has read many messages when it rates the first.
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  std::atomic<int> ratings{0};
  std::atomic<bool> firstCame{false};
  const std::string pair = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
                           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: slow");
  struct Restored {
    ~Restored() { modRatingLines::ReplaceRating({}); }
  } restored;
  modRatingLines::ReplaceRating([&](std::string_view) {
    // A rating that takes its time; the second waits until the client has the first message.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (++ratings == 2) testsupport::Eventually([&] { return firstCame.load(); }, std::chrono::seconds(60));
    return pair;
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("H1 UID FETCH 1:* (BODY.PEEK[HEADER])\r\n");
  const std::string first = s.ReadResponse();
  const int rated = ratings.load();
  firstCame = true;
  EXPECT_TRUE(first.starts_with("* 1 FETCH (UID 1 BODY[HEADER] {")) << first.substr(0, 100);
  EXPECT_LE(rated, 2);
  EXPECT_TRUE(s.ReadAnswer("H1").ends_with("H1 OK Fetch completed.\r\n"));
}

// The response to a piece <origin.100> of a message of a mailbox numbered by UID, cut from the
// message rated.
std::string RatedPieceResponse(const RatedBytes& rated, const std::map<int, std::string>& messages, int uid,
                               size_t origin) {
  const std::string& m = messages.at(uid);
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[]<" + std::to_string(origin) + "> " +
         Literal(Rated(m, rated.For(m)).substr(origin, 100)) + ")\r\n";
}

// A later pass of pieces over thousands of messages goes on message by message, as the first
// pass did: every layout is kept, and the answer is never held for requests of the relay's own.
TEST_F(ImapRelay, LaterPassOfPiecesOverThousandsOfMessagesGoesOnAsEachComes) {
  const RatedBytes rated;
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= 4200; ++uid) messages[uid] = Message(uid, std::string(300, 'p') + "\r\n");
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    auto answer = imaptest::MailboxAnswer(messages, line);
    // The first message's response, then nothing more until the client has it.
    const size_t second = answer[0].find("\r\n* ");
    if (second == std::string::npos) return answer;
    return {answer[0].substr(0, second + 2), "<hold>", answer[0].substr(second + 2)};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const auto piece = [&](int uid, size_t origin) { return RatedPieceResponse(rated, messages, uid, origin); };
  for (const size_t origin : {0, 100, 200}) {
    const std::string tag = "P" + std::to_string(origin);
    s.client.Write(tag + " UID FETCH 1:* BODY.PEEK[]<" + std::to_string(origin) + ".100>\r\n");
    EXPECT_EQ(s.ReadResponse(testsupport::kPatienceMs, Holds(s)), piece(1, origin)) << tag;
    server.Release();
    const std::string rest = s.ReadAnswer(tag);
    EXPECT_TRUE(rest.ends_with(piece(4200, origin) + tag + " OK Fetch completed.\r\n")) << rest.substr(0, 300);
    ASSERT_FALSE(TraceShowsNow(s, "first found")) << tag;
  }
  for (const auto& line : server.Lines()) EXPECT_FALSE(line.starts_with("BRBODY")) << line;
}

// Past the bound of the layouts a session keeps, a later pass costs the messages whose layouts
// went alone: each is fetched again by the relay, once, and the pieces of the others go on as
// they come, ahead of those held for it (the FETCH responses of one answer may come in any
// order); every piece is cut from the rated message.
TEST_F(ImapRelay, LaterPassPastTheLayoutsBoundCostsOnlyTheMessagesNotKept) {
  const RatedBytes rated;
  constexpr int kMessages = 60, kKept = 40;
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= kMessages; ++uid) messages[uid] = Message(uid, std::string(300, 'p') + "\r\n");
  ImapPieces::SetKeptLayoutBytes(kKept * (RatedLayouts::RecordBytes() + RatedLayouts::TextBytes(rated.For(messages[1]))));
  struct Reset {
    ~Reset() { ImapPieces::SetKeptLayoutBytes(ImapPieces::kKeptLayoutBytes); }
  } reset;
  // The client's passes are answered up to their completion, which waits for a Release.
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    auto answer = imaptest::MailboxAnswer(messages, line);
    if (line.starts_with("BRBODY")) return answer;
    const size_t completion = answer[0].rfind("\r\n", answer[0].size() - 3);
    return {answer[0].substr(0, completion + 2), "<hold>", answer[0].substr(completion + 2)};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const auto piece = [&](int uid, size_t origin) { return RatedPieceResponse(rated, messages, uid, origin); };
  // Two first passes, the later one over messages the earlier did not ask: the first 20 messages
  // put out 21 to 40, so that the later passes find messages not kept between kept ones. (Past
  // 120 bytes from the start a piece is not asked from the start.)
  struct Pass {
    int first, last;
    size_t origin;
    size_t beforeEnd;  // responses the client gets before the server completes the answer
  } passes[] = {{21, 60, 0, 40}, {1, 20, 0, 20}, {1, kMessages, 200, kKept}, {1, kMessages, 300, kKept}};
  size_t ownSeen = 0, later = 0;
  for (const Pass& pass : passes) {
    const std::string tag = "P" + std::to_string(pass.first) + "." + std::to_string(pass.origin);
    SCOPED_TRACE(tag);
    s.client.Write(tag + " UID FETCH " + std::to_string(pass.first) + ":" + std::to_string(pass.last) + " BODY.PEEK[]<" +
                   std::to_string(pass.origin) + ".100>\r\n");
    // The messages kept are cut at once: the relay does not keep the client waiting for them.
    std::string got;
    const size_t waitedBefore = s.stillReceiving;
    for (size_t n = 0; n < pass.beforeEnd; ++n) {
      const std::string r = s.ReadResponse(testsupport::kPatienceMs, [&] { return s.stillReceiving > waitedBefore; });
      ASSERT_TRUE(r.starts_with("* ")) << r << " after " << n;
      got += r;
    }
    server.Release();
    got += s.ReadAnswer(tag);
    const std::string completion = tag + " OK Fetch completed.\r\n";
    ASSERT_TRUE(got.ends_with(completion)) << got.substr(0, 300);
    // Every piece once, cut from the rated message, in whatever order.
    size_t expectedBytes = completion.size();
    for (int uid = pass.first; uid <= pass.last; ++uid) {
      const std::string p = piece(uid, pass.origin);
      expectedBytes += p.size();
      EXPECT_NE(got.find(p), std::string::npos) << uid;
    }
    EXPECT_EQ(got.size(), expectedBytes);
    // The relay's own requests: none in the first passes, then no more than the messages not
    // kept, each once a pass.
    std::multiset<std::string> own;
    for (const auto& line : server.Lines())
      if (line.starts_with("BRBODY")) own.insert(line.substr(0, line.find(" (")));
    const size_t asked = own.size() - ownSeen;
    ownSeen = own.size();
    if (pass.origin == 0) {
      EXPECT_EQ(asked, 0u);
      continue;
    }
    ++later;
    EXPECT_TRUE(asked > 0 && asked <= size_t{kMessages - kKept}) << asked;
    for (const auto& uid : std::set<std::string>(own.begin(), own.end())) EXPECT_LE(own.count(uid), later) << uid;
  }
}

// Drawn sessions of passes of pieces (ranges, origins, a bound of 5 to 70 layouts over 60
// messages). On every pass: each piece once and cut from the rated message, the relay's own
// requests only for messages of the pass and each once, and every response that needed none
// of them before the first of those that did (a message not kept holds up only itself).
TEST_F(ImapRelay, DrawnPassesOfPiecesCostOnlyWhatIsNotKept) {
  const RatedBytes rated;
  constexpr int kMessages = 60;
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= kMessages; ++uid) messages[uid] = Message(uid, std::string(200 + 7 * uid, 'p') + "\r\n");
  struct Reset {
    ~Reset() { ImapPieces::SetKeptLayoutBytes(ImapPieces::kKeptLayoutBytes); }
  } reset;
  // An untagged EXISTS after the `existsAfter`th FETCH response of a pass (-1: none).
  std::atomic<int> existsAfter{-1};
  constexpr std::string_view kExists = "* 60 EXISTS\r\n";
  ScriptedImapServer server([&](const std::string& line) {
    auto answer = imaptest::MailboxAnswer(messages, line);
    size_t at = 0;
    for (int n = existsAfter.load(); n >= 0 && !line.starts_with("BRBODY") && at != std::string::npos; --n)
      at = answer[0].find("\r\n* ", at + 1);
    if (existsAfter.load() >= 0 && at != std::string::npos && !line.starts_with("BRBODY"))
      answer[0].insert(at + 2, kExists);
    return answer;
  });
  std::mt19937 random(20261217);
  const auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  for (int session = 0; session < 12; ++session) {
    const int bound = draw(5, 70);
    ImapPieces::SetKeptLayoutBytes(static_cast<size_t>(bound) *
                                   (RatedLayouts::RecordBytes() + RatedLayouts::TextBytes(rated.For(messages[1]))));
    RelaySession s(server.Port());
    s.Greeting();
    size_t linesSeen = server.Lines().size();
    const int passes = draw(3, 5);
    for (int n = 0; n < passes; ++n) {
      int first = draw(1, kMessages), last = draw(1, kMessages);
      if (first > last) std::swap(first, last);
      const size_t origin = static_cast<size_t>(std::array{0, 150, 260, 300, 333}[static_cast<size_t>(draw(0, 4))]);
      const std::string tag = "D" + std::to_string(n);
      existsAfter = last == first || draw(0, 1) == 0 ? -1 : draw(0, last - first - 1);
      SCOPED_TRACE("session " + std::to_string(session) + " bound " + std::to_string(bound) + ": " + tag + " " +
                   std::to_string(first) + ":" + std::to_string(last) + " <" + std::to_string(origin) +
                   ".100>, EXISTS after " + std::to_string(existsAfter.load()));
      const std::string got =
          s.Ask(tag, "UID FETCH " + std::to_string(first) + ":" + std::to_string(last) + " BODY.PEEK[]<" +
                         std::to_string(origin) + ".100>");
      const std::string completion = tag + " OK Fetch completed.\r\n";
      ASSERT_TRUE(got.ends_with(completion)) << got.substr(0, 300);
      // The relay's own requests of this pass, by UID.
      std::map<int, int> own;
      const auto lines = server.Lines();
      for (size_t i = linesSeen; i < lines.size(); ++i)
        if (lines[i].starts_with("BRBODY UID FETCH ")) ++own[std::stoi(lines[i].substr(17))];
      linesSeen = lines.size();
      // An EXISTS keeps its place: nothing the server sent after it goes on before it.
      const size_t exists = got.find(kExists);
      size_t expectedBytes = completion.size(), firstOwn = std::string::npos, lastOther = std::string::npos;
      if (existsAfter >= 0) expectedBytes += kExists.size();
      for (int uid = first; uid <= last; ++uid) {
        const std::string p = RatedPieceResponse(rated, messages, uid, origin);
        expectedBytes += p.size();
        const size_t at = got.find(p);
        EXPECT_NE(at, std::string::npos) << uid;
        if (at == std::string::npos) continue;
        if (existsAfter >= 0) {
          EXPECT_EQ(at < exists, uid - first <= existsAfter) << uid;
          // (Only the responses before an EXISTS may go on ahead of those held.)
          if (uid - first > existsAfter) continue;
        }
        if (own.count(uid) != 0) firstOwn = std::min(firstOwn, at);
        else lastOther = lastOther == std::string::npos ? at : std::max(lastOther, at);
      }
      EXPECT_EQ(got.size(), expectedBytes);
      for (const auto& [uid, times] : own) {
        EXPECT_TRUE(uid >= first && uid <= last) << uid;
        EXPECT_EQ(times, 1) << uid;
      }
      if (firstOwn != std::string::npos && lastOther != std::string::npos) {
        EXPECT_LT(lastOther, firstOwn);
      }
    }
  }
}

// A client's fetch `command` whose answer the server holds past a limit of a second: the client
// gets `expected` and the session ends (`mark` empty), or what came before the limit goes on up to
// `mark` (with what `trickled` in meanwhile behind it) and the rest once the server is released,
// behind a NOOP.
bool ExpectTheLimitsOutcome(RelaySession& s, ScriptedImapServer& server, const std::string& command,
                            const std::string& mark, const std::string& expected, bool trickled) {
  s.Greeting();
  s.client.Write("T1 " + command + "\r\n");
  // The limit is a second: half a minute is ample on a busy machine.
  constexpr int kLimitNoticedMs = 30000;
  if (mark.empty()) {
    const std::string got = s.ReadAnswer("T1", kLimitNoticedMs);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(s.EndsWithin());
    return got == expected;
  }
  const std::string early = s.ReadBytesUntil(mark, "T1", kLimitNoticedMs);
  const bool came = trickled ? early.find(mark) != std::string::npos && !early.ends_with(">") : early.ends_with(mark);
  EXPECT_TRUE(came) << early.substr(0, 300);
  if (!came) return false;
  s.client.Write("T2 NOOP\r\n");
  server.Release();
  const std::string rest = s.ReadAnswer("T2");
  EXPECT_EQ(rest, expected + "T1 OK done\r\nT2 OK done\r\n");
  return rest == expected + "T1 OK done\r\nT2 OK done\r\n";
}

// A server that stops in the middle of a message the relay holds to rate: at the wait limit the
// message goes on as received, unrated (what came at once, the rest as it comes, the body's
// start asked along taken out), and the client's next command is passed on meanwhile; where it
// is a piece of a rated section, which could not be cut from what comes, the session ends with
// a BYE. The trace says which. The silence counts afresh once it gave the message up: the rest
// of the body's start asked along, which the client never asked for, is not given up with it.
TEST_F(ImapRelay, StalledAnswerGoesOnUnratedOrEndsTheSessionAtTheWaitLimit) {
  relaytest::SetSilence(1);
  const std::string m = Message(5, "the first part ends here\r\n" + std::string(3000, 'b') + "\r\nthe rest\r\n");
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  const std::string body = m.substr(header.size());
  const size_t cut = m.find("here\r\n") + 6;
  struct Case {
    std::string command;   // the client's
    std::string asked;     // as the server gets it
    std::string head;      // the server's answer up to where it stops, until a Release
    std::string rest;
    std::string mark;      // the end of what the client gets at the limit ("" the session ends)
    std::string expected;  // the whole answer as the client gets it, or the BYE
    std::string trace;
  } cases[] = {
      {"UID FETCH 5 BODY.PEEK[]", "UID FETCH 5 BODY.PEEK[]", "* 1 FETCH (UID 5 BODY[] {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, cut),
       m.substr(cut) + ")\r\n", "ends here\r\n", "* 1 FETCH (UID 5 BODY[] " + Literal(m) + ")\r\n",
       "UID 5 goes on as received, unrated: the server sent no more of it for 1 s"},
      {"UID FETCH 5 RFC822.HEADER", "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> {" + std::to_string(body.size()) + "}\r\n" +
           body.substr(0, 30),
       body.substr(30) + ")\r\n", "<5@example.org>\r\n\r\n", "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + ")\r\n",
       "UID 5 goes on as received, unrated"},
      {"UID FETCH 5 BODY.PEEK[]<0.100>", "UID FETCH 5 BODY.PEEK[]<0.1000001>",
       "* 1 FETCH (UID 5 BODY[]<0> {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, cut), m.substr(cut) + ")\r\n", "",
       "* BYE the server sent no more of UID 5 for 1 s: session ends\r\n<closed>",
       "the server sent no more of UID 5 for 1 s: session ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line);
      if (CommandOf(line) == c.asked) return {c.head, "<hold>", c.rest + tag + " OK done\r\n"};
      return {tag + " OK done\r\n"};
    });
    RelaySession s(server.Port());
    // The trace is looked at once the client's outcome is right: else its lines may never come.
    // A case that went wrong is enough: the others are not waited for.
    if (!ExpectTheLimitsOutcome(s, server, c.command, c.mark, c.expected, false)) return;
    EXPECT_TRUE(TraceShows(s, {"session timeout ", c.trace}));
  }
}

// A server that trickles in the middle of a message (two bytes every fifth of a second: never
// silent for the wait limit, far under the floor of progress) has it held no longer than about
// the hold window: then it goes on as received, unrated (what came at once, the rest as it
// comes), or, for a piece of a rated section, the session ends with a BYE. The trace says which.
TEST_F(ImapRelay, TricklingAnswerIsHeldNoLongerThanTheHoldLimit) {
  relaytest::SetWindow(1);
  const std::string m = Message(5, "the first part ends here\r\n" + std::string(3000, 'b') + "\r\nthe rest\r\n");
  const size_t cut = m.find("here\r\n") + 6;
  // Some five seconds of it, then the server waits to be released.
  constexpr size_t kTrickled = 50;
  std::vector<std::string> trickle;
  for (size_t i = 0; i < kTrickled / 2; ++i) trickle.insert(trickle.end(), {"<pause 200>", "bb"});
  trickle.push_back("<hold>");
  struct Case {
    std::string command;   // the client's
    std::string asked;     // as the server gets it
    std::string head;      // the server's answer before it trickles
    std::string rest;      // after the trickle
    std::string mark;      // the end of what the client gets at the limit ("" the session ends)
    std::string expected;  // the whole answer as the client gets it, or the BYE
    std::string trace;
  } cases[] = {
      {"UID FETCH 5 BODY.PEEK[]", "UID FETCH 5 BODY.PEEK[]",
       "* 1 FETCH (UID 5 BODY[] {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, cut),
       m.substr(cut + kTrickled) + ")\r\n", "ends here\r\n", "* 1 FETCH (UID 5 BODY[] " + Literal(m) + ")\r\n",
       "UID 5 goes on as received, unrated: the server sent it under 1024 bytes a second until 1 s behind"},
      {"UID FETCH 5 BODY.PEEK[]<0.100>", "UID FETCH 5 BODY.PEEK[]<0.1000001>",
       "* 1 FETCH (UID 5 BODY[]<0> {" + std::to_string(m.size()) + "}\r\n" + m.substr(0, cut),
       m.substr(cut + kTrickled) + ")\r\n", "",
       "* BYE the server sent UID 5 under 1024 bytes a second until 1 s behind: session ends\r\n<closed>",
       "the server sent UID 5 under 1024 bytes a second until 1 s behind: session ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line);
      if (CommandOf(line) != c.asked) return {tag + " OK done\r\n"};
      std::vector<std::string> pieces = {c.head};
      pieces.insert(pieces.end(), trickle.begin(), trickle.end());
      pieces.push_back(c.rest + tag + " OK done\r\n");
      return pieces;
    });
    RelaySession s(server.Port());
    // The trace is looked at once the client's outcome is right: else its lines may never come.
    if (!ExpectTheLimitsOutcome(s, server, c.command, c.mark, c.expected, true)) return;
    EXPECT_TRUE(TraceShows(s, {"hold time out ", c.trace}));
    EXPECT_FALSE(TraceShowsNow(s, "session timeout"));
  }
}

// The progress rule bounds what the relay asked of the server for itself as it bounds the rest,
// whatever the client's command. Each server here trickles (two bytes every tenth of a second)
// for some five seconds and then sends the rest at once, or never answers: without the rule the
// client would get it all, rated, once it came. What the client asked goes on unrated where it
// can (a header), and the session ends rather than keep the client's next answer waiting on
// bytes it never asked for; a piece, which cannot be cut from what comes, is not sent at all.
TEST_F(ImapRelay, TricklesOfWhatTheRelayAskedItselfFallUnderTheProgressRule) {
  relaytest::SetWindow(1);
  const RatedBytes rated;
  // Numbered lines: a piece of the rated message differs from the same piece unrated.
  std::string lines;
  for (int n = 0; lines.size() < 3000; ++n) lines += "line " + std::to_string(n) + "\r\n";
  const std::string m = Message(5, "the first part ends here\r\n" + lines + "the rest\r\n");
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  const std::string body = m.substr(header.size());
  constexpr size_t kTrickled = 100;
  const auto trickled = [&](const std::string& head, const std::string& whole) {
    std::vector<std::string> pieces = {head};
    for (size_t at = head.size(); at < head.size() + kTrickled; at += 2)
      pieces.insert(pieces.end(), {"<pause 100>", whole.substr(at, 2)});
    pieces.push_back(whole.substr(head.size() + kTrickled));
    return pieces;
  };
  const std::string own = "* 1 FETCH (UID 5 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " + Literal(m) +
                          ")\r\nBRBODY OK Fetch completed.\r\n";
  const std::string ownText = "* 1 FETCH (UID 5 BODY[TEXT]<0> " + Literal(body) + ")\r\nBRBODY OK Fetch completed.\r\n";
  const std::string along = "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> " +
                            Literal(body) + ")\r\nT1 OK done\r\n";
  // The header rated as it came, the server having left out the body's start asked along.
  const std::string alone = "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(Rated(header, rated.For(header))) + ")\r\n";
  const std::string behind = " under 1024 bytes a second until 1 s behind: session ends\r\n";
  enum class Own { kTrickles, kNeverAnswers };
  struct Case {
    const char* name;
    std::string command;  // the client's
    bool bodyLeftOut;     // the server leaves out the body's start asked along with a header
    Own own;              // the relay's own request
    std::string expected;  // what the client gets of T1 (with "<closed>" the session ended)
    std::string next;      // of a NOOP asked behind it
  } cases[] = {
      {"a later piece of a message the relay has not rated", "UID FETCH 5 BODY.PEEK[]<500.100>", false, Own::kTrickles,
       "* BYE no piece of UID 5 can be cut: the server sent the relay's own answer" + behind + "<closed>", ""},
      {"the body's start asked along with a header", "UID FETCH 5 RFC822.HEADER", false, Own::kTrickles,
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) +
           ")\r\n* BYE the server sent BODY[TEXT]<0>, which the relay asked along," + behind + "<closed>",
       ""},
      {"the body's start asked by the relay itself", "UID FETCH 5 RFC822.HEADER", true, Own::kTrickles,
       alone + "T1 OK done\r\n", "* BYE the server sent the rest of the relay's own answer" + behind + "<closed>"},
      {"the body's start asked by the relay itself, never answered", "UID FETCH 5 RFC822.HEADER", true,
       Own::kNeverAnswers, alone + "T1 OK done\r\n", "* BYE the server sent the relay's own answer" + behind + "<closed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line), cmd = CommandOf(line);
      if (cmd == "UID FETCH 5 BODY.PEEK[]<380.220>")
        return {"* 1 FETCH (UID 5 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
      if (line.starts_with("BRBODY") && c.own == Own::kNeverAnswers) return {};
      if (line.starts_with("BRBODY")) {
        const std::string& answer = cmd.find("BODY.PEEK[TEXT]") != std::string::npos ? ownText : own;
        return trickled(answer.substr(0, 60), answer);
      }
      if (cmd == "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)" && c.bodyLeftOut)
        return {"* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + ")\r\n" + tag + " OK done\r\n"};
      if (cmd == "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)")
        return trickled(along.substr(0, along.find("BODY[TEXT]<0>") + 40), along);
      return {tag + " OK done\r\n"};
    });
    RelaySession s(server.Port());
    s.Greeting();
    EXPECT_EQ(s.Ask("T1", c.command), c.expected);
    // Where the session went on, the NOOP would be answered once the server's trickle is over.
    if (!c.next.empty()) {
      EXPECT_EQ(s.Ask("T2", "NOOP"), c.next);
    }
  }
}

// What the relay holds while it waits for its own answer is bounded however fast the server
// sends: past 64 MB of responses behind a piece it cannot rate yet, long before a wait limit, the
// relay asks nothing more of its own, and the piece, which it cannot cut, ends the session with a
// BYE that names the bound. A request of its own would be the bound passed unseen.
TEST_F(ImapRelay, AnAnswerHeldForTheRelaysOwnRequestIsBoundedInBytes) {
  relaytest::SetSilence(3600);
  relaytest::SetWindow(3600);
  const RatedBytes rated;
  const std::string m = Message(5, "the first part ends here\r\n" + std::string(3000, 'b') + "\r\n");
  const std::string own = "* 1 FETCH (UID 5 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " + Literal(m) +
                          ")\r\nBRBODY OK Fetch completed.\r\n";
  constexpr size_t kLines = 10, kLineFill = 7 << 20;  // 70 MB of status lines, each under a line's limit
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 5 BODY.PEEK[]<380.220>") {
      std::vector<std::string> pieces = {"* 1 FETCH (UID 5 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n"};
      for (size_t i = 0; i < kLines; ++i) pieces.insert(pieces.end(), {"* OK ", "<fill " + std::to_string(kLineFill) + ">", "\r\n"});
      pieces.push_back(tag + " OK Fetch completed.\r\n");
      return pieces;
    }
    if (line.starts_with("BRBODY")) return {"<hold>", own};
    return {tag + " OK done\r\n"};
  });
  server.pauseMs = 0;
  RelaySession s(server.Port());
  s.Greeting();
  const auto asked = [&] {
    const auto lines = server.Lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("BRBODY"); });
  };
  s.client.Write("T1 UID FETCH 5 BODY.PEEK[]<500.100>\r\n");
  ASSERT_EQ(s.ReadAnswer("T1", testsupport::kPatienceMs, asked),
            "* BYE no piece of UID 5 can be cut: the answer held passed 64 MB: session ends\r\n<closed>");
  EXPECT_TRUE(s.EndsWithin());
  EXPECT_FALSE(asked());
}

// A whole message given up as the server trickles it goes on as received, whatever else is under
// way: a piece fetch pipelined behind it is answered, rated, once its answer comes, and the
// session goes on. A whole message is no reason to end a session.
TEST_F(ImapRelay, TricklingWholeMessageKeepsThePieceFetchBehindIt) {
  relaytest::SetWindow(1);
  const RatedBytes rated;
  const std::map<int, std::string> messages = {
      {5, Message(5, "the first part ends here\r\n" + std::string(3000, 'b') + "\r\n")}, {6, Message(6)}};
  const std::string& m = messages.at(5);
  const std::string answer = "* 1 FETCH (UID 5 BODY[] " + Literal(m) + ")\r\n";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (CommandOf(line) != "UID FETCH 5 (BODY.PEEK[])") return imaptest::MailboxAnswer(messages, line);
    const size_t head = answer.find("here\r\n") + 6;
    std::vector<std::string> pieces = {answer.substr(0, head)};
    for (size_t at = head; at < head + 50; at += 2) pieces.insert(pieces.end(), {"<pause 100>", answer.substr(at, 2)});
    pieces.push_back(answer.substr(head + 50) + TagOf(line) + " OK done\r\n");
    return pieces;
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("a UID FETCH 5 (BODY.PEEK[])\r\nb UID FETCH 6 (BODY.PEEK[]<0.100>)\r\n");
  // (The trace is looked at once the client's outcome is right: else its lines may never come.)
  ASSERT_EQ(s.ReadAnswer("a"), answer + "a OK done\r\n");
  EXPECT_EQ(s.ReadAnswer("b"), "* 2 FETCH (UID 6 BODY[]<0> " +
                                   Literal(Rated(messages.at(6), rated.For(messages.at(6))).substr(0, 100)) +
                                   ")\r\nb OK Fetch completed.\r\n");
  EXPECT_TRUE(TraceShows(s, {"hold time out", "UID 5 goes on as received, unrated"}));
  EXPECT_EQ(s.Ask("c", "NOOP"), "c OK done\r\n");
}

// What the relay holds never goes to the client inside a response that passes ahead of it: here a
// header whose body's start the server left out waits for the relay's own request while a header
// too large to rate passes ahead of it and stops in its middle for longer than the wait limit.
// The held header goes on once the passing one has ended, rated with the body's start.
TEST_F(ImapRelay, HeldMessagesNeverGoInsideAResponsePassingAheadOfThem) {
  relaytest::SetSilence(1);
  ASSERT_TRUE(UseThreshold(2000));
  const RatedBytes rated;
  const std::map<int, std::string> messages = {{1, Message(1)}};
  const std::string& m = messages.at(1);
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  const std::string large = "From: a@example.org\r\nX-Long: " + std::string(10000, 'h') + "\r\nSubject: s\r\n\r\n";
  const std::string passing = "* 2 FETCH (UID 2 RFC822.HEADER " + Literal(large) + ")\r\n";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    if (CommandOf(line).starts_with("UID FETCH 1:2 "))
      return {"* 1 FETCH (UID 1 RFC822.HEADER " + Literal(header) + ")\r\n" + passing.substr(0, 5000), "<pause 3000>",
              passing.substr(5000) + tag + " OK done\r\n"};
    return imaptest::MailboxAnswer(messages, line);
  });
  RelaySession s(server.Port());
  s.Greeting();
  // The bytes as they come, each checked as it comes: in the wrong order they would not read as
  // the responses they are, nor would the client see where the answer ends.
  const std::string expected =
      passing + "* 1 FETCH (UID 1 RFC822.HEADER " + Literal(Rated(header, rated.For(m))) + ")\r\nW1 OK done\r\n";
  s.client.Write("W1 UID FETCH 1:2 RFC822.HEADER\r\n");
  std::string got;
  while (got.size() < expected.size() && expected.starts_with(got) && s.client.WaitForData(testsupport::kPatienceMs))
    got += s.client.ReadAll();
  EXPECT_EQ(got, expected);
}

// A client slow to take a large answer is no slow server: while the relay waits for the client
// to take what passes, the time it holds a message of the server's does not run. Here a header
// whose body's start the server left out waits for the relay's own request while a header too
// large to rate passes beside it, the client taking none of it for longer than the hold limit.
TEST_F(ImapRelay, SlowClientIsNoSlowServer) {
  // Long enough for the relay's own work on the large header on a loaded machine; the client's
  // silence is three times as long.
  constexpr int kHoldLimitSeconds = 3;
  relaytest::SetWindow(kHoldLimitSeconds);
  ASSERT_TRUE(UseThreshold(2000));
  const RatedBytes rated;
  const std::map<int, std::string> messages = {{1, Message(1)}};
  const std::string& m = messages.at(1);
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  // More than the connections between the relay and the client hold.
  const std::string large = "From: a@example.org\r\nX-Long: " + std::string(8 << 20, 'h') + "\r\nSubject: s\r\n\r\n";
  const std::string passing = "* 2 FETCH (UID 2 RFC822.HEADER " + Literal(large) + ")\r\n";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    if (CommandOf(line).starts_with("UID FETCH 1:2 "))
      return {"* 1 FETCH (UID 1 RFC822.HEADER " + Literal(header) + ")\r\n" + passing + tag + " OK done\r\n"};
    return imaptest::MailboxAnswer(messages, line);
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("W1 UID FETCH 1:2 RFC822.HEADER\r\n");
  // Once the large header has begun to come, the first held behind it, the client takes no more
  // for longer than the hold limit.
  ASSERT_NE(s.ReadBytesUntil("X-Long: ", "W1", testsupport::kPatienceMs).find("X-Long: "), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(3 * kHoldLimitSeconds));
  const std::string got = s.ReadAnswer("W1");
  const std::string first = "* 1 FETCH (UID 1 RFC822.HEADER " + Literal(Rated(header, rated.For(m))) + ")\r\n";
  EXPECT_TRUE(got == passing + first + "W1 OK done\r\n") << got.substr(std::min<size_t>(got.size(), passing.size()));
  EXPECT_FALSE(TraceShowsNow(s, "hold time out"));
}

// The progress rule holds per message: each message of an answer starts with the whole window.
// On a link under the floor (about 500 bytes a second, a window of 3 s) each message here comes
// in about two seconds, well within its own window (6 s at that pace); carried from one message
// to the next, the second each falls behind would give up the fourth or the fifth. Whole
// messages and headers with the body's start asked along alike, each on a link of its own.
TEST_F(ImapRelay, EachMessageOfAnAnswerHasTheWholeWindow) {
  relaytest::SetWindow(3);
  const RatedBytes rated;
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= 5; ++uid) messages[uid] = Message(uid, std::string(700, static_cast<char>('a' + uid)) + "\r\n");
  std::string whole, headers;
  for (const auto& [uid, m] : messages) {
    const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
    const std::string n = std::to_string(uid);
    whole += "* " + n + " FETCH (UID " + n + " BODY[] " + Literal(Rated(m, rated.For(m))) + ")\r\n";
    headers += "* " + n + " FETCH (UID " + n + " BODY[HEADER] " + Literal(Rated(header, rated.For(m))) + ")\r\n";
  }
  const std::pair<std::string, std::string> cases[] = {{"UID FETCH 1:5 BODY.PEEK[]", whole},
                                                       {"UID FETCH 1:5 BODY.PEEK[HEADER]", headers}};
  std::string outcomes[std::size(cases)];
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
      clients.emplace_back([&, i] {
        ScriptedImapServer server([&](const std::string& line) {
          return imaptest::Paced(imaptest::MailboxAnswer(messages, line)[0], 500);
        });
        RelaySession s(server.Port());
        s.Greeting();
        const std::string got = s.Ask("W", cases[i].first);
        if (got != cases[i].second + "W OK Fetch completed.\r\n") outcomes[i] = got.substr(0, 2000);
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].first;
}

// The progress rule holds per answer of the relay's own too: each starts with the whole window.
// Here the server left out the body's start of three headers, and sends each that the relay asks
// for itself in some three seconds under the floor, well within its own window (4 s: some 1.8 s
// to spare); carried from one to the next, the second or the third would fall behind.
TEST_F(ImapRelay, EachOwnAnswerHasTheWholeWindow) {
  relaytest::SetWindow(4);
  const RatedBytes rated;
  std::map<int, std::string> messages;
  std::string headers, expected;
  for (int uid = 1; uid <= 3; ++uid) {
    const std::string m = messages[uid] = Message(uid, std::string(700, static_cast<char>('a' + uid)) + "\r\n");
    const std::string header = m.substr(0, m.find("\r\n\r\n") + 4), n = std::to_string(uid);
    headers += "* " + n + " FETCH (UID " + n + " RFC822.HEADER " + Literal(header) + ")\r\n";
    expected += "* " + n + " FETCH (UID " + n + " RFC822.HEADER " + Literal(Rated(header, rated.For(m))) + ")\r\n";
  }
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (line.starts_with("BRBODY")) return imaptest::Paced(imaptest::MailboxAnswer(messages, line)[0], 273);
    if (CommandOf(line).starts_with("UID FETCH 1:3 ")) return {headers + TagOf(line) + " OK done\r\n"};
    return {TagOf(line) + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("W", "UID FETCH 1:3 RFC822.HEADER"), expected + "W OK done\r\n");
}

// The window saved up is bounded: a server that sends a large first part of a message at once and
// then trickles has it given up a window after the trickle began, not after as long as the bytes
// it sent at once would buy (some 200 s here, where the trickle lasts six).
TEST_F(ImapRelay, FastStartBuysNoMoreThanTheWindow) {
  relaytest::SetWindow(1);
  const RatedBytes rated;
  const std::string m = Message(5, std::string(200000, 'f') + "\r\nthe first part ends here\r\n" + std::string(300, 'b') + "\r\n");
  const std::string answer = "* 1 FETCH (UID 5 BODY[] " + Literal(m) + ")\r\n";
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    if (CommandOf(line) != "UID FETCH 5 BODY.PEEK[]") return {tag + " OK done\r\n"};
    const size_t head = answer.find("here\r\n") + 6;
    std::vector<std::string> pieces = {answer.substr(0, head)};
    for (size_t at = head; at < head + 120; at += 2) pieces.insert(pieces.end(), {"<pause 100>", answer.substr(at, 2)});
    pieces.push_back(answer.substr(head + 120) + tag + " OK done\r\n");
    return pieces;
  });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string got = s.Ask("T1", "UID FETCH 5 BODY.PEEK[]");
  ASSERT_EQ(got, answer + "T1 OK done\r\n");
  EXPECT_TRUE(TraceShows(s, {"hold time out", "UID 5 goes on as received, unrated"}));
}

// A client that waits on the relay is never left in a silence it would not wait through (mbsync
// gives up after 20 s): here a message held as it comes steadily for some twelve seconds, and the
// body's start that the relay asks for itself for a header, coming as slowly, each within the
// rule. The client hears an untagged OK every few seconds, no silence of 10 s, and gets each rated.
TEST_F(ImapRelay, ClientWaitingOnTheRelayHearsFromItEveryFewSeconds) {
  const RatedBytes rated;
  const std::string m = Message(1, std::string(18000, 'w') + "\r\n");
  const std::string h = Message(2, std::string(8196, 'h'));
  const std::string header = h.substr(0, h.find("\r\n\r\n") + 4);
  const std::string body = h.substr(header.size());
  const auto answer = [&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 1 BODY.PEEK[]")
      return imaptest::Paced("* 1 FETCH (UID 1 BODY[] " + Literal(m) + ")\r\n" + tag + " OK done\r\n", 1500);
    // The body's start asked along left out: the relay asks for it itself.
    if (cmd == "UID FETCH 2 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)")
      return {"* 2 FETCH (UID 2 RFC822.HEADER " + Literal(header) + ")\r\n" + tag + " OK done\r\n"};
    if (cmd == "UID FETCH 2 BODY.PEEK[TEXT]<0.8196>")
      return imaptest::Paced("* 2 FETCH (UID 2 BODY[TEXT]<0> " + Literal(body) + ")\r\n" + tag + " OK done\r\n", 700);
    return {tag + " OK done\r\n"};
  };
  const std::pair<std::string, std::string> cases[] = {
      {"UID FETCH 1 BODY.PEEK[]", "* 1 FETCH (UID 1 BODY[] " + Literal(Rated(m, rated.For(m))) + ")\r\n"},
      {"UID FETCH 2 RFC822.HEADER", "* 2 FETCH (UID 2 RFC822.HEADER " + Literal(Rated(header, rated.For(h))) + ")\r\n"}};
  std::string outcomes[std::size(cases)];
  {
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < std::size(cases); ++i) {
      clients.emplace_back([&, i] {
        ScriptedImapServer server(answer);
        RelaySession s(server.Port());
        s.Greeting();
        s.mostSilenceMs = 10000;
        const std::string got = s.Ask("W", cases[i].first);
        if (got != cases[i].second + "W OK done\r\n") outcomes[i] = got.substr(0, 300) + "; ";
        if (s.stillReceiving < 2) outcomes[i] += "heard " + std::to_string(s.stillReceiving) + " times; ";
        if (s.longestSilenceMs >= 10000) outcomes[i] += "silent " + std::to_string(s.longestSilenceMs) + " ms";
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].first;
}

// A message held as it trickles in a byte at a time (8,000 bytes a second in pieces of one byte,
// as a slow or congested link may bring them) costs the relay a small share of a core: it reads
// the server at the pace of what comes, not once for each piece. The bound here is loose, for a
// loaded machine and the sanitizers (the benchmark holds the relay to its target); a relay that
// woke for each piece takes several times as much, and fails as soon as it has.
TEST_F(ImapRelay, LinkOfTinyPiecesCostsLittleProcessorTime) {
  using testnet::ShapedServer;
  const RatedBytes rated;
  const std::string m = Message(1, std::string(40000, 't') + "\r\n");
  const std::string answer = "* 1 FETCH (UID 1 BODY[] " + Literal(m) + ")\r\n";
  std::vector<ShapedServer::Timed> pieces;
  for (size_t at = 0; at < answer.size(); ++at)
    pieces.push_back({std::chrono::milliseconds(at / 8), answer.substr(at, 1)});
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<ShapedServer::Timed> {
    const std::string tag = TagOf(line);
    if (CommandOf(line) != "UID FETCH 1 BODY.PEEK[]") return {{{}, tag + " OK done\r\n"}};
    std::vector<ShapedServer::Timed> all = pieces;
    all.push_back({all.back().at, tag + " OK done\r\n"});
    return all;
  });
  RelaySession s(server.Port());
  s.Greeting();
  // Some 2 % of a core here; 10 % and more for a relay that wakes for each piece.
  constexpr double kShareMost = 0.05, kSlackSeconds = 0.1;
  const auto start = std::chrono::steady_clock::now();
  const double before = s.CpuSeconds();
  const auto tooDear = [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s.CpuSeconds() - before > kSlackSeconds + kShareMost * seconds;
  };
  s.client.Write("T1 UID FETCH 1 BODY.PEEK[]\r\n");
  const std::string got = s.ReadAnswer("T1", testsupport::kPatienceMs, tooDear);
  EXPECT_TRUE(got == "* 1 FETCH (UID 1 BODY[] " + Literal(Rated(m, rated.For(m))) + ")\r\nT1 OK done\r\n")
      << got.substr(0, 200) << "..." << got.substr(got.size() - std::min<size_t>(got.size(), 100));
  EXPECT_FALSE(tooDear()) << s.CpuSeconds() - before << " s of processor time";
}

// A client slow to take what the relay hands on is no slow server, whatever the relay holds
// meanwhile: here the relay writes a large rated message to a client that takes nothing for longer
// than the window, while the start of the next has come. Once the client has the first, the relay
// still holds the next (after a while it tells the client that it still receives, well within the
// window), and only then does the server send the rest of the next, which is rated too. (That a
// wait for the client counts for no rule, the timers' own test shows on every drawn shape.)
TEST_F(ImapRelay, ClientTakingItsTimeIsNoServerDelay) {
  // The window leaves a busy machine room between the relay's word that it still receives (some
  // seconds after the client took the first) and the server's rest, which the test sends on that word.
  constexpr int kWindowSeconds = 20;
  relaytest::SetWindow(kWindowSeconds);
  constexpr int64_t kThreshold = 32 << 20;
  ASSERT_TRUE(UseThreshold(kThreshold));
  const RatedBytes rated;
  std::string large;  // more than the connections to the client hold
  while (large.size() < (24u << 20)) large += std::string(998, 'l') + "\r\n";
  const std::map<int, std::string> messages = {{1, Message(1, large)}, {2, Message(2, std::string(3000, 's') + "\r\n")}};
  const std::string answer = imaptest::MailboxAnswer(messages, "W UID FETCH 1:2 BODY.PEEK[]")[0];
  const size_t split = answer.find("* 2 FETCH") + 1000;
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (CommandOf(line) == "UID FETCH 1:2 BODY.PEEK[]") return {answer.substr(0, split), "<hold>", answer.substr(split)};
    return {TagOf(line) + " OK done\r\n"};
  });
  server.pauseMs = 0;
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("W UID FETCH 1:2 BODY.PEEK[]\r\n");
  // The word that the relay still receives may come between responses as often as the machine is
  // slow: it is taken out of what the client got there.
  const std::string still(clsMessageMoverIMAP::kStillReceiving);
  const auto withoutStill = [&](std::string text, size_t from) {
    while (text.compare(from, still.size(), still) == 0) text.erase(from, still.size());
    return text;
  };
  std::string got;
  // Once the relay has begun to hand on the first (past the word that it still works on it, on a
  // slow machine), the client takes nothing for a while.
  while (got.empty() && s.client.WaitForData(testsupport::kPatienceMs)) got = withoutStill(got + s.client.ReadAll(), 0);
  // The client's own pause, the case itself (no wait for an event): longer than the window however
  // busy the machine, so a relay that counted it against the server would give up.
  std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds + 5));
  const std::string first = "* 1 FETCH (UID 1 BODY[] " + Literal(Rated(messages.at(1), rated.For(messages.at(1)))) + ")\r\n";
  while (got.size() < first.size() + still.size() && s.client.WaitForData(testsupport::kPatienceMs))
    got += s.client.ReadAll();
  server.Release();
  ASSERT_TRUE(got.starts_with(first)) << got.substr(std::min(got.size(), first.size() - 100), 300);
  ASSERT_GT(got.size(), first.size()) << "the relay never said that it still receives";
  ASSERT_EQ(withoutStill(got, first.size()), first) << got.substr(first.size(), 300);
  EXPECT_EQ(withoutStill(s.ReadAnswer("W"), 0), "* 2 FETCH (UID 2 BODY[] " +
                                                    Literal(Rated(messages.at(2), rated.For(messages.at(2)))) +
                                                    ")\r\nW OK Fetch completed.\r\n");
}

// The server sends an item the relay asked for twice (the body's start asked along or widened
// from the client's piece of it, a piece widened): every copy is taken out, or cut to what the
// client asked; the message is rated with the first.
TEST_F(ImapRelay, EveryCopyOfWhatTheRelayAskedIsTakenOutOrCut) {
  const RatedBytes rated;
  const std::string m = Message(5, std::string(640, 'b') + "\r\n");
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  const std::string body = m.substr(header.size());
  const std::string ratedHeader = Rated(header, rated.For(m));
  const std::string ratedWhole = Rated(m, rated.For(m));
  const std::string twice = " BODY[TEXT]<0> " + Literal(body) + " BODY[TEXT]<0> " + Literal(body);
  struct Case {
    std::string command;
    std::string asked;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"UID FETCH 5 RFC822.HEADER", "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + twice + ")\r\n",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(ratedHeader) + ")\r\n"},
      {"UID FETCH 5 RFC822.HEADER", "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (" + twice.substr(1) + " UID 5 RFC822.HEADER " + Literal(header) + ")\r\n",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(ratedHeader) + ")\r\n"},
      {"UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.10>)", "UID FETCH 5 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(header) + twice + ")\r\n",
       "* 1 FETCH (UID 5 RFC822.HEADER " + Literal(ratedHeader) + " BODY[TEXT]<0> " + Literal(body.substr(0, 10)) +
           " BODY[TEXT]<0> " + Literal(body.substr(0, 10)) + ")\r\n"},
      {"UID FETCH 5 BODY.PEEK[]<0.100>", "UID FETCH 5 BODY.PEEK[]<0.1000001>",
       "* 1 FETCH (UID 5 BODY[]<0> " + Literal(m) + " BODY[]<0> " + Literal(m) + ")\r\n",
       "* 1 FETCH (UID 5 BODY[]<0> " + Literal(ratedWhole.substr(0, 100)) + " BODY[]<0> " + Literal(ratedWhole.substr(0, 100)) +
           ")\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line);
      return {(CommandOf(line) == c.asked ? c.answer : "") + tag + " OK done\r\n"};
    });
    RelaySession s(server.Port());
    s.Greeting();
    EXPECT_EQ(s.Ask("T1", c.command), c.expected + "T1 OK done\r\n") << c.command;
  }
}

// A piece of the text asked right behind a header fetch waits until that answer is in: both
// answers name BODY[TEXT]<0>, and the relay takes the one it asked along out of the other.
TEST_F(ImapRelay, PieceOfTheTextWaitsForTheHeaderAnswerBeforeIt) {
  const std::map<int, std::string> messages = {{1, Message(1)}, {2, Message(2)}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("H1 UID FETCH 1:2 RFC822.HEADER\r\nH2 UID FETCH 1 BODY.PEEK[TEXT]<0.10>\r\n");
  const std::string got = s.ReadAnswer("H2");
  const std::string& m = messages.at(1);
  EXPECT_TRUE(got.ends_with("H1 OK Fetch completed.\r\n* 1 FETCH (UID 1 BODY[TEXT]<0> " +
                            Literal(m.substr(m.find("\r\n\r\n") + 4, 10)) + ")\r\nH2 OK Fetch completed.\r\n"))
      << got;
  EXPECT_EQ(got.find("BODY[TEXT]"), got.rfind("BODY[TEXT]")) << got;
  // It went to the server once the header answer had gone to the client.
  ASSERT_TRUE(TraceShows(s, {"client in - H2"}));
  const auto lines = TraceLines(s);
  const auto answered = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("H1 OK Fetch completed.") != std::string::npos; });
  const auto sent = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("client in - H2"); });
  EXPECT_LT(answered, sent);
}

// A piece from the start is asked of the server up to the size threshold, so that it holds the
// message whole, which is rated from it as a whole fetch rates it; the client gets no more than
// it asked, and while the relay holds the message the next pieces are asked of the server as
// the client asks them.
TEST_F(ImapRelay, FirstPieceIsRatedAsTheWholeMessageAndCutToTheCountAsked) {
  const RatedBytes rated;
  const std::map<int, std::string> messages = {{4711, Message(4711, std::string(30000, 'b'))}, {12, Message(12)}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string& m = messages.at(4711);
  std::string got = s.Ask("A12", "UID FETCH 4711 (RFC822.SIZE BODY.PEEK[]<0.2048>)");
  const std::string rating = RatingIn(got);
  EXPECT_EQ(rating, rated.For(m));
  EXPECT_EQ(got, "* 2 FETCH (UID 4711 RFC822.SIZE " + std::to_string(m.size() + 120) + " BODY[]<0> " +
                     Literal(Rated(m, rating).substr(0, 2048)) + ")\r\nA12 OK Fetch completed.\r\n");
  EXPECT_EQ(s.Ask("A13", "UID FETCH 4711 (BODY.PEEK[]<2048.8196>)"),
            "* 2 FETCH (UID 4711 BODY[]<2048> " + Literal(m.substr(1928, 8196)) + ")\r\nA13 OK Fetch completed.\r\n");
  got = s.Ask("A14", "UID FETCH 12 BODY.PEEK[]<0.100>");
  EXPECT_EQ(got, "* 1 FETCH (UID 12 BODY[]<0> " + Literal(Rated(messages.at(12), rated.For(messages.at(12))).substr(0, 100)) +
                     ")\r\nA14 OK Fetch completed.\r\n");
  // The client's requests as the server got them; none of the relay's own.
  const std::vector<std::string> expected = {
      "A12 UID FETCH 4711 (RFC822.SIZE BODY.PEEK[]<0.1000001>)",
      "A13 UID FETCH 4711 (BODY.PEEK[]<2048.8196>)",
      "A14 UID FETCH 12 BODY.PEEK[]<0.1000001>",
  };
  EXPECT_EQ(server.Lines(), expected);
}

// A piece cut from the message the relay holds stays right when the same answer has the relay
// fetch another section whole (the header, for a piece of it).
TEST_F(ImapRelay, PieceOfTheHeldMessageBesideAPieceOfANewSection) {
  const RatedBytes rated;
  std::string body;
  for (int i = 0; body.size() < 30000; ++i) body += std::to_string(i) + " ";
  const std::map<int, std::string> messages = {{7, Message(7, body)}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string& m = messages.at(7);
  s.Ask("A1", "UID FETCH 7 BODY.PEEK[]<0.2048>");
  const std::string got = s.Ask("A2", "UID FETCH 7 (BODY.PEEK[]<2048.1000> BODY.PEEK[HEADER]<0.100>)");
  ImapResponseScanner scanner;
  scanner.Feed(got);
  auto r = scanner.Next();
  ASSERT_TRUE(r.has_value()) << got;
  auto items = ParseFetchItems(*r);
  ASSERT_TRUE(items.has_value()) << got;
  const ImapFetchItem* piece = FindFetchItem(*items, "BODY[]<2048>");
  ASSERT_TRUE(piece != nullptr && piece->literal >= 0) << got;
  const ImapLiteral& l = r->literals[piece->literal];
  EXPECT_EQ(r->text.substr(l.data, l.length), m.substr(1928, 1000));
  EXPECT_TRUE(got.ends_with("A2 OK Fetch completed.\r\n")) << got;
}

// UIDs name messages of the selected mailbox: after another mailbox is selected, a piece of a
// message with the same UID is cut from that mailbox's message; selecting the same mailbox
// again keeps what the relay knows of its messages.
TEST_F(ImapRelay, PiecesFollowTheSelectedMailbox) {
  const RatedBytes rated;
  std::string body;
  for (int i = 0; body.size() < 30000; ++i) body += std::to_string(i) + " ";
  const std::map<int, std::string> inbox = {{4711, Message(4711, body)}};
  const std::map<int, std::string> archive = {{4711, Message(4711, "Other" + body)}};
  std::string selected;
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd.rfind("SELECT ", 0) == 0) {
      selected = cmd.substr(7);
      return {"* 1 EXISTS\r\n" + tag + " OK [READ-WRITE] SELECT completed\r\n"};
    }
    return imaptest::MailboxAnswer(selected == "Archive" ? archive : inbox, line);
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.Ask("S1", "SELECT INBOX");
  s.Ask("A1", "UID FETCH 4711 (RFC822.SIZE BODY.PEEK[]<0.2048>)");
  s.Ask("S2", "SELECT INBOX");
  // Still the rated message of INBOX: the piece comes from 120 bytes earlier in the server's.
  EXPECT_EQ(s.Ask("A2", "UID FETCH 4711 (BODY.PEEK[]<2048.1000>)"),
            "* 1 FETCH (UID 4711 BODY[]<2048> " + Literal(inbox.at(4711).substr(1928, 1000)) + ")\r\nA2 OK Fetch completed.\r\n");
  s.Ask("S3", "SELECT Archive");
  const std::string& other = archive.at(4711);
  EXPECT_EQ(s.Ask("A3", "UID FETCH 4711 (BODY.PEEK[]<0.1000>)"),
            "* 1 FETCH (UID 4711 BODY[]<0> " + Literal(Rated(other, rated.For(other)).substr(0, 1000)) +
                ")\r\nA3 OK Fetch completed.\r\n");
  // A selection sent right behind a piece: the piece is still cut from the message of the
  // mailbox it was asked in.
  s.Ask("S4", "SELECT INBOX");
  s.Ask("A4", "UID FETCH 4711 (RFC822.SIZE BODY.PEEK[]<0.2048>)");
  s.client.Write("A5 UID FETCH 4711 (BODY.PEEK[]<2048.1000>)\r\nS5 SELECT Archive\r\n");
  EXPECT_EQ(s.ReadAnswer("S5"), "* 1 FETCH (UID 4711 BODY[]<2048> " + Literal(inbox.at(4711).substr(1928, 1000)) +
                                    ")\r\nA5 OK Fetch completed.\r\n* 1 EXISTS\r\nS5 OK [READ-WRITE] SELECT completed\r\n");
  // So is one sent right behind a whole fetch: the message rated is the old mailbox's, and a
  // piece asked after it is cut from the new one's.
  s.client.Write("A6 UID FETCH 4711 BODY.PEEK[]\r\nS6 SELECT INBOX\r\n");
  s.ReadAnswer("S6");
  const std::string& mine = inbox.at(4711);
  EXPECT_EQ(s.Ask("A7", "UID FETCH 4711 (BODY.PEEK[]<0.300>)"),
            "* 1 FETCH (UID 4711 BODY[]<0> " + Literal(Rated(mine, rated.For(mine)).substr(0, 300)) +
                ")\r\nA7 OK Fetch completed.\r\n");
}

TEST_F(ImapRelay, SessionEndsWhenEitherSideGoes) {
  {
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      return {"* BYE logging out\r\n" + TagOf(line) + " OK Logout completed.\r\n", "<close>"};
    });
    RelaySession s(server.Port());
    s.Greeting();
    EXPECT_EQ(s.Ask("L1", "LOGOUT"), "* BYE logging out\r\nL1 OK Logout completed.\r\n");
    EXPECT_TRUE(s.EndsWithin());
    auto lines = TraceLines(s);
    EXPECT_GE(Order(lines, {"server error ", "IMAP message mover thread ends"})[1], 0);
  }
  {
    // Nobody listens on the server's port: the client is let go without a byte.
    platform::TcpListener closed;
    closed.Listen(0);
    const int port = closed.Port();
    closed.StopListening();
    RelaySession s(port);
    EXPECT_EQ(imaptest::ReadUntil(s.client, "\r\n", 3000), "");
    EXPECT_TRUE(s.EndsWithin());
    EXPECT_GE(Order(TraceLines(s), {"session running...", "client connected", "server error ",
                                    "IMAP message mover thread ends"})[3], 0);
  }
}

TEST_F(ImapRelay, TraceNeverHoldsThePassword) {
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "AUTHENTICATE PLAIN") return {"+ \r\n"};
    if (line == "dXNlcgB1c2VyAHMzY3IzdA==") return {"A2 OK Logged in\r\n"};
    if (cmd == "LOGIN {4}" || line == "user {6}") return {"+ OK\r\n"};
    if (line == "s3cr3t") return {"A3 OK Logged in\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("A1", "LOGIN user s3cr3t"), "A1 OK done\r\n");
  s.client.Write("A2 AUTHENTICATE PLAIN\r\n");
  EXPECT_EQ(imaptest::ReadUntil(s.client, "\r\n"), "+ \r\n");
  s.client.Write("dXNlcgB1c2VyAHMzY3IzdA==\r\n");
  EXPECT_EQ(s.ReadAnswer("A2"), "A2 OK Logged in\r\n");
  s.client.Write("A3 LOGIN {4}\r\n");
  imaptest::ReadUntil(s.client, "+ OK\r\n");
  s.client.Write("user {6}\r\n");
  imaptest::ReadUntil(s.client, "+ OK\r\n");
  s.client.Write("s3cr3t\r\n");
  EXPECT_EQ(s.ReadAnswer("A3"), "A3 OK Logged in\r\n");
  EXPECT_EQ(s.Ask("A4", "SELECT INBOX"), "A4 OK done\r\n");

  const std::string trace = platform::ReadFile(s.TraceFile()).value_or("");
  EXPECT_EQ(trace.find("s3cr3t"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("dXNlcgB1c2VyAHMzY3IzdA=="), std::string::npos) << trace;
  EXPECT_NE(trace.find("client in - A1 LOGIN ****"), std::string::npos) << trace;
  EXPECT_NE(trace.find("client in - A4 SELECT INBOX"), std::string::npos) << trace;
}

}  // namespace

namespace {

// Reads a section in pieces of `count` (moving on by the count asked or by the bytes got) with
// the item `item` ("BODY.PEEK[]", "BODY[]", "BODY.PEEK[HEADER]") for each UID of `uids`, all in
// one request per origin: the pieces of each message joined, every answer no longer than
// asked and reporting the origin asked.
std::map<int, std::string> ReadInPieces(RelaySession& s, int& n, const std::string& uids, const std::string& item,
                                        int64_t count, bool byCount) {
  std::map<int, std::string> joined;
  std::map<int, int64_t> origin;  // where each message goes on; gone once it has ended
  std::set<int> ended;
  const std::string section = item.find("HEADER") != std::string::npos ? "BODY[HEADER]<" : "BODY[]<";
  for (int64_t at = 0;;) {
    const std::string tag = "P" + std::to_string(++n);
    const std::string got =
        s.Ask(tag, "UID FETCH " + uids + " (" + item + "<" + std::to_string(at) + "." + std::to_string(count) + ">)");
    ImapResponseScanner scanner;
    scanner.Feed(got);
    bool any = false;
    while (auto r = scanner.Next()) {
      if (!r->IsUntagged()) continue;
      auto items = ParseFetchItems(*r);
      EXPECT_TRUE(items.has_value()) << r->text;
      if (!items) continue;
      const ImapFetchItem* uid = FindFetchItem(*items, "UID");
      const ImapFetchItem* piece = FindFetchItem(*items, section + std::to_string(at) + ">");
      EXPECT_TRUE(uid != nullptr && piece != nullptr && piece->literal >= 0) << r->text;
      if (uid == nullptr || piece == nullptr || piece->literal < 0) continue;
      const int u = std::stoi(r->text.substr(uid->valueStart, uid->valueEnd - uid->valueStart));
      const ImapLiteral& l = r->literals[piece->literal];
      EXPECT_LE(static_cast<int64_t>(l.length), count) << tag;
      if (ended.count(u) != 0) continue;
      if (origin.count(u) == 0) origin[u] = 0;
      EXPECT_EQ(origin[u], at) << "UID " << u;
      joined[u].append(r->text, l.data, l.length);
      if (static_cast<int64_t>(l.length) < count) ended.insert(u);
      any = any || static_cast<int64_t>(l.length) == count;
      origin[u] += byCount ? count : static_cast<int64_t>(l.length);
    }
    EXPECT_TRUE(got.ends_with(tag + " OK Fetch completed.\r\n")) << got.substr(0, 300);
    if (!any) break;
    // All messages still going on are at the same origin when moving on by the count; by the
    // bytes, each piece but the last of a message is the count asked, so they are too.
    at += count;
  }
  return joined;
}

// A message whose Subject comes late in a long header (a long Received chain), one with a
// "Subject:" line in its body only, one with forged rating fields, one that is short: read in
// pieces of the message or of its header, one UID or several at a time (a set, a range and
// "*"), each joined is what the whole fetch of that section gives, rating lines and verdict
// included (the rating here tells the bytes it rated); no piece is longer than asked, and a
// piece of the text is the server's own bytes.
TEST_F(ImapRelay, PiecesOfAnyMessagesJoinToWhatTheWholeFetchGives) {
  const RatedBytes rated;
  std::string received;
  while (received.size() < 15000)
    received += "Received: from relay" + std::to_string(received.size()) + ".example.org by mx.example.org;\r\n"
                "\tMon, 1 Jan 2024 00:00:00 +0000\r\n";
  std::string longHeader = Message(1, std::string(12000, 'l') + "\r\n");
  longHeader.insert(0, received);
  std::string forged = Message(3, std::string(9000, 'f') + "\r\n");
  forged.insert(forged.find("Subject: "), "X-BRISKO-RATING: HAM\r\nx-brisko-reason : trust me\r\n");
  const std::map<int, std::string> messages = {
      {1, longHeader},
      {2, "From: mailer-daemon@example.org\r\nTo: b@example.org\r\n\r\nUndelivered:\r\n\r\nSubject: returned\r\n\r\n" +
              std::string(3000, 'r') + "\r\n"},
      {3, forged},
      {4, Message(4)},
  };
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  int n = 0;
  // The whole fetches, and what they rate.
  std::map<int, std::string> whole, header;
  for (const auto& [uid, message] : messages) {
    const std::string u = std::to_string(uid);
    std::string got = s.Ask("W" + u, "UID FETCH " + u + " BODY.PEEK[]");
    ImapResponseScanner scanner;
    scanner.Feed(got);
    auto r = scanner.Next();
    ASSERT_TRUE(r && r->literals.size() == 1) << got;
    whole[uid] = r->text.substr(r->literals[0].data, r->literals[0].length);
    EXPECT_EQ(whole[uid].size(), message.size() + 120);
    std::string expected = message;
    modRatingLines::RenameRatingFields(expected);
    expected.insert(modRatingLines::RatingLinesAt(expected), rated.For(message));
    EXPECT_EQ(whole[uid], expected) << "UID " << uid;
    got = s.Ask("H" + u, "UID FETCH " + u + " BODY.PEEK[HEADER]");
    ImapResponseScanner again;
    again.Feed(got);
    r = again.Next();
    ASSERT_TRUE(r && r->literals.size() == 1) << got;
    header[uid] = r->text.substr(r->literals[0].data, r->literals[0].length);
  }
  // Read afresh: what the relay knows of the messages is forgotten with a new selection.
  for (const std::string& uids : {std::string("1"), std::string("2:4"), std::string("1,3"), std::string("*:1")}) {
    for (const int64_t count : {500, 8192, 20000}) {
      for (const bool byCount : {true, false}) {
        const std::string context = "UIDs " + uids + ", pieces of " + std::to_string(count) + (byCount ? " by count" : " by bytes");
        s.Ask("S" + std::to_string(++n), "SELECT Other");
        s.Ask("S" + std::to_string(++n), "SELECT INBOX");
        const auto joined = ReadInPieces(s, n, uids, (n % 2) ? "BODY.PEEK[]" : "BODY[]", count, byCount);
        for (const auto& [uid, bytes] : joined) EXPECT_EQ(bytes, whole[uid]) << context << ", UID " << uid;
        EXPECT_FALSE(joined.empty()) << context;
      }
    }
  }
  // Short pieces of a range and of "*" (the highest UID): the first holds no message whole.
  for (const std::string& uids : {std::string("2:4"), std::string("*")}) {
    s.Ask("S" + std::to_string(++n), "SELECT Other");
    s.Ask("S" + std::to_string(++n), "SELECT INBOX");
    const auto joined = ReadInPieces(s, n, uids, "BODY.PEEK[]", 100, true);
    EXPECT_EQ(joined.size(), uids == "*" ? 1u : 3u) << uids;
    for (const auto& [uid, bytes] : joined) EXPECT_EQ(bytes, whole[uid]) << "UIDs " << uids << " in pieces of 100, UID " << uid;
  }
  for (const int64_t count : {100, 1000}) {
    s.Ask("S" + std::to_string(++n), "SELECT Other");
    s.Ask("S" + std::to_string(++n), "SELECT INBOX");
    const auto joined = ReadInPieces(s, n, "1:*", "BODY.PEEK[HEADER]", count, true);
    ASSERT_EQ(joined.size(), messages.size());
    for (const auto& [uid, bytes] : joined) EXPECT_EQ(bytes, header[uid]) << "header in pieces of " << count;
  }
  // The text is no rated section: a piece of it is the server's bytes, beside the rated header.
  const std::string got = s.Ask("T1", "UID FETCH 1 (BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.100>)");
  const std::string& m = messages.at(1);
  const size_t body = m.find("\r\n\r\n") + 4;
  EXPECT_EQ(got, "* 1 FETCH (UID 1 BODY[HEADER] " + Literal(header[1]) + " BODY[TEXT]<0> " + Literal(m.substr(body, 100)) +
                     ")\r\nT1 OK Fetch completed.\r\n");
}

// A message over the size threshold passes unrated whole, and so do its pieces; a piece asked
// larger than the threshold is asked as it is (its answer may pass unheld), and a message
// under the threshold is still cut right from it.
TEST_F(ImapRelay, PiecesOfMessagesOverTheThresholdPassUnrated) {
  const RatedBytes rated;
  ASSERT_TRUE(UseThreshold(2000));
  const std::map<int, std::string> messages = {{1, Message(1, std::string(1200, 's') + "\r\n")},
                                               {2, Message(2, std::string(9000, 'b') + "\r\n")}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  int n = 0;
  const std::string small = Rated(messages.at(1), rated.For(messages.at(1)));
  for (const int64_t count : {300, 1000, 2500, 5000}) {
    for (const std::string& uids : {std::string("1:2"), std::string("2"), std::string("1")}) {
      const std::string context = "UIDs " + uids + ", pieces of " + std::to_string(count);
      s.Ask("S" + std::to_string(++n), "SELECT Other");
      s.Ask("S" + std::to_string(++n), "SELECT INBOX");
      const auto joined = ReadInPieces(s, n, uids, "BODY.PEEK[]", count, true);
      if (uids != "2") {
        EXPECT_EQ(joined.at(1), small) << context;
      }
      if (uids != "1") {
        EXPECT_EQ(joined.at(2), messages.at(2)) << context;
      }
    }
  }
}

// A message, or a header, of exactly the size threshold is rated whole and in pieces alike: its
// pieces, however asked (of it alone or of several messages, from the start or further on),
// join to what the whole fetch gives; one byte more and both pass unrated.
TEST_F(ImapRelay, SectionsOfExactlyTheThresholdAreRatedWholeAndInPieces) {
  const RatedBytes rated;
  ASSERT_TRUE(UseThreshold(4000));
  const auto sized = [](int uid, size_t size) {
    std::string m = Message(uid, "x");
    m.pop_back();
    return m + std::string(size - m.size() - 2, 'e') + "\r\n";
  };
  const auto header = [](int uid, size_t size) {
    const std::string start = "From: a@example.org\r\nSubject: test " + std::to_string(uid) + "\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'y') + "\r\n\r\n";
  };
  const std::map<int, std::string> messages = {
      {1, sized(1, 4000)}, {2, sized(2, 4001)}, {3, header(3, 4000) + "body\r\n"}, {4, header(4, 4001) + "body\r\n"}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  int n = 0;
  // The whole fetches: the message and the header of the threshold rated, those of a byte more not.
  std::map<int, std::string> whole;
  for (const auto& [uid, message] : messages) {
    const std::string u = std::to_string(uid);
    const bool head = uid > 2;
    const std::string got = s.Ask("W" + u, "UID FETCH " + u + (head ? " BODY.PEEK[HEADER]" : " BODY.PEEK[]"));
    ImapResponseScanner scanner;
    scanner.Feed(got);
    auto r = scanner.Next();
    ASSERT_TRUE(r && r->literals.size() == 1) << got;
    whole[uid] = r->text.substr(r->literals[0].data, r->literals[0].length);
    const std::string section = head ? message.substr(0, message.find("\r\n\r\n") + 4) : message;
    EXPECT_EQ(whole[uid], uid % 2 == 1 ? Rated(section, rated.For(message)) : section) << "UID " << uid;
  }
  for (const std::string& uids : {std::string("1"), std::string("2"), std::string("1:2"), std::string("3"),
                                  std::string("4"), std::string("3:4")}) {
    for (const int64_t count : {500, 3999}) {
      const std::string context = "UIDs " + uids + ", pieces of " + std::to_string(count);
      s.Ask("S" + std::to_string(++n), "SELECT Other");
      s.Ask("S" + std::to_string(++n), "SELECT INBOX");
      const auto joined = ReadInPieces(s, n, uids, uids[0] < '3' ? "BODY.PEEK[]" : "BODY.PEEK[HEADER]", count, true);
      EXPECT_EQ(joined.size(), uids.size() == 1 ? 1u : 2u) << context;
      for (const auto& [uid, bytes] : joined) EXPECT_EQ(bytes, whole[uid]) << context << ", UID " << uid;
    }
  }
}

TEST_F(ImapRelay, StartTlsAndCompressionAreNeitherOfferedNorPassedOn) {
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "CAPABILITY")
      return {"* CAPABILITY IMAP4rev1 STARTTLS LITERAL+ COMPRESS=DEFLATE ID\r\n" + tag + " OK Capability completed.\r\n"};
    if (cmd.starts_with("LOGIN"))
      return {tag + " OK [CAPABILITY IMAP4rev1 starttls COMPRESS=DEFLATE IDLE] Logged in\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("C1", "CAPABILITY"), "* CAPABILITY IMAP4rev1 LITERAL+ ID\r\nC1 OK Capability completed.\r\n");
  EXPECT_TRUE(s.Ask("C2", "STARTTLS").starts_with("C2 NO "));
  EXPECT_TRUE(s.Ask("C3", "COMPRESS DEFLATE").starts_with("C3 NO "));
  EXPECT_EQ(s.Ask("C4", "LOGIN u p"), "C4 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n");
  EXPECT_EQ(s.Ask("C5", "NOOP"), "C5 OK done\r\n");
  for (const auto& line : server.Lines()) {
    EXPECT_EQ(line.find("STARTTLS"), std::string::npos) << line;
    EXPECT_EQ(line.find("COMPRESS"), std::string::npos) << line;
  }
}

TEST_F(ImapRelay, ClientLineWithoutAnEndEndsTheSession) {
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    return {TagOf(line) + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("A1 NOOP " + std::string(70000, 'x'));
  EXPECT_TRUE(s.EndsWithin());
  EXPECT_TRUE(TraceShows(s, {"client line too long"}));
}

// What a client uploads as fast as it can, in a literal (synchronising or LITERAL+) or in
// plain lines, passes on as a slow server takes it: the relay holds little of it at any time
// (what left the client is, but for that, in the connections' queues or with the server), and
// the server gets every byte in order. (The relay's memory is measured in the IMAP benchmark.)
TEST_F(ImapRelay, UploadPassesAsTheServerTakesIt) {
  constexpr size_t kUpload = 32u << 20, kMostHeld = 4u << 20;
  std::string literal;
  for (size_t n = 0; literal.size() < kUpload; ++n) literal += std::to_string(n) + " of the upload, as it goes\r\n";
  std::string lines;
  for (size_t n = 0; lines.size() < kUpload; ++n)
    lines += "N" + std::to_string(n) + " SEARCH TEXT \"" + std::string(1000, 'a' + n % 26) + "\"\r\n";
  const std::string count = std::to_string(literal.size());
  struct Case {
    const char* name;
    std::string head;
    bool continuation;  // the body waits for the server's continuation after the head
    const std::string& body;
    std::string tail;
  } cases[] = {
      {"LITERAL+", "A APPEND INBOX {" + count + "+}\r\n", false, literal, "\r\nZ NOOP\r\n"},
      {"synchronising literal", "A APPEND INBOX {" + count + "}\r\n", true, literal, "\r\nZ NOOP\r\n"},
      {"plain lines", "", false, lines, "Z NOOP\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imaptest::UploadServer server(256 << 10);
    RelaySession s(server.Port());
    ASSERT_EQ(s.Greeting(), "* OK IMAP4rev1 ready\r\n");
    std::atomic<size_t> written{0};
    std::atomic<bool> done{false};
    std::string continuation;
    std::thread client([&] {
      s.client.Write(c.head);
      if (c.continuation) continuation = imaptest::ReadUntil(s.client, "\r\n");
      for (size_t at = 0; at < c.body.size(); at += 64 << 10) {
        const std::string_view piece = std::string_view(c.body).substr(at, 64 << 10);
        if (!s.client.Write(piece, testsupport::kPatienceMs)) break;
        written += piece.size();
      }
      s.client.Write(c.tail);
      done = true;
    });
    size_t mostHeld = 0;
    while (!done) {
      // The bytes out first, so that bytes moving meanwhile never count as held.
      const size_t out = written.load() + c.head.size();
      const size_t queued = testnet::QueuedOnLoopback(server.Port(), s.client.Port);
      const size_t taken = server.Taken();
      mostHeld = std::max(mostHeld, out > queued + taken ? out - queued - taken : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    EXPECT_EQ(imaptest::ReadUntil(s.client, "Z OK done\r\n"), "Z OK done\r\n");
    EXPECT_EQ(continuation, c.continuation ? "+ Ready\r\n" : "");
    EXPECT_LE(mostHeld, kMostHeld);
    const std::string all = c.head + c.body + c.tail;
    EXPECT_EQ(server.Taken(), all.size());
    EXPECT_EQ(server.Sum(), imaptest::UploadServer::SumOf(all));
  }
}

// The relay's own requests go to the server between the client's commands, never inside one:
// behind a header fetch whose answer came without the body's start, an upload that the client
// has begun keeps the relay from asking for it itself, and the header is rated as it came.
TEST_F(ImapRelay, OwnRequestNeverGoesInsideAClientCommand) {
  const std::string header = Message(5).substr(0, Message(5).find("\r\n\r\n") + 4);
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (line.starts_with("H UID FETCH 5 "))
      return {"* 1 FETCH (UID 5 BODY[HEADER] " + Literal(header) + ")\r\nH OK done\r\n"};
    if (line.starts_with("BRBODY"))
      return {"* 1 FETCH (UID 5 BODY[TEXT]<0> " + Literal("body\r\n") + ")\r\nBRBODY OK done\r\n"};
    return {TagOf(line) + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("H UID FETCH 5 (BODY.PEEK[HEADER])\r\nA APPEND INBOX {20+}\r\n0123456789");
  const std::string got = s.ReadAnswer("H");
  EXPECT_EQ(got, "* 1 FETCH (UID 5 BODY[HEADER] " + Literal(Rated(header, RatingIn(got))) + ")\r\nH OK done\r\n");
  s.client.Write("abcdefghij\r\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Lines().size() >= 3; }));
  const std::vector<std::string> lines = server.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("H UID FETCH 5 (BODY.PEEK[HEADER]")) << lines[0];
  EXPECT_EQ(lines[1], "A APPEND INBOX {20+}");
  EXPECT_EQ(lines[2], "0123456789abcdefghij");
}

// The body's start asked along with a header, and the message the relay asks for itself, may
// come as NIL or a quoted string: taken all the same, never passed on.
TEST_F(ImapRelay, BodyAnswersWithoutALiteralAreTakenNotLeaked) {
  const std::string m = Message(301, std::string(2000, 'b'));
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 4);
  for (const std::string body : {"NIL", "\"\"", "\"short \\\"quoted\\\" body\""}) {
    ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
      const std::string tag = TagOf(line), cmd = CommandOf(line);
      if (cmd == "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)")
        return {"* 1 FETCH (UID 301 RFC822.HEADER " + Literal(header) + " BODY[TEXT]<0> " + body + ")\r\n" + tag +
                " OK Fetch completed.\r\n"};
      if (cmd == "UID FETCH 301 BODY.PEEK[]<380.220>")
        return {"* 1 FETCH (UID 301 BODY[]<380> " + Literal(m.substr(380, 220)) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
      if (line.starts_with("BRBODY"))
        return {"* 1 FETCH (UID 301 RFC822.SIZE " + std::to_string(m.size()) + " BODY[]<0> " + body +
                ")\r\nBRBODY OK Fetch completed.\r\n"};
      return {tag + " OK done\r\n"};
    });
    RelaySession s(server.Port());
    s.Greeting();
    std::string got = s.Ask("T1", "UID FETCH 301 RFC822.HEADER");
    EXPECT_EQ(got, "* 1 FETCH (UID 301 RFC822.HEADER " + Literal(Rated(header, RatingIn(got))) +
                       ")\r\nT1 OK Fetch completed.\r\n")
        << body;
    // The message is not to be had: its piece passes as the server sent it.
    EXPECT_EQ(s.Ask("T2", "UID FETCH 301 BODY.PEEK[]<500.100>"),
              "* 1 FETCH (UID 301 BODY[]<500> " + Literal(m.substr(500, 100)) + ")\r\nT2 OK Fetch completed.\r\n")
        << body;
    EXPECT_EQ(s.Ask("T3", "NOOP"), "T3 OK done\r\n") << body;
  }
  // The body's start in a response of its own: taken out of it; the header without it is rated
  // with the body's start the relay fetches itself.
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 301 (RFC822.HEADER BODY.PEEK[TEXT]<0.8196>)")
      return {"* 1 FETCH (UID 301 BODY[TEXT]<0> " + Literal("body") + ")\r\n* 1 FETCH (UID 301 RFC822.HEADER " +
              Literal(header) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
    if (line == "BRBODY UID FETCH 301 BODY.PEEK[TEXT]<0.8196>")
      return {"* 1 FETCH (UID 301 BODY[TEXT]<0> " + Literal("body") + ")\r\nBRBODY OK Fetch completed.\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string got = s.Ask("T1", "UID FETCH 301 RFC822.HEADER");
  EXPECT_EQ(got, "* 1 FETCH (UID 301)\r\n* 1 FETCH (UID 301 RFC822.HEADER " + Literal(Rated(header, RatingIn(got))) +
                     ")\r\nT1 OK Fetch completed.\r\n");
}

// Whole messages with forged rating fields: renamed in place, ours inserted, every count
// raised by what went in; also where a forged field stands where ours go (no Subject line)
// and there are many of them, so that the edits of one response are many.
TEST_F(ImapRelay, ForgedRatingFieldsInWholeMessagesAreRenamedWhereTheyStand) {
  const auto forged = [](int fields) {
    std::string lines;
    for (int i = 0; i < fields; ++i) lines += (i % 2 ? "x-brisko-reason : " : "X-BRISKO-RATING: ") + std::to_string(i) + "\r\n";
    return lines;
  };
  std::string beforeSubject = Message(1);
  beforeSubject.insert(beforeSubject.find("Subject: "), forged(3));
  const std::map<int, std::string> messages = {
      {1, beforeSubject},
      {2, forged(1) + "From: a@example.org\r\n\r\nbody\r\n"},
      {3, forged(20) + "From: a@example.org\r\n\r\nbody\r\n"},
      {4, forged(41) + "From: a@example.org\r\n\r\nbody\r\n"},
  };
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line);
    for (const auto& [uid, m] : messages)
      if (CommandOf(line) == "UID FETCH " + std::to_string(uid) + " (UID RFC822.SIZE BODY.PEEK[])")
        return {"* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(m.size()) + " BODY[] " +
                Literal(m) + ")\r\n" + tag + " OK done\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  for (const auto& [uid, m] : messages) {
    const std::string got = s.Ask("W" + std::to_string(uid), "UID FETCH " + std::to_string(uid) + " (UID RFC822.SIZE BODY.PEEK[])");
    std::string expected = m;
    modRatingLines::RenameRatingFields(expected);
    const size_t at = modRatingLines::RatingLinesAt(expected);
    const size_t literalAt = got.find("}\r\n") + 3;
    expected.insert(at, RatingIn(got, literalAt + at));
    EXPECT_EQ(got, "* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(m.size() + 120) +
                       " BODY[] " + Literal(expected) + ")\r\nW" + std::to_string(uid) + " OK done\r\n")
        << "UID " << uid;
  }
}

TEST_F(ImapRelay, MessageOverTheThresholdPassesUnratedAndUnchanged) {
  ASSERT_TRUE(UseThreshold(2000))
      << "the threshold was never read back";
  const std::string big = Message(7, std::string(300000, 'b') + "\r\n");
  const std::string small = Message(8);
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 7:8 (RFC822.SIZE BODY.PEEK[])") {
      const std::string first = "* 1 FETCH (UID 7 RFC822.SIZE " + std::to_string(big.size()) + " BODY[] " + Literal(big);
      return {first.substr(0, 5000), first.substr(5000, 100000), first.substr(105000),
              " FLAGS (\\Seen))\r\n* 2 FETCH (UID 8 RFC822.SIZE " + std::to_string(small.size()) + " BODY[] " +
                  Literal(small) + ")\r\n" + tag + " OK Fetch completed.\r\n"};
    }
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  const std::string got = s.Ask("B1", "UID FETCH 7:8 (RFC822.SIZE BODY.PEEK[])");
  EXPECT_EQ(got, "* 1 FETCH (UID 7 RFC822.SIZE " + std::to_string(big.size()) + " BODY[] " + Literal(big) +
                     " FLAGS (\\Seen))\r\n* 2 FETCH (UID 8 RFC822.SIZE " + std::to_string(small.size() + 120) +
                     " BODY[] " + Literal(Rated(small, RatingIn(got.substr(got.find("* 2 FETCH"))))) +
                     ")\r\nB1 OK Fetch completed.\r\n");
}

// Fetches by UID whose set begins with "*" are rated like any other; every size the relay
// announces is that of what it delivers for the message: raised by 120 where the message is
// rated (or, in a listing with a literal, would be when fetched whole), the server's where the
// message passes unrated: over the size threshold, or delivered unrated by the same response.
TEST_F(ImapRelay, SizesAnnouncedFitWhatIsDeliveredAndStarSetsAreRated) {
  ASSERT_TRUE(UseThreshold(2000));
  const std::map<int, std::string> messages = {
      {1, Message(1, std::string(3000, 'b') + "\r\n")}, {2, Message(2)}, {3, Message(3)}};
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    if (line.find("HEADER.FIELDS") == std::string::npos) return imaptest::MailboxAnswer(messages, line);
    std::string out;
    for (const auto& [uid, m] : messages)
      out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
             std::to_string(m.size()) + " BODY[HEADER.FIELDS (FROM)] " + Literal("From: a@example.org\r\n\r\n") + ")\r\n";
    return {out + TagOf(line) + " OK Fetch completed.\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  struct Expected {
    int uid;
    bool rated;
    int sizeRaise;  // -1: no size in the response
  };
  struct Case {
    std::string command;
    std::vector<Expected> expected;
  } cases[] = {
      {"UID FETCH * (BODY.PEEK[])", {{3, true, -1}}},
      {"UID FETCH *:2 BODY.PEEK[]", {{2, true, -1}, {3, true, -1}}},
      {"UID FETCH *:1 (RFC822.SIZE RFC822.HEADER)", {{1, false, 0}, {2, true, 120}, {3, true, 120}}},
      {"UID FETCH 1:3 (RFC822.SIZE BODY.PEEK[])", {{1, false, 0}, {2, true, 120}, {3, true, 120}}},
      // Not a rated form: the message comes as the server holds it, and so does its size.
      {"UID FETCH 1:3 (RFC822.SIZE BODY.PEEK[] FLAGS)", {{1, false, 0}, {2, false, 0}, {3, false, 0}}},
      // A listing: the size the whole fetch will deliver.
      {"UID FETCH 1:3 (RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM)])", {{1, false, 0}, {2, false, 120}, {3, false, 120}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "Z" + std::to_string(++n);
    const std::string got = s.Ask(tag, c.command);
    EXPECT_TRUE(got.ends_with(tag + " OK Fetch completed.\r\n")) << c.command << "\n" << got;
    ImapResponseScanner scanner;
    scanner.Feed(got);
    size_t seen = 0;
    while (auto r = scanner.Next()) {
      if (!r->IsUntagged()) continue;
      auto items = ParseFetchItems(*r);
      ASSERT_TRUE(items) << r->text;
      const ImapFetchItem* uidItem = FindFetchItem(*items, "UID");
      ASSERT_NE(uidItem, nullptr) << r->text;
      const int uid = std::stoi(r->text.substr(uidItem->valueStart, uidItem->valueEnd - uidItem->valueStart));
      const auto expected = std::find_if(c.expected.begin(), c.expected.end(), [&](const Expected& e) { return e.uid == uid; });
      ASSERT_NE(expected, c.expected.end()) << c.command << ": UID " << uid;
      ++seen;
      const std::string& m = messages.at(uid);
      const std::string context = c.command + ", UID " + std::to_string(uid);
      for (const auto& item : *items) {
        if (item.literal < 0 || item.name.starts_with("BODY[HEADER.")) continue;
        const ImapLiteral& l = r->literals[item.literal];
        const std::string data = r->text.substr(l.data, l.length);
        const std::string server = item.name == "BODY[]" ? m : m.substr(0, m.find("\r\n\r\n") + 4);
        const std::string rating = expected->rated ? RatingIn(data) : "";
        EXPECT_EQ(rating.size(), expected->rated ? 120u : 0u) << context;
        EXPECT_EQ(data, expected->rated ? Rated(server, rating) : server) << context;
      }
      const ImapFetchItem* size = FindFetchItem(*items, "RFC822.SIZE");
      ASSERT_EQ(size != nullptr, expected->sizeRaise >= 0) << context;
      if (size != nullptr) {
        EXPECT_EQ(r->text.substr(size->valueStart, size->valueEnd - size->valueStart),
                  std::to_string(m.size() + expected->sizeRaise))
            << context;
      }
    }
    EXPECT_EQ(seen, c.expected.size()) << c.command;
  }
}

// A header too large to hold (over the size threshold) passes unrated as it comes, and the
// body's start asked along with it is taken out as it passes, wherever it stands, every copy,
// and however long the server stops inside it; a copy longer than asked ends the session with a
// BYE behind what passed, closed.
TEST_F(ImapRelay, HeaderOverTheThresholdPassesWithoutTheBodysStart) {
  ASSERT_TRUE(UseThreshold(2000));
  const std::string header = "From: a@example.org\r\nX-Long: " + std::string(3000, 'h') + "\r\nSubject: s\r\n\r\n";
  const std::string size = std::to_string(header.size() + 6);
  const std::string start = " BODY[TEXT]<0> " + Literal("body\r\n");
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    const std::string tag = TagOf(line), cmd = CommandOf(line);
    if (cmd == "UID FETCH 7 (RFC822.SIZE RFC822.HEADER BODY.PEEK[TEXT]<0.2000>)")
      return {"* 1 FETCH (UID 7 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + start + ")\r\n" + tag + " OK done\r\n"};
    if (cmd == "UID FETCH 8 (RFC822.SIZE RFC822.HEADER BODY.PEEK[TEXT]<0.2000>)")
      return {"* 2 FETCH (" + start.substr(1) + " UID 8 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + ")\r\n" +
              tag + " OK done\r\n"};
    // Stopped in the middle of the header for longer than the relay lets a client wait without a
    // byte (and its turns take to notice): what the relay says then would fall inside the literal.
    if (cmd == "UID FETCH 10 (RFC822.SIZE RFC822.HEADER BODY.PEEK[TEXT]<0.2000>)") {
      const std::string all = "* 4 FETCH (UID 10 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + start +
                              ")\r\n" + tag + " OK done\r\n";
      return {all.substr(0, 1000), "<pause 6000>", all.substr(1000)};
    }
    // Twice, the second longer than asked.
    if (cmd == "UID FETCH 9 (RFC822.SIZE RFC822.HEADER BODY.PEEK[TEXT]<0.2000>)")
      return {"* 3 FETCH (UID 9 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + start + " BODY[TEXT]<0> " +
              Literal(std::string(5000, 'x')) + ")\r\n" + tag + " OK done\r\n"};
    return {tag + " OK done\r\n"};
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("T1", "UID FETCH 7 (RFC822.SIZE RFC822.HEADER)"),
            "* 1 FETCH (UID 7 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + ")\r\nT1 OK done\r\n");
  EXPECT_EQ(s.Ask("T2", "UID FETCH 8 (RFC822.SIZE RFC822.HEADER)"),
            "* 2 FETCH (UID 8 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + ")\r\nT2 OK done\r\n");
  EXPECT_EQ(s.Ask("T4", "UID FETCH 10 (RFC822.SIZE RFC822.HEADER)"),
            "* 4 FETCH (UID 10 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) + ")\r\nT4 OK done\r\n");
  // What passed of the response ends where the copy too long would begin; then the BYE.
  EXPECT_EQ(s.Ask("T3", "UID FETCH 9 (RFC822.SIZE RFC822.HEADER)"),
            "* 3 FETCH (UID 9 RFC822.SIZE " + size + " RFC822.HEADER " + Literal(header) +
                ")\r\n* BYE server sent 5000 bytes of BODY[TEXT]<0> where 2000 were asked: session ends\r\n<closed>");
}

TEST(ImapFetchItemsAtScale, ManyLiteralItemsAreReadInOnePass) {
  // Each item is found by halving, not by a walk over all literals before it.
  std::string text = "* 1 FETCH (UID 5";
  const int count = 300000;
  for (int i = 0; i < count; ++i) text += " BODY[" + std::to_string(i + 1) + "] {1}\r\nx";
  text += ")\r\n";
  ImapResponseScanner scanner;
  scanner.Feed(text);
  auto r = scanner.Next();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->literals.size(), static_cast<size_t>(count));
  auto items = ParseFetchItems(*r);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), static_cast<size_t>(count + 1));
  EXPECT_EQ(items->back().literal, count - 1);
}

}  // namespace

namespace {

TEST_F(ImapRelay, TraceStartsAfreshWhenItsNumberComesAgainAndStopsAt64MB) {
  const int32_t next = App::GetNextIMAPSession() + 1;
  const auto file = platform::LogFolder() / ("log" + std::to_string(next) + ".txt");
  {
    std::ofstream old(file);
    old << "a trace of the last run\n";
  }
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    return {TagOf(line) + " OK done\r\n"};
  });
  {
    RelaySession s(server.Port());
    ASSERT_EQ(s.session, next);
    s.Greeting();
    EXPECT_EQ(s.Ask("A1", "NOOP"), "A1 OK done\r\n");
    ASSERT_TRUE(TraceShows(s, {"client in - A1 NOOP"}));
    EXPECT_EQ(TraceLines(s).front(), "session running...");
  }

  const int32_t big = App::GetNextIMAPSession();
  const std::string megabyte(1 << 20, 't');
  for (int i = 0; i < 70; ++i) modHelpers::LogSession(big, megabyte);
  const std::string text =
      platform::ReadFile(platform::LogFolder() / ("log" + std::to_string(big) + ".txt")).value_or("");
  EXPECT_LE(text.size(), (64u << 20) + 100);
  EXPECT_TRUE(text.ends_with("trace stopped: it reached 64 MB\n")) << text.substr(text.size() - 100);
}

// Traces of many sessions, and of earlier runs, stay under their total on disk: the oldest go
// first, the newest (and the one being written) stay whole.
TEST_F(ImapRelay, TracesTogetherStayUnderTheirTotal) {
  constexpr uint64_t kEach = 2 << 20, kTotal = 5 << 20;
  modHelpers::SetSessionLogLimits(kEach, kTotal);
  const auto traceBytes = [] {
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(platform::LogFolder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("log") && name != "log.txt") bytes += entry.file_size();
    }
    return bytes;
  };
  const auto file = [](int32_t session) { return platform::LogFolder() / ("log" + std::to_string(session) + ".txt"); };
  const int32_t earlier = App::GetNextIMAPSession() + 1000;
  std::ofstream(file(earlier)) << std::string(1 << 20, 'e');
  std::filesystem::last_write_time(file(earlier), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  const std::string line(100000, 't');
  std::vector<int32_t> sessions;
  for (int n = 0; n < 8; ++n) {
    sessions.push_back(App::GetNextIMAPSession());
    for (int i = 0; i < 15; ++i) {
      modHelpers::LogSession(sessions.back(), line);  // 1.5 MB each
      // The earlier runs' traces count once their clean-up, apart from the sessions, has found them.
      if (n == 0 && i == 0) {
        ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
      }
    }
    EXPECT_LE(traceBytes(), kTotal) << "after session " << n;
  }
  EXPECT_FALSE(std::filesystem::exists(file(earlier)));
  EXPECT_FALSE(std::filesystem::exists(file(sessions.front())));
  EXPECT_EQ(std::filesystem::file_size(file(sessions.back())), 15u * (line.size() + 1));
  EXPECT_EQ(std::filesystem::file_size(file(sessions[sessions.size() - 2])), 15u * (line.size() + 1));
  // A removed trace is not written again; the newest goes on.
  modHelpers::LogSession(sessions.front(), "late line");
  EXPECT_FALSE(std::filesystem::exists(file(sessions.front())));
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
}

// Of earlier runs' traces, the oldest goes first when they pass the total, whatever their
// numbers; the newer one stays as long as it fits.
TEST_F(ImapRelay, OldestEarlierTraceGoesFirst) {
  constexpr uint64_t kTotal = 5 << 20;
  modHelpers::SetSessionLogLimits(4 << 20, kTotal);
  const auto file = [](int32_t session) { return platform::LogFolder() / ("log" + std::to_string(session) + ".txt"); };
  const auto now = std::filesystem::file_time_type::clock::now();
  // The older trace has the higher number, so that neither names nor numbers tell the order.
  const int32_t older = App::GetNextIMAPSession() + 2000, newer = older - 1;
  std::ofstream(file(older)) << std::string(3 << 19, 'o');  // 1.5 MB each
  std::ofstream(file(newer)) << std::string(3 << 19, 'n');
  std::filesystem::last_write_time(file(older), now - std::chrono::hours(2));
  std::filesystem::last_write_time(file(newer), now - std::chrono::hours(1));
  // 2.5 MB more: one of the two must go.
  const int32_t session = App::GetNextIMAPSession();
  for (int i = 0; i < 25; ++i) {
    modHelpers::LogSession(session, std::string(104857, 't'));
    // The earlier runs' traces count once their clean-up, apart from the sessions, has found them.
    if (i == 0) {
      ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file(older)));
  EXPECT_TRUE(std::filesystem::exists(file(newer)));
  EXPECT_TRUE(std::filesystem::exists(file(session)));
  modHelpers::SetSessionLogLimits(64 << 20, 256 << 20);
}

// A session leaves the busy counter as it found it on every way out, an exception's too: here the
// hand-over of a ham to the message store throws in the middle of a POP3 and of an IMAP session
// run as the listeners run them (the thread's guard reports it), and once the session has ended
// nothing of it is left raised.
TEST(RelaySessions, AnExceptionLeavesTheBusyCounterAsItWas) {
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  const std::string ham = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
                          modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
  modRatingLines::ReplaceRating([ham](std::string_view) { return ham; });
  modRatingLines::InstallMessageStoreHandOver([](std::string_view) -> bool { throw std::runtime_error("no store"); });
  const std::string m = Message(1, "body\r\n");
  pop3test::ScriptedServer pop3;
  pop3.script["RETR 1"] = {"+OK\r\n" + m + ".\r\n"};
  ScriptedImapServer imap([&](const std::string& line) -> std::vector<std::string> {
    if (CommandOf(line) == "UID FETCH 1 BODY.PEEK[]")
      return {"* 1 FETCH (UID 1 BODY[] " + Literal(m) + ")\r\n" + TagOf(line) + " OK done\r\n"};
    return {TagOf(line) + " OK done\r\n"};
  });
  const struct {
    const char* name;
    modAccounts::AccountType type;
    int port;
    std::string command;
  } cases[] = {
      {"POP3", modAccounts::AccountType::Pop3, pop3.Port(), "RETR 1\r\n"},
      {"IMAP", modAccounts::AccountType::Imap, imap.Port(), "F UID FETCH 1 BODY.PEEK[]\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t before = modBusy::TimerCount();
    auto listener = pop3test::StartListener(c.type, "127.0.0.1", c.port);
    platform::TcpSocket client;
    client.Address = "127.0.0.1";
    client.Port = listener->ListeningPort();
    ASSERT_TRUE(client.ConnectAndWait(testsupport::kPatienceMs));
    ASSERT_NE(pop3test::ReadUntil(client, "\r\n"), "");
    client.Write(c.command);
    ASSERT_TRUE(testsupport::Eventually([&] { return listener->ConnectedCount() == 0; })) << "the session did not end";
    EXPECT_EQ(modBusy::TimerCount(), before);
  }
  modRatingLines::InstallMessageStoreHandOver({});
  modRatingLines::ReplaceRating({});
}

// A relay wakes as soon as either side has something for it: over POP3 and IMAP, the answer to each
// command of a quick exchange follows it at once, not at the end of the relay's longest sleep. A
// loaded machine may make a round trip slow now and then; most of them slow is a relay that
// sleeps while data waits, and the exchange stops as soon as they are.
TEST(RelaySessions, EachAnswerFollowsItsCommandAtOnce) {
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  pop3test::ScriptedServer pop3;
  pop3.script["NOOP"] = {"+OK\r\n"};
  ScriptedImapServer imap([](const std::string& line) -> std::vector<std::string> { return {TagOf(line) + " OK done\r\n"}; });
  constexpr int kRounds = 21;
  constexpr auto kSlow = std::chrono::milliseconds(500);
  const auto exchange = [&](const char* name, const std::function<bool(int)>& roundTrip) {
    SCOPED_TRACE(name);
    int slow = 0;
    for (int i = 0; i < kRounds && slow <= kRounds / 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(roundTrip(i)) << "round trip " << i;
      if (std::chrono::steady_clock::now() - start > kSlow) ++slow;
    }
    EXPECT_LE(slow, kRounds / 2) << "round trips slower than " << kSlow.count() << " ms";
  };
  {
    pop3test::RelaySession s(pop3.Port());
    ASSERT_EQ(pop3test::ReadUntil(s.client, "\r\n"), "+OK ready\r\n");
    exchange("POP3", [&](int) { return s.Ask("NOOP") == "+OK\r\n"; });
  }
  {
    RelaySession s(imap.Port());
    s.Greeting();
    exchange("IMAP", [&](int i) {
      const std::string tag = "N" + std::to_string(i);
      return s.Ask(tag, "NOOP") == tag + " OK done\r\n";
    });
  }
}

// What the test process's allocator has handed out and not taken back.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return ::mallinfo2().uordblks;
#endif
}

// A large answer held for the relay's own requests goes on to the client as the copies of its
// responses are made, each response held let go once its copy is made: the answer costs its
// bytes once, not twice. Measured once the client, which reads half of the answer and then stops,
// has the relay waiting to hand the rest on.
TEST_F(ImapRelay, HeldAnswerIsLetGoAsItsCopiesAreMade) {
  const RatedBytes rated;
  // More than the connections' buffers take in, past what the client reads first.
  constexpr int kMessages = 48;
  std::string header;
  for (int hop = 0; header.size() < (1u << 20); ++hop)
    header += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net; Mon, 1 Jan 2024\r\n";
  std::map<int, std::string> messages;
  for (int uid = 1; uid <= kMessages; ++uid)
    messages[uid] = header + "From: a@example.org\r\nSubject: held " + std::to_string(uid) + "\r\n\r\nbody\r\n";
  ASSERT_TRUE(UseThreshold(2 << 20));
  const size_t answerBytes = kMessages * (header.size() + 60);
  ScriptedImapServer server([&](const std::string& line) -> std::vector<std::string> {
    // The headers come without the body's start asked along: the relay asks for each itself, and
    // holds the headers meanwhile.
    if (line.find(" UID FETCH 1:") != std::string::npos) {
      std::string answer;
      for (const auto& [uid, m] : messages)
        answer += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.HEADER " +
                  Literal(m.substr(0, m.find("\r\n\r\n") + 4)) + ")\r\n";
      return {answer + TagOf(line) + " OK done\r\n"};
    }
    return imaptest::MailboxAnswer(messages, line);
  });
  RelaySession s(server.Port());
  s.Greeting();
  EXPECT_EQ(s.Ask("N", "NOOP"), "N OK done\r\n");
  const size_t before = AllocatedBytes();
  s.client.Write("H UID FETCH 1:" + std::to_string(kMessages) + " RFC822.HEADER\r\n");
  // The first part, read as it comes and let go.
  size_t read = 0;
  std::string tail;  // the last bytes read
  // A piece at a time, so that the client stops where it means to.
  const auto take = [&] {
    std::vector<platform::WaitItem> items = {{&s.client, true}};
    platform::WaitReadable(items, 100);
    s.client.Poll(64 << 10);
    tail += s.client.ReadAll();
    read += tail.size();
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    read -= tail.size();
  };
  // Patience runs from the relay's last move (a request of its own to the server, 64 KB more to
  // the client; its notes that it still receives are no move): a slow machine moves slowly, a
  // relay that hangs does not move.
  auto lastMove = std::chrono::steady_clock::now();
  size_t readSeen = 0, asksSeen = 0;
  const auto moving = [&] {
    const size_t asks = server.Lines().size();
    if (read + tail.size() >= readSeen + (64u << 10) || asks != asksSeen) {
      readSeen = read + tail.size();
      asksSeen = asks;
      lastMove = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - lastMove < testsupport::kPatience;
  };
  while (read < answerBytes / 2 && s.client.LastErrorCode() == 0 && moving()) take();
  ASSERT_GE(read, answerBytes / 2) << tail;
  ASSERT_EQ(tail.find(" OK done"), std::string::npos) << "the answer was whole before the client stopped reading";
  // The relay waits for the client to take more: what the process holds stands still.
  size_t last = AllocatedBytes();
  int still = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = AllocatedBytes();
    still = std::max(now, last) - std::min(now, last) < (256u << 10) ? still + 1 : 0;
    last = now;
    return still >= 5;
  }));
  // What was handed on is let go: the relay holds the half it has not handed on and the trace it
  // writes meanwhile; one that kept what it handed on would hold the whole answer still.
  EXPECT_LT(last - std::min(last, before), answerBytes * 3 / 4) << "held " << (last - before) << " of " << answerBytes;
  // The rest, whole.
  while (tail.find("H OK done\r\n") == std::string::npos && s.client.LastErrorCode() == 0 && moving()) take();
  EXPECT_TRUE(tail.ends_with("H OK done\r\n")) << tail;
  EXPECT_GE(read + tail.size(), answerBytes);
}

// A rating that takes its time keeps the client hearing from the relay between responses.
TEST_F(ImapRelay, ClientHearsFromTheRelayWhileARatingTakesItsTime) {
  relaytest::ScaleClocks(0.1);  // an untagged OK every 0.4 s
  const std::string pair = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
                           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: slow");
  modRatingLines::ReplaceRating([&](std::string_view) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return pair;
  });
  const std::map<int, std::string> messages = {{5, Message(5)}};
  ScriptedImapServer server([&](const std::string& line) { return imaptest::MailboxAnswer(messages, line); });
  RelaySession s(server.Port());
  s.Greeting();
  s.mostSilenceMs = 2000;
  const std::string got = s.Ask("F", "UID FETCH 5 BODY.PEEK[]");
  modRatingLines::ReplaceRating({});
  relaytest::ResetClocks();
  EXPECT_EQ(got, "* 1 FETCH (UID 5 BODY[] " + Literal(Rated(Message(5), pair)) + ")\r\nF OK Fetch completed.\r\n");
  EXPECT_LT(s.longestSilenceMs, 2000);
  EXPECT_GE(s.stillReceiving, 5u);
}

}  // namespace
