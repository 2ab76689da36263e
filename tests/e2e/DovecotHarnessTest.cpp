// The test Dovecot itself: both protocols answer, plain and over verified TLS.
#include <gtest/gtest.h>

#include "platform/Net.h"
#include "support/Dovecot.h"
#include "support/Patience.h"

namespace {

std::string Greeting(const std::string& host, int port, bool secure, const std::string& ca) {
  platform::SetExtraCAFile(ca);
  platform::TcpSocket s;
  s.Address = host;
  s.Port = port;
  s.Secure = secure;
  // A connection, and a TLS handshake, may take long on a busy machine; a refused one ends at once.
  if (!s.ConnectAndWait(testsupport::kPatienceMs)) return "error " + std::to_string(s.LastErrorCode());
  std::string line;
  while (line.find("\r\n") == std::string::npos && s.WaitForData(testsupport::kPatienceMs)) line += s.ReadAll();
  return line;
}

TEST(DovecotHarness, ServesPop3AndImapPlainAndOverTls) {
  testsupport::Dovecot dovecot;
  dovecot.AddMessage("Subject: one\r\n\r\nbody\r\n");
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  const std::string ca = dovecot.CAFile().string();
  EXPECT_EQ(Greeting("127.0.0.1", dovecot.Pop3Port(), false, ca).substr(0, 3), "+OK");
  EXPECT_EQ(Greeting("localhost", dovecot.Pop3sPort(), true, ca).substr(0, 3), "+OK");
  EXPECT_EQ(Greeting("127.0.0.1", dovecot.ImapPort(), false, ca).substr(0, 4), "* OK");
  EXPECT_EQ(Greeting("localhost", dovecot.ImapsPort(), true, ca).substr(0, 4), "* OK");
}

TEST(DovecotHarness, WrongHostCertificateIsRefused) {
  testsupport::Dovecot dovecot({.wrongHostCertificate = true});
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  EXPECT_EQ(Greeting("localhost", dovecot.Pop3sPort(), true, dovecot.CAFile().string()),
            "error " + std::to_string(platform::kTlsError));
}

}  // namespace
