#pragma once
// The abuse contacts of an IPv4 address from the registries' whois servers: asks ARIN
// first and follows address-block listings, the Japanese registry's contact handle and
// referrals to other registries, then collects the addresses of the last answer.
//
// Server hosts: BRISKO_WHOIS_ARIN, _RIPE, _APNIC, _JPNIC, _BRAZIL, _AUSTRALIA, _LACNIC,
// _KRNIC, _AFRINIC and _NIDA ("host" or "host:port") replace the registries' servers.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reporting/clsRIRDef.h"

class clsRIR {
 public:
  // Limits of one exchange: to connect, and from the query to the server's close.
  static constexpr int64_t kConnectLimitTicks = 300;
  static constexpr int64_t kReadLimitTicks = 300;
  // Referrals end after this many exchanges or when one would repeat an earlier question.
  static constexpr int kMaxExchanges = 8;

  clsRIR();
  ~clsRIR();
  clsRIR(const clsRIR&) = delete;
  clsRIR& operator=(const clsRIR&) = delete;

  void IPAddress(const std::string& value) { m_strIPAddress = value; }
  // False for an address that is not dotted IPv4, when a wait runs out, an answer is too
  // large or an address-block listing cannot be read; true otherwise, found or not.
  bool Lookup();
  const std::vector<std::string>& Answers() const { return m_strEmailAddresses; }
  const std::string& Error() const { return m_strError; }
  std::string GetRegion();

  // Answer readers, public for tests.
  // The handle of the last listed block that holds `ipAddress`; "" when none; nullopt when
  // the listing does not have the shape of one.
  static std::optional<std::string> GetNetBlockAnswer(const std::string& answer, const std::string& ipAddress);
  static std::string GetJPAnswer(const std::string& answer);
  static std::vector<std::string> FindEmailAddresses(const std::string& answer);

 private:
  enum class Next { Ask, Done, Unreadable };
  Next Referred();
  static bool IsCopyEmailAddress(const std::vector<std::string>& list, const std::string& address);

  std::string m_strAnswer;
  std::string m_strIPAddress;
  std::vector<clsRIRDef> m_clsRIRDefs;
  int32_t m_nRIR = 1;
  std::string m_strError;
  std::string m_strNetBlock;
  std::vector<std::string> m_strEmailAddresses;
};
