#include "reporting/modSpamReporting.h"

#include <exception>
#include <memory>
#include <optional>

#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "parsing/modURLHelpers.h"
#include "platform/MailMessage.h"
#include "platform/Text.h"
#include "rating/clsRatingEngine.h"
#include "reporting/clsSMTPSender.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modSMTPSettings.h"

namespace modSpamReporting {
namespace {

using modAbuseLookup::ChainResult;

constexpr const char* kNoOriginDomain = "non-existent";

std::string Found(size_t count, const char* where, const std::string& domain) {
  return std::to_string(count) + " abuse contacts found at " + where + " for " + domain;
}

struct Settings {
  bool reportExcludedCountries = false;
  bool reportSpamvertizedURLs = false;
  bool haveServer = false;
  std::string name;
  std::string userName;
  std::string password;
  int port = 0;
  bool useLogin = false;
  bool useSSL = false;
  std::string abuseMessage;
  std::string emailAddress;
};

Settings ReadSettings() {
  Settings s;
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT * FROM ReportingPreferences");
  if (modDatabase::IsValidRSwRecord(rs)) {
    s.reportExcludedCountries = modHelpers::TranslateIntegerToBinary(rs->Field("reportexcludedcountries").IntegerValue());
    s.reportSpamvertizedURLs = modHelpers::TranslateIntegerToBinary(rs->Field("reportspamvertizedurls").IntegerValue());
  }
  rs = db->Query("SELECT * FROM SMTPServer");
  if (modDatabase::IsValidRSwRecord(rs)) {
    s.haveServer = true;
    s.name = rs->Field("name").StringValue();
    s.userName = rs->Field("username").StringValue();
    s.password = modSMTPSettings::StoredPassword(s.name, s.userName, rs->Field("password").StringValue());
    s.port = static_cast<int>(rs->Field("port").IntegerValue());
    s.useLogin = modHelpers::TranslateIntegerToBinary(rs->Field("uselogin").IntegerValue());
    s.useSSL = modHelpers::TranslateIntegerToBinary(rs->Field("usessl").IntegerValue());
    s.abuseMessage = rs->Field("abusemessage").StringValue();
    s.emailAddress = rs->Field("emailaddress").StringValue();
    modLog::Log("SMTP server settings loaded");
  }
  db->Close();
  return s;
}

// The collected messages not reported yet, as work items.
std::vector<clsAbuseQueueItem> CollectMessages(bool reportExcludedCountries) {
  std::vector<clsAbuseQueueItem> items;
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT * FROM ReportingMessages WHERE status = ?", {0});
  if (rs == nullptr) return items;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    if (!reportExcludedCountries && rs->Field("excludedcountry").IntegerValue() == 1) continue;
    clsAbuseQueueItem item;
    item.m_nMessageNumber = static_cast<int32_t>(rs->Field("messagenumber").IntegerValue());
    item.m_strSubject = rs->Field("messagesubject").StringValue();
    item.m_strRawMessage = rs->Field("messagecontent").StringValue();
    items.push_back(std::move(item));
  }
  modLog::Log(std::to_string(items.size()) + " reporting messages collected");
  return items;
}

// Whether a failed send met a connection the server had closed (or was closing): no
// socket, a socket error instead of a reply, or the server's "421" closing reply.
bool LinkDropped(const clsSMTPSender& sender, const std::string& errorBefore) {
  const std::string error = sender.Error();
  if (error == errorBefore || text::StartsWith(error, clsSMTPSender::kNotConnected)) return true;
  if (text::StartsWith(error, clsSMTPSender::kReplyError) && !text::StartsWith(error, clsSMTPSender::kReplyTimeout)) {
    return true;
  }
  return sender.LastReplyCode() == "421";
}

}  // namespace

