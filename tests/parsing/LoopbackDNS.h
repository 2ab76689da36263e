#pragma once
// A dnsmasq on a free loopback port that answers PTR questions from a table and says
// "no such name" for every other reverse name. The resolver is pointed at it through
// BRISKO_DNS_SERVERS and BRISKO_DNS_PORT, and the shared answer cache is emptied.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dns/clsDNSCache.h"

extern char** environ;

class LoopbackDNS {
 public:
  // (address, host name) pairs. dnsmasq answers the names of one address last-given first.
  explicit LoopbackDNS(const std::vector<std::pair<std::string, std::string>>& ptrs) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) Start(ptrs);
    setenv("BRISKO_DNS_SERVERS", "127.0.0.1,127.0.0.1,127.0.0.1", 1);
    setenv("BRISKO_DNS_PORT", std::to_string(port_).c_str(), 1);
    clsDNSCache::Shared().Clear();
  }
  ~LoopbackDNS() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("BRISKO_DNS_SERVERS");
    unsetenv("BRISKO_DNS_PORT");
  }
  LoopbackDNS(const LoopbackDNS&) = delete;
  LoopbackDNS& operator=(const LoopbackDNS&) = delete;

  bool Running() const { return pid_ > 0; }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  static bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  static std::string ReverseName(const std::string& address) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = address.find('.', start)) != std::string::npos; start = dot + 1)
      parts.push_back(address.substr(start, dot - start));
    parts.push_back(address.substr(start));
    std::string name;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) name += *it + ".";
    return name + "in-addr.arpa";
  }

  void Start(const std::vector<std::pair<std::string, std::string>>& ptrs) {
    port_ = FreePort();
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--local=/in-addr.arpa/",
                                     "--log-facility=/dev/null",
                                     "--pid-file=" + (std::filesystem::temp_directory_path() /
                                                      ("brisko-dnsmasq-" + std::to_string(getpid()) + ".pid"))
                                                         .string()};
    if (geteuid() == 0) args.push_back("--user=root");
    for (const auto& [address, name] : ptrs) args.push_back("--ptr-record=" + ReverseName(address) + "," + name);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* program = access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq";
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return;
    for (int i = 0; i < 100; ++i) {
      if (Accepts(port_)) {
        pid_ = pid;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;  // could not bind: try another port
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};
