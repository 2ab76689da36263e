// brisko-script against the real brisko on a session bus of its own (the test runs under
// dbus-run-session): every command with its reply, exit status and the rows it writes, and
// a call from another user refused with nothing written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "platform/Net.h"
#include "reporting/modSMTPSettings.h"
#include "support/DnsServers.h"
#include "support/FullDisk.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kBin = BRISKO_BIN_DIR;
constexpr uid_t kOtherUser = 65534;  // nobody

struct Result {
  int status = -1;
  std::string out;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the client; `prefix` goes before it (another user), `input` feeds its standard input.
Result Script(const std::vector<std::string>& args, const std::string& input = "", const std::string& prefix = "") {
  std::string command = prefix + Quoted((kBin / "brisko-script").string());
  for (const auto& a : args) command += " " + Quoted(a);
  if (!input.empty()) command += " < " + Quoted(input);
  command += " 2>&1";
  Result r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::vector<std::string> Column(std::unique_ptr<platform::Database> db, const std::string& sql,
                                const platform::DbParams& params = {}) {
  std::vector<std::string> values;
  auto rs = db->Query(sql, params);
  for (; rs && !rs->AtEnd(); rs->MoveNext()) values.push_back(rs->IdxField(1).StringValue());
  return values;
}
std::vector<std::string> Friends() {
  return Column(modDatabase::OpenPreferencesDatabase(), "SELECT emailaddress FROM Friends ORDER BY emailaddress");
}
std::vector<std::string> Rows(const std::string& table) {
  return Column(modDatabase::OpenBriskoDatabase(),
                "SELECT status || ' ' || messagesubject FROM " + table + " ORDER BY messagenumber");
}
int WordCount(const std::string& table, const std::string& word) {
  auto values = Column(modDatabase::OpenBriskoDatabase(), "SELECT weight FROM " + table + " WHERE word = ?", {word});
  return values.empty() ? 0 : std::stoi(values[0]);
}

class ScriptingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3test::KeepDnsOnLoopback();
    // The start-up network test reaches this listener.
    ASSERT_TRUE(m_http.Listen(0));
    setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
    fixtures::WriteCorvianReferenceFiles(m_env.AppFolder());
    ASSERT_TRUE(rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, m_http.Port()); }));
    ASSERT_TRUE(rows::AddToList(modFilterLists::List::Blacklist, {"cheap pills"}));
    modDatabase::OpenBriskoDatabase();
  }
  void TearDown() override {
    StopBrisko();
    if (m_busPid > 0) {
      ::kill(m_busPid, SIGTERM);
      setenv("DBUS_SESSION_BUS_ADDRESS", m_savedBus.c_str(), 1);
    }
  }

  void StartBrisko() {
    const std::string out = (m_env.Root() / "brisko.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string path = (kBin / "brisko").string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // Started inside a FullDisk: the limit is handed over, the test's ignore of SIGXFSZ is not.
    const ChildSignals signals;
    ASSERT_EQ(posix_spawn(&m_brisko, path.c_str(), &actions, signals.get(), argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once an unknown class comes back as not handled.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Script({"XXXX", "yyyy"}).status == 1) return;
      int status;
      ASSERT_EQ(::waitpid(m_brisko, &status, WNOHANG), 0) << "brisko ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "brisko did not answer on the bus";
  }
  // False once brisko has ended (a signal, an exit); then it is gone for StopBrisko too.
  bool BriskoRuns() {
    int status;
    if (m_brisko > 0 && ::waitpid(m_brisko, &status, WNOHANG) != 0) m_brisko = 0;
    return m_brisko > 0;
  }
  void StopBrisko() {
    if (m_brisko <= 0) return;
    ::kill(m_brisko, SIGTERM);
    int status;
    ::waitpid(m_brisko, &status, 0);
    m_brisko = 0;
  }

  // A bus that lets every user connect, so that the call of another user reaches brisko.
  void UseOpenBus() {
    const fs::path config = m_env.Root() / "bus.conf";
    std::ofstream(config) << "<busconfig>\n  <type>session</type>\n"
                             "  <listen>unix:abstract=brisko-scripting-test-" << ::getpid() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    FILE* pipe = ::popen(("dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char address[512] = {}, pid[64] = {};
    const bool read = std::fgets(address, sizeof address, pipe) && std::fgets(pid, sizeof pid, pipe);
    ::pclose(pipe);
    ASSERT_TRUE(read);
    m_busPid = std::atoi(pid);
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    m_savedBus = saved ? saved : "";
    std::string bus = address;
    bus.erase(bus.find_last_not_of("\r\n") + 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  }

  std::string File(const std::string& name, const std::string& content) {
    const fs::path path = m_env.Root() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  TestEnv m_env;
  platform::TcpListener m_http;
  pid_t m_brisko = 0;
  pid_t m_busPid = 0;
  std::string m_savedBus;
};

TEST_F(ScriptingE2E, RatesAHamAndASpam) {
  StartBrisko();
  // A friend added by script is the ham's reason at once.
  const std::string jane = File("jane.eml", fixtures::Message("Jane Doe <Jane.Doe@Example.com>", "agenda", "meeting"));
  Result r = Script({"SRAT", "acpt", "econ=@" + jane});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Brisko rates this message as ", 0), 0u) << r.out;
  EXPECT_EQ(Script({"SRAT", "sfrx", "bfrx=@" + jane}).out, "Ok.\n");
  EXPECT_EQ(Friends(), std::vector<std::string>{"jane.doe@example.com"});
  r = Script({"srat", "ACPT", "econ=@" + jane});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Brisko rates this message as ham, jane.doe@example.com is a friend\n");

  const std::string spam = File("spam.eml", fixtures::Message("Shop <shop@spam.test>", "cheap pills", "now"));
  r = Script({"SRAT", "acpt", "econ=@" + spam});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Brisko rates this message as spam, Blacklisted (Subject)-'cheap pills'\n");
}

TEST_F(ScriptingE2E, CollectsForTrainingAndReporting) {
  StartBrisko();
  // Lone LF line ends become CR LF, so the text still counts as a message.
  const std::string message = File("lf.eml", "From: Ann <ann@example.com>\nTo: bob@example.org\nSubject: agenda\n"
                                             "Message-ID: <lf@example.com>\n\nmeeting tomorrow\n");
  EXPECT_EQ(Script({"SRAT", "svrt", "econ=@" + message}).out, "Ok.\n");
  EXPECT_EQ(Script({"SRAT", "svrt", "ECON=-"}, message).out, "Ok.\n");  // a repeat stores nothing
  EXPECT_EQ(Script({"SRAT", "svrt", "econ=no message"}).out, "Ok.\n");
  EXPECT_EQ(Rows("TrainingMessages"), std::vector<std::string>{"0 agenda"});
  EXPECT_EQ(Column(modDatabase::OpenBriskoDatabase(), "SELECT messagecontent FROM TrainingMessages"),
            std::vector<std::string>{"From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: agenda\r\n"
                                     "Message-ID: <lf@example.com>\r\n\r\nmeeting tomorrow\r\n"});

  EXPECT_EQ(Script({"SRPT", "acpt", "econ=@" + message}).out, "Ok.\n");
  EXPECT_EQ(Rows("ReportingMessages"), std::vector<std::string>{"0 agenda"});
  // No mail server is set up: the complaint run fails, and says why.
  Result r = Script({"SRPT", "sall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed. No SMTP server is set.\n");
  // A server that cannot be reached: not handled either, and said.
  modSMTPSettings::ReportingSettings smtp;
  smtp.name = "127.0.0.1";
  smtp.port = "1";
  smtp.abuseMessage = "Stop.";
  smtp.emailAddress = "me@home.test";
  modSMTPSettings::Save(smtp);
  r = Script({"SRPT", "sall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed. Could not connect to 127.0.0.1.\n");
  EXPECT_EQ(Rows("ReportingMessages"), std::vector<std::string>{"0 agenda"});
}

TEST_F(ScriptingE2E, StoringOnAFullDiskIsNotHandled) {
  {
    FullDisk full;  // brisko keeps it: its data files can grow no further
    StartBrisko();
  }
  const std::string message = File("full.eml", "From: Ann <ann@example.com>\nTo: bob@example.org\nSubject: agenda\n"
                                               "Message-ID: <full@example.com>\n\nmeeting tomorrow\n");
  Result r = Script({"SRAT", "svrt", "econ=@" + message});
  EXPECT_TRUE(BriskoRuns()) << "a write past the file size limit ended brisko";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("The disk is full: " + (m_env.BriskoFolder() / "brisko.data").string()), std::string::npos)
      << r.out;
  EXPECT_TRUE(Rows("TrainingMessages").empty());
}

TEST_F(ScriptingE2E, TrainingOnAFullDiskIsNotHandledAndStoresNothing) {
  {
    // Room for a few pages more: the word counts would fit, the long message would not.
    FullDisk full(fs::file_size(m_env.BriskoFolder() / "brisko.data") + 2 * 4096);
    StartBrisko();
  }
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "meeting ";
  const std::string message = File("train.eml", "From: Ann <ann@example.com>\nTo: bob@example.org\nSubject: agenda\n"
                                                 "Message-ID: <train@example.com>\n\n" + body + "\n");
  for (const auto& [command, key] : {std::pair{"svrg", "gcon"}, std::pair{"svrb", "bcon"}}) {
    SCOPED_TRACE(command);
    Result r = Script({"SRAT", command, std::string(key) + "=@" + message});
    ASSERT_TRUE(BriskoRuns()) << "a write past the file size limit ended brisko";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("The disk is full: " + (m_env.BriskoFolder() / "brisko.data").string()), std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(Rows("TrainingMessages").empty());
  EXPECT_EQ(WordCount("GoodWords", "meeting") + WordCount("BadWords", "meeting"), 0);
  EXPECT_TRUE(Column(modDatabase::OpenBriskoDatabase(), "SELECT total FROM TotalMessages").empty());
}

TEST_F(ScriptingE2E, AddsFriendsAndTrains) {
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kAddTrainedAsGoodToFriends, true); }));
  StartBrisko();
  const std::string recipients =
      File("to.eml", "From: x@y.com\r\nTo: Ann <ann@x.com>, Bob <BOB@y.org>\r\nCC: Cy <cy@z.net>\r\nSubject: s\r\n\r\nb\r\n");
  EXPECT_EQ(Script({"SRAT", "sftx", "bftx=@" + recipients}).out, "Ok.\n");
  EXPECT_EQ(Friends(), (std::vector<std::string>{"ann@x.com", "bob@y.org", "cy@z.net"}));

  const std::string good = File("good.eml", fixtures::Message("Alice <alice@example.com>", "agenda", "meeting tomorrow"));
  EXPECT_EQ(Script({"SRAT", "svrg", "gcon=@" + good}).out, "Ok.\n");
  EXPECT_EQ(WordCount("GoodWords", "meeting"), 1);
  EXPECT_EQ(Friends(), (std::vector<std::string>{"alice@example.com", "ann@x.com", "bob@y.org", "cy@z.net"}));

  const std::string bad = File("bad.eml", fixtures::Message("Shop <shop@spam.test>", "best offer", "cheap offer"));
  EXPECT_EQ(Script({"SRAT", "svrb", "bcon=-"}, bad).out, "Ok.\n");
  EXPECT_EQ(WordCount("BadWords", "offer"), 2);
  EXPECT_EQ(Rows("TrainingMessages"), (std::vector<std::string>{"1 agenda", "2 best offer"}));
}

// Mail handed to the commands keeps its bytes, 8-bit (Latin-1) and UTF-8 alike, from a file
// or standard input: a ham rated by script is forwarded byte for byte to the exchanger (an
// SMTP peer found by its MX record), and collected messages are stored so; only line ends
// become CR LF.
TEST_F(ScriptingE2E, MailKeepsItsBytesToTheExchangerAndTheStore) {
  dnstest::LoopbackDns dns(
      "", {"--local=/#/", "--host-record=mx.fwd.test,127.0.0.1", "--mx-host=fwd.test,mx.fwd.test,10"});
  ASSERT_TRUE(dns.Ready());
  smtptest::RecordingServer exchanger(m_env.Root() / "mx");
  ASSERT_TRUE(exchanger.peer.Ready());
  ASSERT_TRUE(rows::ForwardTo("me@fwd.test", exchanger.peer.Port()));
  ASSERT_TRUE(rows::AddToList(modFilterLists::List::Friends, {"ann@example.com"}));
  setenv("BRISKO_FORWARD_INTERVAL", "200", 1);
  StartBrisko();
  unsetenv("BRISKO_FORWARD_INTERVAL");
  const struct {
    const char* name;
    std::string bytes;
  } messages[] = {
      {"latin1", "From: Ann <ann@example.com>\nTo: me@fwd.test\nSubject: Syst\xE8me\nMessage-ID: <latin1@example.com>\n"
                 "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
                 "D\xE9j\xE0 vu, \xA4 \xFF\x80.\n"},
      {"utf8", "From: Ann <ann@example.com>\r\nTo: me@fwd.test\r\nSubject: Syst\xC3\xA8me\r\n"
               "Message-ID: <utf8@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Transfer-Encoding: 8bit\r\n\r\nD\xC3\xA9j\xC3\xA0 vu, \xE2\x82\xAC \xF0\x9F\x98\x80.\r\n"},
  };
  std::vector<std::string> expected;
  for (const auto& message : messages) {
    SCOPED_TRACE(message.name);
    const std::string file = File(std::string(message.name) + ".eml", message.bytes);
    std::string crlf;
    for (const char c : message.bytes)
      crlf += c == '\n' && (crlf.empty() || crlf.back() != '\r') ? "\r\n" : std::string(1, c);
    expected.push_back(crlf);
    const Result rated = Script({"SRAT", "acpt", "econ=@" + file});
    EXPECT_EQ(rated.out, "Brisko rates this message as ham, ann@example.com is a friend\n");
    EXPECT_EQ(Script({"SRAT", "svrt", "econ=-"}, file).out, "Ok.\n");
    EXPECT_EQ(Script({"SRPT", "acpt", "econ=@" + file}).out, "Ok.\n");
  }
  for (const char* table : {"TrainingMessages", "ReportingMessages", "ForwardQueue"}) {
    SCOPED_TRACE(table);
    ASSERT_EQ(Column(modDatabase::OpenBriskoDatabase(),
                     std::string("SELECT messagecontent FROM ") + table + " ORDER BY messagenumber"),
              expected);
  }
  // The forwarding turns come every 200 ms; one that gave a message up, or brisko gone, ends the wait.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return exchanger.Messages().size() >= 2 || !BriskoRuns() ||
           !Column(modDatabase::OpenBriskoDatabase(), "SELECT messagestatus FROM ForwardQueue WHERE messagestatus > 1")
                .empty();
  }));
  EXPECT_EQ(exchanger.Messages(), expected);
}

