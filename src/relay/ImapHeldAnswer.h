#pragma once
// The fetch answer the IMAP relay holds while it gathers it: the responses that wait for the
// answer's completion (or for the relay's own requests) before they are rated and handed on.
// What it holds is bounded (kMostBytes): past it, what came goes on as it is. A response handed
// on is let go at once (LetGo), so that an answer costs its bytes once, not twice.
#include <cstddef>
#include <string>
#include <vector>

#include "relay/ImapScanner.h"

class ImapHeldAnswer {
 public:
  // The most an answer gathered holds: a server that sends without end would otherwise fill
  // the relay's memory, however fast it sends.
  static constexpr size_t kMostBytes = size_t{64} << 20;
  static std::string PastBoundText() { return "the answer held passed " + std::to_string(kMostBytes >> 20) + " MB"; }

  bool empty() const { return m_responses.empty(); }
  size_t size() const { return m_responses.size(); }
  ImapResponse& operator[](size_t i) { return m_responses[i]; }
  const std::vector<ImapResponse>& Responses() const { return m_responses; }
  ImapResponse& back() { return m_responses.back(); }

  void Hold(ImapResponse&& response);
  // Whether it holds another response than an untagged FETCH (an EXPUNGE renumbers the
  // messages: no FETCH response goes on ahead of it).
  bool HoldsOthers() const { return m_bOthers; }
  bool PastBound() const { return m_nBytes > kMostBytes; }
  // The bytes its responses still hold: a response let go holds none.
  size_t Bytes() const;
  // The answer is over (handed on, or given up with the session).
  void Clear();
  // A response handed on: its bytes are freed at once.
  static void LetGo(ImapResponse& response);
  // Whether a response is an untagged FETCH response ("* 5 FETCH (...").
  static bool IsUntaggedFetch(const ImapResponse& r);

 private:
  std::vector<ImapResponse> m_responses;
  size_t m_nBytes = 0;  // came into it
  bool m_bOthers = false;
};
