// The relays' progress rule checked on the links a generator draws, as the reading's differential
// test draws messages: each message comes in a shape of its own (steady at speeds either side of
// the floor, silences, trickles, bursts), several in one answer, pieces across two sessions, the
// relay's own fetches for the bodies' starts of several headers, POP3 and IMAP, a client that
// pauses before it reads. A model of the rule says for each message whether it kept coming (the
// floor of 1,024 bytes a second, the window saved up, per message held and per answer of the
// relay's own);
// draws that stand too near the rule's edge for a loaded machine are drawn again. On every draw:
// a message that kept coming is rated, byte for byte; one that did not goes on as received, or
// ends the session with a BYE where the client never asked for what fell behind or where a piece
// could not be cut; no piece joins a rated one unless it is cut from the same rated message; the
// client is never silent for 10 s; and a session that goes on answers its next command at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/clsMessageMover.h"
#include "relay/clsMessageMoverIMAP.h"
#include "support/RelayClocks.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/SlowLink.h"
#include "support/TestEnv.h"

namespace {

using imaptest::Expect;
using imaptest::Literal;
using imaptest::RatedBytes;
using testnet::ShapedServer;
using Timed = ShapedServer::Timed;

constexpr double kWindow = 2;        // the hold window, seconds
constexpr double kFloor = 1024;      // bytes a second
constexpr double kRatedMargin = 1;   // how far a message that kept coming stays from falling behind
constexpr double kBehindMargin = 1.5;  // how long one that fell behind stays behind, and keeps coming
constexpr int kSilentMs = 10000;     // no client waits this long in silence
constexpr int kEach = 3;        // draws of each kind of world that kept coming, and that fell behind
constexpr int kAtOnce = 6;      // draws run at once

// ---------------------------------------------------------------------------------------------
// Shapes

// When each byte count of a message goes out, in seconds from its first byte.
using Steps = std::vector<std::pair<double, size_t>>;

// A shape of 1 to 3 segments: steady at a speed either side of the floor, a silence, a burst; a
// trickle is a slow steady segment. At most about fourteen seconds in all.
Steps DrawShape(std::mt19937& random, bool steadyOnly = false) {
  const auto pick = [&](auto... values) {
    const double all[] = {static_cast<double>(values)...};
    return all[std::uniform_int_distribution<size_t>(0, sizeof...(values) - 1)(random)];
  };
  Steps steps = {{0, 40}};
  double t = 0;
  const int segments = steadyOnly ? 1 : std::uniform_int_distribution<int>(1, 3)(random);
  for (int i = 0; i < segments; ++i) {
    const int kind = steadyOnly || i == 0 ? 0 : std::uniform_int_distribution<int>(0, 2)(random);
    if (kind == 0) {
      const double rate = pick(60, 300, 600, 800, 2000, 6000), seconds = pick(0.5, 1.5, 3, 5, 8);
      for (double at = 0.1; at <= seconds + 1e-9; at += 0.1) steps.push_back({t + at, static_cast<size_t>(rate / 10)});
      t += seconds;
    } else if (kind == 1) {
      t += pick(0.5, 1.5, 3);
    } else {
      t += 0.1;
      steps.push_back({t, static_cast<size_t>(pick(600, 4000, 12000))});
    }
  }
  return steps;
}

size_t Bytes(const Steps& steps) {
  size_t n = 0;
  for (const auto& step : steps) n += step.second;
  return n;
}

// The pieces of `bytes` sent in the shape, from `start` on; bytes left over go with the last.
std::vector<Timed> Shaped(const std::string& bytes, const Steps& steps, double start) {
  std::vector<Timed> out;
  size_t at = 0;
  for (size_t i = 0; i < steps.size() && at < bytes.size(); ++i) {
    const size_t n = i + 1 == steps.size() ? bytes.size() - at : std::min(steps[i].second, bytes.size() - at);
    out.push_back({std::chrono::milliseconds(static_cast<int64_t>((start + steps[i].first) * 1000)), bytes.substr(at, n)});
    at += n;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The model of the rule

struct Verdict {
  bool keptComing = true;
  bool clear = true;    // far enough from the edge to hold on a loaded machine
  double behindAt = 0;  // when it fell behind, from its first byte
};

// `window` from the first byte, each byte 1/kFloor s more, no more than the window saved up.
// `carried`: the deficit of the messages before it in the same answer (the rule's wrong scope),
// for the draws' coverage only.
Verdict Judge(const Steps& steps, double carried = 0) {
  Verdict v;
  double deadline = kWindow - carried, slack = 1e9;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto [t, bytes] = steps[i];
    if (t > deadline) {
      v.keptComing = false;
      v.behindAt = deadline;
      // It stays behind for a while, and its end comes later still.
      double d = deadline, sum = 0;
      // (Late bytes only put it further behind.)
      v.clear = steps.back().first >= deadline + kBehindMargin;
      for (size_t j = i; j < steps.size() && steps[j].first <= deadline + kBehindMargin; ++j) {
        sum += steps[j].second;
        d = std::min(deadline + sum / kFloor, steps[j].first + kWindow);
        if (steps[j].first - d < 0.05) v.clear = false;
      }
      return v;
    }
    slack = std::min(slack, deadline - t);
    deadline = std::min(deadline + bytes / kFloor, t + kWindow);
  }
  v.clear = slack >= kRatedMargin;
  return v;
}

// What a message that kept coming leaves behind of the window for the next in a carried rule.
double Deficit(const Steps& steps, double carried) {
  double deadline = kWindow - carried;
  for (const auto& [t, bytes] : steps) deadline = std::min(deadline + bytes / kFloor, t + kWindow);
  return std::max(0.0, steps.back().first + kWindow - deadline);
}

// ---------------------------------------------------------------------------------------------
// The world of one draw

enum class Kind { kWhole, kHeaders, kPieces, kOwnBody, kPop3 };
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kWhole: return "IMAP whole messages";
    case Kind::kHeaders: return "IMAP headers, the body's start along";
    case Kind::kPieces: return "IMAP pieces across two sessions";
    case Kind::kOwnBody: return "IMAP headers, the relay's own body fetches";
    case Kind::kPop3: return "POP3 RETR";
  }
  return "";
}

