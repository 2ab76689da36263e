#pragma once
// A throw-away Dovecot for tests: POP3 and IMAP, plain and TLS, on free loopback ports,
// one passwd-file user whose maildir holds the messages given before Start(). The TLS
// certificate comes from a CA made for this instance (CAFile()); with
// wrongHostCertificate the certificate names another host, so verifying clients refuse it.
// The server runs in the foreground as a child process and is stopped by Stop() or the
// destructor.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace testsupport {

class Dovecot {
 public:
  struct Options {
    std::string user = "test";
    std::string password = "secret";
    bool wrongHostCertificate = false;
  };

  Dovecot();
  explicit Dovecot(Options options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Adds a message (CRLF line ends) to the inbox; messages keep the order they were added
  // in. Before Start(), or while running (they appear at the next mailbox sync).
  void AddMessage(const std::string& raw);

  // Writes the configuration, certificates and maildir and starts the server; true when
  // all four ports accept connections. Error() says what failed.
  bool Start();
  void Stop();
  bool Running() const { return m_pid > 0; }

  int Pop3Port() const { return m_pop3; }
  int Pop3sPort() const { return m_pop3s; }
  int ImapPort() const { return m_imap; }
  int ImapsPort() const { return m_imaps; }
  // Host name the certificate is made out for (unless wrongHostCertificate).
  static std::string Host() { return "localhost"; }
  const std::string& User() const { return m_options.user; }
  const std::string& Password() const { return m_options.password; }
  std::filesystem::path CAFile() const { return m_root / "ca.pem"; }
  std::filesystem::path Root() const { return m_root; }
  std::filesystem::path LogFile() const { return m_root / "dovecot.log"; }
  const std::string& Error() const { return m_error; }

 private:
  bool MakeCertificates();
  bool WriteConfig();
  bool Launch();
  bool WaitForPorts();

  Options m_options;
  TempFolder m_folder{"brisko-dovecot"};  // removed after Stop()
  std::filesystem::path m_root = m_folder.Path();
  std::string m_error;
  pid_t m_pid = -1;
  int m_pop3 = 0, m_pop3s = 0, m_imap = 0, m_imaps = 0;
  int m_messages = 0;
  uid_t m_mailUid = 0;
  gid_t m_mailGid = 0;
};


// The output of a shell command (a real mail client), "" when it failed.
std::string RunCommand(const std::string& command);

}  // namespace testsupport
