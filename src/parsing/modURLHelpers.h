#pragma once
// The web sites that a message advertises: addresses written in its plain-text body and
// link targets in its HTML body, one record per registered domain.
#include <string>
#include <vector>

#include "parsing/clsSpamvertizedURL.h"
#include "platform/MailMessage.h"

namespace modURLHelpers {

std::vector<clsSpamvertizedURL> FindURLs(const platform::MailMessage& message);
// A found address (or a link's attribute text) cut down to its host part; "" when none.
std::string FilterURL(const std::string& value);
bool IsCopyInArray(const std::vector<clsSpamvertizedURL>& list, const clsSpamvertizedURL& record);

}  // namespace modURLHelpers
