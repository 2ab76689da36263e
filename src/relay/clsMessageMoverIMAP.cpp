// The IMAP relay's session: the relay loop, the fetch answers it holds and rates, and its own
// body requests. The trace, the reading of requests and the rewrites of other server data
// stand in files of their own beside this one.
#include "relay/clsMessageMoverIMAP.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>

#include "core/modBusy.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/ImapRelayShared.h"

using namespace imaprelay;

namespace {

constexpr const char* kOwnTag = "BRBODY";
constexpr size_t kTurnOutput = 1 << 20;  // server bytes handed on per turn, at least
// A line this long without its end is no IMAP the relay can follow: the session ends. A
// server's line may be long (a SEARCH answer of a large mailbox), a client's is not.
constexpr size_t kServerLineBytes = 8 << 20;
constexpr size_t kClientLineBytes = 64 << 10;

std::atomic<int> g_waitLimitSeconds{60};

int64_t ElapsedSeconds(int64_t since) { return (platform::Ticks() - since) / 60; }

// The item of a response that holds the message to rate: a whole message (from origin 0)
// before a header.
const ImapFetchItem* MessageItem(const std::vector<ImapFetchItem>& items) {
  for (const char* name : {"BODY[]", "BODY[]<0>", "BODY[HEADER]", "RFC822.HEADER"}) {
    const ImapFetchItem* item = FindFetchItem(items, name);
    if (item != nullptr && item->literal >= 0) return item;
  }
  return nullptr;
}
std::string_view LiteralOf(const ImapResponse& response, int literal) {
  const ImapLiteral& l = response.literals[literal];
  return std::string_view(response.text).substr(l.data, l.length);
}
int64_t UIDOf(const ImapResponse& response, const std::vector<ImapFetchItem>& items) {
  const ImapFetchItem* uid = FindFetchItem(items, "UID");
  if (uid == nullptr) return -1;
  int64_t n = Number(std::string_view(response.text).substr(uid->valueStart, uid->valueEnd - uid->valueStart));
  return n > 4294967295LL ? -1 : n;
}

}  // namespace

void clsMessageMoverIMAP::SetWaitLimitSeconds(int seconds) { g_waitLimitSeconds.store(seconds); }

// The settings file is opened again only when it changed since the switches were last read,
// so a change is still seen at the next message.
clsMessageMoverIMAP::CollectingSwitches clsMessageMoverIMAP::Switches() {
  if (SettingsChanged()) {
    m_switches.training = modDatabase::CollectingTrainingMessages();
    m_switches.reporting = modDatabase::CollectingReportingMessages();
    m_switches.forwarding = modDatabase::CollectingForwardingMessages();
    // A message over the size threshold passes unrated, so that what the relay holds is
    // bounded by it.
    m_scanner.SetLiteralLimit(static_cast<size_t>(std::max<int64_t>(modDatabase::MessageSizeThreshold(), 0)));
  }
  return m_switches;
}

void clsMessageMoverIMAP::ExpectingFetch(bool value) {
  if (value) {
    ++m_nExpectingFetch;
  } else if (--m_nExpectingFetch < 0) {
    m_nExpectingFetch = 0;
  }
}

bool clsMessageMoverIMAP::IsOwnBodyAnswer(const ImapResponse& response) {
  if (m_nOwnBodyAnswers == 0 && m_ownBodyUIDs.empty()) return false;
  if (response.Tag() == kOwnTag) {
    if (m_nOwnBodyAnswers == 0) return false;
    if (--m_nOwnBodyAnswers == 0) m_ownBodyUIDs.clear();
    return true;
  }
  // The body piece may come as a literal, a quoted string or NIL.
  if (!response.IsUntagged() || response.passing) return false;
  auto items = ParseFetchItems(response);
  if (!items) return false;
  int64_t uid = UIDOf(response, *items);
  if (m_ownBodyUIDs.count(uid) == 0) return false;
  return FindFetchItem(*items, "BODY[TEXT]<0>") != nullptr || FindFetchItem(*items, "BODY[TEXT]") != nullptr;
}

