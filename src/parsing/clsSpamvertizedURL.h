#pragma once
// One web address advertised in a message: its registered domain, the address cut down to
// its host part, and its kind code.
#include <cstdint>
#include <string>
#include <vector>

class clsSpamvertizedURL {
 public:
  void Domain(const std::string& value) { m_strDomain = value; }
  void FullURL(const std::string& value) { m_strFullURL = value; }
  void IPAddress(const std::string& value) { m_strIPAddress = value; }
  const std::string& Domain() const { return m_strDomain; }
  const std::string& FullURL() const { return m_strFullURL; }
  const std::string& IPAddress() const { return m_strIPAddress; }
  void Type(int32_t value) { m_nType = value; }
  int32_t Type() const { return m_nType; }
  // Index of the last abuse address; -1 when there is none.
  int32_t AbuseAddressCount() const { return static_cast<int32_t>(m_strAbuseAddresses.size()) - 1; }
  // The address at `index`; "" outside the list.
  std::string AbuseAddress(int32_t index) const;
  // Appends the address unless the list holds it already (letter case ignored).
  void AddAbuseAddress(const std::string& address);

 private:
  std::string m_strDomain;
  std::string m_strFullURL;
  std::string m_strIPAddress;
  int32_t m_nType = 0;
  std::vector<std::string> m_strAbuseAddresses;
};
