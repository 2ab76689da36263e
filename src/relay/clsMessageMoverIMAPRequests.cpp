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

}  // namespace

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
    const int64_t uid = Number(m->SubExpressionString(2));
    const int64_t asked = Number(m->SubExpressionString(4));
    const int64_t count = Number(m->SubExpressionString(5));
    // A piece of a message whose first piece the relay rated is cut from that rated message:
    // the server is asked for the bytes it is made of. Unknown: nothing is moved.
    const auto layout = m_layouts.find(uid);
    if (asked < 0 || count < 1 || layout == m_layouts.end()) return request;
    const RatedLayout::Source source = layout->second.SourceOf(asked, count);
    size_t ignored = 0;
    m_partials.push_back(PartialFetch{FirstToken(request, ignored), uid, asked, count, source.origin});
    Trace("Adjust Fragment Request " + std::to_string(asked) + " to " + std::to_string(source.origin));
    return ApplyEdits(request, {{m->SubExpressionStart(4), m->SubExpressionString(4).size(), std::to_string(source.origin)},
                                {m->SubExpressionStart(5), m->SubExpressionString(5).size(), std::to_string(source.count)}});
  } catch (const std::exception&) {
    modLog::Log("exception, AdjustFragmentRequest()");
    return request;
  }
}

void clsMessageMoverIMAP::RememberLayout(int64_t uid, RatedLayout layout) {
  // A session that reads many messages in pieces keeps only so many at a time.
  constexpr size_t kKeptLayouts = 4096;
  if (m_layouts.size() >= kKeptLayouts && m_layouts.count(uid) == 0) m_layouts.clear();
  m_layouts[uid] = std::move(layout);
}

void clsMessageMoverIMAP::NoteSelectedMailbox(const std::string& request) {
  size_t next = 0;
  FirstToken(request, next);  // the tag
  FirstToken(request, next);  // the command
  std::string mailbox = request.substr(next);
  while (!mailbox.empty() && (mailbox.back() == '\n' || mailbox.back() == '\r')) mailbox.pop_back();
  const bool literal = !mailbox.empty() && mailbox.back() == '}';
  if (literal || mailbox != m_strSelectedMailbox) m_layouts.clear();
  m_strSelectedMailbox = literal ? std::string() : mailbox;
}

// The last partial range of the whole message in a rated request, from origin 0: the count
// the client wants of each first piece.
void clsMessageMoverIMAP::NotePartialStart(const std::string& tag, const std::string& request) {
  size_t item = std::string::npos;
  for (const char* name : {"BODY[]<", "BODY.PEEK[]<"}) {
    const size_t length = std::string_view(name).size();
    for (size_t at = text::Find(request, name); at != std::string::npos; at = text::Find(request, name, at + 1))
      if (item == std::string::npos || at + length > item) item = at + length;
  }
  if (item == std::string::npos) return;
  const size_t dot = request.find('.', item), close = request.find('>', item);
  if (dot == std::string::npos || close == std::string::npos || dot > close) return;
  const int64_t origin = Number(std::string_view(request).substr(item, dot - item));
  const int64_t count = Number(std::string_view(request).substr(dot + 1, close - dot - 1));
  if (origin != 0 || count < 1) return;
  // One message by its UID, or several.
  int64_t uid = -1;
  const size_t fetch = text::Find(request, "UID FETCH ");
  if (fetch != std::string::npos) {
    const size_t from = fetch + 10, to = request.find(' ', from);
    if (to != std::string::npos) uid = Number(std::string_view(request).substr(from, to - from));
  }
  m_partials.push_back(PartialFetch{tag, uid, 0, count, 0});
}

const clsMessageMoverIMAP::PartialFetch* clsMessageMoverIMAP::FirstPieceFetch(int64_t uid) const {
  for (const auto& fetch : m_partials)
    if (fetch.asked == 0 && (fetch.uid == uid || fetch.uid < 0)) return &fetch;
  return nullptr;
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
      if (command == "SELECT" || command == "EXAMINE") NoteSelectedMailbox(piece.text);
      if (IsFetchRequest(piece.text) || IsHeaderRequest(piece.text)) {
        NotePartialStart(tag, piece.text);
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
