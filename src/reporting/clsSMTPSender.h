#pragma once
// Submits mail to an SMTP server: HELO, optional AUTH LOGIN, then any number of messages
// (MAIL FROM, RCPT TO, DATA) on one connection, and QUIT when the object goes. The dialogue
// itself is modSMTPWire's; this adds the login, the envelope's checks and the header lines.
// TLS, when asked for, starts with the first byte and verifies the server.
#include <chrono>
#include <string>

#include "reporting/modSMTPWire.h"

class clsSMTPSender {
 public:
  clsSMTPSender(const std::string& server, int port, bool secure);
  ~clsSMTPSender();  // QUIT when still connected
  clsSMTPSender(const clsSMTPSender&) = delete;
  clsSMTPSender& operator=(const clsSMTPSender&) = delete;

  // Connects, reads the greeting, sends HELO and, with useLogin, logs in with AUTH LOGIN.
  // True when every step got its expected reply.
  bool Connect(bool useLogin, const std::string& userName, const std::string& password);
  // Sends one message; `to` holds the recipients separated by commas. True when the server
  // accepted the message ("250" after its end).
  bool SendMessage(const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& body);
  // The text of the last failure; empty after a connect in which nothing failed.
  std::string Error() const;

  // Reply code of the last reply read, the one all its lines share ("" when none), so callers
  // can tell 4xx from 5xx.
  std::string LastReplyCode() const;
  // Whether the connection still stands: false once the server closed it, a wait failed or
  // the connection was given up. Looks at the socket without waiting.
  bool IsConnected();
  // The waits of the dialogue (RFC 5321's by default) and of connecting (60 s).
  void SetTimeouts(const modSMTPWire::Timeouts& timeouts) { m_dialogue.SetWaits(timeouts); }
  // Every reply wait and the connect wait, in seconds (tests).
  void SetTimeLimits(int replySeconds, int connectSeconds);
  // From any thread: ends the wait or write under way at once and gives the connection up;
  // the wait for the reply to a message's end goes on for `endGrace`.
  void RequestStop(std::chrono::milliseconds endGrace = {}) { m_dialogue.RequestStop(endGrace); }
  // The last message's end went and a stop came before its reply: it may have arrived.
  bool EndUnanswered() const { return m_dialogue.EndUnanswered(); }
  // The last failed message got as far as its end (the server may hold it).
  bool EndWent() const { return m_dialogue.Failed().stage == modSMTPWire::Stage::kEnd; }

  // Error texts.
  static constexpr const char* kConnectError = "CreateConnectSocket(), error ";
  static constexpr const char* kReplyError = "GetResponse() ";
  static constexpr const char* kReplyTimeout = "GetResponse() times out at ";
  static constexpr const char* kStopped = "GetResponse() stopped";
  static constexpr const char* kWrongReply = "GetResponse(), error ";
  static constexpr const char* kNotConnected = "SendMessage(), error not connected.";
  static constexpr const char* kBadAddress = "SendMessage(), error invalid address ";

 private:
  bool Said(bool ok);

  modSMTPWire::Dialogue m_dialogue;
  std::string m_strError;
  std::string m_strSMTPServer;
  int m_nSMTPPort = 0;
  bool m_bSecureServer = false;
};
