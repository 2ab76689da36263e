#include "relay/clsMessageMoverIMAP.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/modBusy.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"

namespace {

constexpr int64_t kListRaise = modRatingLines::kRatingBytes;
constexpr int64_t kBodyPieceBytes = 8196;
constexpr const char* kOwnTag = "BRBODY";
constexpr size_t kTurnOutput = 1 << 20;  // server bytes handed on per turn, at least
constexpr size_t kTracePieceBytes = 16384;  // server data kept apart in the trace from here
constexpr size_t kCapabilityLineBytes = 16384;  // longer responses hold no capability list
// A line this long without its end is no IMAP the relay can follow: the session ends. A
// server's line may be long (a SEARCH answer of a large mailbox), a client's is not.
constexpr size_t kServerLineBytes = 8 << 20;
constexpr size_t kClientLineBytes = 64 << 10;

std::atomic<int> g_waitLimitSeconds{60};

int64_t ElapsedSeconds(int64_t since) { return (platform::Ticks() - since) / 60; }

int64_t Number(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 999999999999LL) return -1;
    n = n * 10 + (c - '0');
  }
  return digits.empty() ? -1 : n;
}

std::string FirstToken(const std::string& line, size_t& next) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) {
    next = line.size();
    return "";
  }
  size_t end = line.find_first_of(" \r\n", start);
  if (end == std::string::npos) end = line.size();
  next = end;
  return line.substr(start, end - start);
}

// Tag and command word (upper case) of a client command line.
std::pair<std::string, std::string> TagAndCommand(const std::string& line) {
  size_t next = 0;
  std::string tag = FirstToken(line, next);
  std::string rest = line.substr(next);
  size_t ignored = 0;
  return {tag, text::Upper(FirstToken(rest, ignored))};
}

const platform::Regex& WholeMessageCandidate() {
  static const platform::Regex re(R"(([A-Za-z0-9]*)\s+UID\s+FETCH\s+\d+)");
  return re;
}
const platform::Regex& HeaderCandidate() {
  static const platform::Regex re(R"(([A-Za-z0-9]*)\s+UID\s+FETCH\s+(\d+))");
  return re;
}
const platform::Regex& PartialRequest() {
  static const platform::Regex re(R"(([A-Za-z0-9]*)\s+UID\s+FETCH\s+(\d+)\s+([\S\s]*)<(\d+)\.(\d+)>)");
  return re;
}
// A partial fetch, if the request is one; a request without "<" is none, and most are none.
std::optional<platform::RegexMatch> SearchPartialRequest(const std::string& request) {
  if (request.find('<') == std::string::npos) return std::nullopt;
  return PartialRequest().Search(request);
}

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

// The text of a quoted string ("" for NIL or anything else).
std::string QuotedValue(std::string_view value) {
  std::string out;
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

int64_t UIDOf(const ImapResponse& response, const std::vector<ImapFetchItem>& items) {
  const ImapFetchItem* uid = FindFetchItem(items, "UID");
  if (uid == nullptr) return -1;
  int64_t n = Number(std::string_view(response.text).substr(uid->valueStart, uid->valueEnd - uid->valueStart));
  return n > 4294967295LL ? -1 : n;
}

}  // namespace

void clsMessageMoverIMAP::SetWaitLimitSeconds(int seconds) { g_waitLimitSeconds.store(seconds); }

