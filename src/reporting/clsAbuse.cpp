/*
 * Asks a whois server for the abuse contacts of a domain and collects the mail addresses in its
 * reply. Lookup() resets the object, runs the exchange and turns the outcome into a status text
 * and number. For an answer it calls EvaluateAbuseAnswer(), which picks the words that look like
 * addresses, normalizes them and stores those not yet in the list.
 */
#include "reporting/clsAbuse.h"

#include <exception>

#include "platform/Text.h"
#include "reporting/WhoisExchange.h"

std::string clsAbuse::EmailAddress(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_strEmailAddresses.size()) return {};
  return m_strEmailAddresses[index];
}

void clsAbuse::Lookup(const std::string& domain) {
  m_strAbuseAnswer.clear();
  m_strError = "looking up " + domain;
  m_nError = 0;
  m_strEmailAddresses.clear();
  try {
    const whois::Endpoint endpoint = whois::FromOverride(platform::env::AbuseWhois(), kDefaultHost);
    // Ask() counts in ticks of 1/60 s, so 10 and 30 seconds become 600 and 1800.
    const whois::Exchange result =
        whois::Ask(endpoint, domain, int64_t{kConnectLimitSeconds} * 60, int64_t{kReadLimitSeconds} * 60);
    switch (result.outcome) {
      case whois::Outcome::ConnectFailed:
      case whois::Outcome::ConnectTimedOut:
        m_strError = "tcpsocket error: " + std::to_string(result.errorCode);
        m_nError = result.errorCode;
        return;
      case whois::Outcome::ReadTimedOut:
        m_strError = "tcpsocket times out at " + std::to_string(kReadLimitSeconds) + " seconds";
        // -1 marks an end for which no socket code is reported.
        m_nError = -1;
        return;
      case whois::Outcome::TooLarge:
        m_strError = "answer larger than " + std::to_string(whois::kMaxAnswerBytes) + " bytes";
        m_nError = -1;
        return;
      case whois::Outcome::Stopped:
        m_strError = "stopped";
        m_nError = -1;
        return;
      case whois::Outcome::ReadFailed:
        m_strError = "tcpsocket Error: " + std::to_string(result.errorCode);
        m_nError = result.errorCode;
        return;
      case whois::Outcome::Answered:
        m_strAbuseAnswer = result.answer;
        m_strError = "tcpsocket connected in " + std::to_string(result.connectTicks) + " ticks";
        EvaluateAbuseAnswer();
        // Also reached when the answer held no address, so a caller must look at the list as well.
        m_strError = "success...";
        m_nError = 0;
        return;
    }
  } catch (const std::exception&) {
    m_strError = "exception, Lookup()";
    m_nError = -1;
  }
}

void clsAbuse::EvaluateAbuseAnswer() {
  for (const auto& line : text::Split(m_strAbuseAnswer, "\n")) {
    if (text::Contains(line, "changed")) continue;
    for (const auto& word : text::Split(line, " ")) {
      const size_t at = word.find('@');
      if (at == std::string::npos || word.find('.', at) == std::string::npos) continue;
      const std::string address = FilterEmailAddress(word);
      if (!IsCopyEmailAddress(address)) m_strEmailAddresses.push_back(address);
    }
  }
}

std::string clsAbuse::FilterEmailAddress(const std::string& word) {
  std::string s = text::ReplaceAll(word, "mailto:", "");
  for (const char* drop : {",", "\"", "<", ">"}) s = text::ReplaceAll(s, drop, "");
  return text::Trim(text::Lower(s));
}

// Stored entries have been through FilterEmailAddress(), so the address passed in should have been
// too.
bool clsAbuse::IsCopyEmailAddress(const std::string& address) const {
  for (const auto& entry : m_strEmailAddresses) {
    if (text::Equal(entry, address)) return true;
  }
  return false;
}
