// The POP3 relay's rules on worlds a generator draws, against a real Dovecot behind a link that
// shapes each answer to RETR. A draw is the message's own shape (its Subject line first, late
// behind a long header, after a few lines, or none; 8-bit header lines or not; sizes either side
// of the size threshold), a pause anywhere in it (before the status line, before its first byte,
// in the header, at the Subject line or one byte past its start, in the body; 5 s to 10 minutes,
// or none on a slow link) or the server ending there, another pause after the relay gave the
// message up, a rating that takes its time, the link's writes from 1 byte to 16 KB as fast as
// they go or at a speed above the floor, plain or TLS toward the server, and a listing first or
// not. The relay's clocks run ten times as fast as users have them, and so do the pauses. The
// rules, per message, on every draw: the client gets the whole message with its end mark, rated
// where it kept coming (no pause in it longer than the hold window) and as the server sent it
// otherwise, or no end mark at all where the server ended inside it, as straight from the server;
// the count its status line tells is the count of what follows; while the relay holds or rates
// the message the client is never silent for long (only the server's own silence reaches it, as
// it would straight from the server); and the command pipelined behind the message is answered
// after it. The draws run side by side; the first that breaks a rule ends them all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/clsMessageMover.h"
#include "support/RelayClocks.h"
#include "support/Dovecot.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"
#include "support/TlsFront.h"

extern char** environ;

namespace {

namespace general = modGeneralSettings;
using Clock = std::chrono::steady_clock;
using pop3test::ShapedLink;

constexpr int64_t kThreshold = 240000;
// The relay's clocks, and the pauses drawn in users' seconds, run this much faster.
constexpr double kScale = 0.1;
constexpr int kWindowSeconds = 60;  // the hold window, as users have it
// No client waits this long in silence (some seven times the relay's own quiet on that clock).
constexpr auto kSilent = std::chrono::seconds(3);
std::chrono::milliseconds Scaled(int seconds) { return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 * kScale)); }
// Sessions one Dovecot serves at once from one address (its own limit is 10).
constexpr size_t kPerServer = 8;

using testnet::TlsFront;

// ---------------------------------------------------------------------------------------------
// The world of one draw

enum class Subject { kFirst, kUsual, kLate, kNone };
enum class Where { kBeforeStatusLine, kBeforeFirstByte, kInHeader, kAtSubject, kPastSubject, kInBody };

const char* Name(Subject s) {
  switch (s) {
    case Subject::kFirst: return "Subject first";
    case Subject::kUsual: return "Subject after a few lines";
    case Subject::kLate: return "Subject behind a long header";
    case Subject::kNone: return "no Subject";
  }
  return "";
}
const char* Name(Where w) {
  switch (w) {
    case Where::kBeforeStatusLine: return "before the status line";
    case Where::kBeforeFirstByte: return "before the first byte";
    case Where::kInHeader: return "in the header";
    case Where::kAtSubject: return "at the rating lines' place";
    case Where::kPastSubject: return "one byte past the rating lines' place";
    case Where::kInBody: return "in the body";
  }
  return "";
}

// A message of `size` bytes (CR LF lines) in the shape drawn.
std::string MessageOf(int n, Subject subject, bool eightBit, size_t size) {
  const std::string id = std::to_string(n);
  const std::string subjectLine = eightBit ? "Subject: \xc3\xa9t\xc3\xa9 " + id + "\r\n" : "Subject: shape " + id + "\r\n";
  const std::string note = eightBit ? "X-Note: Gr\xfc\xdf" "e aus K\xf6ln\r\n" : "";
  std::string m;
  switch (subject) {
    case Subject::kFirst:
      m = subjectLine + "From: a@example.org\r\n" + note;
      break;
    case Subject::kUsual:
      m = "Return-Path: <a@example.org>\r\nFrom: a@example.org\r\n" + note + subjectLine;
      break;
    case Subject::kLate:
      for (int hop = 0; hop < 40; ++hop)
        m += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net; Mon, 1 Jan 2024\r\n";
      m += note + "From: a@example.org\r\n" + subjectLine;
      break;
    case Subject::kNone:
      m = "From: a@example.org\r\n" + note + "To: b@example.org\r\n";
      break;
  }
  m += "Message-ID: <" + id + "@shapes.example>\r\n\r\n.a line the server doubles a dot of\r\n";
  for (int line = 0; m.size() + 72 <= size; ++line) m += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  if (m.size() + 2 < size) m += std::string(size - m.size() - 2, 'z') + "\r\n";
  return m;
}