// Appends the trace handed over to it on a thread of its own, in the order handed over, so
// that a session relaying a long answer need not stop to write it. Its end writes whatever
// is left.
class clsMessageMoverIMAP::TraceWriter {
 public:
  explicit TraceWriter(std::shared_ptr<modHelpers::SessionLog> log)
      : m_log(std::move(log)), m_thread([this] { Run(); }) {}
  ~TraceWriter() {
    {
      std::lock_guard lock(m_mutex);
      m_bDone = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // One flush: pieces that together make the text of one append.
  void Add(std::vector<std::string>&& pieces) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(pieces));
      ++m_nAdded;
    }
    m_wake.notify_one();
  }
  // How many flushes were handed over so far.
  uint64_t Added() {
    std::lock_guard lock(m_mutex);
    return m_nAdded;
  }
  // Every flush handed over is written.
  bool Idle() {
    std::lock_guard lock(m_mutex);
    return m_nWritten == m_nAdded;
  }
  // Until the first `count` flushes are written.
  void WaitWritten(uint64_t count) {
    std::unique_lock lock(m_mutex);
    m_written.wait(lock, [&] { return m_nWritten >= count; });
  }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_bDone || !m_queue.empty(); });
      if (m_queue.empty()) return;
      std::vector<std::vector<std::string>> batch;
      batch.swap(m_queue);
      lock.unlock();
      Write(batch);
      lock.lock();
      m_nWritten += batch.size();
      m_written.notify_all();
    }
  }
  // Flushes waiting together go out in one append: each one's text and its line end.
  void Write(const std::vector<std::vector<std::string>>& batch) const {
    try {
      std::vector<std::string_view> pieces;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) pieces.emplace_back("\n", 1);
        pieces.insert(pieces.end(), batch[i].begin(), batch[i].end());
      }
      m_log->Append(pieces);
    } catch (const std::exception&) {
      modLog::Log("exception, FlushTrace()");
    }
  }

  const std::shared_ptr<modHelpers::SessionLog> m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_written;
  std::vector<std::vector<std::string>> m_queue;
  uint64_t m_nAdded = 0;
  uint64_t m_nWritten = 0;
  bool m_bDone = false;
  std::thread m_thread;
};

// While the session relays, trace lines are gathered and written together whenever the relay
// would wait: the same lines, one append per pause instead of one per line.
void clsMessageMoverIMAP::Trace(const std::string& text) const {
  if (TraceBytes() > 0) m_strTrace += '\n';
  m_strTrace += text;
  if (!m_bTraceBuffered) FlushTrace();
}

// Large server data is kept as a piece of its own and written from there, not copied.
void clsMessageMoverIMAP::TraceServerData(std::string&& data) const {
  if (TraceBytes() > 0) m_strTrace += '\n';
  m_strTrace += "server in - ";
  if (data.size() < kTracePieceBytes) {
    m_strTrace += data;
  } else {
    m_nTracePieceBytes += m_strTrace.size() + data.size();
    m_tracePieces.push_back(std::move(m_strTrace));
    m_strTrace.clear();
    m_tracePieces.push_back(std::move(data));
  }
  if (!m_bTraceBuffered) FlushTrace();
}

// A pause writes the trace at once: handing it to another thread would cost more than the
// write. A long answer that keeps the relay busy hands it over, and so does every flush
// while the writer still has some, so that the lines stay in order.
void clsMessageMoverIMAP::FlushTrace(bool inBackground) const {
  if (TraceBytes() == 0) return;
  if (!m_sessionLog) m_sessionLog = std::make_shared<modHelpers::SessionLog>(m_nSession);
  std::vector<std::string> pieces;
  pieces.swap(m_tracePieces);
  pieces.push_back(std::move(m_strTrace));
  m_strTrace.clear();
  m_nTracePieceBytes = 0;
  if (m_bTraceBuffered && (inBackground || (m_traceWriter && !m_traceWriter->Idle()))) {
    if (!m_traceWriter) m_traceWriter = std::make_shared<TraceWriter>(m_sessionLog);
    m_traceWriter->Add(std::move(pieces));
    if (m_bTraceOwed) m_nTraceMark = m_traceWriter->Added();  // the client's request is in it
  } else {
    m_sessionLog->Append(std::vector<std::string_view>(pieces.begin(), pieces.end()));
  }
  m_bTraceOwed = false;
}

void clsMessageMoverIMAP::MarkTrace() {
  m_nTraceMark = m_traceWriter ? m_traceWriter->Added() : 0;
  m_bTraceOwed = true;
}

