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

// Layouts kept for the pieces still to come; a session that reads many messages in pieces
// keeps only so many at a time.
constexpr size_t kKeptLayouts = 4096;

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

std::string clsMessageMoverIMAP::AdjustPartialRequest(const std::string& request) {
  if (request.find('<') == std::string::npos) return request;  // most requests
  const auto fetch = ParseUidFetch(request);
  if (!fetch || fetch->partials.empty()) return request;
  Switches();  // the pieces asked depend on the size threshold
  size_t ignored = 0;
  const std::string tag = FirstToken(request, ignored);
  // Of one message whose layout is known the server is asked for exactly the bytes a piece is
  // made of; else for bytes that hold it whatever the layout turns out to be.
  const bool one = fetch->uids.size() == 1 && fetch->uids[0].first == fetch->uids[0].second &&
                   fetch->uids[0].first != kImapNumberMost;
  std::vector<TextEdit> edits;
  for (const ImapPartialItem& item : fetch->partials) {
    // The sections the relay rates fetched whole: the message, and its header with PEEK.
    const bool header = item.section == "HEADER";
    if (!item.section.empty() && !(header && item.peek)) continue;
    const int64_t key = one ? LayoutKey(fetch->uids[0].first, header) : -1;
    const auto known = one ? m_layouts.find(key) : m_layouts.end();
    // The relay holds the section itself: the server is asked what the client asks.
    const RatedLayout::Source sent =
        known != m_layouts.end() && KeptSection(key) != nullptr ? RatedLayout::Source{item.origin, item.count}
        : known != m_layouts.end() ? known->second.SourceOf(item.origin, item.count)
                                   : RatedLayout::Widened(item.origin, item.count, HoldLimit(), header ? 0 : HoldLimit());
    m_partials.push_back(PartialFetch{tag, header, fetch->uids, item.origin, item.count, sent.origin, sent.count});
    if (sent.origin == item.origin && sent.count == item.count) continue;
    Trace("Adjust Fragment Request <" + std::to_string(item.origin) + "." + std::to_string(item.count) + "> to <" +
          std::to_string(sent.origin) + "." + std::to_string(sent.count) + ">");
    edits.push_back({item.originStart, item.originLength, std::to_string(sent.origin)});
    edits.push_back({item.countStart, item.countLength, std::to_string(sent.count)});
  }
  return edits.empty() ? request : ApplyEdits(request, std::move(edits));
}

std::optional<std::string> clsMessageMoverIMAP::WithBodyStart(const std::string& request) {
  const int64_t bytes = std::min(kBodyPieceBytes, HoldLimit());
  if (bytes < 1 || text::Contains(request, "[TEXT]") || !m_textPieceTags.empty()) return std::nullopt;
  const auto fetch = ParseUidFetch(request);
  if (!fetch || fetch->items >= request.size()) return std::nullopt;
  // A whole header: RFC822.HEADER, or BODY.PEEK[HEADER] without a partial range.
  bool whole = text::Contains(request, "RFC822.HEADER");
  for (size_t at = text::Find(request, "BODY.PEEK[HEADER]"); at != std::string::npos && !whole;
       at = text::Find(request, "BODY.PEEK[HEADER]", at + 1))
    whole = request.compare(at + 17, 1, "<") != 0;
  if (!whole) return std::nullopt;
  const std::string added = " BODY.PEEK[TEXT]<0." + std::to_string(bytes) + ">";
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
    m_nTextAsked = bytes;
    return request.substr(0, pos) + added + request.substr(pos);
  }
  // One item: made a list.
  for (; pos < request.size(); ++pos) {
    if (request[pos] == '[') ++bracket;
    if (request[pos] == ']' && bracket > 0) --bracket;
    if (bracket == 0 && (request[pos] == ' ' || request[pos] == '\r' || request[pos] == '\n')) break;
  }
  m_nTextAsked = bytes;
  return request.substr(0, fetch->items) + "(" + request.substr(fetch->items, pos - fetch->items) + added + ")" +
         request.substr(pos);
}