std::string Stuffed(const std::string& m) {
  std::string out;
  for (size_t at = 0; at < m.size();) {
    const size_t end = m.find("\r\n", at) + 2;
    if (m[at] == '.') out += '.';
    out.append(m, at, end - at);
    at = end;
  }
  return out;
}

struct Draw {
  Subject subject = Subject::kUsual;
  bool eightBit = false;
  size_t size = 0;
  bool tls = false;
  bool listFirst = false;
  Where where = Where::kInBody;
  int pauseSeconds = 0;  // 0: none (users' seconds)
  bool cut = false;      // the server ends there, after the pause
  int secondPauseSeconds = 0;  // in what follows the relay's give-up
  int ratingSeconds = 0;       // the rating's own time
  size_t segment = 16384;
  double rate = 0;
  // Of the world drawn:
  int number = 0;       // in its server's mailbox
  std::string message;  // as stored
  size_t pauseAt = SIZE_MAX;
  bool held = false;   // not over the threshold: the relay holds it to rate
  bool rated = false;  // and it kept coming
  size_t secondPauseAt = SIZE_MAX;

  std::string Text() const {
    std::string t = std::string(Name(subject)) + (eightBit ? ", 8-bit header lines" : "") + ", " +
                    std::to_string(message.size()) + " B" + (held ? "" : " (over the threshold)") +
                    (tls ? ", TLS" : ", plain") + (listFirst ? ", LIST first" : "") + ", writes of " +
                    std::to_string(segment) + " B" + (rate > 0 ? " at " + std::to_string(static_cast<int>(rate)) + " B/s" : "");
    if (pauseSeconds > 0 || cut)
      t += cut ? ", the server ends " + std::string(Name(where)) + " after " + std::to_string(pauseSeconds) + " s"
               : ", a pause of " + std::to_string(pauseSeconds) + " s " + Name(where);
    if (secondPauseSeconds > 0) t += ", then " + std::to_string(secondPauseSeconds) + " s after the give-up";
    if (ratingSeconds > 0) t += ", a rating of " + std::to_string(ratingSeconds) + " s";
    return t + " (byte " + std::to_string(pauseAt) + ")";
  }
};

