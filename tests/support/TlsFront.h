#pragma once
// TLS in front of a plain loopback server (tls_front.py, a process of its own): each connection
// it takes with the certificate and key given is carried to the target port, every piece the
// server writes in a record of its own as it comes. A shaped server behind it (SlowLink.h) has
// its pieces reach a relay over TLS in the shape a test draws.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Patience.h"

extern char** environ;

namespace testnet {

class TlsFront {
 public:
  TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key, int targetPort) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {"/usr/bin/python3", BRISKO_SOURCE_DIR "/tests/support/tls_front.py",
                                     certificate.string(), key.string(), std::to_string(targetPort)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // It says "PORT n" once it listens.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (m_pid > 0 && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (out.starts_with("PORT ")) m_port = std::atoi(out.c_str() + 5);
  }
  ~TlsFront() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  // 0 when it does not listen.
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace testnet
