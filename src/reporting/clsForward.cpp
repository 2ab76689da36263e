#include "reporting/clsForward.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "core/modAssert.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "dns/clsDNS.h"
#include "dns/modDNSHelpers.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/NamedLock.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modSMTPWire.h"

namespace {

std::mutex g_attemptsMutex;
std::map<int64_t, int> g_attempts;  // messagenumber -> failed attempts that may pass

bool IsIPv4(const std::string& host) {
  int dots = 0;
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

clsForward::clsForward() = default;
clsForward::~clsForward() = default;

void clsForward::SetTimeLimits(int connectSeconds, int replySeconds) {
  m_nConnectLimitSeconds = connectSeconds;
  m_nReplyLimitSeconds = replySeconds;
}

void clsForward::ForgetAttempts() {
  std::lock_guard lock(g_attemptsMutex);
  g_attempts.clear();
}

bool clsForward::Initialize() {
  modLog::Log("Initialize()");
  bool result = false;
  try {
    std::unique_ptr<platform::Database> db = modDatabase::OpenPreferencesDatabase();
    modAssert::Assert(db != nullptr, "Error opening Preferences database.");
    auto rs = db ? db->Query("SELECT forwardemail, emailaddress, serverport FROM GeneralPreferences") : nullptr;
    if (!modDatabase::IsValidRSwRecord(rs)) {
      m_strStatus = "Forward, no messages to forward";
      modLog::Log(m_strStatus);
    } else if (rs->Field("forwardemail").IntegerValue() == 0) {
      m_strStatus = "Forward not requested for any account";
    } else {
      m_strEmailAddress = rs->Field("emailaddress").StringValue();
      const int64_t port = rs->Field("serverport").IntegerValue();
      m_nPort = port > 0 && port < 65536 ? static_cast<int>(port) : 25;
      const std::string address = text::Trim(m_strEmailAddress);
      if (!modSMTPWire::IsPlainAddress(address)) {
        m_strStatus = "Forward, the forward-to address is not a plain address";
        modLog::Log(m_strStatus);
      } else {
        m_strEmailAddress = address;
        // The exchanger of the recipient's own domain, not of its registered domain.
        const std::string domain = text::Lower(address.substr(address.rfind('@') + 1));
        modLog::Log("Looking up MX for " + domain);
        result = FindExchangers(domain);
        if (result) m_strStatus = "Initialized...";
      }
    }
  } catch (...) {
    modLog::Log("Exception, clsForward.Initialize()");
    result = false;
  }
  return result;
}

// The domain's exchangers by preference; without MX records the domain's own address.
bool clsForward::FindExchangers(const std::string& domain) {
  clsDNS dns;
  const int32_t code = dns.Lookup(domain, 15);
  if (code == 0) {
    std::vector<std::pair<int64_t, std::string>> found;
    for (int32_t i = 0; i < dns.AnswerCount(); ++i) {
      const std::string answer = dns.Answer(i);
      const size_t blank = answer.rfind(' ');
      if (blank == std::string::npos) continue;
      found.emplace_back(text::IntVal(answer), answer.substr(blank + 1));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [preference, host] : found) {
      modLog::Log("Found MX " + host);
      m_strMXs.push_back(host);
    }
    if (!m_strMXs.empty()) return true;
  }
  // A reply without answers comes back as 8 (RFC 5321 5.1: fall back to the address record).
  if (code == 0 || code == 8) {
    const std::string address = modDNSHelpers::LookupIPAddressFromDomain(domain);
    if (!address.empty()) {
      modLog::Log("No MX for " + domain + ", using its address " + address);
      m_strMXs.push_back(address);
      return true;
    }
  }
  m_strStatus = "Error MX lookup " + dns.RCodeAsString(code);
  return false;
}

void clsForward::ForwardEmail() {
  modLog::Log("ForwardEmail()");
  struct Busy {
    Busy() { modBusy::SetTimer(true); }
    ~Busy() { modBusy::SetTimer(false); }
  } busy;
  m_bBusy = true;
  std::unique_ptr<platform::Database> db = modDatabase::OpenBriskoDatabase();
  modAssert::Assert(db != nullptr, "Error opening Brisko database.");
  // Only the numbers first: the messages are read one at a time.
  std::vector<int64_t> numbers;
  if (db)
    db->ForEach("SELECT messagenumber FROM ForwardQueue WHERE messagestatus = ? ORDER BY messagenumber", {0},
                [&](const std::vector<platform::DbValue>& row) { numbers.push_back(row.at(0).IntegerValue()); });
  if (numbers.empty()) modLog::Log("Forward, no items to forward.");
  {
    // Counts of rows that are no longer waiting (removed in the settings window) go.
    std::lock_guard lock(g_attemptsMutex);
    std::erase_if(g_attempts, [&](const auto& entry) {
      return !std::binary_search(numbers.begin(), numbers.end(), entry.first);
    });
  }
  for (const int64_t number : numbers) {
    auto rs = db->Query("SELECT messagecontent FROM ForwardQueue WHERE messagenumber = ? AND messagestatus = ?",
                        {static_cast<long long>(number), 0});
    if (!modDatabase::IsValidRSwRecord(rs)) continue;
    m_nMessageNumber = number;
    m_strMessage = rs->Field("messagecontent").StringValue();
    rs.reset();
    const std::string n = std::to_string(number);
    Outcome outcome = Outcome::Refused;
    try {
      outcome = ForwardMessage();
    } catch (...) {
      m_strStatus = "error ForwardMessage()";
      outcome = Outcome::TryLater;
    }
    if (outcome == Outcome::Delivered) {
      modLog::Log("\nMessage number " + n + " forwarded to " + m_strEmailAddress + "\n");
    } else if (outcome == Outcome::Refused) {
      modLog::Log("\nError, ForwardMessage() " + m_strStatus);
      modLog::Log("Removing message number " + n + " from queue.\n");
    } else {
      int attempts = 0;
      {
        std::lock_guard lock(g_attemptsMutex);
        attempts = ++g_attempts[number];
      }
      modLog::Log("\nError, ForwardMessage() " + m_strStatus);
      if (attempts < kMaxAttempts) {
        modLog::Log("Keeping message number " + n + " in queue after attempt " + std::to_string(attempts) + " of " +
                    std::to_string(kMaxAttempts) + ".\n");
        continue;
      }
      modLog::Log("Giving up on message number " + n + " after " + std::to_string(attempts) +
                  " attempts, removing it from queue.\n");
    }
    {
      std::lock_guard lock(g_attemptsMutex);
      g_attempts.erase(number);
    }
    DeleteMessage(*db);
  }
  ClearSocket();
  m_strMessage.clear();
  m_bBusy = false;
}

clsForward::Outcome clsForward::Failed(const std::string& status) {
  m_strStatus = status;
  return m_bTemporary ? Outcome::TryLater : Outcome::Refused;
}

clsForward::Outcome clsForward::ForwardMessage() {
  modLog::Log("ForwardMessage()");
  ClearSocket();
  ClearMessage();
  m_bTemporary = true;
  if (!CreateConnectSocket()) return Failed("error CreateConnectSocket()");
  if (!GetResponse("220")) return Failed("error GetResponse(), Connect");
  Transmit("HELO brisko_forward");
  if (!GetResponse("250")) return Failed("error GetResponse(), HELO");
  CreateEmailMessage();
  Transmit("MAIL FROM: <" + m_strFrom + ">");
  if (!GetResponse("250")) return Failed("error GetResponse(), MAIL FROM:");
  Transmit("RCPT TO: <" + m_strEmailAddress + ">");
  if (!GetResponse("250")) return Failed("error GetResponse(), RCPT TO:");
  Transmit("DATA");
  if (!GetResponse("354")) return Failed("error GetResponse(), DATA");
  // Dot-stuffed with CR LF line ends, so no line of the message can end DATA early.
  m_strBufferOut = ".\r\n";
  m_TCPSocket->Write({modSMTPWire::DataText(m_strMessage), m_strBufferOut});
  if (!GetResponse("250")) return Failed("error GetResponse(), TX CR/LF .");
  // Accepted: a missing answer to QUIT no longer matters.
  Transmit("QUIT");
  GetResponse("221");
  ClearSocket();
  return Outcome::Delivered;
}

bool clsForward::CreateConnectSocket() {
  modLog::Log("CreateConnectSocket()");
  m_nError = -1;
  for (const std::string& host : m_strMXs) {
    modLog::Log("Forward connecting to " + host);
    // The program's own resolver finds the exchanger's address.
    const std::string address = IsIPv4(host) ? host : modDNSHelpers::LookupIPAddressFromDomain(host);
    if (address.empty()) {
      m_strStatus = "CreateConnectSocket(), no address for " + host;
      modLog::Log(m_strStatus);
      continue;
    }
    m_TCPSocket = std::make_unique<platform::TcpSocket>();
    m_TCPSocket->Address = address;
    m_TCPSocket->Port = m_nPort;
    const auto start = std::chrono::steady_clock::now();
    if (m_TCPSocket->ConnectAndWait(m_nConnectLimitSeconds * 1000)) {
      m_nError = 0;
      return true;
    }
    m_nError = m_TCPSocket->LastErrorCode();
    if (m_nError == 0) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      modLog::Log("ForwardEmail() server timeout " + std::to_string(seconds.count()));
      m_nError = -1;
    } else {
      m_strStatus = "CreateConnectSocket(), error " + std::to_string(m_nError);
      modLog::Log(m_strStatus);
    }
    m_TCPSocket->Close();
  }
  return false;
}

bool clsForward::GetResponse(const std::string& expectedCode) {
  modLog::Log("GetResponse()");
  m_strBufferIn.clear();
  if (!m_TCPSocket) return false;
  modSMTPWire::ReplyWait wait = modSMTPWire::ReadReply(*m_TCPSocket, m_strPending, m_nReplyLimitSeconds);
  if (wait.result != modSMTPWire::ReplyWait::kReply) {
    m_strStatus = wait.result == modSMTPWire::ReplyWait::kTimeout
                      ? "GetResponse() times out at " + std::to_string(wait.seconds)
                      : "GetResponse() " + std::to_string(wait.errorCode);
    modLog::Log(m_strStatus);
    m_bTemporary = true;
    ClearSocket();
    return false;
  }
  m_strBufferIn = std::move(wait.reply);
  if (m_strBufferIn.compare(0, 3, expectedCode) != 0) {
    m_strStatus = "GetResponse(), error " + m_strBufferIn.substr(0, 3);
    modLog::Log(m_strStatus);
    // Only a permanent refusal ends the row; anything else may pass on a later turn.
    m_bTemporary = m_strBufferIn.empty() || m_strBufferIn[0] != '5';
    return false;
  }
  return true;
}

void clsForward::Transmit(const std::string& line) {
  m_strBufferOut = line + "\r\n";
  if (m_TCPSocket) m_TCPSocket->Write(m_strBufferOut);
}

void clsForward::ClearSocket() {
  modLog::Log("ClearSocket()");
  m_strPending.clear();
  if (m_TCPSocket) m_TCPSocket->Close();
  m_TCPSocket.reset();
}

void clsForward::CreateEmailMessage() {
  modLog::Log("CreateEmailMessage()");
  const platform::MailMessage em(m_strMessage);
  m_strFrom = modDNSHelpers::OnlyEmailAddress(em.FromAddress());
  if (!modSMTPWire::IsPlainAddress(m_strFrom)) m_strFrom = modAbuseLookup::SupportAddress();
}

void clsForward::ClearMessage() {
  modLog::Log("ClearMessage()");
  m_strFrom.clear();
}

void clsForward::DeleteMessage(platform::Database& db) {
  modLog::Log("DeleteMessage()");
  platform::NamedLockGuard lock("protectbrisko");
  db.Execute("UPDATE ForwardQueue SET messagestatus = ? WHERE messagenumber = ?",
             {1, static_cast<long long>(m_nMessageNumber)});
}
