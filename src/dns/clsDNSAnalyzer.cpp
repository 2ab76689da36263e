/*
 * Matches a by host to a recorded sender by name first, which can spare the DNS lookup, then by a
 * class C match on one of its addresses, then by one provider's special name.
 */
#include "dns/clsDNSAnalyzer.h"

#include "dns/modDNSHelpers.h"
#include "platform/Text.h"

bool clsDNSAnalyzer::PreviousFromCurrentByMatch(const std::string& domain, const std::string& address,
                                                const std::string& byHost) {
  if (modDNSHelpers::CompareTLDNames(domain, byHost)) return true;
  if (Lookup(byHost, DNSRecordType::A) == 0) {
    for (int32_t i = 0; i < ANCOUNT; ++i) {
      if (modDNSHelpers::IsClassCAddressMatch(Answer(i), address)) return true;
    }
  }
  // One provider's mail servers name themselves "l-daemon".
  return text::Contains(domain, "shaw") && text::Equal(byHost, "l-daemon");
}
