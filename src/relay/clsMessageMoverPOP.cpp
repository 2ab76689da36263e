#include "relay/clsMessageMoverPOP.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modLog.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"

namespace {

// Longest single wait for an answer: it only bounds how late a stop or a rule is noticed.
constexpr int kWaitSliceMs = 1000;
constexpr size_t kLoggedServerBytes = 1024;
constexpr size_t kKeptBufferBytes = 4 << 20;
// What passes to the client is read from the server in pieces of about this size, so that
// a client slower than the server holds no more than this in the relay.
constexpr size_t kPassPieceBytes = 1 << 20;
// A listing or a status line longer than these is no answer a client waits for.
constexpr size_t kMaxHeldListingBytes = 8 << 20;
constexpr size_t kMaxHeldLineBytes = 1 << 20;
// A command is a few hundred bytes (an authentication exchange a few thousand): a client line
// longer than this is answered with an error and the session ends.
constexpr size_t kMaxClientLineBytes = 64 << 10;
// The end mark that follows a message: a message of the hold limit is whole once these
// bytes beyond it have come.
constexpr int64_t kEndMarkBytes = 3;

const char kCRLF[] = "\r\n";
const char kTerminator[] = ".\r\n";
const std::string kOkPrefix = "+OK ";
const std::string kOctets = " octets";

// The number at the start of a request's last word (words between single blanks).
int32_t LastWordNumber(const std::string& line) {
  const std::vector<std::string> words = text::Split(line, " ");
  const int64_t n = words.empty() ? 0 : text::IntVal(words.back());
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// Sizes beyond this are no sizes of a mail.
constexpr int64_t kLargestSize = int64_t{1} << 40;

// A number written in digits alone (leading zeros allowed, no sign) that is at most `most`;
// -1 otherwise.
int64_t PlainNumber(std::string_view digits, int64_t most) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  digits.remove_prefix(first);
  if (digits.size() > 18) return -1;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n <= most ? n : -1;
}

// The message as it is, without the server's doubling of leading dots; empty when it has
// no such line (the message itself serves then).
std::string WithoutDoubledDots(std::string_view message) {
  if (!message.starts_with("..") && message.find("\n..") == std::string_view::npos) return {};
  std::string out;
  out.reserve(message.size());
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.' && i + 1 < message.size() && message[i + 1] == '.') {
      lineStart = false;
      continue;
    }
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The line that starts at `pos`: where its end begins, and the bytes of that end (CR LF, a bare
// CR or a bare LF; 0 where the text ends first, and for a CR that ends the text, since an LF may
// follow it).
size_t LineEnd(std::string_view text, size_t pos, size_t& endBytes) {
  const size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos || (text[end] == '\r' && end + 1 == text.size())) {
    endBytes = 0;
    return end == std::string_view::npos ? text.size() : end;
  }
  endBytes = text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1;
  return end;
}

// A header field's first line: a name of printable characters, blanks or tabs, then a colon.
bool IsFieldLine(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && line[at] > ' ' && line[at] < 127 && line[at] != ':') ++at;
  if (at == 0) return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return at < line.size() && line[at] == ':';
}

// Of what came of a message, where the complete lines of its header fields end: at the header's
// empty line, before a line that is no field (mail readers end the header there), or before a
// line not complete yet.
size_t HeaderFieldsEnd(std::string_view sofar) {
  size_t pos = 0;
  for (;;) {
    size_t endBytes = 0;
    const size_t end = LineEnd(sofar, pos, endBytes);
    const std::string_view line = sofar.substr(pos, end - pos);
    const bool continued = pos > 0 && (line.starts_with(' ') || line.starts_with('\t'));
    if (endBytes == 0 || line.empty() || !(continued || IsFieldLine(line))) return pos;
    pos = end + endBytes;
  }
}

// The bytes of a message that stand before the rating lines whatever comes of its rating, as far
// as what came of it tells (RatingPlace): those before its Subject line once that has begun after
// other lines, else the complete lines of its header fields so far; no further than a forged
// rating field, which is renamed where the message is rated.
size_t SureAhead(std::string_view sofar) {
  size_t sure = modRatingLines::RatingLinesAt(sofar);
  if (sure == 0) sure = HeaderFieldsEnd(sofar);
  const auto forged = modRatingLines::RatingFields(sofar.substr(0, sure));
  return forged.empty() ? sure : forged.front().first;
}