std::optional<ImapResponse> clsMessageMoverIMAP::NextResponse() {
  if (!m_inbox.empty()) {
    ImapResponse r = std::move(m_inbox.front());
    m_inbox.pop_front();
    return r;
  }
  return m_scanner.Next();
}

std::string clsMessageMoverIMAP::HandleServerResponses() {
  std::string out;
  m_bMoreResponses = false;
  while (auto r = NextResponse()) {
    if (out.size() > kTurnOutput) {
      // Enough for one turn: the client gets it now and the rest follows in the next turns.
      m_inbox.push_front(std::move(*r));
      m_bMoreResponses = true;
      break;
    }
    if (r->passing) {
      // Too large to hold: what waits goes first, then this passes unrated and unchanged.
      if (!m_held.empty()) ProcessFetchAnswer(out);
      out += r->text;
      continue;
    }
    if (IsOwnBodyAnswer(*r)) continue;  // a late answer to our own body request
    if (m_fetchTags.empty()) {
      PassThrough(*r, out);
      continue;
    }
    std::string tag = r->Tag();
    auto done = std::find(m_fetchTags.begin(), m_fetchTags.end(), tag);
    const bool completes = !tag.empty() && done != m_fetchTags.end();
    if (m_held.empty() && !completes) {
      // Nothing waits: a message that holds its body is rated and handed on at once, and
      // anything that is no message passes; only a message that needs the relay's own body
      // request is held, with everything after it, until the answer is complete.
      auto message = MessageOf(*r);
      if (!message) {
        PassThrough(*r, out);
        continue;
      }
      if (modRatingHelper::HasBody(message->m_strContentFromServer)) {
        m_held.push_back(std::move(*r));
        std::vector<clsMessageQueue> records;
        records.push_back(std::move(*message));
        records.back().m_strContentFromServer = LiteralOf(m_held.back(), records.back().m_nLiteral);
        ProcessFetchAnswer(out, &records);
        continue;
      }
    }
    if (m_held.empty() && r->IsUntagged()) Trace("first found");
    m_held.push_back(std::move(*r));
    if (!completes) continue;
    Trace(text::Contains(m_held.back().text, "FETCH") ? "last found w/CMD" : "last found w/ no CMD");
    m_fetchTags.erase(done);
    ExpectingFetch(false);
    ProcessFetchAnswer(out);
  }
  return out;
}

std::optional<clsMessageQueue> clsMessageMoverIMAP::MessageOf(const ImapResponse& response) {
  if (!response.IsUntagged() || response.literals.empty()) return std::nullopt;
  auto items = ParseFetchItems(response);
  if (!items) return std::nullopt;
  const ImapFetchItem* message = MessageItem(*items);
  int64_t uid = UIDOf(response, *items);
  if (message == nullptr || uid < 0) return std::nullopt;
  clsMessageQueue record;
  record.m_nUID = uid;
  record.m_nLiteral = message->literal;
  record.m_strContentFromServer = LiteralOf(response, message->literal);
  record.m_bFirstPiece = message->name == "BODY[]<0>";
  if (const ImapFetchItem* size = FindFetchItem(*items, "RFC822.SIZE")) {
    record.m_nSizeStart = size->valueStart;
    record.m_nSizeEnd = size->valueEnd;
  }
  return record;
}

std::vector<clsMessageQueue> clsMessageMoverIMAP::ParseMessages(const std::vector<ImapResponse>& answer) {
  std::vector<clsMessageQueue> records;
  for (size_t i = 0; i < answer.size(); ++i) {
    auto record = MessageOf(answer[i]);
    if (!record) continue;
    record->m_nResponse = i;
    records.push_back(std::move(*record));
    Trace("FETCH Released!");
  }
  FetchBodies(records);
  return records;
}

