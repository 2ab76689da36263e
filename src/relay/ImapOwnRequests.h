#pragma once
// The requests the IMAP relay sends the server of its own (tagged kTag): the start of a body to
// rate a header with, sections to cut pieces from. What it asked of them, and which answers are
// still owed, so that they are taken out of the stream and never reach the client.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/ImapFetch.h"
#include "relay/ImapScanner.h"

class ImapOwnRequests {
 public:
  static constexpr const char* kTag = "BRBODY";
  // The item the body's start comes as, asked along with headers or by the relay itself.
  static constexpr const char* kBodyStartItem = "BODY[TEXT]<0>";

  // The counts the relay asks of the body's start and of sections.
  void AskText(int64_t bytes) { m_nTextAsked = bytes; }
  void AskSections(int64_t bytes) { m_nSectionAsked = bytes; }
  // A request of the relay's own for `uid` went to the server.
  void Sent(int64_t uid);
  // Answers still owed: taken out of the stream as they come.
  bool Owed() const { return m_nAnswers > 0; }
  // The untagged answer for `uid` came.
  void Answered(int64_t uid);
  // Whether a response is an answer to the relay's own request (a tagged completion is counted
  // off here).
  bool IsAnswer(const ImapResponse& response);
  // Whether a response (or its start) made of `items` is the relay's own answer.
  bool IsAnswer(std::string_view text, const std::vector<ImapFetchItem>& items) const;
  // The most the relay asked for of an item of its own answer, -1 for an item it did not ask for.
  int64_t AskedBytes(const std::string& name) const;
  // The least of those while answers are awaited; -1 for none.
  int64_t LeastAsked() const;
  // Why the relay's own requests last stopped before every answer came ("" when they did not).
  const std::string& StoppedBecause() const { return m_strStopped; }
  void Stopped(std::string why) { m_strStopped = std::move(why); }

 private:
  static bool IsOwnItem(const std::string& name);

  int m_nAnswers = 0;                 // completions still to take out
  std::map<int64_t, int> m_uids;      // their UIDs, each with the number of requests
  int64_t m_nTextAsked = 0;           // the count of the body's start last asked
  int64_t m_nSectionAsked = 0;        // the count of the sections last asked
  std::string m_strStopped;
};
