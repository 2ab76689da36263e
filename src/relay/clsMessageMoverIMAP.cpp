// The IMAP relay's session: the relay loop, the fetch answers it holds and rates, and its own
// body requests. The trace, the reading of requests and the rewrites of other server data
// stand in files of their own beside this one.
#include "relay/clsMessageMoverIMAP.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/modBusy.h"
#include "core/modAssert.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/ImapRelayShared.h"

using namespace imaprelay;

namespace {

constexpr size_t kTurnOutput = 1 << 20;  // server bytes handed on per turn, at least
// A turn that has rated for this long hands on what it has: the first message of a large
// answer reaches the client right after its rating, not after a turn's output of others.
constexpr auto kTurnRating = std::chrono::milliseconds(20);
// A line this long without its end is no IMAP the relay can follow: the session ends. A
// server's line may be long (a SEARCH answer of a large mailbox), a client's is not.
constexpr size_t kServerLineBytes = 8 << 20;
constexpr size_t kClientLineBytes = 64 << 10;


// The item of a response that holds the message to rate: a whole message before a header.
const ImapFetchItem* MessageItem(const std::vector<ImapFetchItem>& items) {
  for (const char* name : {"BODY[]", "BODY[HEADER]", "RFC822.HEADER"}) {
    const ImapFetchItem* item = FindFetchItem(items, name);
    if (item != nullptr && item->literal >= 0) return item;
  }
  return nullptr;
}
// What the relay keeps of others' responses while it waits for its own answers.
constexpr size_t kKeptWhileWaiting = kTurnOutput * 4;
// The longest sleep while the relay waits for its own answers: it only bounds how late a time
// rule is noticed.
constexpr int kOwnWaitMs = 100;

}  // namespace

const clsMessageMover::RelaySettings& clsMessageMoverIMAP::Switches() {
  const RelaySettings& settings = Settings();
  // A message over the size threshold passes unrated, so that what the relay holds is bounded
  // by it (and the byte past it that tells a section of exactly the threshold).
  if (SettingsRead()) m_scanner.SetLiteralLimit(static_cast<size_t>(ImapPieces::ReadBytes(settings.threshold)));
  return settings;
}

int64_t clsMessageMoverIMAP::HoldLimit(bool fresh) {
  if (fresh) Switches();
  return HoldLimit();
}

void clsMessageMoverIMAP::ServerFault(const std::string& note) {
  if (m_strServerFault.empty()) m_strServerFault = note;
}

int64_t clsMessageMoverIMAP::AskedBytes(const ImapFetchItem& item, int64_t uid, bool own) const {
  if (own) return m_own.AskedBytes(item.name);
  if (m_order.BodyStartsAwaited() && item.name == m_along.item && m_along.asked >= 0) return m_along.asked;
  return m_pieces.AskedBytes(item.name, uid);
}

int64_t clsMessageMoverIMAP::LeastAsked() const {
  int64_t least = -1;
  const auto take = [&](int64_t n) {
    if (n >= 0 && (least < 0 || n < least)) least = n;
  };
  if (m_order.BodyStartsAwaited()) take(m_along.asked);
  take(m_own.LeastAsked());
  take(m_pieces.LeastAsked());
  return least;
}

bool clsMessageMoverIMAP::WithinAsked(const ImapResponse& response) {
  if (response.literals.empty() || !response.IsUntagged()) return true;
  const int64_t least = LeastAsked();
  if (least < 0 || std::none_of(response.literals.begin(), response.literals.end(),
                                [&](const ImapLiteral& l) { return static_cast<int64_t>(l.length) > least; }))
    return true;
  const auto items = ParseFetchItems(response);
  return !items || WithinAsked(response.text, response.literals, *items, m_own.IsAnswer(response.text, *items));
}

bool clsMessageMoverIMAP::WithinAsked(std::string_view text, const std::vector<ImapLiteral>& literals,
                                      const std::vector<ImapFetchItem>& items, bool own) {
  const int64_t uid = UIDOf(text, items);
  for (const auto& item : items) {
    if (item.literal < 0) continue;
    const int64_t asked = AskedBytes(item, uid, own);
    const int64_t sent = static_cast<int64_t>(literals[item.literal].length);
    if (asked < 0 || sent <= asked) continue;
    ServerFault("server sent " + std::to_string(sent) + " bytes of " + item.name + " of UID " + std::to_string(uid) +
                " where " + std::to_string(asked) + " were asked: session ends");
    return false;
  }
  return true;
}

bool clsMessageMoverIMAP::StartWithinAsked(std::string_view text, const std::vector<ImapLiteral>& literals) {
  if (literals.empty() || LeastAsked() < 0) return true;
  auto items = ParseFetchHead(text, literals);
  if (!items) return true;
  return WithinAsked(text, literals, *items, m_own.IsAnswer(text, *items));
}

void clsMessageMoverIMAP::CheckOpenLiteral() {
  auto open = m_scanner.Partial();
  if (!open || !m_strServerFault.empty()) return;
  const int64_t least = LeastAsked();
  if (least < 0) return;
  const bool longer = std::any_of(open->literals.begin(), open->literals.end(),
                                  [&](const ImapLiteral& l) { return static_cast<int64_t>(l.length) > least; });
  if (longer) StartWithinAsked(open->text, open->literals);
}

std::optional<ImapResponse> clsMessageMoverIMAP::NextResponse() {
  if (!m_inbox.empty()) {
    ImapResponse r = std::move(m_inbox.front());
    m_inbox.pop_front();
    return r;
  }
  return m_scanner.Next();
}