// A message of at least `size` bytes, so that its bytes fill the shape drawn (what is left over
// goes with its last piece).
std::string MessageOf(int n, size_t size, bool subjectFirst) {
  std::string m = subjectFirst ? "Subject: shape " + std::to_string(n) + "\r\nFrom: a@example.org\r\n"
                               : "Return-Path: <a@example.org>\r\nReceived: from a.example.org by b.example.org\r\n"
                                 "From: a@example.org\r\nSubject: shape " + std::to_string(n) + "\r\n";
  m += "Message-ID: <" + std::to_string(n) + "@shapes.example>\r\n\r\n";
  for (int line = 0; m.size() < std::max<size_t>(size, 300); ++line) m += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  return m;
}

std::string Rated(const std::string& section, const std::string& lines) {
  std::string out = section;
  out.insert(out.find("Subject: "), lines);
  return out;
}

// Over POP3 the rating lines go after the header's last field where nothing stands before its
// Subject line, so that the header may go ahead.
std::string RatedOverPop3(const std::string& message, const std::string& lines, bool subjectFirst) {
  if (!subjectFirst) return Rated(message, lines);
  std::string out = message;
  out.insert(out.find("\r\n\r\n") + 2, lines);
  return out;
}

struct Draw {
  Kind kind = Kind::kWhole;
  std::vector<Steps> shapes;  // of each message, or of the relay's own answer
  std::vector<Verdict> verdicts;
  bool subjectFirst = false;
  bool clientPauses = false;
  bool carrySensitive = false;  // kept coming each, though not with the window carried over
  bool longHeld = false;        // one kept coming for longer than a client waits in silence
  std::string text;             // what was drawn, for the failure messages
};

