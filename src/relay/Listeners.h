#pragma once
// The accounts' listeners: one clsServerSocket per enabled account, kept in four lists by the
// account's type. The wiring's run holds the one set of the run: it starts them at start-up
// (or once a network came) and stops them at quit, and starts them again when the settings
// window closes or the data folder was replaced, so that changed accounts take effect. GUI
// thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Database.h"
#include "relay/clsServerSocket.h"

class Listeners {
 public:
  // One listener per enabled account, as the accounts are stored now. Listeners already running
  // give way to them; a port listened on before and after keeps its socket, so that no client
  // connecting meanwhile is turned away.
  void StartAllServerSockets();
  // Every listener stops; connections already accepted go on to their end.
  void StopAllServerSockets();
  // A listener whose port was in use by another program (another copy of Brisko ending, handing
  // over) listens as soon as the port is free: each call tries it again. A port that another
  // account of this run listens on is said in the error window at once, as before. One still waiting after a minute is
  // said in the error window, once, and tried on every ten seconds.
  void ListenWhereFree();
  // Running listeners of all four lists.
  size_t ServerSocketCount() const;

 private:
  using SocketList = std::vector<std::unique_ptr<clsServerSocket>>;
  // Listening sockets handed over, by port; those left close as the map goes.
  using Listening = std::map<int32_t, platform::TcpListener>;
  struct Waiting {
    std::unique_ptr<clsServerSocket> socket;
    SocketList* list;  // where it goes once it listens
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point next;  // the next try
    bool said = false;
  };

  // The list of an account type's listeners; null for a type that has none.
  SocketList* ListOf(int64_t type);
  // The four lists, of a Listeners or of a const one.
  template <typename Self>
  static auto Lists(Self& self) {
    return std::array{&self.m_clsServerSocketsIMAP, &self.m_clsServerSocketsIMAPSSL, &self.m_clsServerSocketsPOP,
                      &self.m_clsServerSocketsPOPSSL};
  }
  // Listens for its own Accounts row, given by its rowid, on the socket kept for its port when
  // there is one.
  void AddSocket(SocketList& list, const std::string& emailAddress, int64_t row, platform::Database& db,
                 Listening& kept);
  // Every listener stops accepting and its listening socket is handed over; none is left,
  // nor any waiting for its port.
  Listening TakeAll();
  // Whether one of this run's listeners listens on the port (two accounts given one port).
  bool HeldHere(int32_t port) const;

  SocketList m_clsServerSocketsPOP;
  SocketList m_clsServerSocketsPOPSSL;
  SocketList m_clsServerSocketsIMAP;
  SocketList m_clsServerSocketsIMAPSSL;
  std::vector<Waiting> m_waiting;
};