void clsMessageMoverIMAP::FetchBodies(std::vector<clsMessageQueue>& items) {
  // All requests go out together; the server answers them in order.
  std::vector<clsMessageQueue*> waiting;
  std::string commands;
  for (auto& item : items) {
    if (modRatingHelper::HasBody(item.m_strContentFromServer)) continue;
    if (!m_tcpServer || !m_tcpServer->IsConnected()) break;
    std::string command =
        std::string(kOwnTag) + " UID FETCH " + std::to_string(item.m_nUID) + " BODY.PEEK[TEXT]<0." +
        std::to_string(kBodyPieceBytes) + ">";
    commands += command + "\r\n";
    Trace("Requesting 8k of Body " + command);
    ++m_nOwnBodyAnswers;
    m_ownBodyUIDs.insert(item.m_nUID);
    waiting.push_back(&item);
  }
  if (waiting.empty()) return;
  m_tcpServer->Write(commands);

  // Our answers are taken out here; whatever else the server sends meanwhile is kept, in
  // order, for the client.
  int64_t idleSince = platform::Ticks();
  while (m_nOwnBodyAnswers > 0) {
    while (auto r = m_scanner.Next()) {
      if (!IsOwnBodyAnswer(*r)) {
        m_inbox.push_back(std::move(*r));
        continue;
      }
      if (!r->IsUntagged()) continue;
      auto parsed = ParseFetchItems(*r);
      int64_t uid = parsed ? UIDOf(*r, *parsed) : -1;
      std::string body = GetBodyFromResponse(*r);
      for (auto* item : waiting)
        if (item->m_nUID == uid && item->m_strBodyAsNeeded.empty()) item->m_strBodyAsNeeded = body;
      m_ownBodyUIDs.erase(uid);
      if (m_nOwnBodyAnswers == 0) break;
    }
    if (m_nOwnBodyAnswers == 0) break;
    if (m_tcpServer->LastErrorCode() != 0) {
      Trace("server error " + std::to_string(m_tcpServer->LastErrorCode()));
      break;
    }
    int64_t idle = ElapsedSeconds(idleSince);
    if (idle > g_waitLimitSeconds.load()) {
      Trace("session timeout " + std::to_string(idle));
      break;
    }
    if (m_tcpServer->WaitForData(100)) {
      m_scanner.Feed(m_tcpServer->ReadAll());
      idleSince = platform::Ticks();
    }
  }
}

void clsMessageMoverIMAP::RateMessage(clsMessageQueue& item, RatedMessage& rated) {
  // Rating lines the sender put in count for nothing, neither in the rating nor in the copies.
  // The message is rated where it stands in the answer; it is copied only to be changed.
  const std::string_view literal = item.m_strContentFromServer;
  rated.layout = RatedLayout::Of(literal, std::string());  // the rating follows
  const bool forged = !rated.layout.forged.empty();
  const std::string cleaned = forged ? modRatingLines::RemoveRatingLines(literal) : std::string();
  const std::string_view content = forged ? std::string_view(cleaned) : literal;
  const bool hasBody = modRatingHelper::HasBody(content);
  std::string withBody;
  if (!hasBody) (withBody = content) += item.m_strBodyAsNeeded;
  const std::string_view message = hasBody ? content : std::string_view(withBody);
  // The first message of an answer has the switches read when its request went out.
  const CollectingSwitches switches = m_bSwitchesFresh ? m_switches : Switches();
  m_bSwitchesFresh = false;
  rated.layout.rating = modRatingLines::RateAndCollect(
      message, {switches.training, switches.reporting, switches.forwarding}, Rater());
  if (item.m_bFirstPiece) {
    // A first piece holds no more than the client asked for, however much the relay read.
    const PartialFetch* fetch = FirstPieceFetch(item.m_nUID);
    const int64_t count = fetch != nullptr ? fetch->count : std::numeric_limits<int64_t>::max();
    rated.piece = rated.layout.Piece(literal, 0, 0, count);
    RememberLayout(item.m_nUID, rated.layout);
  }
  Trace("Rating header appended.");
}

