#pragma once
// The listening socket of one account: accepts mail clients on the account's local port
// (loopback only) and hands each to a clsClientSocket, at most MaximumSocketsConnected at
// a time; further clients wait in the backlog until a relay ends.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Net.h"
#include "relay/clsClientSocket.h"

class clsServerSocket {
 public:
  clsServerSocket();
  ~clsServerSocket();

  // Settings, fixed before Listen().
  void MinimumSocketsAvailable(int32_t count) { m_nMinimumSocketsAvailable = count; }
  void MaximumSocketsConnected(int32_t count) { m_nMaximumSocketsConnected = count; }
  void Port(int32_t port) { m_nPort = port; }
  void EmailAddress(const std::string& address) { m_strEmailAddress = address; }
  void ServerURL(const std::string& host) { m_strServerURL = host; }
  void ServerPort(int32_t port) { m_nServerPort = port; }
  void Type(int32_t type) { m_nType = type; }

  void Listen();
  // Accepts on a socket that already listens on the port (one handed over).
  void Listen(platform::TcpListener listening);
  bool IsListening() const;
  void StopListening();
  // Stops accepting and hands the listening socket over, still listening: the clients waiting
  // in its backlog wait on for whoever accepts on it next.
  platform::TcpListener HandOver();
  // Why the last Listen() failed (platform::NetError), 0 when it did not.
  int32_t LastErrorCode() const { return m_listener.LastErrorCode(); }
  const std::string& EmailAddress() const { return m_strEmailAddress; }
  int32_t Port() const { return m_nPort; }
  // The port listened on (the chosen one when 0 was asked for).
  int32_t ListeningPort() const;
  // Clients being served now.
  int32_t ConnectedCount() const;

  // A new client connection carrying the account's values.
  std::unique_ptr<clsClientSocket> Event_AddSocket();
  void Event_Error(int32_t code);

  struct Slots;

 private:
  void StartAccepting();
  void StopAccepting();
  void AcceptLoop(std::stop_token stop);

  std::string m_strEmailAddress;
  int32_t m_nType = 0;
  std::string m_strServerURL;
  int32_t m_nServerPort = 0;

  int32_t m_nMinimumSocketsAvailable = 0;
  int32_t m_nMaximumSocketsConnected = 10;
  int32_t m_nPort = 0;

  platform::TcpListener m_listener;
  std::shared_ptr<Slots> m_slots;
  std::jthread m_acceptThread;
};
