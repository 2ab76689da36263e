#include "dns/clsDNS.h"

#include <algorithm>
#include <cstdlib>

#include "core/modAssert.h"
#include "core/modLog.h"
#include "dns/clsDNSCache.h"
#include "dns/modDNSHelpers.h"
#include "platform/Environment.h"
#include "platform/Text.h"
#include "platform/Ticks.h"

namespace {

int TicksToMs(int64_t ticks) { return ticks <= 0 ? 0 : static_cast<int>(ticks * 1000 / 60) + 1; }

// The end of this thread's DNS budget in ticks; 0 while no budget runs.
thread_local int64_t t_budgetEnd = 0;

// The deadline of one wait: the time-out, or the budget's end when that comes first.
int64_t WaitDeadline() {
  const int64_t deadline = platform::Ticks() + clsDNS::kTimeoutTicks;
  return t_budgetEnd != 0 ? std::min(deadline, t_budgetEnd) : deadline;
}

uint8_t At(const std::string& m, size_t i) { return i < m.size() ? static_cast<uint8_t>(m[i]) : 0; }

// Passes over a name at `pos` (labels, or a pointer that ends it); false past the end.
bool SkipName(const std::string& m, size_t& pos) {
  for (int labels = 0; labels < 128 && pos < m.size(); ++labels) {
    const uint8_t len = At(m, pos);
    if (len == 0) {
      pos += 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= m.size();
    }
    pos += 1 + len;
  }
  return false;
}

uint32_t Long(const std::string& m, size_t pos) {
  return (uint32_t{At(m, pos)} << 24) | (uint32_t{At(m, pos + 1)} << 16) | (uint32_t{At(m, pos + 2)} << 8) |
         At(m, pos + 3);
}

// How long a "no such name" reply may be kept: the lesser of its SOA record's time to live
// and the SOA's minimum field, or the cache's default when the reply holds no SOA.
std::chrono::seconds NegativeTTL(const std::string& m) {
  if (m.size() < 12) return clsDNSCache::kNegativeTTL;
  const size_t questions = At(m, 4) * 256u + At(m, 5);
  const size_t answers = At(m, 6) * 256u + At(m, 7);
  const size_t authority = At(m, 8) * 256u + At(m, 9);
  size_t pos = 12;
  for (size_t i = 0; i < questions; ++i) {
    if (!SkipName(m, pos)) return clsDNSCache::kNegativeTTL;
    pos += 4;
  }
  for (size_t i = 0; i < answers + authority; ++i) {
    if (!SkipName(m, pos) || pos + 10 > m.size()) break;
    const auto type = static_cast<DNSRecordType>(At(m, pos) * 256u + At(m, pos + 1));
    const uint32_t ttl = Long(m, pos + 4);
    const size_t length = At(m, pos + 8) * 256u + At(m, pos + 9);
    const size_t data = pos + 10;
    if (data + length > m.size()) break;
    if (i >= answers && type == DNSRecordType::SOA && length >= 22) {
      size_t p = data;
      if (!SkipName(m, p) || !SkipName(m, p) || p + 20 > data + length) break;
      const uint32_t minimum = Long(m, p + 16);
      return std::chrono::seconds(std::clamp<uint32_t>(std::min(ttl, minimum), 1, 86400));
    }
    pos = data + length;
  }
  return clsDNSCache::kNegativeTTL;
}

// The server at `index` of BRISKO_DNS_SERVERS, repeating the list when it is short.
std::string OverrideServer(size_t index, const char* fallback) {
  const auto servers = modDNSHelpers::DNSServerOverride();
  return servers.empty() ? std::string(fallback) : servers[index % servers.size()];
}

}  // namespace

clsDNS::clsDNS() { Constructor(); }

clsDNS::~clsDNS() { Destructor(); }

void clsDNS::Constructor() {
  m_strRCodes = {"No error condition", "Format error", "Server failure",     "Name error",
                 "Not implemented",    "Refused",      "Invalid IP address", "Network error",
                 "Non existant domain", "Query timeout"};
  m_strDefaultDNSServer = modDNSHelpers::GetDefaultDNSServer();
  m_strCurrentDNSServer = m_strDefaultDNSServer;
  m_socketDNS = std::make_unique<platform::TcpSocket>();
}

void clsDNS::Destructor() {
  if (m_socketDNS) m_socketDNS->Close();
}

std::string clsDNS::FirstPublicDNSServer() { return OverrideServer(1, kFirstPublicDNSServer); }

std::string clsDNS::SecondPublicDNSServer() { return OverrideServer(2, kSecondPublicDNSServer); }

int32_t clsDNS::Port() const { return platform::env::DNSPort().value_or(53); }

std::string clsDNS::Answer(int32_t index) const {
  modAssert::Assert(index >= 0 && index < static_cast<int32_t>(m_strAnswers.size()), "DNS answers out of bounds");
  return m_strAnswers.at(static_cast<size_t>(index));
}

std::string clsDNS::RCodeAsString(int32_t code) const {
  modAssert::Assert(code >= 0 && code < static_cast<int32_t>(m_strRCodes.size()), "RCode out of bounds");
  return m_strRCodes.at(static_cast<size_t>(code));
}