std::string WithoutLineEnd(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return line.substr(0, end);
}

// The size a status line tells ("+OK 1234 octets"), -1 when it tells none.
int64_t StatusSize(const std::string& status) {
  const std::vector<std::string> words = text::Split(WithoutLineEnd(status), " ");
  return words.size() < 2 ? -1 : PlainNumber(words[1], kLargestSize);
}

}  // namespace

void clsMessageMoverPOP::RelayLog(const std::string& line) { modLog::Log(line); }

size_t clsMessageMoverPOP::RatingPlace(std::string_view message) {
  const size_t at = modRatingLines::RatingLinesAt(message);
  return at > 0 ? at : HeaderFieldsEnd(message);
}

// --- Session ------------------------------------------------------------------------------

void clsMessageMoverPOP::Event_Run(std::stop_token stop) {
  BeginRun(stop);
  m_dictList.clear();
  if (!m_tcpClient) {
    ConnectToServer();  // asserts
    return;
  }
  if (ConnectToServer()) RunSession();
  modLog::Log("POP message mover thread ends");
}

void clsMessageMoverPOP::RunSession() {
  modBusy::Busy busy;
  m_timers = HoldTimers();
  State state = State::Idle;
  std::string buffer;
  // The greeting is the first answer.
  AwaitAnswer(false);
  for (;;) {
    switch (state) {
      case State::ListAll:
        if (GetListFromServer(buffer) == 0) {
          buffer = AdjustList(buffer);
          modLog::Log("list adjusted");
        }
        break;
      case State::ListOne:
        if (GetListFromServerSingle(buffer) == 0) {
          buffer = AdjustListSingle(buffer);
          modLog::Log("list n adjusted");
        }
        break;
      case State::Capabilities:
        if (GetListFromServer(buffer) == 0) buffer = WithoutHiddenCapabilities(buffer);
        break;
      case State::Retrieve:
        buffer = RetrieveMessage();
        break;
      case State::Idle:
        PassServerData(buffer);
        break;
    }
    state = State::Idle;

    if (!buffer.empty()) SendToClient({buffer});
    buffer.clear();
    Shrink(buffer);

    // One command at a time: the next is read only when the answer to the last has passed.
    // What the client sends meanwhile waits in the connection, no further than a line's limit.
    std::string line;
    m_tcpClient->Poll(kMaxClientLineBytes + 2);
    if (!m_bAwaiting && !m_bEndSession && GetEmailClientRequest(line) == 0) state = HandleClientRequest(line);

    const int clientError = m_tcpClient->LastErrorCode();
    const int serverError = m_tcpServer->LastErrorCode();
    if (clientError != 0) modLog::Log("client error " + std::to_string(clientError));
    if (serverError != 0) modLog::Log("server error " + std::to_string(serverError));
    if (clientError != 0 || serverError != 0 || m_bEndSession || StopRequested()) break;
    if (state == State::Idle) WaitForWork();
  }
  busy.Release();
  m_tcpClient->Close();
  m_tcpServer->Close();
}

clsMessageMoverPOP::State clsMessageMoverPOP::HandleClientRequest(const std::string& line) {
  const std::vector<std::string> words = text::Split(WithoutLineEnd(line), " ");
  const std::string command = words.empty() ? std::string() : text::Upper(words[0]);
  if (App::Debug()) modLog::Log("client in - " + MaskedRequest(line));
  if (command == "STLS") {
    // The client's side stays plain; the server's side is TLS when the account says so.
    SendToClient({"-ERR STLS is not available here\r\n"});
    return State::Idle;
  }
  if (m_tcpServer->IsConnected()) m_tcpServer->Write(line, kPeerWaitMs);
  if (command == "AUTH") m_bAuthExchange = true;
  // A TOP whose line count may reach past the message's last line may bring the whole message:
  // it is held as RETR is, and rated where it did (fetchmail fetches so).
  const int64_t topLines = command == "TOP" && words.size() == 3 && PlainNumber(words[1], INT32_MAX) >= 0
                               ? PlainNumber(words[2], kLargestSize)
                               : -1;
  if (command == "RETR" || topLines >= 0) {
    const int32_t n = command == "RETR" ? LastWordNumber(line) : static_cast<int32_t>(PlainNumber(words[1], INT32_MAX));
    if (App::Debug())
      modLog::Log("expecting message #" + std::to_string(n) + ", size (actual) = " +
                  std::to_string(GetSize(n) - kRatingBytes));
    CurrentMessage(n);
    m_nTopLines = topLines;
    // The client's silence and its status line begin with its request.
    m_timers.ClientAsked();
    return State::Retrieve;
  }
  if (command == "LIST") return LastWordNumber(line) > 0 ? State::ListOne : State::ListAll;
  if (command == "CAPA") return State::Capabilities;
  // Answers that go on in lines: a listing, a message's top, the mechanisms of a bare AUTH.
  const bool multiLine = (command == "UIDL" && words.size() == 1) || command == "TOP" ||
                         (command == "AUTH" && words.size() == 1);
  AwaitAnswer(multiLine);
  return State::Idle;
}