void clsMessageMoverIMAP::SettleTrace() {
  if (m_bTraceOwed) FlushTrace();
  if (m_traceWriter) m_traceWriter->WaitWritten(m_nTraceMark);
}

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

// ---------------------------------------------------------------------------------------
// Client requests

bool clsMessageMoverIMAP::IsFetchRequest(const std::string& request) const {
  try {
    auto m = WholeMessageCandidate().Search(request);
    if (!m || m->SubExpressionCount() != 2) return false;
    for (const char* form :
         {"BODY.PEEK[]\r\n", "BODY.PEEK[]<0", "BODY.PEEK[])", "BODY[]\r\n", "BODY[]<0", "BODY[])"}) {
      if (text::Contains(request, form)) return true;
    }
    return false;
  } catch (const std::exception&) {
    modLog::Log("exception, IsFetchRequest()");
    return false;
  }
}

bool clsMessageMoverIMAP::IsHeaderRequest(const std::string& request) const {
  try {
    auto m = HeaderCandidate().Search(request);
    if (!m || m->SubExpressionCount() != 3) return false;
    return text::Contains(request, "BODY.PEEK[HEADER]") || text::Contains(request, "RFC822.HEADER");
  } catch (const std::exception&) {
    modLog::Log("exception, IsHeaderRequest()");
    return false;
  }
}

std::string clsMessageMoverIMAP::AdjustRequestedByteCount(const std::string& request) {
  try {
    auto m = SearchPartialRequest(request);
    if (!m) return request;
    int64_t count = Number(m->SubExpressionString(5));
    if (count < 0 || count >= kBodyPieceBytes) return request;
    Trace("Adjusted Bytes Requested " + std::to_string(count) + " to " + std::to_string(kBodyPieceBytes));
    return ApplyEdits(request, {{m->SubExpressionStart(5), m->SubExpressionString(5).size(),
                                 std::to_string(kBodyPieceBytes)}});
  } catch (const std::exception&) {
    modLog::Log("exception, AdjustRequestedByteCount()");
    return request;
  }
}

bool clsMessageMoverIMAP::IsFragmentRequest(const std::string& request) const {
  try {
    auto m = SearchPartialRequest(request);
    if (!m) return false;
    // A later piece of a whole message, with or without PEEK.
    const std::string items = m->SubExpressionString(3);
    return (text::Contains(items, "BODY.PEEK[]") || text::Contains(items, "BODY[]")) &&
           Number(m->SubExpressionString(4)) >= 1;
  } catch (const std::exception&) {
    modLog::Log("exception, IsFragmentRequest()");
    return false;
  }
}

std::string clsMessageMoverIMAP::AdjustFragmentRequest(const std::string& request) {
  try {
    auto m = SearchPartialRequest(request);
    if (!m) return request;
    int64_t asked = Number(m->SubExpressionString(4));
    if (asked < 0) return request;
    // The client's origins count what the relay put into the message's first piece: the
    // bytes actually inserted, which it remembers per UID. Unknown: nothing is moved.
    const auto inserted = m_inserted.find(Number(m->SubExpressionString(2)));
    if (inserted == m_inserted.end() || inserted->second == 0) return request;
    int64_t sent = std::max<int64_t>(asked - inserted->second, 0);
    size_t ignored = 0;
    m_fragmentShifts.push_back(FragmentShift{FirstToken(request, ignored), sent, asked});
    Trace("Adjust Fragment Request " + std::to_string(asked) + " to " + std::to_string(sent));
    return ApplyEdits(request, {{m->SubExpressionStart(4), m->SubExpressionString(4).size(), std::to_string(sent)}});
  } catch (const std::exception&) {
    modLog::Log("exception, AdjustFragmentRequest()");
    return request;
  }
}

