// The brisko program as users start it: the real executable on a private session bus, with
// Dovecot, an SMTP exchanger, whois and directory peers and dnsmasq on loopback. Every
// service the program installs at start is needed by one of the steps below.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Net.h"
#include "reporting/modKeptOutcome.h"
#include "support/AbusePeers.h"
#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/Pop3Peers.h"
#include "support/ProgramRun.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"
#include "ui/settings/DataFileHolds.h"

namespace {

using namespace programtest;
using namespace std::chrono_literals;
using testsupport::kPatience;
namespace general = modGeneralSettings;

const char* kPeers = R"({
  "whois": {"ABUSE": {"host": "127.0.0.12", "answers": {"sender-isp.net": "abuse@sender-isp.net\r\n"}}},
  "directory": {},
  "smtp": {}
})";

const char kAlreadyRunningText[] = "Brisko is already running.";

const std::string kHam =
    "Received: from mx.friend.test (mx.friend.test [127.0.0.1])\r\n\tby mx.home.test; Mon, 1 Jun 2026 10:00:00 +0000\r\n"
    "From: Pal <pal@friend.test>\r\nTo: me@home.test\r\nSubject: Lunch on Friday\r\n"
    "Message-ID: <lunch@friend.test>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n"
    "Shall we meet at noon?\r\n";

const std::string kStranger =
    "From: Stranger <stranger@else.test>\r\nTo: me@home.test\r\nSubject: Meeting notes\r\n"
    "Message-ID: <notes@else.test>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n"
    "Here are the notes of the meeting.\r\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_bus.Ready());
    ASSERT_TRUE(m_dns.Ready());
    LinkApplicationFolder(m_env.AppFolder());
    ::setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
    ::setenv("BRISKO_FORWARD_INTERVAL", "300", 1);
    auto db = modDatabase::OpenPreferencesDatabase();
    db->Execute("DELETE FROM GeneralPreferences");
    db->Execute("DELETE FROM Accounts");
  }
  void TearDown() override { ::unsetenv("BRISKO_FORWARD_INTERVAL"); }

  // Debug log on, no quit question, forwarding of every ham to me@home.test at `port`.
  static void General(int forwardPort) {
    general::Values values;
    values.SetOn(general::kDebug, true);
    values.SetOn(general::kTraining, false);
    values.SetOn(general::kAbuseCollecting, false);
    values.SetOn(general::kPromptBeforeExit, false);
    values.SetOn(general::kForwardEmail, true);
    values.SetText(general::kForwardAddress, "me@home.test");
    values.SetText(general::kForwardServerPort, std::to_string(forwardPort));
    values.SetOn(general::kAddTrainedAsGoodToFriends, true);
    EXPECT_TRUE(general::Save(values));
  }
  // An account of `type` relayed from `localPort` to `remotePort` on loopback.
  static void Account(modAccounts::AccountType type, int localPort, int remotePort) {
    EXPECT_TRUE(modAccounts::InsertAccount({"", "test", "0", std::to_string(modDatabase::Stored(type)), "me@home.test",
                                            "127.0.0.1", std::to_string(localPort), "127.0.0.1",
                                            std::to_string(remotePort), "Me", ""}));
  }
  // A message store whose member is the ham's sender.
  void MessageStore() {
    const fs::path folder = m_env.Root() / "config" / "Mosaive";
    fs::create_directories(folder);
    platform::Database db(folder / "mosaive.data");
    ASSERT_TRUE(db.CreateDatabaseFile());
    for (const char* sql :
         {"CREATE TABLE MessageStoreMembers (storeid integer, emailaddress text)",
          "CREATE TABLE MessageStoreExpressions (expression text, storeid integer)",
          "CREATE TABLE Messages (messageid integer, storeid integer, messagestatus integer, messagedate text, "
          "messageUIDL text, messagefrom text, messagesubject text, messagecontent blob, messagenotes text)",
          "INSERT INTO MessageStoreMembers VALUES (4, 'pal@friend.test')"}) {
      ASSERT_TRUE(db.Execute(sql)) << sql;
    }
  }
  int64_t StoredMessages() const {
    platform::Database db(m_env.Root() / "config" / "Mosaive" / "mosaive.data");
    if (!db.Connect()) return -1;
    auto rs = db.Query("SELECT COUNT(*) AS n FROM Messages WHERE storeid = 4");
    return rs && !rs->AtEnd() ? rs->Field("n").IntegerValue() : -1;
  }

  std::unique_ptr<Child> Start(const std::string& name = "brisko") {
    return std::make_unique<Child>(std::vector<std::string>{Program("brisko").string()}, m_env.Root() / (name + ".out"),
                                   m_env.Root() / (name + ".err"));
  }
  static bool Listening(int port) {
    platform::TcpSocket s;
    s.Address = "127.0.0.1";
    s.Port = port;
    return s.ConnectAndWait(testsupport::kPatienceMs);  // a closed port refuses at once
  }
  std::string Log() const { return ReadText(m_env.LogFile()); }
  // Waits while `brisko` runs until `done` holds; once it has ended, or when the patience runs
  // out, fails with `what`, how it ended, what it said and the log.
  template <typename F>
  ::testing::AssertionResult WhileRuns(Child& brisko, F done, const std::string& what) const {
    if (WaitWhileRunning(brisko, done)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " (brisko " << brisko.State() << ")\n"
                                         << brisko.Err() << Log();
  }
  // Waits until `brisko` serves scripting calls on the bus.
  ::testing::AssertionResult ScriptingReady(Child& brisko) const {
    return WhileRuns(
        brisko,
        [] {
          return testsupport::RunCommand(
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.brisko.Brisko 2>/dev/null")
                     .find("boolean true") != std::string::npos;
        },
        "scripting never answered");
  }
  // A message queued for forwarding (as the server of `deliveredTo` delivered it, when given), and
  // a collected spam; their row numbers.
  static int64_t QueueForwarding(const std::string& key, const std::string& deliveredTo = "") {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (?, 's', ?, ?)",
                {modDatabase::Stored(modDatabase::ForwardStatus::kWaiting), key,
                 (deliveredTo.empty() ? std::string() : "Delivered-To: " + deliveredTo + "\r\n") +
                     "From: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key + ">\r\nSubject: s\r\n\r\nbody\r\n"});
    return db->LastRowID();
  }
  // Every waiting message due at the next turn, however many tries it had.
  static void MakeDue() {
    auto db = modDatabase::OpenBriskoDatabase();
    EXPECT_TRUE(db->Execute("UPDATE ForwardQueue SET nextattempt = 0 WHERE messagestatus = ?",
                            {modDatabase::Stored(modDatabase::ForwardStatus::kWaiting)}));
  }
  static int64_t CollectSpam(const std::string& subject) {
    return abusetest::Collect(
        abusetest::Spam(abusetest::Hop("mail.sender-isp.net", "198.51.100.7"), subject, "Buy now.\r\n"), subject);
  }
  static int64_t ForwardStatus(int64_t row) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagestatus FROM ForwardQueue WHERE messagenumber = ?",
                                                       {static_cast<long long>(row)});
    return rs && !rs->AtEnd() ? rs->Field("messagestatus").IntegerValue() : -1;
  }
  static int64_t ReportingStatus(int64_t row) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT status FROM ReportingMessages WHERE messagenumber = ?",
                                                       {static_cast<long long>(row)});
    return rs && !rs->AtEnd() ? rs->Field("status").IntegerValue() : -1;
  }
  // A restart with room: a forwarding turn and a complaint run find nothing left to send, and
  // each server got its message once.
  void ExpectNothingSentAgain(const smtptest::ScriptedServer& exchanger, const smtptest::ScriptedServer& complaints) {
    const size_t turns = Count(Log(), "Forward, no items to forward.");
    auto brisko = Start("restart");
    EXPECT_TRUE(WhileRuns(
        *brisko, [&] { return Count(Log(), "Forward, no items to forward.") > turns; }, "no forwarding turn ended"));
    EXPECT_TRUE(ScriptingReady(*brisko));
    const auto reported = Script({"SRPT", "sall"});
    EXPECT_EQ(reported.out, "Ok.\n") << reported.err << Log();
    brisko->Signal(SIGTERM);
    EXPECT_TRUE(brisko->Wait(kPatience).has_value());
    EXPECT_EQ(Count(exchanger.Received(), "\r\n.\r\n"), 1u);
    EXPECT_EQ(Count(complaints.Received(), "\r\n.\r\n"), 1u);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  ScriptResult Script(std::vector<std::string> args) { return RunScript(m_env.Root(), std::move(args)); }
  // Under an X server: a window of the program's besides the status window is shown (a box, the
  // error window). Found by class: the root window, always visible, has none, and a window
  // without a title has no name.
  static bool ABoxIsShown() {
    std::istringstream shown(XServer::Xdo("search --onlyvisible --class ."));
    size_t windows = 0;
    for (std::string id; shown >> id;) ++windows;
    return windows > XServer::Windows("^Brisko SE$").size();
  }
  // The rating lines of the first message, as the relay on `port` gives them; "not served" when
  // no message came.
  static std::string RatingLines(int port, const testsupport::Dovecot& dovecot) {
    const auto fetch = pop3test::FetchThroughRelay(port, dovecot.User(), dovecot.Password(), {1});
    if (fetch.messages.size() != 1) return "not served";
    const std::string& m = fetch.messages[0];
    const size_t at = m.find("X-");
    return at == std::string::npos ? m : m.substr(at, m.find("\r\n", m.find("X-BRISKO-REASON", at)) - at);
  }
  // The start's network test reaches a peer that listens at `port` (it only connects).
  static void NetworkAnswersAt(int port) {
    general::Values values;
    values.SetText(general::kHTTPPort, std::to_string(port));
    EXPECT_TRUE(general::Save(values));
  }
  // A POP3 account relayed to `dovecot` on a free port, whose start's network test Dovecot
  // answers; the account's port.
  static int Pop3AccountOf(const testsupport::Dovecot& dovecot) {
    const int pop3 = testnet::FreePort();
    Account(modAccounts::AccountType::Pop3, pop3, dovecot.Pop3Port());
    NetworkAnswersAt(dovecot.Pop3Port());
    return pop3;
  }
  // Waits while `brisko` runs until every port given listens.
  ::testing::AssertionResult Listens(Child& brisko, std::vector<int> ports) const {
    std::string which;
    for (int port : ports) which += " " + std::to_string(port);
    return WhileRuns(
        brisko, [&] { return std::all_of(ports.begin(), ports.end(), Listening); }, "port" + which + " never listened");
  }
  ::testing::AssertionResult Listens(int port, Child& brisko) const { return Listens(brisko, {port}); }
  // Runs `command` in the folder that holds the data folder, as the README's restore does.
  ::testing::AssertionResult InConfig(const std::string& command) const {
    const std::string config = (m_env.Root() / "config").string();
    if (testsupport::RunCommand("cd '" + config + "' && " + command + " && echo done") == "done\n")
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed in " << config << ": " << command;
  }
  // Waits until `brisko` has said that the data folder is gone more than `before` times, and a
  // box of an X server says it.
  ::testing::AssertionResult SaysTheFolderGone(Child& brisko, size_t before, XServer& x) const {
    if (auto said = WhileRuns(brisko, [&] { return Count(brisko.Err(), kGone) > before; }, "the loss was not said");
        !said)
      return said;
    return WhileRuns(brisko, ABoxIsShown, "the loss was not said in a box\n" + x.State());
  }
  static constexpr char kGone[] = "is gone (moved away or deleted)";
  fs::path MessageFile(const std::string& name, const std::string& raw) const {
    const fs::path file = m_env.Root() / name;
    WriteText(file, raw);
    return file;
  }

  TestEnv m_env;
  SessionBus m_bus{m_env.Root()};
  dnstest::LoopbackDns m_dns{"198.51.100.7 mail.sender-isp.net\n",
                            {"--local=/#/", "--host-record=mx.home.test,127.0.0.1",
                             "--mx-host=home.test,mx.home.test,10"},
                            m_env.Root()};
};

