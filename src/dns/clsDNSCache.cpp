/*
 * Keeps DNS answers for the whole process in three stores: name and address pairs, mail exchanger
 * sets, and names known to have no record. Pairs live in a map ordered by id, and two indexes, by
 * domain and by address, hold only ids into it, so a change to an entry must update both. Readers
 * take the mutex shared, writers exclusively. Expired data is passed over when read and removed
 * later, when a writer meets it or needs room.
 */
#include "dns/clsDNSCache.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/Text.h"

namespace {
// The type code leads the key, so a name without MX records ("15 example.com") can still have an
// address.
std::string NegativeKey(DNSRecordType type, const std::string& name) {
  return std::to_string(WireValue(type)) + " " + text::Lower(name);
}
}  // namespace

clsDNSCache& clsDNSCache::Shared() {
  static clsDNSCache cache;
  return cache;
}

// Reads m_offset, so callers hold m_mutex, shared or exclusive.
clsDNSCache::Clock::time_point clsDNSCache::Now() const { return Clock::now() + m_offset; }

void clsDNSCache::ClockForTests(Clock::duration offset) {
  std::unique_lock lock(m_mutex);
  m_offset = offset;
}

// Takes no lock: the caller must already hold m_mutex. Ids are tried in ascending order, so the
// live entry added first wins; a `want` that gives nullopt passes on to the next id.
template <typename Want>
std::string clsDNSCache::FirstLocked(const std::unordered_map<std::string, Ids>& index, const std::string& key,
                                     Want want) const {
  auto found = index.find(text::Lower(key));
  if (found == index.end()) return {};
  for (uint64_t id : found->second) {
    auto it = m_entries.find(id);
    if (it == m_entries.end() || !Live(it->second)) continue;
    if (auto value = want(it->second)) return *value;
  }
  return {};
}

bool clsDNSCache::IsCopyIPAddress(const std::string& address) const {
  std::shared_lock lock(m_mutex);
  // The "x" only marks a hit, since FirstLocked returns an empty string when nothing live is
  // found.
  return FirstLocked(m_byIP, address, [](const Entry&) { return std::optional<std::string>("x"); }) == "x";
}

bool clsDNSCache::IsCopyDomain(const std::string& name) const {
  std::shared_lock lock(m_mutex);
  return FirstLocked(m_byDomain, name, [](const Entry&) { return std::optional<std::string>("x"); }) == "x";
}

std::string clsDNSCache::QueryForIPAddress(const std::string& name) const {
  std::shared_lock lock(m_mutex);
  return FirstLocked(m_byDomain, name, [](const Entry& e) { return std::optional<std::string>(e.ip); });
}

std::string clsDNSCache::QueryForDomain(const std::string& address) const {
  std::shared_lock lock(m_mutex);
  return FirstLocked(m_byIP, address, [](const Entry& e) { return std::optional<std::string>(e.domain); });
}

std::string clsDNSCache::QueryForMailExchange(const std::string& name) const {
  const std::vector<MailExchange> records = QueryForMailExchanges(name);
  return records.empty() ? std::string() : records.front().second;
}

std::vector<clsDNSCache::MailExchange> clsDNSCache::QueryForMailExchanges(const std::string& name) const {
  std::shared_lock lock(m_mutex);
  auto found = m_exchanges.find(text::Lower(name));
  if (found == m_exchanges.end() || found->second.expires <= Now()) return {};
  return found->second.records;
}

// Replaces the whole set kept for the name. Sorting by preference lets QueryForMailExchange take
// the front record, and the stable sort leaves equal preferences in the order given.
void clsDNSCache::AddMailExchanges(const std::string& name, std::vector<MailExchange> records, int32_t ttl) {
  std::erase_if(records, [](const MailExchange& r) { return r.second.empty(); });
  if (name.empty() || records.empty()) return;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unique_lock lock(m_mutex);
  const auto now = Now();
  // Expired sets go first; if that frees nothing, the whole store is emptied.
  if (m_exchanges.size() >= kMaxEntries) {
    std::erase_if(m_exchanges, [&](const auto& kv) { return kv.second.expires <= now; });
    if (m_exchanges.size() >= kMaxEntries) m_exchanges.clear();
  }
  m_exchanges[text::Lower(name)] = {std::move(records), now + (ttl > 0 ? std::chrono::seconds(ttl) : kDefaultTTL)};
}

void clsDNSCache::Index(std::unordered_map<std::string, Ids>& index, const std::string& key, uint64_t id) {
  if (key.empty()) return;
  Ids& ids = index[text::Lower(key)];
  // Inserting in order matters because Record files old ids under new keys: 5 put into {3, 9}
  // gives {3, 5, 9}, and FirstLocked relies on that order.
  ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
}

void clsDNSCache::Unindex(std::unordered_map<std::string, Ids>& index, const std::string& key, uint64_t id) {
  auto found = index.find(text::Lower(key));
  if (found == index.end()) return;
  auto& ids = found->second;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  // Empty lists are removed so that keys no longer in use don't pile up in the index.
  if (ids.empty()) index.erase(found);
}

// The indexes are cleaned first, because the keys passed to Unindex are strings inside the entry
// that erase destroys.
void clsDNSCache::Drop(std::map<uint64_t, Entry>::iterator it) {
  Unindex(m_byDomain, it->second.domain, it->first);
  Unindex(m_byIP, it->second.ip, it->first);
  m_entries.erase(it);
}

