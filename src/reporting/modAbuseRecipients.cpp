// The recipients a complaint may go to, and the records of an accepted complaint.
#include <array>

#include "core/modDatabase.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "dns/modEmailAddress.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"
#include "reporting/modAbuseLookup.h"

namespace modAbuseLookup {
namespace {

// The registered domains of the numbers authority, the web's standards body and the
// registries, in this order.
constexpr std::array<const char*, 12> kRIRDomains = {
    "iana.org",   "w3.org",      "arin.net",  "ripe.net",   "apnic.net",   "nic.ad.jp",
    "registro.br", "aunic.net",  "lacnic.net", "krnic.net", "afrinic.net", "nida.or.kr",
};
constexpr const char* kOpenDNSDomain = "opendns.com";

// A contact fit for an RCPT command and a header line: one plain address, nothing else.
bool IsCleanAddress(const std::string& address) {
  for (unsigned char c : address) {
    if (c < 0x21 || c == 0x7f || c == '<' || c == '>' || c == ',') return false;
  }
  return address.find('@') != std::string::npos && modEmailAddress::IsValidEmailAddress(address);
}

// The text with control characters shown as "?", for a log line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

bool IsRIREmailAddress(const std::string& address) {
  const std::string domain = modDNSHelpers::GetDomainFromEmailAddress(address);
  if (domain.empty()) return false;
  for (const char* refused : kRIRDomains) {
    if (text::Contains(domain, refused)) return true;
  }
  return false;
}

bool IsOpenDNSEmailAddress(const std::string& address) {
  const std::string domain = modDNSHelpers::GetDomainFromEmailAddress(address);
  return !domain.empty() && text::Contains(domain, kOpenDNSDomain);
}

bool DoNotSend(const std::string& address) { return IsRIREmailAddress(address) || IsOpenDNSEmailAddress(address); }

std::string AddAbuseAddressToString(const std::string& list, const std::string& address) {
  const std::string bare = modDNSHelpers::OnlyEmailAddress(address);
  if (bare.empty()) return list;
  if (!IsCleanAddress(bare)) {
    modLog::Log("Abuse contact dropped, not an address: " + Printable(bare));
    return list;
  }
  if (!list.empty()) {
    for (const auto& entry : text::Split(list, ",")) {
      if (text::Equal(entry, bare)) return list;
    }
  }
  return list.empty() ? bare : list + "," + bare;
}

namespace {

// One ReportedTo row per address of the comma-separated list; false when an insert failed.
bool InsertReportedTo(platform::Database& db, int32_t messageNumber, const std::string& addresses) {
  if (addresses.empty()) return true;
  for (const auto& piece : text::Split(addresses, ",")) {
    if (!db.Execute("INSERT INTO ReportedTo VALUES(?, ?)", {messageNumber, piece})) return false;
  }
  return true;
}

}  // namespace

void SaveAbuseAddressesReportedTo(int32_t messageNumber, const std::string& addresses) {
  if (addresses.empty()) return;
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  InsertReportedTo(*db, messageNumber, addresses);
  db->Commit();
  db->Close();
}

bool ReplaceReportedTo(platform::Database& db, int32_t messageNumber, const std::string& addresses) {
  return db.Execute("DELETE FROM ReportedTo WHERE messagenumber = ?", {messageNumber}) &&
         InsertReportedTo(db, messageNumber, addresses);
}

void UpdateAbuseReportingStatus(int32_t messageNumber, modDatabase::ReportingStatus status) {
  platform::NamedLockGuard lock("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ?",
              {modDatabase::Stored(status), messageNumber});
  db->Close();
}

}  // namespace modAbuseLookup