void clsMessageMoverPOP::AwaitAnswer(bool multiLine) {
  m_reader.Expect(multiLine);
  m_bAwaiting = true;
  m_bAnswerBegun = false;
}

void clsMessageMoverPOP::PassServerData(std::string& out) {
  // An answer that trickles in is read at the pace of what it brings; what passes has no time
  // rule: it passes as long as the server sends it.
  if (!m_bServerQuiet) {
    const size_t came = TakeServerData(kPassPieceBytes);
    m_timers.Read(came, m_bAwaiting && m_bAnswerBegun);
    if (came > 0) m_bAnswerBegun = true;
  }
  m_bServerQuiet = false;
  if (!m_bAwaiting) {
    // Nothing asked: whatever the server says passes.
    out.swap(m_strServerPending);  // the two keep their memory for the next messages
    m_strServerPending.clear();
    return;
  }
  const size_t belongs = m_reader.Feed(m_strServerPending);
  if (belongs == m_strServerPending.size()) {
    out.swap(m_strServerPending);
    m_strServerPending.clear();
  } else {
    out.assign(m_strServerPending, 0, belongs);
    m_strServerPending.erase(0, belongs);
  }
  if (m_reader.Done()) m_bAwaiting = false;
}

std::string clsMessageMoverPOP::WithoutHiddenCapabilities(const std::string& list) {
  if (!text::StartsWith(list, "+OK")) return list;
  std::string out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(kCRLF, pos);
    end = end == std::string::npos ? list.size() : end + 2;
    const std::string word = text::Upper(text::Trim(WithoutLineEnd(list.substr(pos, end - pos))));
    if (pos == 0 || (word != "STLS" && !word.starts_with("STLS "))) out.append(list, pos, end - pos);
    pos = end;
  }
  return out;
}

void clsMessageMoverPOP::SendToClient(std::initializer_list<std::string_view> pieces) {
  if (!m_tcpClient->IsConnected()) return;
  const std::string_view first = *pieces.begin();
  if (m_bAuthExchange && (text::StartsWith(first, "+OK") || text::StartsWith(first, "-ERR")))
    m_bAuthExchange = false;
  const auto writing = std::chrono::steady_clock::now();
  m_tcpClient->Write(pieces, kPeerWaitMs);
  // A client slow to take it does not count against the server.
  m_timers.ClientTook(writing);
  NoteMoved();
  if (App::Debug()) {
    std::string logged;
    for (std::string_view piece : pieces) logged += piece.substr(0, kLoggedServerBytes - logged.size());
    modLog::Log("server in (first 1024) - " + logged);
  }
}

void clsMessageMoverPOP::WaitForWork() {
  if (!m_strServerPending.empty() || m_tcpServer->BytesAvailable() > 0) return;
  if (!m_bAwaiting && m_tcpClient->Lookahead().find(kCRLF) != std::string::npos) return;
  if (m_tcpServer->HasUnreadTls()) return;
  // While an answer passes, the client's next command waits: only its hang-up wakes, and the
  // server is read at the pace of what the answer brings. A server that the wait saw quiet has
  // nothing to take in the next pass.
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}, {m_tcpClient.get(), !m_bAwaiting}};
  const bool paced = m_bAwaiting && m_bAnswerBegun;
  const HoldTimers::Decision rules = m_timers.Decide();
  const bool deferred = paced && rules.readDue > HoldTimers::Clock::now();
  const int ready = WaitPaced(items, kIdleWaitMs, paced, rules);
  m_bServerQuiet = !deferred && (ready == 0 || (ready > 0 && !items[0].ready));
}