size_t clsMessageMoverIMAP::FeedServer() {
  std::string bytes = m_tcpServer->ReadAll();
  const size_t n = bytes.size();
  m_timers.Read(n, m_scanner.Buffered() > 0 || m_scanner.Passing());
  m_scanner.Feed(std::move(bytes));
  return n;
}

bool clsMessageMoverIMAP::HoldingToRate() const {
  return !m_held.empty() || (m_scanner.Buffered() > 0 && !m_scanner.Passing());
}

bool clsMessageMoverIMAP::Holding() const {
  return HoldingToRate() || m_own.Owed() ||
         (m_scanner.Passing() && (m_bDropPassing || (m_passingCut && m_passingCut->Pending())));
}

void clsMessageMoverIMAP::NoteHolding() {
  // A client whose commands wait on answers awaits the server too: the silence counts for it.
  m_timers.Awaiting(m_order.HoldingClient());
  if (!Holding()) {
    if (m_timers.Holding()) m_timers.Release();
    m_timers.Awaiting(m_order.HoldingClient());
    return;
  }
  // Each response held starts with the whole window: the floor holds per message, so that the
  // messages of one answer on a slow link do not add up what each fell behind.
  if (!m_timers.Holding() || m_scanner.Ended() != m_nHeldResponse) HoldAfresh();
}

void clsMessageMoverIMAP::HoldAfresh() {
  m_timers.HoldAfresh();
  m_nHeldResponse = m_scanner.Ended();
}


int64_t clsMessageMoverIMAP::QuietSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(m_timers.Quiet()).count();
}

void clsMessageMoverIMAP::ApplyTimeRules(std::string& out) {
  if (!m_strServerFault.empty()) return;
  const HoldTimers::Decision rules = m_timers.Decide();
  const bool full = m_held.PastBound();
  if (!rules.giveUp && !full) return;
  if (full || HoldingToRate() || m_order.HoldingClient()) GiveUpHeld(out, rules.giveUp);
  else GiveUpUnasked(out, *rules.giveUp);
}

void clsMessageMoverIMAP::GiveUpUnasked(std::string& out, GiveUp why) {
  std::string what;
  if (m_scanner.Passing() && m_bDropPassing) {
    what = "the rest of the relay's own answer";
  } else if (!m_scanner.Passing() && !HoldingToRate() && m_own.Owed()) {
    what = "the relay's own answer";
  } else if (m_scanner.Passing() && m_passingCut && m_passingCut->InDroppedData()) {
    m_passingCut->Stop(out);
    m_bClientInResponse = false;
    what = m_along.item + ", which the relay asked along,";
  } else {
    return;
  }
  m_nOutFloor = out.size();
  ServerFault(GiveUpText(why, what) + ": session ends");
}

void clsMessageMoverIMAP::WriteToClient(std::string& out) {
  // What was traced before the client's last request is in the file before the client sees
  // more (a long answer's trace may still be on its way).
  const auto writing = std::chrono::steady_clock::now();
  m_trace.Settle();
  if (m_tcpClient->IsConnected()) m_tcpClient->Write(out, kPeerWaitMs);
  // A client slow to take its answer does not count against the server.
  m_timers.ClientTook(writing);
}

bool clsMessageMoverIMAP::KeepClientWaiting() {
  if (!m_timers.Decide().clientDue) return true;
  // Not before the greeting (the client would take it for one), nor in an authentication exchange.
  if (m_bClientInResponse || m_scanner.Ended() == 0 || !m_strAuthTag.empty() || !m_tcpClient->IsConnected())
    return false;
  if (m_pTurnOut != nullptr) HandOn(*m_pTurnOut);
  std::string line(kStillReceiving);
  Trace("the client waits - " + line.substr(0, line.size() - 2));
  WriteToClient(line);
  return true;
}

void clsMessageMoverIMAP::HandOn(std::string& out) {
  if (out.empty()) return;
  WriteToClient(out);
  m_trace.Data("server in - ", std::move(out));
  out.clear();
  m_nOutFloor = 0;
  if (m_trace.Bytes() > kTurnOutput * 4) m_trace.Flush(true);
}

bool clsMessageMoverIMAP::Dropped(const ImapResponse& response) {
  if (!m_bDropPassing || !response.passing) return false;
  if (response.closes) m_bDropPassing = false;
  return true;
}