// A message larger than the message-size threshold is refused before Brisko reads it, with
// status 2 and why; one of the threshold's size is taken.
TEST_F(ScriptingE2E, AMessageLargerThanTheSizeThresholdIsRefused) {
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, modGeneralSettings::kMessageSizeThreshold, 2000); }));
  StartBrisko();
  const auto message = [](const std::string& subject, size_t size) {
    const std::string head = "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: " + subject + "\r\n\r\n";
    return head + std::string(size - head.size() - 2, 'a') + "\r\n";
  };
  const struct {
    const char* id;
    const char* subject;
    size_t size;
    int status;
  } cases[] = {{"svrt", "at", 2000, 0}, {"svrt", "past", 2001, 2}, {"acpt", "rated past", 2001, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const std::string file = File(std::string(c.subject) + ".eml", message(c.subject, c.size));
    const Result r = Script({"SRAT", c.id, "econ=@" + file});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 2) {
      EXPECT_NE(r.out.find("The parameter econ holds 2001 bytes, more than the message-size threshold of 2000 bytes"),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(Rows("TrainingMessages"), std::vector<std::string>{"0 at"});

  // At a threshold of 0 every message is refused, but the commands that carry none run: the
  // bytes switch brisko-script adds is no message.
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, modGeneralSettings::kMessageSizeThreshold, 0); }));
  const Result drop = Script({"SRPT", "drop"});
  EXPECT_EQ(drop.status, 0) << drop.out;
  EXPECT_NE(drop.out.find("Ok. 0 records set aside let go."), std::string::npos) << drop.out;
  const Result rated = Script({"SRAT", "acpt", "econ=@" + File("zero.eml", message("zero", 100))});
  EXPECT_EQ(rated.status, 2) << rated.out;
}