TEST_F(ProgramTest, MailThroughTheRelaysForwardingStoresScriptingAndTraining) {
  Keyring keyring(m_env.Root());
  ASSERT_TRUE(keyring.Ready());
  abusetest::AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  abusetest::SetSmtpServer(peers.SmtpPort());
  // A password left in the settings file by an older version.
  modDatabase::OpenPreferencesDatabase()->Execute("UPDATE SMTPServer SET username = 'me', password = 'old-secret'");
  smtptest::SmtpPeer exchanger({"record", (m_env.Root() / "mx").string()});
  ASSERT_TRUE(exchanger.Ready());
  fs::create_directories(m_env.Root() / "mx");
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  General(exchanger.Port());
  std::vector<modFilterLists::Row> friends = {{modFilterLists::kNewKey, "pal@friend.test"}};
  ASSERT_TRUE(modFilterLists::Save(modFilterLists::List::Friends, {}, friends));
  const int pop3 = testnet::FreePort(), imap = testnet::FreePort();
  Account(modAccounts::AccountType::Pop3, pop3, dovecot.Pop3Port());
  Account(modAccounts::AccountType::Imap, imap, dovecot.ImapPort());
  MessageStore();

  auto brisko = Start();
  ASSERT_TRUE(Listens(*brisko, {pop3, imap}));
  // A broken expression the user adds: the platform layer's report of it reaches the log when
  // a rating reads the lists again (a stranger's below: a friend's ends before them). (Added
  // once the start-up is through, as the log is on only from there.)
  modDatabase::OpenPreferencesDatabase()->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('([')");

  // A ham fetched over POP3 is forwarded to the exchanger and kept in its message store.
  const auto fetch = pop3test::FetchThroughRelay(pop3, dovecot.User(), dovecot.Password(), {1});
  ASSERT_EQ(fetch.messages.size(), 1u);
  EXPECT_NE(fetch.messages[0].find("X-BRISKO-RATING: HAM"), std::string::npos) << fetch.messages[0];
  EXPECT_TRUE(WhileRuns(*brisko, [&] { return fs::exists(m_env.Root() / "mx" / "0001.eml"); },
                        "the forwarded message never reached the exchanger"));
  EXPECT_NE(ReadText(m_env.Root() / "mx" / "0001.eml").find("Subject: Lunch on Friday"), std::string::npos);
  EXPECT_EQ(StoredMessages(), 1);

  // The rating lines arrive through the IMAP account too.
  const std::string fetched = testsupport::RunCommand(
      "/usr/bin/python3 -c \"import imaplib; c = imaplib.IMAP4('127.0.0.1', " + std::to_string(imap) +
      ", timeout=180); c.login('" + dovecot.User() + "', '" + dovecot.Password() +
      "'); c.select('INBOX', readonly=True); print(c.uid('FETCH', '1:*', '(BODY.PEEK[])')[1][0][1].decode())\"");
  EXPECT_NE(fetched.find("X-BRISKO-RATING: HAM"), std::string::npos) << fetched;

  // A spam collected by script is reported by the complaint run.
  const std::string spam = abusetest::Spam(abusetest::Hop("mail.sender-isp.net", "198.51.100.7"), "Cheap pills",
                                           "Buy now.\r\n");
  auto collected = Script({"SRPT", "acpt", "econ=@" + MessageFile("spam.eml", spam).string()});
  EXPECT_EQ(collected.code, 0) << collected.err;
  EXPECT_EQ(collected.out, "Ok.\n");
  auto reported = Script({"SRPT", "sall"});
  EXPECT_EQ(reported.code, 0) << reported.err;
  EXPECT_EQ(reported.out, "Ok.\n") << Log();
  ASSERT_FALSE(peers.Log("smtp").empty()) << Log();
  EXPECT_NE(peers.Message(1).find("Cheap pills"), std::string::npos);
  // Its password was moved into the secret store.
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT password FROM SMTPServer");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("password").StringValue(), "");

  // Training as good changes the next rating of the message.
  const std::string stranger = "econ=@" + MessageFile("stranger.eml", kStranger).string();
  const auto before = Script({"SRAT", "acpt", stranger});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_EQ(before.out.rfind("Brisko rates this message as ", 0), 0u) << before.out;
  // The bad expression is said once the lists are made, which may end after the rating.
  EXPECT_TRUE(WhileRuns(*brisko, [&] { return Log().find("Regex compile error") != std::string::npos; },
                        "the bad expression was never said"));
  const auto trained = Script({"SRAT", "svrg", "gcon=@" + (m_env.Root() / "stranger.eml").string()});
  EXPECT_EQ(trained.out, "Ok.\n") << trained.err;
  const auto after = Script({"SRAT", "acpt", stranger});
  EXPECT_NE(after.out, before.out);
  EXPECT_NE(after.out.find("ham"), std::string::npos) << after.out;

  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value()) << "still running after SIGTERM";
}

TEST_F(ProgramTest, QuitEndsStuckWorkASecondRunIsAnsweredAtOnceAndOneCopyRuns) {
  // An exchanger and an SMTP server for complaints that take connections and never greet; the
  // exchanger notes each connection it takes.
  smtptest::SmtpPeer silent({"silent"});
  smtptest::ScriptedServer exchanger(m_env.Root() / "exchanger", R"({"GREETING": null})", {"--log-connects", "1"});
  ASSERT_TRUE(silent.Ready() && exchanger.peer.Ready());
  General(exchanger.peer.Port());
  abusetest::SetSmtpServer(silent.Port());
  NetworkAnswersAt(silent.Port());
  {
    auto db = modDatabase::OpenBriskoDatabase();
    for (int i = 0; i < 20; ++i) {
      db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) "
                  "VALUES (?, 's', ?, ?)",
                  {modDatabase::Stored(modDatabase::ForwardStatus::kWaiting), "m" + std::to_string(i),
                   "From: a@b.test\r\nTo: me@home.test\r\nSubject: s\r\n\r\nbody\r\n"});
    }
  }
  const int pop3 = testnet::FreePort();
  Account(modAccounts::AccountType::Pop3, pop3, silent.Port());

  auto brisko = Start();
  ASSERT_TRUE(Listens(pop3, *brisko));
  // Not by the log: a turn that the short interval begins inside the start-up may look the
  // exchanger up before the start-up has turned the log on.
  ASSERT_TRUE(exchanger.WaitForReceived("CONNECT")) << "no forwarding turn reached the exchanger\n" << Log();

  // A second copy says so and ends; the first goes on. One that came through its start-up
  // instead is not waited for.
  const size_t starts = Count(Log(), ", Start: ");
  auto second = Start("second");
  WaitUntil([&] { return !second->Running() || Count(Log(), ", Start: ") > starts; }, kPatience);
  EXPECT_EQ(second->Wait(0ms), std::optional<int>(1));
  EXPECT_NE(second->Err().find("Brisko is already running."), std::string::npos) << second->Err();
  EXPECT_TRUE(brisko->Running());
  EXPECT_TRUE(Listening(pop3));

  // A complaint run stuck on the silent server; a second one asked for meanwhile is told at
  // once that one is going, not queued behind it (its caller would give up first).
  const auto spam = MessageFile("spam.eml", abusetest::Spam(abusetest::Hop("x", "198.51.100.7"), "Pills", "Buy.\r\n"));
  ASSERT_EQ(Script({"SRPT", "acpt", "econ=@" + spam.string()}).out, "Ok.\n");
  Child running({Program("brisko-script").string(), "SRPT", "sall"}, m_env.Root() / "run.out", m_env.Root() / "run.err");
  ASSERT_TRUE(WhileRuns(*brisko, [&] { return Log().find("SMTP server settings loaded") != std::string::npos; },
                        "the complaint run never began"));
  const auto busy = Script({"SRPT", "sall"});
  EXPECT_EQ(busy.code, 1) << busy.err;
  EXPECT_EQ(busy.out, "Failed. A complaint run is already going.\n");
  ASSERT_TRUE(running.Running()) << running.Out() << running.Err();
  // Rating and collecting do not wait behind the stalled run.
  const auto rated = Script({"SRAT", "acpt", "econ=@" + spam.string()});
  EXPECT_EQ(rated.code, 0) << rated.err;
  EXPECT_EQ(rated.out.rfind("Brisko rates this message as ", 0), 0u) << rated.out;
  EXPECT_EQ(Script({"SRAT", "svrt", "econ=@" + spam.string()}).out, "Ok.\n");
  ASSERT_TRUE(running.Running());

  // And a mail client whose relay waits for the server's greeting.
  platform::TcpSocket client;
  client.Address = "127.0.0.1";
  client.Port = pop3;
  ASSERT_TRUE(client.ConnectAndWait(testsupport::kPatienceMs));

  const auto quitAt = Clock::now();
  brisko->Signal(SIGTERM);
  ASSERT_TRUE(brisko->Wait(kPatience).has_value()) << "still running long after Quit";
  // Far sooner than the silent peers' waits of minutes (the time itself is bench_quit's); the
  // turn and the run stopped themselves within the grace given to stuck work.
  EXPECT_LT(Clock::now() - quitAt, 60s);
  EXPECT_EQ(Log().find("is left behind"), std::string::npos) << Log();
  EXPECT_TRUE(running.Wait(kPatience).has_value());
}

// Quit while the exchanger and the complaints' server hold their replies to the messages'
// ends: replies that come within Quit's grace (a second after the quit here) are recorded, and
// after a restart neither message goes again.
TEST_F(ProgramTest, QuitRecordsTheReplyToAMessagesEndThatComesWithinItsGrace) {
  abusetest::AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  const std::string release = (m_env.Root() / "release").string();
  const std::string late = R"({"END": {"until": ")" + release + R"(", "after": 1, "reply": "250 queued\r\n"}})";
  smtptest::ScriptedServer exchanger(m_env.Root() / "exchanger", late);
  smtptest::ScriptedServer complaints(m_env.Root() / "complaints", late);
  ASSERT_TRUE(exchanger.peer.Ready() && complaints.peer.Ready());
  General(exchanger.peer.Port());
  abusetest::SetSmtpServer(complaints.peer.Port());
  const int64_t row = QueueForwarding("late");
  const int64_t spam = CollectSpam("Late pills");

  auto brisko = Start();
  ASSERT_TRUE(ScriptingReady(*brisko));
  Child sall({Program("brisko-script").string(), "SRPT", "sall"}, m_env.Root() / "sall.out", m_env.Root() / "sall.err");
  ASSERT_TRUE(exchanger.WaitForReceived("\r\n.\r\n") && complaints.WaitForReceived("\r\n.\r\n"))
      << brisko->Err() << Log();
  brisko->Signal(SIGTERM);
  WriteText(release, "");
  ASSERT_TRUE(brisko->Wait(kPatience).has_value()) << "still running long after Quit";
  EXPECT_TRUE(sall.Wait(kPatience).has_value());
  EXPECT_EQ(ForwardStatus(row), modDatabase::Stored(modDatabase::ForwardStatus::kForwarded)) << Log();
  EXPECT_EQ(ReportingStatus(spam), modDatabase::Stored(modDatabase::ReportingStatus::kReported)) << Log();

  ExpectNothingSentAgain(exchanger, complaints);
}