void clsMessageMoverIMAP::RatedEdits(const ImapResponse& response, const clsMessageQueue& item, RatedMessage& rated,
                                     std::vector<TextEdit>& edits) {
  const ImapLiteral& l = response.literals[item.m_nLiteral];
  size_t length = l.length + rated.layout.rating.size();
  if (rated.piece) {
    length = rated.piece->size();
    edits.push_back({l.data, l.length, std::move(*rated.piece)});
  } else {
    // The rating lines go in, and forged names change, where the literal stands.
    edits.push_back({l.data + rated.layout.at, 0, rated.layout.rating});
    for (size_t field : rated.layout.forged)
      edits.push_back({l.data + field, modRatingLines::kForgedName.size(), std::string(modRatingLines::kForgedName)});
  }
  if (length != l.length) {
    Trace("Reported adjusted {" + std::to_string(l.length) + "} to {" + std::to_string(length) + "}");
    edits.push_back({l.digits, l.digitsLength, std::to_string(length)});
  }
}

void clsMessageMoverIMAP::ProcessFetchAnswer(std::string& out, std::vector<clsMessageQueue>* parsed) {
  Trace("GetFetchFromServer() completed!");
  std::vector<clsMessageQueue> items;
  if (parsed != nullptr) {
    items = std::move(*parsed);
    for (size_t i = 0; i < items.size(); ++i) Trace("FETCH Released!");
  } else {
    items = ParseMessages(m_held);
  }
  Trace("Examining " + std::to_string(items.size()) + " messages.");

  std::vector<std::vector<const clsMessageQueue*>> byResponse(m_held.size());
  std::vector<RatedMessage> rated(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    RateMessage(items[i], rated[i]);
    byResponse[items[i].m_nResponse].push_back(&items[i]);
  }

  for (size_t j = 0; j < m_held.size(); ++j) {
    const ImapResponse& response = m_held[j];
    if (byResponse[j].empty()) {
      PassThrough(response, out);
      continue;
    }
    std::vector<TextEdit> edits;
    // The message's size is the rated message's, whatever piece of it the response holds.
    int64_t grown = 0;
    for (const clsMessageQueue* item : byResponse[j]) {
      RatedMessage& message = rated[item - items.data()];
      grown += static_cast<int64_t>(message.layout.rating.size());
      RatedEdits(response, *item, message, edits);
    }
    const clsMessageQueue& first = *byResponse[j].front();
    if (grown != 0 && first.m_nSizeStart != std::string::npos) {
      const size_t at = first.m_nSizeStart, length = first.m_nSizeEnd - first.m_nSizeStart;
      int64_t n = Number(std::string_view(response.text).substr(at, length));
      if (n >= 0) {
        Trace("RFC822.SIZE adjusted " + std::to_string(n) + " to " + std::to_string(n + grown));
        edits.push_back({at, length, std::to_string(n + grown)});
      }
    }
    OnTaggedResponse(response);
    ApplyEdits(out, response.text, std::move(edits));
  }
  m_held.clear();
}

// ---------------------------------------------------------------------------------------
// The session

// The trace is written while the server works on a request just passed on, or when the
// session falls idle; never while the client reads an answer, so that the relay is ready
// for its next request.
void clsMessageMoverIMAP::WaitForWork(bool lookAgain, bool writeTrace) {
  if (m_bMoreResponses || m_tcpServer->BytesAvailable() > 0 || m_tcpClient->BytesAvailable() > 0) return;
  if (m_tcpServer->HasUnreadTls() || m_tcpClient->HasUnreadTls()) return;
  if (writeTrace || !lookAgain) {
    std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}, {m_tcpClient.get(), true}};
    if (platform::WaitReadable(items, 0) > 0) return;
    FlushTrace();
  }
  // The answer to what was just passed on mostly follows within moments: looking again for
  // a short while saves the wake-up from a sleep for it. An idle session only sleeps.
  m_bServerQuiet = !WaitForEitherSide(kIdleWaitMs, true, lookAgain);
}