void clsMessageMoverIMAP::HandleServerResponses(std::string& out) {
  m_bMoreResponses = false;
  const auto start = std::chrono::steady_clock::now();
  while (m_strServerFault.empty()) {
    auto r = NextResponse();
    if (!r) break;
    if (out.size() > kTurnOutput || (!out.empty() && std::chrono::steady_clock::now() - start > kTurnRating)) {
      // Enough for one turn: the client gets it now and the rest follows in the next turns.
      m_inbox.push_front(std::move(*r));
      m_bMoreResponses = true;
      break;
    }
    if (Dropped(*r)) continue;
    if (r->passing) {
      if (r->opens) {
        // The first piece of a response too large to hold: no answer to the relay's own
        // requests, and the body's start asked along with headers taken out (or cut to what
        // the client asked of it) as it comes.
        if (!StartWithinAsked(r->text, r->literals)) break;
        m_passingCut.reset();
        if (m_order.BodyStartsAwaited() && m_along.kept >= 0)
          m_passingCut.emplace(m_along.item, m_along.kept == 0 ? -1 : m_along.kept, m_along.asked);
      }
      // Too large to hold: this passes unrated and unchanged. What waits goes first, unless
      // it waits for the relay's own requests, whose answers come only after this one: the
      // messages of one answer may come in any order, so this goes ahead of them.
      const bool aheadOfHeld = std::all_of(m_held.Responses().begin(), m_held.Responses().end(), [](const ImapResponse& held) {
        return held.IsUntagged() && text::Contains(std::string_view(held.text).substr(0, 64), "FETCH");
      });
      if (!m_held.empty() && !aheadOfHeld) {
        ProcessFetchAnswer(out);
        if (!m_strServerFault.empty()) break;
      }
      m_bClientInResponse = !r->closes;
      if (!m_passingCut) {
        out += r->text;
      } else {
        m_passingCut->Feed(r->text, out);
        if (m_passingCut->Over()) {
          // Nothing of that copy went on: the response ends before it, whole.
          m_passingCut->Close(out);
          m_bClientInResponse = false;
          ServerFault("server sent " + std::to_string(m_passingCut->ItemLiteral()) + " bytes of " + m_along.item +
                      " where " + std::to_string(m_along.asked) + " were asked: session ends");
        }
      }
      m_nOutFloor = out.size();
      continue;
    }
    if (!WithinAsked(*r)) break;
    if (m_own.IsAnswer(*r)) continue;  // a late answer to our own request
    if (!m_order.FetchesAwaited()) {
      PassThrough(*r, out);
      continue;
    }
    std::string tag = r->Tag();
    const bool completes = m_order.Completes(tag);
    // A message that holds its body, or a piece whose layout is made, is handed on at once, and
    // while nothing waits anything that is neither passes; only what needs the relay's own
    // requests is held until the answer is complete, with what comes after it but what can go
    // on ahead of it.
    if (!completes && HandedOn(*r, out)) continue;
    if (m_held.empty() && r->IsUntagged()) Trace("first found");
    m_held.Hold(std::move(*r));
    if (!completes) continue;
    Trace(text::Contains(m_held.back().text, "FETCH") ? "last found w/CMD" : "last found w/ no CMD");
    m_order.FetchCompleted(tag);
    ProcessFetchAnswer(out);
    // Its own requests are answered: the client's next commands go on.
    m_order.Released(tag);
  }
}

bool clsMessageMoverIMAP::HandedOn(ImapResponse& response, std::string& out) {
  // The FETCH responses of one answer may come in any order: one that can be rated or cut now
  // goes on ahead of those held, so that a message whose layout must be fetched again holds up
  // only itself. Behind any other response (an EXPUNGE renumbers the messages) it keeps its place.
  const bool first = m_held.empty();
  if (!first && (m_held.HoldsOthers() || !ImapHeldAnswer::IsUntaggedFetch(response))) return false;
  ImapHeldAnswer waiting = std::exchange(m_held, ImapHeldAnswer());
  m_held.Hold(std::move(response));
  FetchRecords records = RecordsOf(0, false);
  bool handed = true;
  if (records.empty() && first) {
    PassThrough(m_held.back(), out);
  } else if (!records.empty() && Ready(records)) {
    ProcessFetchAnswer(out, &records);
  } else {
    response = std::move(m_held.back());
    handed = false;
  }
  m_held = std::move(waiting);
  return handed;
}

void clsMessageMoverIMAP::ReleaseStalled(std::string& out, GiveUp reason) {
  const auto open = m_scanner.Partial();
  if (!open) return;
  const bool fetch = text::StartsWith(open->text, "* ") && text::Contains(open->text.substr(0, 64), "FETCH");
  std::string what = "the response under way";
  const auto items = fetch ? ParseFetchHead(open->text, open->literals) : std::nullopt;
  const int64_t uid = items ? UIDOf(open->text, *items) : -1;
  if (uid >= 0) what = "UID " + std::to_string(uid);
  const std::string why = GiveUpText(reason, "it");
  // The relay's own answer, given up: none of it reaches the client.
  if (items && m_own.IsAnswer(open->text, *items)) {
    Trace("the relay's own answer for " + what + " is dropped as it comes: " + why);
    m_bDropPassing = true;
    if (auto piece = m_scanner.Release()) Dropped(*piece);
    return;
  }
  // A piece of a rated section is cut from the bytes that come: as received, it would not be
  // the piece the client asked for. Anything else, a whole message first, goes on as it is.
  const bool piece = items && std::any_of(items->begin(), items->end(), [&](const ImapFetchItem& item) {
                       return m_pieces.Answers(item.name, uid);
                     });
  if (piece) {
    m_nOutFloor = out.size();
    ServerFault(GiveUpText(reason, what) + ": session ends");
    return;
  }
  Trace(what + " goes on as received, unrated: " + why);
  if (auto piece = m_scanner.Release()) m_inbox.push_back(std::move(*piece));
  HandleServerResponses(out);
}