// The disk fills while the replies to the messages' ends are awaited: brisko.data cannot take
// the acceptances, so they are kept beside it, where neither a quit nor a kill loses them;
// after a restart with room they are recorded before anything else and neither message goes
// again. The forwarder alone too: brisko.outcomes is then made by nothing but its own turn.
TEST_F(ProgramTest, AcceptancesTheDiskCouldNotTakeSurviveAQuitAndAKill) {
  abusetest::AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  const fs::path dataFile = m_env.BriskoFolder() / "brisko.data";
  for (const bool complaint : {false, true}) {
    for (const int signal : {SIGTERM, SIGKILL}) {
      const std::string name = std::string(complaint ? "complaint" : "forwarding") + std::to_string(signal);
      SCOPED_TRACE(name);
      const std::string release = (m_env.Root() / ("release" + name)).string();
      const std::string held = R"({"END": {"until": ")" + release + R"(", "reply": "250 queued\r\n"}})";
      smtptest::ScriptedServer exchanger(m_env.Root() / ("exchanger" + name), held);
      smtptest::ScriptedServer complaints(m_env.Root() / ("complaints" + name), held);
      ASSERT_TRUE(exchanger.peer.Ready() && complaints.peer.Ready());
      modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM GeneralPreferences");
      General(exchanger.peer.Port());
      abusetest::SetSmtpServer(complaints.peer.Port());
      const int64_t row = QueueForwarding("held" + name);
      const int64_t spam = complaint ? CollectSpam("Held pills " + name) : 0;

      auto brisko = Start("brisko" + name);
      ASSERT_TRUE(ScriptingReady(*brisko));
      std::unique_ptr<Child> sall;
      if (complaint)
        sall = std::make_unique<Child>(std::vector<std::string>{Program("brisko-script").string(), "SRPT", "sall"},
                                       m_env.Root() / "sall.out", m_env.Root() / "sall.err");
      const auto sent = [&](const smtptest::ScriptedServer& server) {
        return WaitUntil([&] { return server.Received().find("\r\n.\r\n") != std::string::npos || !brisko->Running(); },
                         kPatience) &&
               brisko->Running();
      };
      ASSERT_TRUE(sent(exchanger) && (!complaint || sent(complaints))) << brisko->Err() << Log();
      const rlimit full{4096, RLIM_INFINITY};  // no file may grow past a page: the disk is full
      ASSERT_EQ(::prlimit(brisko->Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
      WriteText(release, "");
      // Each sender says QUIT once the server's acceptance is recorded or kept.
      const auto quitSaid = [&](const smtptest::ScriptedServer& server) {
        return WaitUntil([&] { return server.Received().find("QUIT\r\n") != std::string::npos || !brisko->Running(); },
                         kPatience) &&
               brisko->Running();
      };
      ASSERT_TRUE(quitSaid(exchanger) && (!complaint || quitSaid(complaints))) << brisko->Err();
      const auto forwarding = modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kForwarding);
      EXPECT_TRUE(forwarding && forwarding->number == row) << "the forwarded message's acceptance was not kept";
      if (complaint) {
        const auto reported = modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kComplaints);
        EXPECT_TRUE(reported && reported->number == spam) << "the complaint's acceptance was not kept";
      }
      brisko->Signal(signal);
      ASSERT_TRUE(brisko->Wait(kPatience).has_value());
      if (sall) {
        EXPECT_TRUE(sall->Wait(kPatience).has_value());
      }
      EXPECT_EQ(ForwardStatus(row), modDatabase::Stored(modDatabase::ForwardStatus::kWaiting));

      // The restart records the kept acceptance before its first turn can consider the row, and
      // a later turn sends nothing.
      auto restart = Start("restart" + name);
      EXPECT_TRUE(WaitUntil(
          [&] {
            return ForwardStatus(row) == modDatabase::Stored(modDatabase::ForwardStatus::kForwarded) ||
                   !restart->Running();
          },
          kPatience))
          << Log();
      EXPECT_EQ(ForwardStatus(row), modDatabase::Stored(modDatabase::ForwardStatus::kForwarded)) << Log();
      const size_t turns = Count(Log(), "Forward, no items to forward.");
      EXPECT_TRUE(WaitUntil([&] { return Count(Log(), "Forward, no items to forward.") > turns || !restart->Running(); },
                            kPatience))
          << restart->Err() << Log();
      if (complaint) {
        EXPECT_TRUE(ScriptingReady(*restart));
        EXPECT_EQ(Script({"SRPT", "sall"}).out, "Ok.\n") << Log();
        EXPECT_EQ(ReportingStatus(spam), modDatabase::Stored(modDatabase::ReportingStatus::kReported));
      }
      restart->Signal(SIGTERM);
      EXPECT_TRUE(restart->Wait(kPatience).has_value());
      EXPECT_EQ(Count(exchanger.Received(), "\r\n.\r\n"), 1u) << "the forwarded message went twice";
      if (complaint) {
        EXPECT_EQ(Count(complaints.Received(), "\r\n.\r\n"), 1u) << "the complaint went twice";
      }
      if (HasFailure()) return;
    }
  }
}

// An acceptance that can be kept nowhere: the folder turns read-only, or brisko.outcomes is
// deleted on a full disk, while the reply to the message's end is awaited. Quit says which
// message may go again, naming the cause and the file, before the program ends; the next start
// says it again, once.
TEST_F(ProgramTest, QuitAndTheNextStartSayWhatCouldBeRecordedNowhere) {
  const fs::path folder = m_env.BriskoFolder();
  const struct {
    const char* what;
    std::function<bool(pid_t)> befall;  // after the message went
    std::function<void()> mend;
    std::string cause;
  } cases[] = {
      {"read-only",
       [&](pid_t) {
         return ::geteuid() == 0 &&
                testsupport::RunCommand("mount --bind -o ro '" + folder.string() + "' '" + folder.string() +
                                        "' && echo mounted")
                        .find("mounted") != std::string::npos;
       },
       [&] { testsupport::RunCommand("umount '" + folder.string() + "'"); },
       (folder / "brisko.outcomes").string() + " may not be written (Read-only file system)"},
      {"deleted on a full disk",
       [&](pid_t pid) {
         // Less than brisko.outcomes needs (2,304 bytes): the quit cannot make it again. More than what the
         // program says on its standard error meanwhile (a file, which the limit holds to it as well).
         const rlimit full{2048, RLIM_INFINITY};
         return ::prlimit(pid, RLIMIT_FSIZE, &full, nullptr) == 0 && fs::remove(folder / "brisko.outcomes");
       },
       [] {}, "The disk is full: " + (folder / "brisko.outcomes").string() + " could not be written (File too large)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.what[0] == 'r' ? "ro" : "full";
    const std::string release = (m_env.Root() / ("release" + name)).string();
    smtptest::ScriptedServer exchanger(m_env.Root() / ("exchanger" + name),
                                       R"({"END": {"until": ")" + release + R"(", "reply": "250 queued\r\n"}})");
    ASSERT_TRUE(exchanger.peer.Ready());
    modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM GeneralPreferences");
    General(exchanger.peer.Port());
    const int64_t row = QueueForwarding("nowhere" + name);
    auto brisko = Start("brisko" + name);
    ASSERT_TRUE(WaitUntil([&] { return exchanger.Received().find("\r\n.\r\n") != std::string::npos || !brisko->Running(); },
                          kPatience) &&
                brisko->Running())
        << brisko->Err() << Log();
    if (!c.befall(brisko->Pid())) {
      std::printf("%s: cannot be made here (needs root to mount), left out\n", c.what);
      WriteText(release, "");
      continue;
    }
    WriteText(release, "");
    const bool quitSaid =
        WaitUntil([&] { return exchanger.Received().find("QUIT\r\n") != std::string::npos || !brisko->Running(); },
                  kPatience);
    brisko->Signal(SIGTERM);
    EXPECT_TRUE(brisko->Wait(kPatience).has_value());
    c.mend();
    ASSERT_TRUE(quitSaid) << brisko->Err();
    const std::string said = brisko->Err();
    EXPECT_NE(said.find("forwarded message number " + std::to_string(row)), std::string::npos) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_NE(said.find("may send it a second time"), std::string::npos) << said;

    // Said in the start-up, before its first forwarding turn.
    const size_t before = Count(Log(), c.cause), turns = Count(Log(), "Initialize()");
    auto restart = Start("restart" + name);
    WaitUntil([&] { return Count(Log(), c.cause) > before || Count(Log(), "Initialize()") > turns || !restart->Running(); },
              kPatience);
    EXPECT_GT(Count(Log(), c.cause), before) << "the next start did not say it again\n" << Log();
    restart->Signal(SIGTERM);
    EXPECT_TRUE(restart->Wait(kPatience).has_value());
    EXPECT_EQ(Count(Log(), c.cause), before + 1) << Log();
    // Said once: the start after, through to its first forwarding turn, does not say it again.
    const size_t turnsAgain = Count(Log(), "Initialize()");
    auto again = Start("again" + name);
    EXPECT_TRUE(WaitUntil([&] { return Count(Log(), "Initialize()") > turnsAgain || !again->Running(); }, kPatience))
        << again->Err() << Log();
    again->Signal(SIGTERM);
    EXPECT_TRUE(again->Wait(kPatience).has_value());
    EXPECT_EQ(Count(Log(), c.cause), before + 1) << "a second start said it again\n" << Log();
  }
}

// The data folder replaced while Brisko runs (moved away and a copy put in its place, as a user
// restoring a backup does) and Brisko started again: one copy goes on with the folder now
// there, the other ends or is refused, each saying so, and every queued message reaches the
// exchanger once. The exchanger listens only once the replacement is through.
TEST_F(ProgramTest, AReplacedDataFolderIsServedByOneCopy) {
  const int port = testnet::FreePort();
  General(port);
  constexpr int kMessages = 10;
  for (int i = 0; i < kMessages; ++i) QueueForwarding("replaced" + std::to_string(i));
  auto first = Start("first");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("no exchanger answered") != std::string::npos || !first->Running(); },
                        kPatience) &&
              first->Running())
      << first->Err() << Log();

  const fs::path folder = m_env.BriskoFolder(), copy = m_env.Root() / "config" / "Brisko.copy";
  TestEnv::CopyLiveFolder(folder, copy);
  fs::rename(folder, m_env.Root() / "config" / "Brisko.old");
  fs::rename(copy, folder);
  const size_t starts = Count(Log(), ", Start: ");
  auto second = Start("second");
  // The second meets the first, which took the new folder's lock; or the first meets the second
  // at its next turn and ends. Both through (the first going on, the second past its start-up)
  // is not waited out.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !first->Running() || !second->Running() ||
               (Log().find("goes on with the one now there") != std::string::npos &&
                Count(Log(), ", Start: ") > starts);
      },
      kPatience));
  EXPECT_NE(first->Running(), second->Running()) << first->Err() << second->Err();
  if (!second->Running()) {
    EXPECT_NE(second->Err().find("Brisko is already running."), std::string::npos) << second->Err();
    EXPECT_TRUE(WhileRuns(*first, [&] { return Log().find("goes on with the one now there") != std::string::npos; },
                          "the first never went on with the folder in place"));
  } else {
    EXPECT_NE(first->Err().find("another copy of Brisko runs on the folder in its place"), std::string::npos)
        << first->Err();
  }

  smtptest::RecordingServer exchanger(m_env.Root() / "mx", {"--port", std::to_string(port)});
  ASSERT_TRUE(exchanger.peer.Ready());
  // Each turn that found no exchanger made the messages' wait grow (1, 2, 4 ... minutes); on a
  // busy machine enough of them pass before this point to put the next try past any patience.
  MakeDue();
  // Forwarding read as off after the first went on with the new folder will not send them.
  const auto offSinceGoingOn = [&] {
    const std::string log = Log();
    const size_t on = log.find("goes on with the one now there");
    return on != std::string::npos && log.find("Collecting forwarding messages OFF", on) != std::string::npos;
  };
  Child& goesOn = first->Running() ? *first : *second;
  WaitWhileRunning(goesOn, [&] { return exchanger.Messages().size() >= kMessages || offSinceGoingOn(); });
  ASSERT_EQ(exchanger.Messages().size(), static_cast<size_t>(kMessages)) << goesOn.State() << "\n" << Log();
  const size_t turns = Count(Log(), "Forward, no items to forward.");
  EXPECT_TRUE(WhileRuns(
      goesOn, [&] { return Count(Log(), "Forward, no items to forward.") > turns; }, "no forwarding turn ended"));
  std::map<std::string, int> copies;
  for (const std::string& m : exchanger.Messages()) ++copies[m.substr(m.find("Message-ID: <"), 30)];
  EXPECT_EQ(copies.size(), static_cast<size_t>(kMessages));
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(kPatience).has_value() && second->Wait(kPatience).has_value());
}