template <typename T>
T Pick(std::mt19937& random, std::initializer_list<T> values) {
  return values.begin()[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
}

// The shapes of message each kept coming and fell behind, with pauses up to ten minutes; held
// longer than its status line may last on a slow link without a pause, where nothing stands before
// the Subject line; silent before its status line; paused again after the relay gave it up; rated
// slowly; over the threshold with a short and a long pause; the server ending inside before the
// client heard anything and after. Around each, the rest of the world drawn, every place of a
// pause, write size and side of TLS among them; no draw takes much more than a minute.
std::vector<Draw> DrawWorlds(std::mt19937& random) {
  std::vector<Draw> draws;
  const auto add = [&](Subject subject, int pauseSeconds, bool held) {
    Draw d;
    d.subject = subject;
    d.pauseSeconds = pauseSeconds;
    d.eightBit = Pick(random, {false, true});
    d.size = held ? Pick<size_t>(random, {1500, 6000, 16000, 60000}) : Pick<size_t>(random, {kThreshold + 40, 2 * kThreshold});
    d.listFirst = Pick(random, {false, true});
    d.rate = Pick(random, {0.0, 8000.0, 2000.0});
    while (d.rate > 0 && d.size / d.rate > 30) d.rate = d.rate < 8000 ? 8000 : 0;
    draws.push_back(d);
    return &draws.back();
  };
  const Subject subjects[] = {Subject::kFirst, Subject::kUsual, Subject::kLate, Subject::kNone};
  for (Subject s : subjects) {
    add(s, Pick(random, {5, 15, 30, 45}), true);
    add(s, Pick(random, {90, 130, 300, 600}), true);
  }
  for (Subject s : {Subject::kFirst, Subject::kNone}) {
    Draw* d = add(s, 0, true);
    d->size = 30000;  // some 15 s, the status line's time and more
    d->rate = 2000;
  }
  const auto anySubject = [&] { return subjects[std::uniform_int_distribution<size_t>(0, 3)(random)]; };
  add(anySubject(), Pick(random, {130, 600}), true)->where = Where::kBeforeStatusLine;
  add(anySubject(), 15, true)->where = Where::kBeforeStatusLine;
  add(anySubject(), 90, true)->secondPauseSeconds = Pick(random, {130, 300, 600});
  add(anySubject(), 600, false)->secondPauseSeconds = 300;
  // A rating that takes its time: the bytes before the rating lines go ahead meanwhile, some 100.
  for (Subject s : {Subject::kFirst, Subject::kLate}) add(s, 0, true)->ratingSeconds = Pick(random, {10, 30, 45});
  add(anySubject(), 15, false);
  add(anySubject(), 90, false);
  add(anySubject(), 0, true)->cut = true;
  add(anySubject(), 8, true)->cut = true;

  // Every place, write size and side drawn round the draws from a drawn start.
  const Where wheres[] = {Where::kBeforeFirstByte, Where::kInHeader, Where::kAtSubject, Where::kPastSubject, Where::kInBody};
  const size_t segments[] = {1, 7, 512, 1460, 4096, 16384};
  std::shuffle(draws.begin(), draws.end(), random);
  const size_t w0 = random(), s0 = random(), t0 = random();
  for (size_t i = 0; i < draws.size(); ++i) {
    Draw& d = draws[i];
    const bool beforeStatus = d.where == Where::kBeforeStatusLine;
    if (!beforeStatus) d.where = wheres[(w0 + i) % std::size(wheres)];
    if (d.secondPauseSeconds > 0) d.where = Where::kInHeader;  // given up before most of it came
    d.segment = segments[(s0 + i) % std::size(segments)];
    // Pieces of a byte: no more than the link's own few thousand a second.
    if (d.segment == 1 && d.rate == 0) d.rate = 8000;
    d.tls = (t0 + i) % 2 == 1;
    d.number = static_cast<int>(i % kPerServer) + 1;
    d.message = MessageOf(static_cast<int>(i), d.subject, d.eightBit, d.size);
    const std::string wire = Stuffed(d.message) + ".\r\n";
    const size_t header = d.message.find("\r\n\r\n") + 4, place = modRatingLines::RatingLinesAt(d.message);
    switch (d.where) {
      case Where::kBeforeStatusLine: d.pauseAt = SIZE_MAX; break;
      case Where::kBeforeFirstByte: d.pauseAt = 0; break;
      case Where::kInHeader: d.pauseAt = std::uniform_int_distribution<size_t>(1, header - 1)(random); break;
      case Where::kAtSubject: d.pauseAt = place; break;
      case Where::kPastSubject: d.pauseAt = place + 1; break;
      case Where::kInBody: d.pauseAt = std::uniform_int_distribution<size_t>(header, wire.size() - 1)(random); break;
    }
    if (d.pauseSeconds == 0 && !d.cut) d.pauseAt = SIZE_MAX;
    if (d.secondPauseSeconds > 0) d.secondPauseAt = std::uniform_int_distribution<size_t>(d.pauseAt + 1, wire.size() - 1)(random);
    d.held = static_cast<int64_t>(d.message.size()) <= kThreshold;
    d.rated = d.held && !d.cut && (beforeStatus || d.pauseSeconds < kWindowSeconds);
  }
  return draws;
}

// ---------------------------------------------------------------------------------------------
// Running a draw: "" when every rule held, else what did not.

const std::string kAborted = "<another draw failed>";

std::string Expect(const std::string& what, const std::string& got, const std::string& wanted) {
  if (got == wanted) return "";
  size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  return what + ": differs at byte " + std::to_string(at) + " of " + std::to_string(wanted.size()) + " (got " +
         std::to_string(got.size()) + "): \"" + got.substr(at > 40 ? at - 40 : 0, 120) + "\"; ";
}

// What the client hears up to `mark` (or the connection's end): the rule of silence checked as it
// comes, so that a draw fails when the silence has lasted 10 s, not at its end. Of a message the
// relay gives up or does not hold (`passes`), a silence is the server's own while the link is in
// its pause once the status line has ended: the relay holds nothing then.
struct Heard {
  std::string got;
  bool closed = false;
  std::string broke;
};
// `answersBefore`: the answers the link had begun before the command, where the relay holds its
// answer: until the link begins it the server is silent, not the relay; nullopt where the relay
// holds nothing (the login), and every silence is the server's.
Heard Hear(platform::TcpSocket& client, const ShapedLink& link, std::string got, const std::string& mark,
           const std::atomic<bool>& abort, bool passes, std::optional<size_t> answersBefore) {
  Heard h;
  h.got = std::move(got);
  auto last = Clock::now();
  const auto deadline = last + testsupport::kPatience;
  // Awaiting a message, an answer of -ERR ends the wait: no message comes.
  const bool message = mark == "\r\n.\r\n";
  while (h.got.find(mark) == std::string::npos &&
         !(message && h.got.starts_with("-ERR") && h.got.find("\r\n") != std::string::npos)) {
    if (abort) {
      h.broke = kAborted;
      break;
    }
    if (client.WaitForData(50)) {
      h.got += client.ReadAll();
      last = Clock::now();
      continue;
    }
    if (client.LastErrorCode() != 0) {
      h.closed = true;
      break;
    }
    auto quiet = Clock::now() - last;
    // Before its status line, or in a message the relay holds no longer.
    bool serversOwn = !answersBefore || ((h.got.empty() || (passes && h.got.find("\r\n") != std::string::npos)) &&
                                         link.PausedWithin(std::chrono::seconds(2)));
    if (!serversOwn && h.got.empty()) {
      const auto [begun, at] = link.AnswersBegun();
      if (begun <= *answersBefore) serversOwn = true;
      else quiet = Clock::now() - std::max(last, at);
    }
    if ((quiet >= kSilent && !serversOwn) || Clock::now() > deadline) {
      h.broke = "silent for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) +
                " s after \"" + h.got.substr(0, 60) + "\"; ";
      break;
    }
  }
  return h;
}

std::string Login(pop3test::RelaySession& s, const ShapedLink& link, const std::atomic<bool>& abort, bool listFirst) {
  std::string out;
  for (const char* command : {"", "USER test", "PASS secret", "LIST"}) {
    if (command == std::string("LIST") && !listFirst) break;
    if (*command != '\0') s.client.Write(std::string(command) + "\r\n");
    const Heard h =
        Hear(s.client, link, "", command == std::string("LIST") ? "\r\n.\r\n" : "\r\n", abort, false, std::nullopt);
    if (!h.broke.empty()) return h.broke;
    if (!h.got.starts_with("+OK")) return std::string(*command ? command : "the greeting") + ": " + h.got + "; ";
  }
  return out;
}

struct World {
  std::vector<std::unique_ptr<testsupport::Dovecot>> servers;
  std::string cert, key;
};

std::string RunDraw(const Draw& d, size_t index, const World& world, std::atomic<bool>& abort) {
  ShapedLink::Shape shape;
  shape.segmentBytes = d.segment;
  shape.bytesPerSecond = d.rate;
  shape.pauseAt = d.pauseAt;
  shape.pause = Scaled(d.pauseSeconds);
  shape.cut = d.cut;
  if (d.where == Where::kBeforeStatusLine) shape.statusPause = Scaled(d.pauseSeconds);
  shape.secondPauseAt = d.secondPauseAt;
  shape.secondPause = Scaled(d.secondPauseSeconds);
  ShapedLink link(world.servers[index / kPerServer]->Pop3Port(), shape);
  std::unique_ptr<TlsFront> front;
  if (d.tls) {
    front = std::make_unique<TlsFront>(world.cert, world.key, link.Port());
    if (front->Port() == 0) return "the TLS front did not start; ";
  }
  pop3test::RelaySession s(d.tls ? front->Port() : link.Port(), d.tls, d.tls ? testsupport::Dovecot::Host() : "127.0.0.1");
  std::string out = Login(s, link, abort, d.listFirst);
  if (!out.empty()) return out;

  // The command behind the message is sent with it.
  const size_t answersBefore = link.AnswersBegun().first;
  s.client.Write("RETR " + std::to_string(d.number) + "\r\nNOOP\r\n");
  const Heard heard = Hear(s.client, link, "", "\r\n.\r\n", abort, !d.rated, answersBefore);
  if (!heard.broke.empty()) return heard.broke;
  const size_t end = heard.got.find("\r\n.\r\n");
  const std::string answer = heard.got.substr(0, end == std::string::npos ? std::string::npos : end + 5);
  const pop3test::DrawnStatus status = pop3test::ReadStatus(answer);
  if (end == std::string::npos) {
    // No end mark: only where the server ended inside the message; and the session ends.
    if (!d.cut) return "no end mark: \"" + answer.substr(0, 80) + "\"" + (heard.closed ? ", the session ended" : "") + "; ";
    // The session ends: nothing the server sends later can pass for an answer.
    const Heard rest =
        heard.closed ? heard : Hear(s.client, link, heard.got, "<no such mark>", abort, !d.rated, answersBefore);
    if (!rest.closed) return rest.broke.empty() ? "the session goes on without the end mark; " : rest.broke;
    if (d.cut && answer != "-ERR server error 102\r\n" && (!answer.starts_with("+OK ") || status.size != 0))
      return "after the server ended: \"" + answer.substr(0, 80) + "\"; ";
    return "";
  }
  if (d.cut) return "an end mark after the server ended inside the message; ";

  const std::string wire = Stuffed(d.message);
  std::string expected = wire;
  if (d.rated) expected.insert(clsMessageMoverPOP::RatingPlace(wire), "[R]");
  // Drawn out past the time a client waits for it, the line ends without a count; else it tells
  // the count of what follows.
  const std::string counted =
      "+OK " + std::to_string(d.message.size() + (d.rated ? modRatingLines::kRatingBytes : 0)) + " octets\r\n";
  if (status.line != "+OK\r\n") out += Expect("the status line", status.line, counted);
  out += Expect(d.rated ? "the rated message" : "the message as received", pop3test::RatingMarked(answer.substr(status.size)),
                expected + ".\r\n");
  out += pop3test::CountMismatch(answer);
  if (!out.empty()) return out;
  const Heard next = Hear(s.client, link, heard.got.substr(end + 5), "\r\n", abort, false, std::nullopt);
  if (!next.broke.empty()) return next.broke;
  return Expect("the pipelined command", next.got, "+OK\r\n");
}

class Pop3Shapes : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    // The users' clocks, ten times as fast; the server's connection as users have it.
    HoldTimers::Lengths lengths = HoldTimers::Lengths().Scaled(kScale);
    lengths.connect = HoldTimers::Lengths().connect;
    HoldTimers::SetLengths(lengths);
    general::Values values;
    values.SetText(general::kMessageSizeThreshold, std::to_string(kThreshold));
    ASSERT_TRUE(general::Save(values));
    ASSERT_TRUE(testsupport::Eventually([] { return general::MessageSizeThreshold(*general::Current()) == kThreshold; }));
    // Every message rated gets the same pair, whatever its verdict would be.
    modRatingLines::ReplaceRating([](std::string_view) {
      return modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
             modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
    });
  }
  void TearDown() override {
    modRatingLines::ReplaceRating({});
    platform::SetExtraCAFile("");
    relaytest::ResetClocks();
  }
  TestEnv env;
};

