#pragma once
// The loopback peers of abuse_peers.py (whois servers, the abuse directory over HTTP, an
// SMTP server) as one child process, and the test world around them: private folders, the
// settings that point Brisko at the peers, dnsmasq for the Received chains.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "support/DnsServers.h"
#include "support/Patience.h"
#include "platform/Text.h"
#include "reporting/modSMTPSettings.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

extern char** environ;

namespace abusetest {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Environment variables of the whois servers, by peer name.
inline const std::map<std::string, std::string>& WhoisVariables() {
  static const std::map<std::string, std::string> names = {
      {"ARIN", "BRISKO_WHOIS_ARIN"},     {"RIPE", "BRISKO_WHOIS_RIPE"},       {"APNIC", "BRISKO_WHOIS_APNIC"},
      {"JPNIC", "BRISKO_WHOIS_JPNIC"},   {"BRAZIL", "BRISKO_WHOIS_BRAZIL"},   {"AUSTRALIA", "BRISKO_WHOIS_AUSTRALIA"},
      {"LACNIC", "BRISKO_WHOIS_LACNIC"}, {"KRNIC", "BRISKO_WHOIS_KRNIC"},     {"AFRINIC", "BRISKO_WHOIS_AFRINIC"},
      {"NIDA", "BRISKO_WHOIS_NIDA"},     {"ABUSE", "BRISKO_ABUSE_WHOIS"},
  };
  return names;
}

class AbusePeers {
 public:
  // `config` is the JSON text described in abuse_peers.py.
  AbusePeers(const std::filesystem::path& folder, const std::string& config) : m_folder(folder) {
    std::filesystem::create_directories(m_folder);
    std::ofstream(m_folder / "config.json") << config;
    std::vector<std::string> args = {"/usr/bin/python3", BRISKO_SOURCE_DIR "/tests/support/abuse_peers.py",
                                     (m_folder / "config.json").string(), m_folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (m_pid > 0 && !std::filesystem::exists(m_folder / "ports") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream ports(ReadFile(m_folder / "ports"));
    std::string name, host;
    int port = 0;
    while (ports >> name >> host >> port) m_endpoints[name] = {host, port};
    PointBriskoHere();
  }
  ~AbusePeers() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    for (const auto& [name, variable] : WhoisVariables()) ::unsetenv(variable.c_str());
  }
  AbusePeers(const AbusePeers&) = delete;
  AbusePeers& operator=(const AbusePeers&) = delete;

  bool Ready() const { return m_endpoints.count("smtp") > 0 && m_endpoints.count("http") > 0; }
  int SmtpPort() const { return m_endpoints.at("smtp").second; }

  // Every whois server of the config, the directory (through the HTTPport setting) and
  // unknown registries at a closed port.
  void PointBriskoHere() const {
    for (const auto& [name, variable] : WhoisVariables()) {
      auto it = m_endpoints.find(name);
      const std::string value = it != m_endpoints.end() ? it->second.first + ":" + std::to_string(it->second.second)
                                                       : std::string("127.0.0.1:1");
      ::setenv(variable.c_str(), value.c_str(), 1);
    }
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY");
    ::setenv("BRISKO_DIRECTORY_HOST", "127.0.0.1", 1);
    ::setenv("BRISKO_SUPPORT_ADDRESS", "support@maker.test", 1);
    if (auto it = m_endpoints.find("http"); it != m_endpoints.end()) {
      const int port = it->second.second;
      rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, port); });
    }
  }

  // The log lines that begin with `kind` ("whois", "http", "smtp"), fields split at tabs.
  std::vector<std::vector<std::string>> Log(const std::string& kind) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(ReadFile(m_folder / "log"));
    std::string line;
    while (std::getline(in, line)) {
      auto fields = text::Split(line, "\t");
      if (!fields.empty() && fields[0] == kind) out.push_back(fields);
    }
    return out;
  }
  // The whois queries as "NAME QUERY", in order.
  std::vector<std::string> WhoisQueries() const {
    std::vector<std::string> out;
    for (const auto& f : Log("whois")) out.push_back(f[1] + " " + (f.size() > 2 ? f[2] : ""));
    return out;
  }
  // HTTP requests as "PATH FIELD=VALUE ...", in order.
  std::vector<std::string> HttpRequests() const {
    std::vector<std::string> out;
    for (const auto& f : Log("http")) {
      std::string s = f[1];
      for (size_t i = 2; i < f.size(); ++i) s += " " + f[i];
      out.push_back(s);
    }
    return out;
  }
  // The stored message number n (from 1), dots un-stuffed.
  std::string Message(int n) const { return ReadFile(m_folder / ("smtp-" + std::to_string(n) + ".eml")); }
  void ClearLog() const { std::filesystem::remove(m_folder / "log"); }

 private:
  std::filesystem::path m_folder;
  pid_t m_pid = -1;
  std::map<std::string, std::pair<std::string, int>> m_endpoints;
};

// dnsmasq for the Received chains and the advertised sites; every other name is missing.
class LoopbackDns : public dnstest::LoopbackDns {
 public:
  explicit LoopbackDns(const std::filesystem::path& folder)
      : dnstest::LoopbackDns("198.51.100.7 mail.sender-isp.net\n"
                             "198.51.100.20 relay.isp.net\n"
                             "203.0.113.80 www.spamsite.com\n"
                             "203.0.113.81 www.othersite.com\n",
                             {"--local=/#/"}, folder) {}
};

// One Received hop from `ip` (name `from`) into the user's server.
inline std::string Hop(const std::string& from, const std::string& ip, const std::string& by = "mx.home.test") {
  return "Received: from " + from + " (" + from + " [" + ip + "])\r\n\tby " + by + " (Postfix) with ESMTP id Q1; " +
         "Mon, 1 Jun 2026 10:00:00 +0000\r\n";
}

inline std::string Spam(const std::string& hop, const std::string& subject, const std::string& body) {
  return hop + "From: Seller <seller@spam-sender.test>\r\nTo: Me <me@home.test>\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@spam-sender.test>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n" + body;
}

// A collected spam; returns its message number.
inline int64_t Collect(const std::string& raw, const std::string& subject, int excludedCountry = 0) {
  auto db = modDatabase::OpenBriskoDatabase();
  db->Execute(
      "INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent, "
      "excludedcountry) VALUES (0, ?, 'seller@spam-sender.test', ?, ?, ?)",
      {subject, subject, raw, excludedCountry});
  return db->LastRowID();
}

// The abuse reports' SMTP server on loopback, as the Report pane saves it.
inline void SetSmtpServer(int port, const std::string& abuseMessage = "Please stop this spam.") {
  auto settings = modSMTPSettings::Load();
  settings.name = "127.0.0.1";
  settings.userName = settings.password = "";
  settings.port = std::to_string(port);
  settings.useSSL = settings.useLogin = false;
  settings.abuseMessage = abuseMessage;
  settings.emailAddress = "me@home.test";
  modSMTPSettings::Save(settings);
}

inline void SetReporting(bool excludedCountries, bool spamvertizedURLs) {
  auto settings = modSMTPSettings::Load();
  settings.reportExcludedCountries = excludedCountries;
  settings.reportSpamvertizedURLs = spamvertizedURLs;
  modSMTPSettings::Save(settings);
}

}  // namespace abusetest
