#pragma once
// The desktop's secret store (Secret Service on the session bus) through QtKeychain, under
// the service name "Brisko". Each call waits for its answer, at most ten seconds.
#include "core/modSecretStore.h"

namespace ui {

class KeychainSecretStore : public modSecretStore::SecretStore {
 public:
  std::optional<std::string> Read(const std::string& key) override;
  bool Write(const std::string& key, const std::string& secret) override;
  bool Remove(const std::string& key) override;
};

}  // namespace ui
