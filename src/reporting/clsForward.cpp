#include "reporting/clsForward.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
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

using modDatabase::ForwardStatus;
using modDatabase::Stored;

std::mutex g_liveMutex;
std::set<clsForward*> g_live;  // the turns under way, for StopAll

int64_t SecondsSince1970() { return static_cast<int64_t>(std::time(nullptr)); }

bool IsIPv4(const std::string& host) {
  int dots = 0;
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

clsForward::clsForward() {
  std::lock_guard lock(g_liveMutex);
  g_live.insert(this);
}

clsForward::~clsForward() {
  std::lock_guard lock(g_liveMutex);
  g_live.erase(this);
}

void clsForward::StopAll() {
  std::lock_guard lock(g_liveMutex);
  for (clsForward* forward : g_live) forward->RequestStop();
}

void clsForward::SetTimeouts(int connectMs, const modSMTPWire::Timeouts& timeouts) {
  m_nConnectLimitMs = connectMs;
  m_timeouts = timeouts;
}

std::chrono::seconds clsForward::RetryDelay(int attempts, std::chrono::seconds base) {
  const int doublings = std::clamp(attempts - 1, 0, kMaxAttempts - 1);
  return base * (int64_t{1} << doublings);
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

// The domain's exchangers (the resolver gives them by preference); without MX records the
// domain's own address.
bool clsForward::FindExchangers(const std::string& domain) {
  clsDNS dns;
  const int32_t code = dns.Lookup(domain, kDnsMX);
  if (code == 0) {
    for (int32_t i = 0; i < dns.AnswerCount(); ++i) {
      const std::string answer = dns.Answer(i);
      const size_t blank = answer.rfind(' ');
      if (blank == std::string::npos) continue;
      modLog::Log("Found MX " + answer.substr(blank + 1));
      m_strMXs.push_back(answer.substr(blank + 1));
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

// The waiting rows whose time has come, the longest due first (so that a row that keeps
// failing does not hold up the others). A next attempt further ahead than
// the longest wait comes from a clock that was set back: that row is due as well.
std::vector<int64_t> clsForward::DueMessages() {
  const int64_t now = SecondsSince1970();
  const int64_t latest = now + RetryDelay(kMaxAttempts, m_retryBase).count();
  std::vector<int64_t> numbers;
  m_db->ForEach(
      "SELECT messagenumber FROM ForwardQueue WHERE messagestatus = ? AND "
      "(IFNULL(nextattempt, 0) <= ? OR nextattempt > ?) ORDER BY IFNULL(nextattempt, 0), messagenumber",
      {Stored(ForwardStatus::kWaiting), static_cast<long long>(now), static_cast<long long>(latest)},
      [&](const std::vector<platform::DbValue>& row) { numbers.push_back(row.at(0).IntegerValue()); });
  return numbers;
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
  m_db = db.get();
  const std::vector<int64_t> numbers = db ? DueMessages() : std::vector<int64_t>{};
  if (numbers.empty()) modLog::Log("Forward, no items to forward.");
  for (const int64_t number : numbers) {
    if (m_stop.Requested()) {
      modLog::Log("Forwarding stopped; the queue waits for the next turn.");
      break;
    }
    // Read again: the row may have been sent or removed since the list was made.
    auto rs = db->Query("SELECT messagecontent, attempts FROM ForwardQueue WHERE messagenumber = ? AND messagestatus = ?",
                        {static_cast<long long>(number), Stored(ForwardStatus::kWaiting)});
    if (!modDatabase::IsValidRSwRecord(rs)) continue;
    m_nMessageNumber = number;
    m_strMessage = rs->Field("messagecontent").StringValue();
    const int attempt = static_cast<int>(rs->Field("attempts").IntegerValue()) + 1;
    rs.reset();
    Outcome outcome = Outcome::TryLater;
    try {
      outcome = ForwardMessage();
    } catch (...) {
      m_strStatus = "error ForwardMessage()";
    }
    if (outcome == Outcome::Delivered) {
      modLog::Log("\nMessage number " + std::to_string(number) + " forwarded to " + m_strEmailAddress + "\n");
    } else if (SettleFailure(outcome, attempt)) {
      break;
    }
  }
  ClearSocket();
  m_strMessage.clear();
  m_db = nullptr;
  m_bBusy = false;
}

// Logs a failed message and records it: kept for a later attempt or given up. True when the
// turn ends here.
bool clsForward::SettleFailure(Outcome outcome, int attempt) {
  const std::string n = std::to_string(m_nMessageNumber);
  modLog::Log("\nError, ForwardMessage() " + m_strStatus);
  if (outcome == Outcome::Stopped) {
    modLog::Log("Forwarding stopped; message number " + n + " stays in queue.\n");
    return true;
  }
  if (outcome == Outcome::TryLater && attempt < kMaxAttempts) {
    NoteFailedAttempt(attempt);
    modLog::Log("Keeping message number " + n + " in queue after attempt " + std::to_string(attempt) + " of " +
                std::to_string(kMaxAttempts) + "; next attempt in " +
                std::to_string(RetryDelay(attempt, m_retryBase).count()) + " seconds.\n");
  } else {
    modLog::Log("Giving up on message number " + n +
                (outcome == Outcome::Refused ? ", refused by the exchanger"
                                             : " after " + std::to_string(attempt) + " attempts") +
                "; it stays in queue as not forwarded.\n");
    if (outcome == Outcome::TryLater) NoteFailedAttempt(attempt);
    MarkMessage(ForwardStatus::kGivenUp);
  }
  // An exchanger that cannot be reached would cost every other message the same wait.
  if (outcome == Outcome::TryLater && !m_bMailStarted) {
    modLog::Log("Forward, the exchanger cannot be reached; the queue waits for the next turn.");
    return true;
  }
  return false;
}

clsForward::Outcome clsForward::Failed(const std::string& status) {
  m_strStatus = status;
  if (m_stop.Requested()) return Outcome::Stopped;
  // A refusal of the greeting or of HELO is the exchanger's, not the message's: the message
  // waits for a later attempt like one that found no exchanger.
  return m_bTemporary || !m_bMailStarted ? Outcome::TryLater : Outcome::Refused;
}

clsForward::Outcome clsForward::ForwardMessage() {
  modLog::Log("ForwardMessage()");
  ClearSocket();
  ClearMessage();
  m_bTemporary = true;
  m_bMailStarted = false;
  const int command = m_timeouts.commandMs;
  if (!CreateConnectSocket()) return Failed("error CreateConnectSocket()");
  if (!GetResponse("220", m_timeouts.greetingMs)) return Failed("error GetResponse(), Connect");
  if (!Step("HELO brisko_forward", "250", command)) return Failed("error GetResponse(), HELO");
  CreateEmailMessage();
  m_bMailStarted = true;
  if (!Step("MAIL FROM: <" + m_strFrom + ">", "250", command)) return Failed("error GetResponse(), MAIL FROM:");
  if (!Step("RCPT TO: <" + m_strEmailAddress + ">", "250", command)) return Failed("error GetResponse(), RCPT TO:");
  if (!Step("DATA", "354", m_timeouts.dataMs)) return Failed("error GetResponse(), DATA");
  // Dot-stuffed with CR LF line ends, so no line of the message can end DATA early.
  m_strBufferOut = ".\r\n";
  if (!modSMTPWire::WriteBlocks(*m_TCPSocket, {modSMTPWire::DataText(m_strMessage), m_strBufferOut},
                                m_timeouts.blockMs, &m_stop)) {
    m_strStatus = "Transmit() " + std::to_string(m_TCPSocket->LastErrorCode());
    modLog::Log(m_strStatus);
    ClearSocket();
    return Failed("error Transmit(), TX CR/LF .");
  }
  if (!GetResponse("250", m_timeouts.endMs)) return Failed("error GetResponse(), TX CR/LF .");
  // Recorded the moment it is accepted: whatever happens from here on, it is not sent again.
  DeleteMessage();
  Transmit("QUIT");
  GetResponse("221", m_timeouts.quitMs);
  ClearSocket();
  return Outcome::Delivered;
}

bool clsForward::CreateConnectSocket() {
  modLog::Log("CreateConnectSocket()");
  m_nError = -1;
  for (const std::string& host : m_strMXs) {
    if (m_stop.Requested()) return false;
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
    if (modSMTPWire::Connect(*m_TCPSocket, m_nConnectLimitMs, &m_stop)) {
      m_nError = 0;
      return true;
    }
    m_nError = m_TCPSocket->LastErrorCode();
    if (m_nError == 0 || m_nError == platform::kConnectTimeout) {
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

bool clsForward::GetResponse(const std::string& expectedCode, int limitMs) {
  modLog::Log("GetResponse()");
  m_strBufferIn.clear();
  if (!m_TCPSocket) return false;
  using modSMTPWire::ReplyWait;
  ReplyWait wait = modSMTPWire::ReadReply(*m_TCPSocket, m_strPending, limitMs, &m_stop);
  if (wait.result != ReplyWait::kReply) {
    m_strStatus = wait.result == ReplyWait::kTimeout   ? "GetResponse() times out at " + std::to_string(wait.seconds)
                  : wait.result == ReplyWait::kStopped ? std::string("GetResponse() stopped")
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

bool clsForward::Step(const std::string& line, const std::string& expectedCode, int limitMs) {
  Transmit(line);
  return GetResponse(expectedCode, limitMs);
}

void clsForward::Transmit(const std::string& line) {
  m_strBufferOut = line + "\r\n";
  if (m_TCPSocket) m_TCPSocket->Write(m_strBufferOut, m_timeouts.blockMs);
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

// Sets the status of the row being sent, while it still waits; a busy file is tried again.
bool clsForward::MarkMessage(ForwardStatus status) {
  modLog::Log(status == ForwardStatus::kForwarded ? "DeleteMessage()" : "MarkMessage()");
  if (!m_db) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::NamedLockGuard lock("protectbrisko");
    if (m_db->Execute("UPDATE ForwardQueue SET messagestatus = ? WHERE messagenumber = ? AND messagestatus = ?",
                      {Stored(status), static_cast<long long>(m_nMessageNumber), Stored(ForwardStatus::kWaiting)}) &&
        m_db->Commit())
      return true;
    modLog::Log("Error marking message number " + std::to_string(m_nMessageNumber) + ", " + m_db->ErrorMessage());
  }
  return false;
}

void clsForward::NoteFailedAttempt(int attempts) {
  const int64_t next = SecondsSince1970() + RetryDelay(attempts, m_retryBase).count();
  platform::NamedLockGuard lock("protectbrisko");
  m_db->Execute("UPDATE ForwardQueue SET attempts = ?, nextattempt = ? WHERE messagenumber = ? AND messagestatus = ?",
                {attempts, static_cast<long long>(next), static_cast<long long>(m_nMessageNumber),
                 Stored(ForwardStatus::kWaiting)});
  m_db->Commit();
}
