#include "reporting/clsSMTPSender.h"

#include "platform/Net.h"

clsSMTPSender::clsSMTPSender(const std::string& server, int port, bool secure)
    : m_strSMTPServer(server), m_nSMTPPort(port), m_bSecureServer(secure) {}

clsSMTPSender::~clsSMTPSender() = default;

bool clsSMTPSender::Connect(bool, const std::string&, const std::string&) { return false; }

bool clsSMTPSender::SendMessage(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}

std::string clsSMTPSender::Error() const { return m_strError; }

std::string clsSMTPSender::LastReplyCode() const { return m_strBufferIn.substr(0, 3); }

void clsSMTPSender::SetTimeLimits(int replySeconds, int connectSeconds) {
  m_nReplyLimitSeconds = replySeconds;
  m_nConnectLimitSeconds = connectSeconds;
}

void clsSMTPSender::ClearSocket() {}
bool clsSMTPSender::CreateConnectSocket() { return false; }
bool clsSMTPSender::GetResponse(const std::string&) { return false; }
void clsSMTPSender::Transmit(const std::string&) {}
bool clsSMTPSender::Step(const std::string&, const std::string&) { return false; }
