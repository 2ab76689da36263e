#pragma once
// The process-wide cache of DNS answers: entries pairing a name with an address, found
// through hash maps by name and by address (letter case ignored), the whole MX answer of a
// name, and "no such name" answers remembered for a while. An entry expires after its answer's time
// to live (an hour when none is given); the cache holds at most kMaxEntries entries and
// kMaxNegative negative answers, dropping expired ones first, then the oldest. Lookups share
// a reader lock; additions take it alone. Entries are copied in.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/DNSMessage.h"

struct clsDNSCacheItem {
  std::string m_strDomain;
  std::string m_strIPAddress;
  std::string m_strMailExchange;
  int32_t m_nTTL = 0;  // seconds the answer may be kept; 0: the default hour
};

class clsDNSCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 20000;
  static constexpr size_t kMaxNegative = 20000;
  static constexpr std::chrono::seconds kDefaultTTL{3600};
  static constexpr std::chrono::seconds kNegativeTTL{300};  // when the answer names no SOA minimum

  // The one cache of the process, created empty on first use.
  static clsDNSCache& Shared();

  bool IsCopyIPAddress(const std::string& address) const;
  bool IsCopyDomain(const std::string& name) const;
  // Keyed by the address: every entry of the address takes the item's name, or a new entry.
  void AddIPEntry(const std::shared_ptr<clsDNSCacheItem>& item);
  // Keyed by the name: every entry of the name takes the item's address, or a new entry.
  void AddDomainEntry(const std::shared_ptr<clsDNSCacheItem>& item);
  // A new entry unless the name or the address is known.
  void AddEntry(const std::string& name, const std::string& address);
  // The address (name) of the earliest entry of the name (address), even when it holds none;
  // the most preferred cached exchange of the name; "" when none.
  std::string QueryForIPAddress(const std::string& name) const;
  std::string QueryForDomain(const std::string& address) const;
  std::string QueryForMailExchange(const std::string& name) const;
  // The item's mail exchange becomes the name's only one.
  void AddMXEntry(const std::shared_ptr<clsDNSCacheItem>& item);

  // One MX record: preference and exchange host.
  using MailExchange = std::pair<int32_t, std::string>;
  // The whole MX answer for a name, replacing the one cached before; kept for `ttl` seconds
  // (0: the default hour).
  void AddMailExchanges(const std::string& name, std::vector<MailExchange> records, int32_t ttl = 0);
  // The cached MX records of the name, lowest preference first (equal ones in answer order);
  // empty when none.
  std::vector<MailExchange> QueryForMailExchanges(const std::string& name) const;

  // "No such name" (or no answer of the type) for a question of `type` about `name`.
  void AddNegative(DNSRecordType type, const std::string& name, std::chrono::seconds ttl = kNegativeTTL);
  bool IsNegative(DNSRecordType type, const std::string& name) const;

  size_t Size() const;
  // Empties the cache, as at the start of a run.
  void Clear();
  // The clock the cache reads; tests move it on.
  void ClockForTests(Clock::duration offset);

 private:
  struct Entry {
    std::string domain, ip;
    Clock::time_point expires;
  };
  struct Exchanges {
    std::vector<MailExchange> records;
    Clock::time_point expires;
  };
  using Ids = std::vector<uint64_t>;  // ascending: the earliest entry first
  enum class Key { kDomain, kIP };

  Clock::time_point Now() const;
  bool Live(const Entry& e) const { return e.expires > Now(); }
  void Record(const clsDNSCacheItem& item, Key key);
  uint64_t Append(const clsDNSCacheItem& item);
  void Index(std::unordered_map<std::string, Ids>& index, const std::string& key, uint64_t id);
  void Unindex(std::unordered_map<std::string, Ids>& index, const std::string& key, uint64_t id);
  void Drop(std::map<uint64_t, Entry>::iterator it);
  void MakeRoom();
  template <typename Want>
  std::string FirstLocked(const std::unordered_map<std::string, Ids>& index, const std::string& key,
                          Want want) const;

  mutable std::shared_mutex m_mutex;
  std::map<uint64_t, Entry> m_entries;  // by id, in the order added
  std::unordered_map<std::string, Ids> m_byDomain;  // lower-case keys
  std::unordered_map<std::string, Ids> m_byIP;
  std::unordered_map<std::string, Exchanges> m_exchanges;  // lower-case names
  std::unordered_map<std::string, Clock::time_point> m_negative;  // "<type> <lower-case name>"
  uint64_t m_nNextId = 1;
  Clock::duration m_offset{0};
};