int32_t clsMessageMoverPOP::GetEmailClientRequest(std::string& line) {
  const std::string_view waiting = m_tcpClient->Lookahead();
  if (waiting.empty()) return -1;
  if (App::Debug()) modLog::Log(std::to_string(waiting.size()) + " client bytes available");
  const size_t cr = waiting.find(kCRLF);
  if (cr > kMaxClientLineBytes && waiting.size() > kMaxClientLineBytes) {
    // No command is this long: the rest of the line would be read as further commands.
    modLog::Log("client line too long: " + std::to_string(waiting.size()) + " bytes without a line end");
    SendToClient({"-ERR line too long\r\n"});
    m_bEndSession = true;
    return -1;
  }
  if (cr == std::string::npos) return -1;
  if (App::Debug()) modLog::Log("cr/lf found at offset " + std::to_string(cr + 1));
  line = m_tcpClient->Read(cr + 2);
  return 0;
}

std::string clsMessageMoverPOP::MaskedRequest(const std::string& line) const {
  const std::string bare = WithoutLineEnd(line);
  if (text::StartsWith(bare, "PASS ")) return "PASS ****";
  if (text::StartsWith(bare, "AUTH")) {
    // The mechanism may stay; an initial response may not.
    const std::vector<std::string> words = text::Split(bare, " ");
    return words.size() > 2 ? words[0] + " " + words[1] + " ****" : bare;
  }
  if (m_bAuthExchange) return "****";
  return bare;
}

// --- Retrieval ----------------------------------------------------------------------------

std::string clsMessageMoverPOP::RetrieveMessage() {
  // Read while the server looks for the message.
  const RelaySettings settings = Settings();
  const bool top = m_nTopLines >= 0;
  std::string status;
  int64_t size = 0;
  if (GetOkAndSize(status, size) != 0) return status;

  // Decided on the server's own size, as its listing gave it, else as its status line tells it.
  const auto listed = m_dictList.find(CurrentMessage());
  const int64_t serverSize = listed != m_dictList.end() ? listed->second.server : top ? -1 : StatusSize(status);
  if (serverSize > settings.threshold) {
    modLog::Log("message size pass through (" + std::to_string(serverSize) + ")");
    PassRestOfMessage();
    // A TOP answer passes as the server gave it: its size is not the message's.
    return top ? status : "+OK " + std::to_string(serverSize) + " octets" + kCRLF;
  }
  // The status line is held with the message, for its count depends on whether the message is
  // rated; meanwhile the client hears it drawn out, then the bytes that stand before the rating
  // lines. Where the server's size is not known it tells no count, rated or not; nor where a TOP
  // answer goes on unrated, whose size may not be the message's.
  m_strStatusSent.clear();
  m_bStatusEnded = false;
  m_nSentAhead = 0;
  std::string& message = m_strMessage;
  const int32_t read = GetMessageFromServer(message, size, settings.threshold);
  const int64_t unratedCount = top ? -1 : serverSize;
  if (read == kTooLarge || read == kTooSlow) {
    // Held no further: the message goes on as the server sent it, told with the server's size,
    // what came at once and the rest as the client takes it.
    if (read == kTooLarge) modLog::Log("message size pass through (" + std::to_string(message.size()) + " bytes held)");
    PassRestOfMessage(message);
    SendToClient({StatusLineEnd(unratedCount, status), std::string_view(message).substr(m_nSentAhead)});
    message.clear();
    Shrink(message);
    Shrink(m_strServerPending);
    return {};
  }
  if (read != 0) {
    // Before the client heard anything, it is told the message did not come; once the status line
    // began (or the client went), the end of the session, without the line's end or the
    // message's end mark, is all that can tell it.
    if (m_strStatusSent.empty() && !m_bEndSession) return std::exchange(message, {});
    modLog::Log("message #" + std::to_string(CurrentMessage()) + " cut off: the session ends");
    m_bEndSession = true;
    message.clear();
    return {};
  }
  if (top && !WholeTop(message)) {
    // Part of the message: it passes as the server sent it, unrated.
    SendToClient({StatusLineEnd(-1, status), std::string_view(message).substr(m_nSentAhead), m_strEndMark});
    message.clear();
    Shrink(message);
    return {};
  }
  // A last line ended by a bare LF ends with CR LF, as the client's end mark needs.
  if (!message.empty() && !message.ends_with(kCRLF)) {
    message.back() = '\r';
    message += '\n';
  }

  // Rated and kept as the message is: without the server's doubled dots and without rating
  // lines a sender put in.
  const std::string unstuffed = WithoutDoubledDots(message);
  std::string_view plain = unstuffed.empty() ? std::string_view(message) : std::string_view(unstuffed);
  // What the client keeps of it, forged fields renamed in place, is this with the rating lines.
  const size_t kept = plain.size();
  const bool forged = modRatingLines::HasRatingLines(plain);
  const std::string cleaned = forged ? modRatingLines::RemoveRatingLines(plain) : std::string();
  if (forged) plain = cleaned;
  // A rating may take its time: the client hears from the relay meanwhile, as while the message
  // came.
  std::string rating;
  const std::string_view sofar(message);
  RateKeepingClient([&] { rating = modRatingLines::RateAndCollect(plain, settings.copies); },
                    [&] { return m_timers.ClientDueAt(); }, [&] { return PaceClient(sofar); });

  // The client receives the wire form with the rating lines, the forged ones renamed, behind what
  // it had of it already. (Doubled dots change no field name: the wire form has forged fields
  // exactly when the plain one has.)
  if (forged) modRatingLines::RenameRatingFields(message);
  const std::string_view text(message);
  const size_t at = std::max(RatingPlace(text), m_nSentAhead);
  const int64_t count = serverSize >= 0 ? static_cast<int64_t>(kept + rating.size()) : -1;
  // Sent in pieces, so that the message is not copied once more.
  SendToClient({StatusLineEnd(count, status), text.substr(m_nSentAhead, at - m_nSentAhead), rating, text.substr(at),
                kTerminator});
  message.clear();
  Shrink(message);
  Shrink(m_strServerPending);
  return {};
}