// Under an X server, as a user at the desk: the File menu's items open the About and settings
// windows, and Quit ends the program, with the settings window still open.
TEST_F(ProgramTest, FileMenuOpensAboutAndSettingsAndQuits) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  Keyring keyring(m_env.Root());  // the settings window keeps the SMTP password there when it closes
  ASSERT_TRUE(keyring.Ready());
  General(0);
  auto brisko = Start();
  ASSERT_TRUE(WhileRuns(
      *brisko, [] { return XServer::Windows("^Brisko SE$").size() == 1; }, "the status window never showed\n" + x.State()));
  // Each new window is moved aside, so that the menu stays in reach.
  const auto opened = [&](const std::vector<std::string>& before) {
    std::string id;
    WaitWhileRunning(*brisko, [&] { return !(id = XServer::NewWindow(before)).empty(); });
    if (!id.empty()) XServer::Xdo("windowmove " + id + " 400 300");
    return id;
  };
  auto before = XServer::Windows();
  ASSERT_EQ(XServer::ChooseFileItem(73, brisko.get()), "");  // About Brisko
  const std::string about = opened(before);
  ASSERT_FALSE(about.empty());
  EXPECT_NE(XServer::Xdo("getwindowgeometry " + about).find("379x181"), std::string::npos);
  before = XServer::Windows();
  ASSERT_EQ(XServer::ChooseFileItem(97, brisko.get()), "");  // Preferences...
  const std::string settings = opened(before);
  ASSERT_FALSE(settings.empty());
  EXPECT_NE(XServer::Xdo("getwindowname " + settings).find("Preferences"), std::string::npos);

  const auto quitAt = Clock::now();
  ASSERT_EQ(XServer::ChooseFileItem(51, brisko.get()), "");  // Quit
  EXPECT_EQ(brisko->Wait(kPatience), std::optional<int>(0)) << Log();
  EXPECT_LT(Clock::now() - quitAt, 60s);  // the quit waits for no peer; the time itself is bench_quit's
}

// The display goes (the X server ends, a logout) while a training of the Corvian pane runs with
// the settings window closed: the program ends as at a quit, the training storing the piece in
// hand and saying what was left, before the window system's exit destroys what it uses.
TEST_F(ProgramTest, TheDisplayGoingDuringATrainingEndsItAsAQuit) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  Keyring keyring(m_env.Root());  // the settings window keeps the SMTP password there when it closes
  ASSERT_TRUE(keyring.Ready());
  General(0);
  constexpr int kMessages = 3000;
  {
    const char* words[] = {"meeting", "agenda", "garden", "river",  "window", "paper",  "summer", "letter",
                           "market",  "orange", "silver", "forest", "engine", "pocket", "castle", "ladder"};
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    for (int m = 0; m < kMessages; ++m) {
      std::string body;
      for (int i = 0; i < 300; ++i) body += std::string(words[(m * 7 + i * 13) % 16]) + (i % 12 == 11 ? "\r\n" : " ");
      const std::string subject = "note " + std::to_string(m);
      db->Execute("INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
                  "VALUES (0, ?, 'ann@example.com', ?, ?)",
                  {subject, "<" + std::to_string(m) + "@example.com>",
                   "From: Ann <ann@example.com>\r\nTo: me@home.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
                       std::to_string(m) + "@example.com>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n" + body});
    }
    ASSERT_TRUE(db->Commit());
  }
  const auto trained = [] {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT count(*) FROM TrainingMessages WHERE status = 1");
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
  };
  auto brisko = Start();
  ASSERT_TRUE(WhileRuns(
      *brisko, [] { return XServer::Windows("^Brisko SE$").size() == 1; }, "the status window never showed\n" + x.State()));
  const std::string settings = XServer::OpenSettings(brisko.get());
  ASSERT_FALSE(settings.empty()) << "the settings window never opened\n" << brisko->State();
  ASSERT_TRUE(XServer::TrainEveryCollected(settings, true, [&] { return trained() > 0; }, brisko.get()))
      << "the training never began, or the window never closed (brisko " << brisko->State() << ")\n" << Log();
  // The messages chosen: those trained and those still queued (a piece may hold one message on a
  // busy machine).
  const auto chosen = [] {
    auto rs = modDatabase::OpenBriskoDatabase()->Query(
        "SELECT (SELECT count(*) FROM TrainingMessages WHERE status = 1) + (SELECT count(*) FROM TrainingQueue)");
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
  };
  ASSERT_EQ(chosen(), kMessages) << "not every message chosen";
  const int64_t seen = trained();
  ASSERT_TRUE(WhileRuns(*brisko, [&] { return trained() > seen; },
                        "the training stopped with the window at " + std::to_string(seen)));
  ASSERT_LT(trained(), kMessages) << "the training ended before the display went";

  x.End();
  EXPECT_EQ(brisko->Wait(kPatience), std::optional<int>(1)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("The display is gone: Brisko quits."), std::string::npos) << log;
  const int64_t stored = trained();
  EXPECT_NE(log.find("Training stopped as Brisko quits: " + std::to_string(stored) + " of " +
                     std::to_string(kMessages) + " messages trained as good"),
            std::string::npos)
      << log;
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT ham FROM TotalMessages");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->IdxField(1).IntegerValue(), stored);
  EXPECT_EQ(brisko->Err().find("ERROR: AddressSanitizer"), std::string::npos) << brisko->Err();
}

// Folders mounted read-only over themselves for every process while this stands (needs root).
class ReadOnlyMounts {
 public:
  ~ReadOnlyMounts() { Undo(); }
  bool Mount(const fs::path& folder) {
    const bool mounted = testsupport::RunCommand("mount --bind -o ro '" + folder.string() + "' '" + folder.string() +
                                                 "' && echo mounted")
                             .find("mounted") != std::string::npos;
    if (mounted) m_folders.push_back(folder);
    return mounted;
  }
  // Writable again in place: files the program holds open there take writes too. (An unmount
  // is refused while the program holds a file open under it.)
  void MakeWritable() {
    for (const fs::path& folder : m_folders)
      testsupport::RunCommand("mount -o remount,bind,rw '" + folder.string() + "'");
  }
  void Undo() {
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it)
      testsupport::RunCommand("umount '" + it->string() + "' || umount -l '" + it->string() + "'");
    m_folders.clear();
  }

 private:
  std::vector<fs::path> m_folders;
};

// An acceptance held in memory at the quit (the data folder turned read-only while the reply
// to the message's end was awaited) is never sent again. A folder writable again before the
// quit takes it then, and nothing is said of it; otherwise the note is left in the first folder
// that takes it (the logs' other folder while the program's folder is read-only, the runtime
// folder when every folder of the home is), and the next start, with every folder writable
// again, finds it there, says it and records the acceptance before it sends.
TEST_F(ProgramTest, AnAcceptanceHeldAtTheQuitIsRecordedAndNeverSentTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount folders read-only";
  abusetest::AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  const fs::path runtime = m_env.Root() / "run", state = m_env.Root() / "state";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(state);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("XDG_RUNTIME_DIR"); }
  } unset;
  const fs::path folder = m_env.BriskoFolder();
  const struct {
    const char* what;
    const char* name;
    bool complaint;
    std::vector<fs::path> readOnly;
    bool writableAtTheQuit;
    fs::path noteFolder;
  } cases[] = {
      {"a complaint, the folder writable again before the quit", "complaint", true, {folder}, true, {}},
      {"a forwarded message, every folder read-only at the quit", "forwarding", false,
       {folder, m_env.AppFolder(), state}, false, runtime / "Brisko"},
      {"a forwarded message, the program's and the data folder read-only at the quit", "stateforwarding", false,
       {folder, m_env.AppFolder()}, false, state / "Brisko"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.name;
    const std::string release = (m_env.Root() / ("release" + name)).string();
    smtptest::ScriptedServer server(m_env.Root() / ("server" + name),
                                    R"({"END": {"until": ")" + release + R"(", "reply": "250 queued\r\n"}})");
    ASSERT_TRUE(server.peer.Ready());
    modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM GeneralPreferences");
    General(c.complaint ? testnet::FreePort() : server.peer.Port());
    abusetest::SetSmtpServer(server.peer.Port());
    const int64_t row = c.complaint ? CollectSpam("Held pills") : QueueForwarding("held" + name);
    const int64_t sent = c.complaint ? modDatabase::Stored(modDatabase::ReportingStatus::kReported)
                                     : modDatabase::Stored(modDatabase::ForwardStatus::kForwarded);
    const auto status = [&] { return c.complaint ? ReportingStatus(row) : ForwardStatus(row); };

    auto brisko = Start("brisko" + name);
    std::unique_ptr<Child> sall;
    if (c.complaint) {
      ASSERT_TRUE(ScriptingReady(*brisko));
      sall = std::make_unique<Child>(std::vector<std::string>{Program("brisko-script").string(), "SRPT", "sall"},
                                     m_env.Root() / "sall.out", m_env.Root() / "sall.err");
    }
    const auto received = [&](const std::string& what) {
      return WaitUntil([&] { return server.Received().find(what) != std::string::npos || !brisko->Running(); },
                       kPatience) &&
             brisko->Running();
    };
    ASSERT_TRUE(received("\r\n.\r\n")) << brisko->Err() << Log();
    ReadOnlyMounts mounts;
    for (const fs::path& readOnly : c.readOnly) ASSERT_TRUE(mounts.Mount(readOnly)) << readOnly;
    WriteText(release, "");
    // QUIT follows the acceptance, held in memory: neither file could take it.
    ASSERT_TRUE(received("QUIT\r\n")) << brisko->Err();
    if (sall) {
      EXPECT_TRUE(sall->Wait(kPatience).has_value());
    }
    if (c.writableAtTheQuit) mounts.MakeWritable();
    brisko->Signal(SIGTERM);
    EXPECT_TRUE(brisko->Wait(kPatience).has_value());
    mounts.Undo();
    const fs::path note = c.noteFolder / "brisko.unrecorded.txt";
    const std::string said = brisko->Err();
    if (c.writableAtTheQuit) {
      EXPECT_EQ(said.find("could not record"), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("from the note in " + note.string()), std::string::npos) << said;
      EXPECT_NE(said.find("may not be written (Read-only file system)"), std::string::npos) << said;
      EXPECT_TRUE(fs::exists(note));
    }

    // The next start records it before it sends, however due the message is; each server got it
    // once.
    MakeDue();
    const size_t turns = Count(Log(), "Forward, no items to forward.");
    auto restart = Start("restart" + name);
    EXPECT_TRUE(WaitUntil([&] { return Count(Log(), "Forward, no items to forward.") > turns || !restart->Running(); },
                          kPatience))
        << restart->Err() << Log();
    if (c.complaint) {
      EXPECT_TRUE(ScriptingReady(*restart));
      EXPECT_EQ(Script({"SRPT", "sall"}).out, "Ok.\n") << Log();
    }
    EXPECT_EQ(status(), sent) << Log();
    restart->Signal(SIGTERM);
    EXPECT_TRUE(restart->Wait(kPatience).has_value());
    EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u) << "sent twice";
    if (!c.writableAtTheQuit) {
      EXPECT_NE(Log().find("Brisko ended with sends it could not record."), std::string::npos) << Log();
      EXPECT_FALSE(fs::exists(note)) << "the note was not taken";
    }
    if (HasFailure()) return;
  }
}

// A box of the start-up (what the last run could record nowhere, a damaged data file's error
// window) is left open under a display, as by a user who is away: meanwhile the account listens
// and relays, and scripting answers.
TEST_F(ProgramTest, ABoxOfTheStartUpHoldsNoListenerNorScripting) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  struct Case {
    const char* box;
    std::function<void()> cause;
    std::string said;  // in the log once the box is asked for
  };
  const std::string note = "The last run may send forwarded message number 7 a second time.";
  const Case cases[] = {
      {"the last run's unrecorded sends",
       [&] {
         // A note as a quit leaves it, in the logs' folder.
         ASSERT_TRUE(platform::CreatePrivateFolder(platform::LogFolder()));
         std::ofstream(platform::LogFolder() / "brisko.unrecorded.txt") << note << "\n";
       },
       note},
      {"a damaged brisko.data",
       [&] { std::ofstream(m_env.BriskoFolder() / "brisko.data", std::ios::trunc) << std::string(2048, 'x'); },
       "Brisko leaves it as it is."},
  };
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    auto db = modDatabase::OpenPreferencesDatabase();
    db->Execute("DELETE FROM GeneralPreferences");
    db->Execute("DELETE FROM Accounts");
    db->Close();
    General(0);
    const int pop3 = Pop3AccountOf(dovecot);
    c.cause();
    auto brisko = Start();
    ASSERT_TRUE(WaitUntil([&] { return Log().find(c.said) != std::string::npos || !brisko->Running(); }, kPatience))
        << brisko->Err() << Log();
    ASSERT_TRUE(WhileRuns(*brisko, ABoxIsShown, "no box was shown\n" + x.State()));
    EXPECT_TRUE(Listens(pop3, *brisko));
    const auto fetch = pop3test::FetchThroughRelay(pop3, dovecot.User(), dovecot.Password(), {1});
    ASSERT_EQ(fetch.messages.size(), 1u);
    EXPECT_TRUE(fetch.messages[0].find("X-BRISKO-RATING:") != std::string::npos ||
                fetch.messages[0].find("X-Undefined: Brisko Error!") != std::string::npos)
        << fetch.messages[0];
    EXPECT_TRUE(ScriptingReady(*brisko));
    const auto rated = Script({"SRAT", "acpt", "econ=@" + MessageFile("ham.eml", kHam).string()});
    EXPECT_FALSE(rated.out.empty()) << rated.err;
    EXPECT_TRUE(ABoxIsShown()) << "the box went without the user";
    brisko->Signal(SIGTERM);
    EXPECT_TRUE(brisko->Wait(kPatience).has_value());
    if (HasFailure()) return;
  }
}

