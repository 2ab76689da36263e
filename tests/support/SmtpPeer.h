/*
 * Starts a Python script as a child process and learns its port from the first line it prints. Two
 * wrappers build on that: one hands out the messages and envelopes the child stores as files, the
 * other writes a reply script and reads back a log of received bytes. Parent and child share
 * nothing but that first line and the files, so the waits work by reading the files again until
 * they hold enough. A last function runs the openssl program to make certificates.
 */
#pragma once
// The SMTP peers of smtp_peer.py as child processes on free loopback ports, and a
// throw-away CA for the TLS peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Patience.h"

extern char** environ;

namespace smtptest {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Owns one child process, from the constructor until Stop() or the destructor. It cannot be
// copied, since two owners would signal and reap the same pid.
class SmtpPeer {
 public:
  // Returns once the peer has announced its port, has ended, or the patience has run out. Callers
  // tell these apart through Ready(), as nothing is thrown here.
  explicit SmtpPeer(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, which is how its port line gets here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), {"/usr/bin/python3", BRISKO_SOURCE_DIR "/tests/support/smtp_peer.py"});
    std::vector<char*> argv;
    // These pointers reach into the strings of `args`, so the vector must not change from here
    // until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The peer prints "PORT n" once it listens.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    // Waits in slices of 200 ms so that the deadline is seen even when the peer stays silent. The
    // line may come in several reads, hence the search for its newline.
    while (m_pid > 0 && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // End of file: the parent has closed its own write end, so a peer that dies early ends the
      // wait at once.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // From "PORT 2525\n", atoi starts after the five characters of "PORT " and stops at the
    // newline, giving 2525. Other output leaves the port 0.
    if (out.rfind("PORT ", 0) == 0) m_port = std::atoi(out.c_str() + 5);
  }
  ~SmtpPeer() { Stop(); }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  // Ends the peer and reaps it, blocking until it is gone. A second call does nothing, so a test
  // may stop the peer before the destructor does.
  void Stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
      // A reaped pid may be given to another process, so it is forgotten here.
      m_pid = -1;
    }
  }
  int Port() const { return m_port; }
  // Tells that a port was announced; it stays true after Stop().
  bool Ready() const { return m_port > 0; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// aiosmtpd storing what it receives in `folder`.
struct RecordingServer {
  // Declared before `peer` because members are initialised in this order: the folder must exist
  // when the child starts.
  std::filesystem::path folder;
  SmtpPeer peer;
  RecordingServer(const std::filesystem::path& dir, std::vector<std::string> extra = {})
      : folder((std::filesystem::create_directories(dir), dir)), peer(Args(dir, std::move(extra))) {}
  static std::vector<std::string> Args(const std::filesystem::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"record", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The stored messages in the order received.
  std::vector<std::string> Messages() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".eml") files.push_back(e.path());
    // A directory is listed in no set order, so the file names decide it.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(ReadFile(f));
    return out;
  }
  // Envelope(3) reads "0003.json"; the text is empty while there is no such file.
  std::string Envelope(int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04d.json", n);
    return ReadFile(folder / name);
  }
  // Waits until `count` messages are there.
  bool WaitFor(size_t count, int ms = testsupport::kPatienceMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The count is checked before the clock, so messages already there are found even with `ms` 0.
    while (Messages().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(20000);
    }
    return true;
  }
};

// The scripted server: `script` is the JSON of its replies; Received() the bytes it got.
struct ScriptedServer {
  // Initialised before `peer`, so Prepare() has written the script by the time the child starts.
  std::filesystem::path log;
  SmtpPeer peer;
  // `extra` are further options of the peer (--bind, --port, --log-connects).
  ScriptedServer(const std::filesystem::path& dir, const std::string& script, std::vector<std::string> extra = {})
      : log(Prepare(dir, script)), peer(Args(dir, std::move(extra))) {}
  static std::vector<std::string> Args(const std::filesystem::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"script", (dir / "script.json").string(), (dir / "received.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::filesystem::path Prepare(const std::filesystem::path& dir, const std::string& script) {
    std::filesystem::create_directories(dir);
    WriteFile(dir / "script.json", script);
    // Emptied so that bytes from an earlier run in the same folder cannot satisfy a wait.
    WriteFile(dir / "received.log", "");
    return dir / "received.log";
  }
  std::string Received() const { return ReadFile(log); }
  // Waits until the received bytes hold `text`.
  bool WaitForReceived(const std::string& text, int ms = testsupport::kPatienceMs) const {
    // A condition that always holds leaves the time limit as the only way to give up.
    return WaitForReceivedWhile(text, [] { return true; }, ms);
  }
  // The same, given up as soon as the sender can no longer send it (`going` false: its run ended).
  template <typename F>
  bool WaitForReceivedWhile(const std::string& text, F going, int ms = testsupport::kPatienceMs) const {
    // The whole log is read at each check, so text that arrived in pieces is found too.
    return testsupport::EventuallyWhile([&] { return Received().find(text) != std::string::npos; }, going,
                                        std::chrono::milliseconds(ms));
    return true;
  }
};

// A CA and a server certificate for "localhost" and 127.0.0.1 in `dir`: ca.pem, server.pem,
// server.key. True when openssl made them.
inline bool MakeCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string r = dir.string();
  // With -nodes the keys are stored without a passphrase, so openssl does not stop to ask for one.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  WriteFile(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  const std::string quiet = " >/dev/null 2>&1";
  // Each step needs the files of the one before: the CA signs the server's request, and ext.cnf
  // adds the names at signing. The first failure skips the rest.
  return std::system(("openssl req -x509 " + key + " -keyout " + r + "/ca.key -out " + r +
                      "/ca.pem -days 2 -subj '/CN=Brisko SMTP Test CA'" + quiet).c_str()) == 0 &&
         std::system(("openssl req " + key + " -keyout " + r + "/server.key -out " + r +
                      "/server.csr -subj '/CN=localhost'" + quiet).c_str()) == 0 &&
         std::system(("openssl x509 -req -in " + r + "/server.csr -CA " + r + "/ca.pem -CAkey " + r +
                      "/ca.key -CAcreateserial -days 2 -out " + r + "/server.pem -extfile " + r + "/ext.cnf" + quiet)
                         .c_str()) == 0;
}

}  // namespace smtptest
