#include "reporting/modAbuseLookup.h"

#include <curl/curl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "core/modDatabase.h"
#include "platform/Text.h"
#include "reporting/clsAbuse.h"
#include "reporting/clsRIR.h"

namespace modAbuseLookup {

struct LookupScope::Cache {
  std::map<std::string, std::vector<std::string>> directory;
  std::map<std::string, std::vector<std::string>> abuseService;
  std::map<std::string, std::vector<std::string>> registries;
  std::set<std::string> contributions;
  int requests = 0;
};

namespace {

thread_local LookupScope::Cache* t_cache = nullptr;

std::string Environment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Runs `lookup` once per key while a scope is open.
template <typename Lookup>
std::vector<std::string> Cached(std::map<std::string, std::vector<std::string>> LookupScope::Cache::*table,
                                const std::string& key, Lookup lookup) {
  if (whois::Stopped()) return {};
  if (t_cache == nullptr) return lookup();
  auto& entries = t_cache->*table;
  if (auto it = entries.find(key); it != entries.end()) return it->second;
  ++t_cache->requests;
  std::vector<std::string> result = lookup();
  entries.emplace(key, result);
  return result;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Returning less than given ends the transfer with an error.
  if (body->size() + bytes > kMaxDirectoryAnswerBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

// Ends a transfer once the thread's stop is requested.
int StopTransfer(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return whois::Stopped() ? 1 : 0; }

// A form POST to the directory; the body of an HTTP 200 answer, else "".
std::string PostForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  std::string fields;
  for (const auto& [name, value] : form) {
    char* encoded = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    if (encoded == nullptr) continue;
    if (!fields.empty()) fields += '&';
    fields += name + "=" + encoded;
    curl_free(encoded);
  }
  const std::string url =
      "http://" + DirectoryHost() + ":" + std::to_string(modDatabase::HTTPPort()) + path;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(DirectoryTimeoutSeconds()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopTransfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  long status = 0;
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return code == CURLE_OK && status == 200 ? body : std::string();
}

}  // namespace

std::string DirectoryHost() { return Environment("BRISKO_DIRECTORY_HOST", kDefaultDirectoryHost); }

int DirectoryTimeoutSeconds() {
  const int64_t seconds = text::IntVal(Environment("BRISKO_DIRECTORY_TIMEOUT", ""));
  return seconds > 0 && seconds <= 3600 ? static_cast<int>(seconds) : kDefaultDirectoryTimeoutSeconds;
}

std::string SupportAddress() { return Environment("BRISKO_SUPPORT_ADDRESS", kDefaultSupportAddress); }

LookupScope::LookupScope(std::stop_token stop) : m_previous(t_cache), m_cache(new Cache), m_stop(std::move(stop)) {
  t_cache = m_cache;
}
LookupScope::~LookupScope() {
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
  return Cached(&LookupScope::Cache::directory, text::Lower(trimmed),
                [&] { return ParseDirectoryAnswer(PostForm(kQueryPath, {{"domain", trimmed}})); });
}

void SaveAbuseAddressesToTRELK(const std::string& domain, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::vector<std::pair<std::string, std::string>> form = {{"domain", text::Trim(domain)}};
  std::string key = text::Lower(form[0].second);
  for (size_t i = 0; i < addresses.size(); ++i) {
    form.emplace_back("add" + std::to_string(i), addresses[i]);
    key += "\n" + addresses[i];
  }
  if (whois::Stopped()) return;
  if (t_cache != nullptr) {
    if (!t_cache->contributions.insert(key).second) return;
    ++t_cache->requests;
  }
  PostForm(kContributionPath, form);
}

std::vector<std::string> LookupAbuseAtAbuseNET(const std::string& domain) {
  if (domain.empty()) return {};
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
    clsRIR rir;
    rir.IPAddress(ipAddress);
    return rir.Lookup() ? rir.Answers() : std::vector<std::string>{};
  });
}

ChainResult RunChainWithIP(const std::string& domain, const std::string& ipAddress) {
  return RunChain(domain, [&] { return ipAddress; });
}

}  // namespace modAbuseLookup