std::string clsMessageMoverIMAP::TraceText(const ImapClientPiece& piece) const {
  if (!m_strAuthTag.empty() && !piece.startsCommand) return "****";
  if (m_bMaskCommand && !piece.startsCommand) return "****";
  if (!piece.startsCommand) return piece.text;
  auto [tag, command] = TagAndCommand(piece.text);
  if (command == "LOGIN") return tag + " LOGIN ****";
  if (command == "AUTHENTICATE") {
    size_t next = 0;
    FirstToken(piece.text, next);
    std::string rest = piece.text.substr(next);
    size_t afterCommand = 0;
    FirstToken(rest, afterCommand);
    std::string afterMechanism = rest.substr(afterCommand);
    size_t afterMech = 0;
    std::string mechanism = FirstToken(afterMechanism, afterMech);
    std::string line = tag + " AUTHENTICATE " + mechanism;
    if (!text::Trim(afterMechanism.substr(afterMech)).empty()) line += " ****";
    return line;
  }
  return piece.text;
}

void clsMessageMoverIMAP::HandleClientPiece(ImapClientPiece& piece) {
  bool rated = false;
  if (piece.startsCommand) {
    if (!m_strAuthTag.empty()) {
      piece.startsCommand = false;  // a line of the exchange, not a command
    } else {
      auto [tag, command] = TagAndCommand(piece.text);
      m_bMaskCommand = command == "LOGIN";
      if (command == "STARTTLS" || command == "COMPRESS") {
        // Either would hide the stream from the relay: the client's side stays plain lines.
        Trace("client in - " + TraceText(piece));
        const std::string refusal = tag + " NO " + command + " is not available here\r\n";
        Trace("refused - " + refusal);
        if (m_tcpClient->IsConnected()) m_tcpClient->Write(refusal);
        return;
      }
      if (command == "AUTHENTICATE") m_strAuthTag = tag;
      if (IsFetchRequest(piece.text) || IsHeaderRequest(piece.text)) {
        piece.text = AdjustRequestedByteCount(piece.text);
        ExpectingFetch(true);
        m_fetchTags.push_back(tag);
        Trace("Expecting FETCH!");
        rated = true;
      }
      if (IsFragmentRequest(piece.text)) piece.text = AdjustFragmentRequest(piece.text);
    }
  }
  Trace("client in - " + TraceText(piece));
  m_tcpServer->Write(piece.text);
  // Read while the server looks for the messages, rather than when the first has come.
  if (rated) {
    Switches();
    m_bSwitchesFresh = true;
  }
}

// ---------------------------------------------------------------------------------------
// Server data

bool clsMessageMoverIMAP::IsIMAPList(const ImapResponse& response) const {
  try {
    auto items = ParseFetchItems(response);
    if (!items) return false;
    for (const auto& item : *items) {
      if (item.name != "RFC822.SIZE") continue;
      for (const auto& literal : response.literals)
        if (literal.announce > item.valueEnd) return true;
    }
    return false;
  } catch (const std::exception&) {
    modLog::Log("exception, IsIMAPList()");
    return false;
  }
}

std::string clsMessageMoverIMAP::AdjustIMAP_RFC822Size(const ImapResponse& response) {
  auto items = ParseFetchItems(response);
  if (!items) return response.text;
  std::vector<TextEdit> edits;
  for (const auto& item : *items) {
    if (item.name != "RFC822.SIZE") continue;
    bool literalFollows = std::any_of(response.literals.begin(), response.literals.end(),
                                      [&](const ImapLiteral& l) { return l.announce > item.valueEnd; });
    std::string digits = response.text.substr(item.valueStart, item.valueEnd - item.valueStart);
    int64_t n = Number(digits);
    if (!literalFollows || n < 0) continue;
    Trace("RFC822.SIZE adjusted " + std::to_string(n) + " to " + std::to_string(n + kListRaise));
    edits.push_back({item.valueStart, digits.size(), std::to_string(n + kListRaise)});
  }
  return edits.empty() ? response.text : ApplyEdits(response.text, edits);
}

