#include "dns/modDNSHelpers.h"

#include <algorithm>
#include <vector>

#include "core/modSettings.h"
#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "platform/Regex.h"
#include "platform/Text.h"

// Registered domains and host names, and the one-call address lookup.
namespace modDNSHelpers {

namespace {

// Whole match of `pattern` in `subject`, trimmed; empty without a match.
std::string FirstMatch(const platform::Regex& pattern, const std::string& subject) {
  auto m = pattern.Search(subject);
  return m ? text::Trim(m->SubExpressionString(0)) : std::string();
}

const platform::Regex& ThreeLabels() {
  static const platform::Regex r(R"(([\-a-zA-Z0-9]+)\.([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,3}))");
  return r;
}
const platform::Regex& TwoLabels() {
  static const platform::Regex r(R"(([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,3}))");
  return r;
}
const platform::Regex& TwoLabelsLong() {
  static const platform::Regex r(R"(([\-a-zA-Z0-9]+)\.([a-zA-Z]{2,4}))");
  return r;
}

std::string FirstLabel(const std::string& domain) { return text::NthField(domain, ".", 1); }

}  // namespace

bool IsDomainExtension(const std::string& label) {
  if (label.empty()) return false;
  const std::string code = text::Upper(label);
  static const char* const kListed[] = {"COM", "NET", "BIZ", "ORG", "INFO", "NAME", "EU", "TV",
                                        "US",  "DE",  "BZ",  "EDU", "MIL",  "CC",   "GOV"};
  for (const char* listed : kListed) {
    if (code == listed) return true;
  }
  if (code.size() > 2) return false;
  const auto countries = modSettings::CurrentCountries();
  const bool found = countries->codes.count(code) > 0;
  if (!found) modLog::Log("Warning, no domain extension for " + code);
  return found;
}

std::string GetDomain(const std::string& hostName) {
  const std::vector<std::string> labels = text::Split(text::Lower(hostName), ".");
  const size_t n = labels.size();
  if (n < 2) return {};
  const std::string& last = labels[n - 1];
  const std::string& before = labels[n - 2];
  const size_t l1 = last.size();
  const size_t l2 = before.size();
  auto join = [&](size_t count) {
    std::string out;
    for (size_t i = n - count; i < n; ++i) out += (out.empty() ? "" : ".") + labels[i];
    return out;
  };

  if (l1 == 2 && l2 == 2 && n >= 3 && IsDomainExtension(last)) return FirstMatch(ThreeLabels(), join(3));
  if (l1 == 2 && l2 == 3 && IsDomainExtension(before) && n >= 3 && IsDomainExtension(last)) {
    return FirstMatch(ThreeLabels(), join(3));
  }
  if (l1 == 2 && l2 >= 3 && n >= 3 && IsDomainExtension(last)) return FirstMatch(TwoLabels(), join(2));
  if (l1 == 2 && n == 2 && IsDomainExtension(last)) return FirstMatch(TwoLabels(), join(2));
  if (l1 == 3 || (l1 == 4 && IsDomainExtension(last))) return FirstMatch(TwoLabelsLong(), join(2));
  return {};
}

bool CompareTLDNames(const std::string& a, const std::string& b) {
  const std::string domainA = GetDomain(a);
  if (domainA.empty()) return false;
  const std::string domainB = GetDomain(b);
  if (domainB.empty()) return false;
  const std::string labelA = FirstLabel(domainA);
  const std::string labelB = FirstLabel(domainB);
  if (labelB.size() > labelA.size()) return text::Contains(labelB, labelA);
  return text::Contains(labelA, labelB);
}

std::string GetFromDomain(const std::string& fromText, const std::string& referenceHost) {
  const std::string reference = GetDomain(referenceHost);
  if (reference.empty()) return {};
  std::string words = fromText;
  for (const char* c : {"=", "[", "]", "(", ")", "|", "?", "@"}) words = text::ReplaceAll(words, c, " ");
  std::vector<std::string> domains;
  for (const auto& word : text::Split(words, " ")) {
    std::string domain = GetDomain(word);
    if (domain.empty()) continue;
    bool known = std::any_of(domains.begin(), domains.end(),
                             [&](const std::string& d) { return text::Equal(d, domain); });
    if (!known) domains.push_back(domain);
  }
  for (const auto& domain : domains) {
    if (CompareTLDNames(domain, reference)) return domain;
  }
  return {};
}

bool IsCableModem(const std::string& hostName) {
  int score = text::Contains(hostName, "dsl") ? 1 : 0;
  auto digits = std::count_if(hostName.begin(), hostName.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits > 5) {
    score += 2;
  } else if (digits > 3) {
    score += 1;
  }
  if (std::count(hostName.begin(), hostName.end(), '-') > 1) score += 1;
  return score > 1;
}

std::string GetDomainFromEmailAddress(const std::string& address) {
  const auto pieces = text::Split(OnlyEmailAddress(address), "@");
  if (pieces.empty()) return {};
  return GetDomain(pieces.back());
}

std::string LookupIPAddressFromDomain(const std::string& hostName) {
  if (hostName.empty()) return {};
  clsDNS dns;
  if (dns.Lookup(hostName, 1) != 0) return {};
  std::string answer = dns.Answer(0);
  return IsOpenDNSIPAddress(answer) ? std::string() : answer;
}

}  // namespace modDNSHelpers