bool clsMessageMoverPOP::WholeTop(std::string_view message) const {
  const auto listed = m_dictList.find(CurrentMessage());
  if (listed != m_dictList.end()) {
    const std::string unstuffed = WithoutDoubledDots(message);
    const size_t bytes = unstuffed.empty() ? message.size() : unstuffed.size();
    if (static_cast<int64_t>(bytes) >= listed->second.server) return true;
  }
  // The body's lines: those after the header's empty line. Without a body, every line of it came
  // whatever was asked, and more might have: as many as were asked is not told from more.
  const size_t crlf = message.starts_with("\r\n") ? 0 : message.find("\r\n\r\n");
  const size_t lf = message.starts_with("\n") ? 0 : message.find("\n\n");
  size_t body = std::string_view::npos;
  if (crlf != std::string_view::npos && crlf <= lf) body = crlf == 0 ? 2 : crlf + 4;
  else if (lf != std::string_view::npos) body = lf == 0 ? 1 : lf + 2;
  if (body == std::string_view::npos) return false;
  const auto lines = std::count(message.begin() + static_cast<std::ptrdiff_t>(std::min(body, message.size())), message.end(), '\n');
  return lines < m_nTopLines;
}

bool clsMessageMoverPOP::PaceClient(std::string_view sofar) {
  const HoldTimers::Decision rules = m_timers.Decide();
  if (!rules.clientDue) return true;
  if (m_strStatusSent.empty()) {
    m_strStatusSent = kOkPrefix;
    SendToClient({m_strStatusSent});
  } else if (!m_bStatusEnded) {
    // The line ends, without a count, before a client gives up on it: the next byte would come
    // too late.
    m_bStatusEnded = rules.statusLineEnds;
    const std::string_view next = m_bStatusEnded ? kCRLF : " ";
    m_strStatusSent += next;
    SendToClient({next});
  } else if (m_nSentAhead < SureAhead(sofar)) {
    SendToClient({sofar.substr(m_nSentAhead, 1)});
    ++m_nSentAhead;
  } else {
    return false;
  }
  return true;
}

int clsMessageMoverPOP::UntilRuleDue() const { return HoldTimers::SleepMs(m_timers.Decide(), kWaitSliceMs); }

std::string clsMessageMoverPOP::StatusLineEnd(int64_t count, const std::string& serverLine) const {
  if (m_bStatusEnded) return {};
  const std::string told = count >= 0 ? std::to_string(count) + kOctets : std::string();
  if (m_strStatusSent.empty()) return count >= 0 ? kOkPrefix + told + kCRLF : serverLine;
  return told + kCRLF;
}