bool clsMessageMoverIMAP::IsFragmentResponse(const ImapResponse& response) const {
  try {
    if (m_fragmentShifts.empty()) return false;
    auto items = ParseFetchItems(response);
    if (!items) return false;
    for (const auto& item : *items) {
      if (!item.name.starts_with("BODY[]<")) continue;
      int64_t origin = Number(std::string_view(item.name).substr(7, item.name.size() - 8));
      for (const auto& shift : m_fragmentShifts)
        if (shift.sent == origin) return true;
    }
    return false;
  } catch (const std::exception&) {
    modLog::Log("exception, IsFragmentResponse()");
    return false;
  }
}

std::string clsMessageMoverIMAP::AdjustFragmentResponse(const ImapResponse& response) {
  try {
    auto items = ParseFetchItems(response);
    if (!items) return response.text;
    for (const auto& item : *items) {
      if (!item.name.starts_with("BODY[]<")) continue;
      size_t open = response.text.find('<', item.nameStart);
      size_t close = response.text.find('>', open);
      if (open == std::string::npos || close == std::string::npos || close > item.valueStart) continue;
      int64_t origin = Number(std::string_view(response.text).substr(open + 1, close - open - 1));
      for (const auto& shift : m_fragmentShifts) {
        if (shift.sent != origin) continue;
        Trace("Adjust Fragment Response " + std::to_string(origin) + " to " + std::to_string(shift.asked));
        return ApplyEdits(response.text, {{open + 1, close - open - 1, std::to_string(shift.asked)}});
      }
    }
    return response.text;
  } catch (const std::exception&) {
    modLog::Log("exception, AdjustFragmentResponse()");
    return response.text;
  }
}

std::string clsMessageMoverIMAP::AppendHeader(const std::string& message, const std::string& rating) {
  return modRatingLines::AppendHeader(modRatingLines::RemoveRatingLines(message), rating);
}

std::string clsMessageMoverIMAP::GetBodyFromResponse(const ImapResponse& response) {
  auto items = ParseFetchItems(response);
  if (!items) return "";
  for (const char* name : {"BODY[TEXT]<0>", "BODY[TEXT]"}) {
    const ImapFetchItem* item = FindFetchItem(*items, name);
    if (item == nullptr) continue;
    if (item->literal >= 0) {
      const ImapLiteral& l = response.literals[item->literal];
      return response.text.substr(l.data, l.length);
    }
    return QuotedValue(std::string_view(response.text).substr(item->valueStart, item->valueEnd - item->valueStart));
  }
  return "";
}

// Bookkeeping when a tagged response goes out to the client.
void clsMessageMoverIMAP::OnTaggedResponse(const ImapResponse& response) {
  std::string tag = response.Tag();
  if (tag.empty()) return;
  if (tag == m_strAuthTag) m_strAuthTag.clear();
  std::erase_if(m_fragmentShifts, [&](const FragmentShift& s) { return s.tag == tag; });
}

void clsMessageMoverIMAP::PassThrough(const ImapResponse& response, std::string& out) {
  OnTaggedResponse(response);
  if (response.literals.empty() && response.text.size() < kCapabilityLineBytes &&
      text::Contains(response.text, "CAPABILITY")) {
    out += WithoutHiddenCapabilities(response.text);
    return;
  }
  if (!response.IsUntagged() || (response.literals.empty() && m_fragmentShifts.empty())) {
    out += response.text;
    return;
  }
  if (IsIMAPList(response)) {
    ImapResponse sized;
    sized.text = AdjustIMAP_RFC822Size(response);
    if (sized.text.size() != response.text.size()) {
      // Offsets behind the size moved; scan the changed text again for the fragment check.
      ImapResponseScanner again;
      again.Feed(sized.text);
      if (auto r = again.Next()) sized = std::move(*r);
    } else {
      sized.literals = response.literals;
    }
    out += IsFragmentResponse(sized) ? AdjustFragmentResponse(sized) : sized.text;
    return;
  }
  out += IsFragmentResponse(response) ? AdjustFragmentResponse(response) : response.text;
}

