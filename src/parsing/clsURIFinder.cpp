#include "parsing/clsURIFinder.h"

#include "dns/modDNSHelpers.h"
#include "platform/Text.h"

void clsURIFinder::Constructor() {}

bool clsURIFinder::IsURI(const std::string& word, std::string& address) {
  const std::string trimmed = text::Trim(word);
  if (trimmed.empty()) return false;
  // Compiled once: the finder is asked once per word of a message.
  static const platform::Regex kPatterns[] = {
      platform::Regex(R"((ftp|http|https)://[A-Za-z0-9_\.\-]*)"),
      platform::Regex(R"(www.[A-Za-z0-9_\.\-]*)"),
      platform::Regex(R"([A-Za-z0-9_\-]+\.(com|org|net|biz|info)\b)"),
  };
  for (const auto& pattern : kPatterns) {
    m_regExMatch = pattern.Search(trimmed);
    if (m_regExMatch) {
      address = m_regExMatch->groups[0];
      return true;
    }
  }
  return false;
}

void clsURIFinder::Lock() {
  if (!m_mMutex) m_mMutex = std::make_unique<platform::NamedLock>("protectURIfinder");
  m_mMutex->Enter();
}

void clsURIFinder::Unlock() {
  if (m_mMutex && m_mMutex->Held()) m_mMutex->Leave();
}

void clsURIFinder::AddURI(const std::string& address) {
  const std::string domain = modDNSHelpers::GetDomain(address);
  if (domain.empty() || Exists(domain)) return;
  m_strURIs.push_back(domain);
}

std::string clsURIFinder::URI(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(m_strURIs.size())) return {};
  return m_strURIs[static_cast<size_t>(index)];
}

bool clsURIFinder::Exists(const std::string& value) const {
  for (const auto& domain : m_strURIs)
    if (text::Equal(domain, value)) return true;
  return false;
}
