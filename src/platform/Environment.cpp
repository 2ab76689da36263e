/*
 * Reads the process environment and turns its text into numbers, hosts, paths or plain strings.
 * The accessors go through Value, which makes an empty variable the same as an unset one; the
 * typed ones then pass the text to a parser such as Number, ParseHostPort or HostOf. Where a
 * parser says no, Refuse logs the variable with its text and the value is dropped. Folder
 * variables that are not absolute are dropped without a log line. No value is cached, so a call
 * sees the environment as it is then; the only state kept is Refuse's set of lines already logged.
 */
#include "platform/Environment.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/Diagnostics.h"

namespace platform::env {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A last non-blank exists because a first one was found: " a " has both at 1, which gives a
  // length of 1.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> Value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A value that cannot be read is said once per variable and value.
void Refuse(std::string_view name, const std::string& value, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::string line = std::string(name) + "=" + value + " is ignored: " + std::string(why) + ".";
  {
    std::lock_guard lock(mutex);
    // The whole line is the key, so a variable changed to another bad value is logged again.
    if (!said.insert(line).second) return;
  }
  // Logged after the lock is let go, so a sink that itself comes to Refuse does not block on this
  // mutex.
  Log(line);
}

// A whole decimal number within [low, high].
std::optional<int> Number(std::string_view text, int low, int high) {
  text = Trimmed(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check turns down "25x". A
  // number too large for an int comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<int> NumberVariable(const char* name, int low, int high, std::string_view what) {
  const auto value = Value(name);
  if (!value) return std::nullopt;
  const auto number = Number(*value, low, high);
  if (!number) Refuse(name, *value, what);
  return number;
}

// An IPv6 address as inet_pton reads it, with a zone ("fe80::1%eth0") where one is written.
bool IsIPv6Address(const std::string& host) {
  const size_t percent = host.find('%');
  if (percent != std::string::npos) {
    const std::string_view zone = std::string_view(host).substr(percent + 1);
    if (zone.empty() || zone.find_first_of(":%") != std::string_view::npos) return false;
  }
  in6_addr address{};
  // inet_pton knows no zones, so only the part before the % goes to it: "fe80::1%eth0" is read as
  // "fe80::1".
  return ::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &address) == 1;
}

bool IsHostText(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    // Made unsigned first: where plain char is signed, bytes from 0x80 up would count as below
    // 0x20 and refuse a UTF-8 name.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '@' || c == '[' || c == ']') return false;
  }
  return true;
}

std::optional<HostPort> HostPortVariable(const char* name) {
  const auto value = Value(name);
  if (!value) return std::nullopt;
  auto parsed = ParseHostPort(*value);
  if (!parsed) Refuse(name, *value, "it is no host, host:port, IPv6 address or [IPv6 address]:port");
  return parsed;
}

// A host without a port.
std::optional<std::string> HostOf(std::string_view name, const std::string& value) {
  auto parsed = ParseHostPort(value);
  if (!parsed) {
    Refuse(name, value, "it is no host name or address");
    return std::nullopt;
  }
  // A written port is at least 1, so 0 can only mean that none was written.
  if (parsed->port != 0) {
    Refuse(name, value, "it takes a host without a port");
    return std::nullopt;
  }
  return parsed->host;
}

std::optional<std::string> HostVariable(const char* name) {
  const auto value = Value(name);
  if (!value) return std::nullopt;
  return HostOf(name, *value);
}

std::optional<std::filesystem::path> AbsoluteFolder(const char* name) {
  const auto value = Value(name);
  // Value returns no empty string, so there is a first character to look at.
  if (!value || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text) {
  text = Trimmed(text);
  HostPort result;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      // An empty port means "none written" further down, so without this "[::1]:" would pass as
      // "[::1]".
      if (port.empty()) return std::nullopt;
    }
    // Brackets hold an IPv6 address.
    if (!IsIPv6Address(result.host)) return std::nullopt;
  } else {
    const size_t colon = text.find(':');
    // Two colons or more: an IPv6 address, which has no port unless written in brackets
    // ("mail.example:25:26" is none).
    const bool ipv6 = colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos;
    if (colon != std::string_view::npos && !ipv6) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
      text = text.substr(0, colon);
    }
    result.host = std::string(text);
    if (ipv6 && !IsIPv6Address(result.host)) return std::nullopt;
  }
  // Needed for IPv6 too: IsIPv6Address lets a zone hold nearly anything, a slash or a blank
  // included.
  if (!IsHostText(result.host)) return std::nullopt;
  if (!port.empty()) {
    const auto number = Number(port, 1, 65535);
    // Number drops blanks around its text, so they are looked for here: "host: 25" would otherwise
    // pass as port 25.
    if (!number || port.find_first_of(kBlanks) != std::string_view::npos) return std::nullopt;
    result.port = *number;
  }
  return result;
}