// One account given another's port, under a display: the error window that says so is left
// open, as by a user who is away, and the start of the listeners goes on without it: the account
// after it listens and serves.
TEST_F(ProgramTest, AnErrorListeningWindowHoldsNoOtherListener) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  General(0);
  NetworkAnswersAt(dovecot.Pop3Port());
  const int shared = testnet::FreePort(), last = testnet::FreePort();
  for (const auto& [address, port] : std::vector<std::pair<std::string, int>>{
           {"first@home.test", shared}, {"second@home.test", shared}, {"third@home.test", last}}) {
    modDatabase::OpenPreferencesDatabase()->Execute(
        "INSERT INTO Accounts (description, enabled, type, emailaddress, localserver, localport, remoteserver, "
        "remoteport, propernames, emaildesignates) VALUES ('test', 0, ?, ?, '127.0.0.1', ?, '127.0.0.1', ?, 'Me', '')",
        {modDatabase::Stored(modAccounts::AccountType::Pop3), address, port, dovecot.Pop3Port()});
  }
  auto brisko = Start();
  ASSERT_TRUE(WhileRuns(*brisko, ABoxIsShown, "no error window\n" + x.State()));
  EXPECT_TRUE(Listens(last, *brisko)) << "the last account";
  const auto fetch = pop3test::FetchThroughRelay(last, dovecot.User(), dovecot.Password(), {1});
  ASSERT_EQ(fetch.messages.size(), 1u) << fetch.greeting;
  EXPECT_NE(fetch.messages[0].find("X-BRISKO-RATING:"), std::string::npos) << fetch.messages[0];
  EXPECT_TRUE(ABoxIsShown()) << "the error window went without the user";
  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value());
}

// Under a display with every window left open, as by a user who is away: the errors of a start
// (ten accounts whose ports another program holds, and two more on one port that the first of
// them takes: each said once held a minute) are one error window that the terminal backs, each
// error said once; the data folder
// moved away and put back again and again, and then a restore that holds only preferences.data,
// are one window of the folder's state, brought up to date, its title naming the state now. The
// program's windows are counted by their X class. Scope: per error, per state of the folder.
TEST_F(ProgramTest, EveryErrorAndEveryStateOfTheFolderIsSaidOnceInOneWindowEach) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  General(0);
  platform::TcpListener network;
  ASSERT_TRUE(network.Listen(0));
  NetworkAnswersAt(network.Port());
  std::vector<std::unique_ptr<platform::TcpListener>> held;
  std::vector<std::string> failing;
  const auto account = [](const std::string& address, int port) {
    modDatabase::OpenPreferencesDatabase()->Execute(
        "INSERT INTO Accounts (description, enabled, type, emailaddress, localserver, localport, remoteserver, "
        "remoteport, propernames, emaildesignates) VALUES ('test', 0, ?, ?, '127.0.0.1', ?, '127.0.0.1', 1, 'Me', '')",
        {modDatabase::Stored(modAccounts::AccountType::Pop3), address, port});
  };
  for (int n = 1; n <= 10; ++n) {
    held.push_back(std::make_unique<platform::TcpListener>());
    ASSERT_TRUE(held.back()->Listen(0));
    failing.push_back("held" + std::to_string(n) + "@home.test");
    account(failing.back(), held.back()->Port());
  }
  const int shared = testnet::FreePort();
  account("first@home.test", shared);
  for (const char* address : {"second@home.test", "third@home.test"}) {
    failing.push_back(address);
    account(address, shared);
  }
  // The program's visible windows, by X class (the root window has none).
  const auto windows = [] {
    std::istringstream shown(XServer::Xdo("search --onlyvisible --class ."));
    size_t n = 0;
    for (std::string id; shown >> id;) ++n;
    return n;
  };
  auto brisko = Start();
  const auto saidOnTheTerminal = [&](const std::string& what) { return Count(brisko->Err(), what); };
  ASSERT_TRUE(WhileRuns(
      *brisko,
      [&] {
        return std::all_of(failing.begin(), failing.end(), [&](const std::string& address) {
          return saidOnTheTerminal("Brisko Error: Error listening. " + address + "\n") > 0;
        });
      },
      "not every error of the start was said"));
  ASSERT_TRUE(Listens(shared, *brisko));
  ASSERT_TRUE(WhileRuns(*brisko, [&] { return windows() == 2; }, "windows: " + std::to_string(windows()) + "\n" + x.State()));
  for (const std::string& address : failing)
    EXPECT_EQ(saidOnTheTerminal("Error listening. " + address + "\n"), 1u) << address;

  const fs::path folder = m_env.BriskoFolder(), away = m_env.Root() / "config" / "Brisko.away";
  constexpr size_t kMoves = 6;
  for (size_t move = 1; move <= kMoves; ++move) {
    SCOPED_TRACE("move " + std::to_string(move));
    fs::rename(folder, away);
    ASSERT_TRUE(WhileRuns(*brisko, [&] { return saidOnTheTerminal(kGone) == move; }, "the loss was not said"));
    ASSERT_TRUE(WhileRuns(*brisko, [&] { return !XServer::Windows("Data Folder Gone").empty(); }, x.State()));
    fs::rename(away, folder);
    ASSERT_TRUE(WhileRuns(*brisko, [&] { return !XServer::Windows("Data Folder Back").empty(); }, x.State()));
    EXPECT_TRUE(XServer::Windows("Data Folder Gone").empty()) << "the loss is still said after the return";
    EXPECT_EQ(saidOnTheTerminal("is back in its place. Nothing"), move) << brisko->Err();
    EXPECT_EQ(windows(), 3u) << "the folder's windows pile up";
  }

  // A restore that holds only preferences.data: said within a minute, naming brisko.data.
  ASSERT_TRUE(InConfig("mv Brisko Brisko.old && mkdir Brisko && cp -a Brisko.old/preferences.data Brisko/"));
  const auto restored = Clock::now();
  ASSERT_TRUE(WhileRuns(*brisko, [&] { return !XServer::Windows("Data Folder Not Whole").empty(); }, x.State()));
  EXPECT_LE(Clock::now() - restored, std::chrono::minutes(1));
  EXPECT_EQ(saidOnTheTerminal("/Brisko/brisko.data is missing"), 1u) << brisko->Err();
  EXPECT_EQ(windows(), 3u);
  ASSERT_TRUE(InConfig("cp -a Brisko.old/brisko.data Brisko/"));
  ASSERT_TRUE(WhileRuns(*brisko, [&] { return !XServer::Windows("Data Folder Replaced").empty(); }, x.State()));
  EXPECT_TRUE(XServer::Windows("Data Folder Not Whole").empty());
  EXPECT_NE(Log().find("goes on with the one now there"), std::string::npos);
  EXPECT_EQ(windows(), 3u);
  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value());
}

// The data folder moved away while Brisko runs: nothing makes it anew (a client's fetch with
// its rating and log lines, forwarding turns, a scripting call), the relay goes on and the loss
// is said, its box left open under a display as by a user who is away. Put back (cp -a), the
// folder is taken and its account served, also to a client that connected meanwhile and waits
// for the relay (its ten places are held).
TEST_F(ProgramTest, ADataFolderMovedAwayIsNeverMadeAnewAndIsServedWhenPutBack) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  ::setenv("BRISKO_FORWARD_INTERVAL", "1", 1);
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  smtptest::RecordingServer exchanger(m_env.Root() / "mx");
  ASSERT_TRUE(exchanger.peer.Ready());
  General(exchanger.peer.Port());
  const int pop3 = Pop3AccountOf(dovecot);
  modDatabase::OpenPreferencesDatabase()->Execute(
      "INSERT INTO BlacklistExpressions (expressionnumber, expression) VALUES (1, 'meet at noon')");
  auto brisko = Start();
  ASSERT_TRUE(Listens(pop3, *brisko));
  const std::string blacklisted = "X-BRISKO-RATING: SPAM";

  const fs::path folder = m_env.BriskoFolder(), moved = m_env.Root() / "config" / "Brisko.old";
  fs::rename(folder, moved);
  ASSERT_TRUE(SaysTheFolderGone(*brisko, 0, x));
  const auto fetch = pop3test::FetchThroughRelay(pop3, dovecot.User(), dovecot.Password(), {1});
  ASSERT_EQ(fetch.messages.size(), 1u) << "the relay stopped with the folder gone";
  EXPECT_NE(fetch.messages[0].find("Shall we meet at noon?"), std::string::npos) << fetch.messages[0];
  EXPECT_NE(fetch.messages[0].find(blacklisted), std::string::npos) << fetch.messages[0];
  Script({"SRAT", "acpt", "econ=@" + MessageFile("ham.eml", kHam).string()});
  // Two more forwarding timer events (each reads whether forwarding is on, and cannot).
  const size_t turns = Count(Log(), "Collecting forwarding messages");
  EXPECT_TRUE(WhileRuns(*brisko, [&] { return Count(Log(), "Collecting forwarding messages") > turns + 1; },
                        "no two forwarding timer events"));
  EXPECT_FALSE(fs::exists(folder)) << "a new data folder was made";
  EXPECT_EQ(Count(brisko->Err(), kGone), 1u) << brisko->Err();

  std::vector<std::unique_ptr<platform::TcpSocket>> holding;
  for (int i = 0; i < 10; ++i) {
    holding.push_back(std::make_unique<platform::TcpSocket>());
    ASSERT_TRUE(testnet::ConnectTo(*holding.back(), pop3));
    std::string pending;
    ASSERT_EQ(testnet::Until(*holding.back(), pending, "\r\n").rfind("+OK", 0), 0u);
  }
  platform::TcpSocket waiting;
  ASSERT_TRUE(testnet::ConnectTo(waiting, pop3));

  ASSERT_EQ(testsupport::RunCommand("cp -a '" + moved.string() + "' '" + folder.string() + "' && echo copied"), "copied\n");
  EXPECT_TRUE(WhileRuns(*brisko, [&] { return Log().find("goes on with the one now there") != std::string::npos; },
                        "the folder put back was never taken"));
  const auto again = pop3test::FetchOn(waiting, dovecot.User(), dovecot.Password(), {1});
  ASSERT_EQ(again.messages.size(), 1u);
  EXPECT_NE(again.messages[0].find(blacklisted), std::string::npos)
      << "greeting: " << again.greeting << "\nmessage: " << again.messages[0];
  EXPECT_TRUE(ABoxIsShown()) << "the boxes went without the user";
  holding.clear();
  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value());
}

