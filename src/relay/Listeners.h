#pragma once
// The accounts' listeners: one clsServerSocket per enabled account, kept in four lists by the
// account's type. The wiring makes the one set of the run; the status window starts them at
// start-up (or once a network came) and stops them at quit; the settings window stops and
// starts them again when it closes, so that changed accounts take effect. GUI thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Services.h"
#include "platform/Database.h"
#include "relay/clsServerSocket.h"

class Listeners : public ListenerSet {
 public:
  void StartAllServerSockets() override;
  void StopAllServerSockets() override;
  // Each listens for its own Accounts row, given by its rowid.
  void AddPOPSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddPOPSSLSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddIMAPSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddIMAPSSLSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  size_t ServerSocketCount() const override;
  uint64_t Starts() const override { return m_nStarts; }

 private:
  using SocketList = std::vector<std::unique_ptr<clsServerSocket>>;

  void AddSocket(SocketList& list, const std::string& emailAddress, int64_t row, platform::Database& db);

  SocketList m_clsServerSocketsPOP;
  SocketList m_clsServerSocketsPOPSSL;
  SocketList m_clsServerSocketsIMAP;
  SocketList m_clsServerSocketsIMAPSSL;
  uint64_t m_nStarts = 0;
};
