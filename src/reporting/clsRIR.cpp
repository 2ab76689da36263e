/*
 * Finds who answers for an IPv4 address by asking whois servers in turn and picking the e-mail
 * addresses out of the final answer. Lookup runs the loop; after each answer Referred chooses what
 * comes next, either a new query left in m_strNetBlock or a new server left in m_nRIR. The
 * constructor copies kRegistries into m_clsRIRDefs row by row, so m_nRIR indexes both. IPAddress
 * has to be called before Lookup, and GetRegion, Answers and Error describe the latest run.
 */
#include "reporting/clsRIR.h"

#include "dns/modDNSHelpers.h"
#include "platform/Text.h"

namespace {

// A row's position is its identity: Referred scans rows 2 to 10 and GetRegion accepts 1 to 10, so
// adding or moving a row means changing those bounds too.
struct Registry {
  const char* matchText;
  const char* registry;  // the override is BRISKO_WHOIS_<registry>
  const char* host;
  const char* extra;
  const char* region;
};

// Row 0 is a placeholder that is never asked; row 1 (ARIN) is only ever asked first.
constexpr Registry kRegistries[] = {
    {"(null)", nullptr, "(null)", "", ""},
    {"ARIN", "ARIN", "whois.arin.net", "", "North America"},
    {"RIPE Network Coordination Centre", "RIPE", "whois.ripe.net", "", "Europe"},
    {"Asia Pacific Network Information Centre", "APNIC", "whois.apnic.net", "", "Asia"},
    {"Japan Network Information Center", "JPNIC", "whois.nic.ad.jp", "/e", "Japan"},
    {"Comite Gestor da Internet no Brasil", "BRAZIL", "whois.registro.br", "", "Brazil"},
    {"whois.ausregistry.net.au", "AUSTRALIA", "whois.aunic.net", "", "Australia"},
    {"Latin American and Caribbean IP address Regional Registry", "LACNIC", "whois.lacnic.net", "",
     "Latin America"},
    {"Korea Network Information Center", "KRNIC", "whois.krnic.net", "", "Korea"},
    {"African Network Information Center", "AFRINIC", "whois.afrinic.net", "", "Africa"},
    {"KRNIC of NIDA is the National Internet Registry", "NIDA", "whois.nida.or.kr", "", "Korea"},
};

constexpr const char* kJPContactMarker = "m. [Administrative Contact] ";

// Four dot-separated decimal numbers of 1 to 3 digits, each at most 255.
bool IsDottedIPv4(const std::string& address) {
  const auto parts = text::Split(address, ".");
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    // Keeps std::stoi below from throwing on an empty part or on a number too long for an int.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

// The address as one number; nullopt when it has fewer than four dot-separated parts or a
// part that is no octet (a huge number would not fit the sum).
std::optional<int64_t> AddressNumber(const std::string& address) {
  const auto parts = text::Split(address, ".");
  if (parts.size() < 4) return std::nullopt;
  int64_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int64_t octet = text::IntVal(parts[i]);
    if (octet < 0 || octet > 255) return std::nullopt;
    value = value * 256 + octet;
  }
  return value;
}

}  // namespace

clsRIR::clsRIR() {
  for (size_t i = 0; i < std::size(kRegistries); ++i) {
    const Registry& row = kRegistries[i];
    clsRIRDef def;
    def.m_strRIRString = row.matchText;
    def.m_strExtra = row.extra;
    def.m_nID = static_cast<int32_t>(i);
    if (row.registry != nullptr) {
      const whois::Endpoint endpoint = whois::FromOverride(platform::env::WhoisServer(row.registry), row.host);
      def.m_strRIRAddress = endpoint.host;
      def.m_nPort = endpoint.port;
    } else {
      def.m_strRIRAddress = row.host;
    }
    m_clsRIRDefs.push_back(def);
  }
}

clsRIR::~clsRIR() = default;

std::string clsRIR::GetRegion() {
  // m_nRIR starts at 1, so before a first Lookup the region is North America. Afterwards it is the
  // registry named by the last referral, even when Lookup ended before asking it.
  if (m_nRIR < 1 || m_nRIR > 10) {
    m_strError = "unknown region";
    return "Unknown";
  }
  return kRegistries[m_nRIR].region;
}

