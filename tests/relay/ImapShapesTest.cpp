// The IMAP relay on links a generator draws, with the message drawn as well: its shape (the
// Subject line first, none, or late behind a long header; 8-bit header lines), its size either
// side of the size threshold, a pause of 5 s to 10 minutes anywhere (before the first byte, in the
// header, in the body) or none, another after the relay gave the message up, a rating that takes
// its time, pieces of 1 byte to 16 KB at speeds above the floor, plain and TLS, the whole message
// or its header (the body's start asked along). The relay's clocks, and the pauses drawn in users'
// seconds, run ten times as fast as users have them; pauses near the hold window are drawn again.
// The rule, per message, on every draw: the client gets the whole message, rated where the relay
// held it and it kept coming, else as received, or no end mark (the session ends with a BYE,
// where the body's start asked along fell behind); the count each literal tells is the count
// that follows; the client is never silent for long but for a silence of the server's own while
// the relay holds nothing for it; the relay's processor time stays within a loose bound (the
// benchmark holds it to its target); and a session that goes on answers its next command at once.
// The draws run side by side; the first that fails stops the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "relay/clsMessageMover.h"
#include "relay/clsMessageMoverIMAP.h"
#include "support/RelayClocks.h"
#include "support/ImapPeers.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/SlowLink.h"
#include "support/SmtpPeer.h"
#include "support/TempFolder.h"
#include "support/TestEnv.h"
#include "support/TlsFront.h"

