/*
 * Looks up abuse contacts in a web directory, an abuse service and the address registries, and
 * reports contacts back to the directory. Each lookup goes through Cached, which uses the tables
 * of the LookupScope open on the current thread; without a scope every call asks anew. Scopes
 * nest, and each must end on the thread that opened it, in reverse order of opening.
 */
#include "reporting/modAbuseLookup.h"

#include <map>
#include <set>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "platform/Environment.h"
#include "platform/Http.h"
#include "platform/Text.h"
#include "reporting/clsAbuse.h"
#include "reporting/clsRIR.h"

namespace modAbuseLookup {

// Each source has its own table, so equal keys from different sources do not mix. The request
// count covers lookups started and contributions sent, not answers served from a table.
struct LookupScope::Cache {
  std::map<std::string, std::vector<std::string>> directory;
  std::map<std::string, std::vector<std::string>> abuseService;
  std::map<std::string, std::vector<std::string>> registries;
  std::set<std::string> contributions;
  int requests = 0;
  std::stop_token stop;
};

namespace {

// Per thread, so the tables need no lock, but a worker thread does not see the scope of the thread
// that started it.
thread_local LookupScope::Cache* t_cache = nullptr;

// Runs `lookup` once per key while a scope is open.
template <typename Lookup>
std::vector<std::string> Cached(std::map<std::string, std::vector<std::string>> LookupScope::Cache::*table,
                                const std::string& key, Lookup lookup) {
  // Checked before the table, so after a stop even known keys give nothing, and no empty result is
  // stored for a lookup that never ran.
  if (whois::Stopped()) return {};
  if (t_cache == nullptr) return lookup();
  auto& entries = t_cache->*table;
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  ++t_cache->requests;
  std::vector<std::string> result = lookup();
  // Empty results are stored too, so a failed lookup is not tried again within the scope.
  entries.emplace(key, result);
  return result;
}

// A form POST to the directory; the body of an HTTP 200 answer, else "". The stop of the
// thread's scope ends it.
std::string PostForm(const std::string& path, const platform::Http::Form& form) {
  const int32_t port = modGeneralSettings::Current()->Number(modGeneralSettings::kHTTPPort);
  const std::string url = "http://" + platform::env::UrlHost(DirectoryHost()) + ":" + std::to_string(port) + path;
  const platform::Http http({.maxBodyBytes = kMaxDirectoryAnswerBytes, .timeLimitSeconds = DirectoryTimeoutSeconds()},
                            t_cache != nullptr ? t_cache->stop : std::stop_token());
  platform::Http::Response response = http.PostForm(url, form);
  // Callers cannot tell a failed request from an empty answer; both arrive as "".
  return response.outcome == platform::Http::Outcome::Answered && response.status == 200 ? std::move(response.body)
                                                                                         : std::string();
}

}  // namespace

std::string DirectoryHost() { return platform::env::DirectoryHost().value_or(kDefaultDirectoryHost); }

int DirectoryTimeoutSeconds() {
  return platform::env::DirectoryTimeoutSeconds().value_or(kDefaultDirectoryTimeoutSeconds);
}

std::string SupportAddress() { return platform::env::SupportAddress().value_or(kDefaultSupportAddress); }

// m_stop is set from a copy, because the body then moves the token into the cache. A nested scope
// starts with empty tables.
LookupScope::LookupScope(std::stop_token stop) : m_previous(t_cache), m_cache(new Cache), m_stop(stop) {
  m_cache->stop = std::move(stop);
  t_cache = m_cache;
}
LookupScope::~LookupScope() {
  // The outer scope is put back before the delete, so t_cache does not point at freed memory.
  t_cache = m_previous;
  delete m_cache;
}
int LookupScope::Requests() const { return m_cache->requests; }

std::vector<std::string> ParseDirectoryAnswer(const std::string& answer) {
  std::vector<std::string> addresses;
  if (text::Contains(answer, "not found")) return addresses;
  const auto fields = text::Split(answer, ",");
  for (size_t i = 1; i < fields.size(); ++i) addresses.push_back(text::Trim(fields[i]));
  return addresses;
}

std::vector<std::string> LookupAbuseAtTRELK(const std::string& domain) {
  if (domain.empty()) return {};
  const std::string trimmed = text::Trim(domain);
  // Lower case serves the key alone, so "Example.COM" and "example.com" share one entry while the
  // request keeps the caller's spelling.
  return Cached(&LookupScope::Cache::directory, text::Lower(trimmed),
                [&] { return ParseDirectoryAnswer(PostForm(kQueryPath, {{"domain", trimmed}})); });
}

void SaveAbuseAddressesToTRELK(const std::string& domain, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  platform::Http::Form form = {{"domain", text::Trim(domain)}};
  std::string key = text::Lower(form[0].second);
  for (size_t i = 0; i < addresses.size(); ++i) {
    form.emplace_back("add" + std::to_string(i), addresses[i]);
    // The addresses enter the key in order, so the same set in another order counts as a new
    // contribution.
    key += "\n" + addresses[i];
  }
  if (whois::Stopped()) return;
  if (t_cache != nullptr) {
    // Recorded before the POST, so a contribution that fails is not repeated within the scope.
    if (!t_cache->contributions.insert(key).second) return;
    ++t_cache->requests;
  }
  PostForm(kContributionPath, form);
}

std::vector<std::string> LookupAbuseAtAbuseNET(const std::string& domain) {
  if (domain.empty()) return {};
  // The key is the domain as given; another spelling of it asks again.
  return Cached(&LookupScope::Cache::abuseService, domain, [&] {
    clsAbuse abuse;
    abuse.Lookup(domain);
    std::vector<std::string> addresses;
    for (const auto& address : abuse.EmailAddresses()) {
      if (!text::Contains(address, "postmaster@")) addresses.push_back(address);
    }
    return addresses;
  });
}

std::vector<std::string> LookupAbuseAtRIR(const std::string& ipAddress) {
  if (ipAddress.empty()) return {};
  return Cached(&LookupScope::Cache::registries, ipAddress, [&] {
    // A fresh object for each lookup, so no referral state carries over from another address.
    clsRIR rir;
    rir.IPAddress(ipAddress);
    return rir.Lookup() ? rir.Answers() : std::vector<std::string>{};
  });
}

ChainResult RunChainWithIP(const std::string& domain, const std::string& ipAddress) {
  // The address is captured by reference, so the lambda is valid only while this call runs.
  return RunChain(domain, [&] { return ipAddress; });
}

}  // namespace modAbuseLookup
