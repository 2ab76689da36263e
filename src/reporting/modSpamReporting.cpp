/*
 * Works out who should get a complaint about a collected spam, and writes its text. GetAbuseSource
 * traces the origin through the rating engine and fills the given item in place, while
 * GetSpamvertizedURLs makes a new item for each advertised URL found. Both word the status after
 * the source that supplied the contacts. ComposeComplaint asks no lookup itself: it reads the
 * contacts from the item and from its m_cSpamvertizedURLs, which the caller has to fill, as
 * neither lookup function stores anything there.
 */
#include "reporting/modSpamReporting.h"

#include <exception>
#include <optional>

#include "core/modHelpers.h"
#include "dns/modDNSHelpers.h"
#include "parsing/modURLHelpers.h"
#include "platform/MailMessage.h"
#include "platform/Text.h"
#include "rating/clsRatingEngine.h"
#include "reporting/modAbuseLookup.h"

namespace modSpamReporting {
namespace {

using modAbuseLookup::ChainResult;

// Compared with the engine's OriginDomain to spot an origin without a domain; also named in the
// status when the engine could not even be constructed.
constexpr const char* kNoOriginDomain = "non-existent";

std::string Found(size_t count, const char* where, const std::string& domain) {
  return std::to_string(count) + " abuse contacts found at " + where + " for " + domain;
}

}  // namespace

bool GetAbuseSource(clsAbuseQueueItem& item) {
  // Declared outside the try so that the handler can still ask it for the domain; it is empty
  // there if the constructor threw.
  std::optional<clsRatingEngine> engine;
  try {
    engine.emplace();
    engine->RawMessageSource(item.m_strRawMessage);
    if (!engine->FindDomainEntryPoint()) {
      // Type 3 marks an item whose origin was not found, type 1 one whose origin was. The contact
      // list is left untouched on this path.
      item.m_nAbuseType = 3;
      item.m_strStatus = "Error " + std::to_string(engine->Status()) + ", " + engine->StatusAsString();
      return false;
    }
    item.m_nAbuseType = 1;
    std::string domain = engine->OriginDomain();
    // An origin known only by its address: the registries alone are asked, and what they
    // say is not contributed to the directory.
    const bool noDomain = text::Equal(domain, kNoOriginDomain);
    if (noDomain) domain = engine->OriginIPAddress();
    // A domain that is itself an IP address goes the same way as a missing one, and the address
    // then fills both the domain and the address field.
    if (noDomain || modHelpers::IsIPAddress(domain)) {
      item.m_strReportedDomain = domain;
      item.m_strIPAddress = domain;
      item.m_strAbuseList = modAbuseLookup::LookupAbuseAtRIR(domain);
      item.m_strStatus = "Reporting domain as IP address " + domain;
      if (item.m_strAbuseList.empty()) {
        // The support address stands in so that the item does not stay without a contact. The
        // result is still true, so only the status tells that the registries gave none.
        item.m_strAbuseList.push_back(modAbuseLookup::SupportAddress());
        item.m_strStatus = "No abuse contacts found for " + domain;
      }
      return true;
    }
    item.m_strReportedDomain = domain;
    item.m_strIPAddress = engine->OriginIPAddress();
    const ChainResult chain = modAbuseLookup::RunChainWithIP(domain, item.m_strIPAddress);
    item.m_strAbuseList = chain.addresses;
    const size_t n = chain.addresses.size();
    switch (chain.source) {
      case ChainResult::Source::Directory: item.m_strStatus = Found(n, "trelk", domain); break;
      case ChainResult::Source::AbuseService: item.m_strStatus = Found(n, "abusenet", domain); break;
      case ChainResult::Source::Registry: item.m_strStatus = Found(n, "RIR", domain); break;
      case ChainResult::Source::Support: item.m_strStatus = "No abuse contacts found for " + domain; break;
    }
    return true;
  } catch (...) {
    // Appended, not assigned: contacts the item already holds stay in front of the support
    // address. The abuse type also stays as it was when the exception came, so it can be 1
    // although the result is false.
    item.m_strAbuseList.push_back(modAbuseLookup::SupportAddress());
    item.m_strStatus = "Exception looking up " + (engine ? engine->OriginDomain() : std::string(kNoOriginDomain));
    return false;
  }
}

// Nothing is caught here, unlike in GetAbuseSource: an exception that leaves a lookup reaches the
// caller, and the items gathered so far are gone.
std::vector<clsAbuseQueueItem> GetSpamvertizedURLs(const std::string& rawMessage) {
  std::vector<clsAbuseQueueItem> result;
  const platform::MailMessage message(rawMessage);
  for (const clsSpamvertizedURL& url : modURLHelpers::FindURLs(message)) {
    clsAbuseQueueItem item;
    item.m_nAbuseType = 2;
    const std::string domain = url.Domain();
    item.m_strReportedDomain = domain;
    item.m_strReportedURL = url.FullURL();
    // The address is handed over as a callable, which leaves the DNS lookup to the chain. It holds
    // `domain` by reference, so it must not be called after this round of the loop.
    const ChainResult chain =
        modAbuseLookup::RunChain(domain, [&] { return modDNSHelpers::LookupIPAddressFromDomain(domain); });
    item.m_strAbuseList = chain.addresses;
    const size_t n = chain.addresses.size();
    switch (chain.source) {
      case ChainResult::Source::Directory: item.m_strStatus = Found(n, "trelk", domain); break;
      case ChainResult::Source::AbuseService: item.m_strStatus = Found(n, "abusenet", domain); break;
      // This function does not set m_strIPAddress, so the status is where the address asked about
      // is kept.
      case ChainResult::Source::Registry: item.m_strStatus = Found(n, "RIR", domain) + ", " + chain.askedIP; break;
      case ChainResult::Source::Support: item.m_strStatus = "No abuse information for " + domain; break;
    }
    result.push_back(std::move(item));
  }
  return result;
}

// A source contact A and a site contact B give sourceList A, siteList B and a complaintList with
// both. The three strings must be distinct objects, as each is cleared and then built up on its
// own.
std::string ComposeComplaint(const clsAbuseQueueItem& item, const std::string& abuseMessage,
                             std::string& sourceList, std::string& siteList, std::string& complaintList) {
  sourceList.clear();
  siteList.clear();
  complaintList.clear();
  std::string report = "Abuse source : " + item.m_strReportedDomain + "\r\n";
  for (const auto& contact : item.m_strAbuseList) {
    // A contact ruled out here is missing from the report text as well as from the lists, because
    // the text is made from the lists.
    if (modAbuseLookup::DoNotSend(contact)) continue;
    sourceList = modAbuseLookup::AddAbuseAddressToString(sourceList, contact);
    complaintList = modAbuseLookup::AddAbuseAddressToString(complaintList, contact);
  }
  report += "Abuse reports: " + sourceList + "\r\n";
  // A URL is listed even if none of its contacts may be written to. The site contacts of all URLs
  // gather in one list, which is why their line follows the loop.
  for (const auto& site : item.m_cSpamvertizedURLs) {
    report += "Abused URL   : " + site.m_strReportedURL + "\r\n";
    for (const auto& contact : site.m_strAbuseList) {
      if (modAbuseLookup::DoNotSend(contact)) continue;
      siteList = modAbuseLookup::AddAbuseAddressToString(siteList, contact);
      complaintList = modAbuseLookup::AddAbuseAddressToString(complaintList, contact);
    }
  }
  report += "Abuse reports: " + siteList + "\r\n";
  return abuseMessage + "\r\n\r\n" + report + "\r\n\r\n" + item.m_strRawMessage;
}

}  // namespace modSpamReporting