namespace {

namespace general = modGeneralSettings;
using imaptest::Expect;
using imaptest::Literal;
using imaptest::RatedBytes;
using testnet::ShapedServer;
using Timed = ShapedServer::Timed;

constexpr double kScale = 0.1;      // the relay's clocks and the pauses, against users' seconds
constexpr double kWindow = 60;      // the hold window, users' seconds
constexpr double kEdge = 15;        // pauses this near the window are drawn again
constexpr int64_t kThreshold = 16000;
constexpr int kSilentMs = 3000;     // no client waits this long in silence (some seven quiets)
constexpr double kShareMost = 0.05, kCpuSlackSeconds = 0.5;  // of a core, for the sanitizers
constexpr int kEach = 3;            // draws of each kind of world at least

enum class Form { kWhole, kHeader };
enum class Subject { kFirst, kNone, kLate };
enum class PauseAt { kNone, kBeforeFirstByte, kInHeader, kInBody, kAfterGiveUp };
struct Pieces {
  const char* name;
  size_t least, most;
};
const Pieces kPieces[] = {{"1 B", 1, 1},           {"2-7 B", 2, 7},         {"8-30 B", 8, 30},
                          {"100-600 B", 100, 600}, {"1,460 B", 1460, 1460}, {"4 KB", 4096, 4096},
                          {"16 KB", 16384, 16384}};

struct Draw {
  Form form = Form::kWhole;
  Subject subject = Subject::kLate;
  bool eightBit = false;
  bool tls = false;
  size_t pieces = 0;  // in kPieces
  size_t rate = 0;    // bytes a second
  PauseAt pauseAt = PauseAt::kNone;
  double pause = 0;          // users' seconds
  double secondPause = 0;    // after the give-up (kAfterGiveUp)
  double ratingSeconds = 0;  // the rating's own time
  uint32_t seed = 0;  // of the message's bytes and the pause's place
  std::string message;
  std::string header, body;
  // The model: the relay holds the section to rate (it is within the threshold), and it kept
  // coming (no pause over the window after its first byte); the longest silence of the server's
  // own that the client sees while the relay holds nothing for it.
  bool held = false;
  bool keptComing = false;
  double serverSilence = 0;
  std::string text;
};

// `bytes` of header lines such as a long Received chain brings.
std::string ReceivedChain(size_t bytes) {
  std::string out;
  for (int hop = 0; out.size() < bytes; ++hop)
    out += "Received: from relay" + std::to_string(hop) + ".example.org by mx.example.net; Mon, 1 Jan 2024\r\n";
  return out;
}

std::string MessageOf(const Draw& d, std::mt19937& random) {
  const std::string subject = "Subject: drawn " + std::to_string(d.seed) + "\r\n";
  std::string m = d.subject == Subject::kFirst ? subject : "Return-Path: <a@example.org>\r\n";
  // Behind a long header the Subject line comes late; a header over the threshold is such a one.
  const bool longHeader = d.form == Form::kHeader && !d.held;
  if (d.subject == Subject::kLate || longHeader)
    m += ReceivedChain(longHeader ? kThreshold + 1000 + random() % 3000 : 2000 + random() % 10000);
  if (d.eightBit) {
    m += "X-Note: ";
    for (int i = 0; i < 40; ++i) m += static_cast<char>(0x80 + random() % 0x80);
    m += "\r\n";
  }
  m += "From: a@example.org\r\n";
  if (d.subject == Subject::kLate) m += subject;
  m += "Message-ID: <" + std::to_string(d.seed) + "@shapes.example>\r\n\r\n";
  // A whole message over the threshold is so by its body; one under it stays under it.
  const size_t drawn = m.size() + 2000 + random() % 8000;
  const bool whole = d.form == Form::kWhole;
  const size_t size = whole && !d.held ? kThreshold + 1000 + random() % 8000
                      : whole          ? std::min<size_t>(drawn, kThreshold - 200)
                                       : drawn;
  for (int line = 0; m.size() < size; ++line) m += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  return m;
}

// The section with the rating lines before its Subject line, or at its start when it has none.
std::string Rated(const std::string& section, const std::string& lines) {
  const size_t headerEnd = section.find("\r\n\r\n");
  size_t at = section.starts_with("Subject:") ? 0 : section.find("\r\nSubject:");
  at = at == std::string::npos || at > headerEnd ? 0 : at + (at == 0 && section.starts_with("Subject:") ? 0 : 2);
  std::string out = section;
  out.insert(at, lines);
  return out;
}

Draw DrawWorld(std::mt19937& random) {
  Draw d;
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  d.form = pick(2) == 0 ? Form::kWhole : Form::kHeader;
  d.subject = static_cast<Subject>(pick(3));
  d.eightBit = pick(3) == 0;
  d.tls = pick(2) == 0;
  d.pieces = static_cast<size_t>(pick(std::size(kPieces)));
  // Pieces of a few bytes come no faster than a slow link brings them.
  const size_t rates[] = {2000, 4000, 8000, 16000};
  d.rate = rates[pick(kPieces[d.pieces].most < 8 ? 2 : 4)];
  d.pauseAt = static_cast<PauseAt>(pick(5));
  // As many short pauses as long ones, up to ten minutes.
  do d.pause = pick(2) == 0 ? 5 + pick(86) : 90 + pick(511);
  while (std::abs(d.pause - kWindow) < kEdge);
  if (d.pauseAt == PauseAt::kAfterGiveUp) {
    // Given up in the whole message's header, then silent again in what follows.
    d.form = Form::kWhole;
    d.pause = 90 + pick(150);
    d.secondPause = 5 + pick(596);
  }
  d.ratingSeconds = pick(4) == 0 ? 5 + pick(116) : 0;
  d.seed = static_cast<uint32_t>(random());
  d.held = pick(3) != 0;
  std::mt19937 bytes(d.seed);
  d.message = MessageOf(d, bytes);
  const size_t bodyAt = d.message.find("\r\n\r\n") + 4;
  d.header = d.message.substr(0, bodyAt);
  d.body = d.message.substr(bodyAt);
  const bool pausedInIt = d.pauseAt == PauseAt::kInHeader || d.pauseAt == PauseAt::kInBody || d.pauseAt == PauseAt::kAfterGiveUp;
  d.keptComing = d.held && !(pausedInIt && d.pause > kWindow);
  const bool paused = d.pauseAt != PauseAt::kNone;
  // (In users' seconds.)
  d.serverSilence = !paused                                   ? 0
                    : !d.held || d.pauseAt == PauseAt::kBeforeFirstByte ? d.pause
                    : d.keptComing                            ? 0
                                                              : d.pause - kWindow + 20;
  d.serverSilence = std::max(d.serverSilence, d.secondPause);
  const char* forms[] = {"whole", "header"};
  const char* subjects[] = {"Subject first", "no Subject", "Subject late"};
  const char* pauses[] = {"no pause", "a pause before the first byte", "a pause in the header", "a pause in the body",
                          "a pause in the header"};
  d.text = std::string(forms[static_cast<int>(d.form)]) + ", " + subjects[static_cast<int>(d.subject)] +
           (d.eightBit ? ", 8-bit header" : "") + (d.tls ? ", TLS" : ", plain") + ", " +
           std::to_string(d.message.size()) + " B (" + (d.held ? "under" : "over") + " the threshold), pieces of " +
           kPieces[d.pieces].name + " at " + std::to_string(d.rate) + " B/s, " + pauses[static_cast<int>(d.pauseAt)] +
           (paused ? " of " + std::to_string(static_cast<int>(d.pause)) + " s" : "") +
           (d.secondPause > 0 ? " and one of " + std::to_string(static_cast<int>(d.secondPause)) + " s after the give-up" : "") +
           (d.ratingSeconds > 0 ? ", a rating of " + std::to_string(static_cast<int>(d.ratingSeconds)) + " s" : "") + ": " +
           (d.keptComing ? "rated" : d.held ? "given up" : "passes unrated");
  return d;
}

// The server's answer to the relay's request, in the drawn pieces at the drawn speed, the pause
// where it was drawn.
std::vector<Timed> Shaped(const Draw& d, const std::string& answer) {
  std::mt19937 random(d.seed);
  size_t pauseAt = std::string::npos;
  if (d.pauseAt == PauseAt::kBeforeFirstByte) pauseAt = 0;
  size_t secondAt = std::string::npos;
  if (d.pauseAt == PauseAt::kInHeader || d.pauseAt == PauseAt::kAfterGiveUp) {
    const size_t from = answer.find("}\r\n") + 3;
    pauseAt = from + 10 + random() % (d.header.size() - 20);
    if (d.pauseAt == PauseAt::kAfterGiveUp) secondAt = pauseAt + 1 + random() % (answer.size() - pauseAt - 1);
  }
  if (d.pauseAt == PauseAt::kInBody) {
    // In the whole message's body, or in the body's start that comes along with the header.
    const size_t from = d.form == Form::kWhole ? answer.find("}\r\n") + 3 + d.header.size() : answer.rfind("}\r\n") + 3;
    const size_t bodyBytes = std::min<size_t>(d.body.size(), 8196);
    pauseAt = from + 10 + random() % (bodyBytes - 20);
  }
  std::vector<Timed> out;
  std::uniform_int_distribution<size_t> size(kPieces[d.pieces].least, kPieces[d.pieces].most);
  for (size_t at = 0; at < answer.size();) {
    size_t n = std::min(size(random), answer.size() - at);
    // The pauses fall between pieces.
    if (at < pauseAt && at + n > pauseAt) n = pauseAt - at;
    if (at < secondAt && at + n > secondAt) n = secondAt - at;
    double seconds = static_cast<double>(at) / static_cast<double>(d.rate);
    if (at >= pauseAt) seconds += d.pause * kScale;
    if (at >= secondAt) seconds += d.secondPause * kScale;
    out.push_back({std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)), answer.substr(at, n)});
    at += n;
  }
  return out;
}