std::string UrlHost(const std::string& host) {
  // ParseHostPort leaves a colon only in an IPv6 host, so a colon is enough to tell one: "::1"
  // becomes "[::1]".
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<std::string> Home() { return Value("HOME"); }
std::optional<std::filesystem::path> ConfigHome() { return AbsoluteFolder("XDG_CONFIG_HOME"); }
std::optional<std::filesystem::path> DataHome() { return AbsoluteFolder("XDG_DATA_HOME"); }
std::optional<std::filesystem::path> StateHome() { return AbsoluteFolder("XDG_STATE_HOME"); }
std::optional<std::filesystem::path> RuntimeDir() { return AbsoluteFolder("XDG_RUNTIME_DIR"); }
std::optional<std::string> SessionBusAddress() { return Value("DBUS_SESSION_BUS_ADDRESS"); }

std::optional<std::filesystem::path> AppFolder() {
  const auto value = Value("BRISKO_APP_DIR");
  if (!value) return std::nullopt;
  // Unlike the XDG folders, a relative path is taken as it stands.
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> AddressBook() {
  const auto value = Value("BRISKO_ADDRESS_BOOK");
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::string> CAFile() { return Value("BRISKO_CA_FILE"); }

std::optional<std::string> NetworkTestHost() { return HostVariable("BRISKO_NETWORK_TEST_HOST"); }
std::optional<std::string> DirectoryHost() { return HostVariable("BRISKO_DIRECTORY_HOST"); }

std::vector<std::string> DNSServers() {
  std::vector<std::string> servers;
  const auto value = Value("BRISKO_DNS_SERVERS");
  if (!value) return servers;
  size_t start = 0;
  // For "a, ,b" start runs 0, 2, 4 and ends at 6; the blank entry is skipped without a log line. A
  // comma at the very end leaves start equal to the size, where substr still gives an empty text.
  while (start <= value->size()) {
    size_t comma = value->find(',', start);
    if (comma == std::string::npos) comma = value->size();
    const std::string entry(Trimmed(std::string_view(*value).substr(start, comma - start)));
    if (!entry.empty()) {
      if (auto host = HostOf("BRISKO_DNS_SERVERS", entry)) servers.push_back(*host);
    }
    start = comma + 1;
  }
  return servers;
}

std::optional<int> DNSPort() { return NumberVariable("BRISKO_DNS_PORT", 1, 65535, "it is no port (1 to 65535)"); }

std::optional<HostPort> WhoisServer(std::string_view registry) {
  // Variable names are case-sensitive, so the registry must come in the variable's own case.
  const std::string name = "BRISKO_WHOIS_" + std::string(registry);
  return HostPortVariable(name.c_str());
}

std::optional<HostPort> AbuseWhois() { return HostPortVariable("BRISKO_ABUSE_WHOIS"); }
std::optional<HostPort> BlacklistHost() { return HostPortVariable("BRISKO_BLACKLIST_HOST"); }

std::optional<std::string> BlacklistPath() {
  const auto value = Value("BRISKO_BLACKLIST_PATH");
  if (!value) return std::nullopt;
  // Blanks go before the test, so " /list" counts as "/list".
  const std::string path(Trimmed(*value));
  if (path.empty() || path[0] != '/') {
    Refuse("BRISKO_BLACKLIST_PATH", *value, "a path starts with /");
    return std::nullopt;
  }
  return path;
}

std::optional<int> DirectoryTimeoutSeconds() {
  return NumberVariable("BRISKO_DIRECTORY_TIMEOUT", 1, 3600, "it is no number of seconds from 1 to 3600");
}

std::optional<int> BlacklistTimeoutSeconds() {
  return NumberVariable("BRISKO_BLACKLIST_TIMEOUT", 1, 3600, "it is no number of seconds from 1 to 3600");
}

std::optional<std::string> SupportAddress() { return Value("BRISKO_SUPPORT_ADDRESS"); }

std::optional<int> ForwardIntervalMs() {
  // The upper bound is one day, 86,400,000 ms, which fits an int.
  return NumberVariable("BRISKO_FORWARD_INTERVAL", 1, 24 * 3600 * 1000, "it is no number of milliseconds");
}

}  // namespace platform::env
