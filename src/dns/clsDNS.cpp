#include "dns/clsDNS.h"

#include <cstdlib>

#include "core/modAssert.h"
#include "core/modLog.h"
#include "dns/clsDNSCache.h"
#include "dns/modDNSHelpers.h"
#include "platform/Text.h"
#include "platform/Ticks.h"

namespace {

int TicksToMs(int64_t ticks) { return ticks <= 0 ? 0 : static_cast<int>(ticks * 1000 / 60) + 1; }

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

int32_t clsDNS::Port() const {
  const char* value = std::getenv("BRISKO_DNS_PORT");
  if (value != nullptr) {
    int64_t port = text::IntVal(value);
    if (port > 0 && port <= 65535) return static_cast<int32_t>(port);
  }
  return 53;
}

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

int32_t clsDNS::Lookup(const std::string& name, int32_t type) {
  int32_t result = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    result = NSLookup(name, type);
    if (result != 9 && result != 5 && result != 7) return result;
    SwitchServers();
  }
  return result;
}

int32_t clsDNS::NSLookup(const std::string& name, int32_t type) {
  QueryType = type;
  std::string question;
  if (type == 12) {
    question = modDNSHelpers::FormatIPForLookup(name);
    if (question.empty()) return 6;
  } else {
    if (name.empty()) return 3;
    question = name;
  }

  std::string cached;
  clsDNSCache& cache = clsDNSCache::Shared();
  if (type == 12) {
    cached = cache.QueryForDomain(name);
  } else if (type == 1) {
    cached = cache.QueryForIPAddress(name);
  } else if (type == 15) {
    cached = cache.QueryForMailExchange(name);
  }
  if (!cached.empty()) {
    modLog::Log("Using cached DNS answer " + name + " = " + cached);
    m_strAnswers.push_back(type == 15 ? "10 " + cached : cached);
    ANCOUNT = 1;
    return 0;
  }

  int32_t result = AskServer(question, type);
  if (result != 0) return result;

  if (RCODE == 0 && ANCOUNT != 0) {
    TakeAnswers(name, type);
    return 0;
  }
  if (!((RCODE == 1 || RCODE == 5) && ANCOUNT != 0)) RCODE = 8;
  return RCODE;
}

// One exchange with the current server: connect, send the question, read the whole reply
// and parse it into this object. 0 when a reply was parsed, else 3, 7 or 9.
int32_t clsDNS::AskServer(const std::string& question, int32_t type) {
  DNSMessage query;
  query.ComposeQuestion(type, question);
  const std::string message = query.TransferString();
  if (message.empty()) return 3;  // a label too long to be written

  m_socketDNS = std::make_unique<platform::TcpSocket>();
  platform::TcpSocket& socket = *m_socketDNS;
  struct Closer {
    platform::TcpSocket& s;
    ~Closer() { s.Close(); }
  } closer{socket};

  socket.Port = Port();
  socket.Address = CurrentDNSServer();
  if (!socket.ConnectAndWait(TicksToMs(kTimeoutTicks))) {
    int error = socket.LastErrorCode();
    return (error == platform::kConnectTimeout || error == platform::kNoError) ? 9 : 7;
  }

  const int64_t deadline = platform::Ticks() + kTimeoutTicks;
  mQuery = question;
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
        return 0;
      }
    }
    if (socket.LastErrorCode() != 0) return 7;
    const int64_t left = deadline - platform::Ticks();
    if (left <= 0) return 9;
    socket.WaitForData(TicksToMs(left));
  }
}

void clsDNS::TakeAnswers(const std::string& name, int32_t type) {
  clsDNSCache& cache = clsDNSCache::Shared();
  for (int32_t i = 0; i < ANCOUNT; ++i) {
    const auto& data = AnswerInternal(i)->RDATA;
    auto item = std::make_shared<clsDNSCacheItem>();
    if (type == 15 && data->mMX) {
      m_strAnswers.push_back(std::to_string(data->mMX->Preference) + " " + data->mMX->Exchange);
      if (i == 0) {
        item->m_strDomain = name;
        item->m_strMailExchange = data->mMX->Exchange;
        cache.AddMXEntry(item);
      }
    } else if (type == 1) {
      m_strAnswers.push_back(data->mA);
      item->m_strDomain = name;
      item->m_strIPAddress = data->mA;
      cache.AddIPEntry(item);
    } else if (type == 12) {
      m_strAnswers.push_back(data->mPTR);
      if (!modDNSHelpers::GetDomain(data->mPTR).empty()) {
        item->m_strIPAddress = name;
        item->m_strDomain = data->mPTR;
        cache.AddIPEntry(item);
      }
    }
  }
}
