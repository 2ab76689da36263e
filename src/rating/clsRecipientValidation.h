#pragma once
#include <string>
#include <vector>

// One account as the recipient check uses it.
struct clsRecipientValidation {
  std::vector<std::string> m_strEmailAddressesPossible;  // designated addresses, trimmed
  std::string m_strEmailAddressPrimary;                  // the account's own address, as stored
  std::vector<std::string> m_strProperNamesPossible;     // the user's proper names, trimmed
};
