#pragma once
// One mail-client connection of an account: starts the relay thread for the account's type.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Net.h"

// What a relay needs to know of its account.
struct AccountValues {
  std::string emailAddress;
  int32_t type = 0;  // a modAccounts::AccountType, as stored
  std::string serverURL;
  int32_t serverPort = 0;
};

// Held by a relay for as long as it serves its client; frees the listener's slot when
// dropped.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
};

class clsClientSocket {
 public:
  void EmailAddress(const std::string& value) { m_account.emailAddress = value; }
  void Type(int32_t value) { m_account.type = value; }
  void ServerURL(const std::string& value) { m_account.serverURL = value; }
  void ServerPort(int32_t value) { m_account.serverPort = value; }
  const AccountValues& Account() const { return m_account; }

  // A mail client has connected.
  void Event_Connected(std::unique_ptr<platform::TcpSocket> client, std::unique_ptr<ConnectionSlot> slot);

 private:
  AccountValues m_account;
};

// Starts the relay of one client connection on a thread of its own.
void StartRelayThread(std::unique_ptr<platform::TcpSocket> client, AccountValues account,
                      std::unique_ptr<ConnectionSlot> slot);
// Asks every relay thread to stop and joins them; no relay starts afterwards. The program
// calls it when its event loop has ended, before the objects the relays use are destroyed.
void StopAllRelayThreads();
