/*
 * Collects an answer's responses in order and keeps two running facts beside them, the bytes that
 * came in and whether one was no untagged FETCH, until Clear resets all three.
 */
#include "relay/ImapHeldAnswer.h"

#include <utility>

bool ImapHeldAnswer::IsUntaggedFetch(const ImapResponse& r) {
  if (!r.IsUntagged()) return false;
  size_t at = 2;
  while (at < r.text.size() && r.text[at] >= '0' && r.text[at] <= '9') ++at;
  return at > 2 && std::string_view(r.text).substr(at, 7) == " FETCH ";
}

void ImapHeldAnswer::Hold(ImapResponse&& response) {
  if (m_responses.empty()) m_bOthers = false;
  m_nBytes += response.text.size();
  if (!IsUntaggedFetch(response)) m_bOthers = true;
  m_responses.push_back(std::move(response));
}

size_t ImapHeldAnswer::Bytes() const {
  size_t bytes = 0;
  for (const auto& r : m_responses) bytes += r.text.capacity();
  return bytes;
}

void ImapHeldAnswer::Clear() {
  m_responses.clear();
  m_nBytes = 0;
  m_bOthers = false;
}

// Swapping with an empty temporary frees the buffers, where clear() could keep their capacity.
void ImapHeldAnswer::LetGo(ImapResponse& response) {
  std::string().swap(response.text);
  std::vector<ImapLiteral>().swap(response.literals);
}
