#pragma once
// A dnsmasq on a free loopback port that answers PTR questions from a table and says
// "no such name" for every other reverse name. The resolver is pointed at it through
// BRISKO_DNS_SERVERS and BRISKO_DNS_PORT, and the shared answer cache is emptied.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dns/DnsServers.h"
#include "dns/clsDNSCache.h"

class LoopbackDNS {
 public:
  // (address, host name) pairs. dnsmasq answers the names of one address last-given first.
  explicit LoopbackDNS(const std::vector<std::pair<std::string, std::string>>& ptrs) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisko-ptr-dns-XXXXXX").string();
    folder_ = mkdtemp(tmpl.data());
    std::vector<std::string> args = {"--local=/in-addr.arpa/"};
    for (const auto& [address, name] : ptrs) args.push_back("--ptr-record=" + ReverseName(address) + "," + name);
    server_ = std::make_unique<dnstest::Dnsmasq>(folder_, "", args);
    setenv("BRISKO_DNS_SERVERS", "127.0.0.1,127.0.0.1,127.0.0.1", 1);
    setenv("BRISKO_DNS_PORT", std::to_string(server_->Port()).c_str(), 1);
    clsDNSCache::Shared().Clear();
  }
  ~LoopbackDNS() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    unsetenv("BRISKO_DNS_SERVERS");
    unsetenv("BRISKO_DNS_PORT");
  }
  LoopbackDNS(const LoopbackDNS&) = delete;
  LoopbackDNS& operator=(const LoopbackDNS&) = delete;

  bool Running() const { return server_->Ready(); }

 private:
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

  std::filesystem::path folder_;
  std::unique_ptr<dnstest::Dnsmasq> server_;
};
