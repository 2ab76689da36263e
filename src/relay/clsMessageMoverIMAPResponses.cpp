// The IMAP relay's rewrites of server data outside rated messages: sizes where a literal
// follows, the capabilities it cannot pass.
#include <algorithm>
#include <exception>
#include <limits>

#include "core/modLog.h"
#include "relay/ImapRelayShared.h"
#include "relay/clsMessageMoverIMAP.h"

using namespace imaprelay;

namespace {
constexpr size_t kCapabilityLineBytes = 16384;  // longer responses hold no capability list
}  // namespace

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
  SizeEdits(response, *items, edits);
  return edits.empty() ? response.text : ApplyEdits(response.text, edits);
}

void clsMessageMoverIMAP::SizeEdits(const ImapResponse& response, const std::vector<ImapFetchItem>& items,
                                    std::vector<TextEdit>& edits) {
  // A response that brings the message itself (or a piece of it) unrated tells the size of
  // what it brings.
  for (const auto& item : items)
    if (item.name == "RFC822" || item.name.starts_with("BODY[]")) return;
  for (const auto& item : items) {
    if (item.name != "RFC822.SIZE") continue;
    bool literalFollows = std::any_of(response.literals.begin(), response.literals.end(),
                                      [&](const ImapLiteral& l) { return l.announce > item.valueEnd; });
    std::string digits = response.text.substr(item.valueStart, item.valueEnd - item.valueStart);
    int64_t n = Number(digits);
    // A message over the size threshold passes unrated: its size stays.
    if (!literalFollows || n < 0 || n > HoldLimit()) continue;
    Trace("RFC822.SIZE adjusted " + std::to_string(n) + " to " + std::to_string(n + kListRaise));
    edits.push_back({item.valueStart, digits.size(), std::to_string(n + kListRaise)});
  }
}

// The whole rated message as the relay makes it in an answer.
std::string clsMessageMoverIMAP::AppendHeader(const std::string& message, const std::string& rating) {
  return RatedLayout::Of(message, rating).Piece(message, 0, 0, std::numeric_limits<int64_t>::max());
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
  m_pieces.Completed(tag);
  m_order.Completed(tag);
}

void clsMessageMoverIMAP::PassThrough(const ImapResponse& response, std::string& out) {
  OnTaggedResponse(response);
  if (response.literals.empty() && response.text.size() < kCapabilityLineBytes &&
      text::Contains(response.text, "CAPABILITY")) {
    out += WithoutHiddenCapabilities(response.text);
    return;
  }
  // Sizes change only where a literal follows them; the body's start asked along with headers
  // may come without one.
  if (!response.IsUntagged() || (response.literals.empty() && !m_order.BodyStartsAwaited())) {
    out += response.text;
    return;
  }
  const auto items = ParseFetchItems(response);
  std::vector<TextEdit> edits;
  if (items) {
    AlongEdits(response, *items, edits);
    SizeEdits(response, *items, edits);
  }
  if (edits.empty()) out += response.text;
  else ApplyEdits(out, response.text, std::move(edits));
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
