#include "reporting/clsSMTPSender.h"

#include <openssl/evp.h>

#include <vector>

#include "core/modAssert.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "reporting/modSMTPWire.h"

namespace {

// One line of Base64, however long the text.
std::string Base64Line(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

clsSMTPSender::clsSMTPSender(const std::string& server, int port, bool secure)
    : m_strSMTPServer(server), m_nSMTPPort(port), m_bSecureServer(secure) {}

clsSMTPSender::~clsSMTPSender() {
  if (m_TCPSocket && m_TCPSocket->IsConnected()) {
    Transmit("QUIT");
    GetResponse("221", m_timeouts.quitMs);
    ClearSocket();
  }
}

std::string clsSMTPSender::Error() const { return m_strError; }

std::string clsSMTPSender::LastReplyCode() const { return m_strBufferIn.substr(0, 3); }

bool clsSMTPSender::IsConnected() {
  if (!m_TCPSocket) return false;
  // Takes in what waits without reading it, so that a close by the server shows.
  if (m_TCPSocket->IsConnected() && m_TCPSocket->BytesAvailable() < modSMTPWire::kMaxReply)
    m_TCPSocket->Poll(modSMTPWire::kMaxReply);
  return m_TCPSocket->IsConnected();
}

void clsSMTPSender::SetTimeLimits(int replySeconds, int connectSeconds) {
  m_timeouts = modSMTPWire::Timeouts::All(replySeconds * 1000);
  m_nConnectLimitSeconds = connectSeconds;
}

void clsSMTPSender::ClearSocket() {
  m_nError = 0;
  m_strError.clear();
  m_strPending.clear();
  m_bInTransaction = false;
  if (m_TCPSocket) m_TCPSocket->Close();
}

bool clsSMTPSender::CreateConnectSocket() {
  ClearSocket();
  m_TCPSocket = std::make_unique<platform::TcpSocket>();
  modAssert::Assert(m_TCPSocket != nullptr, "Error creating socket!");
  m_TCPSocket->Address = m_strSMTPServer;
  m_TCPSocket->Port = m_nSMTPPort;
  m_TCPSocket->Secure = m_bSecureServer;
  // The wait is bounded so that a server that never completes the handshake cannot hold us.
  if (!modSMTPWire::Connect(*m_TCPSocket, m_nConnectLimitSeconds * 1000, &m_stop)) {
    m_nError = m_TCPSocket->LastErrorCode();
    if (m_nError == 0) m_nError = platform::kConnectTimeout;
    m_strError = m_stop.Requested() ? std::string(kStopped) : std::string(kConnectError) + std::to_string(m_nError);
    modLog::Log(m_strError);
    m_TCPSocket->Close();
  }
  return m_nError == 0;
}

void clsSMTPSender::Transmit(const std::string& line) {
  m_strBufferOut = line + "\r\n";
  if (m_TCPSocket) m_TCPSocket->Write(m_strBufferOut);
}

// Reads one whole reply, however it is split and however many lines it has.
bool clsSMTPSender::GetResponse(const std::string& expectedCode, int limitMs) {
  m_strBufferIn.clear();
  if (!m_TCPSocket) return false;
  using modSMTPWire::ReplyWait;
  ReplyWait wait = modSMTPWire::ReadReply(*m_TCPSocket, m_strPending, limitMs, &m_stop);
  if (wait.result != ReplyWait::kReply) {
    m_strError = wait.result == ReplyWait::kTimeout  ? std::string(kReplyTimeout) + std::to_string(wait.seconds)
                 : wait.result == ReplyWait::kStopped ? std::string(kStopped)
                                                      : std::string(kReplyError) + std::to_string(wait.errorCode);
    modLog::Log(m_strError);
    Abandon();
    return false;
  }
  m_strBufferIn = std::move(wait.reply);
  // The code of a multi-line reply stands on its last line as well.
  const size_t last = m_strBufferIn.rfind('\n', m_strBufferIn.size() - 2);
  const std::string finalLine = last == std::string::npos ? m_strBufferIn : m_strBufferIn.substr(last + 1);
  if (finalLine.compare(0, 3, expectedCode) != 0 || m_strBufferIn.compare(0, 3, expectedCode) != 0) {
    m_strError = std::string(kWrongReply) + m_strBufferIn;
    modLog::Log(m_strError);
    return false;
  }
  return true;
}

// After a lost connection or a silent server, a late reply would be taken for the answer to
// the next command: the connection is given up instead.
void clsSMTPSender::Abandon() {
  m_bInTransaction = false;
  m_strPending.clear();
  if (m_TCPSocket) m_TCPSocket->Close();
}

bool clsSMTPSender::Step(const std::string& line, const std::string& expectedCode, int limitMs) {
  Transmit(line);
  return GetResponse(expectedCode, limitMs);
}

bool clsSMTPSender::Connect(bool useLogin, const std::string& userName, const std::string& password) {
  if (!CreateConnectSocket()) return false;
  const int command = m_timeouts.commandMs;
  if (!GetResponse("220", m_timeouts.greetingMs)) return false;
  if (!Step("HELO brisko_sender", "250", command)) return false;
  if (!useLogin) return true;
  if (!Step("AUTH LOGIN", "334", command)) return false;
  if (!Step(Base64Line(userName), "334", command)) return false;
  const bool ok = Step(Base64Line(password), "235", command);
  m_strBufferOut.clear();  // it held a secret
  return ok;
}

// A refused step inside a transaction ends it, so the next message starts afresh.
bool clsSMTPSender::Refused() {
  if (m_bInTransaction && m_TCPSocket && m_TCPSocket->IsConnected()) {
    const std::string error = m_strError;
    const std::string reply = m_strBufferIn;
    Transmit("RSET");
    GetResponse("250", m_timeouts.commandMs);
    m_strError = error;
    m_strBufferIn = reply;
  }
  m_bInTransaction = false;
  return false;
}

bool clsSMTPSender::SendMessage(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& body) {
  modAssert::Assert(m_TCPSocket != nullptr, "Error nil socket.");
  if (!m_TCPSocket || !m_TCPSocket->IsConnected()) {
    modLog::Log(kNotConnected);
    return false;
  }
  const std::string sender = text::Trim(from);
  if (!modSMTPWire::IsPlainAddress(sender)) {
    m_strError = std::string(kBadAddress) + "(sender)";
    modLog::Log(m_strError);
    return false;
  }
  // Pieces without a plain address are dropped from the envelope and the To line alike.
  std::vector<std::string> recipients;
  std::string kept;
  bool dropped = false;
  for (const std::string& piece : text::Split(to, ",")) {
    const std::string address = modDNSHelpers::OnlyEmailAddress(piece);
    if (!modSMTPWire::IsPlainAddress(address)) {
      modLog::Log("SendMessage(), dropped a recipient that is not a plain address.");
      dropped = true;
      continue;
    }
    recipients.push_back(address);
    if (!kept.empty()) kept += ", ";
    kept += text::Trim(modSMTPWire::HeaderValue(piece));
  }
  const std::string toHeader = dropped ? kept : modSMTPWire::HeaderValue(to);
  if (recipients.empty()) {
    m_strError = std::string(kBadAddress) + "(no recipient)";
    modLog::Log(m_strError);
    return false;
  }

  if (!Step("MAIL FROM: <" + sender + ">", "250", m_timeouts.commandMs)) return Refused();
  m_bInTransaction = true;
  for (const std::string& address : recipients)
    if (!Step("RCPT TO: <" + address + ">", "250", m_timeouts.commandMs)) return Refused();
  if (!Step("DATA", "354", m_timeouts.dataMs)) return Refused();

  std::string header = "From: " + sender + "\r\n";
  header += "To: " + toHeader + "\r\n";
  header += "Subject: " + modSMTPWire::HeaderValue(subject) + "\r\n";
  header += "Date: " + modSMTPWire::DateHeaderValue() + "\r\n\r\n";
  const std::string data = modSMTPWire::DataText(body);
  m_strBufferOut = ".\r\n";
  m_bInTransaction = false;  // the server ends the transaction either way
  if (!modSMTPWire::WriteBlocks(*m_TCPSocket, {header, data, m_strBufferOut}, m_timeouts.blockMs, &m_stop)) {
    m_strError = m_stop.Requested() ? std::string(kStopped)
                                    : std::string(kReplyError) + std::to_string(m_TCPSocket->LastErrorCode());
    modLog::Log(m_strError);
    Abandon();
    return false;
  }
  return GetResponse("250", m_timeouts.endMs);
}
