/*
 * Keeps SMTP passwords in two places: the installed store and a process-wide MemoryStore behind
 * Session(). Storing tries the installed store first and falls back to the session. Reading asks
 * the session first, so a password the store refused wins over an older one it may still hold.
 * Each MemoryStore method locks the mutex for its whole body.
 */
#include "core/modSecretStore.h"

#include "core/SharedValue.h"
#include "core/modLog.h"

namespace modSecretStore {
namespace {

// The desktop's store is installed by the wiring while a worker may be asking for a password.
core::SharedValue<SecretStore> g_installed;

MemoryStore& Session() {
  static MemoryStore session;
  return session;
}

}  // namespace

std::optional<std::string> MemoryStore::Read(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto it = m_secrets.find(key);
  if (it == m_secrets.end()) return std::nullopt;
  return it->second;
}

bool MemoryStore::Write(const std::string& key, const std::string& secret) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_secrets[key] = secret;
  return true;
}

bool MemoryStore::Remove(const std::string& key) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_secrets.erase(key);
  return true;
}

void MemoryStore::Clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_secrets.clear();
}

size_t MemoryStore::Count() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_secrets.size();
}

void Install(std::shared_ptr<SecretStore> store) { g_installed.store(std::move(store)); }

// User "ann" on server "host" gives "smtp:ann@host". Secrets are found again by this exact text,
// so a changed form would no longer match those already stored.
std::string SMTPKey(const std::string& server, const std::string& userName) {
  return "smtp:" + userName + "@" + server;
}

bool StoreSMTPPassword(const std::string& server, const std::string& userName, const std::string& password) {
  const std::string key = SMTPKey(server, userName);
  const auto store = g_installed.load();
  if (password.empty()) {
    // The session copy goes in either case; the result speaks for the installed store alone and is
    // false when none is installed.
    Session().Remove(key);
    return store && store->Remove(key);
  }
  if (store && store->Write(key, password)) {
    // SMTPPassword reads the session first: an older copy left there would hide the password just
    // stored.
    Session().Remove(key);
    return true;
  }
  Session().Write(key, password);
  modLog::Log("SMTP password for " + key + " kept for this session only: no secret store took it");
  return false;
}

std::string SMTPPassword(const std::string& server, const std::string& userName) {
  const std::string key = SMTPKey(server, userName);
  if (auto kept = Session().Read(key)) return *kept;
  if (const auto store = g_installed.load()) {
    if (auto stored = store->Read(key)) return *stored;
  }
  return {};
}

void ForgetSessionSecrets() { Session().Clear(); }

}  // namespace modSecretStore
