#pragma once
// Where the SMTP password lives: a secret store keyed by server and user. The program
// installs the desktop's store; until then, and whenever the installed store cannot take
// a secret, it is kept in memory for this run only (a log line says so, never the secret).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace modSecretStore {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of the key; nullopt when there is none or the store cannot be read.
  virtual std::optional<std::string> Read(const std::string& key) = 0;
  // False when the store could not take it.
  virtual bool Write(const std::string& key, const std::string& secret) = 0;
  virtual bool Remove(const std::string& key) = 0;
};

// Secrets in this process's memory; also the stand-in for tests.
class MemoryStore : public SecretStore {
 public:
  std::optional<std::string> Read(const std::string& key) override;
  bool Write(const std::string& key, const std::string& secret) override;
  bool Remove(const std::string& key) override;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_secrets;
};

// Installs the store in use; null goes back to memory only.
void Install(std::shared_ptr<SecretStore> store);

// The key of an SMTP login.
std::string SMTPKey(const std::string& server, const std::string& userName);

// Keeps the password of that login: in the installed store, else in memory for the run.
// An empty password removes it. True when the installed store took it (not memory).
bool StoreSMTPPassword(const std::string& server, const std::string& userName, const std::string& password);
// The password of that login ("" when none is kept).
std::string SMTPPassword(const std::string& server, const std::string& userName);

// Forgets what was kept in memory for the run (tests).
void ForgetSessionSecrets();

}  // namespace modSecretStore
