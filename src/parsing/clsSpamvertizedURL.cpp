/*
 * Keeps abuse addresses in the order added, where the first spelling of a repeated one stays, and
 * reads them back by checked index.
 */
#include "parsing/clsSpamvertizedURL.h"

#include "platform/Text.h"

std::string clsSpamvertizedURL::AbuseAddress(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(m_strAbuseAddresses.size())) return {};
  return m_strAbuseAddresses[static_cast<size_t>(index)];
}

void clsSpamvertizedURL::AddAbuseAddress(const std::string& address) {
  for (const auto& known : m_strAbuseAddresses)
    if (text::Equal(known, address)) return;
  m_strAbuseAddresses.push_back(address);
}
