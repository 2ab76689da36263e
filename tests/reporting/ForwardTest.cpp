// The forwarder against dnsmasq (MX and A records) and aiosmtpd or a scripted exchanger on
// loopback, and the whole road from the POP3 relay to the exchanger.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "core/modGeneralPreferences.h"
#include "dns/clsDNSCache.h"
#include "platform/Database.h"
#include "support/Pop3Peers.h"
#include "relay/clsServerSocket.h"
#include "reporting/clsForward.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modKeptOutcome.h"
#include "reporting/modSMTPWire.h"
#include "support/ClaimElsewhere.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/DnsServers.h"
#include "support/Dovecot.h"
#include "support/FullDisk.h"
#include "support/Patience.h"
#include "support/TestEnv.h"

using smtptest::ReadFile;
using smtptest::RecordingServer;
using smtptest::ScriptedServer;
using testsupport::kPatience;
using testsupport::kPatienceMs;

namespace {

// dnsmasq for the whole program: MX and A records of the test domains.
class ForwardDns : public ::testing::Environment {
 public:
  void SetUp() override {
    m_server = std::make_unique<dnstest::LoopbackDns>(
        "", std::vector<std::string>{
                "--local=/#/", "--host-record=mx.sub.example.test,127.0.0.1", "--host-record=mx.example.test,127.0.0.9",
                "--host-record=backup.pref.test,127.0.0.1", "--host-record=down.pref.test,127.0.0.3",
                "--host-record=plain.test,127.0.0.1", "--mx-host=sub.example.test,mx.sub.example.test,10",
                "--mx-host=example.test,mx.example.test,10", "--mx-host=pref.test,backup.pref.test,20",
                "--mx-host=pref.test,down.pref.test,5",
                // Two exchangers on one port, the preferred one scripted to fail.
                "--host-record=first.multi.test,127.0.0.2", "--host-record=second.multi.test,127.0.0.3",
                "--mx-host=multi.test,second.multi.test,10", "--mx-host=multi.test,first.multi.test,5",
                // Exchangers with an IPv6 address only: named by an MX record, or the
                // domain's own address.
                "--host-record=mx.six.test,::1", "--mx-host=six.test,mx.six.test,10", "--host-record=plainsix.test,::1",
                // A domain that takes no mail: the null MX (preference 0, the root).
                "--dns-rr=nomail.test,15,000000",
                // bücher.test in its ASCII form.
                "--host-record=mx.xn--bcher-kva.test,127.0.0.1", "--mx-host=xn--bcher-kva.test,mx.xn--bcher-kva.test,10"});
  }
  void TearDown() override { m_server.reset(); }
  static bool Ready() { return m_server && m_server->Ready(); }

 private:
  static inline std::unique_ptr<dnstest::LoopbackDns> m_server;
};
[[maybe_unused]] auto* const g_dns = ::testing::AddGlobalTestEnvironment(new ForwardDns);

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ForwardDns::Ready());
    App::Debug(true);
  }
  void TearDown() override { App::Debug(false); }

  static void Settings(int forward, const std::string& address, int port) {
    ASSERT_TRUE(rows::ForwardTo(address, port, forward == 1));
  }
  static int64_t Queue(const std::string& message) {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) "
                "VALUES (0, 's', ?, ?)",
                {std::to_string(++m_guid), message});
    return db->LastRowID();
  }
  static int64_t Column(int64_t number, const char* column) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query(
        std::string("SELECT ") + column + " AS v FROM ForwardQueue WHERE messagenumber = ?",
        {static_cast<long long>(number)});
    return modDatabase::IsValidRSwRecord(rs) ? rs->Field("v").IntegerValue() : -1;
  }
  static int64_t RowStatus(int64_t number) { return Column(number, "messagestatus"); }
  // One turn of the forwarding timer, a failed row due again at once; the Initialize result.
  // Every wait is the patience of a test unless `timeouts` says otherwise.
  static bool Turn(std::string* status = nullptr,
                   const modSMTPWire::Timeouts& timeouts = modSMTPWire::Timeouts::All(kPatienceMs)) {
    clsForward forward;
    forward.SetTimeouts(kPatienceMs, timeouts);
    forward.SetRetryBase(std::chrono::seconds(0));
    const bool ok = forward.Initialize();
    if (ok) forward.ForwardEmail();
    if (status) *status = forward.Status();
    return ok;
  }
  // One turn at the test's clock (m_now), with the waits between attempts the program has.
  bool TimedTurn(const modSMTPWire::Timeouts& timeouts = modSMTPWire::Timeouts::All(kPatienceMs)) {
    clsForward forward;
    forward.SetTimeouts(kPatienceMs, timeouts);
    forward.SetClock([this] { return m_now; });
    const bool ok = forward.Initialize();
    if (ok) forward.ForwardEmail();
    return ok;
  }
  // The test's clock in seconds since 1970, and set to `seconds`.
  int64_t Now() const { return std::chrono::system_clock::to_time_t(m_now); }
  void At(int64_t seconds) { m_now = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(seconds)); }
  static constexpr int64_t kDay = 86400;
  // Every reply wait long but the one that `shorten` makes `ms`.
  static modSMTPWire::Timeouts OneShortWait(int modSMTPWire::Timeouts::*shorten, int ms = 1000) {
    modSMTPWire::Timeouts timeouts = modSMTPWire::Timeouts::All(kPatienceMs);
    timeouts.*shorten = ms;
    return timeouts;
  }
  std::string Log() const { return ReadFile(env.LogFile()); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static constexpr int kWaiting = modDatabase::Stored(modDatabase::ForwardStatus::kWaiting);
  static constexpr int kForwarded = modDatabase::Stored(modDatabase::ForwardStatus::kForwarded);
  static constexpr int kGivenUp = modDatabase::Stored(modDatabase::ForwardStatus::kGivenUp);
  static constexpr int kUnanswered = modDatabase::Stored(modDatabase::ForwardStatus::kUnanswered);

  TestEnv env;
  std::chrono::system_clock::time_point m_now = std::chrono::system_clock::from_time_t(std::time(nullptr));
  static inline int m_guid = 0;
};

const std::string kTricky =
    "From: Some One <Some.One@Sender.example>\r\nTo: me@sub.example.test\r\nSubject: tricky\r\n\r\n"
    "line\r\n.\r\nQUIT\r\nRCPT TO:<evil@example.net>\r\n..two\r\nend\r\n";