struct Outcome {
  std::string failed;    // what did not hold, "" when all did
  bool stopped = false;  // another draw failed first
};

Outcome RunDraw(const Draw& d, const RatedBytes& rating, const std::filesystem::path& certificates,
                std::atomic<bool>& anyFailed) {
  const std::map<int, std::string> messages = {{1, d.message}};
  ShapedServer server("* OK IMAP4rev1 ready\r\n", [&](const std::string& line) -> std::vector<Timed> {
    const std::string answer = imaptest::MailboxAnswer(messages, line)[0];
    if (line.find(" UID FETCH ") == std::string::npos) return {{{}, answer}};
    return Shaped(d, answer);
  });
  std::unique_ptr<testnet::TlsFront> front;
  if (d.tls) {
    front = std::make_unique<testnet::TlsFront>((certificates / "server.pem").string(),
                                                (certificates / "server.key").string(), server.Port());
    if (front->Port() == 0) return {"the TLS front did not start"};
  }
  imaptest::RelaySession s(d.tls ? front->Port() : server.Port(), d.tls);
  if (!s.Greeting().starts_with("* OK")) return {"no greeting"};
  // The server's own silences reach the client where the relay holds nothing: its pauses, and
  // the time between two of its pieces.
  const double pieceGap = static_cast<double>(kPieces[d.pieces].most) / static_cast<double>(d.rate);
  s.mostSilenceMs = kSilentMs + static_cast<int>((d.serverSilence * kScale + pieceGap) * 1000);
  const auto start = std::chrono::steady_clock::now();
  const double before = s.CpuSeconds();
  const auto tooDear = [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return s.CpuSeconds() - before > kCpuSlackSeconds + kShareMost * seconds;
  };
  const bool whole = d.form == Form::kWhole;
  s.client.Write(whole ? "W UID FETCH 1 BODY.PEEK[]\r\n" : "W UID FETCH 1 BODY.PEEK[HEADER]\r\n");
  const std::string got = s.ReadAnswer("W", testsupport::kPatienceMs, [&] { return tooDear() || anyFailed.load(); });
  if (got.ends_with("<hopeless>") && !tooDear()) return {"", true};
  std::string out;
  if (tooDear()) out += "the relay took " + std::to_string(s.CpuSeconds() - before) + " s of processor time; ";
  if (s.longestSilenceMs >= s.mostSilenceMs)
    out += "the client was silent for " + std::to_string(s.longestSilenceMs) + " ms; ";
  const std::string item = whole ? "BODY[]" : "BODY[HEADER]";
  const std::string section = whole ? d.message : d.header;
  const std::string head = "* 1 FETCH (UID 1 " + item + " ";
  const std::string done = "W OK Fetch completed.\r\n";
  // Past the window the relay holds the body's start asked along with a header no longer, rated
  // or not: it may stay behind the floor, and the session ends rather than keep the client's next
  // command waiting on it.
  const bool alongMayEnd = !whole && d.pause > kWindow && (d.pauseAt == PauseAt::kInHeader || d.pauseAt == PauseAt::kInBody);
  if (d.keptComing) {
    const std::string rated = Rated(section, rating.For(whole ? d.message : d.header + d.body.substr(0, 8196)));
    out += Expect("the rated answer", got, head + Literal(rated) + ")\r\n" + done);
  } else if (!alongMayEnd) {
    out += Expect("the answer as received", got, head + Literal(section) + ")\r\n" + done);
  } else {
    // The header as received, whole, and the end of the answer or of the session.
    const std::string received = head + Literal(section) + ")\r\n";
    const std::string bye = "* BYE the server sent BODY[TEXT]<0>, which the relay asked along, under 1024 bytes a "
                            "second until " + HoldTimers::SecondsText(HoldTimers::Current().window) + " behind: session ends\r\n<closed>";
    if (got != received + done && got != received + bye) out += Expect("the header as received", got, received + done);
  }
  if (out.empty() && got.ends_with(done)) out += Expect("the next command", s.Ask("N", "NOOP", kSilentMs), "N OK done\r\n");
  if (!out.empty()) anyFailed = true;
  return {out};
}

