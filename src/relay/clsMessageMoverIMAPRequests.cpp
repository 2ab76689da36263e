// The IMAP relay's reading of client requests: which fetches it rates, the partial-fetch
// counts and origins it moves, the commands it refuses.
#include <algorithm>
#include <exception>
#include <optional>

#include "core/modLog.h"
#include "platform/Regex.h"
#include "relay/ImapRelayShared.h"
#include "relay/clsMessageMoverIMAP.h"

using namespace imaprelay;

namespace {

// The set may begin with "*", the highest UID in use.
const platform::Regex& WholeMessageCandidate() {
  static const platform::Regex re(R"(([A-Za-z0-9]*)\s+UID\s+FETCH\s+[0-9*])");
  return re;
}
const platform::Regex& HeaderCandidate() {
  static const platform::Regex re(R"(([A-Za-z0-9]*)\s+UID\s+FETCH\s+([0-9*]+))");
  return re;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Client requests

bool clsMessageMoverIMAP::IsFetchRequest(const std::string& request) const {
  try {
    auto m = WholeMessageCandidate().Search(request);
    if (!m || m->SubExpressionCount() != 2) return false;
    // (A partial fetch of the message is rated too, as the pieces of it: AdjustPartialRequest.)
    for (const char* form : {"BODY.PEEK[]\r\n", "BODY.PEEK[])", "BODY[]\r\n", "BODY[])"}) {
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

std::optional<clsMessageMoverIMAP::AlongText> clsMessageMoverIMAP::BodyStartAlong(const std::string& request) const {
  const int64_t bytes = std::min(kBodyPieceBytes, HoldLimit());
  if (bytes < 1 || m_order.TextPiecesAwaited()) return std::nullopt;
  const auto fetch = ParseUidFetch(request);
  if (!fetch || fetch->items >= request.size()) return std::nullopt;
  // The client's own pieces of the text: one from the start brings the body's start; pieces
  // from further on come under other names. Any other form of the text is not told apart.
  size_t texts = 0;
  for (size_t at = text::Find(request, "[TEXT]"); at != std::string::npos; at = text::Find(request, "[TEXT]", at + 1))
    ++texts;
  const ImapPartialItem* fromStart = nullptr;
  size_t pieces = 0;
  for (const auto& item : fetch->partials) {
    if (item.section != "TEXT") continue;
    ++pieces;
    if (item.origin == 0) {
      if (fromStart != nullptr) return std::nullopt;
      fromStart = &item;
    }
  }
  if (pieces != texts) return std::nullopt;
  AlongText along;
  if (fromStart == nullptr) {
    along.asked = bytes;
    along.kept = 0;
  } else if (fromStart->count < bytes) {
    along.asked = bytes;
    along.kept = fromStart->count;
  }
  // The answers awaited with the body's start are all read the same way.
  if (m_order.BodyStartsAwaited() && (along.asked != m_along.asked || along.kept != m_along.kept)) return std::nullopt;
  return along;
}

std::optional<std::string> clsMessageMoverIMAP::WithBodyStart(const std::string& request, bool forPieces) {
  const auto along = BodyStartAlong(request);
  if (!along) return std::nullopt;
  const auto fetch = ParseUidFetch(request);
  // A whole header: RFC822.HEADER, or BODY.PEEK[HEADER] without a partial range.
  bool whole = text::Contains(request, "RFC822.HEADER");
  for (size_t at = text::Find(request, "BODY.PEEK[HEADER]"); at != std::string::npos && !whole;
       at = text::Find(request, "BODY.PEEK[HEADER]", at + 1))
    whole = request.compare(at + 17, 1, "<") != 0;
  if (!whole && !forPieces) return std::nullopt;
  if (along->kept != 0) {
    // The client's piece from the text's start: asked as large as the body's start, where it
    // is shorter.
    m_along = *along;
    if (along->kept < 0) return request;
    for (const auto& item : fetch->partials)
      if (item.section == "TEXT" && item.origin == 0)
        return ApplyEdits(request, {{item.countStart, item.countLength, std::to_string(along->asked)}});
  }
  const std::string added = " BODY.PEEK[TEXT]<0." + std::to_string(along->asked) + ">";
  size_t pos = fetch->items;
  int depth = 0, bracket = 0;
  if (request[pos] == '(') {
    // Behind the last item of the list.
    for (; pos < request.size(); ++pos) {
      if (request[pos] == '[') ++bracket;
      if (request[pos] == ']' && bracket > 0) --bracket;
      if (bracket > 0) continue;
      if (request[pos] == '(') ++depth;
      if (request[pos] == ')' && --depth == 0) break;
    }
    if (pos >= request.size()) return std::nullopt;
    m_along = *along;
    return request.substr(0, pos) + added + request.substr(pos);
  }
  // One item: made a list.
  for (; pos < request.size(); ++pos) {
    if (request[pos] == '[') ++bracket;
    if (request[pos] == ']' && bracket > 0) --bracket;
    if (bracket == 0 && (request[pos] == ' ' || request[pos] == '\r' || request[pos] == '\n')) break;
  }
  m_along = *along;
  return request.substr(0, fetch->items) + "(" + request.substr(fetch->items, pos - fetch->items) + added + ")" +
         request.substr(pos);
}

void clsMessageMoverIMAP::HandleClientPiece(ImapClientPiece& piece, bool mayWait) {
  bool rated = false;
  // The client's wait for an answer begins with its command.
  if (piece.startsCommand) m_timers.ClientAsked();
  if (piece.startsCommand) {
    if (!m_strAuthTag.empty()) {
      piece.startsCommand = false;  // a line of the exchange, not a command
    } else {
      auto [tag, command] = TagAndCommand(piece.text);
      const bool selects = command == "SELECT" || command == "EXAMINE";
      const bool textPiece = text::Contains(piece.text, "[TEXT]<");
      const bool header = command == "UID" && IsHeaderRequest(piece.text);
      if (mayWait) {
        if (const auto awaited = m_order.MustWait(selects, textPiece, header)) {
          m_order.Defer(std::move(piece), *awaited);
          return;
        }
      }
      m_bMaskCommand = command == "LOGIN";
      if (command == "STARTTLS" || command == "COMPRESS") {
        // Either would hide the stream from the relay: the client's side stays plain lines.
        Trace("client in - " + TraceText(piece));
        const std::string refusal = tag + " NO " + command + " is not available here\r\n";
        Trace("refused - " + refusal);
        if (m_tcpClient->IsConnected()) m_tcpClient->Write(refusal, kPeerWaitMs);
        return;
      }
      if (command == "AUTHENTICATE") m_strAuthTag = tag;
      if (selects) m_pieces.NoteSelectedMailbox(piece.text);
      if (command == "UID") {
        const size_t partials = m_pieces.Noted();
        const bool along = header && !piece.announcesLiteral && BodyStartAlong(piece.text).has_value();
        piece.text = m_pieces.AdjustRequest(piece.text, along);
        bool bodyStart = false;
        if (along) {
          if (auto asked = WithBodyStart(piece.text, m_pieces.WantsBodyStart(partials))) {
            piece.text = std::move(*asked);
            m_order.BodyStartAsked(tag);
            bodyStart = true;
          }
        }
        rated = m_pieces.Noted() > partials || IsFetchRequest(piece.text) || header;
        // A header without the body's start asked along, a piece of a section whose layout its
        // answer cannot give: both take requests of the relay's own.
        if ((header && !bodyStart) || m_pieces.NeedsOwnRequests(partials)) m_order.HoldsClient(tag);
      }
      if (textPiece) m_order.TextPieceAsked(tag);
      if (rated) {
        m_order.Rated(tag);
        Trace("Expecting FETCH!");
      }
    }
  }
  m_trace.Data("client in - ", TraceText(piece));
  // Goes out as the server takes it (PassToServer).
  if (m_strToServer.empty()) m_strToServer = std::move(piece.text);
  else m_strToServer += piece.text;
  // Read while the server looks for the messages, rather than when the first has come.
  if (rated) {
    Switches();
    m_bSwitchesFresh = true;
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