// The restore the README describes (mv Brisko Brisko.old; cp -a backup Brisko) and Brisko
// started again, under a display: one copy goes on with the folder put back and serves the
// account on its port, the other ends (or, started second, is refused) and says why. The
// running copy either stood still until the new one found the port held (it ends, and the new
// one listens as soon as the port is free), or had said in a box, left open, that the folder
// was gone (whichever copy takes the folder first goes on).
TEST_F(ProgramTest, ARestoreWithANewStartLeavesTheAccountServed) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  General(0);
  const int pop3 = Pop3AccountOf(dovecot);
  ASSERT_TRUE(InConfig("cp -a Brisko backup"));
  const struct {
    const char* what;
    bool noticed;  // the running copy said that the folder was gone before it came back
  } cases[] = {{"the running copy stood still meanwhile", false},
               {"the running copy's box says that the folder is gone", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(round++);
    auto first = Start("first" + n);
    ASSERT_TRUE(Listens(pop3, *first));
    const std::string before = RatingLines(pop3, dovecot);
    ASSERT_NE(before.find("X-BRISKO-RATING:"), std::string::npos) << before << "\n" << first->Err() << Log();
    if (!c.noticed) first->Signal(SIGSTOP);
    ASSERT_TRUE(InConfig("rm -rf Brisko.old && mv Brisko Brisko.old"));
    if (c.noticed) {
      ASSERT_TRUE(SaysTheFolderGone(*first, 0, x));
    }
    ASSERT_TRUE(InConfig("cp -a backup Brisko"));
    const size_t held = Count(Log(), "error, server socket - 105");
    auto second = Start("second" + n);
    const auto refused = [&] { return second->Err().find(kAlreadyRunningText) != std::string::npos; };
    if (!c.noticed) {
      // The new start finds the port held.
      const bool through =
          WaitUntil([&] { return Count(Log(), "error, server socket - 105") > held || !second->Running(); }, kPatience);
      first->Signal(SIGCONT);
      ASSERT_TRUE(through && second->Running()) << second->Err() << Log();
    }
    ASSERT_TRUE(WaitUntil([&] { return !first->Running() || !second->Running() || refused(); }, kPatience))
        << "two copies run on one folder\n" << first->Err() << second->Err();
    const bool firstStays = first->Running() && (!second->Running() || refused());
    if (firstStays) {
      EXPECT_TRUE(c.noticed) << "the copy that stood still went on";
    } else {
      EXPECT_NE(first->Err().find("another copy of Brisko runs on the folder in its place"), std::string::npos)
          << first->Err();
    }
    Child& stays = firstStays ? *first : *second;
    EXPECT_TRUE(Listens(pop3, stays)) << "nobody listens on the account's port";
    EXPECT_EQ(RatingLines(pop3, dovecot), before);
    EXPECT_TRUE(stays.Running());
    stays.Signal(SIGTERM);
    EXPECT_TRUE(stays.Wait(kPatience).has_value());
    if (HasFailure()) return;
  }
}

// The README's restore done in steps, as scp, or tar from slow media, do it, under a display with
// every box left open: the folder made empty first and filled a moment later, and a folder put in
// place with brisko.data written in two halves. Brisko takes neither before its data files are
// there and whole, calls no file damaged, and serves the account all along; every verdict, while
// the folder is away or still coming too, is the one given before the move (the rating goes on
// with the values it last read).
TEST_F(ProgramTest, ARestoreInStepsIsTakenWholeAndKeepsEveryVerdict) {
  XServer x(m_env.Root());
  ASSERT_TRUE(x.Ready());
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kStranger);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  General(0);
  const int pop3 = Pop3AccountOf(dovecot);
  // Words of the message, so that its verdict comes from the word tables and the threshold.
  {
    auto brisko = modDatabase::OpenBriskoDatabase();
    ASSERT_TRUE(brisko->Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 40), ('notes', 30)"));
    ASSERT_TRUE(brisko->Execute("INSERT INTO BadWords (word, weight) VALUES ('here', 2)"));
    ASSERT_TRUE(brisko->Execute("INSERT INTO TotalMessages (total, spam, ham) VALUES (50, 10, 40)"));
  }
  ASSERT_TRUE(InConfig("cp -a Brisko backup"));
  auto brisko = Start();
  ASSERT_TRUE(Listens(pop3, *brisko));
  const auto verdict = [&] { return RatingLines(pop3, dovecot); };
  const std::string before = verdict();
  ASSERT_NE(before.find("X-BRISKO-RATING: HAM"), std::string::npos) << before;
  ASSERT_NE(before.find("Corvian Filter Rating"), std::string::npos) << before;

  const std::string coming = "does not hold whole data files";
  const std::string taken = "goes on with the one now there";
  // Waits until the watch has looked at the folder in place: true when it found it still coming,
  // false when it took it.
  const auto foundComing = [&](size_t comingBefore, size_t takenBefore) {
    EXPECT_TRUE(WhileRuns(
        *brisko, [&] { return Count(Log(), coming) > comingBefore || Count(Log(), taken) > takenBefore; },
        "the watch never looked at the folder in place"));
    return Count(Log(), taken) == takenBefore;
  };
  const fs::path folder = m_env.BriskoFolder(), backup = m_env.Root() / "config" / "backup";
  const struct {
    const char* what;
    std::function<void()> begin, end;
  } restores[] = {
      {"an empty folder, filled a moment later",
       [&] { fs::create_directory(folder); },
       [&] { ASSERT_TRUE(InConfig("cp -a backup/. Brisko/")); }},
      {"brisko.data in two halves",
       [&] {
         const fs::path coming = m_env.Root() / "config" / "Brisko.coming";
         ASSERT_TRUE(InConfig("cp -a backup Brisko.coming"));
         const std::string whole = ReadText(coming / "brisko.data");
         WriteText(coming / "brisko.data", whole.substr(0, whole.size() / 2));
         fs::rename(coming, folder);
       },
       [&] {
         const std::string whole = ReadText(backup / "brisko.data");
         std::ofstream(folder / "brisko.data", std::ios::binary | std::ios::app) << whole.substr(whole.size() / 2);
       }},
  };
  int round = 0;
  for (const auto& r : restores) {
    SCOPED_TRACE(r.what);
    const size_t gone = Count(brisko->Err(), kGone);
    fs::rename(folder, m_env.Root() / "config" / ("Brisko.old" + std::to_string(round++)));
    ASSERT_TRUE(SaysTheFolderGone(*brisko, gone, x));
    EXPECT_EQ(verdict(), before) << "while the folder is away";
    const size_t comingBefore = Count(Log(), coming), takenBefore = Count(Log(), taken);
    r.begin();
    ASSERT_TRUE(foundComing(comingBefore, takenBefore)) << "taken before it was whole\n" << Log();
    EXPECT_EQ(verdict(), before) << "while the folder is still coming";
    r.end();
    ASSERT_TRUE(WhileRuns(*brisko, [&] { return Count(Log(), taken) > takenBefore; }, "the whole folder was never taken"));
    EXPECT_EQ(verdict(), before) << "once the folder is taken";
    EXPECT_EQ(Log().find("Brisko leaves it as it is."), std::string::npos) << "a file was refused\n" << Log();
    if (HasFailure()) break;
  }
  EXPECT_TRUE(ABoxIsShown()) << "the boxes went without the user";
  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value());
}

// Quits and kills in turn, with the README's restore in the middle (mv Brisko Brisko.old;
// cp -a backup Brisko while Brisko runs, and a start right after): after every start the
// account is served, and every queued message reaches the exchanger once.
TEST_F(ProgramTest, QuitsAndKillsWithARestoreInTheMiddleServeTheAccountAndSendEachMessageOnce) {
  ::setenv("BRISKO_FORWARD_INTERVAL", "1", 1);
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kHam);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  smtptest::RecordingServer exchanger(m_env.Root() / "mx");
  ASSERT_TRUE(exchanger.peer.Ready());
  General(exchanger.peer.Port());
  const int pop3 = Pop3AccountOf(dovecot);
  const auto waiting = [] {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT count(*) FROM ForwardQueue WHERE messagestatus != ?",
                                                       {modDatabase::Stored(modDatabase::ForwardStatus::kForwarded)});
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
  };
  const auto served = [&](Child& brisko) {
    if (!WaitWhileRunning(brisko, [&] { return Listening(pop3); })) return false;
    const auto fetch = pop3test::FetchThroughRelay(pop3, dovecot.User(), dovecot.Password(), {1});
    return fetch.messages.size() == 1 && fetch.messages[0].find("X-BRISKO-RATING:") != std::string::npos;
  };
  const struct {
    const char* what;
    int end;
    bool restore;
  } rounds[] = {{"quit", SIGTERM, false},
                {"kill", SIGKILL, false},
                {"restore, then quit", SIGTERM, true},
                {"kill after the restore", SIGKILL, false},
                {"quit at the end", SIGTERM, false}};
  std::vector<std::string> keys;
  int round = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.what);
    const auto queue = [&] {
      for (int m = 0; m < 2; ++m) {
        keys.push_back("round" + std::to_string(round) + "m" + std::to_string(m));
        QueueForwarding(keys.back());
      }
    };
    if (r.restore) {
      ASSERT_TRUE(InConfig("cp -a Brisko backup"));
    } else {
      queue();
    }
    auto brisko = Start("round" + std::to_string(round));
    ASSERT_TRUE(served(*brisko)) << "not served after the start (brisko " << brisko->State() << ")\n"
                                 << brisko->Err() << Log();
    if (r.restore) {
      ASSERT_TRUE(InConfig("mv Brisko Brisko.old; cp -a backup Brisko"));
      auto second = Start("second" + std::to_string(round));
      ASSERT_TRUE(WaitUntil([&] { return !brisko->Running() || !second->Running(); }, kPatience))
          << "two copies run on one folder\n" << brisko->Err() << second->Err();
      std::printf("restore: %s\n", brisko->Running() ? "the running copy took the folder put back, the new start was refused"
                                                      : "the new start took the folder put back, the running copy ended");
      if (!brisko->Running()) brisko = std::move(second);
      ASSERT_TRUE(brisko->Running());
      ASSERT_TRUE(served(*brisko)) << "not served after the restore (brisko " << brisko->State() << ")\n"
                                   << brisko->Err() << Log();
      queue();
    }
    EXPECT_TRUE(WaitUntil([&] { return waiting() == 0 || !brisko->Running(); }, kPatience)) << Log();
    brisko->Signal(r.end);
    ASSERT_TRUE(brisko->Wait(kPatience).has_value());
    ++round;
  }
  std::map<std::string, int> copies;
  for (const std::string& key : keys) copies[key] = 0;
  for (const std::string& message : exchanger.Messages())
    for (auto& [key, n] : copies) n += message.find("Message-ID: <" + key + ">") != std::string::npos ? 1 : 0;
  for (const auto& [key, n] : copies) EXPECT_EQ(n, 1) << key;
}