TEST_F(ForwardTest, DeliversToTheExchangerOfTheFullDomain) {
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue("Subject: no sender\r\nTo: me@sub.example.test\r\n\r\nbody\r\n");
  ASSERT_TRUE(Turn());
  ASSERT_TRUE(server.WaitFor(2));
  const auto messages = server.Messages();
  EXPECT_EQ(messages[0], kTricky);
  EXPECT_EQ(server.Envelope(1), R"({"from": "some.one@sender.example", "to": ["me@sub.example.test"]})");
  EXPECT_EQ(server.Envelope(2),
            std::string(R"({"from": ")") + modAbuseLookup::SupportAddress() + R"(", "to": ["me@sub.example.test"]})");
  EXPECT_EQ(RowStatus(first), kForwarded);
  EXPECT_EQ(RowStatus(second), kForwarded);
  const std::string log = Log();
  EXPECT_NE(log.find("Looking up MX for sub.example.test"), std::string::npos);
  EXPECT_NE(log.find("Message number " + std::to_string(first) + " forwarded to me@sub.example.test"),
            std::string::npos);
  // Nothing left: the next turn only says so, and leaves the busy counter as it was.
  const int32_t busy = modBusy::TimerCount();
  ASSERT_TRUE(Turn());
  EXPECT_NE(Log().find("Forward, no items to forward."), std::string::npos);
  EXPECT_EQ(modBusy::TimerCount(), busy);
}

TEST_F(ForwardTest, ExchangersByPreferenceWithTheAddressRecordAsFallback) {
  {
    clsForward forward;
    Settings(1, "me@pref.test", 25);
    ASSERT_TRUE(forward.Initialize());
    EXPECT_EQ(forward.Exchangers(), (std::vector<std::string>{"down.pref.test", "backup.pref.test"}));
  }
  {
    clsForward forward;
    Settings(1, "me@plain.test", 25);
    ASSERT_TRUE(forward.Initialize());
    EXPECT_EQ(forward.Exchangers(), (std::vector<std::string>{"127.0.0.1"}));
  }
  std::string status;
  Settings(1, "me@nowhere.test", 25);
  EXPECT_FALSE(Turn(&status));
  EXPECT_EQ(status, "Error MX lookup Non existant domain");
  Settings(0, "me@plain.test", 25);
  EXPECT_FALSE(Turn(&status));
  EXPECT_EQ(status, "Forward not requested for any account");
  Settings(1, "me@plain.test>\r\nRCPT TO:<evil@example.net", 25);
  EXPECT_FALSE(Turn(&status));
  modDatabase::OpenPreferencesDatabase()->Execute("DELETE FROM GeneralPreferences");
  EXPECT_FALSE(Turn(&status));
  EXPECT_EQ(status, "Forward, no messages to forward");

  // The preferred exchanger is down: the next one takes the message, also when the
  // exchangers come from the DNS cache.
  {
    clsForward cached;
    Settings(1, "me@pref.test", 25);
    ASSERT_TRUE(cached.Initialize());
    EXPECT_EQ(cached.Exchangers(), (std::vector<std::string>{"down.pref.test", "backup.pref.test"}));
  }
  RecordingServer server(env.Root() / "mx");
  Settings(1, "me@pref.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  ASSERT_TRUE(Turn());
  EXPECT_TRUE(server.WaitFor(1));
  EXPECT_EQ(RowStatus(row), kForwarded);
}

TEST_F(ForwardTest, TemporaryFailuresStayQueuedAndPermanentOnesAreGivenUp) {
  {
    RecordingServer server(env.Root() / "later", {"--tempfail", "1"});
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t row = Queue(kTricky);
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), 1);
    EXPECT_NE(Log().find("Keeping message number " + std::to_string(row) + " in queue after attempt 1;"),
              std::string::npos);
    ASSERT_TRUE(Turn());
    ASSERT_TRUE(server.WaitFor(1));
    EXPECT_EQ(server.Messages()[0], kTricky);
    EXPECT_EQ(RowStatus(row), kForwarded);
  }
  {
    RecordingServer server(env.Root() / "never", {"--permfail"});
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t row = Queue(kTricky);
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kGivenUp);
    EXPECT_NE(Log().find("Error, ForwardMessage() error GetResponse(), TX CR/LF .\nGiving up on message number " +
                         std::to_string(row) + ", refused by the exchanger"),
              std::string::npos);
  }
  {
    ScriptedServer server(env.Root() / "rcpt", R"({"RCPT": "550 no such user\r\n"})");
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t row = Queue(kTricky);
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kGivenUp);
    EXPECT_NE(Log().find("GetResponse(), error 550\n"), std::string::npos);
    EXPECT_NE(Log().find("Error, ForwardMessage() error GetResponse(), RCPT TO:"), std::string::npos);
  }
}

// An exchanger that refuses the session (a 554 greeting, a 5xx to HELO) refuses no message:
// every queued one waits for a later attempt, and the turn ends at the first.
TEST_F(ForwardTest, AnExchangerRefusingTheSessionGivesNoMessageUp) {
  for (const char* script : {R"({"GREETING": "554 no service here\r\n"})", R"({"HELO": "550 go away\r\n"})"}) {
    SCOPED_TRACE(script);
    ScriptedServer server(env.Root() / ("refusing" + std::to_string(++m_guid)), script);
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t first = Queue(kTricky);
    const int64_t second = Queue(kTricky);
    ASSERT_TRUE(Turn());
    for (int64_t row : {first, second}) EXPECT_EQ(RowStatus(row), kWaiting) << row;
    EXPECT_EQ(Column(first, "attempts"), 1);
    EXPECT_EQ(Column(second, "attempts"), 0);
    modDatabase::OpenBriskoDatabase()->Execute("DELETE FROM ForwardQueue");
  }
}

// An exchanger with no IPv4 address is reached over IPv6, whether an MX record names it or
// the domain has only its own address.
TEST_F(ForwardTest, AnExchangerWithOnlyAnIPv6AddressIsReachedOverIPv6) {
  RecordingServer server(env.Root() / "six", {"--bind", "::1"});
  ASSERT_TRUE(server.peer.Ready());
  size_t delivered = 0;
  for (const char* domain : {"six.test", "plainsix.test"}) {
    SCOPED_TRACE(domain);
    Settings(1, std::string("me@") + domain, server.peer.Port());
    const int64_t row = Queue(kTricky);
    ASSERT_TRUE(Turn());
    ASSERT_EQ(RowStatus(row), kForwarded);
    ASSERT_TRUE(server.WaitFor(++delivered));
    EXPECT_EQ(server.Envelope(static_cast<int>(delivered)),
              std::string(R"({"from": "some.one@sender.example", "to": ["me@)") + domain + R"("]})");
  }
  clsForward forward;
  ASSERT_TRUE(forward.Initialize());
  EXPECT_EQ(forward.Exchangers(), std::vector<std::string>{"::1"});
}

// A domain whose MX is the null MX takes no mail: every waiting message is given up at once,
// the log saying why, and no exchanger is tried.
TEST_F(ForwardTest, ANullMXGivesEveryWaitingMessageUpAtOnce) {
  Settings(1, "me@nomail.test", 25);
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  std::string status;
  EXPECT_FALSE(Turn(&status));
  EXPECT_EQ(status, "Forward, nomail.test accepts no mail (its MX record is the null MX of RFC 7505)");
  for (const int64_t row : {first, second}) {
    EXPECT_EQ(RowStatus(row), kGivenUp) << row;
    EXPECT_NE(Log().find("Giving up on message number " + std::to_string(row) +
                         ": nomail.test accepts no mail (its MX record is the null MX of RFC 7505)"),
              std::string::npos)
        << Log();
  }
  EXPECT_EQ(Count(Log(), "Forward connecting to"), 0u);
}

// A reply is judged by the code all its lines share: one whose first line alone says yes is
// no yes (the text never goes), and one whose first line alone says no refuses nothing for
// good. Both wait for a later attempt.
TEST_F(ForwardTest, AMultiLineReplyIsJudgedByTheCodeItsLinesShare) {
  ScriptedServer server(env.Root() / "multi", R"({"RCPT#1": "250-ok so far\r\n550 5.1.1 no such user\r\n",
      "RCPT#2": "550-5.1.1 no\r\n451 4.7.1 come back later\r\n"})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kWaiting) << attempt;
    EXPECT_EQ(Column(row, "attempts"), attempt);
  }
  EXPECT_EQ(Count(server.Received(), "DATA\r\n"), 0u);
  ASSERT_TRUE(Turn());
  EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
}