// Does nothing below the limit. At the limit it drops expired entries, then those with the lowest
// ids until less than three quarters remain: a limit of 1000 would leave at most 749.
void clsDNSCache::MakeRoom() {
  if (m_entries.size() < kMaxEntries) return;
  const auto now = Now();
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    // Taken before Drop, which invalidates `it`.
    auto next = std::next(it);
    if (it->second.expires <= now) Drop(it);
    it = next;
  }
  // Still full: the oldest quarter goes.
  while (m_entries.size() >= kMaxEntries - kMaxEntries / 4) Drop(m_entries.begin());
}

// The caller holds the mutex exclusively. Room is made before the insertion, so the new entry
// can't be evicted by its own arrival. Ids only grow, which makes the order of m_entries the order
// of age.
uint64_t clsDNSCache::Append(const clsDNSCacheItem& item) {
  MakeRoom();
  const uint64_t id = m_nNextId++;
  const auto ttl = item.m_nTTL > 0 ? std::chrono::seconds(item.m_nTTL) : kDefaultTTL;
  m_entries.emplace(id, Entry{item.m_strDomain, item.m_strIPAddress, Now() + ttl});
  Index(m_byDomain, item.m_strDomain, id);
  Index(m_byIP, item.m_strIPAddress, id);
  return id;
}

// Writes the item's value into every live entry with the same key, or appends the item.
void clsDNSCache::Record(const clsDNSCacheItem& item, Key key) {
  std::unique_lock lock(m_mutex);
  auto& index = key == Key::kIP ? m_byIP : m_byDomain;
  auto found = index.find(text::Lower(key == Key::kIP ? item.m_strIPAddress : item.m_strDomain));
  // A copy, because Drop can shrink or erase the indexed list while the loop runs.
  Ids ids;
  if (found != index.end()) ids = found->second;
  bool matched = false;
  for (uint64_t id : ids) {
    auto it = m_entries.find(id);
    if (it == m_entries.end()) continue;
    if (!Live(it->second)) {
      Drop(it);
      continue;
    }
    Entry& e = it->second;
    matched = true;
    // The entry keeps its id and expiry; only the other half of the pair changes, and it is
    // unindexed under its old value before being overwritten.
    if (key == Key::kIP) {
      Unindex(m_byDomain, e.domain, id);
      e.domain = item.m_strDomain;
      Index(m_byDomain, e.domain, id);
    } else {
      Unindex(m_byIP, e.ip, id);
      e.ip = item.m_strIPAddress;
      Index(m_byIP, e.ip, id);
    }
  }
  if (!matched) Append(item);
}

// Matching by address lets one name hold several addresses: two A records for a name become two
// entries, while AddDomainEntry would overwrite the first with the second.
void clsDNSCache::AddIPEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  if (!item || item->m_strDomain.empty() || item->m_strIPAddress.empty()) return;
  Record(*item, Key::kIP);
}

void clsDNSCache::AddDomainEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  if (!item || item->m_strDomain.empty() || item->m_strIPAddress.empty()) return;
  Record(*item, Key::kDomain);
}

void clsDNSCache::AddMXEntry(const std::shared_ptr<clsDNSCacheItem>& item) {
  if (!item) return;
  // Stored as a set of one with preference 0, replacing any set the name had.
  AddMailExchanges(item->m_strDomain, {{0, item->m_strMailExchange}}, item->m_nTTL);
}

// Adds the pair only when neither half has a live entry, so it never overwrites. One exclusive
// lock covers both check and insertion; the public queries would lock the mutex again, hence
// FirstLocked.
void clsDNSCache::AddEntry(const std::string& name, const std::string& address) {
  if (name.empty() || address.empty()) return;
  std::unique_lock lock(m_mutex);
  auto known = [&](const auto& index, const std::string& key) {
    return !FirstLocked(index, key, [](const Entry&) { return std::optional<std::string>("x"); }).empty();
  };
  if (known(m_byDomain, name) || known(m_byIP, address)) return;
  clsDNSCacheItem item;
  item.m_strDomain = name;
  item.m_strIPAddress = address;
  Append(item);
}

// A lifetime of zero or less stores nothing, and a repeated name takes the new expiry.
void clsDNSCache::AddNegative(DNSRecordType type, const std::string& name, std::chrono::seconds ttl) {
  if (name.empty() || ttl.count() <= 0) return;
  std::unique_lock lock(m_mutex);
  const auto now = Now();
  if (m_negative.size() >= kMaxNegative) {
    std::erase_if(m_negative, [&](const auto& kv) { return kv.second <= now; });
    if (m_negative.size() >= kMaxNegative) m_negative.clear();
  }
  m_negative[NegativeKey(type, name)] = now + ttl;
}

bool clsDNSCache::IsNegative(DNSRecordType type, const std::string& name) const {
  std::shared_lock lock(m_mutex);
  auto it = m_negative.find(NegativeKey(type, name));
  return it != m_negative.end() && it->second > Now();
}

// Counts expired data not yet removed, and a mail exchanger set as one.
size_t clsDNSCache::Size() const {
  std::shared_lock lock(m_mutex);
  return m_entries.size() + m_exchanges.size() + m_negative.size();
}

// Entries and indexes are emptied under one lock, so no reader sees ids without their entries. Id
// numbering and the clock offset carry on.
void clsDNSCache::Clear() {
  std::unique_lock lock(m_mutex);
  m_entries.clear();
  m_byDomain.clear();
  m_byIP.clear();
  m_exchanges.clear();
  m_negative.clear();
}