std::optional<clsMessageQueue> clsMessageMoverIMAP::MessageOf(const ImapResponse& response) {
  if (!response.IsUntagged() || response.literals.empty()) return std::nullopt;
  auto items = ParseFetchItems(response);
  if (!items) return std::nullopt;
  const ImapFetchItem* message = MessageItem(*items);
  int64_t uid = UIDOf(response, *items);
  // A section over the size threshold passes unrated (a message, or a header, of a byte more is
  // still held whole).
  if (message == nullptr || uid < 0 ||
      static_cast<int64_t>(response.literals[message->literal].length) > HoldLimit())
    return std::nullopt;
  clsMessageQueue record;
  record.m_nUID = uid;
  record.m_nLiteral = message->literal;
  record.m_strContentFromServer = LiteralOf(response, message->literal);
  record.m_bHeader = message->name != "BODY[]";
  if (const ImapFetchItem* size = FindFetchItem(*items, "RFC822.SIZE")) {
    record.m_nSizeStart = size->valueStart;
    record.m_nSizeEnd = size->valueEnd;
    record.m_nSize = Number(ValueOf(response, *size));
  }
  if (const ImapFetchItem* start = BodyStartItem(response, *items)) {
    record.m_strBodyAsNeeded = BodyStartOf(response, *start);
    record.m_bBodyCame = true;
  }
  return record;
}

const ImapFetchItem* clsMessageMoverIMAP::BodyStartItem(const ImapResponse&, const std::vector<ImapFetchItem>& items) {
  return m_order.BodyStartsAwaited() ? FindFetchItem(items, m_along.item) : nullptr;
}

std::string clsMessageMoverIMAP::BodyStartOf(const ImapResponse& response, const ImapFetchItem& item) const {
  // A header is rated with as much of the body as a header fetch asks along, whatever the
  // client asked of it.
  std::string start = DataOf(response, item);
  start.resize(std::min<size_t>(start.size(), static_cast<size_t>(std::min(kBodyPieceBytes, HoldLimit()))));
  return start;
}

void clsMessageMoverIMAP::AlongEdits(const ImapResponse& response, const std::vector<ImapFetchItem>& items,
                                     std::vector<TextEdit>& edits) {
  if (!m_order.BodyStartsAwaited() || m_along.kept < 0) return;
  if (m_along.kept == 0) {
    for (TextEdit& edit : RemovalsOf(response.text, items, m_along.item)) edits.push_back(std::move(edit));
    return;
  }
  // Every copy cut to the count the client asked.
  const size_t kept = static_cast<size_t>(m_along.kept);
  for (const auto& item : items) {
    if (item.name != m_along.item) continue;
    if (item.literal >= 0) {
      const ImapLiteral& l = response.literals[item.literal];
      if (l.length <= kept) continue;
      edits.push_back({l.digits, l.digitsLength, std::to_string(kept)});
      edits.push_back({l.data + kept, l.length - kept, ""});
      continue;
    }
    const std::string data = DataOf(response, item);
    if (data.size() > kept)
      edits.push_back({item.valueStart, item.valueEnd - item.valueStart,
                       "{" + std::to_string(kept) + "}\r\n" + data.substr(0, kept)});
  }
}

bool clsMessageMoverIMAP::Ready(const FetchRecords& records) const {
  for (const auto& m : records.messages)
    if (m.m_bHeader && !m.m_bBodyCame && m.m_nSize <= HoldLimit() && !modRatingHelper::HasBody(m.m_strContentFromServer))
      return false;
  return m_pieces.Ready(records.pieces);
}

clsMessageMoverIMAP::FetchRecords clsMessageMoverIMAP::RecordsOf(size_t first, bool fetchBodies) {
  FetchRecords records;
  for (size_t i = first; i < m_held.size(); ++i) {
    if (auto record = MessageOf(m_held[i])) {
      record->m_nResponse = i;
      records.messages.push_back(std::move(*record));
      if (fetchBodies) Trace("FETCH Released!");
    }
    auto pieces = m_pieces.PiecesOf(m_held[i], i);
    if (std::any_of(pieces.begin(), pieces.end(), [](const ImapPieces::Piece& p) { return p.fetch.withBody; })) {
      // A header's pieces are rated with the body's start that came along.
      const auto items = ParseFetchItems(m_held[i]);
      const ImapFetchItem* start = items ? BodyStartItem(m_held[i], *items) : nullptr;
      for (auto& piece : pieces) {
        if (!piece.fetch.withBody || start == nullptr) continue;
        piece.bodyStart = BodyStartOf(m_held[i], *start);
        piece.bodyCame = true;
      }
    }
    for (auto& piece : pieces) records.pieces.push_back(std::move(piece));
  }
  if (fetchBodies) FetchBodies(records.messages);
  return records;
}

