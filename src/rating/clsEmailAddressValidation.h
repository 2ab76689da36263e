#pragma once
// Asks the mail exchangers of an address's domain, in an SMTP dialogue that stops after
// RCPT, whether they would take mail for the address. No message is ever sent.
#include <memory>
#include <string>

namespace platform {
class TcpSocket;
}

class clsEmailAddressValidation {
 public:
  clsEmailAddressValidation();
  ~clsEmailAddressValidation();
  clsEmailAddressValidation(const clsEmailAddressValidation&) = delete;
  clsEmailAddressValidation& operator=(const clsEmailAddressValidation&) = delete;

  // True when a mail exchanger of the address's domain answers RCPT with 250.
  bool Validate(const std::string& address);
  void Transmit(const std::string& command);
  // Whether the next whole reply carries `code` (every line of it, as the standard reads a
  // reply), however it is split; false when none comes within the reply wait.
  bool GetResponse(const std::string& code);
  // One dialogue with one mail exchanger.
  bool SendTestMessage(const std::string& host, const std::string& address);

  static constexpr const char* kSenderAddress = "postmaster@brisko.invalid";

  // Tests run their SMTP peers on loopback: they may allow that and pick the port.
  static void AllowLoopbackForTesting(bool allow);
  static void PortForTesting(int port);

 private:
  std::unique_ptr<platform::TcpSocket> m_TCPSocket;
  std::string m_strPending;  // bytes read past the last whole reply
};
