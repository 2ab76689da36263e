#pragma once
// The program's settings from the environment, each read here and nowhere else: the BRISKO_...
// overrides docs/environment.md lists and the system's own variables (HOME, the XDG folders, the
// session bus). An unset or empty variable gives nullopt; so does a value that cannot be
// read, which is logged once, and the caller's default holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

// A host and, when one is written, its port.
struct HostPort {
  std::string host;
  int port = 0;  // 0: none written
};

// The one reading of a host with or without a port: "host", "host:port", an IPv6 address
// alone ("::1": it has no port) or in brackets ("[::1]", "[::1]:25"); blanks around it are
// dropped. Nullopt for an empty text, a port that is not 1 to 65535, a bracket that is not
// closed or is followed by anything but ":port", a text with two colons or more, or brackets,
// that is no IPv6 address ("mail.example:25:26", "mail.example::25"), and a host with blanks,
// slashes, "@" or control characters in it.
std::optional<HostPort> ParseHostPort(std::string_view text);
// The host as a URL writes it: an IPv6 address in brackets.
std::string UrlHost(const std::string& host);

// --- The system's ---
std::optional<std::string> Home();  // HOME
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME: only an absolute path counts.
std::optional<std::filesystem::path> ConfigHome();
std::optional<std::filesystem::path> DataHome();
std::optional<std::filesystem::path> StateHome();
std::optional<std::filesystem::path> RuntimeDir();  // XDG_RUNTIME_DIR: only an absolute path counts
std::optional<std::string> SessionBusAddress();  // DBUS_SESSION_BUS_ADDRESS

// --- The program's overrides ---
std::optional<std::filesystem::path> AppFolder();  // BRISKO_APP_DIR
std::optional<std::filesystem::path> AddressBook();  // BRISKO_ADDRESS_BOOK
std::optional<std::string> CAFile();  // BRISKO_CA_FILE
// BRISKO_NETWORK_TEST_HOST and BRISKO_DIRECTORY_HOST: hosts, without a port (the HTTPport
// setting gives it).
std::optional<std::string> NetworkTestHost();
std::optional<std::string> DirectoryHost();
// BRISKO_DNS_SERVERS: comma-separated hosts, without ports (BRISKO_DNS_PORT gives it); an
// entry that is no host is left out.
std::vector<std::string> DNSServers();
std::optional<int> DNSPort();  // BRISKO_DNS_PORT
// BRISKO_WHOIS_<registry> (ARIN, RIPE, ...) and BRISKO_ABUSE_WHOIS.
std::optional<HostPort> WhoisServer(std::string_view registry);
std::optional<HostPort> AbuseWhois();
std::optional<HostPort> BlacklistHost();  // BRISKO_BLACKLIST_HOST
std::optional<std::string> BlacklistPath();  // BRISKO_BLACKLIST_PATH: starts with "/"
// BRISKO_DIRECTORY_TIMEOUT and BRISKO_BLACKLIST_TIMEOUT: 1 to 3600 seconds.
std::optional<int> DirectoryTimeoutSeconds();
std::optional<int> BlacklistTimeoutSeconds();
std::optional<std::string> SupportAddress();  // BRISKO_SUPPORT_ADDRESS
std::optional<int> ForwardIntervalMs();  // BRISKO_FORWARD_INTERVAL: a positive number

}  // namespace platform::env