void clsMessageMoverIMAP::FetchOwn(std::vector<OwnFetch>& requests, const std::function<void(size_t)>& answered) {
  // The relay's requests go to the server between the client's commands, never inside one
  // (an upload that the client is still sending): then they are not made. Nor are they once
  // what waits for them has been held too long.
  m_own.Stopped("");
  if (requests.empty() || !m_strServerFault.empty()) return;
  if (m_clientReader.InCommand()) {
    m_own.Stopped("a client command was under way");
    Trace("Own requests not sent: " + m_own.StoppedBecause());
    return;
  }
  if (m_held.PastBound() || m_timers.Decide().giveUp) {
    m_own.Stopped(m_held.PastBound() ? ImapHeldAnswer::PastBoundText() : "the answer held was given up");
    Trace("Own requests not sent: " + m_own.StoppedBecause());
    return;
  }
  // All requests go out together; the server answers them in order.
  std::string commands;
  size_t sent = 0;
  for (auto& request : requests) {
    if (!m_tcpServer || !m_tcpServer->IsConnected()) break;
    const std::string command =
        std::string(ImapOwnRequests::kTag) + " UID FETCH " + std::to_string(request.uid) + " " + request.items;
    commands += command + "\r\n";
    Trace(request.traceText + command);
    m_own.Sent(request.uid);
    ++sent;
  }
  if (sent == 0) return;
  // Behind the client's bytes that the server has not taken yet, at once.
  m_strToServer += commands;
  m_tcpServer->Write(m_strToServer, kPeerWaitMs);
  m_strToServer.clear();

  // Our answers are taken out here; whatever else the server sends meanwhile is kept, in
  // order, for the client. Only our answers, or a response still coming in that grows, count
  // as the server answering: news sent meanwhile do not keep the client's answer waiting.
  // No more is read of an answer than asked: a longer one ends the session. The progress rule
  // counts the same bytes, each answer with a window of its own.
  HoldAfresh();
  size_t openMost = 0;  // the largest response seen coming in since our last answer
  size_t kept = 0;      // bytes of others' responses kept meanwhile
  while (m_own.Owed() && m_strServerFault.empty()) {
    while (auto r = m_scanner.Next()) {
      if (Dropped(*r)) continue;
      if (r->passing && !r->literals.empty() && !StartWithinAsked(r->text, r->literals)) break;
      if (!m_own.IsAnswer(*r)) {
        kept += r->text.size();
        m_inbox.push_back(std::move(*r));
        continue;
      }
      HoldAfresh();
      openMost = 0;
      if (!r->IsUntagged()) continue;
      auto items = ParseFetchItems(*r);
      const int64_t uid = items ? UIDOf(*r, *items) : -1;
      if (!WithinAsked(r->text, r->literals, *items, true)) break;
      for (size_t i = 0; i < sent; ++i) {
        OwnFetch& request = requests[i];
        if (request.uid != uid || request.answered) continue;
        request.answered = true;
        for (const auto& item : *items) {
          if (item.name == "RFC822.SIZE") request.size = Number(ValueOf(*r, item));
          else if (item.name.starts_with("BODY[")) request.data[item.name] = DataOf(*r, item);
        }
        if (answered) answered(i);
        break;
      }
      m_own.Answered(uid);
      if (!m_own.Owed()) break;
    }
    if (!m_own.Owed() || !m_strServerFault.empty()) break;
    CheckOpenLiteral();
    if (!m_strServerFault.empty()) break;
    if (m_scanner.Buffered() > openMost) {
      m_timers.Came(m_scanner.Buffered() - openMost);
      openMost = m_scanner.Buffered();
    }
    const HoldTimers::Decision rules = m_timers.Decide();
    if (rules.giveUp) {
      if (rules.giveUp == GiveUp::kSilent) Trace("session timeout " + std::to_string(QuietSeconds()));
      m_own.Stopped(GiveUpText(*rules.giveUp, "the relay's own answer"));
    } else if (kept > kKeptWhileWaiting) {
      // The rest waits in the connection: the answers to come are taken when they come.
      m_own.Stopped(std::to_string(kept) + " bytes of other responses came first");
    } else if (m_tcpServer->LastErrorCode() != 0) {
      m_own.Stopped("server error " + std::to_string(m_tcpServer->LastErrorCode()));
    } else if (m_scanner.OpenLineBytes() > kServerLineBytes) {
      m_own.Stopped("a server line too long");  // the relay loop ends the session
    } else if (StopRequested()) {
      m_own.Stopped("the session stops");
    } else if (ClientGone(kClientLineBytes)) {
      m_own.Stopped("the client went");
    }
    if (!m_own.StoppedBecause().empty()) {
      Trace("own answers given up: " + m_own.StoppedBecause());
      break;
    }
    KeepClientWaiting();
    if (m_tcpServer->BytesAvailable() == 0 && !m_tcpServer->HasUnreadTls()) {
      // The client's hang-up wakes too: the server's session then ends at once.
      std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}, {m_tcpClient.get(), false}};
      const HoldTimers::Decision now = m_timers.Decide();
      WaitPaced(items, HoldTimers::SleepMs(now, kOwnWaitMs), m_scanner.Buffered() > 0, now);
    }
    m_tcpServer->Poll(kTurnOutput);
    if (m_tcpServer->BytesAvailable() > 0) FeedServer();
  }
}

void clsMessageMoverIMAP::FetchBodies(std::vector<clsMessageQueue>& items) {
  // No longer than a literal the relay holds, so that the answer is one it can take.
  const int64_t bodyBytes = std::min(kBodyPieceBytes, HoldLimit());
  std::vector<OwnFetch> requests;
  std::vector<clsMessageQueue*> waiting;
  for (auto& item : items) {
    // A whole message is rated as it is: its body, if empty, is no more than what the server
    // would give for it.
    if (!item.m_bHeader || item.m_bBodyCame || item.m_nSize > HoldLimit() || bodyBytes < 1 ||
        modRatingHelper::HasBody(item.m_strContentFromServer))
      continue;
    requests.push_back({item.m_nUID, "BODY.PEEK[TEXT]<0." + std::to_string(bodyBytes) + ">", "Requesting 8k of Body "});
    waiting.push_back(&item);
  }
  if (!requests.empty()) m_own.AskText(bodyBytes);
  FetchOwn(requests);
  for (size_t i = 0; i < waiting.size(); ++i)
    for (const auto& [name, data] : requests[i].data) waiting[i]->m_strBodyAsNeeded = data;
}