void clsMessageMoverPOP::Shrink(std::string& text) {
  // Only the memory of ordinary messages is kept for the next ones; a large message's goes.
  if (text.capacity() > kKeptBufferBytes) std::string(text).swap(text);
}

void clsMessageMoverPOP::PassRestOfMessage(std::string_view sent) {
  m_reader.ExpectLines();
  m_reader.Feed(sent);
  m_bAwaiting = !m_reader.Done();
  m_bAnswerBegun = true;
  m_timers.Release();
}

// --- Server reads -------------------------------------------------------------------------

size_t clsMessageMoverPOP::TakeServerData(size_t limit) { return m_tcpServer->ReadInto(m_strServerPending, limit); }

void clsMessageMoverPOP::WaitForServer(int ms, bool paced) {
  if (m_tcpServer->LastErrorCode() != 0 || m_tcpServer->BytesAvailable() > 0 || m_tcpServer->HasUnreadTls()) return;
  // The client's hang-up wakes too: its server session then ends at once.
  std::vector<platform::WaitItem> items = {{m_tcpServer.get(), true}, {m_tcpClient.get(), false}};
  WaitPaced(items, ms, paced, m_timers.Decide());
}

bool clsMessageMoverPOP::ReadPending(size_t& fed) {
  if (fed < m_strServerPending.size()) fed += m_reader.Feed(std::string_view(m_strServerPending).substr(fed));
  return m_reader.Done();
}

void clsMessageMoverPOP::TakePending(std::string& out, size_t count) {
  std::string& text = m_strServerPending;
  if (count == text.size()) {  // the usual case: nothing follows the answer
    out.swap(text);            // both keep their memory
    text.clear();
  } else {
    out.assign(text, 0, count);
    text.erase(0, count);
  }
}

clsMessageMoverPOP::Wait clsMessageMoverPOP::WaitForAnswer(size_t maxHeld, int sliceMs, bool paced) {
  if (m_strServerPending.size() > maxHeld) return Wait::TooLong;
  if (m_tcpServer->LastErrorCode() != 0) return Wait::Failed;
  if (StopRequested()) return Wait::Stopped;
  if (ClientGone(kMaxClientLineBytes + 2)) return Wait::ClientGone;
  WaitForServer(sliceMs, paced);
  const size_t came = TakeServerData(maxHeld == SIZE_MAX ? SIZE_MAX : maxHeld + 1);
  if (paced) m_timers.Read(came, true);
  return Wait::More;
}

int32_t clsMessageMoverPOP::GetOkAndSize(std::string& status, int64_t& size) {
  TakeServerData(kMaxHeldLineBytes + 1);
  if (!m_tcpServer->IsConnected() && m_strServerPending.empty()) {
    modLog::Log("GetMessageSize() server not connected!");
    return -1;
  }
  // The server may take its time: the client waits as it would for the server itself, and the
  // server's connection or the client's tells when nothing will come.
  m_reader.Expect(false);
  size_t fed = 0;
  while (!ReadPending(fed)) {
    switch (WaitForAnswer(kMaxHeldLineBytes, kWaitSliceMs)) {
      case Wait::More:
        continue;
      case Wait::ClientGone:
        modLog::Log("GetOkAndSize() the client went");
        m_bEndSession = true;
        return -1;
      case Wait::Failed:
        modLog::Log("GetOkAndSize() server error " + std::to_string(m_tcpServer->LastErrorCode()));
        status = "-ERR " + std::to_string(m_tcpServer->LastErrorCode()) + kCRLF;
        return -1;
      case Wait::TooLong:
        modLog::Log("GetOkAndSize() status line too long");
        status = "-ERR server error " + std::to_string(platform::kOutOfMemory) + kCRLF;
        m_bEndSession = true;
        return -1;
      case Wait::Stopped:
        return -1;
    }
  }
  if (App::Debug()) modLog::Log(std::to_string(m_strServerPending.size()) + " server bytes available");
  if (App::Debug()) modLog::Log("cr/lf found at offset " + std::to_string(fed - 1));
  std::string line = m_strServerPending.substr(0, fed);
  m_strServerPending.erase(0, fed);
  if (App::Debug()) modLog::Log("GetOkAndSize() left buffer(32) = " + line.substr(0, 32));
  if (text::StartsWith(line, "-ERR")) {
    status = line;
    return -1;
  }
  size = GetSize(CurrentMessage());
  status = line;
  return 0;
}