TEST_F(ForwardTest, AnUnansweredQuitStillCountsAsDelivered) {
  ScriptedServer server(env.Root() / "quiet", R"({"QUIT": null})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  ASSERT_TRUE(Turn(nullptr, OneShortWait(&modSMTPWire::Timeouts::quitMs)));
  EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_NE(Log().find("GetResponse() times out at 1"), std::string::npos);
  // The exchanger got the message dot-stuffed.
  EXPECT_NE(server.Received().find("DATA\r\n" + modSMTPWire::DataText(kTricky) + ".\r\nQUIT\r\n"), std::string::npos);
}

// An outage counts no attempt, however many turns it lasts, and gives nothing up: a DNS that
// is not there or fails, an exchanger that refuses the connection or never greets. Once it
// ends the message goes.
TEST_F(ForwardTest, AnOutageCountsNoAttemptAndGivesNothingUp) {
  // A DNS that fails every question, or the MX questions only (and gives 127.0.0.1 as every
  // address: an exchanger must not be guessed from it).
  auto failing = [](bool mxOnly) {
    return [mxOnly](platform::TcpSocket& socket, const std::string& frame) {
      std::string reply = frame.substr(2);
      const size_t type = reply.find('\0', 12) + 1;  // after the question's name
      const bool fail = !mxOnly || (type + 1 < reply.size() && reply[type + 1] == 15);
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(fail ? 0x82 : 0x80);  // server failure, or an answer
      if (!fail) {
        reply[7] = 1;
        reply += std::string("\xC0\x0C\0\x01\0\x01\0\0\0\x3c\0\x04\x7f\0\0\x01", 16);
      }
      socket.Write(std::string{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size() & 0xFF)} + reply);
    };
  };
  dnstest::ScriptedServer failingDns(failing(false));
  dnstest::ScriptedServer failingMX(failing(true));
  smtptest::SmtpPeer silent({"silent"});
  ASSERT_TRUE(silent.Ready());
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  const std::string dnsPort = std::getenv("BRISKO_DNS_PORT");
  const struct {
    const char* outage;
    int dnsPort;
    int smtpPort;
  } cases[] = {{"no DNS", testnet::FreePort(), server.peer.Port()},
               {"a failing DNS", failingDns.Port(), server.peer.Port()},
               {"a DNS failing to give the exchangers", failingMX.Port(), server.peer.Port()},
               {"an exchanger refusing connections", 0, testnet::FreePort()},
               {"an exchanger that never greets", 0, silent.Port()}};
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outage);
    clsDNSCache::Shared().Clear();
    const int64_t row = Queue(kTricky);
    Settings(1, "me@sub.example.test", c.smtpPort);
    if (c.dnsPort != 0) ::setenv("BRISKO_DNS_PORT", std::to_string(c.dnsPort).c_str(), 1);
    for (int turn = 0; turn < 3; ++turn) Turn(nullptr, OneShortWait(&modSMTPWire::Timeouts::greetingMs));
    ::setenv("BRISKO_DNS_PORT", dnsPort.c_str(), 1);
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), 0);
    EXPECT_EQ(Column(row, "firstattempt IS NULL"), 1);
    Settings(1, "me@sub.example.test", server.peer.Port());
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kForwarded);
    EXPECT_TRUE(server.WaitFor(++delivered));
  }
  // A DNS that says the domain does not exist answered: that counts.
  const int64_t row = Queue(kTricky);
  Settings(1, "me@nowhere.test", server.peer.Port());
  EXPECT_FALSE(Turn());
  EXPECT_EQ(Column(row, "attempts"), 1);
}

// A message that the exchanger keeps turning away is tried on, however many attempts that
// takes, until an attempt fails five days after its first one: then it is given up, kept in
// the queue until the removal of forwarded messages. Real turns at a clock the test moves: the
// time of the first attempt stays what it was from one turn to the next.
TEST_F(ForwardTest, AMessageTurnedAwayForDaysIsGivenUpOnTime) {
  EXPECT_EQ(std::chrono::seconds(clsForward::kGiveUpAfter).count(), 5 * kDay);
  ScriptedServer server(env.Root() / "grey", R"({"RCPT": "451 4.7.1 greylisted\r\n"})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  const int64_t start = Now();
  int attempts = 0;
  // A day apart, then each turn when the row's wait is over.
  for (int64_t at = start; RowStatus(row) == kWaiting;
       at = attempts < 5 ? start + attempts * kDay : Column(row, "nextattempt")) {
    SCOPED_TRACE(at - start);
    ASSERT_LT(at, start + 5 * kDay + 3600) << "not given up on time";
    At(at);
    ASSERT_TRUE(TimedTurn());
    EXPECT_EQ(Column(row, "attempts"), ++attempts);
    ASSERT_EQ(Column(row, "firstattempt"), start);
    EXPECT_EQ(RowStatus(row), at < start + 5 * kDay ? kWaiting : kGivenUp);
  }
  EXPECT_NE(Log().find("Giving up on message number " + std::to_string(row) + " after " + std::to_string(attempts) +
                       " attempts over 5 days"),
            std::string::npos);
  EXPECT_EQ(Count(server.Received(), "DATA\r\n"), 0u);
  // The settings window's removal of forwarded messages takes the given-up rows too, and
  // leaves the waiting ones.
  const int64_t waiting = Queue(kTricky);
  ASSERT_TRUE(modGeneralPreferences::RemoveForwardedMessages());
  EXPECT_EQ(RowStatus(row), -1);
  EXPECT_EQ(RowStatus(waiting), kWaiting);
}

// Greylisting for three attempts: the waits between them double from a minute (to an hour at
// most) and live in the row, so a restart (a new forwarder) keeps them; the fourth attempt
// delivers one copy.
TEST_F(ForwardTest, RetriesAreSpreadOverHoursAndSurviveARestart) {
  std::vector<long long> delays;
  for (int tries : {1, 2, 3, 4, 5, 6, 7, 8, 40, 1000})
    delays.push_back(clsForward::RetryDelay(tries).count());
  EXPECT_EQ(delays, (std::vector<long long>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600}));

  ScriptedServer server(env.Root() / "grey", R"({"RCPT#1": "451 4.7.1 greylisted\r\n",
      "RCPT#2": "451 4.7.1 greylisted\r\n", "RCPT#3": "451 4.7.1 greylisted\r\n"})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto before = std::time(nullptr);
    for (int turn = 0; turn < 2; ++turn) {  // the second turn finds the row not yet due
      clsForward forward;
      forward.SetTimeouts(kPatienceMs, modSMTPWire::Timeouts::All(kPatienceMs));
      ASSERT_TRUE(forward.Initialize());
      forward.ForwardEmail();
    }
    EXPECT_EQ(Count(server.Received(), "RCPT TO:"), static_cast<size_t>(attempt));
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), attempt);
    const int64_t next = Column(row, "nextattempt");
    EXPECT_GE(next, before + clsForward::RetryDelay(attempt).count());
    EXPECT_LE(next, std::time(nullptr) + clsForward::RetryDelay(attempt).count());
    // The time passes.
    modDatabase::OpenBriskoDatabase()->Execute("UPDATE ForwardQueue SET nextattempt = ?", {next - 86400});
  }
  ASSERT_TRUE(Turn());
  ASSERT_TRUE(Turn());
  EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
}

