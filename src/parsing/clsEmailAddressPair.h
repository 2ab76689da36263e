#pragma once
#include <string>

// One address of a To, CC or BCC header.
struct clsEmailAddressPair {
  std::string m_strEmailAddress;  // bare, lower case; may be empty
  std::string m_strProperName;    // display name before the address, trimmed
};
