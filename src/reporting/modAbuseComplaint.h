#pragma once
// The complaint of one message as the settings window sends it: the rows it shows for the
// contacts examined, the recipients and the body.
#include <string>
#include <vector>

#include "reporting/clsAbuseQueueItem.h"

namespace modAbuseComplaint {

struct Complaint {
  // "+" or "-" and the contact for the origin's contacts, "+*" or "-*" for the advertised
  // sites' ("-": never sent to). Contacts that are not clean addresses are not shown.
  std::vector<std::string> rows;
  std::string recipients;  // bare addresses separated by ","
  std::string body;
};

Complaint ComposeAbuseComplaint(const clsAbuseQueueItem& item, const std::string& abuseMessage);

}  // namespace modAbuseComplaint