// The README's restore (mv Brisko Brisko.old; cp -a backup Brisko) with a second start drawn at
// every offset around it: before the copy, during it (the folder still written to) and 0-5 s
// after, with the state folder of the first, another or none; the backup made by this version
// or by the version before identities (brisko.data without them), taken while a forwarded
// message's end waits for the exchanger's reply or after, or the one that version made before
// sends it recorded in the file alone; a mail client fetching hams that are forwarded right after
// the move, once the copy stands or a moment later; a record of one of the draw's messages that
// Brisko did not write so (no state, an unknown one, a send under way no process owns); the
// second start naming the folder as the first does, through a symbolic link, with "..", or
// through a bind mount (root); the copy that goes on quit or killed now and then and started
// anew; and once a second profile, whose data folder stands beside the first's, holding list mail
// the first forwarded as its user got it, at its own rows, forwarding to its own address. On every draw: one copy
// runs and serves the account, the one that does not says why; every message reaches the
// exchanger at most once for its own address (no kill is drawn while an end waits for its
// reply), a ham fetched while the folder was away once, one whose record is left out never (and
// the log says why), and the sends of the version before never again. Scope: per message, per
// address, per draw. BRISKO_TEST_SEED replays a sequence.
TEST_F(ProgramTest, DrawnSecondStartsAroundARestoreSendEachMessageOnceAndServe) {
  ::setenv("BRISKO_FORWARD_INTERVAL", "1", 1);
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(kStranger);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  // Every message's end is answered a second after it came: sends are in flight that long.
  smtptest::RecordingServer exchanger(m_env.Root() / "mx", {"--data-delay", "1"});
  ASSERT_TRUE(exchanger.peer.Ready());
  General(exchanger.peer.Port());
  const int pop3 = Pop3AccountOf(dovecot);
  const char* seedText = std::getenv("BRISKO_TEST_SEED");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : std::random_device{}();
  std::printf("BRISKO_TEST_SEED=%u\n", seed);
  std::mt19937 draw(seed);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(draw); };
  const fs::path config = m_env.Root() / "config";
  fs::create_symlink(config, m_env.Root() / "linked");
  const bool bindable = ::geteuid() == 0 && InConfig("mkdir -p ../bound && mount --bind . ../bound");
  struct Unbind {
    bool bound;
    fs::path at;
    ~Unbind() {
      if (bound) testsupport::RunCommand("umount '" + at.string() + "' || umount -l '" + at.string() + "'");
    }
  } unbind{bindable, m_env.Root() / "bound"};
  const std::vector<std::pair<std::string, fs::path>> spellings = [&] {
    std::vector<std::pair<std::string, fs::path>> s = {{"as the first names it", config},
                                                       {"through a symbolic link", m_env.Root() / "linked"},
                                                       {"with ..", config / ".." / "config"}};
    if (bindable) s.emplace_back("through a bind mount", m_env.Root() / "bound");
    return s;
  }();
  const fs::path records = platform::RecordsFolder(config / "Brisko");

  // What each message must do at the exchanger, by its Message-ID and the address it goes to.
  enum class Expect { kAtMostOnce, kOnce, kNever };
  std::map<std::pair<std::string, std::string>, Expect> expected;
  std::set<std::string> leftOut;  // messages whose record is left out: they wait for ever
  // What reached the exchanger, by Message-ID and address ("me" or "you").
  const auto copies = [&] {
    std::map<std::pair<std::string, std::string>, int> n;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(exchanger.folder, ec)) {
      if (entry.path().extension() != ".eml") continue;
      const std::string message = ReadText(entry.path());
      const size_t at = message.find("Message-ID: <");
      if (at == std::string::npos) continue;
      const std::string key = message.substr(at + 13, message.find('>', at) - at - 13);
      fs::path envelope = entry.path();
      envelope.replace_extension(".json");
      ++n[{key, ReadText(envelope).find("you@home.test") != std::string::npos ? "you" : "me"}];
    }
    return n;
  };
  // A message that went more often than it may: that is not waited out.
  const auto sentWrong = [&] {
    for (const auto& [sent, count] : copies()) {
      const auto it = expected.find(sent);
      if (count > 1 || (it != expected.end() && it->second == Expect::kNever && count > 0)) return true;
    }
    return false;
  };
  const auto waiting = [&] {
    int64_t n = 0;
    const bool read = modDatabase::OpenBriskoDatabase()->ForEach(
        "SELECT messageguid FROM ForwardQueue WHERE messagestatus = ?",
        {modDatabase::Stored(modDatabase::ForwardStatus::kWaiting)},
        [&](const std::vector<platform::DbValue>& row) { n += leftOut.count(row.at(0).StringValue()) == 0 ? 1 : 0; });
    return read ? n : -1;
  };
  // Copies held for a data file and not added yet.
  const auto held = [&] {
    size_t n = 0;
    for (const fs::path& folder : {records, m_env.AppFolder(), m_env.Root() / "state" / "Brisko"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder / "brisko.held", ec))
        n += entry.path().extension() == ".eml" ? 1 : 0;
    }
    return n;
  };
  const auto served = [&](Child& brisko) {
    if (!WaitWhileRunning(brisko, [&] { return Listening(pop3); })) return false;
    return RatingLines(pop3, dovecot).find("X-BRISKO-RATING:") != std::string::npos || !brisko.Err().empty();
  };
  // A ham to forward fetched through the relay, as a mail client fetches it.
  int mailbox = 1;
  const auto fetchHam = [&](const std::string& key) {
    dovecot.AddMessage("From: Pal <pal@friend.test>\r\nTo: me@home.test\r\nSubject: Notes " + key +
                       "\r\nMessage-ID: <" + key + ">\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n"
                       "Here are the notes of the meeting.\r\n");
    ++mailbox;
    // Fetched again, as a client does, when the copy that served it ended meanwhile.
    bool fetched = false;
    for (int tries = 0; tries < 10 && !fetched; ++tries) {
      if (tries > 0) WaitUntil([&] { return Listening(pop3); }, kPatience);
      fetched = pop3test::FetchThroughRelay(pop3, dovecot.User(), dovecot.Password(), {mailbox}).messages.size() == 1;
    }
    EXPECT_TRUE(fetched) << key << " was not fetched";
    expected[{key, "me"}] = Expect::kOnce;
  };
  const auto previous = [](const fs::path& file) {
    platform::Database old(file);
    ASSERT_TRUE(old.Connect());
    ASSERT_TRUE(old.Execute("DROP TABLE DataFile")) << old.ErrorMessage();
    old.Execute("DROP TABLE TrainingQueue");
  };

  // The version before identities ran first: it forwarded old0 and old1 after it made a backup
  // that holds them waiting, and recorded that in its file alone.
  for (const char* key : {"old0", "old1"}) {
    QueueForwarding(key);
    expected[{key, "me"}] = Expect::kNever;
  }
  TestEnv::CopyLiveFolder(config / "Brisko", config / "backupOld");
  previous(config / "backupOld" / "brisko.data");
  ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute("UPDATE ForwardQueue SET messagestatus = ?",
                                                         {modDatabase::Stored(modDatabase::ForwardStatus::kForwarded)}));
  previous(config / "Brisko" / "brisko.data");

  auto brisko = Start("first");
  ASSERT_TRUE(served(*brisko)) << brisko->Err() << Log();
  const size_t profileDraw = pick(6);
  for (int d = 0; d < 6 && !HasFailure(); ++d) {
    const std::string n = std::to_string(d);
    const bool backupOld = pick(5) == 0;
    const bool previousVersion = pick(2) == 1;
    const bool byCommand = pick(2) == 1;  // the README's backup command, or as a backup tool copies a folder
    const bool inFlight = pick(2) == 1;
    // Taken before the draw's messages are queued, or while the first is sent (its end waiting
    // for the reply): then the backup holds messages that the file goes on to send.
    const bool backupDuringSend = !backupOld && pick(2) == 1;
    enum When { kBefore, kDuring, kAfter } when = static_cast<When>(pick(3));
    const int afterMs = static_cast<int>(pick(6)) * 1000;
    const auto& [spelling, configHome] = spellings[pick(spellings.size())];
    const size_t stateHome = pick(3);  // the first's, another, none
    const size_t fetchAt = pick(4);    // none, after the move, once the copy stands, a moment later
    const size_t odd = pick(4);        // none, no state, an unknown state, a send no process owns
    const int end = pick(3);  // 0: goes on, 1: quit, 2: kill, once nothing waits
    const char* const oddWhat[] = {"", "holds no state", "holds an unknown state (9)",
                                   "holds a send under way that no process owns"};
    const std::string did =
        std::string("draw ") + n + ": backup " +
        (backupOld ? "the version before made before its sends"
                   : std::string("of ") + (previousVersion ? "the version before" : "this version") +
                         (backupDuringSend ? " taken during a send" : "") + (byCommand ? " by sqlite3" : "")) +
        (inFlight ? ", restored while an end waits" : ", restored after the sends") + ", second start " +
        (when == kBefore ? "before the copy" : when == kDuring ? "during the copy" : "after the copy +" + std::to_string(afterMs) + " ms") +
        ", " + spelling + (stateHome == 1 ? ", another state folder" : stateHome == 2 ? ", no state folder" : "") +
        (fetchAt == 1 ? ", a ham fetched after the move" : fetchAt == 2 ? ", a ham fetched once the copy stands"
                                                                         : fetchAt == 3 ? ", a ham fetched a moment later" : "") +
        (odd != 0 ? std::string(", a record that ") + oddWhat[odd] : "") +
        (end == 1 ? ", then quit" : end == 2 ? ", then killed" : "") +
        (static_cast<size_t>(d) == profileDraw ? ", a second profile" : "");
    std::printf("%s\n", did.c_str());
    std::fflush(stdout);  // a draw that hangs is named in a log that is piped
    SCOPED_TRACE(did);
    // As a backup tool copies a folder in use; a copy taken in the middle of a write is taken again.
    const auto sound = [&] {
      platform::Database copy(config / "backup" / "brisko.data");
      if (!copy.Connect()) return false;
      auto check = copy.Query("PRAGMA quick_check");
      return check && !check->AtEnd() && check->IdxField(1).StringValue() == "ok";
    };
    const auto backUp = [&] {
      if (byCommand) {
        // As the README's backup while Brisko runs: each data file copied by SQLite, whole.
        fs::remove_all(config / "backup");
        ASSERT_TRUE(InConfig("mkdir -m 700 backup && for f in Brisko/*.data; do "
                             "sqlite3 -cmd '.timeout 30000' \"$f\" \"VACUUM INTO 'backup/$(basename \"$f\")'\" "
                             "|| exit 1; done"));
      }
      for (int tries = 0; !byCommand && tries < 20 && (tries == 0 || !sound()); ++tries) {
        fs::remove_all(config / "backup");
        try {
          TestEnv::CopyLiveFolder(config / "Brisko", config / "backup");
        } catch (const fs::filesystem_error&) {
          // A short lock went between the listing and its copy: taken again.
        }
      }
      ASSERT_TRUE(sound());
      if (previousVersion) previous(config / "backup" / "brisko.data");
    };
    if (backupOld) {
      fs::remove_all(config / "backup");
      fs::copy(config / "backupOld", config / "backup", fs::copy_options::recursive);
    } else if (!backupDuringSend) {
      backUp();
    }
    if (HasFailure()) break;
    const size_t before = exchanger.Messages().size();
    for (int m = 0; m < 2; ++m) {
      const std::string key = "draw" + n + "m" + std::to_string(m);
      expected[{key, "me"}] = Expect::kAtMostOnce;
      if (m == 1 && odd != 0) {
        // Written beside the data folder as no copy of Brisko writes it, before the message comes.
        platform::Database written(records / "brisko.records");
        ASSERT_TRUE(written.Connect());
        const char* const values[] = {"", "NULL, 'x'", "9, 'x'", "0, NULL"};
        ASSERT_TRUE(written.Execute(std::string("INSERT INTO Sends (identity, queue, messageguid, state, owner) "
                                                "VALUES (?, 0, ?, ") + values[odd] + ")",
                                    {modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase()), key}))
            << written.ErrorMessage();
        expected[{key, "me"}] = Expect::kNever;
        leftOut.insert(key);
      }
      QueueForwarding(key);
    }
    const size_t toGo = odd != 0 ? 1 : 2;
    if (backupDuringSend) {
      ASSERT_TRUE(WhileRuns(*brisko, [&] { return exchanger.Messages().size() > before; }, "no message went"));
      backUp();
      if (HasFailure()) break;
    }
    if (inFlight) {
      // The exchanger records a message as its end comes, and replies a second later.
      ASSERT_TRUE(WhileRuns(*brisko, [&] { return exchanger.Messages().size() > before; }, "no message went"));
    } else {
      ASSERT_TRUE(WhileRuns(*brisko, [&] { return exchanger.Messages().size() >= before + toGo; },
                            "not every message went"));
    }
    ASSERT_TRUE(InConfig("rm -rf Brisko.old && mv Brisko Brisko.old"));
    if (fetchAt == 1) fetchHam("ham" + n);
    std::unique_ptr<Child> second;
    const auto startSecond = [&] {
      const std::string was = std::getenv("XDG_CONFIG_HOME"), state = std::getenv("XDG_STATE_HOME");
      ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
      if (stateHome == 1) ::setenv("XDG_STATE_HOME", (m_env.Root() / "otherstate").c_str(), 1);
      if (stateHome == 2) ::unsetenv("XDG_STATE_HOME");
      second = Start("second" + n);
      ::setenv("XDG_CONFIG_HOME", was.c_str(), 1);
      ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    };
    if (when == kBefore) startSecond();
    if (when == kDuring) {
      // The data files stand whole; the rest of the folder is still being written (a sync
      // client's state), so that the running copy does not take it yet.
      ASSERT_TRUE(InConfig("cp -a backup Brisko.coming && mv Brisko.coming Brisko"));
      startSecond();
      for (int write = 0; write < 3; ++write) {
        platform::AppendLine(config / "Brisko" / "sync.state", std::to_string(write));
        WaitUntil([] { return false; }, std::chrono::milliseconds(300));
      }
    } else {
      ASSERT_TRUE(InConfig("cp -a backup Brisko.coming && mv Brisko.coming Brisko"));
    }
    if (fetchAt == 2) fetchHam("ham" + n);
    if (fetchAt == 3) {
      WaitUntil([] { return false; }, std::chrono::milliseconds(100 + 100 * static_cast<int>(pick(5))));
      fetchHam("ham" + n);
    }
    if (when == kAfter) {
      WaitUntil([] { return false; }, std::chrono::milliseconds(afterMs));
      startSecond();
    }
    // One copy goes on, the other ends saying why.
    ASSERT_TRUE(WaitUntil([&] { return !brisko->Running() || !second->Running(); }, kPatience))
        << "two copies run on one folder\n" << brisko->Err() << second->Err();
    Child& ended = brisko->Running() ? *second : *brisko;
    const std::string why = ended.Err();
    EXPECT_TRUE(why.find(kAlreadyRunningText) != std::string::npos ||
                why.find("this copy of Brisko ends") != std::string::npos ||
                why.find("another copy of Brisko runs") != std::string::npos)
        << why;
    if (!brisko->Running()) brisko = std::move(second);
    ASSERT_TRUE(served(*brisko)) << "not served after the restore\n" << brisko->Err() << Log();
    // The folder put in place is taken by the copy that goes on.
    ASSERT_TRUE(WhileRuns(*brisko, [&] { return platform::ProcessLock::HeldByAnother(config / "Brisko"); },
                          "the folder in place was never taken"));
    // Until the queue is through and the copies held are added, or a message went wrong: that is
    // not waited out.
    EXPECT_TRUE(WaitUntil([&] { return (waiting() == 0 && held() == 0) || !brisko->Running() || sentWrong(); },
                          kPatience))
        << Log();
    EXPECT_FALSE(sentWrong()) << Log();
    // A record left out is said, naming the message, when the folder in place holds it.
    for (const std::string& key : leftOut) {
      bool holds = false;
      modDatabase::OpenBriskoDatabase()->ForEach("SELECT messagenumber FROM ForwardQueue WHERE messageguid = ?", {key},
                                                 [&](const std::vector<platform::DbValue>&) { holds = true; });
      if (!holds || key.find("draw" + n) != 0) continue;
      EXPECT_TRUE(WhileRuns(*brisko, [&] {
        const std::string log = Log();
        // The records named as the copy that runs spells them (through a bind mount too).
        const size_t at = log.find("(" + key + ") is not forwarded: the record of its send in ");
        return at != std::string::npos && log.find(oddWhat[odd], at) != std::string::npos;
      }, "the record left out of " + key + " was not said"));
    }
    if (static_cast<size_t>(d) == profileDraw) {
      // A second profile beside the first: its data folder stands in the first's folder (so the
      // records are the same), its file of the version before holds mail of its own, then the
      // first's draw 0 messages as the list sent them to its user (one Message-ID, one text but
      // for the line its server adds), at its own rows.
      const fs::path config2 = m_env.Root() / "config2", folder = config / "BriskoB";
      fs::create_directories(config2);
      fs::create_directories(folder);
      fs::create_directory_symlink(folder, config2 / "Brisko");
      const std::string was = std::getenv("XDG_CONFIG_HOME");
      ::setenv("XDG_CONFIG_HOME", config2.c_str(), 1);
      General(exchanger.peer.Port());
      general::Values address;
      address.SetText(general::kForwardAddress, "you@home.test");
      EXPECT_TRUE(general::Save(address));
      std::vector<std::string> its;
      for (size_t own = 0; own <= pick(3); ++own) its.push_back("own" + std::to_string(own));
      for (const char* list : {"draw0m0", "draw0m1"}) its.push_back(list);
      for (const std::string& key : its) {
        QueueForwarding(key, "you@home.test");
        expected[{key, "you"}] = Expect::kOnce;
      }
      previous(config2 / "Brisko" / "brisko.data");
      ::setenv("XDG_CONFIG_HOME", config2.c_str(), 1);
      auto profile = Start("profile");
      ::setenv("XDG_CONFIG_HOME", was.c_str(), 1);
      EXPECT_TRUE(WhileRuns(*profile, [&] {
        const auto went = copies();
        return sentWrong() || std::all_of(its.begin(), its.end(), [&](const std::string& key) {
                 return went.count({key, "you"}) != 0;
               });
      }, "the second profile's messages did not all go"));
      profile->Signal(SIGTERM);
      EXPECT_TRUE(profile->Wait(kPatience).has_value());
      platform::Database itsFile(folder / "brisko.data");
      ASSERT_TRUE(itsFile.Connect());
      EXPECT_NE(modDatabase::DataFileIdentity(itsFile),
                modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase()))
          << "the second profile took the first's identity";
    }
    if (end != 0) {
      brisko->Signal(end == 1 ? SIGTERM : SIGKILL);
      ASSERT_TRUE(brisko->Wait(kPatience).has_value());
      brisko = Start("again" + n);
      ASSERT_TRUE(served(*brisko)) << "not served after a " << (end == 1 ? "quit" : "kill") << "\n" << brisko->Err();
    }
  }
  // In the end every message the folder in place holds went once (one whose record is left out
  // never), and every ham fetched while the folder was away; one queued after the backup and not
  // sent before the restore went with the folder moved away.
  EXPECT_TRUE(WhileRuns(*brisko, [&] { return (waiting() == 0 && held() == 0) || sentWrong(); },
                        "messages still wait"));
  modDatabase::OpenBriskoDatabase()->ForEach(
      "SELECT messageguid FROM ForwardQueue", {}, [&](const std::vector<platform::DbValue>& row) {
        // A fetched message is kept by its Message-ID with its brackets.
        std::string key = row.at(0).StringValue();
        if (key.size() > 1 && key.front() == '<' && key.back() == '>') key = key.substr(1, key.size() - 2);
        auto& expect = expected[{key, "me"}];
        if (expect == Expect::kAtMostOnce) expect = Expect::kOnce;
      });
  const auto went = copies();
  for (const auto& [sent, expect] : expected) {
    const int count = went.count(sent) != 0 ? went.at(sent) : 0;
    const int wanted = expect == Expect::kNever ? 0 : 1;
    if (expect == Expect::kAtMostOnce) {
      EXPECT_LE(count, 1) << sent.first << " to " << sent.second;
    } else {
      EXPECT_EQ(count, wanted) << sent.first << " to " << sent.second;
    }
  }
  for (const auto& [sent, count] : went) EXPECT_LE(count, 1) << sent.first << " to " << sent.second;
  brisko->Signal(SIGTERM);
  EXPECT_TRUE(brisko->Wait(kPatience).has_value());
}