// A late acceptance of the message (2 s after its end) is taken and the message goes once; a
// hang-up right after the exchanger accepted it does not make it go again either.
TEST_F(ForwardTest, ALateAcceptanceOrAHangUpAfterItSendsTheMessageOnce) {
  const char* scripts[] = {R"({"END": {"after": 2, "reply": "250 queued at last\r\n"}})",
                           R"({"close_after": "END#1"})"};
  int n = 0;
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    ScriptedServer server(env.Root() / ("mx" + std::to_string(++n)), script);
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t row = Queue(kTricky);
    for (int turn = 0; turn < 2; ++turn) ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(row), kForwarded);
    EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
  }
}

// The reply to the data's end has a wait of its own, far longer than the other replies' by
// default: with only that wait short, a reply to the end that never comes ends the attempt long
// before any other wait would.
TEST_F(ForwardTest, TheReplyToTheDataEndHasAWaitOfItsOwn) {
  ScriptedServer server(env.Root() / "mx", R"({"END": null})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Turn(nullptr, OneShortWait(&modSMTPWire::Timeouts::endMs)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience / 3);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
  EXPECT_EQ(Column(row, "attempts"), 1);
}

// An exchanger that never greets, with much queued: a stop request from another thread
// ends the turn at once; nothing is counted as an attempt.
TEST_F(ForwardTest, AStopRequestEndsATurnAtOnce) {
  smtptest::SmtpPeer server({"silent"});
  ASSERT_TRUE(server.Ready());
  Settings(1, "me@sub.example.test", server.Port());
  std::vector<int64_t> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(Queue(kTricky));
  clsForward forward;  // the standard's waits: five minutes for the greeting
  ASSERT_TRUE(forward.Initialize());
  std::thread quit([&] {  // once the turn waits for the greeting
    EXPECT_TRUE(testsupport::Eventually([&] { return Log().find("Forward connecting to") != std::string::npos; }))
        << "the turn never connected";
    clsForward::StopAll();
  });
  const auto start = std::chrono::steady_clock::now();
  forward.ForwardEmail();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience / 3);  // far below the greeting's five minutes
  quit.join();
  for (const int64_t row : rows) {
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_LE(Column(row, "attempts"), 0);
  }
  EXPECT_NE(Log().find("Forwarding stopped; message number " + std::to_string(rows[0]) + " stays in queue."),
            std::string::npos);
}

// Quit while the exchanger has the message's end: its reply gets Quit's grace, not the cut
// every other wait gets. One that comes within it marks the row forwarded; without one the
// row is kept unanswered (it may have arrived): no turn sends it again, and the removal of
// forwarded messages takes it.
TEST_F(ForwardTest, QuitLeavesTheReplyToAMessagesEndItsGrace) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {R"({"END": {"after": 1, "reply": "250 queued at last\r\n"}})", kForwarded},
      {R"({"END": null})", kUnanswered},
  };
  std::vector<int64_t> rows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedServer server(env.Root() / ("quit" + std::to_string(++m_guid)), c.script);
    Settings(1, "me@sub.example.test", server.peer.Port());
    rows.push_back(Queue(kTricky));
    {
      clsForward forward;
      forward.SetTimeouts(kPatienceMs, modSMTPWire::Timeouts::All(kPatienceMs));
      ASSERT_TRUE(forward.Initialize());
      std::thread quit([&] {
        EXPECT_TRUE(server.WaitForReceived("\r\n.\r\n")) << "the message's end never went";
        clsForward::StopAll();
      });
      forward.ForwardEmail();
      quit.join();
    }
    EXPECT_EQ(RowStatus(rows.back()), c.status);
    ASSERT_TRUE(Turn());
    EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
  }
  ASSERT_TRUE(modGeneralPreferences::RemoveForwardedMessages());
  for (const int64_t row : rows) EXPECT_EQ(RowStatus(row), -1);
}

// An exchanger that never greets costs one greeting wait per turn, not one per message, and
// counts no attempt.
TEST_F(ForwardTest, AnExchangerThatNeverGreetsCostsOneWaitPerTurn) {
  smtptest::SmtpPeer server({"silent"});
  ASSERT_TRUE(server.Ready());
  Settings(1, "me@sub.example.test", server.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  const auto greetingWait = OneShortWait(&modSMTPWire::Timeouts::greetingMs);
  ASSERT_TRUE(Turn(nullptr, greetingWait));
  EXPECT_EQ(Count(Log(), "Forward connecting to "), 1u);  // one connection, one greeting wait
  EXPECT_NE(Log().find("no exchanger can be reached; the queue waits."), std::string::npos);
  ASSERT_TRUE(Turn(nullptr, greetingWait));
  EXPECT_EQ(Count(Log(), "Forward connecting to "), 2u);
  for (const int64_t row : {first, second}) {
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), 0);
  }
}