Draw DrawWorld(std::mt19937& random) {
  Draw d;
  d.kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, 4)(random));
  d.clientPauses = std::uniform_int_distribution<int>(0, 3)(random) == 0;
  d.subjectFirst = d.kind == Kind::kPop3 && std::uniform_int_distribution<int>(0, 2)(random) == 0;
  const bool answer = d.kind == Kind::kWhole || d.kind == Kind::kHeaders;
  const int messages = answer                   ? std::uniform_int_distribution<int>(1, 4)(random)
                       : d.kind == Kind::kOwnBody ? std::uniform_int_distribution<int>(1, 3)(random)
                       : d.kind == Kind::kPop3    ? std::uniform_int_distribution<int>(1, 2)(random)
                                                  : 1;
  // Half the answers, and half the relay's own fetches of several bodies' starts, are of like
  // messages, each coming as the one before.
  const bool alike = (answer || d.kind == Kind::kOwnBody) && std::uniform_int_distribution<int>(0, 1)(random) == 0;
  double carried = 0;
  for (int i = 0; i < messages; ++i) {
    // Headers come at one speed: a response given up there ends the session once the body's
    // start comes, as it stays behind. The body's start, asked along or by the relay itself,
    // brings no more than 8,196 bytes.
    if (alike && i > 0) d.shapes.push_back(d.shapes.back());
    else do d.shapes.push_back(DrawShape(random, d.kind == Kind::kHeaders));
    while ((d.kind == Kind::kOwnBody || d.kind == Kind::kHeaders) && Bytes(d.shapes.back()) > 8000 &&
           (d.shapes.pop_back(), true));
    Verdict v = Judge(d.shapes.back());
    const Verdict wrongScope = Judge(d.shapes.back(), carried);
    if (v.keptComing && !wrongScope.keptComing) d.carrySensitive = true;
    if (v.keptComing) carried = Deficit(d.shapes.back(), carried);
    if (v.keptComing && d.shapes.back().back().first > 11) d.longHeld = true;
    d.verdicts.push_back(v);
  }
  d.text = std::string(Name(d.kind)) + (d.subjectFirst ? ", Subject first" : "") +
           (d.clientPauses ? ", the client pauses" : "") + ":";
  for (size_t i = 0; i < d.shapes.size(); ++i) {
    d.text += " [" + std::to_string(Bytes(d.shapes[i])) + " B in " + std::to_string(d.shapes[i].back().first).substr(0, 4) +
              " s, " + (d.verdicts[i].keptComing ? "kept coming" : "behind at " + std::to_string(d.verdicts[i].behindAt).substr(0, 4)) + "]";
  }
  return d;
}

bool Clear(const Draw& d) {
  return std::all_of(d.verdicts.begin(), d.verdicts.end(), [](const Verdict& v) { return v.clear; });
}

// ---------------------------------------------------------------------------------------------
// Running a draw: "" when every rule held, else what did not.

const std::string kBehind = " under 1024 bytes a second until 2 s behind: session ends\r\n<closed>";

std::string Heard(const imaptest::RelaySession& s) {
  return s.longestSilenceMs >= kSilentMs ? "silent for " + std::to_string(s.longestSilenceMs) + " ms; " : "";
}

// The client's next command is answered at once where the session goes on.
std::string NextAnswered(imaptest::RelaySession& s) {
  return Expect("the next command", s.Ask("N", "NOOP", kSilentMs), "N OK done\r\n");
}

std::string RunWhole(const Draw& d, const RatedBytes& rating) {
  std::map<int, std::string> messages;
  std::vector<std::vector<Timed>> pieces;
  std::string expected;
  double start = 0;
  for (size_t i = 0; i < d.shapes.size(); ++i) {
    const int uid = static_cast<int>(i) + 1;
    const std::string m = MessageOf(uid, Bytes(d.shapes[i]), false);
    const std::string n = std::to_string(uid);
    const std::string head = "* " + n + " FETCH (UID " + n + " BODY[] ";
    pieces.push_back(Shaped(head + Literal(m) + ")\r\n", d.shapes[i], start));
    start = pieces.back().back().at.count() / 1000.0;
    expected += head + Literal(d.verdicts[i].keptComing ? Rated(m, rating.For(m)) : m) + ")\r\n";
  }
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find("UID FETCH") == std::string::npos) return {{{}, tag + " OK done\r\n"}};
    std::vector<Timed> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    all.push_back({std::chrono::milliseconds(static_cast<int64_t>(start * 1000)), tag + " OK Fetch completed.\r\n"});
    return all;
  });
  imaptest::RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("W UID FETCH 1:" + std::to_string(d.shapes.size()) + " BODY.PEEK[]\r\n");
  if (d.clientPauses) std::this_thread::sleep_for(std::chrono::seconds(3));
  s.mostSilenceMs = kSilentMs;
  std::string out = Expect("the answer", s.ReadAnswer("W"), expected + "W OK Fetch completed.\r\n");
  out += Heard(s);
  return out.empty() ? NextAnswered(s) : out;
}

