#pragma once
// Abuse contacts: the lookup steps (the maker's web directory, the abuse-contact whois
// service, the registries), the chain that runs them in order, the recipients a complaint
// may go to and the records of an accepted complaint.
//
// The directory is reached over HTTP on the HTTPport setting at BRISKO_DIRECTORY_HOST
// (default: the maker's web host), each request limited to BRISKO_DIRECTORY_TIMEOUT seconds
// (default 30). BRISKO_SUPPORT_ADDRESS replaces the maker's support address.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "reporting/WhoisExchange.h"

namespace modAbuseLookup {

inline constexpr const char* kDefaultDirectoryHost = "www.brisko.example";
inline constexpr const char* kDefaultSupportAddress = "support@brisko.example";
inline constexpr const char* kQueryPath = "/cgi-bin/abusequery.cgi";
inline constexpr const char* kContributionPath = "/cgi-bin/abuseadd.cgi";
inline constexpr size_t kMaxDirectoryAnswerBytes = 64 * 1024;
inline constexpr int kDefaultDirectoryTimeoutSeconds = 30;

std::string DirectoryHost();
int DirectoryTimeoutSeconds();
std::string SupportAddress();

// The lookup steps; each gives an empty list when it finds nothing or fails.
std::vector<std::string> LookupAbuseAtTRELK(const std::string& domain);
void SaveAbuseAddressesToTRELK(const std::string& domain, const std::vector<std::string>& addresses);
std::vector<std::string> LookupAbuseAtAbuseNET(const std::string& domain);
std::vector<std::string> LookupAbuseAtRIR(const std::string& ipAddress);

// The directory's answer to a query as an address list.
std::vector<std::string> ParseDirectoryAnswer(const std::string& answer);

// The lookup chain for a domain: the directory, then the whois service, then the
// registries about the address that `ipAddress` gives (asked only when it comes to that),
// then the support address. A whois-service or registry result is contributed to the
// directory under the domain.
struct ChainResult {
  enum class Source { Directory, AbuseService, Registry, Support };
  Source source = Source::Support;
  std::vector<std::string> addresses;
  std::string askedIP;  // the address the registries were asked about
};
template <typename IPSource>
ChainResult RunChain(const std::string& domain, IPSource ipAddress);
ChainResult RunChainWithIP(const std::string& domain, const std::string& ipAddress);

// While a scope lives, the lookups of its thread are made once per question: a complaint
// run shares them among messages with the same origin or site. Once `stop` is requested the
// lookups of the thread end at once and find nothing.
class LookupScope {
 public:
  explicit LookupScope(std::stop_token stop = {});
  ~LookupScope();
  LookupScope(const LookupScope&) = delete;
  LookupScope& operator=(const LookupScope&) = delete;
  // Requests made by the steps in this scope (cached answers do not count).
  int Requests() const;

  struct Cache;

 private:
  Cache* m_previous;
  Cache* m_cache;
  whois::StopScope m_stop;
};

// Recipients.
bool IsRIREmailAddress(const std::string& address);
bool IsOpenDNSEmailAddress(const std::string& address);
bool DoNotSend(const std::string& address);
// Adds the bare address unless it is already listed (whole addresses, letter case ignored)
// or is not a clean address (such contacts are dropped and logged).
std::string AddAbuseAddressToString(const std::string& list, const std::string& address);

// Records of an accepted complaint in "brisko.data".
void SaveAbuseAddressesReportedTo(int32_t messageNumber, const std::string& addresses);
void UpdateAbuseReportingStatus(int32_t messageNumber, modDatabase::ReportingStatus status);
// The recipients of a complaint about to go, in place of any rows it had, on the caller's
// connection inside its transaction (the caller holds "protectbrisko"); false when a write failed.
bool ReplaceReportedTo(platform::Database& db, int32_t messageNumber, const std::string& addresses);

// --- Chain ---------------------------------------------------------------------------------

template <typename IPSource>
ChainResult RunChain(const std::string& domain, IPSource ipAddress) {
  ChainResult result;
  result.addresses = LookupAbuseAtTRELK(domain);
  if (!result.addresses.empty()) {
    result.source = ChainResult::Source::Directory;
    return result;
  }
  result.addresses = LookupAbuseAtAbuseNET(domain);
  if (!result.addresses.empty()) {
    result.source = ChainResult::Source::AbuseService;
    SaveAbuseAddressesToTRELK(domain, result.addresses);
    return result;
  }
  result.askedIP = ipAddress();
  result.addresses = LookupAbuseAtRIR(result.askedIP);
  if (!result.addresses.empty()) {
    result.source = ChainResult::Source::Registry;
    SaveAbuseAddressesToTRELK(domain, result.addresses);
    return result;
  }
  result.source = ChainResult::Source::Support;
  result.addresses.push_back(SupportAddress());
  return result;
}

}  // namespace modAbuseLookup
