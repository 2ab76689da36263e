#pragma once
// The listening socket of one account as the status window drives it. The relay layer
// provides the implementation (installed with services::InstallServerSocketFactory).
#include <cstdint>
#include <string>

class ListeningSocket {
 public:
  virtual ~ListeningSocket() = default;

  // Settings, fixed before Listen().
  virtual void MinimumSocketsAvailable(int32_t count) = 0;
  virtual void MaximumSocketsConnected(int32_t count) = 0;
  virtual void Port(int32_t port) = 0;
  virtual void EmailAddress(const std::string& address) = 0;
  virtual void ServerURL(const std::string& host) = 0;
  virtual void ServerPort(int32_t port) = 0;
  virtual void Type(int32_t type) = 0;

  virtual void Listen() = 0;
  virtual bool IsListening() const = 0;
  virtual void StopListening() = 0;
};