std::string RunHeaders(const Draw& d, const RatedBytes& rating) {
  std::vector<std::vector<Timed>> pieces;
  std::string expected;
  bool ends = false;
  double start = 0;
  for (size_t i = 0; i < d.shapes.size(); ++i) {
    const int uid = static_cast<int>(i) + 1;
    const std::string m = MessageOf(uid, Bytes(d.shapes[i]), false);
    const std::string header = m.substr(0, m.find("\r\n\r\n") + 4), body = m.substr(header.size());
    const std::string n = std::to_string(uid);
    pieces.push_back(Shaped("* " + n + " FETCH (UID " + n + " BODY[HEADER] " + Literal(header) + " BODY[TEXT]<0> " +
                                Literal(body) + ")\r\n",
                            d.shapes[i], start));
    start = pieces.back().back().at.count() / 1000.0;
    if (ends) continue;
    if (d.verdicts[i].keptComing) {
      expected += "* " + n + " FETCH (UID " + n + " BODY[HEADER] " + Literal(Rated(header, rating.For(m))) + ")\r\n";
    } else {
      ends = true;  // what came of the header unrated, then the end
    }
  }
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find("UID FETCH") == std::string::npos) return {{{}, tag + " OK done\r\n"}};
    std::vector<Timed> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    all.push_back({std::chrono::milliseconds(static_cast<int64_t>(start * 1000)), tag + " OK Fetch completed.\r\n"});
    return all;
  });
  imaptest::RelaySession s(server.Port());
  s.Greeting();
  s.client.Write("H UID FETCH 1:" + std::to_string(d.shapes.size()) + " BODY.PEEK[HEADER]\r\n");
  s.mostSilenceMs = kSilentMs;
  const std::string got = s.ReadAnswer("H");
  std::string out = Heard(s);
  if (!ends) {
    out += Expect("the answer", got, expected + "H OK Fetch completed.\r\n");
    return out.empty() ? NextAnswered(s) : out;
  }
  const std::string bye = "* BYE the server sent BODY[TEXT]<0>, which the relay asked along," + kBehind;
  if (!got.starts_with(expected) || !got.ends_with(bye) || got.find("X-BRISKO-", expected.size()) != std::string::npos)
    out += Expect("the answer", got, expected + "<the header given up, unrated>" + bye);
  return out;
}

std::string RunPieces(const Draw& d, const RatedBytes& rating) {
  const std::map<int, std::string> messages = {{7, MessageOf(7, std::max<size_t>(Bytes(d.shapes[0]), 2600), false)}};
  const std::string& m = messages.at(7);
  const std::string rated = Rated(m, rating.For(m));
  std::atomic<bool> second{false};
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const std::string answer = imaptest::MailboxAnswer(messages, line)[0];
    // The relay's own fetch of the message, in the second session, comes in the shape drawn.
    if (second && line.starts_with("BRBODY")) return Shaped(answer, d.shapes[0], 0);
    return {{{}, answer}};
  });
  std::string out;
  {
    imaptest::RelaySession s(server.Port());
    s.Greeting();
    out += Expect("the first piece", s.Ask("P", "UID FETCH 7 BODY.PEEK[]<0.1024>"),
                  "* 1 FETCH (UID 7 BODY[]<0> " + Literal(rated.substr(0, 1024)) + ")\r\nP OK Fetch completed.\r\n");
  }
  second = true;
  imaptest::RelaySession s(server.Port());
  s.Greeting();
  s.mostSilenceMs = kSilentMs;
  const std::string got = s.Ask("Q", "UID FETCH 7 BODY.PEEK[]<1024.1024>");
  out += Heard(s);
  if (d.verdicts[0].keptComing) {
    out += Expect("the next piece", got, "* 1 FETCH (UID 7 BODY[]<1024> " + Literal(rated.substr(1024, 1024)) + ")\r\nQ OK Fetch completed.\r\n");
    return out.empty() ? NextAnswered(s) : out;
  }
  // Never the server's bytes where the rated message's belong.
  return out + Expect("the next piece", got, "* BYE no piece of UID 7 can be cut: the server sent the relay's own answer" + kBehind);
}