TEST_F(Pop3Shapes, RulesHoldOnEveryDrawnWorld) {
  std::mt19937 random(20250301);
  const std::vector<Draw> draws = DrawWorlds(random);
  // A rating takes the time drawn for its message (known by its Message-ID).
  modRatingLines::ReplaceRating([&draws](std::string_view raw) {
    for (size_t i = 0; i < draws.size(); ++i)
      if (draws[i].ratingSeconds > 0 && raw.find("<" + std::to_string(i) + "@shapes.example>") != std::string_view::npos)
        std::this_thread::sleep_for(Scaled(draws[i].ratingSeconds));
    return modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
  });
  World world;
  for (size_t i = 0; i < draws.size(); ++i) {
    if (i % kPerServer == 0) world.servers.push_back(std::make_unique<testsupport::Dovecot>());
    world.servers.back()->AddMessage(draws[i].message);
  }
  for (auto& server : world.servers) ASSERT_TRUE(server->Start()) << server->Error();
  world.cert = (world.servers[0]->Root() / "server.pem").string();
  world.key = (world.servers[0]->Root() / "server.key").string();
  platform::SetExtraCAFile(world.servers[0]->CAFile().string());

  std::atomic<bool> abort{false};
  std::vector<std::string> outcomes(draws.size());
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < draws.size(); ++i)
      runs.emplace_back([&, i] {
        outcomes[i] = RunDraw(draws[i], i, world, abort);
        if (!outcomes[i].empty() && outcomes[i] != kAborted) abort = true;
      });
  }
  for (size_t i = 0; i < draws.size(); ++i) {
    if (outcomes[i] == kAborted) continue;
    EXPECT_EQ(outcomes[i], "") << "draw " << i << ": " << draws[i].Text();
  }
}

}  // namespace