std::string clsDNS::SocketErrorAsString() const {
  return std::to_string(m_socketDNS ? m_socketDNS->LastErrorCode() : 0);
}

void clsDNS::SwitchServers() {
  const std::string first = FirstPublicDNSServer();
  const std::string second = SecondPublicDNSServer();
  std::string next;
  if (text::Equal(m_strCurrentDNSServer, first)) {
    modLog::Log("Switching DNS server from " + first + " to " + second);
    next = second;
  } else if (text::Equal(m_strCurrentDNSServer, second)) {
    modLog::Log("Switching DNS server from " + second + " to " + m_strDefaultDNSServer);
    next = m_strDefaultDNSServer;
  } else {
    modLog::Log("Switching DNS server from " + m_strDefaultDNSServer + " to " + first);
    next = first;
  }
  m_strCurrentDNSServer = next;
}

clsDNS::Budget::Budget(double seconds) : m_previous(t_budgetEnd) {
  const double ticks = std::clamp(seconds, 0.0, 3600.0) * 60.0;
  const int64_t end = platform::Ticks() + static_cast<int64_t>(ticks);
  t_budgetEnd = m_previous != 0 ? std::min(m_previous, end) : end;
  if (t_budgetEnd == 0) t_budgetEnd = 1;  // 0 means no budget
}

clsDNS::Budget::~Budget() { t_budgetEnd = m_previous; }

bool clsDNS::BudgetSpent() { return t_budgetEnd != 0 && platform::Ticks() >= t_budgetEnd; }

int32_t clsDNS::Lookup(const std::string& name, DNSRecordType type) {
  int32_t result = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    result = NSLookup(name, type);
    if (result != 9 && result != 5 && result != 7) return result;
    if (BudgetSpent()) return result;  // no other server would be asked either
    SwitchServers();
  }
  return result;
}

int32_t clsDNS::NSLookup(const std::string& name, DNSRecordType type) {
  QueryType = type;
  m_bAnsweredNo = false;
  std::string question;
  if (type == DNSRecordType::PTR) {
    question = modDNSHelpers::FormatIPForLookup(name);
    if (question.empty()) return 6;
  } else {
    if (name.empty()) return 3;
    question = name;
  }

  std::string cached;
  clsDNSCache& cache = clsDNSCache::Shared();
  if (type == DNSRecordType::PTR) {
    cached = cache.QueryForDomain(name);
  } else if (type == DNSRecordType::A) {
    cached = cache.QueryForIPAddress(name);
  } else if (type == DNSRecordType::MX) {
    for (const auto& [preference, exchange] : cache.QueryForMailExchanges(name))
      m_strAnswers.push_back(std::to_string(preference) + " " + exchange);
    if (!m_strAnswers.empty()) {
      modLog::Log("Using cached DNS answer " + name + " = " + m_strAnswers.front() + " and " +
                  std::to_string(m_strAnswers.size() - 1) + " more");
      ANCOUNT = static_cast<int32_t>(m_strAnswers.size());
      return 0;
    }
  }
  if (!cached.empty()) {
    modLog::Log("Using cached DNS answer " + name + " = " + cached);
    m_strAnswers.push_back(cached);
    ANCOUNT = 1;
    return 0;
  }

  if (cache.IsNegative(type, name)) {
    modLog::Log("Using cached DNS answer " + name + " = none");
    m_bAnsweredNo = true;
    ANCOUNT = 0;
    RCODE = 8;
    return RCODE;
  }
  if (BudgetSpent()) {
    modLog::Log("DNS time of this rating spent, no answer for " + name);
    ANCOUNT = 0;
    return 9;
  }

  int32_t result = AskServer(question, type);
  if (result != 0) return result;

  if (RCODE == 0 && ANCOUNT != 0) {
    TakeAnswers(name, type);
    return 0;
  }
  if (RCODE == 3 || (RCODE == 0 && ANCOUNT == 0)) {
    m_bAnsweredNo = true;
    cache.AddNegative(type, name, m_negativeTTL);
  }
  if (!((RCODE == 1 || RCODE == 5) && ANCOUNT != 0)) RCODE = 8;
  return RCODE;
}