bool clsRIR::Lookup() {
  if (m_strIPAddress.empty()) return false;
  // Cleared ahead of the address check, so a malformed address does not leave the contacts of an
  // earlier lookup behind.
  m_strEmailAddresses.clear();
  m_nRIR = 1;
  m_strNetBlock.clear();
  // Only a checked address goes to the registries.
  if (!IsDottedIPv4(m_strIPAddress)) return false;

  // The registry row is part of the key because the same address may properly be put to several
  // registries; only the same question to the same one is a repeat.
  std::set<std::pair<int32_t, std::string>> asked;
  for (int exchange = 1;; ++exchange) {
    m_strAnswer.clear();
    m_strError.clear();
    const clsRIRDef& registry = m_clsRIRDefs[m_nRIR];
    std::string query;
    // A handle takes precedence over the address and goes to the registry that supplied it, since
    // Referred leaves m_nRIR alone in that case. Clearing it makes sure it is sent once.
    if (!m_strNetBlock.empty()) {
      query = whois::CleanQuery(m_strNetBlock);
      m_strNetBlock.clear();
    } else {
      query = m_strIPAddress + registry.m_strExtra;
    }
    asked.emplace(m_nRIR, text::Lower(query));

    const whois::Exchange result =
        whois::Ask({registry.m_strRIRAddress, registry.m_nPort}, query, kConnectLimitTicks, kReadLimitTicks);
    switch (result.outcome) {
      case whois::Outcome::ConnectTimedOut:
      case whois::Outcome::ReadTimedOut:
      case whois::Outcome::TooLarge:
      case whois::Outcome::Stopped:
        return false;
      // Whatever text arrived before a failure is still read like a full answer. An empty one
      // holds no referral, so the loop ends and Lookup returns true with no contacts.
      case whois::Outcome::ConnectFailed:
      case whois::Outcome::ReadFailed:
      case whois::Outcome::Answered:
        m_strError = "socket error, " + std::to_string(result.errorCode);
        m_strAnswer = result.answer;
        break;
    }

    const Next next = Referred();
    if (next == Next::Unreadable) {
      m_strNetBlock.clear();
      return false;
    }
    if (next == Next::Done) break;
    // A referral that repeats an earlier question, or one exchange too many, ends here with
    // the answer in hand.
    const std::string nextQuery = m_strNetBlock.empty() ? m_strIPAddress + m_clsRIRDefs[m_nRIR].m_strExtra
                                                        : whois::CleanQuery(m_strNetBlock);
    // m_nRIR already names the next registry here. If RIPE's own answer contains RIPE's match
    // text, row 2 is chosen again with the same address, the pair is found in the set, and that
    // answer is used.
    if (exchange >= kMaxExchanges || asked.count({m_nRIR, text::Lower(nextQuery)}) > 0) {
      m_strNetBlock.clear();
      break;
    }
  }
  m_strEmailAddresses = FindEmailAddresses(m_strAnswer);
  return true;
}

// Handles are tried before registry names, so an answer holding both is followed up at the same
// server first.
clsRIR::Next clsRIR::Referred() {
  const auto handle = GetNetBlockAnswer(m_strAnswer, m_strIPAddress);
  if (!handle) return Next::Unreadable;
  m_strNetBlock = *handle;
  if (!m_strNetBlock.empty()) return Next::Ask;
  m_strNetBlock = GetJPAnswer(m_strAnswer);
  if (!m_strNetBlock.empty()) return Next::Ask;
  // The lowest matching row wins: an answer naming both RIPE and APNIC goes to RIPE. ARIN's row 1
  // is left out.
  for (int32_t row = 2; row <= 10; ++row) {
    if (text::Contains(m_strAnswer, m_clsRIRDefs[row].m_strRIRString)) {
      m_nRIR = row;
      return Next::Ask;
    }
  }
  return Next::Done;
}

std::optional<std::string> clsRIR::GetNetBlockAnswer(const std::string& answer, const std::string& ipAddress) {
  if (!text::Contains(answer, " (NET-")) return std::string();
  const auto target = AddressNumber(ipAddress);
  if (!target) return std::nullopt;
  const auto lines = text::Split(answer, "\n");
  std::string result;
  for (size_t i = 0; i < lines.size(); i += 2) {
    const std::string& line = lines[i];
    // From the first "(" to the last ")" of the line.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (i + 1 >= lines.size()) return std::nullopt;
    const auto range = text::Split(lines[i + 1], "-");
    if (range.size() < 2) return std::nullopt;
    const auto low = AddressNumber(text::Trim(range[0]));
    const auto high = AddressNumber(text::Trim(range[1]));
    if (!low || !high) return std::nullopt;
    // Overwrites instead of returning, so when several listed blocks hold the address the later
    // one wins. Both ends of a range belong to it.
    if (*low <= *target && *target <= *high) result = line.substr(open + 1, close - open - 1);
  }
  return result;
}

std::string clsRIR::GetJPAnswer(const std::string& answer) {
  const size_t marker = text::Find(answer, kJPContactMarker);
  if (marker == std::string::npos) return {};
  const size_t start = marker + std::char_traits<char>::length(kJPContactMarker);
  const size_t end = answer.find('\n', start);
  // A marker line without its closing newline yields no handle.
  if (end == std::string::npos) return {};
  return text::Trim(answer.substr(start, end - start));
}

std::vector<std::string> clsRIR::FindEmailAddresses(const std::string& answer) {
  std::vector<std::string> found;
  for (const auto& line : text::Split(answer, "\n")) {
    // Drops the whole line, including any contact on it, wherever the word stands.
    if (text::Contains(line, "changed")) continue;
    for (const auto& word : text::Split(line, " ")) {
      if (word.find('@') == std::string::npos || word.find('.') == std::string::npos) continue;
      const std::string address = modDNSHelpers::OnlyEmailAddress(word);
      if (!IsCopyEmailAddress(found, address)) found.push_back(address);
    }
  }
  return found;
}

bool clsRIR::IsCopyEmailAddress(const std::vector<std::string>& list, const std::string& address) {
  for (const auto& entry : list) {
    if (text::Equal(entry, address)) return true;
  }
  return false;
}
