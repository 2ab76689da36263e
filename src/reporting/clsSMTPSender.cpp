/*
 * Sends mail over one SMTP connection held by m_dialogue. Connect opens it and may log in,
 * SendMessage can then run repeatedly, and the destructor says goodbye. The results of these steps
 * pass through Said, which turns a failure into the text for Error and a log entry, while
 * LastReplyCode reads straight from the dialogue.
 */
#include "reporting/clsSMTPSender.h"

#include <vector>

#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "platform/Base64.h"
#include "platform/Text.h"
#include "reporting/modSMTPWire.h"

// Only stores the settings; no connection exists until Connect. The wait is in milliseconds.
clsSMTPSender::clsSMTPSender(const std::string& server, int port, bool secure)
    : m_strSMTPServer(server), m_nSMTPPort(port), m_bSecureServer(secure) {
  m_dialogue.SetConnectWait(60 * 1000);
}

clsSMTPSender::~clsSMTPSender() {
  // A failed QUIT has no caller left to tell, so Said is used here for its log entry.
  if (m_dialogue.IsOpen()) Said(m_dialogue.Quit());
}

std::string clsSMTPSender::Error() const { return m_strError; }

std::string clsSMTPSender::LastReplyCode() const { return m_dialogue.Code(); }

bool clsSMTPSender::IsConnected() { return m_dialogue.StillOpen(); }

void clsSMTPSender::SetTimeLimits(int replySeconds, int connectSeconds) {
  // Seconds become milliseconds in an int, so arguments must not exceed 2147483.
  m_dialogue.SetWaits(modSMTPWire::Timeouts::All(replySeconds * 1000));
  m_dialogue.SetConnectWait(connectSeconds * 1000);
}

// A failed step of the dialogue, in the sender's words: the error text, logged.
bool clsSMTPSender::Said(bool ok) {
  // Success leaves m_strError untouched; an earlier text stays until the next Connect clears it or
  // another failure replaces it.
  if (ok) return true;
  using modSMTPWire::Failure;
  const Failure& failure = m_dialogue.Failed();
  switch (failure.kind) {
    case Failure::kConnect: m_strError = kConnectError + std::to_string(failure.errorCode); break;
    case Failure::kTimeout: m_strError = kReplyTimeout + std::to_string(failure.seconds); break;
    case Failure::kStopped: m_strError = kStopped; break;
    case Failure::kWrongReply: m_strError = kWrongReply + m_dialogue.Reply(); break;
    case Failure::kSocketError:
    case Failure::kWrite:
    case Failure::kNone: m_strError = kReplyError + std::to_string(failure.errorCode); break;
  }
  modLog::Log(m_strError);
  return false;
}

bool clsSMTPSender::Connect(bool useLogin, const std::string& userName, const std::string& password) {
  m_strError.clear();
  if (!Said(m_dialogue.Open(m_strSMTPServer, m_nSMTPPort, m_bSecureServer, "brisko_sender"))) return false;
  if (!useLogin) return true;
  // The chain stops at the first refusal, so the password is not sent after a rejected user name,
  // and the error text is that of the step that failed.
  return Said(m_dialogue.Command("AUTH LOGIN", "334")) && Said(m_dialogue.Command(platform::Base64Line(userName), "334")) &&
         Said(m_dialogue.Command(platform::Base64Line(password), "235"));
}

bool clsSMTPSender::SendMessage(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& body) {
  if (!m_dialogue.IsOpen()) {
    modLog::Log(kNotConnected);
    return false;
  }
  const std::string sender = text::Trim(from);
  // The address checks come before the first command of the message, so a bad address costs no
  // exchange with the server.
  if (!modSMTPWire::IsPlainAddress(sender)) {
    m_strError = std::string(kBadAddress) + "(sender)";
    modLog::Log(m_strError);
    return false;
  }
  // Pieces without a plain address are dropped from the envelope and the To line alike.
  std::vector<std::string> recipients;
  std::string kept;
  bool dropped = false;
  // Splits at every comma, even one inside a quoted display name.
  for (const std::string& piece : text::Split(to, ",")) {
    const std::string address = modDNSHelpers::OnlyEmailAddress(piece);
    if (!modSMTPWire::IsPlainAddress(address)) {
      modLog::Log("SendMessage(), dropped a recipient that is not a plain address.");
      dropped = true;
      continue;
    }
    recipients.push_back(address);
    if (!kept.empty()) kept += ", ";
    // The header keeps the whole piece, display name included, while the envelope gets the bare
    // address.
    kept += text::Trim(modSMTPWire::HeaderValue(piece));
  }
  const std::string toHeader = dropped ? kept : modSMTPWire::HeaderValue(to);
  // One usable recipient is enough to go on.
  if (recipients.empty()) {
    m_strError = std::string(kBadAddress) + "(no recipient)";
    modLog::Log(m_strError);
    return false;
  }

  std::string header = "From: " + sender + "\r\n";
  header += "To: " + toHeader + "\r\n";
  header += "Subject: " + modSMTPWire::HeaderValue(subject) + "\r\n";
  // The second line break is the empty line that ends the header, so the body can follow directly.
  header += "Date: " + modSMTPWire::DateHeaderValue() + "\r\n\r\n";
  if (Said(m_dialogue.Send(sender, recipients, header, body))) return true;
  // A refused step ends the transaction, so the next message starts afresh.
  m_dialogue.Reset();
  return false;
}