bool GetAbuseSource(clsAbuseQueueItem& item) {
  std::optional<clsRatingEngine> engine;
  try {
    engine.emplace();
    engine->RawMessageSource(item.m_strRawMessage);
    if (!engine->FindDomainEntryPoint()) {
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
    if (noDomain || modHelpers::IsIPAddress(domain)) {
      item.m_strReportedDomain = domain;
      item.m_strIPAddress = domain;
      item.m_strAbuseList = modAbuseLookup::LookupAbuseAtRIR(domain);
      item.m_strStatus = "Reporting domain as IP address " + domain;
      if (item.m_strAbuseList.empty()) {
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
    item.m_strAbuseList.push_back(modAbuseLookup::SupportAddress());
    item.m_strStatus = "Exception looking up " + (engine ? engine->OriginDomain() : std::string(kNoOriginDomain));
    return false;
  }
}

std::vector<clsAbuseQueueItem> GetSpamvertizedURLs(const std::string& rawMessage) {
  std::vector<clsAbuseQueueItem> result;
  const platform::MailMessage message(rawMessage);
  for (const clsSpamvertizedURL& url : modURLHelpers::FindURLs(message)) {
    clsAbuseQueueItem item;
    item.m_nAbuseType = 2;
    const std::string domain = url.Domain();
    item.m_strReportedDomain = domain;
    item.m_strReportedURL = url.FullURL();
    const ChainResult chain =
        modAbuseLookup::RunChain(domain, [&] { return modDNSHelpers::LookupIPAddressFromDomain(domain); });
    item.m_strAbuseList = chain.addresses;
    const size_t n = chain.addresses.size();
    switch (chain.source) {
      case ChainResult::Source::Directory: item.m_strStatus = Found(n, "trelk", domain); break;
      case ChainResult::Source::AbuseService: item.m_strStatus = Found(n, "abusenet", domain); break;
      case ChainResult::Source::Registry: item.m_strStatus = Found(n, "RIR", domain) + ", " + chain.askedIP; break;
      case ChainResult::Source::Support: item.m_strStatus = "No abuse information for " + domain; break;
    }
    result.push_back(std::move(item));
  }
  return result;
}

std::string ComposeComplaint(const clsAbuseQueueItem& item, const std::string& abuseMessage,
                             std::string& sourceList, std::string& siteList, std::string& complaintList) {
  sourceList.clear();
  siteList.clear();
  complaintList.clear();
  std::string report = "Abuse source : " + item.m_strReportedDomain + "\r\n";
  for (const auto& contact : item.m_strAbuseList) {
    if (modAbuseLookup::DoNotSend(contact)) continue;
    sourceList = modAbuseLookup::AddAbuseAddressToString(sourceList, contact);
    complaintList = modAbuseLookup::AddAbuseAddressToString(complaintList, contact);
  }
  report += "Abuse reports: " + sourceList + "\r\n";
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

bool ReportAll() {
  bool result = false;
  modBusy::SetTimer(true);
  std::unique_ptr<clsSMTPSender> sender;
  try {
    const Settings settings = ReadSettings();
    if (settings.haveServer) {
      sender = std::make_unique<clsSMTPSender>(settings.name, settings.port, settings.useSSL);
      if (!sender->Connect(settings.useLogin, settings.userName, settings.password)) {
        modLog::Log("Error connecting to " + settings.name);
      } else {
        result = true;
        modLog::Log("Connected to " + settings.name);
        std::vector<clsAbuseQueueItem> items = CollectMessages(settings.reportExcludedCountries);

        // Every lookup first; messages that share an origin or a site share its lookups.
        {
          modAbuseLookup::LookupScope scope;
          for (auto& item : items) {
            if (!GetAbuseSource(item) || !settings.reportSpamvertizedURLs) continue;
            try {
              item.m_cSpamvertizedURLs = GetSpamvertizedURLs(item.m_strRawMessage);
            } catch (...) {
              modLog::Log("Exception looking up the advertised sites of " + item.m_strSubject);
            }
          }
        }
        modLog::Log("Abuse contacts collected");

        bool reconnected = false;
        for (const auto& item : items) {
          std::string sourceList, siteList, complaintList;
          const std::string body = ComposeComplaint(item, settings.abuseMessage, sourceList, siteList, complaintList);
          const std::string errorBefore = sender->Error();
          bool sent = sender->SendMessage(settings.emailAddress, complaintList, kComplaintSubject, body);
          // A server that closed the link while the lookups ran gets one new connection.
          if (!sent && !reconnected && LinkDropped(*sender, errorBefore)) {
            reconnected = true;
            modLog::Log("Reconnecting to " + settings.name);
            auto fresh = std::make_unique<clsSMTPSender>(settings.name, settings.port, settings.useSSL);
            if (fresh->Connect(settings.useLogin, settings.userName, settings.password)) {
              sender = std::move(fresh);
              sent = sender->SendMessage(settings.emailAddress, complaintList, kComplaintSubject, body);
            } else {
              modLog::Log("Error connecting to " + settings.name);
            }
          }
          if (!sent) {
            modLog::Log("Error Reporting " + item.m_strSubject + ", error = " + sender->Error());
            continue;
          }
          modAbuseLookup::UpdateAbuseReportingStatus(item.m_nMessageNumber, 2);
          modLog::Log("Abuse report status updated");
          modAbuseLookup::SaveAbuseAddressesReportedTo(item.m_nMessageNumber, complaintList);
          modLog::Log("Abuse report sent to: " + complaintList);
        }
      }
    }
  } catch (...) {
    modLog::Log("Exception, ReportAll()");
  }
  modBusy::SetTimer(false);
  sender.reset();
  return result;
}

}  // namespace modSpamReporting