class ImapShapes : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    // The users' clocks, ten times as fast; the server's connection as users have it.
    HoldTimers::Lengths lengths = HoldTimers::Lengths().Scaled(kScale);
    lengths.connect = HoldTimers::Lengths().connect;
    HoldTimers::SetLengths(lengths);
    ASSERT_TRUE(smtptest::MakeCertificates(certificates.Path()));
    platform::SetExtraCAFile((certificates.Path() / "ca.pem").string());
    general::Values values;
    values.SetText(general::kMessageSizeThreshold, std::to_string(kThreshold));
    ASSERT_TRUE(general::Save(values));
    ASSERT_TRUE(testsupport::Eventually(
        [] { return general::MessageSizeThreshold(*general::Current()) == kThreshold; }));
  }
  void TearDown() override {
    platform::SetExtraCAFile("");
    relaytest::ResetClocks();
  }
  TestEnv env;
  TempFolder certificates{"brisko-shapes-tls"};
};

// The rule, per message, on every draw. Draws are taken as they come until each form, each
// transport, each outcome (rated, given up, passing over the threshold), each place of a pause,
// each shape of the message, each size of piece, pauses of minutes and slow ratings have some.
TEST_F(ImapShapes, EveryDrawnMessageComesWholeOrWithoutEndMark) {
  const RatedBytes rating;
  std::mt19937 random(20250117);
  std::vector<Draw> draws;
  // A rating takes the time drawn for its message (known by its seed in the Subject line).
  modRatingLines::ReplaceRating([&](std::string_view raw) {
    for (const Draw& d : draws)
      if (d.ratingSeconds > 0 && raw.find("Subject: drawn " + std::to_string(d.seed) + "\r\n") != std::string_view::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(d.ratingSeconds * kScale * 1000)));
    return rating.For(std::string(raw));
  });
  std::map<std::string, int> seen;
  const auto kinds = [](const Draw& d) {
    std::vector<std::string> k = {d.form == Form::kWhole ? "whole" : "header", d.tls ? "TLS" : "plain",
                                  d.keptComing ? "rated" : d.held ? "given up" : "over",
                                  "pause " + std::to_string(static_cast<int>(d.pauseAt)),
                                  "subject " + std::to_string(static_cast<int>(d.subject)),
                                  std::string("pieces ") + kPieces[d.pieces].name};
    if (d.eightBit) k.push_back("8-bit");
    if (d.ratingSeconds > 0) k.push_back("slow rating");
    if (d.pause >= 300) k.push_back("pause of minutes");
    return k;
  };
  const size_t kindCount = 2 + 2 + 3 + 5 + 3 + std::size(kPieces) + 3;
  const auto covered = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const auto& kind) { return kind.second >= kEach; });
  };
  for (int candidates = 0; candidates < 10000 && static_cast<size_t>(covered()) < kindCount; ++candidates) {
    Draw d = DrawWorld(random);
    const auto k = kinds(d);
    if (std::none_of(k.begin(), k.end(), [&](const std::string& kind) { return seen[kind] < kEach; })) continue;
    for (const auto& kind : k) ++seen[kind];
    draws.push_back(std::move(d));
  }
  ASSERT_EQ(static_cast<size_t>(covered()), kindCount) << "the draws do not cover every kind of world";

  std::printf("%zu draws\n", draws.size());
  std::atomic<bool> anyFailed{false};
  std::vector<Outcome> outcomes(draws.size());
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < draws.size(); ++i)
      runs.emplace_back([&, i] { outcomes[i] = RunDraw(draws[i], rating, certificates.Path(), anyFailed); });
  }
  for (size_t i = 0; i < draws.size(); ++i) {
    if (!outcomes[i].stopped) {
      EXPECT_EQ(outcomes[i].failed, "") << "draw " << i << ": " << draws[i].text;
    }
  }
}

}  // namespace
