#pragma once
// tls_front.py as a child process: a TLS server in front of a plain loopback server on
// `targetPort`, with the certificate and key given, until it is dropped. Every piece the plain
// server writes reaches the client in a record of its own as it comes, so that a shaped server
// (SlowLink.h) has its pauses and splits reach a relay over TLS as they are.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/Patience.h"

extern char** environ;

namespace testnet {

class TlsFront {
 public:
  TlsFront(const std::string& cert, const std::string& key, int targetPort) {
    using Clock = std::chrono::steady_clock;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", BRISKO_SOURCE_DIR "/tests/support/tls_front.py", cert, key,
                                     std::to_string(targetPort)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    // The first line is the port.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = Clock::now() + testsupport::kPatience;
    while (m_pid > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    m_port = line.find('\n') == std::string::npos ? 0 : std::stoi(line);
  }
  ~TlsFront() {
    using Clock = std::chrono::steady_clock;
    if (m_stdin >= 0) ::close(m_stdin);  // it ends
    if (m_pid <= 0) return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  // 0 when it does not listen.
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace testnet