// One exchange over UDP with the current server. The socket is connected, so the kernel
// takes datagrams from that server only; a reply counts when it carries the question's id
// and the question itself.
clsDNS::Udp clsDNS::AskOverUdp(const std::string& message, int64_t deadline) {
  platform::UdpPeer peer;
  switch (peer.Open(CurrentDNSServer(), Port())) {
    case platform::UdpPeer::Result::kOk: break;
    case platform::UdpPeer::Result::kNotNumeric: return Udp::kAskOverTcp;  // a server given by name: the TCP path resolves it
    default: return Udp::kNetworkError;
  }
  if (peer.Send(message) != platform::UdpPeer::Result::kOk) return Udp::kNetworkError;
  const size_t questionEnd = message.size();
  std::string datagram;
  for (;;) {
    const int64_t left = deadline - platform::Ticks();
    if (left <= 0) return Udp::kTimeout;
    switch (peer.Receive(datagram, TicksToMs(left))) {
      case platform::UdpPeer::Result::kOk: break;
      case platform::UdpPeer::Result::kNothingYet: continue;
      // Nothing takes UDP there (or it went away): the same server is asked over TCP.
      case platform::UdpPeer::Result::kRefused: return Udp::kAskOverTcp;
      default: return Udp::kNetworkError;
    }
    if (datagram.size() < questionEnd || datagram.compare(0, 2, message, 0, 2) != 0 || (At(datagram, 2) & 0x80) == 0 ||
        datagram.compare(12, questionEnd - 12, message, 12, questionEnd - 12) != 0) {
      continue;  // not the answer to this question
    }
    if (At(datagram, 2) & 0x02) return Udp::kAskOverTcp;  // truncated
    Parse(datagram);
    m_negativeTTL = NegativeTTL(datagram);
    return Udp::kAnswered;
  }
}

// One exchange with the current server: connect, send the question, read the whole reply
// and parse it into this object. 0 when a reply was parsed, else 3, 7 or 9.
int32_t clsDNS::AskServer(const std::string& question, DNSRecordType type) {
  DNSMessage query;
  query.ComposeQuestion(type, question);
  const std::string message = query.TransferString();
  if (message.empty()) return 3;  // a label too long to be written

  mQuery = question;
  switch (AskOverUdp(message, WaitDeadline())) {
    case Udp::kAnswered: return 0;
    case Udp::kTimeout: return 9;
    case Udp::kNetworkError: return 7;
    case Udp::kAskOverTcp: break;
  }
  if (BudgetSpent()) return 9;

  m_socketDNS = std::make_unique<platform::TcpSocket>();
  platform::TcpSocket& socket = *m_socketDNS;
  struct Closer {
    platform::TcpSocket& s;
    ~Closer() { s.Close(); }
  } closer{socket};

  socket.Port = Port();
  socket.Address = CurrentDNSServer();
  if (!socket.ConnectAndWait(TicksToMs(WaitDeadline() - platform::Ticks()))) {
    int error = socket.LastErrorCode();
    return (error == platform::kConnectTimeout || error == platform::kNoError) ? 9 : 7;
  }

  const int64_t deadline = WaitDeadline();
  const std::string frame = PackIntegerToString(static_cast<int32_t>(message.size())) + message;
  if (!socket.Write(frame, TicksToMs(deadline - platform::Ticks()))) {
    return platform::Ticks() >= deadline ? 9 : 7;
  }

  std::string reply;
  for (;;) {
    reply += socket.ReadAll();
    if (reply.size() >= 2) {
      size_t length = static_cast<uint8_t>(reply[0]) * 256u + static_cast<uint8_t>(reply[1]);
      if (reply.size() >= 2 + length) {
        Parse(reply.substr(2, length));
        m_negativeTTL = NegativeTTL(reply.substr(2, length));
        return 0;
      }
    }
    if (socket.LastErrorCode() != 0) return 7;
    const int64_t left = deadline - platform::Ticks();
    if (left <= 0) return 9;
    socket.WaitForData(TicksToMs(left));
  }
}

// The MX records of the answer, by preference, all of them cached for the shortest of their
// times to live.
void clsDNS::TakeMailExchanges(const std::string& name) {
  std::vector<clsDNSCache::MailExchange> records;
  int32_t ttl = 0;
  for (int32_t i = 0; i < ANCOUNT; ++i) {
    const auto answer = AnswerInternal(i);
    if (!answer->RDATA->mMX) continue;
    records.emplace_back(answer->RDATA->mMX->Preference, answer->RDATA->mMX->Exchange);
    if (answer->RTTL > 0 && (ttl == 0 || answer->RTTL < ttl)) ttl = answer->RTTL;
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [preference, exchange] : records) m_strAnswers.push_back(std::to_string(preference) + " " + exchange);
  clsDNSCache::Shared().AddMailExchanges(name, std::move(records), ttl);
}

void clsDNS::TakeAnswers(const std::string& name, DNSRecordType type) {
  if (type == DNSRecordType::MX) return TakeMailExchanges(name);
  clsDNSCache& cache = clsDNSCache::Shared();
  for (int32_t i = 0; i < ANCOUNT; ++i) {
    const auto& data = AnswerInternal(i)->RDATA;
    auto item = std::make_shared<clsDNSCacheItem>();
    if (type == DNSRecordType::A) {
      m_strAnswers.push_back(data->mA);
      item->m_strDomain = name;
      item->m_strIPAddress = data->mA;
      cache.AddIPEntry(item);
    } else if (type == DNSRecordType::AAAA) {
      // Not cached: the cache's address entries are IPv4, which the other lookups expect.
      m_strAnswers.push_back(data->mAAAA);
    } else if (type == DNSRecordType::PTR) {
      m_strAnswers.push_back(data->mPTR);
      if (!modDNSHelpers::GetDomain(data->mPTR).empty()) {
        item->m_strIPAddress = name;
        item->m_strDomain = data->mPTR;
        cache.AddIPEntry(item);
      }
    }
  }
}
