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
  bool Running() const { return pid_ > 0; }

  int Pop3Port() const { return pop3_; }
  int Pop3sPort() const { return pop3s_; }
  int ImapPort() const { return imap_; }
  int ImapsPort() const { return imaps_; }
  // Host name the certificate is made out for (unless wrongHostCertificate).
  static std::string Host() { return "localhost"; }
  const std::string& User() const { return options_.user; }
  const std::string& Password() const { return options_.password; }
  std::filesystem::path CAFile() const { return root_ / "ca.pem"; }
  std::filesystem::path Root() const { return root_; }
  std::filesystem::path LogFile() const { return root_ / "dovecot.log"; }
  const std::string& Error() const { return error_; }

 private:
  bool MakeCertificates();
  bool WriteConfig();
  bool Launch();
  bool WaitForPorts();

  Options options_;
  TempFolder folder_{"brisko-dovecot"};  // removed after Stop()
  std::filesystem::path root_ = folder_.Path();
  std::string error_;
  pid_t pid_ = -1;
  int pop3_ = 0, pop3s_ = 0, imap_ = 0, imaps_ = 0;
  int messages_ = 0;
  uid_t mailUid_ = 0;
  gid_t mailGid_ = 0;
};

// A free TCP port on 127.0.0.1 (free when asked; take it soon).
int FreeLoopbackPort();

// The output of a shell command (a real mail client), "" when it failed.
std::string RunCommand(const std::string& command);

}  // namespace testsupport
