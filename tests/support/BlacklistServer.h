/*
 * Runs a Python HTTP peer for blacklist downloads and talks to it through files in one folder: the
 * served bytes go in, the port number and the request log come out. The constructor returns once
 * the port file appears or patience runs out, so a test checks Ready() before PointAt(), which
 * would otherwise build an address with port 0. The environment is process-wide, so two instances
 * alive at once would overwrite each other's settings.
 */
#pragma once
// blacklist_server.py as a child process on a free loopback port, with the environment
// pointing the shared-blacklist download at one of its paths.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Patience.h"

extern char** environ;

namespace countriestest {

class BlacklistServer {
 public:
  explicit BlacklistServer(const std::filesystem::path& folder) : m_folder(folder) {
    std::filesystem::create_directories(m_folder);
    // Puts an empty list in place before the child starts; a test replaces it through Serve().
    Serve("");
    std::vector<std::string> args = {"/usr/bin/python3", BRISKO_SOURCE_DIR "/tests/support/blacklist_server.py",
                                     m_folder.string()};
    // These pointers borrow the strings in args, which must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // With -1 the wait below is skipped and the destructor signals nothing; kill() on -1 would
    // reach every process it may signal.
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (m_pid > 0 && !std::filesystem::exists(m_folder / "port") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the file is missing, the read fails and m_port stays 0, so Ready() is false.
    std::ifstream in(m_folder / "port");
    in >> m_port;
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
  }
  ~BlacklistServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    for (const char* name : {"BRISKO_BLACKLIST_HOST", "BRISKO_BLACKLIST_PATH", "BRISKO_BLACKLIST_TIMEOUT"}) {
      ::unsetenv(name);
    }
  }
  BlacklistServer(const BlacklistServer&) = delete;
  BlacklistServer& operator=(const BlacklistServer&) = delete;

  int Port() const { return m_port; }
  bool Ready() const { return m_port > 0; }
  // The bytes that /blacklist/blacklist.txt answers with.
  void Serve(const std::string& bytes) const { std::ofstream(m_folder / "blacklist.txt", std::ios::binary) << bytes; }
  // Points the download at a path of this server ("blacklist", "missing", "stall", ...).
  void PointAt(const std::string& kind, int silenceSeconds = 60) const {
    ::setenv("BRISKO_BLACKLIST_HOST", ("127.0.0.1:" + std::to_string(m_port)).c_str(), 1);
    ::setenv("BRISKO_BLACKLIST_PATH", ("/" + kind + "/blacklist.txt").c_str(), 1);
    ::setenv("BRISKO_BLACKLIST_TIMEOUT", std::to_string(silenceSeconds).c_str(), 1);
  }
  // The paths asked for, in order.
  std::vector<std::string> Requests() const {
    std::ifstream in(m_folder / "log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path m_folder;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace countriestest