std::string RunOwnBody(const Draw& d, const RatedBytes& rating) {
  std::map<int, std::string> messages;
  std::string headers;
  for (size_t i = 0; i < d.shapes.size(); ++i) {
    const int uid = static_cast<int>(i) + 1;
    const std::string& m = messages[uid] = MessageOf(uid, Bytes(d.shapes[i]) + 200, false);
    const std::string n = std::to_string(uid);
    headers += "* " + n + " FETCH (UID " + n + " RFC822.HEADER " + Literal(m.substr(0, m.find("\r\n\r\n") + 4)) + ")\r\n";
  }
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const std::string tag = line.substr(0, line.find(' '));
    // The bodies' starts asked along left out: the relay asks for each itself, one after the
    // other, and each comes in the shape drawn for it.
    if (line.find("RFC822.HEADER") != std::string::npos) return {{{}, headers + tag + " OK done\r\n"}};
    if (line.starts_with("BRBODY UID FETCH ")) {
      const int uid = std::stoi(line.substr(17));
      return Shaped(imaptest::MailboxAnswer(messages, line)[0], d.shapes[static_cast<size_t>(uid) - 1], 0);
    }
    return {{{}, tag + " OK done\r\n"}};
  });
  imaptest::RelaySession s(server.Port());
  s.Greeting();
  s.mostSilenceMs = kSilentMs;
  // A header is rated with its body's start while the relay's own fetches, each with a window of
  // its own, keep coming; from the first given up on, the rest are rated alone.
  std::string expected;
  bool kept = true;
  for (const auto& [uid, m] : messages) {
    kept = kept && d.verdicts[static_cast<size_t>(uid) - 1].keptComing;
    const std::string header = m.substr(0, m.find("\r\n\r\n") + 4), n = std::to_string(uid);
    const std::string lines = rating.For(kept ? header + m.substr(header.size(), 8196) : header);
    expected += "* " + n + " FETCH (UID " + n + " RFC822.HEADER " + Literal(Rated(header, lines)) + ")\r\n";
  }
  std::string out = Expect("the headers", s.Ask("W", "UID FETCH 1:" + std::to_string(messages.size()) + " RFC822.HEADER"),
                           expected + "W OK done\r\n");
  out += Heard(s);
  if (!out.empty() || kept) return out.empty() ? NextAnswered(s) : out;
  // What the client never asked for fell behind: its next command would wait on it, unless the
  // fetches still owed come in time.
  const std::string next = s.Ask("N", "NOOP", kSilentMs);
  const bool bye = next.starts_with("* BYE the server sent ") && next.ends_with(kBehind) &&
                   next.find("relay's own answer") != std::string::npos;
  if (!bye && next != "N OK done\r\n")
    out += Expect("the next command", next, "* BYE the server sent the (rest of the) relay's own answer" + kBehind);
  return out + Heard(s);
}

std::string RunPop3(const Draw& d, const RatedBytes& rating) {
  std::vector<std::string> messages;
  std::map<std::string, std::vector<Timed>> answers;
  for (size_t i = 0; i < d.shapes.size(); ++i) {
    messages.push_back(MessageOf(static_cast<int>(i) + 1, Bytes(d.shapes[i]), d.subjectFirst));
    const std::string status = "+OK " + std::to_string(messages.back().size()) + " octets\r\n";
    std::vector<Timed> shaped = Shaped(messages.back() + ".\r\n", d.shapes[i], 0);
    shaped.front().bytes = status + shaped.front().bytes;
    answers["RETR " + std::to_string(i + 1)] = shaped;
  }
  ShapedServer server("+OK ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const auto it = answers.find(line);
    return it != answers.end() ? it->second : std::vector<Timed>{{{}, "+OK\r\n"}};
  });
  pop3test::RelaySession s(server.Port());
  pop3test::ReadUntil(s.client, "\r\n");
  std::string out;
  for (size_t i = 0; i < messages.size() && out.empty(); ++i) {
    const std::string& m = messages[i];
    s.client.Write("RETR " + std::to_string(i + 1) + "\r\n");
    if (d.clientPauses) std::this_thread::sleep_for(std::chrono::seconds(3));
    const pop3test::Heard heard = pop3test::ReadHearing(s.client, "\r\n.\r\n", kSilentMs);
    // The status line, drawn out with blanks while the message is held, tells the count of what
    // follows: the rated message's, or the server's own where it goes on as received.
    const bool kept = d.verdicts[i].keptComing;
    const pop3test::DrawnStatus status = pop3test::ReadStatus(heard.got);
    out += Expect("RETR " + std::to_string(i + 1) + "'s status line", status.line,
                  "+OK " + std::to_string(m.size() + (kept ? 120 : 0)) + " octets\r\n");
    out += Expect("RETR " + std::to_string(i + 1), heard.got.substr(status.size),
                  (kept ? RatedOverPop3(m, rating.For(m), d.subjectFirst) : m) + ".\r\n");
    if (heard.longestSilentMs >= kSilentMs) out += "silent for " + std::to_string(heard.longestSilentMs) + " ms; ";
  }
  if (!out.empty()) return out;
  s.client.Write("NOOP\r\n");
  return Expect("the next command", pop3test::ReadHearing(s.client, "\r\n", kSilentMs).got, "+OK\r\n");
}

