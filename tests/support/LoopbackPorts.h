#pragma once
// Ports on loopback for tests: one that is free right now, whether something answers on one,
// a connected pair of sockets, and reading a peer's reply up to a mark.
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include "platform/Net.h"
#include "support/Patience.h"

namespace testnet {

// A client socket and the server's end of it on loopback.
struct Link {
  platform::TcpListener listener;
  platform::TcpSocket client;
  std::unique_ptr<platform::TcpSocket> server;
  Link() {
    listener.Listen(0);
    client.Address = "127.0.0.1";
    client.Port = listener.Port();
    client.ConnectAndWait(testsupport::kPatienceMs);
    server = listener.Accept(testsupport::kPatienceMs);
  }
};

// A port free now, for a program to listen on later: drawn below the kernel's range for ports
// it picks itself (`ip_local_port_range`), so that no listener on port 0 and no outgoing
// connection of the other tests running meanwhile can take it before the program does.
inline int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  thread_local std::mt19937 random(std::random_device{}());
  if (low > 11000) {
    std::uniform_int_distribution<int> draw(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      platform::TcpListener probe;
      if (probe.Listen(draw(random))) return probe.Port();
    }
  }
  platform::TcpListener probe;
  probe.Listen(0);
  return probe.Port();
}

// Connects `socket` to the port. A closed port refuses at once, so the long wait is spent only
// while a listener's queue is full.
inline bool ConnectTo(platform::TcpSocket& socket, int port, const std::string& host = "127.0.0.1") {
  socket.Address = host;
  socket.Port = port;
  return socket.ConnectAndWait(testsupport::kPatienceMs);
}
inline bool CanConnect(int port, const std::string& host = "127.0.0.1") {
  platform::TcpSocket socket;
  return ConnectTo(socket, port, host);
}

// The answer up to and including `mark` (all that came when the connection ended or the patience
// ran out without it); what came after it stays in `pending`. Reads without the event loop of
// this thread.
inline std::string Until(platform::TcpSocket& s, std::string& pending, const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  size_t at;
  while ((at = pending.find(mark)) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (s.WaitForData(100)) {
      pending += s.ReadAll();
    } else if (s.LastErrorCode() != 0) {
      break;
    }
  }
  if (at == std::string::npos) return std::exchange(pending, {});
  std::string out = pending.substr(0, at + mark.size());
  pending.erase(0, at + mark.size());
  return out;
}

}  // namespace testnet

namespace testnet {

// The bytes queued in the kernel, either way, on the established loopback connections to the
// listening ports `serverPort` and `relayPort` (both ends of each): bytes that left one peer
// and are in none of these queues nor with the other peer are in the relay's hands.
inline size_t QueuedOnLoopback(int serverPort, int relayPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  size_t queued = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established connections only
    const auto port = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    const size_t colon = queues.find(':');
    const size_t tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const size_t rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    const int l = port(local), r = port(remote);
    if (l == serverPort || r == serverPort || l == relayPort || r == relayPort) queued += tx + rx;
  }
  return queued;
}

}  // namespace testnet
