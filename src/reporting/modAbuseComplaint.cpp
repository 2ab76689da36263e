/*
 * Puts together a complaint's text, its recipients and the contact rows for display. The rows are
 * built apart from the recipients, so contacts that get no mail still appear.
 */
#include "reporting/modAbuseComplaint.h"

#include "reporting/modAbuseLookup.h"
#include "reporting/modSpamReporting.h"

namespace modAbuseComplaint {
namespace {

void AddRows(const std::vector<std::string>& contacts, const char* mark, std::vector<std::string>& rows) {
  for (const std::string& contact : contacts) {
    // Only contacts that pass the address checks are shown or used.
    if (modAbuseLookup::AddAbuseAddressToString("", contact).empty()) continue;
    std::string row = modAbuseLookup::DoNotSend(contact) ? "-" : "+";
    row += mark;
    row += contact;
    rows.push_back(std::move(row));
  }
}

}  // namespace

Complaint ComposeAbuseComplaint(const clsAbuseQueueItem& item, const std::string& abuseMessage) {
  Complaint c;
  std::string sourceList, siteList;
  // sourceList and siteList are filled by the call but not used further here.
  c.body = modSpamReporting::ComposeComplaint(item, abuseMessage, sourceList, siteList, c.recipients);
  AddRows(item.m_strAbuseList, "", c.rows);
  for (const clsAbuseQueueItem& site : item.m_cSpamvertizedURLs) AddRows(site.m_strAbuseList, "*", c.rows);
  return c;
}

}  // namespace modAbuseComplaint
