#include "dns/modDNSHelpers.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/modSettings.h"
#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "platform/Text.h"

// Registered domains and host names, and the one-call address lookup.
namespace modDNSHelpers {

namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The trailing run of label characters of `label`.
std::string_view LabelTail(std::string_view label) {
  size_t begin = label.size();
  while (begin > 0 && IsLabelChar(label[begin - 1])) --begin;
  return label.substr(begin);
}

// The first two to `most` letters of the ending; empty when it starts with fewer than two.
std::string_view Ending(std::string_view label, size_t most) {
  size_t n = 0;
  while (n < most && n < label.size() && IsLetter(label[n])) ++n;
  return n < 2 ? std::string_view() : label.substr(0, n);
}

// "name.ending" from the last two labels (last first), in lower case: the label characters at
// the end of the name and two to `most` letters at the start of the ending, as the search
// "([-a-z0-9]+)\.([a-z]{2,most})" over the two labels finds them.
// The pieces joined by dots, in lower case.
std::string JoinedLower(std::initializer_list<std::string_view> pieces) {
  size_t size = pieces.size() - 1;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out(size, '.');
  size_t at = 0;
  for (std::string_view piece : pieces) {
    for (char c : piece) out[at++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    ++at;
  }
  return out;
}

std::string TwoLabelDomain(const std::string_view* labels, size_t most) {
  const std::string_view name = LabelTail(labels[1]);
  const std::string_view ending = Ending(labels[0], most);
  if (name.empty() || ending.empty()) return {};
  return JoinedLower({name, ending});
}

// The same over the last three labels, "([-a-z0-9]+)\.([-a-z0-9]+)\.([a-z]{2,3})": the
// middle label is whole.
std::string ThreeLabelDomain(const std::string_view* labels) {
  const std::string_view name = LabelTail(labels[2]);
  const std::string_view middle = labels[1];
  const std::string_view ending = Ending(labels[0], 3);
  if (name.empty() || ending.empty() || LabelTail(middle).size() != middle.size() || middle.empty()) return {};
  return JoinedLower({name, middle, ending});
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
  const bool found = countries && countries->codes.count(code) > 0;
  if (!found) modLog::Log("Warning, no domain extension for " + code);
  return found;
}

std::string GetDomain(const std::string& hostName) {
  const std::string_view host(hostName);
  // The labels between the dots, last first: only the last three and whether there are two,
  // three or more count.
  std::string_view labels[3];
  size_t n = 0;
  for (size_t end = host.size(); n < 3; ++n) {
    const size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    if (dot == std::string_view::npos) {
      labels[n++] = host.substr(0, end);
      break;
    }
    labels[n] = host.substr(dot + 1, end - dot - 1);
    end = dot;
  }
  if (n < 2) return {};
  const std::string_view last = labels[0];
  const std::string_view before = labels[1];
  const size_t l1 = last.size();
  const size_t l2 = before.size();

  if (l1 == 2 && l2 == 2 && n >= 3 && IsDomainExtension(std::string(last))) return ThreeLabelDomain(labels);
  if (l1 == 2 && l2 == 3 && IsDomainExtension(std::string(before)) && n >= 3 && IsDomainExtension(std::string(last))) {
    return ThreeLabelDomain(labels);
  }
  if (l1 == 2 && l2 >= 3 && n >= 3 && IsDomainExtension(std::string(last))) return TwoLabelDomain(labels, 3);
  if (l1 == 2 && n == 2 && IsDomainExtension(std::string(last))) return TwoLabelDomain(labels, 3);
  if (l1 == 3 || (l1 == 4 && IsDomainExtension(std::string(last)))) return TwoLabelDomain(labels, 4);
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
  // The first domain among the words (split at blanks and at these marks) that shares the
  // reference's name: one look at each word, however many the text holds.
  auto separates = [](char c) { return c == ' ' || std::string_view("=[]()|?@").find(c) != std::string_view::npos; };
  for (size_t pos = 0; pos < fromText.size();) {
    size_t end = pos;
    while (end < fromText.size() && !separates(fromText[end])) ++end;
    if (end > pos) {
      const std::string domain = GetDomain(fromText.substr(pos, end - pos));
      if (!domain.empty() && CompareTLDNames(domain, reference)) return domain;
    }
    pos = end + 1;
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
  if (dns.Lookup(hostName, DNSRecordType::A) != 0) return {};
  std::string answer = dns.Answer(0);
  return IsOpenDNSIPAddress(answer) ? std::string() : answer;
}

std::string LookupHostAddress(const std::string& hostName, bool* answeredNo) {
  if (answeredNo) *answeredNo = false;
  if (hostName.empty()) return {};
  clsDNS v4;
  if (v4.Lookup(hostName, DNSRecordType::A) == 0 && !IsOpenDNSIPAddress(v4.Answer(0))) return v4.Answer(0);
  // Only a name that the DNS says has no IPv4 address is asked for an IPv6 one.
  if (!v4.AnsweredNo()) return {};
  clsDNS v6;
  if (v6.Lookup(hostName, DNSRecordType::AAAA) == 0) return v6.Answer(0);
  if (answeredNo) *answeredNo = v6.AnsweredNo();
  return {};
}

}  // namespace modDNSHelpers