int32_t clsMessageMoverPOP::GetMessageFromServer(std::string& message, int64_t size, int64_t holdLimit) {
  if (App::Debug()) modLog::Log("receiving message, size (suggested actual) = " + std::to_string(size - kRatingBytes));
  // What came with the status line is looked at before anything more is read.
  if (!m_tcpServer->IsConnected() && m_strServerPending.empty()) {
    modLog::Log("GetMessageFromServer() server not connected!");
    return -1;
  }
  const int64_t start = platform::Ticks();
  // Each message held starts afresh; what came with the status line tells no speed.
  m_timers.HoldAfresh();
  m_timers.Read(0, false);
  size_t logged = 0;
  m_reader.ExpectLines();
  size_t fed = 0;
  const size_t maxHeld = holdLimit > static_cast<int64_t>(SIZE_MAX / 2) - kEndMarkBytes
                             ? SIZE_MAX
                             : static_cast<size_t>(std::max<int64_t>(holdLimit, 0) + kEndMarkBytes);
  for (;;) {
    std::string& text = m_strServerPending;
    if (text.size() > logged) {
      m_timers.Came(text.size() - logged);
      if (App::Debug()) modLog::Log("receiving content [" + text.substr(logged) + "]");
      logged = text.size();
    }
    // The end is looked for in all that came so far: the network splits it anywhere.
    if (ReadPending(fed)) {
      // `fed` ends with the terminating line; the message is what stands before it, its
      // last line end included.
      const size_t dot = fed - (text[fed - 2] == '\r' ? 3 : 2);
      if (dot == 0) {
        modLog::Log("found message terminator as .cr/lf");
        message.clear();
        m_strEndMark.assign(text, 0, fed);
        text.erase(0, fed);
        return 0;
      }
      if (static_cast<int64_t>(dot) > holdLimit) {
        // Whole already, but over the limit: it passes as it came, with its end mark.
        TakePending(message, fed);
        return kTooLarge;
      }
      if (App::Debug()) modLog::Log("found message terminator as cr/lf.cr/lf");
      TakePending(message, fed);
      m_strEndMark.assign(message, dot);
      message.resize(dot);
      return 0;
    }
    // What the relay's timers give up keeps the client waiting no longer (the server fell behind
    // the floor of progress, or was silent), nor does a message of which nothing more may go
    // ahead when the client is due a byte: what came goes on unrated, as the server sent it.
    const HoldTimers::Decision rules = m_timers.Decide();
    if (rules.giveUp || !PaceClient(text)) {
      const std::string why = rules.giveUp
                                  ? GiveUpText(*rules.giveUp, "it")
                                  : "the client was due a byte of it, and none was left to send before the rating lines";
      modLog::Log("message #" + std::to_string(CurrentMessage()) + " goes on as received, unrated: " + why + " (held " +
                  std::to_string(SecondsSince(start)) + " s, " + std::to_string(text.size()) + " bytes came)");
      message.swap(text);
      text.clear();
      return kTooSlow;
    }
    // Read no further than the hold limit and the end mark after it, however fast the
    // server sends: a message that has not ended there passes unheld.
    switch (WaitForAnswer(maxHeld, UntilRuleDue(), true)) {
      case Wait::More:
        break;
      case Wait::TooLong:
        // Held no further; the caller passes it on.
        message.swap(text);
        text.clear();
        return kTooLarge;
      case Wait::Failed:
        modLog::Log("GetMessageFromServer() server error " + std::to_string(m_tcpServer->LastErrorCode()));
        message = "-ERR server error " + std::to_string(m_tcpServer->LastErrorCode()) + kCRLF;
        text.clear();
        return -1;
      case Wait::ClientGone:
        // Nothing of it can reach the client: the server's session ends at once.
        modLog::Log("message #" + std::to_string(CurrentMessage()) + ": the client went while it was held");
        m_bEndSession = true;
        text.clear();
        return -1;
      case Wait::Stopped:
        return -1;
    }
  }
}

// --- Listing ------------------------------------------------------------------------------

int32_t clsMessageMoverPOP::GetListFromServer(std::string& list) {
  return ReadListing(list, true, "GetListFromServer() server error ");
}

