/*
 * Keeps the tags of requests still unanswered and derives from them whether a client command may
 * go on. MustWait names the reason to wait and Defer stores the command with it. TakeDeferred
 * yields it once no hold tag is left and that reason has passed or GiveUp was called.
 */
#include "relay/ImapOrder.h"

#include <algorithm>
#include <utility>

void ImapOrder::ExpectingFetch(bool value) {
  if (value) {
    ++m_nExpectingFetch;
  } else if (--m_nExpectingFetch < 0) {
    m_nExpectingFetch = 0;
  }
}

void ImapOrder::Rated(const std::string& tag) {
  ExpectingFetch(true);
  m_fetchTags.push_back(tag);
}

bool ImapOrder::Completes(const std::string& tag) const {
  return !tag.empty() && std::find(m_fetchTags.begin(), m_fetchTags.end(), tag) != m_fetchTags.end();
}

void ImapOrder::FetchCompleted(const std::string& tag) {
  const auto done = std::find(m_fetchTags.begin(), m_fetchTags.end(), tag);
  // A tag not listed changes nothing, so a repeated completion cannot lower the count twice.
  if (done == m_fetchTags.end()) return;
  m_fetchTags.erase(done);
  ExpectingFetch(false);
}

void ImapOrder::Released(const std::string& tag) {
  if (auto hold = std::find(m_holdTags.begin(), m_holdTags.end(), tag); hold != m_holdTags.end()) m_holdTags.erase(hold);
}

void ImapOrder::Completed(const std::string& tag) {
  std::erase(m_bodyStartTags, tag);
  std::erase(m_textPieceTags, tag);
}

std::optional<ImapOrder::Awaited> ImapOrder::MustWait(bool selects, bool textPiece, bool header) const {
  if (selects && FetchesAwaited()) return Awaited::Fetches;
  if (textPiece && BodyStartsAwaited()) return Awaited::BodyStarts;
  if (header && TextPiecesAwaited()) return Awaited::TextPieces;
  return std::nullopt;
}

void ImapOrder::Defer(ImapClientPiece&& piece, Awaited awaited) {
  m_deferredFor = awaited;
  // Without this reset, an earlier GiveUp would let the new command through at once.
  m_bDeferralOver = false;
  m_deferred = std::move(piece);
}

std::optional<ImapClientPiece> ImapOrder::TakeDeferred() {
  if (HoldingClient()) return std::nullopt;
  // A plain move would leave the optional engaged, and HasDeferred would stay true.
  return std::exchange(m_deferred, std::nullopt);
}

bool ImapOrder::HoldingClient() const {
  return !m_holdTags.empty() || (m_deferred && !m_bDeferralOver && DeferralStands());
}

// The awaited tags stay listed, so a command that comes later can still be told to wait.
void ImapOrder::GiveUp() {
  m_holdTags.clear();
  m_bDeferralOver = true;
}

bool ImapOrder::DeferralStands() const {
  switch (m_deferredFor) {
    case Awaited::Fetches: return FetchesAwaited();
    case Awaited::BodyStarts: return BodyStartsAwaited();
    case Awaited::TextPieces: return TextPiecesAwaited();
  }
  return false;
}
