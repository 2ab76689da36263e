#pragma once
// The accounts' listeners: one clsServerSocket per enabled account, kept in four lists by the
// account's type. The wiring's run holds the one set of the run: it starts them at start-up
// (or once a network came) and stops them at quit, and stops and starts them again when the
// settings window closes, so that changed accounts take effect. GUI thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Database.h"
#include "relay/clsServerSocket.h"

class Listeners {
 public:
  // One listener per enabled account, as the accounts are stored now.
  void StartAllServerSockets();
  // Every listener stops; connections already accepted go on to their end.
  void StopAllServerSockets();
  // Each listens for its own Accounts row, given by its rowid.
  void AddPOPSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddPOPSSLSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddIMAPSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  void AddIMAPSSLSocket(const std::string& emailAddress, int64_t row, platform::Database& db);
  // Running listeners of all four lists.
  size_t ServerSocketCount() const;

 private:
  using SocketList = std::vector<std::unique_ptr<clsServerSocket>>;

  void AddSocket(SocketList& list, const std::string& emailAddress, int64_t row, platform::Database& db);

  SocketList m_clsServerSocketsPOP;
  SocketList m_clsServerSocketsPOPSSL;
  SocketList m_clsServerSocketsIMAP;
  SocketList m_clsServerSocketsIMAPSSL;
};
