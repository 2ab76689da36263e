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
                                   : RatedLayout::Widened(item.origin, item.count, HoldLimit(), header ? 0 : kBodyPieceBytes);
    m_partials.push_back(PartialFetch{tag, header, fetch->uids, item.origin, item.count, sent.origin, sent.count});
    if (sent.origin == item.origin && sent.count == item.count) continue;
    Trace("Adjust Fragment Request <" + std::to_string(item.origin) + "." + std::to_string(item.count) + "> to <" +
          std::to_string(sent.origin) + "." + std::to_string(sent.count) + ">");
    edits.push_back({item.originStart, item.originLength, std::to_string(sent.origin)});
    edits.push_back({item.countStart, item.countLength, std::to_string(sent.count)});
  }
  return edits.empty() ? request : ApplyEdits(request, std::move(edits));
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

void clsMessageMoverIMAP::HandleClientPiece(ImapClientPiece& piece) {
  bool rated = false;
  if (piece.startsCommand) {
    if (!m_strAuthTag.empty()) {
      piece.startsCommand = false;  // a line of the exchange, not a command
    } else {
      auto [tag, command] = TagAndCommand(piece.text);
      if ((command == "SELECT" || command == "EXAMINE") && !m_partials.empty()) {
        m_deferredSelect = std::move(piece);
        return;
      }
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
      if (command == "SELECT" || command == "EXAMINE") NoteSelectedMailbox(piece.text);
      if (command == "UID") {
        const size_t partials = m_partials.size();
        piece.text = AdjustPartialRequest(piece.text);
        const bool header = IsHeaderRequest(piece.text);
        rated = m_partials.size() > partials || IsFetchRequest(piece.text) || header;
        // A header needs the body's start, a piece of a message not rated yet its layout:
        // both may take requests of the relay's own.
        bool own = header;
        for (size_t i = partials; i < m_partials.size() && !own; ++i) {
          const PartialFetch& fetch = m_partials[i];
          const bool one = fetch.uids.size() == 1 && fetch.uids[0].first == fetch.uids[0].second;
          own = !one || m_layouts.count(LayoutKey(fetch.uids[0].first, fetch.header)) == 0;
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
  Trace("client in - " + TraceText(piece));
  m_tcpServer->Write(piece.text);
  // Read while the server looks for the messages, rather than when the first has come.
  if (rated) {
    Switches();
    m_bSwitchesFresh = true;
  }
}
