#include "parsing/clsReceivedLine.h"

#include <algorithm>

#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "dns/modDNSHelpers.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace {

std::string UpToFirstBlank(const std::string& value) { return value.substr(0, value.find(' ')); }

const platform::Regex& ForAddressPattern() {
  static const platform::Regex pattern("for <(.*)>");
  return pattern;
}

}  // namespace

std::string clsReceivedLine::ToASCII(const std::string& value) {
  // One "?" per character: a UTF-8 sequence counts once, any other high byte once each.
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('?');
    size_t follow = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC0 && c < 0xE0 ? 1 : 0;
    while (follow > 0 && i + 1 < value.size() && (static_cast<unsigned char>(value[i + 1]) & 0xC0) == 0x80) {
      ++i;
      --follow;
    }
  }
  return out;
}

std::string clsReceivedLine::SendingAddress(const std::string& fromPart) {
  static const platform::Regex squared(R"([[]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[]])");
  static const platform::Regex round(R"([(]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[)])");
  static const platform::Regex afterAt(R"((\@)(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::string address;
  for (const platform::Regex* pattern : {&squared, &round}) {
    if (!address.empty()) break;
    for (const auto& m : pattern->SearchAll(fromPart))
      if (modDNSHelpers::IsRoutableIPAddress(m.groups[0])) address = modDNSHelpers::OnlyIPAddress(m.groups[0]);
  }
  if (address.empty()) {
    if (auto m = afterAt.Search(fromPart)) address = m->groups.back();
  }
  if (address.empty()) address = modDNSHelpers::OnlyIPAddress(fromPart);
  return address;
}

void clsReceivedLine::ParseReceivedLine() {
  if (m_strRawReceivedLine.empty()) return;
  std::string line = text::Trim(ToASCII(m_strRawReceivedLine));
  for (char c : {'\r', '\n', '?', '\t'}) std::replace(line.begin(), line.end(), c, ' ');
  m_strRawReceivedLine = line;

  static const platform::Regex pattern(R"((from|by)\s+(.*)\s+(by|from)(.*)\s+(with|via|using)\s+(.*);\s+(.*))");
  auto m = pattern.Search(line);
  if (!m) return;
  std::string fromPart, byPart;
  if (text::Equal(text::Trim(m->groups[1]), "from")) {
    fromPart = text::Trim(m->groups[2]);
    byPart = text::Trim(m->groups[4]);
  } else {
    fromPart = text::Trim(m->groups[4]);
    byPart = text::Trim(m->groups[2]);
  }
  const std::string withPart = text::Trim(m->groups[6]);

  m_strReceivedFrom = fromPart;
  m_strReceivedBy = byPart.empty() ? "empty" : UpToFirstBlank(byPart);
  m_strReceivedFromIP = SendingAddress(fromPart);

  if (!m_strReceivedFromIP.empty() && modDNSHelpers::IsRoutableIPAddress(m_strReceivedFromIP)) {
    m_bValid = true;
    modLog::Log("DNS lookup IP address = " + m_strReceivedFromIP);
    const PtrAnswer& ptr = LookupPtr(m_strReceivedFromIP);
    if (ptr.result == 0) {
      for (const std::string& answer : ptr.answers) {
        m_strFromIPsDomain = modDNSHelpers::GetDomain(answer);
        if (!m_strFromIPsDomain.empty()) {
          modLog::Log("DNS result = " + m_strFromIPsDomain);
          break;
        }
        modLog::Log("DNS ignoring = " + answer);
      }
    } else {
      modLog::Log("DNS lookup error = " + ptr.resultText);
    }
    std::string fromDomain = modDNSHelpers::GetFromDomain(fromPart, m_strFromIPsDomain);
    if (!fromDomain.empty()) {
      m_strFromDomain = fromDomain;
      m_bVerifies = true;
    }
  }

  if (auto f = ForAddressPattern().Search(withPart)) m_strReceivedFor = modDNSHelpers::OnlyEmailAddress(f->groups[1]);
  m_strReceivedWith = UpToFirstBlank(withPart);
}

void clsReceivedLine::ParseReceivedLineNoProtocol() {
  if (m_strRawReceivedLine.empty()) return;
  m_strRawReceivedLine = ToASCII(m_strRawReceivedLine);
  const std::string& line = m_strRawReceivedLine;

  static const platform::Regex fromFirst(R"(^from\s+(.*)\s+by\s+(.*);)");
  static const platform::Regex byFirst(R"(^by\s+(.*)\s+from\s+(.*);)");
  if (auto m = fromFirst.Search(line)) {
    m_strReceivedFrom = m->groups[1];
    m_strReceivedBy = m->groups[2];
  } else if (auto b = byFirst.Search(line)) {
    m_strReceivedFrom = b->groups[2];
    m_strReceivedBy = b->groups[1];
  }
  std::replace(m_strReceivedFrom.begin(), m_strReceivedFrom.end(), '\t', ' ');
  if (!m_strReceivedBy.empty()) m_strReceivedBy = UpToFirstBlank(m_strReceivedBy);
  m_strReceivedFromIP = SendingAddress(m_strReceivedFrom);

  if (!m_strReceivedFromIP.empty() && modDNSHelpers::IsRoutableIPAddress(m_strReceivedFromIP)) {
    m_bValid = true;
    const PtrAnswer& ptr = LookupPtr(m_strReceivedFromIP);
    if (ptr.result == 0 && !ptr.answers.empty()) m_strFromIPsDomain = ptr.answers.front();
    std::string fromDomain = modDNSHelpers::GetFromDomain(m_strReceivedFrom, m_strFromIPsDomain);
    if (!fromDomain.empty()) {
      m_strFromDomain = fromDomain;
      m_bVerifies = true;
    }
  }

  if (auto f = ForAddressPattern().Search(line)) m_strReceivedFor = modDNSHelpers::OnlyEmailAddress(f->groups[1]);
}

const clsReceivedLine::PtrAnswer& clsReceivedLine::LookupPtr(const std::string& address) {
  PtrAnswers& known = m_ptrAnswers != nullptr ? *m_ptrAnswers : m_ownPtrAnswers;
  auto [it, added] = known.try_emplace(address);
  if (!added) return it->second;
  clsDNS dns;
  PtrAnswer& ptr = it->second;
  ptr.result = dns.Lookup(address, kDnsPTR);
  if (ptr.result == 0) {
    for (int32_t i = 0; i < dns.ANCOUNT; ++i) ptr.answers.push_back(dns.Answer(i));
  } else {
    ptr.resultText = dns.RCodeAsString(ptr.result);
  }
  return ptr;
}

bool clsReceivedLine::ReceivedFromIsCableModem() const { return modDNSHelpers::IsCableModem(m_strFromIPsDomain); }

bool clsReceivedLine::ReceivedByIsCableModem() const { return modDNSHelpers::IsCableModem(m_strReceivedBy); }
