/*
 * Takes a trace header line apart and checks its sender against reverse DNS. The raw text must be
 * set first; both parses reduce it to ASCII, split it into a from and a by part, and pick one IPv4
 * address out of the from part. If that address is routable, the line becomes valid and its PTR
 * names are fetched through a cache that lines can share. A non-empty result from GetFromDomain
 * then marks the line verified. Neither parse lowers these flags.
 */
#include "parsing/clsReceivedLine.h"

#include <algorithm>

#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "dns/modDNSHelpers.h"
#include "parsing/ReceivedScan.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace {

// Without a blank, find gives npos and substr returns the whole value; "mx1 (inner)" gives "mx1".
std::string UpToFirstBlank(const std::string& value) { return value.substr(0, value.find(' ')); }

// The address of "for <...>" in the text, reduced to the address; "" when none.
std::string ForAddress(std::string_view text) {
  const auto address = receivedscan::ForAddress(text);
  return address ? modDNSHelpers::OnlyEmailAddress(std::string(*address)) : std::string();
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
    // The lead byte tells how many continuation bytes may follow. The loop stops early at any
    // other byte, so a cut sequence swallows no text: E2 82 AC gives "?", but E2 41 gives "?A".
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
    // No break here: a later routable match overwrites an earlier one, so the last wins.
    for (const auto& m : pattern->SearchAll(fromPart))
      if (modDNSHelpers::IsRoutableIPAddress(m.groups[0])) address = modDNSHelpers::OnlyIPAddress(m.groups[0]);
  }
  // The two fallbacks do not test for a routable address, which is why both parses test the result
  // again.
  if (address.empty()) {
    if (auto m = afterAt.Search(fromPart)) address = m->groups.back();
  }
  if (address.empty()) address = modDNSHelpers::OnlyIPAddress(fromPart);
  return address;
}

void clsReceivedLine::ParseReceivedLine() {
  if (m_strRawReceivedLine.empty()) return;
  std::string line = text::Trim(ToASCII(m_strRawReceivedLine));
  // Turning "?" into a blank also blanks the characters ToASCII replaced.
  for (char c : {'\r', '\n', '?', '\t'}) std::replace(line.begin(), line.end(), c, ' ');
  m_strRawReceivedLine = line;

  const auto m = receivedscan::Main(line);
  // Without a match only the raw text has changed; the other fields keep their values.
  if (!m) return;
  std::string fromPart, byPart;
  if (text::Equal(m->opening, "from")) {
    fromPart = text::Trim(m->first);
    byPart = text::Trim(m->second);
  } else {
    fromPart = text::Trim(m->second);
    byPart = text::Trim(m->first);
  }
  const std::string withPart = text::Trim(m->protocol);

  m_strReceivedFrom = fromPart;
  m_strReceivedBy = byPart.empty() ? "empty" : UpToFirstBlank(byPart);
  m_strReceivedFromIP = SendingAddress(fromPart);

  if (!m_strReceivedFromIP.empty() && modDNSHelpers::IsRoutableIPAddress(m_strReceivedFromIP)) {
    m_bValid = true;
    modLog::Log("DNS lookup IP address = " + m_strReceivedFromIP);
    const PtrAnswer& ptr = LookupPtr(m_strReceivedFromIP);
    if (ptr.result == 0) {
      // The first answer that yields a domain wins; if none does, the domain passed to
      // GetFromDomain is empty.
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

  m_strReceivedFor = ForAddress(withPart);
  m_strReceivedWith = UpToFirstBlank(withPart);
}

void clsReceivedLine::ParseReceivedLineNoProtocol() {
  if (m_strRawReceivedLine.empty()) return;
  m_strRawReceivedLine = ToASCII(m_strRawReceivedLine);
  const std::string& line = m_strRawReceivedLine;

  // Tries the from-by order first; in the reverse order the two captures swap roles.
  if (auto m = receivedscan::Fallback(line, "from", "by")) {
    m_strReceivedFrom = m->first;
    m_strReceivedBy = m->second;
  } else if (auto b = receivedscan::Fallback(line, "by", "from")) {
    m_strReceivedFrom = b->second;
    m_strReceivedBy = b->first;
  }
  std::replace(m_strReceivedFrom.begin(), m_strReceivedFrom.end(), '\t', ' ');
  if (!m_strReceivedBy.empty()) m_strReceivedBy = UpToFirstBlank(m_strReceivedBy);
  m_strReceivedFromIP = SendingAddress(m_strReceivedFrom);

  if (!m_strReceivedFromIP.empty() && modDNSHelpers::IsRoutableIPAddress(m_strReceivedFromIP)) {
    m_bValid = true;
    const PtrAnswer& ptr = LookupPtr(m_strReceivedFromIP);
    // Unlike the main parse, this takes the first answer whole, without reducing it by GetDomain.
    if (ptr.result == 0 && !ptr.answers.empty()) m_strFromIPsDomain = ptr.answers.front();
    std::string fromDomain = modDNSHelpers::GetFromDomain(m_strReceivedFrom, m_strFromIPsDomain);
    if (!fromDomain.empty()) {
      m_strFromDomain = fromDomain;
      m_bVerifies = true;
    }
  }

  // No protocol part was split off, so the whole line is searched.
  m_strReceivedFor = ForAddress(line);
}

// The entry is inserted before the query, so a failed lookup is remembered too and not repeated.
// The returned reference survives later insertions, since unordered_map does not move its
// elements.
const clsReceivedLine::PtrAnswer& clsReceivedLine::LookupPtr(const std::string& address) {
  PtrAnswers& known = m_ptrAnswers != nullptr ? *m_ptrAnswers : m_ownPtrAnswers;
  auto [it, added] = known.try_emplace(address);
  if (!added) return it->second;
  clsDNS dns;
  PtrAnswer& ptr = it->second;
  ptr.result = dns.Lookup(address, DNSRecordType::PTR);
  if (ptr.result == 0) {
    for (int32_t i = 0; i < dns.ANCOUNT; ++i) ptr.answers.push_back(dns.Answer(i));
  } else {
    ptr.resultText = dns.RCodeAsString(ptr.result);
  }
  return ptr;
}

// Meaningful only after a parse has filled in the reverse-DNS domain.
bool clsReceivedLine::ReceivedFromIsCableModem() const { return modDNSHelpers::IsCableModem(m_strFromIPsDomain); }

bool clsReceivedLine::ReceivedByIsCableModem() const { return modDNSHelpers::IsCableModem(m_strReceivedBy); }
