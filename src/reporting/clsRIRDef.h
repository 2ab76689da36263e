#pragma once
// One regional Internet registry: the organisation text that refers a query to it, its
// whois server and the suffix its queries carry.
#include <cstdint>
#include <string>

#include "reporting/WhoisExchange.h"

class clsRIRDef {
 public:
  std::string m_strRIRString;
  std::string m_strRIRAddress;  // host of the whois server
  std::string m_strExtra;
  int32_t m_nID = 0;
  int m_nPort = whois::kWhoisPort;
};