void clsMessageMoverIMAP::FetchSections(std::vector<OwnFetch>& requests, int64_t sectionBytes, int64_t textBytes,
                                        const std::function<void(size_t)>& answered) {
  if (!requests.empty()) {
    m_own.AskSections(sectionBytes);
    m_own.AskText(textBytes);
  }
  std::vector<bool> brought(requests.size(), false);
  FetchOwn(requests, [&](size_t i) {
    brought[i] = requests[i].data.count("BODY[]<0>") != 0 || requests[i].data.count("BODY[HEADER]<0>") != 0;
    answered(i);
  });
  // A piece is cut from its section rated, or not sent at all: the server's bytes would not join
  // with the rated pieces a client may have had of it (in another session).
  for (size_t i = 0; i < requests.size() && m_strServerFault.empty(); ++i) {
    if (brought[i]) continue;
    ServerFault("no piece of UID " + std::to_string(requests[i].uid) + " can be cut: " +
                (m_own.StoppedBecause().empty() ? std::string("the server did not send it") : m_own.StoppedBecause()) +
                ": session ends");
  }
}

RatedLayout clsMessageMoverIMAP::RateContent(std::string_view literal, const std::string& bodyAsNeeded) {
  // Rating lines the sender put in count for nothing, neither in the rating nor in the copies.
  // The message is rated where it stands in the answer; it is copied only to be changed.
  RatedLayout layout = RatedLayout::Of(literal, std::string());  // the rating follows
  const bool forged = !layout.forged.empty();
  const std::string cleaned = forged ? modRatingLines::RemoveRatingLines(literal) : std::string();
  const std::string_view content = forged ? std::string_view(cleaned) : literal;
  const bool hasBody = modRatingHelper::HasBody(content);
  std::string withBody;
  if (!hasBody) (withBody = content) += bodyAsNeeded;
  const std::string_view message = hasBody ? content : std::string_view(withBody);
  // The first message of an answer has the switches read when its request went out.
  const RelaySettings& switches = m_bSwitchesFresh ? SettingsAsRead() : Switches();
  m_bSwitchesFresh = false;
  // A rating may take its time: the client hears from the relay meanwhile.
  RateKeepingClient([&] { layout.rating = modRatingLines::RateAndCollect(message, switches.copies); },
                    [&] { return m_timers.ClientDueAt(); }, [&] { return KeepClientWaiting(); });
  Trace("Rating header appended.");
  return layout;
}

void clsMessageMoverIMAP::RateMessage(clsMessageQueue& item, RatedLayout& layout) {
  if (item.m_bHeader && item.m_nSize > HoldLimit()) {
    // The header of a message over the size threshold passes unrated, as the message does.
    layout = RatedLayout();
    Trace("Header of UID " + std::to_string(item.m_nUID) + " passes unrated: the message is over the size threshold");
  } else {
    layout = RateContent(item.m_strContentFromServer, item.m_strBodyAsNeeded);
  }
  // Pieces of the message (or of its header) asked later are cut from it as rated here.
  m_pieces.Remember(item.m_nUID, item.m_bHeader, layout);
}

void clsMessageMoverIMAP::RatedEdits(const ImapResponse& response, const clsMessageQueue& item,
                                     const RatedLayout& layout, std::vector<TextEdit>& edits) {
  const ImapLiteral& l = response.literals[item.m_nLiteral];
  const size_t length = l.length + layout.rating.size();
  // The rating lines go in, and forged names change, where the literal stands.
  edits.push_back({l.data + layout.at, 0, layout.rating});
  for (size_t field : layout.forged)
    edits.push_back({l.data + field, modRatingLines::kForgedName.size(), std::string(modRatingLines::kForgedName)});
  if (length != l.length) {
    Trace("Reported adjusted {" + std::to_string(l.length) + "} to {" + std::to_string(length) + "}");
    edits.push_back({l.digits, l.digitsLength, std::to_string(length)});
  }
}

