#include "dns/clsDNSCache.h"

#include "platform/Text.h"

clsDNSCache& clsDNSCache::Shared() {
  static clsDNSCache cache;
  return cache;
}

bool clsDNSCache::HasLocked(Field field, const std::string& value) const {
  for (const auto& item : m_clsDNSCacheItems) {
    if (text::Equal((*item).*field, value)) return true;
  }
  return false;
}

bool clsDNSCache::IsCopyIPAddress(const std::string& address) const {
  std::lock_guard lock(m_mutex);
  return HasLocked(&clsDNSCacheItem::m_strIPAddress, address);
}

bool clsDNSCache::IsCopyDomain(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  return HasLocked(&clsDNSCacheItem::m_strDomain, name);
}

// Writes the entry's value into every entry with the same key, or appends the entry.
void clsDNSCache::Record(const std::shared_ptr<clsDNSCacheItem>& item, Field key, Field value, Field required) {
  if (!item || item->m_strDomain.empty() || ((*item).*required).empty()) return;
  std::lock_guard lock(m_mutex);
  bool matched = false;
  for (const auto& entry : m_clsDNSCacheItems) {
    if (!text::Equal((*entry).*key, (*item).*key)) continue;
    (*entry).*value = (*item).*value;
    matched = true;
  }
  if (!matched) m_clsDNSCacheItems.push_back(item);
}

void clsDNSCache::AddIPEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  Record(item, &clsDNSCacheItem::m_strIPAddress, &clsDNSCacheItem::m_strDomain, &clsDNSCacheItem::m_strIPAddress);
}

void clsDNSCache::AddDomainEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  Record(item, &clsDNSCacheItem::m_strDomain, &clsDNSCacheItem::m_strIPAddress, &clsDNSCacheItem::m_strIPAddress);
}

void clsDNSCache::AddMXEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  Record(item, &clsDNSCacheItem::m_strDomain, &clsDNSCacheItem::m_strMailExchange,
         &clsDNSCacheItem::m_strMailExchange);
}

void clsDNSCache::AddEntry(const std::string& name, const std::string& address) {
  if (name.empty() || address.empty()) return;
  std::lock_guard lock(m_mutex);
  if (HasLocked(&clsDNSCacheItem::m_strDomain, name) || HasLocked(&clsDNSCacheItem::m_strIPAddress, address)) return;
  auto item = std::make_shared<clsDNSCacheItem>();
  item->m_strDomain = name;
  item->m_strIPAddress = address;
  m_clsDNSCacheItems.push_back(item);
}

std::string clsDNSCache::QueryForIPAddress(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  for (const auto& item : m_clsDNSCacheItems) {
    if (text::Equal(item->m_strDomain, name)) return item->m_strIPAddress;
  }
  return {};
}

std::string clsDNSCache::QueryForDomain(const std::string& address) const {
  std::lock_guard lock(m_mutex);
  for (const auto& item : m_clsDNSCacheItems) {
    if (text::Equal(item->m_strIPAddress, address)) return item->m_strDomain;
  }
  return {};
}

std::string clsDNSCache::QueryForMailExchange(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  for (const auto& item : m_clsDNSCacheItems) {
    if (text::Equal(item->m_strDomain, name) && !item->m_strMailExchange.empty()) return item->m_strMailExchange;
  }
  return {};
}

void clsDNSCache::Clear() {
  std::lock_guard lock(m_mutex);
  m_clsDNSCacheItems.clear();
}
