#pragma once
// Delivers the waiting rows of ForwardQueue to the user's forward-to address, straight to
// a mail exchanger of its domain, one connection per message. One object per turn of the
// status window's forwarding timer. A row that met a connect failure, a time-out or a 4xx
// stays waiting and is tried again on later turns, at most kMaxAttempts times in all (the
// count is kept in memory for the life of the program).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Services.h"

namespace platform {
class Database;
class TcpSocket;
}  // namespace platform

class clsForward : public Forwarder {
 public:
  static constexpr int kMaxAttempts = 10;

  clsForward();
  ~clsForward() override;

  bool Initialize() override;
  void ForwardEmail() override;
  std::string Status() const override { return m_strStatus; }
  bool Busy() const { return m_bBusy; }
  void Busy(bool value) { m_bBusy = value; }

  // Limits of the waits, in seconds (5 to connect to one host, 10 for a reply).
  void SetTimeLimits(int connectSeconds, int replySeconds);
  // The exchangers found by Initialize, in the order they are tried.
  const std::vector<std::string>& Exchangers() const { return m_strMXs; }
  // Forgets the attempt counts kept for the rows (tests).
  static void ForgetAttempts();

 private:
  enum class Outcome { Delivered, Refused, TryLater };

  Outcome ForwardMessage();
  bool CreateConnectSocket();
  bool GetResponse(const std::string& expectedCode);
  void Transmit(const std::string& line);
  void ClearSocket();
  void CreateEmailMessage();
  void ClearMessage();
  void DeleteMessage(platform::Database& db);
  bool FindExchangers(const std::string& domain);
  Outcome Failed(const std::string& status);

  std::unique_ptr<platform::TcpSocket> m_TCPSocket;
  std::vector<std::string> m_strMXs;
  std::string m_strEmailAddress;
  std::string m_strStatus;
  std::string m_strMessage;
  int64_t m_nMessageNumber = 0;
  int m_nError = 0;
  std::string m_strBufferIn;
  std::string m_strBufferOut;
  std::string m_strPending;
  std::string m_strFrom;
  bool m_bBusy = false;
  int m_nPort = 25;
  int m_nConnectLimitSeconds = 5;
  int m_nReplyLimitSeconds = 10;
  bool m_bTemporary = false;  // the last failure may pass: try the row again later
};