TEST_F(ScriptingE2E, UnknownCommandsAndBadArguments) {
  StartBrisko();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"SRAT", "zzzz"}, 1, ""},  // not handled
      {{"ABCD", "acpt"}, 1, ""},
      {{"SRPT", "zzzz"}, 0, ""},  // handled, no reply
      {{"SRAT"}, 2, ""},
      {{"SRAT", "acpt", "econ"}, 2, ""},
      {{"SRAT", "acpt", "econ=@/nonexistent/file"}, 2, ""},
  };
  for (const auto& c : cases) {
    const Result r = Script(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status != 2) {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST_F(ScriptingE2E, AnotherUserIsRefusedAndWritesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const std::string asOther = "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" +
                              std::to_string(kOtherUser) + " --clear-groups ";
  const std::string message = File("eve.eml", fixtures::Message("Eve <eve@example.com>", "hello", "hello"));

  // The session bus itself lets no other user in.
  StartBrisko();
  EXPECT_EQ(Script({"SRAT", "sfrx", "bfrx=-"}, message, asOther).status, 2);
  StopBrisko();

  // On a bus that lets every user connect, brisko refuses the call itself.
  UseOpenBus();
  StartBrisko();
  Result r = Script({"SRAT", "sfrx", "bfrx=-"}, message, asOther);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("AccessDenied"), std::string::npos) << r.out;
  EXPECT_EQ(Script({"SRAT", "svrt", "econ=-"}, message, asOther).status, 2);
  EXPECT_TRUE(Friends().empty());
  EXPECT_TRUE(Rows("TrainingMessages").empty());
  // The same call of this user goes through on that bus.
  EXPECT_EQ(Script({"SRAT", "sfrx", "bfrx=-"}, message).out, "Ok.\n");
  EXPECT_EQ(Friends(), std::vector<std::string>{"eve@example.com"});
}

}  // namespace