int32_t clsMessageMoverPOP::GetListFromServerSingle(std::string& line) {
  return ReadListing(line, false, "GetListFromServerSingle() server error ");
}

int32_t clsMessageMoverPOP::ReadListing(std::string& answer, bool multiLine, const char* errorLog) {
  // A listing is held whole (its sizes change), for as long as the server keeps sending it: the
  // client waits as it would for the server itself.
  TakeServerData(kMaxHeldListingBytes + 1);
  m_reader.Expect(multiLine);
  m_timers.Read(0, false);
  size_t fed = 0;
  while (!ReadPending(fed)) {
    switch (WaitForAnswer(kMaxHeldListingBytes, kWaitSliceMs, m_strServerPending.size() > 0)) {
      case Wait::More:
        continue;
      case Wait::ClientGone:
        m_bEndSession = true;
        break;
      case Wait::TooLong:
        modLog::Log(std::string(errorLog) + "listing too long");
        answer = "-ERR server error " + std::to_string(platform::kOutOfMemory) + kCRLF;
        m_bEndSession = true;
        break;
      case Wait::Failed:
        // Nothing more can come: no need to wait for the time-out.
        modLog::Log(errorLog + std::to_string(m_tcpServer->LastErrorCode()));
        answer = "-ERR server error " + std::to_string(m_tcpServer->LastErrorCode()) + kCRLF;
        break;
      case Wait::Stopped:
        return -1;
    }
    m_strServerPending.clear();
    return -1;
  }
  TakePending(answer, fed);
  if (text::StartsWith(answer, "-ERR")) {
    modLog::Log(WithoutLineEnd(answer));
    return -1;
  }
  return 0;
}

std::string clsMessageMoverPOP::AdjustList(const std::string& list) {
  const int64_t threshold = Settings().threshold;
  m_dictList.clear();
  if (!text::StartsWith(list, "+OK")) return list;
  const std::vector<std::string> pieces = text::Split(list, kCRLF);
  if (pieces.size() <= 2) return list;

  std::string out = std::string("+OK Mailbox scan listing follows") + kCRLF;
  for (size_t i = 1; i + 2 < pieces.size(); ++i) {
    const std::vector<std::string> fields = text::Split(pieces[i], " ");
    const int64_t number = fields.size() < 2 ? -1 : PlainNumber(fields[0], INT32_MAX);
    const int64_t size = number < 0 ? -1 : PlainNumber(fields[1], kLargestSize);
    if (size < 0) {
      out += pieces[i] + kCRLF;  // not an entry read as two numbers: passed on as it came
      continue;
    }
    const int64_t listed = size < threshold ? size + kRatingBytes : size;
    StoreSize(static_cast<int32_t>(number), listed, size);
    out += std::to_string(number) + " " + std::to_string(listed) + kCRLF;
  }
  out += pieces[pieces.size() - 2] + kCRLF;
  return out;
}

std::string clsMessageMoverPOP::AdjustListSingle(const std::string& line) {
  const int64_t threshold = Settings().threshold;
  m_dictList.clear();
  if (!text::StartsWith(line, "+OK")) return line;
  std::vector<std::string> fields = text::Split(line, " ");
  if (fields.size() < 3) return line;
  const int64_t size = PlainNumber(WithoutLineEnd(fields.back()), kLargestSize);
  const int64_t number = PlainNumber(fields[fields.size() - 2], INT32_MAX);
  if (size < 0 || number < 0) return line;  // not two numbers: passed on as it came
  int64_t listed = size;
  if (size < threshold) {
    listed = size + kRatingBytes;
    fields.back() = text::Replace(fields.back(), std::to_string(size), std::to_string(listed));
  }
  StoreSize(static_cast<int32_t>(number), listed, size);
  if (listed == size) return line;
  std::string out = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) out += " " + fields[i];
  return out;
}

void clsMessageMoverPOP::StoreSize(int32_t number, int64_t size, int64_t serverSize) {
  m_dictList[number] = {size, serverSize};
}

int64_t clsMessageMoverPOP::GetSize(int32_t number) const {
  const auto it = m_dictList.find(number);
  return it == m_dictList.end() ? 0 : it->second.listed;
}

int64_t clsMessageMoverPOP::ServerSize(int32_t number) const {
  const auto it = m_dictList.find(number);
  return it == m_dictList.end() ? 0 : it->second.server;
}
