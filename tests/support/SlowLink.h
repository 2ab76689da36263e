#pragma once
// A link limited in speed on loopback: a proxy that hands what a server sends to its client at
// a steady rate (a throttled mobile link), and what the client sends to the server as it comes.
// Each connection it accepts is one link of its own to the target port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Net.h"

namespace testnet {

class SlowLink {
 public:
  SlowLink(int targetPort, size_t bytesPerSecond) : m_target(targetPort), m_rate(bytesPerSecond) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~SlowLink() {
    m_thread.request_stop();
    m_thread.join();
    std::lock_guard lock(m_mutex);
    for (auto& link : m_links) link.request_stop();
    m_links.clear();  // joins them
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  int Port() const { return m_listener.Port(); }
  // Bytes handed from the servers to the clients so far.
  size_t Passed() const { return m_passed.load(); }

 private:
  // The server's side is read no faster than the rate, so what it sends beyond waits in its
  // connection: the link holds no more than a slice's worth. Small slices keep it steady.
  static constexpr int kSliceMs = 10;

  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::shared_ptr<platform::TcpSocket> client = m_listener.Accept(50);
      if (!client) continue;
      std::lock_guard lock(m_mutex);
      m_links.emplace_back([this, client](std::stop_token linkStop) { Carry(linkStop, *client); });
    }
  }

  void Carry(std::stop_token stop, platform::TcpSocket& client) {
    platform::TcpSocket server;
    server.Address = "127.0.0.1";
    server.Port = m_target;
    if (!server.ConnectAndWait(10000)) return;
    using Clock = std::chrono::steady_clock;
    const double perMs = static_cast<double>(m_rate) / 1000.0;
    double allowance = 0;
    auto last = Clock::now();
    while (!stop.stop_requested() && client.LastErrorCode() == 0) {
      std::vector<platform::WaitItem> items = {{&client, true}, {&server, true}};
      platform::WaitReadable(items, kSliceMs);
      client.Poll();
      if (client.BytesAvailable() > 0 && !server.Write(client.ReadAll())) break;
      const auto now = Clock::now();
      const double ms = std::chrono::duration<double, std::milli>(now - last).count();
      last = now;
      // No more than two slices' worth is ever saved up: the rate stays steady.
      allowance = std::min(allowance + ms * perMs, 2 * kSliceMs * perMs);
      const size_t room = static_cast<size_t>(allowance);
      if (room > 0) server.Poll(room);
      if (server.BytesAvailable() > 0) {
        const std::string piece = server.Read(room);
        allowance -= static_cast<double>(piece.size());
        m_passed += piece.size();
        if (!client.Write(piece)) break;
      } else if (server.LastErrorCode() != 0) {
        break;
      }
      // Waits out the slice when the server has more than the rate lets through.
      if (room < 1 || server.HasUnreadTls()) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    client.Close();
    server.Close();
  }

  const int m_target;
  const size_t m_rate;
  platform::TcpListener m_listener;
  std::atomic<size_t> m_passed{0};
  std::mutex m_mutex;
  std::vector<std::jthread> m_links;
  std::jthread m_thread;
};

}  // namespace testnet