void clsMessageMoverIMAP::RelayLoop(std::stop_token stop) {
  bool run = true;
  Switches();
  m_nLastServerData = platform::Ticks();
  m_bTraceBuffered = true;
  NoteMoved();
  while (run && !stop.stop_requested()) {
    bool busy = false;
    bool fromClient = false;
    std::string out;

    // 1. Server data. While whole responses wait here, the server's bytes are left in the
    // connection, so that a server faster than the client cannot fill the relay's memory.
    // A turn takes at most about a turn's output, so that what a fast server sends goes on
    // to the client while the server still sends.
    // A server that the last wait saw quiet has sent nothing since.
    if (!m_bServerQuiet && (!m_bMoreResponses || m_scanner.Buffered() < kTurnOutput * 4))
      m_tcpServer->Poll(kTurnOutput);
    m_bServerQuiet = false;
    if (m_tcpServer->BytesAvailable() > 0 || m_bMoreResponses) {
      modBusy::SetTimer(true);
      busy = true;
      if (m_tcpServer->BytesAvailable() > 0) {
        m_scanner.Feed(m_tcpServer->ReadAll());
        m_nLastServerData = platform::Ticks();
      }
      out = HandleServerResponses();
      // The completion of a request mostly follows its data closely: when it has come
      // meanwhile, it goes to the client in the same write.
      if (!out.empty() && !m_fetchTags.empty() && !m_bMoreResponses) {
        m_tcpServer->Poll(kTurnOutput);
        if (m_tcpServer->BytesAvailable() > 0) {
          m_scanner.Feed(m_tcpServer->ReadAll());
          out += HandleServerResponses();
        }
      }
    } else if (!m_held.empty() && ElapsedSeconds(m_nLastServerData) > g_waitLimitSeconds.load()) {
      Trace("session timeout " + std::to_string(ElapsedSeconds(m_nLastServerData)));
      ProcessFetchAnswer(out);
      m_nLastServerData = platform::Ticks();
    }
    // 2. The server is gone: what it completed still goes to the client.
    const int serverError = m_tcpServer->LastErrorCode();
    if (serverError != 0 && !m_held.empty()) ProcessFetchAnswer(out);
    if (!out.empty()) {
      // What was traced before the client's last request is in the file before the client
      // sees more (a long answer's trace may still be on its way).
      SettleTrace();
      if (m_tcpClient->IsConnected()) m_tcpClient->Write(out);
      TraceServerData(std::move(out));
    }
    if (serverError != 0) {
      Trace("server error " + std::to_string(serverError));
      run = false;
    }
    if (m_scanner.OpenLineBytes() > kServerLineBytes) {
      Trace("server line too long: " + std::to_string(m_scanner.OpenLineBytes()) + " bytes without a line end");
      run = false;
    }

    // 3. Client requests.
    m_tcpClient->Poll();
    if (!m_tcpClient->IsConnected()) {
      Trace("client disconnected, bail out! " + std::to_string(m_tcpClient->LastErrorCode()));
      run = false;
    } else {
      if (m_tcpClient->BytesAvailable() > 0) {
        fromClient = true;
        MarkTrace();
        m_clientReader.Feed(m_tcpClient->ReadAll());
      }
      while (auto piece = m_clientReader.Next()) {
        if (m_tcpServer->IsConnected()) HandleClientPiece(*piece);
      }
      if (m_clientReader.OpenLineBytes() > kClientLineBytes) {
        Trace("client line too long: " + std::to_string(m_clientReader.OpenLineBytes()) +
              " bytes without a line end");
        run = false;
      }
    }
    // 4.
    if (m_tcpClient->LastErrorCode() != 0) {
      Trace("client error " + std::to_string(m_tcpClient->LastErrorCode()));
      run = false;
    }
    // 5. Only a turn that raised the busy counter lowers it.
    if (busy) modBusy::SetTimer(false);
    if (TraceBytes() > kTurnOutput * 4) FlushTrace(true);
    // 6. Sleep until either side has something, or a stop request.
    if (busy || fromClient) NoteMoved();
    if (run) WaitForWork(MovedLately(), fromClient);
  }
  FlushTrace();
  m_traceWriter.reset();
  m_bTraceBuffered = false;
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