// The display goes while workers of the settings window run, held in their middle by the test: the
// quit names each among the work it waits for, and once the hold lets them go the program ends as
// at a quit, with nothing left behind and no error of the sanitizers.
class DisplayLoss : public ProgramTest {
 protected:
  // Under an X server with a keyring: `hold` runs before the settings window opens, `begin` once
  // it is open (true once the work runs); then the display goes, and once the quit has said what
  // it waits for, `release` lets the held work go. The log.
  std::string EndTheDisplayDuring(const std::vector<std::string>& works, const std::function<void()>& hold,
                                  const std::function<bool(const std::string& settings, Child& brisko)>& begin,
                                  const std::function<void()>& release) {
    XServer x(m_env.Root());
    EXPECT_TRUE(x.Ready());
    Keyring keyring(m_env.Root());  // the settings window keeps the SMTP password there
    EXPECT_TRUE(keyring.Ready());
    if (!x.Ready() || !keyring.Ready()) return "";
    auto brisko = Start();
    // The start-up's forwarding turn has ended: nothing but the settings window uses the file then.
    if (!WaitWhileRunning(*brisko, [] { return XServer::Windows("^Brisko SE$").size() == 1; }) ||
        !WaitWhileRunning(*brisko, [&] { return Log().find("Forward, no items to forward.") != std::string::npos; })) {
      ADD_FAILURE() << "the status window never showed, or the start-up's forwarding turn never ended (brisko "
                    << brisko->State() << ")\n" << brisko->Err() << x.State() << Log();
      return "";
    }
    hold();
    const std::string settings = XServer::OpenSettings(brisko.get());
    EXPECT_FALSE(settings.empty()) << "the settings window never opened";
    const bool begun = !settings.empty() && begin(settings, *brisko);
    EXPECT_TRUE(begun) << "the work never began\n" << Log();
    x.End();
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Quit, waiting for ") != std::string::npos || !brisko->Running(); },
                          kPatience));
    release();
    EXPECT_EQ(brisko->Wait(kPatience), std::optional<int>(1)) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("The display is gone: Brisko quits."), std::string::npos) << log;
    const size_t at = log.find("Quit, waiting for ");
    const std::string line = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    for (const std::string& work : works) EXPECT_NE(line.find(work), std::string::npos) << work << " in: " << log;
    EXPECT_EQ(log.find("is left behind"), std::string::npos) << log;
    EXPECT_EQ(brisko->Err().find("ERROR: AddressSanitizer"), std::string::npos) << brisko->Err();
    return log;
  }
  fs::path DataFile() const { return m_env.BriskoFolder() / "brisko.data"; }
};

// The reads of the window as it opens: the word lists wait for the writers' lock, the collected
// spam for a write on the file.
TEST_F(DisplayLoss, DuringTheReadsOfTheSettingsWindow) {
  General(0);
  modDatabase::OpenBriskoDatabase()->Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  CollectSpam("Pills");
  std::unique_ptr<settingstest::HeldLock> lock;
  std::unique_ptr<settingstest::HeldWrite> write;
  EndTheDisplayDuring(
      {"the read of the word lists", "the read of the training messages", "the read of the collected spam"},
      [&] {
        lock = std::make_unique<settingstest::HeldLock>("protectbrisko");
        write = std::make_unique<settingstest::HeldWrite>(DataFile());
        EXPECT_TRUE(lock->Held() && write->Held());
      },
      [](const std::string&, Child&) { return true; },  // the window's open started them
      [&] {
        write->Release();
        lock->Release();
      });
}

// A complaint run of the Report pane, waiting for the greeting of a server that never gives it.
TEST_F(DisplayLoss, DuringAComplaintRun) {
  smtptest::ScriptedServer server(m_env.Root() / "complaints", R"({"GREETING": null})", {"--log-connects", "1"});
  ASSERT_TRUE(server.peer.Ready());
  General(0);
  abusetest::SetSmtpServer(server.peer.Port());
  CollectSpam("Pills");
  EndTheDisplayDuring(
      {"the complaint run"}, [] {},
      [&](const std::string& settings, Child& brisko) {
        const auto [x, y] = XServer::Corner(settings);
        XServer::Click(x + 44 + 73 * 7, y + 55);  // the Report pane
        // All (below the menu bar), clicked again until the run has reached the server: the
        // pane's rows come from a worker.
        return WaitWhileRunning(brisko, [&] {
          XServer::Click(x + 220, y + 365);
          return server.WaitForReceived("CONNECT", 1000);
        });
      },
      [] {});
}

// A compress of the General pane, waiting for a read of the file to end before it writes it.
TEST_F(DisplayLoss, DuringACompress) {
  General(0);
  std::unique_ptr<settingstest::HeldRead> read;
  const std::string log = EndTheDisplayDuring(
      {"the compress"}, [] {},
      [&](const std::string& settings, Child& brisko) {
        read = std::make_unique<settingstest::HeldRead>(DataFile());
        const auto [x, y] = XServer::Corner(settings);
        XServer::Click(x + 530, y + 155);  // Compress Database, below the menu bar
        return WaitWhileRunning(brisko, [&] { return Log().find("Compressing database...") != std::string::npos; });
      },
      [&] { read->Release(); });
  EXPECT_NE(log.find("Database compressed."), std::string::npos) << log;
  EXPECT_EQ(log.find("Error compressing database"), std::string::npos) << log;
}

}  // namespace
