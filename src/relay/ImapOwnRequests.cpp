#include "relay/ImapOwnRequests.h"

#include <algorithm>

#include "relay/ImapRelayShared.h"

using namespace imaprelay;

void ImapOwnRequests::Sent(int64_t uid) {
  ++m_nAnswers;
  ++m_uids[uid];
}

void ImapOwnRequests::Answered(int64_t uid) {
  const auto left = m_uids.find(uid);
  if (left != m_uids.end() && --left->second == 0) m_uids.erase(left);
}

bool ImapOwnRequests::IsAnswer(const ImapResponse& response) {
  if (m_nAnswers == 0 && m_uids.empty()) return false;
  if (response.Tag() == kTag) {
    if (m_nAnswers == 0) return false;
    if (--m_nAnswers == 0) m_uids.clear();
    return true;
  }
  // The data may come as a literal, a quoted string or NIL. Only an answer made of the items
  // the relay asks for is taken for its own.
  if (!response.IsUntagged() || response.passing) return false;
  auto items = ParseFetchItems(response);
  if (!items) return false;
  if (m_uids.count(UIDOf(response, *items)) == 0) return false;
  bool data = false;
  for (const auto& item : *items) {
    if (!IsOwnItem(item.name)) return false;
    data = data || item.name.starts_with("BODY[");
  }
  return data;
}

bool ImapOwnRequests::IsAnswer(std::string_view text, const std::vector<ImapFetchItem>& items) const {
  if (m_uids.count(UIDOf(text, items)) == 0) return false;
  return std::all_of(items.begin(), items.end(), [](const ImapFetchItem& item) { return IsOwnItem(item.name); });
}

int64_t ImapOwnRequests::AskedBytes(const std::string& name) const {
  if (name == kBodyStartItem) return m_nTextAsked;
  if (name == "BODY[]<0>" || name == "BODY[HEADER]<0>") return m_nSectionAsked;
  return -1;
}

int64_t ImapOwnRequests::LeastAsked() const {
  if (m_uids.empty()) return -1;
  return std::min(m_nTextAsked, m_nSectionAsked);
}

// Items the answers to the relay's own requests hold; FLAGS may come unasked.
bool ImapOwnRequests::IsOwnItem(const std::string& name) {
  return name == "UID" || name == "FLAGS" || name == "RFC822.SIZE" || name == "BODY[]<0>" ||
         name == "BODY[HEADER]<0>" || name == "BODY[TEXT]<0>" || name == "BODY[TEXT]";
}
