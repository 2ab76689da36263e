#pragma once
// DNS servers on loopback for tests: dnsmasq with its own zone data (LoopbackDns also points
// the resolver at it), and a scripted server that answers each TCP query through a handler.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/Net.h"
#include "platform/Ticks.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/TempFolder.h"

extern char** environ;

namespace dnstest {

class Dnsmasq {
 public:
  // `args` are zone options; the hosts file holds `hosts` lines.
  Dnsmasq(const std::filesystem::path& folder, const std::string& hosts, std::vector<std::string> args) {
    std::filesystem::path hostsFile = folder / "dnsmasq-hosts";
    std::ofstream(hostsFile) << hosts;
    m_port = testnet::FreePort();
    std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--addn-hosts=" + hostsFile.string(),
                                     "--port=" + std::to_string(m_port), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--pid-file=", "--log-facility=" + (folder / "dnsmasq.log").string()};
    if (::geteuid() == 0) argv.push_back("--user=root");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
      if (std::filesystem::exists(path) && ::posix_spawn(&m_pid, path, nullptr, nullptr, cargv.data(), environ) == 0) break;
      m_pid = -1;
    }
    // Ready once it takes TCP connections.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (m_pid > 0 && !m_ready && std::chrono::steady_clock::now() < deadline) {
      platform::TcpSocket probe;
      probe.Address = "127.0.0.1";
      probe.Port = m_port;
      m_ready = probe.ConnectAndWait(1000);
      probe.Close();
      if (!m_ready) platform::SleepMs(50);
    }
  }
  ~Dnsmasq() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  bool Ready() const { return m_ready; }
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
  bool m_ready = false;
};

// dnsmasq with the resolver pointed at it: BRISKO_DNS_SERVERS holds `servers`, BRISKO_DNS_PORT
// its port (both stay set after it ends). `hosts` are hosts-file lines, `args` zone options;
// its files go in `folder`, or in a temporary folder of its own when none is given.
class LoopbackDns {
 public:
  LoopbackDns(const std::string& hosts, std::vector<std::string> args, const std::filesystem::path& folder = {},
              const std::string& servers = "127.0.0.1")
      : m_own(folder.empty() ? std::make_unique<TempFolder>("brisko-dns") : nullptr),
        m_server(m_own ? m_own->Path() : folder, hosts, std::move(args)) {
    ::setenv("BRISKO_DNS_SERVERS", servers.c_str(), 1);
    ::setenv("BRISKO_DNS_PORT", std::to_string(m_server.Port()).c_str(), 1);
  }
  LoopbackDns(const LoopbackDns&) = delete;
  LoopbackDns& operator=(const LoopbackDns&) = delete;

  bool Ready() const { return m_server.Ready(); }
  int Port() const { return m_server.Port(); }

  // The zone option that answers the reverse name of an IPv4 `address` with `name`.
  static std::string PtrRecord(const std::string& address, const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = address.find('.', start)) != std::string::npos; start = dot + 1)
      parts.push_back(address.substr(start, dot - start));
    parts.push_back(address.substr(start));
    std::string reverse;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) reverse += *it + ".";
    return "--ptr-record=" + reverse + "in-addr.arpa," + name;
  }

 private:
  std::unique_ptr<TempFolder> m_own;  // ends after the server
  Dnsmasq m_server;
};

// Reads one framed query (length and message); empty when none came whole before the client
// went or the server was stopped.
inline std::string ReadQuery(platform::TcpSocket& socket, const std::stop_token& stop) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
    data += socket.ReadAll();
    if (data.size() >= 2) {
      size_t length = static_cast<uint8_t>(data[0]) * 256u + static_cast<uint8_t>(data[1]);
      if (data.size() >= 2 + length) return data.substr(0, 2 + length);
    }
    if (!socket.WaitForData(50) && socket.LastErrorCode() != 0) break;
  }
  return {};
}

class ScriptedServer {
 public:
  // Gets each connection with the framed query it sent.
  using Handler = std::function<void(platform::TcpSocket&, const std::string& frame)>;

  explicit ScriptedServer(Handler handler) : m_handler(std::move(handler)) {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto socket = m_listener.Accept(50);
        if (!socket) continue;
        std::string frame = ReadQuery(*socket, stop);
        {
          std::lock_guard lock(m_mutex);
          m_frames.push_back(frame);
        }
        m_handler(*socket, frame);
        m_held.push_back(std::move(socket));  // closed when the server ends
      }
    });
  }
  ~ScriptedServer() {
    m_thread.request_stop();
    m_thread.join();
  }
  int Port() const { return m_listener.Port(); }
  std::vector<std::string> Frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
  }

 private:
  Handler m_handler;
  platform::TcpListener m_listener;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_frames;
  std::vector<std::unique_ptr<platform::TcpSocket>> m_held;
  std::jthread m_thread;
};

}  // namespace dnstest
