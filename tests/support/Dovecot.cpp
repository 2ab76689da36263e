/*
 * Runs a private mail server for one test: it makes certificates with openssl, writes a
 * configuration into a temporary folder, forks the server and waits until that very child listens
 * on four ports. Start() drives these steps in order, because the configuration names the
 * certificate files and chooses the ports the wait then checks. The child's pid is the shared
 * state: a positive value means running, and adding messages, starting and stopping all decide by
 * it. A failed step leaves its reason in m_error.
 */
#include "support/Dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/LoopbackPorts.h"
#include "support/Patience.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  // Only root may give files away; otherwise the mail user is already the one running the test.
  if (::geteuid() != 0) return;
  ::chown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid, gid);
}

}  // namespace

Dovecot::Dovecot() : Dovecot(Options{}) {}

Dovecot::Dovecot(Options options) : m_options(std::move(options)) {
  // The mail processes run as an unprivileged user and must reach the maildir.
  fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // cur, new and tmp make up a maildir; run and state become the server's base_dir and state_dir.
  for (const char* sub : {"maildir/cur", "maildir/new", "maildir/tmp", "home", "run", "state"})
    fs::create_directories(m_root / sub);
  m_mailUid = ::getuid();
  m_mailGid = ::getgid();
  // Only a server started as root can switch users, so the dovecot account replaces the current
  // one just here, if it exists.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwnam("dovecot")) {
      m_mailUid = pw->pw_uid;
      m_mailGid = pw->pw_gid;
    }
  }
}

Dovecot::~Dovecot() { Stop(); }

void Dovecot::AddMessage(const std::string& raw) {
  ++m_messages;
  // Names that sort in the order added, which is the order Dovecot numbers them in.
  char base[64];
  // The first message becomes 1000000001.M000001P1.brisko; fixed widths keep text order equal to
  // number order.
  std::snprintf(base, sizeof base, "%010d.M%06dP1.brisko", 1000000000 + m_messages, m_messages);
  // Before the start into cur/ as already seen by a client; while running into new/.
  const std::string name = Running() ? std::string(base) : std::string(base) + ":2,";
  // Written in tmp/ and renamed when whole, so a running server never picks up half a message. The
  // owner is set before the rename for the same reason: Start() changes owners only once.
  const fs::path tmp = m_root / "maildir" / "tmp" / base;
  WriteFile(tmp, raw);
  if (::geteuid() == 0) ::chown(tmp.c_str(), m_mailUid, m_mailGid);
  fs::rename(tmp, m_root / "maildir" / (Running() ? "new" : "cur") / name);
}

bool Dovecot::MakeCertificates() {
  const std::string r = m_root.string();
  // -nodes leaves the keys without a passphrase, which nobody would be there to type.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string host = m_options.wrongHostCertificate ? "wrong.invalid" : Host();
  const std::string san = m_options.wrongHostCertificate ? "DNS:wrong.invalid" : "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!WriteFile(m_root / "ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n")) return false;
  // Each step needs the files of the one before: the CA, then the server's key and request, then
  // the certificate the CA signs with the names from ext.cnf. The first failure ends the chain.
  return RunQuiet("openssl req -x509 " + key + " -keyout " + r + "/ca.key -out " + r +
                  "/ca.pem -days 2 -subj '/CN=Brisko Test CA'") &&
         RunQuiet("openssl req " + key + " -keyout " + r + "/server.key -out " + r + "/server.csr -subj '/CN=" + host +
                  "'") &&
         RunQuiet("openssl x509 -req -in " + r + "/server.csr -CA " + r + "/ca.pem -CAkey " + r +
                  "/ca.key -CAcreateserial -days 2 -out " + r + "/server.pem -extfile " + r + "/ext.cnf");
}