void clsMessageMoverIMAP::RememberLayout(int64_t uid, bool header, RatedLayout layout) {
  const int64_t key = LayoutKey(uid, header);
  if (m_layouts.size() >= kKeptLayouts && m_layouts.count(key) == 0) m_layouts.clear();
  m_layouts[key] = std::move(layout);
}

void clsMessageMoverIMAP::NoteSelectedMailbox(const std::string& request) {
  size_t next = 0;
  FirstToken(request, next);  // the tag
  FirstToken(request, next);  // the command
  std::string mailbox = request.substr(next);
  while (!mailbox.empty() && (mailbox.back() == '\n' || mailbox.back() == '\r')) mailbox.pop_back();
  const bool literal = !mailbox.empty() && mailbox.back() == '}';
  if (literal || mailbox != m_strSelectedMailbox) {
    m_layouts.clear();
    m_kept = {};
  }
  m_strSelectedMailbox = literal ? std::string() : mailbox;
}

void clsMessageMoverIMAP::HandleClientPiece(ImapClientPiece& piece, bool mayWait) {
  bool rated = false;
  if (piece.startsCommand) {
    if (!m_strAuthTag.empty()) {
      piece.startsCommand = false;  // a line of the exchange, not a command
    } else {
      auto [tag, command] = TagAndCommand(piece.text);
      const bool selects = command == "SELECT" || command == "EXAMINE";
      const bool textPiece = text::Contains(piece.text, "[TEXT]<");
      if (mayWait && ((selects && !m_fetchTags.empty()) || (textPiece && !m_bodyStartTags.empty()))) {
        m_bDeferredForText = !selects;
        m_bDeferralOver = false;
        m_deferred = std::move(piece);
        return;
      }
      if (textPiece) m_textPieceTags.push_back(tag);
      m_bMaskCommand = command == "LOGIN";
      if (command == "STARTTLS" || command == "COMPRESS") {
        // Either would hide the stream from the relay: the client's side stays plain lines.
        Trace("client in - " + TraceText(piece));
        const std::string refusal = tag + " NO " + command + " is not available here\r\n";
        Trace("refused - " + refusal);
        if (m_tcpClient->IsConnected()) m_tcpClient->Write(refusal, WriteLimitMs());
        return;
      }
      if (command == "AUTHENTICATE") m_strAuthTag = tag;
      if (selects) NoteSelectedMailbox(piece.text);
      if (command == "UID") {
        const size_t partials = m_partials.size();
        piece.text = AdjustPartialRequest(piece.text);
        const bool header = IsHeaderRequest(piece.text);
        bool bodyStart = false;
        if (header && !piece.announcesLiteral) {
          if (auto asked = WithBodyStart(piece.text)) {
            piece.text = std::move(*asked);
            m_bodyStartTags.push_back(tag);
            bodyStart = true;
          }
        }
        rated = m_partials.size() > partials || IsFetchRequest(piece.text) || header;
        // A header without the body's start asked along, a piece of a section whose layout its
        // answer cannot give: both take requests of the relay's own.
        bool own = header && !bodyStart;
        for (size_t i = partials; i < m_partials.size() && !own; ++i) {
          const PartialFetch& fetch = m_partials[i];
          const bool one = fetch.uids.size() == 1 && fetch.uids[0].first == fetch.uids[0].second;
          const bool known = one && m_layouts.count(LayoutKey(fetch.uids[0].first, fetch.header)) != 0;
          own = !known && (fetch.header || fetch.sent > 0);
        }
        if (own) m_holdTags.push_back(tag);
      }
      if (rated) {
        ExpectingFetch(true);
        m_fetchTags.push_back(tag);
        Trace("Expecting FETCH!");
      }
    }
  }
  TraceClientData(TraceText(piece));
  // Goes out as the server takes it (PassToServer).
  if (m_strToServer.empty()) m_strToServer = std::move(piece.text);
  else m_strToServer += piece.text;
  // Read while the server looks for the messages, rather than when the first has come.
  if (rated) {
    Switches();
    m_bSwitchesFresh = true;
  }
}