// A preferred exchanger that takes connections and never greets is passed over at the later
// turns, as one that is down is: the next exchanger takes each turn's message at once, and the
// silent one is asked again only after waits that grow as a message's do (one minute, two).
// One that greets in between starts its count again: silent once more, it waits one minute.
TEST_F(ForwardTest, AnExchangerThatNeverGreetsIsPassedOverAtTheNextTurns) {
  struct Turn {
    int64_t at;          // seconds after the first turn
    size_t connections;  // to the silent exchanger by then
    size_t taken;        // messages it took by then (the other exchanger took the rest)
  };
  const struct {
    const char* what;
    const char* script;
    std::vector<Turn> turns;
  } cases[] = {
      {"silent at every connection", R"({"GREETING": null})",
       {{0, 1, 0}, {30, 1, 0}, {61, 2, 0}, {150, 2, 0}, {182, 3, 0}}},
      {"silent, greeting, silent again", R"({"GREETING#1": null, "GREETING#3": null})",
       {{0, 1, 0}, {61, 2, 1}, {62, 3, 1}, {100, 3, 1}, {123, 4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "silent" + std::to_string(++m_guid);
    ScriptedServer first(env.Root() / name, c.script, {"--bind", "127.0.0.2", "--log-connects", "1"});
    ASSERT_TRUE(first.peer.Ready());
    RecordingServer second(env.Root() / (name + "-second"),
                           {"--bind", "127.0.0.3", "--port", std::to_string(first.peer.Port())});
    ASSERT_TRUE(second.peer.Ready());
    Settings(1, "me@multi.test", first.peer.Port());
    const int64_t start = Now();
    for (size_t n = 0; n < c.turns.size(); ++n) {
      const Turn& turn = c.turns[n];
      SCOPED_TRACE(turn.at);
      At(start + turn.at);
      const int64_t row = Queue(kTricky);
      ASSERT_TRUE(TimedTurn(OneShortWait(&modSMTPWire::Timeouts::greetingMs)));
      EXPECT_EQ(Count(first.Received(), "CONNECT"), turn.connections);
      EXPECT_EQ(Count(first.Received(), "\r\n.\r\n"), turn.taken);
      EXPECT_EQ(RowStatus(row), kForwarded);
      EXPECT_TRUE(second.WaitFor(n + 1 - turn.taken));
    }
  }
}

// A message that an exchanger turned away for now (greylisted) holds up no other: the
// exchanger answered, so the rest of the queue goes in the same turn.
TEST_F(ForwardTest, AMessageTurnedAwayForNowDoesNotHoldUpTheRest) {
  ScriptedServer server(env.Root() / "grey", R"({"RCPT#1": "451 4.7.1 greylisted\r\n"})");
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  ASSERT_TRUE(Turn());
  EXPECT_EQ(RowStatus(first), kWaiting);
  EXPECT_EQ(Column(first, "attempts"), 1);
  EXPECT_EQ(RowStatus(second), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
}

// Within one attempt the exchangers are tried in their order of preference: a preferred one
// that is busy (421 to every connection), silent after it took the connection, greylisting
// at RCPT or gone after HELO leaves the message to the next one; a refusal for good of the
// message itself (its sender or recipient) ends the attempt there. One that did not greet,
// refused the session or dropped the connection is not asked again in the same turn: the next
// message goes straight to the next exchanger.
TEST_F(ForwardTest, EveryExchangerIsTriedInPreferenceOrderWithinOneAttempt) {
  const struct {
    const char* first;
    bool delivered;
    size_t connections;  // to the first exchanger, for two messages
  } cases[] = {
      {R"({"GREETING": "421 4.3.2 too busy, try later\r\n"})", true, 1},
      {R"({"GREETING": null})", true, 1},
      {R"({"RCPT": "451 4.7.1 greylisted\r\n"})", true, 2},
      {R"({"close_after": "HELO#1"})", true, 1},
      {R"({"MAIL": "421 4.3.2 closing\r\n", "close_after": "MAIL#1"})", true, 1},
      {R"({"MAIL": "550 5.7.1 sender refused\r\n"})", false, 2},
      {R"({"RCPT": "550 5.1.1 no such user\r\n"})", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string n = std::to_string(++m_guid);
    ScriptedServer first(env.Root() / ("first" + n), c.first, {"--bind", "127.0.0.2", "--log-connects", "1"});
    ASSERT_TRUE(first.peer.Ready());
    const std::string port = std::to_string(first.peer.Port());
    RecordingServer second(env.Root() / ("second" + n), {"--bind", "127.0.0.3", "--port", port});
    ASSERT_TRUE(second.peer.Ready());
    Settings(1, "me@multi.test", first.peer.Port());
    const int64_t rows[] = {Queue(kTricky), Queue(kTricky)};
    // A greeting that never comes is given up; the next exchanger's comes however slowly.
    ASSERT_TRUE(Turn(nullptr, OneShortWait(&modSMTPWire::Timeouts::greetingMs, 10000)));
    EXPECT_EQ(Count(first.Received(), "CONNECT"), c.connections);
    for (const int64_t row : rows) {
      EXPECT_EQ(Column(row, "attempts"), 1);
      ASSERT_EQ(RowStatus(row), c.delivered ? kForwarded : kGivenUp);
    }
    if (c.delivered) {
      ASSERT_TRUE(second.WaitFor(2));
      EXPECT_EQ(second.Messages()[1], kTricky);
    } else {
      EXPECT_TRUE(second.Messages().empty());
    }
  }
}

// An internationalised forward-to domain is looked up and written in its ASCII form.
TEST_F(ForwardTest, AnInternationalisedDomainIsUsedInItsAsciiForm) {
  RecordingServer server(env.Root() / "idn");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@B\xC3\xBC" "cher.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  ASSERT_TRUE(Turn());
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(server.Envelope(1), R"({"from": "some.one@sender.example", "to": ["me@xn--bcher-kva.test"]})");
  EXPECT_EQ(RowStatus(row), kForwarded);
}

// A stored forward-to address that cannot be sent to (an older version's, a hand edit) is the
// user's to change: each turn logs it, the window says it once for each such address, naming
// the General pane, and no attempt is counted or message given up for it, however old the
// message's first attempt is. Once the address is mended the message goes.
TEST_F(ForwardTest, AForwardToAddressThatCannotBeSentToCountsNothingAndIsSaidOnce) {
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  const int64_t row = Queue(kTricky);
  // Greylisted for days before the address went bad.
  modDatabase::OpenBriskoDatabase()->Execute(
      "UPDATE ForwardQueue SET attempts = 3, tries = 3, firstattempt = ? WHERE messagenumber = ?",
      {static_cast<long long>(Now() - 6 * kDay), static_cast<long long>(row)});
  const struct {
    std::string stored, said;
  } cases[] = {
      // No ASCII form of the local part.
      {"m\xC3\xA9@b\xC3\xBC" "cher.test", "the forward-to address \"m\xC3\xA9@b\xC3\xBC" "cher.test\""},
      {"John Smith <john@sub.example.test>", "the forward-to address \"John Smith <john@sub.example.test>\""},
      {"me@sub.example.test>\r\nRCPT TO:<evil@example.net", "the forward-to address \"me@sub.example.test>RCPT TO:"},
      {"", "no forward-to address is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Settings(1, c.stored, server.peer.Port());
    for (int turn = 0; turn < 3; ++turn) {
      std::string status;
      ASSERT_FALSE(Turn(&status));
      EXPECT_EQ(status, "Forward, the forward-to address is not a plain address");
    }
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), 3);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Forward, " + c.said), 3u) << log;
    std::string window = "Error forwarding mail. " + c.said;
    window[23] = static_cast<char>(std::toupper(window[23]));
    EXPECT_EQ(Count(log, window), 1u) << log;
  }
  EXPECT_NE(Log().find(". Nothing is forwarded until it is changed: type the address to forward to in the General "
                       "pane of the Preferences window."),
            std::string::npos);
  Settings(1, "me@sub.example.test", server.peer.Port());
  ASSERT_TRUE(Turn());
  ASSERT_EQ(RowStatus(row), kForwarded);
  EXPECT_TRUE(server.WaitFor(1));
}

// Per message of a file: a turn sends none that another process running on a copy of the same
// file is sending (it waits, its attempt not counted); once that process has ended, the message
// goes.
TEST_F(ForwardTest, AMessageAnotherProcessSendsIsNotSentByATurn) {
  ScriptedServer server(env.Root() / "claims", "{}");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t row = Queue(kTricky);
  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  ClaimElsewhere other(identity, modFileRecords::Queue::kForwarding, std::to_string(m_guid));
  ASSERT_TRUE(other.Claimed());
  ASSERT_TRUE(Turn());
  EXPECT_EQ(server.Received().find("DATA"), std::string::npos) << "sent while another process sends it";
  EXPECT_EQ(RowStatus(row), kWaiting);
  EXPECT_LE(Column(row, "attempts"), 0);
  other.Release();
  ASSERT_TRUE(Turn());
  EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
}

// A send that a copy of the file records elsewhere after this file was settled is marked at the
// next settle, though this file did not change meanwhile: the message does not stand waiting
// until a turn happens to claim it.
TEST_F(ForwardTest, ASendRecordedElsewhereAfterTheFileWasSettledIsMarkedAtTheNextSettle) {
  const int64_t row = Queue(kTricky);
  const std::string key = std::to_string(m_guid);
  modDatabase::WriteFailure failure;
  // Twice: the first gives the file its identity, a write of its own.
  for (int settle = 0; settle < 2; ++settle) ASSERT_TRUE(modDatabase::SettleSends(failure)) << failure.Text();
  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  ASSERT_FALSE(identity.empty());
  {
    platform::Database records(modFileRecords::File());
    ASSERT_TRUE(records.Connect());
    ASSERT_TRUE(records.Execute(
        "INSERT INTO Sends (identity, queue, messageguid, state, owner) VALUES (?, 0, ?, 1, 'x')", {identity, key}));
  }
  ASSERT_TRUE(modDatabase::SettleSends(failure)) << failure.Text();
  EXPECT_EQ(RowStatus(row), kForwarded);
}

// Per record of a message of a file, as another process running on a copy of the file writes it
// while a turn sends the message before it: accepted, the message is marked forwarded; sent
// without an answer to its end, it is marked unanswered: neither goes again. A record Brisko did
// not write so (no state, an unknown one, a send under way that no process owns) is left out
// alone: its message is not sent, and the log and a window say why, naming the records; the
// message after it goes on, and a later turn does not show the window again.
TEST_F(ForwardTest, WhatACopyRecordedIsNotSentAgainAndAnOddRecordStopsOnlyItsMessage) {
  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  const struct {
    const char* what;
    const char* state;  // as stored
    const char* owner;
    int64_t status;     // of the row after the turn
    const char* said;
  } cases[] = {
      {"accepted", "1", "'x'", kForwarded, "was forwarded by a copy of this file"},
      {"unanswered", "2", "'x'", kUnanswered, "was sent by a copy of this file without an answer"},
      {"no state", "NULL", "'x'", kWaiting, "holds no state"},
      {"an unknown state", "7", "'x'", kWaiting, "holds an unknown state (7)"},
      {"a send under way that no process owns", "0", "NULL", kWaiting, "holds a send under way that no process owns"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir = env.Root() / ("records" + std::to_string(++n)), release = dir / "release";
    ScriptedServer server(dir, R"({"END#1": {"until": ")" + release.string() + R"(", "reply": "250 queued\r\n"}})");
    ASSERT_TRUE(server.peer.Ready());
    Settings(1, "me@sub.example.test", server.peer.Port());
    const int64_t first = Queue(kTricky);
    const int64_t recorded = Queue(kTricky);
    const std::string key = std::to_string(m_guid);
    const int64_t after = Queue(kTricky);
    std::thread turn([] { Turn(); });
    const bool firstEnded = server.WaitForReceived("\r\n.\r\n");
    if (firstEnded) {
      platform::Database records(modFileRecords::File());
      EXPECT_TRUE(records.Connect());
      EXPECT_TRUE(records.Execute(std::string("INSERT INTO Sends (identity, queue, messageguid, state, owner) VALUES "
                                              "(?, 0, ?, ") + c.state + ", " + c.owner + ")",
                                  {identity, key}));
    }
    smtptest::WriteFile(release, "");
    turn.join();
    ASSERT_TRUE(firstEnded);
    EXPECT_EQ(RowStatus(first), kForwarded);
    EXPECT_EQ(RowStatus(recorded), c.status);
    EXPECT_EQ(RowStatus(after), kForwarded) << "the message after it did not go";
    EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 2u) << "a message whose record stands went";
    EXPECT_NE(Log().find(c.said), std::string::npos) << Log();
    const std::string window = "Error forwarding mail. Message number " + std::to_string(recorded) + " (" + key +
                               ") is not forwarded: the record of its send in " + modFileRecords::File().string();
    if (c.status != kWaiting) {
      EXPECT_EQ(Count(Log(), window), 0u);
      continue;
    }
    EXPECT_EQ(Count(Log(), window), 1u) << Log();
    EXPECT_EQ(Count(Log(), "could not be written"), 0u) << Log();
    // Met again at a later turn: said in the log, not in a window again.
    modDatabase::OpenBriskoDatabase()->Execute("UPDATE ForwardQueue SET nextattempt = 0 WHERE messagenumber = ?",
                                               {static_cast<long long>(recorded)});
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(recorded), kWaiting);
    EXPECT_EQ(Count(Log(), window), 1u);
    EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 2u);
  }
}

// Nothing goes whose sending cannot be recorded: on a full disk no exchanger is asked, and
// forwarding stops and says so once, naming the file. Once there is room it goes on by
// itself and every message arrives once.
TEST_F(ForwardTest, OnAFullDiskNothingIsSentUntilThereIsRoom) {
  ScriptedServer server(env.Root() / "full", "{}", {"--log-connects", "1"});
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  const std::string file = (env.BriskoFolder() / "brisko.data").string();
  // The records of sends made, as the start makes them.
  modDatabase::WriteFailure settled;
  ASSERT_TRUE(modDatabase::SettleSends(settled)) << settled.Text();
  // The log starts afresh, so that it has room to say what happens on the full disk.
  std::error_code ec;
  std::filesystem::remove(env.LogFile(), ec);
  {
    FullDisk full;
    for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(Turn());
  }
  EXPECT_EQ(Count(server.Received(), "CONNECT"), 0u);
  for (const int64_t row : {first, second}) {
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_LE(Column(row, "attempts"), 0);
  }
  EXPECT_EQ(Count(Log(), "Error, forwarding stops until Brisko can write again: The disk is full: " + file), 1u)
      << Log();
  EXPECT_EQ(Count(Log(), "Error forwarding mail. The disk is full: " + file), 1u) << Log();

  ASSERT_TRUE(Turn());
  EXPECT_NE(Log().find("Forwarding goes on: " + file + " can be written again."), std::string::npos);
  for (const int64_t row : {first, second}) EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 2u);
}

// brisko.data damaged while the program runs: the queue cannot be read, and forwarding says
// so once, naming the file, instead of finding nothing to forward. Once the file is sound
// again the waiting messages go.
TEST_F(ForwardTest, ADataFileDamagedMeanwhileIsSaidOnce) {
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  const std::filesystem::path file = env.BriskoFolder() / "brisko.data";
  const std::string sound = ReadFile(file);
  std::string damaged = sound;
  damaged.replace(0, 16, "not a data file!");
  smtptest::WriteFile(file, damaged);
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(Turn());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Forward, no items to forward."), 0u) << log;
  EXPECT_EQ(Count(log, "Error forwarding mail. " + file.string() + " is damaged or is not a Brisko data file"), 1u)
      << log;
  EXPECT_NE(log.find("Restore it from a backup, or move it away so that Brisko makes a new one"), std::string::npos);
  EXPECT_TRUE(server.Messages().empty());

  smtptest::WriteFile(file, sound);
  ASSERT_TRUE(Turn());
  for (const int64_t row : {first, second}) EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_TRUE(server.WaitFor(2));
}

// The disk fills while the exchanger takes a message: its acceptance cannot be marked, so
// forwarding stops there and the message is not sent again; once there is room it is marked
// and the rest goes.
TEST_F(ForwardTest, AnAcceptanceThatCannotBeMarkedIsNotSentAgain) {
  ScriptedServer server(env.Root() / "filling", R"({"END#1": {"after": 1, "reply": "250 queued\r\n"}})");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const int64_t first = Queue(kTricky);
  const int64_t second = Queue(kTricky);
  std::thread turn([] { Turn(); });
  const bool sent = server.WaitForReceived("\r\n.\r\n");
  auto full = std::make_unique<FullDisk>();
  turn.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(Turn());  // still full
  full.reset();
  EXPECT_EQ(RowStatus(first), kWaiting);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 1u);
  ASSERT_TRUE(Turn());
  EXPECT_EQ(RowStatus(first), kForwarded);
  EXPECT_EQ(RowStatus(second), kForwarded);
  EXPECT_EQ(Count(server.Received(), "\r\n.\r\n"), 2u);
}

// The acceptance of a message kept beside brisko.data, whose mark the file could not take,
// when the file is then moved away (as the window about a damaged file tells the user to do):
// the next turn, on the new file, sets it aside and sends the new file's messages; once the
// file is put back, its message is marked forwarded without going again, also when the user let
// the outcome go (brisko-script SRPT drop): the send stays recorded by the file's identity.
TEST_F(ForwardTest, AnAcceptanceSetAsideWaitsForItsFileToComeBack) {
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  const std::filesystem::path dataFile = env.BriskoFolder() / "brisko.data";
  const std::filesystem::path moved = env.BriskoFolder() / "brisko.data.moved";
  size_t delivered = 0;
  for (const bool letGo : {false, true}) {
    SCOPED_TRACE(letGo ? "let go" : "kept aside");
    const int64_t row = Queue(kTricky);
    {
      auto db = modDatabase::OpenBriskoDatabase();
      modDatabase::WriteFailure failure;
      ASSERT_TRUE(modKeptOutcome::Prepare(dataFile, failure));
      ASSERT_TRUE(modKeptOutcome::Keep(dataFile, modKeptOutcome::Sender::kForwarding,
                                       {row, std::to_string(m_guid), modDatabase::DataFileIdentity(*db)},
                                       modKeptOutcome::Result::kAccepted, failure));
    }
    std::filesystem::rename(dataFile, moved);
    const int64_t other = Queue(kTricky);  // a new brisko.data; its first row may have the same number
    ASSERT_TRUE(Turn());
    EXPECT_EQ(RowStatus(other), kForwarded);
    ASSERT_TRUE(server.WaitFor(++delivered));
    EXPECT_FALSE(modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kForwarding).has_value());
    EXPECT_EQ(modKeptOutcome::Aside(dataFile).size(), 1u);
    if (letGo) {
      modDatabase::WriteFailure failure;
      EXPECT_EQ(modKeptOutcome::LetGo(dataFile, failure), std::optional<int>(1));
    }
    std::filesystem::rename(moved, dataFile);
    ASSERT_TRUE(Turn());
    // Let go or not, what the file sent is recorded by its identity: it does not go again.
    EXPECT_EQ(RowStatus(row), kForwarded);
    EXPECT_EQ(server.Messages().size(), delivered);
    EXPECT_TRUE(modKeptOutcome::Aside(dataFile).empty());
  }
}

// An attempt that no exchanger answers and an attempt stopped by Quit count nothing: the time
// of the first attempt that counted stays as it was, so the message is still given up five
// days after it.
TEST_F(ForwardTest, AnOutageOrAStopKeepsTheTimeOfTheFirstAttempt) {
  ScriptedServer grey(env.Root() / "grey", R"({"RCPT": "451 4.7.1 greylisted\r\n"})");
  smtptest::SmtpPeer silent({"silent"});
  ASSERT_TRUE(silent.Ready());
  const int64_t row = Queue(kTricky);
  const int64_t start = Now();
  Settings(1, "me@sub.example.test", grey.peer.Port());
  ASSERT_TRUE(TimedTurn());
  ASSERT_EQ(Column(row, "attempts"), 1);
  ASSERT_EQ(Column(row, "firstattempt"), start);

  // The exchanger refuses connections, then never greets, a day later each.
  At(start + kDay);
  Settings(1, "me@sub.example.test", testnet::FreePort());
  ASSERT_TRUE(TimedTurn());
  At(start + 2 * kDay);
  Settings(1, "me@sub.example.test", silent.Port());
  ASSERT_TRUE(TimedTurn(OneShortWait(&modSMTPWire::Timeouts::greetingMs)));
  EXPECT_EQ(Count(Log(), "Forward connecting to"), 3u);
  EXPECT_EQ(Column(row, "attempts"), 1);
  EXPECT_EQ(Column(row, "firstattempt"), start);

  // Quit while the exchanger has not greeted.
  At(start + 3 * kDay);
  {
    clsForward forward;
    forward.SetClock([this] { return m_now; });
    ASSERT_TRUE(forward.Initialize());
    std::thread quit([&] {
      EXPECT_TRUE(testsupport::Eventually([&] { return Count(Log(), "Forward connecting to") == 4u; }))
          << "the turn never connected";
      clsForward::StopAll();
    });
    forward.ForwardEmail();
    quit.join();
  }
  EXPECT_NE(Log().find("Forwarding stopped; message number " + std::to_string(row) + " stays in queue."),
            std::string::npos);
  EXPECT_EQ(Column(row, "attempts"), 1);
  EXPECT_EQ(Column(row, "firstattempt"), start);

  At(start + 5 * kDay);
  Settings(1, "me@sub.example.test", grey.peer.Port());
  ASSERT_TRUE(TimedTurn());
  EXPECT_EQ(RowStatus(row), kGivenUp);
  EXPECT_NE(Log().find("Giving up on message number " + std::to_string(row) + " after 2 attempts over 5 days"),
            std::string::npos);
}

// The first exchanger refuses connections and the second greylists: the second answered, so
// the attempt counts, and the message is given up five days after its first attempt instead
// of being tried at every turn for ever.
TEST_F(ForwardTest, ADeadFirstExchangerAndAGreylistingSecondCountTheAttempt) {
  // Nothing listens on the first exchanger's address (127.0.0.2) at the second's port.
  ScriptedServer second(env.Root() / "second", R"({"RCPT": "451 4.7.1 greylisted\r\n"})",
                        {"--bind", "127.0.0.3", "--log-connects", "1"});
  ASSERT_TRUE(second.peer.Ready());
  Settings(1, "me@multi.test", second.peer.Port());
  const int64_t row = Queue(kTricky);
  const int64_t start = Now();
  ASSERT_TRUE(TimedTurn());
  EXPECT_EQ(Count(second.Received(), "RCPT TO:"), 1u);
  EXPECT_EQ(RowStatus(row), kWaiting);
  EXPECT_EQ(Column(row, "attempts"), 1);
  EXPECT_EQ(Column(row, "firstattempt"), start);
  At(start + 5 * kDay);
  ASSERT_TRUE(TimedTurn());
  EXPECT_EQ(Count(second.Received(), "RCPT TO:"), 2u);
  EXPECT_EQ(RowStatus(row), kGivenUp);
}

// An exchanger that stays unreachable is dialled after waits that grow to an hour, not at
// every 30-second turn; the messages not tried in a turn that found it down wait as well. Nothing
// is counted. Once it is back, every message goes when its wait is over.
TEST_F(ForwardTest, AnUnreachableExchangerIsNotDialledAtEveryTurn) {
  const int64_t rows[] = {Queue(kTricky), Queue(kTricky), Queue(kTricky)};
  Settings(1, "me@sub.example.test", testnet::FreePort());
  const int64_t start = Now();
  std::vector<int64_t> dialled;  // minutes after the start
  for (int turn = 0; turn < 120; ++turn) {  // an hour of turns
    At(start + 30 * turn);
    const size_t before = Count(Log(), "Forward connecting to");
    ASSERT_TRUE(TimedTurn());
    if (Count(Log(), "Forward connecting to") > before) dialled.push_back(turn / 2);
  }
  ASSERT_EQ(dialled, (std::vector<int64_t>{0, 1, 3, 7, 15, 31}));
  for (const int64_t row : rows) {
    EXPECT_EQ(RowStatus(row), kWaiting);
    EXPECT_EQ(Column(row, "attempts"), 0);
    EXPECT_EQ(Column(row, "firstattempt IS NULL"), 1);
  }
  RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(server.peer.Ready());
  Settings(1, "me@sub.example.test", server.peer.Port());
  At(start + 63 * 60 - 1);  // the sixth wait, 32 minutes, is not over
  ASSERT_TRUE(TimedTurn());
  for (const int64_t row : rows) EXPECT_EQ(RowStatus(row), kWaiting);
  At(start + 63 * 60);
  ASSERT_TRUE(TimedTurn());
  for (const int64_t row : rows) ASSERT_EQ(RowStatus(row), kForwarded);
  EXPECT_TRUE(server.WaitFor(3));
}

// A message fetched through the POP3 relay with forwarding on arrives at the exchanger,
// whole, and its dot-stuffing undone.
TEST_F(ForwardTest, FetchedThroughThePop3RelayAndForwarded) {
  testsupport::Dovecot dovecot;
  const std::string message = "From: friend@sender.org\r\nTo: me@sub.example.test\r\nSubject: dots\r\n"
                              "Message-ID: <dots@sender.org>\r\n\r\n.\r\n..two\r\n.leading\r\nQUIT\r\nend\r\n";
  dovecot.AddMessage(message);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  RecordingServer server(env.Root() / "mx");
  Settings(1, "me@sub.example.test", server.peer.Port());
  ASSERT_TRUE(rows::AddToList(modFilterLists::List::Friends, {"friend@sender.org"}));  // rated ham
  App::LoadFriends();
  ASSERT_TRUE(App::IsFriend("friend@sender.org"));

  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  ASSERT_TRUE(listener->IsListening());
  const auto fetch =
      pop3test::FetchThroughRelay(listener->ListeningPort(), dovecot.User(), dovecot.Password(), {1}, true);
  ASSERT_TRUE(fetch.connected);
  const std::string& fetched = fetch.messages[0];
  ASSERT_NE(fetched.find("X-BRISKO-RATING: HAM"), std::string::npos) << fetched;

  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messagenumber, messagecontent FROM ForwardQueue");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  const std::string stored = rs->Field("messagecontent").StringValue();
  // Stored without the server's doubled dots (the last line end is the relay's to keep or not).
  const std::string body = stored.substr(stored.find("\r\n\r\n"));
  EXPECT_EQ(body.ends_with("\r\n") ? body : body + "\r\n", message.substr(message.find("\r\n\r\n")));
  const int64_t row = rs->Field("messagenumber").IntegerValue();

  ASSERT_TRUE(Turn());
  ASSERT_TRUE(server.WaitFor(1));
  // DATA ends the last line.
  EXPECT_EQ(server.Messages()[0], stored.ends_with("\r\n") ? stored : stored + "\r\n");
  EXPECT_EQ(RowStatus(row), kForwarded);
  EXPECT_NE(Log().find("Message number " + std::to_string(row) + " forwarded to me@sub.example.test"),
            std::string::npos);
}

}  // namespace