bool Dovecot::WriteConfig() {
  // A set, since FreePort() may give the same number twice; the loop goes on until four differ.
  std::set<int> ports;
  while (ports.size() < 4) ports.insert(testnet::FreePort());
  auto it = ports.begin();
  m_pop3 = *it++;
  m_pop3s = *it++;
  m_imap = *it++;
  m_imaps = *it++;

  std::string loginUser = "dovenull", internalUser = "dovecot";
  // Without root the server cannot change to other accounts, so both of its internal users are the
  // current one.
  if (::geteuid() != 0) {
    passwd* pw = ::getpwuid(::getuid());
    loginUser = internalUser = pw ? pw->pw_name : "nobody";
  }
  const std::string r = m_root.string();
  std::ostringstream c;
  // The "<" before a path makes Dovecot take the setting's value from that file. Plaintext logins
  // are allowed so that the ports without TLS can be used.
  c << "base_dir = " << r << "/run\n"
    << "state_dir = " << r << "/state\n"
    << "log_path = " << r << "/dovecot.log\n"
    << "protocols = pop3 imap\n"
    << "listen = 127.0.0.1\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << r << "/server.pem\n"
    << "ssl_key = <" << r << "/server.key\n"
    << "disable_plaintext_auth = no\n"
    << "auth_mechanisms = plain login\n"
    << "default_login_user = " << loginUser << "\n"
    << "default_internal_user = " << internalUser << "\n"
    << "first_valid_uid = 1\n"
    << "mail_fsync = never\n"
    << "mail_location = maildir:" << r << "/maildir\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << r << "/passwd\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << m_mailUid << " gid=" << m_mailGid << " home=" << r
    << "/home\n}\n"
    << "service pop3-login {\n"
    << "  inet_listener pop3 {\n    port = " << m_pop3 << "\n  }\n"
    << "  inet_listener pop3s {\n    port = " << m_pop3s << "\n    ssl = yes\n  }\n}\n"
    << "service imap-login {\n"
    << "  inet_listener imap {\n    port = " << m_imap << "\n  }\n"
    << "  inet_listener imaps {\n    port = " << m_imaps << "\n    ssl = yes\n  }\n}\n";
  // With the default options the passwd line is "test:{PLAIN}secret".
  return WriteFile(m_root / "dovecot.conf", c.str()) &&
         WriteFile(m_root / "passwd", m_options.user + ":{PLAIN}" + m_options.password + "\n");
}

namespace {

// The inode of the loopback socket listening on `port`, 0 when none.
unsigned long ListeningInode(int port) {
  // This table holds IPv4 sockets only, which is enough because the configuration listens on
  // 127.0.0.1.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    // The port is in hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return inode;
  }
  return 0;
}

// Whether the process holds the socket listening on `port`: only then is the listener its own
// and not another test's Dovecot that took the port meanwhile.
bool ListensOn(pid_t pid, int port) {
  const unsigned long inode = ListeningInode(port);
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // With ec, a process that is already gone gives an empty loop instead of an exception.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored).string() == wanted) return true;
  }
  return false;
}

}  // namespace

bool Dovecot::WaitForPorts() {
  // One deadline for all four ports together, not one for each.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (int port : {m_pop3, m_pop3s, m_imap, m_imaps}) {
    while (!ListensOn(m_pid, port)) {
      int status = 0;
      // This call also reaps the child, so the pid is cleared at once: a later Stop() must not
      // signal a number the system may have given to another process.
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_error = "dovecot exited; see " + LogFile().string();
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        m_error = "dovecot does not listen on port " + std::to_string(port);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

bool Dovecot::Start() {
  if (Running()) return true;
  if (!MakeCertificates()) {
    m_error = "openssl could not make the certificates";
    return false;
  }
  ChownTree(m_root / "maildir", m_mailUid, m_mailGid);
  ChownTree(m_root / "home", m_mailUid, m_mailGid);
  // A port found free may be taken by another test before Dovecot binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Every attempt picks new ports, while the certificates, which do not depend on them, are made
    // once.
    if (!WriteConfig()) {
      m_error = "cannot write the configuration";
      return false;
    }
    if (Launch() && WaitForPorts()) return true;
    // Ends a child that runs but missed the deadline; does nothing if it has already been reaped.
    Stop();
  }
  return false;
}

bool Dovecot::Launch() {
  const std::string conf = (m_root / "dovecot.conf").string();
  const std::string out = (m_root / "dovecot.out").string();
  m_pid = ::fork();
  if (m_pid < 0) {
    m_error = "fork failed";
    return false;
  }
  // -F keeps the server in this process, so m_pid stays the right one to signal and to look up
  // under /proc.
  if (m_pid == 0) {
    // A test that dies without stopping it does not leave it running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // True means only that the fork worked. If dovecot cannot be executed, the child exits with 127
  // and WaitForPorts() reports it.
  return true;
}

void Dovecot::Stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means still running. After five seconds SIGKILL follows, and the blocking wait then
  // leaves no zombie.
  while (::waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command; a non-zero status discards even output already read.
  return ::pclose(p) == 0 ? out : "";
}

}  // namespace testsupport
