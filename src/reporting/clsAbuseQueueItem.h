#pragma once
// One report to send: a collected spam with its source and abuse addresses, or one of the
// web sites it advertises (nested in the message's item).
#include <cstdint>
#include <string>
#include <vector>

class clsAbuseQueueItem {
 public:
  int32_t m_nAbuseType = 0;  // 1 origin, 2 advertised site, 3 origin not found
  std::vector<std::string> m_strAbuseList;
  std::string m_strIPAddress;
  std::string m_strReportedDomain;
  std::vector<clsAbuseQueueItem> m_cSpamvertizedURLs;
  std::string m_strStatus;
  std::string m_strReportedURL;
  std::string m_strRawMessage;
  int32_t m_nMessageNumber = 0;
  std::string m_strSubject;
};
