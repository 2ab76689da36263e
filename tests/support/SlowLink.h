#pragma once
// A link limited in speed on loopback: a proxy that hands what a server sends to its client at
// a steady rate (a throttled mobile link), and what the client sends to the server as it comes.
// Each connection it accepts is one link of its own to the target port. And a server whose
// answers come in the shape a test draws: each piece at its own time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

 private:
  // The server's side is read no faster than the rate, so what it sends beyond waits in its
  // connection. What the rate allows follows the clock, not the waits: a wait that overruns on a
  // busy machine is made up after it. No more than a quarter second's worth is saved up, so that
  // a server that was idle gets no larger burst, and the link wakes for the server no more often
  // than a slice's worth is allowed.
  static constexpr double kSavedUpSeconds = 0.25;
  static constexpr double kSliceSeconds = 0.01;
  // The longest wait, so that a stop is seen.
  static constexpr int kWaitMs = 50;

  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::shared_ptr<platform::TcpSocket> client = m_listener.Accept(kWaitMs);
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
    const double rate = static_cast<double>(m_rate);
    const double slice = std::max(1.0, rate * kSliceSeconds);
    const double most = std::max(slice, rate * kSavedUpSeconds);
    double allowance = 0;  // bytes the rate lets through now
    auto last = Clock::now();
    const auto accrue = [&] {
      const auto now = Clock::now();
      allowance = std::min(allowance + std::chrono::duration<double>(now - last).count() * rate, most);
      last = now;
    };
    while (!stop.stop_requested() && client.LastErrorCode() == 0) {
      // What the client sends goes up at once; the server is waited for only once a slice's worth
      // may pass, until then the client alone.
      std::vector<platform::WaitItem> items = {{&client, true}};
      int waitMs = kWaitMs;
      if (allowance >= slice) items.push_back({&server, true});
      else waitMs = std::clamp(static_cast<int>(std::ceil((slice - allowance) / rate * 1000)), 1, kWaitMs);
      platform::WaitReadable(items, waitMs);
      client.Poll();
      if (client.BytesAvailable() > 0 && !server.Write(client.ReadAll())) break;
      accrue();
      const size_t room = static_cast<size_t>(allowance);
      if (room < 1) continue;
      server.Poll(room);
      if (server.BytesAvailable() > 0) {
        const std::string piece = server.Read(room);
        allowance -= static_cast<double>(piece.size());
        if (!client.Write(piece)) break;
      } else if (server.LastErrorCode() != 0) {
        break;
      }
    }
    client.Close();
    server.Close();
  }

  const int m_target;
  const size_t m_rate;
  platform::TcpListener m_listener;
  std::mutex m_mutex;
  std::vector<std::jthread> m_links;
  std::jthread m_thread;
};

// Serves one connection at a time: greets, then answers each command line (without its CR LF)
// with the pieces its handler gives back, each written at its time after the command came (on
// the clock, so that a late write does not put off the next), whatever the client does meanwhile.
class ShapedServer {
 public:
  struct Timed {
    std::chrono::milliseconds at;
    std::string bytes;
  };
  using Handler = std::function<std::vector<Timed>(const std::string& line)>;

  ShapedServer(std::string greeting, Handler handler) : m_greeting(std::move(greeting)), m_handler(std::move(handler)) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ShapedServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  ShapedServer(const ShapedServer&) = delete;
  ShapedServer& operator=(const ShapedServer&) = delete;
  int Port() const { return m_listener.Port(); }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_ptr<platform::TcpSocket> s = m_listener.Accept(50);
      if (!s) continue;
      s->Write(m_greeting);
      std::string pending;
      while (!stop.stop_requested() && s->LastErrorCode() == 0) {
        if (s->WaitForData(20)) pending += s->ReadAll();
        for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 2);
          const auto came = std::chrono::steady_clock::now();
          for (const Timed& piece : m_handler(line)) {
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < came + piece.at)
              std::this_thread::sleep_until(std::min(came + piece.at, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            if (stop.stop_requested() || !s->Write(piece.bytes)) break;
          }
        }
      }
    }
  }

  const std::string m_greeting;
  Handler m_handler;
  platform::TcpListener m_listener;
  std::jthread m_thread;
};

}  // namespace testnet
