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
