#pragma once
// The process-wide cache of DNS answers: a list of entries pairing a name with an address
// and a mail exchange. Entries are only appended or overwritten; nothing expires. Text
// comparisons ignore letter case. Every operation holds the cache's lock.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct clsDNSCacheItem {
  std::string m_strDomain;
  std::string m_strIPAddress;
  std::string m_strMailExchange;
};

class clsDNSCache {
 public:
  // The one cache of the process, created empty on first use.
  static clsDNSCache& Shared();

  bool IsCopyIPAddress(const std::string& address) const;
  bool IsCopyDomain(const std::string& name) const;
  void AddIPEntry(const std::shared_ptr<clsDNSCacheItem>& item);
  void AddDomainEntry(const std::shared_ptr<clsDNSCacheItem>& item);
  void AddEntry(const std::string& name, const std::string& address);
  std::string QueryForIPAddress(const std::string& name) const;
  std::string QueryForDomain(const std::string& address) const;
  std::string QueryForMailExchange(const std::string& name) const;
  void AddMXEntry(const std::shared_ptr<clsDNSCacheItem>& item);

  // Empties the cache, as at the start of a run.
  void Clear();

 private:
  using Field = std::string clsDNSCacheItem::*;
  void Record(const std::shared_ptr<clsDNSCacheItem>& item, Field key, Field value, Field required);
  bool HasLocked(Field field, const std::string& value) const;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<clsDNSCacheItem>> m_clsDNSCacheItems;
};