std::string clsMessageMoverIMAP::WithoutHiddenCapabilities(const std::string& line) {
  // The list runs from "CAPABILITY" to the line's end in a CAPABILITY response, or to "]" in
  // a response code.
  size_t at = 2;
  const bool code = !(text::StartsWith(line, "* CAPABILITY ") || text::Equal(line, "* CAPABILITY\r\n"));
  if (code) {
    at = text::Find(line, "[CAPABILITY ");
    if (at == std::string::npos) return line;
    ++at;
  }
  at += 11;
  size_t end = code ? line.find(']', at) : line.find_first_of("\r\n", at);
  if (end == std::string::npos) end = line.size();
  std::string out = line.substr(0, at);
  bool first = true;
  size_t pos = at;
  while (pos < end) {
    size_t blank = line.find(' ', pos);
    if (blank == std::string::npos || blank > end) blank = end;
    const std::string word = text::Upper(std::string_view(line).substr(pos, blank - pos));
    const bool hidden = word == "STARTTLS" || word.starts_with("COMPRESS=");
    if (!hidden && !word.empty()) {
      if (!first) out += ' ';
      out.append(line, pos, blank - pos);
      first = false;
    }
    pos = blank + 1;
  }
  out.append(line, end, std::string::npos);
  return out;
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
  const bool removed = modRatingLines::HasRatingLines(literal);
  const std::string cleaned = removed ? modRatingLines::RemoveRatingLines(literal) : std::string();
  const std::string_view content = removed ? std::string_view(cleaned) : literal;
  const bool hasBody = modRatingHelper::HasBody(content);
  std::string withBody;
  if (!hasBody) (withBody = content) += item.m_strBodyAsNeeded;
  const std::string_view message = hasBody ? content : std::string_view(withBody);
  // The first message of an answer has the switches read when its request went out.
  const CollectingSwitches switches = m_bSwitchesFresh ? m_switches : Switches();
  m_bSwitchesFresh = false;
  const std::string rating = modRatingLines::RateAndCollect(
      message, {switches.training, switches.reporting, switches.forwarding}, Rater());
  if (!removed) {
    // Nothing was taken out: the rating lines go into the literal where it stands.
    rated.at = modRatingLines::SubjectLine(content);
    if (rated.at != std::string::npos) rated.text = rating;
  } else {
    rated.text = modRatingLines::AppendHeader(cleaned, rating);
    rated.whole = true;
  }
  Trace("Rating header appended.");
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
    int64_t delta = 0;
    for (const clsMessageQueue* item : byResponse[j]) {
      const ImapLiteral& l = response.literals[item->m_nLiteral];
      RatedMessage& content = rated[item - items.data()];
      const size_t length = content.whole ? content.text.size() : l.length + content.text.size();
      int64_t grown = static_cast<int64_t>(length) - static_cast<int64_t>(l.length);
      if (content.whole) edits.push_back({l.data, l.length, std::move(content.text)});
      else if (!content.text.empty()) edits.push_back({l.data + content.at, 0, std::move(content.text)});
      if (grown != 0) {
        Trace("Reported adjusted {" + std::to_string(l.length) + "} to {" + std::to_string(length) + "}");
        edits.push_back({l.digits, l.digitsLength, std::to_string(length)});
      }
      delta += grown;
      RememberInserted(item->m_nUID, grown);
    }
    const clsMessageQueue& first = *byResponse[j].front();
    if (delta != 0 && first.m_nSizeStart != std::string::npos) {
      const size_t at = first.m_nSizeStart, length = first.m_nSizeEnd - first.m_nSizeStart;
      int64_t n = Number(std::string_view(response.text).substr(at, length));
      if (n >= 0 && n + delta >= 0) {
        Trace("RFC822.SIZE adjusted " + std::to_string(n) + " to " + std::to_string(n + delta));
        edits.push_back({at, length, std::to_string(n + delta)});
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
      // sees more.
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