void clsMessageMoverIMAP::ProcessFetchAnswer(std::string& out, FetchRecords* parsed) {
  Trace("GetFetchFromServer() completed!");
  FetchRecords records;
  if (parsed != nullptr) {
    records = std::move(*parsed);
    for (size_t i = 0; i < records.messages.size(); ++i) Trace("FETCH Released!");
  } else {
    records = RecordsOf(0, true);
  }
  std::vector<clsMessageQueue>& items = records.messages;
  Trace("Examining " + std::to_string(items.size()) + " messages.");
  // The session ends with a BYE in place of the answer: nothing of it is rated nor built.
  if (!m_strServerFault.empty()) return m_held.Clear();

  // Per response: its messages and pieces, and whether what it holds grows.
  struct Edited {
    std::vector<const clsMessageQueue*> messages;
    std::vector<const ImapPieces::Piece*> pieces;
  };
  std::vector<Edited> byResponse(m_held.size());
  std::vector<RatedLayout> rated(items.size());
  ImapPieces::Cuts cuts;
  for (size_t i = 0; i < items.size(); ++i) {
    RateMessage(items[i], rated[i]);
    cuts.layouts[ImapPieces::Key(items[i].m_nUID, items[i].m_bHeader)] = rated[i];
    byResponse[items[i].m_nResponse].messages.push_back(&items[i]);
  }
  m_pieces.MakeLayouts(records.pieces, cuts);
  if (!m_strServerFault.empty()) return m_held.Clear();
  for (const auto& piece : records.pieces) byResponse[piece.response].pieces.push_back(&piece);

  // Each response held is let go once the client's copy of it is made, and a large answer goes
  // on to the client as it is made: the answer costs its bytes once, not twice.
  const auto made = [&](ImapResponse& response) {
    ImapHeldAnswer::LetGo(response);
    if (out.size() > kTurnOutput && &out == m_pTurnOut) HandOn(out);
  };
  for (size_t j = 0; j < m_held.size(); ++j) {
    ImapResponse& response = m_held[j];
    const Edited& edited = byResponse[j];
    if (edited.messages.empty() && edited.pieces.empty()) {
      PassThrough(response, out);
      made(response);
      continue;
    }
    std::vector<TextEdit> edits;
    // The message's size is the rated message's, whatever of it the response holds.
    bool grows = false;
    size_t sizeStart = std::string::npos, sizeEnd = 0;
    for (const clsMessageQueue* item : edited.messages) {
      const RatedLayout& layout = rated[item - items.data()];
      grows = grows || !layout.rating.empty();
      RatedEdits(response, *item, layout, edits);
      sizeStart = item->m_nSizeStart;
      sizeEnd = item->m_nSizeEnd;
    }
    for (const ImapPieces::Piece* piece : edited.pieces) {
      if (m_pieces.Edits(*piece, cuts, edits)) grows = true;
      sizeStart = piece->sizeStart;
      sizeEnd = piece->sizeEnd;
    }
    if (grows && sizeStart != std::string::npos) {
      int64_t n = Number(std::string_view(response.text).substr(sizeStart, sizeEnd - sizeStart));
      if (n >= 0) {
        const int64_t raised = n + modRatingLines::kRatingBytes;
        Trace("RFC822.SIZE adjusted " + std::to_string(n) + " to " + std::to_string(raised));
        edits.push_back({sizeStart, sizeEnd - sizeStart, std::to_string(raised)});
      }
    }
    if (m_order.BodyStartsAwaited()) {
      if (const auto items = ParseFetchItems(response)) AlongEdits(response, *items, edits);
    }
    OnTaggedResponse(response);
    ApplyEdits(out, response.text, std::move(edits));
    made(response);
  }
  m_held.Clear();
}

// ---------------------------------------------------------------------------------------
// The session

// The trace is written while the server works on a request just passed on, or when the
// session falls idle; never while the client reads an answer, so that the relay is ready
// for its next request.
void clsMessageMoverIMAP::WaitForWork(bool lately, bool writeTrace) {
  // While the client's commands wait, only its hang-up wakes; while the server has not taken
  // enough of what the client sent, not even that: it is seen once the client is read again.
  // Room at the server wakes while the client's bytes wait for it.
  const bool reading = ReadingClient();
  const bool clientData = reading && !m_order.HoldingClient();
  if (m_bMoreResponses || m_tcpServer->BytesAvailable() > 0 || (clientData && m_tcpClient->BytesAvailable() > 0))
    return;
  if (m_tcpServer->HasUnreadTls() || (clientData && m_tcpClient->HasUnreadTls())) return;
  // An answer that trickles in is read at the pace of what it brings.
  const auto now = HoldTimers::Clock::now();
  const HoldTimers::Decision rules = m_timers.Decide(now);
  const bool trickling = m_scanner.Buffered() > 0 || m_scanner.Passing();
  const bool paced = trickling && rules.readDue > now;
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), !paced, false, !m_strToServer.empty()}};
  if (reading) items.push_back({m_tcpClient.get(), clientData});
  if (writeTrace || !lately) {
    if (platform::WaitReadable(items, 0) > 0) return;
    m_trace.Flush();
  }
  items[0].data = true;
  const int ready = WaitPaced(items, HoldTimers::SleepMs(rules, kIdleWaitMs), trickling, rules);
  // A paced sleep did not look at the server's data: it may have come meanwhile.
  m_bServerQuiet = !paced && (ready == 0 || (ready > 0 && !items[0].ready));
}

void clsMessageMoverIMAP::GiveUpHeld(std::string& out, std::optional<GiveUp> why) {
  // The server fell silent while the relay holds what the client would have by now, or fell
  // behind the floor of progress in what the relay holds, or sent more of an answer gathered
  // than the relay keeps: the answer held goes on, and the response still coming, if it is
  // the one so late.
  if (why == GiveUp::kSilent) Trace("session timeout " + std::to_string(QuietSeconds()));
  else if (why) Trace("hold time out: " + GiveUpText(*why, "it"));
  else Trace("held answer over " + std::to_string(ImapHeldAnswer::kMostBytes) + " bytes: it goes on as it is");
  // (Never inside a response passing ahead of them.)
  if (!m_held.empty() && !m_bClientInResponse) ProcessFetchAnswer(out);
  if (m_strServerFault.empty() && why) ReleaseStalled(out, *why);
  // The client is not kept waiting for an answer that does not come.
  m_order.GiveUp();
  // What was given up is awaited no longer: a silence from now on is another's.
  m_timers.Heard();
  // Bytes the client never asked for that fell behind with it end the session.
  if (why == GiveUp::kBehind) GiveUpUnasked(out, *why);
}

bool clsMessageMoverIMAP::ReadingClient() const { return m_strToServer.size() < kTurnOutput; }

void clsMessageMoverIMAP::PassToServer() {
  // A server that takes none of it keeps it waiting as long as it keeps the connection, as it
  // would keep the client itself; the client is read no further meanwhile (ReadingClient).
  if (!m_strToServer.empty() && m_tcpServer->IsConnected()) {
    const size_t sent = m_tcpServer->WriteSome(m_strToServer);
    if (sent > 0) {
      m_strToServer.erase(0, sent);
      NoteMoved();
    }
  }
}

