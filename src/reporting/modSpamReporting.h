#pragma once
// Where a collected spam came from and what it advertises, with the abuse contacts of
// both, and the complaint run over every collected spam.
#include <string>
#include <vector>

#include "reporting/clsAbuseQueueItem.h"

namespace modSpamReporting {

inline constexpr const char* kComplaintSubject = "Brisko Abuse Complaint";

// Finds the origin of the item's raw message and its abuse contacts. True when the origin
// was found and its lookups ran to the end.
bool GetAbuseSource(clsAbuseQueueItem& item);
// One item (type 2) per advertised registered domain, with its contacts.
std::vector<clsAbuseQueueItem> GetSpamvertizedURLs(const std::string& rawMessage);

// The complaint's body for an item: the user's complaint text, the report lines and the
// raw message. `sourceList`, `siteList` and `complaintList` receive the recipient lists.
std::string ComposeComplaint(const clsAbuseQueueItem& item, const std::string& abuseMessage,
                             std::string& sourceList, std::string& siteList, std::string& complaintList);

}  // namespace modSpamReporting