std::string RunDraw(const Draw& d, const RatedBytes& rating) {
  switch (d.kind) {
    case Kind::kWhole: return RunWhole(d, rating);
    case Kind::kHeaders: return RunHeaders(d, rating);
    case Kind::kPieces: return RunPieces(d, rating);
    case Kind::kOwnBody: return RunOwnBody(d, rating);
    case Kind::kPop3: return RunPop3(d, rating);
  }
  return "no such kind";
}

class LinkShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    // The progress rule's clocks thirty times as fast as users have them (a window and a silence
    // of two seconds); the client's as they are.
    relaytest::ResetClocks();
    relaytest::SetWindow(kWindow);
    relaytest::SetSilence(kWindow);
  }
  void TearDown() override { relaytest::ResetClocks(); }
  TestEnv env;
};

// The rule, per message, on every draw. The draws are taken as they come until each kind of
// world has some that kept coming and some that fell behind, some answers have messages that each
// kept coming though not with the window carried from one to the next, and some messages over
// either protocol keep coming for longer than a client waits in silence.
TEST_F(LinkShapes, RuleHoldsOnEveryDrawnLink) {
  const RatedBytes rating;
  const Kind kinds[] = {Kind::kWhole, Kind::kHeaders, Kind::kPieces, Kind::kOwnBody, Kind::kPop3};
  std::mt19937 random(20240611);
  std::vector<Draw> draws;
  std::map<std::pair<Kind, bool>, int> seen;
  int carrySensitive = 0, ownCarrySensitive = 0, longImap = 0, longPop3 = 0;
  const auto wanted = [&](const Draw& d) {
    if (d.carrySensitive && carrySensitive < kEach) return true;
    if (d.carrySensitive && d.kind == Kind::kOwnBody && ownCarrySensitive < kEach) return true;
    if (d.longHeld && (d.kind == Kind::kPop3 ? longPop3 : longImap) < kEach) return true;
    return std::any_of(d.verdicts.begin(), d.verdicts.end(),
                       [&](const Verdict& v) { return seen[{d.kind, v.keptComing}] < kEach; });
  };
  const auto covered = [&] {
    return carrySensitive >= kEach && ownCarrySensitive >= kEach && longImap >= kEach && longPop3 >= kEach && std::all_of(std::begin(kinds), std::end(kinds), [&](Kind kind) {
             return seen[{kind, true}] >= kEach && seen[{kind, false}] >= kEach;
           });
  };
  for (int candidates = 0; candidates < 20000 && !covered(); ++candidates) {
    Draw d = DrawWorld(random);
    if (!Clear(d) || !wanted(d)) continue;
    for (bool kept : {true, false})
      if (std::any_of(d.verdicts.begin(), d.verdicts.end(), [&](const Verdict& v) { return v.keptComing == kept; }))
        ++seen[{d.kind, kept}];
    carrySensitive += d.carrySensitive ? 1 : 0;
    ownCarrySensitive += d.carrySensitive && d.kind == Kind::kOwnBody ? 1 : 0;
    if (d.longHeld) ++(d.kind == Kind::kPop3 ? longPop3 : longImap);
    draws.push_back(std::move(d));
  }
  ASSERT_TRUE(covered()) << "the draws do not cover every kind of world";

  std::vector<std::string> outcomes(draws.size());
  for (size_t from = 0; from < draws.size(); from += kAtOnce) {
    {
      std::vector<std::jthread> runs;
      for (size_t i = from; i < std::min(draws.size(), from + kAtOnce); ++i)
        runs.emplace_back([&, i] { outcomes[i] = RunDraw(draws[i], rating); });
    }
    // A draw that broke the rule is enough: the draws left are not waited for.
    if (std::any_of(outcomes.begin(), outcomes.end(), [](const std::string& o) { return !o.empty(); })) break;
  }
  for (size_t i = 0; i < draws.size(); ++i) EXPECT_EQ(outcomes[i], "") << "draw " << i << ": " << draws[i].text;
}

}  // namespace