void clsMessageMoverIMAP::RelayLoop(std::stop_token stop) {
  bool run = true;
  Switches();
  m_timers = HoldTimers();
  m_trace.Buffered(true);
  NoteMoved();
  while (run && !stop.stop_requested()) {
    // Raised only by a turn that has server data to handle, lowered at the turn's end.
    std::optional<modBusy::Busy> busy;
    bool moved = false;
    bool fromClient = false;
    std::string out;
    m_pTurnOut = &out;
    m_nOutFloor = 0;

    // 1. Server data. While whole responses wait here, the server's bytes are left in the
    // connection, so that a server faster than the client cannot fill the relay's memory.
    // A turn takes at most about a turn's output, so that what a fast server sends goes on
    // to the client while the server still sends.
    // A server that the last wait saw quiet has sent nothing since.
    if (!m_bServerQuiet && (!m_bMoreResponses || m_scanner.Buffered() < kTurnOutput * 4))
      m_tcpServer->Poll(kTurnOutput);
    m_bServerQuiet = false;
    if (m_tcpServer->BytesAvailable() > 0 || m_bMoreResponses) {
      busy.emplace();
      moved = true;
      // What came of what the relay holds is the server's progress in it.
      if (m_tcpServer->BytesAvailable() > 0) m_timers.Came(FeedServer());
      HandleServerResponses(out);
      // The completion of a request mostly follows its data closely: when it has come
      // meanwhile, it goes to the client in the same write.
      if (!out.empty() && m_order.FetchesAwaited() && !m_bMoreResponses && m_strServerFault.empty()) {
        m_tcpServer->Poll(kTurnOutput);
        if (m_tcpServer->BytesAvailable() > 0) {
          m_timers.Came(FeedServer());
          HandleServerResponses(out);
        }
      }
    }
    NoteHolding();
    ApplyTimeRules(out);
    NoteHolding();
    CheckOpenLiteral();
    if (!m_strServerFault.empty()) {
      // The client gets what it may have begun to receive, and why the session ends, at the
      // end of a whole response.
      Trace(m_strServerFault);
      out.resize(std::min(out.size(), m_nOutFloor));
      out += "* BYE " + m_strServerFault + "\r\n";
      run = false;
    }
    // 2. The server is gone: what it completed still goes to the client.
    const int serverError = m_tcpServer->LastErrorCode();
    if (serverError != 0 && !m_held.empty() && run && !m_bClientInResponse) ProcessFetchAnswer(out);
    if (!out.empty()) {
      WriteToClient(out);
      m_trace.Data("server in - ", std::move(out));
      out.clear();
    } else if (run && (Holding() || m_order.HoldingClient())) {
      KeepClientWaiting();
    }
    m_pTurnOut = nullptr;
    if (serverError != 0) {
      Trace("server error " + std::to_string(serverError));
      run = false;
    }
    if (m_scanner.OpenLineBytes() > kServerLineBytes) {
      Trace("server line too long: " + std::to_string(m_scanner.OpenLineBytes()) + " bytes without a line end");
      run = false;
    }

    // 3. Client requests, passed on as the server takes them: the client is read no further
    // than a turn's output ahead of the server, and while its commands wait no further than a
    // line's limit; the rest stays in its connection.
    PassToServer();
    if (m_order.HoldingClient()) m_tcpClient->Poll(kClientLineBytes);
    else if (ReadingClient()) m_tcpClient->Poll(kTurnOutput - m_strToServer.size());
    if (!m_tcpClient->IsConnected()) {
      Trace("client disconnected, bail out! " + std::to_string(m_tcpClient->LastErrorCode()));
      run = false;
    } else {
      if (m_tcpClient->BytesAvailable() > 0 && !m_order.HoldingClient()) {
        fromClient = true;
        m_trace.Mark();
        m_clientReader.Feed(m_tcpClient->ReadAll());
      }
      while (run && !m_order.HoldingClient()) {
        const bool waited = m_order.HasDeferred();
        auto piece = waited ? m_order.TakeDeferred() : m_clientReader.Next();
        if (!piece) break;
        if (m_tcpServer->IsConnected()) HandleClientPiece(*piece, !waited);
      }
      if (!m_order.HoldingClient() && m_clientReader.OpenLineBytes() > kClientLineBytes) {
        Trace("client line too long: " + std::to_string(m_clientReader.OpenLineBytes()) +
              " bytes without a line end");
        run = false;
      }
      PassToServer();
    }
    // 4.
    if (m_tcpClient->LastErrorCode() != 0) {
      Trace("client error " + std::to_string(m_tcpClient->LastErrorCode()));
      run = false;
    }
    // 5.
    busy.reset();
    if (m_trace.Bytes() > kTurnOutput * 4) m_trace.Flush(true);
    // 6. Sleep until either side has something, or a stop request.
    if (moved || fromClient) NoteMoved();
    if (run) WaitForWork(MovedLately(), fromClient);
  }
  // What the client sent before it went still reaches the server.
  if (!m_strToServer.empty() && !stop.stop_requested() && m_tcpServer->IsConnected())
    m_tcpServer->Write(m_strToServer, kPeerWaitMs);
  m_trace.Buffered(false);
}

void clsMessageMoverIMAP::Event_Run(std::stop_token stop) {
  BeginRun(stop);
  if (ConnectToServer()) {
    RelayLoop(stop);
    m_tcpClient->Close();
    m_tcpServer->Close();
  }
  Trace("IMAP message mover thread ends");
}
