#pragma once
#include <string>

#include "dns/clsDNS.h"

// A resolver that can tell whether a Received line's by host is the party that the line
// above it recorded as the sender.
class clsDNSAnalyzer : public clsDNS {
 public:
  bool PreviousFromCurrentByMatch(const std::string& domain, const std::string& address, const std::string& byHost);
};
