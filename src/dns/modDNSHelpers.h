#pragma once
// Host names, registered domains, address texts and the system's DNS server.
#include <array>
#include <string>
#include <vector>

#include "core/modMailText.h"

namespace modDNSHelpers {

// The answers that the public resolver service gives for names that do not exist; all
// begin with kOpenDNSAddressPrefix.
inline constexpr const char* kOpenDNSAddressPrefix = "208.6";
inline constexpr std::array<const char*, 4> kOpenDNSAddresses = {"208.67.216.132", "208.67.217.132",
                                                                 "208.69.32.132", "208.69.34.132"};

// Registered domains and host names.
bool CompareTLDNames(const std::string& a, const std::string& b);
std::string GetDomain(const std::string& hostName);
std::string GetFromDomain(const std::string& fromText, const std::string& referenceHost);
bool IsCableModem(const std::string& hostName);
bool IsDomainExtension(const std::string& label);
std::string GetDomainFromEmailAddress(const std::string& address);

// Address texts.
using modMailText::OnlyEmailAddress;
std::string OnlyIPAddress(const std::string& text);
std::string OnlyMailExchange(const std::string& answer);
std::string FormatIPForLookup(const std::string& address);
bool IsRoutableIPAddress(const std::string& text);
bool IsClassCAddressMatch(const std::string& a, const std::string& b);
bool IsOpenDNSIPAddress(const std::string& address);

// The addresses of BRISKO_DNS_SERVERS (comma-separated), empty when it is not set.
std::vector<std::string> DNSServerOverride();
// The first entry of BRISKO_DNS_SERVERS when set, else the first nameserver of
// /etc/resolv.conf (127.0.0.1 when it names none).
std::string GetDefaultDNSServer();

// The first IPv4 address of a host name, or empty.
std::string LookupIPAddressFromDomain(const std::string& hostName);
// The address a host is reached at: its first IPv4 address, else (the DNS saying it has none)
// its first IPv6 address; empty when it has neither. `answeredNo`, when given, tells whether
// the DNS said so, rather than giving no answer.
std::string LookupHostAddress(const std::string& hostName, bool* answeredNo = nullptr);

}  // namespace modDNSHelpers
