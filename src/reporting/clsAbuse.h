#pragma once
// The abuse contacts of a domain from a public abuse-contact whois service.
// BRISKO_ABUSE_WHOIS ("host" or "host:port") replaces the service's host.
#include <cstdint>
#include <string>
#include <vector>

class clsAbuse {
 public:
  static constexpr const char* kDefaultHost = "whois.abuse.net";
  // Limits of the exchange, in seconds: to connect, and from the query to the service's close.
  static constexpr int kConnectLimitSeconds = 10;
  static constexpr int kReadLimitSeconds = 30;

  // Queries the service and fills the address list; every error ends in a status.
  void Lookup(const std::string& domain);
  const std::vector<std::string>& EmailAddresses() const { return m_strEmailAddresses; }
  std::string EmailAddress(int32_t index) const;
  const std::string& ErrorAsString() const { return m_strError; }
  int32_t ErrorAsInteger() const { return m_nError; }

  void EvaluateAbuseAnswer();
  static std::string FilterEmailAddress(const std::string& word);
  bool IsCopyEmailAddress(const std::string& address) const;

 private:
  std::string m_strAbuseAnswer;
  std::vector<std::string> m_strEmailAddresses;
  std::string m_strError;
  int32_t m_nError = 0;
};
