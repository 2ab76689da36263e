/*
 * Picks IPv4 addresses and mail hosts out of text, classifies addresses, and chooses the DNS
 * server. The routability and same-network checks pass their input through OnlyIPAddress first, so
 * they accept an address with other text around it; FormatIPForLookup and IsOpenDNSIPAddress take
 * the address as given. The only state kept between calls is the patterns, built on first use, and
 * a snapshot of the system's name server.
 */
#include "dns/modDNSHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/FileSnapshot.h"
#include "core/modLog.h"
#include "platform/Environment.h"
#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/Text.h"

// Address texts and the system's DNS server.
namespace modDNSHelpers {

namespace {

const platform::Regex& DottedQuad() {
  static const platform::Regex r(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return r;
}

}  // namespace

std::vector<std::string> DNSServerOverride() { return platform::env::DNSServers(); }

// The search is not anchored, so the first dotted quad anywhere in the text is returned, or an
// empty string when there is none. Fields are limited to three digits, not to 255.
std::string OnlyIPAddress(const std::string& value) {
  auto m = DottedQuad().Search(text::Trim(text::Lower(value)));
  return m ? m->SubExpressionString(0) : std::string();
}

// The last space-separated piece is the host: "10 mx.example.com" gives "mx.example.com".
std::string OnlyMailExchange(const std::string& answer) {
  const auto pieces = text::Split(answer, " ");
  return pieces.empty() ? std::string() : pieces.back();
}

std::string FormatIPForLookup(const std::string& address) {
  // Anchored, so that a field of more than three digits is refused rather than cut.
  static const platform::Regex reverse(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\.in-addr.arpa\.)");
  std::string name;
  for (size_t field = 4; field >= 1; --field) name += text::NthField(address, ".", field) + ".";
  name += "in-addr.arpa.";
  auto m = reverse.Search(name);
  return m ? m->SubExpressionString(0) : std::string();
}

bool IsRoutableIPAddress(const std::string& value) {
  const std::string ip = OnlyIPAddress(value);
  // Each prefix ends in a dot so that it matches whole fields.
  for (const char* prefix : {"0.", "127.0.0.", "169.254.", "192.168."}) {
    if (text::StartsWith(ip, prefix)) return false;
  }
  if (text::StartsWith(ip, "172.")) {
    int64_t second = text::IntVal(text::NthField(ip, ".", 2));
    if (second >= 16 && second <= 31) return false;
  }
  if (text::StartsWith(ip, "10.")) return false;
  return true;
}

bool IsClassCAddressMatch(const std::string& a, const std::string& b) {
  const auto octetsA = text::Split(OnlyIPAddress(text::Trim(a)), ".");
  const auto octetsB = text::Split(OnlyIPAddress(text::Trim(b)), ".");
  if (octetsA.size() != 4 || octetsB.size() != 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (octetsA[i] != octetsB[i]) return false;
  }
  return true;
}

bool IsOpenDNSIPAddress(const std::string& address) {
  // An address added to the list must begin with this prefix, or it is never found.
  if (!text::StartsWith(address, kOpenDNSAddressPrefix)) return false;
  return std::any_of(kOpenDNSAddresses.begin(), kOpenDNSAddresses.end(),
                     [&](const char* known) { return text::Equal(address, known); });
}

std::string GetDefaultDNSServer() {
  modLog::Log("PowerPC DNS Helper");
  const auto servers = DNSServerOverride();
  if (!servers.empty()) return servers.front();
  // The system's first name server, read again only when /etc/resolv.conf changes.
  static core::FileSnapshot<std::string> system([] { return std::optional<std::filesystem::path>("/etc/resolv.conf"); },
                                                [] {
                                                  // This value stands when the file cannot be read or
                                                  // names no server.
                                                  auto server = std::make_shared<std::string>("127.0.0.1");
                                                  if (auto conf = platform::ReadFile("/etc/resolv.conf")) {
                                                    std::istringstream lines(*conf);
                                                    std::string line;
                                                    while (std::getline(lines, line)) {
                                                      std::istringstream words(line);
                                                      std::string key, value;
                                                      // A "nameserver" line without a value fails the
                                                      // extraction, and the scan goes on.
                                                      if (words >> key >> value && key == "nameserver") {
                                                        *server = value;
                                                        break;
                                                      }
                                                    }
                                                  }
                                                  return std::shared_ptr<const std::string>(std::move(server));
                                                });
  return *system.Get();
}

}  // namespace modDNSHelpers
