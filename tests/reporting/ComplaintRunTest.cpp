// The complaint run end to end: collected spams, dnsmasq for their Received chains, whois
// and directory peers for their contacts, aiosmtpd receiving the complaints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "platform/Database.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modComplaintRun.h"
#include "reporting/modSpamReporting.h"
#include "support/AbusePeers.h"
#include "support/ClaimElsewhere.h"
#include "support/FullDisk.h"
#include "support/Patience.h"
#include "support/SmtpPeer.h"

namespace {

using Strings = std::vector<std::string>;
using namespace abusetest;

constexpr int kWaiting = modDatabase::Stored(modDatabase::ReportingStatus::kWaiting);
constexpr int kReported = modDatabase::Stored(modDatabase::ReportingStatus::kReported);
constexpr int kSending = modDatabase::Stored(modDatabase::ReportingStatus::kSending);
constexpr int kUnanswered = modDatabase::Stored(modDatabase::ReportingStatus::kUnanswered);

const char* kPeers = R"({
  "whois": {
    "ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\nOrgTechEmail: hostmaster@arin.net\r\n",
      "198.51.100.98": "OrgAbuseEmail: refused@isp-refuse.test\r\n"}},
    "ABUSE": {"host": "127.0.0.12", "answers": {"sender-isp.net": "abuse@sender-isp.net\r\n"}}},
  "directory": {"spamsite.com": "spamsite.com,abuse@spamhost.com"},
  "smtp": {"refuse": ["refused@isp-refuse.test"]}
})";

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ComplaintRun : public ::testing::Test {
 protected:
  void SetUp() override {
    App::Debug(true);
    ASSERT_TRUE(m_dns.Ready());
  }
  void TearDown() override { modComplaintRun::AllowRuns(); }
  // Three collected spams whose origin the registry knows; their numbers.
  std::vector<int32_t> CollectThree() {
    std::vector<int32_t> numbers;
    for (const char* subject : {"One", "Two", "Three"}) {
      const std::string raw = Spam(Hop("nameless", "198.51.100.99"), subject, "x\r\n");
      numbers.push_back(static_cast<int32_t>(Collect(raw, subject)));
    }
    return numbers;
  }
  // A scripted SMTP server, made the stored one.
  std::unique_ptr<smtptest::ScriptedServer> Scripted(const std::string& name, const std::string& script) {
    auto server = std::make_unique<smtptest::ScriptedServer>(m_env.Root() / name, script);
    EXPECT_TRUE(server->peer.Ready());
    SetSmtpServer(server->peer.Port());
    return server;
  }
  void StartPeers(const std::string& config = kPeers) {
    m_peers = std::make_unique<AbusePeers>(m_env.Root() / "peers", config);
    ASSERT_TRUE(m_peers->Ready());
  }
  std::string Log() const { return ReadFile(m_env.LogFile()); }
  int64_t Status(int64_t number) const {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT status FROM ReportingMessages WHERE messagenumber = ?",
                                                       {number});
    return rs && !rs->AtEnd() ? rs->Field("status").IntegerValue() : -1;
  }
  Strings ReportedTo(int64_t number) const {
    Strings out;
    auto rs = modDatabase::OpenBriskoDatabase()->Query(
        "SELECT abuseaddress FROM ReportedTo WHERE messagenumber = ? ORDER BY rowid", {number});
    for (; rs && !rs->AtEnd(); rs->MoveNext()) out.push_back(rs->Field("abuseaddress").StringValue());
    return out;
  }
  // Each complaint's envelope as "FROM RCPT,RCPT".
  Strings Envelopes() const {
    Strings out;
    for (const auto& f : m_peers->Log("smtp")) out.push_back(f[2] + " " + f[3]);
    return out;
  }

  TestEnv m_env;
  LoopbackDns m_dns{m_env.Root()};
  std::unique_ptr<AbusePeers> m_peers;
};

TEST_F(ComplaintRun, OriginWithoutReverseNameIsReportedToTheRegistrysContact) {
  StartPeers();
  SetSmtpServer(m_peers->SmtpPort(), "Dear abuse desk,\r\nplease stop this.");
  const std::string raw = Spam(Hop("nameless", "198.51.100.99"), "Cheap pills",
                               "Buy now.\r\n.\r\n.leading dot\r\n..two dots\r\n");
  const int64_t number = Collect(raw, "Cheap pills");

  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::Finished);

  EXPECT_EQ(m_peers->WhoisQueries(), (Strings{"ARIN 198.51.100.99"}));
  EXPECT_TRUE(m_peers->HttpRequests().empty());  // an address origin is neither asked about nor contributed
  ASSERT_EQ(Envelopes(), (Strings{"me@home.test abuse@isp-origin.test"}));
  const std::string mail = m_peers->Message(1);
  EXPECT_EQ(mail.rfind("From: me@home.test\r\nTo: abuse@isp-origin.test\r\nSubject: Brisko Abuse Complaint\r\nDate: ", 0),
            0u)
      << mail;
  const size_t headerEnd = mail.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  // The body, then the line end before the final "." unless the body ends with one.
  EXPECT_EQ(mail.substr(headerEnd + 4, mail.size() - headerEnd - 4 - (text::EndsWith(mail, "\r\n\r\n") ? 2 : 0)),
            "Dear abuse desk,\r\nplease stop this.\r\n\r\n"
            "Abuse source : 198.51.100.99\r\n"
            "Abuse reports: abuse@isp-origin.test\r\n"
            "Abuse reports: \r\n"
            "\r\n\r\n" +
                raw);

  EXPECT_EQ(Status(number), kReported);
  EXPECT_EQ(ReportedTo(number), (Strings{"abuse@isp-origin.test"}));
  const std::string log = Log();
  for (const char* line : {"SMTP server settings loaded\n", "Connected to 127.0.0.1\n", "1 reporting messages collected\n",
                           "Abuse contacts collected\n", "Abuse report status updated\n",
                           "Abuse report sent to: abuse@isp-origin.test\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  EXPECT_EQ(modBusy::TimerCount(), 0);
}

TEST_F(ComplaintRun, SitesRefusalsExclusionsAndSharedLookups) {
  StartPeers();
  SetSmtpServer(m_peers->SmtpPort());
  SetReporting(false, true);
  const int64_t withSite = Collect(Spam(Hop("mail.sender-isp.net", "198.51.100.7"), "Site",
                                        "Visit http://www.spamsite.com/buy now\r\n"),
                                   "Site");
  const int64_t refused = Collect(Spam(Hop("nameless", "198.51.100.98"), "Refused", "x\r\n"), "Refused");
  const int64_t first = Collect(Spam(Hop("nameless", "198.51.100.99"), "First", "x\r\n"), "First");
  const int64_t excluded = Collect(Spam(Hop("nameless", "198.51.100.99"), "Excluded", "x\r\n"), "Excluded", 1);
  const int64_t second = Collect(Spam(Hop("nameless", "198.51.100.99"), "Second", "x\r\n"), "Second");

  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::Finished);

  // The site's contacts come from the directory; the origin's from the whois service, which
  // is contributed. The shared origin is asked about once.
  EXPECT_EQ(m_peers->WhoisQueries(), (Strings{"ABUSE sender-isp.net", "ARIN 198.51.100.98", "ARIN 198.51.100.99"}));
  EXPECT_EQ(m_peers->HttpRequests(),
            (Strings{"/cgi-bin/abusequery.cgi domain=sender-isp.net",
                     "/cgi-bin/abuseadd.cgi domain=sender-isp.net add0=abuse@sender-isp.net",
                     "/cgi-bin/abusequery.cgi domain=spamsite.com"}));
  EXPECT_EQ(Envelopes(), (Strings{"me@home.test abuse@sender-isp.net,abuse@spamhost.com",
                                  "me@home.test abuse@isp-origin.test", "me@home.test abuse@isp-origin.test"}));
  EXPECT_NE(m_peers->Message(1).find("Abuse source : sender-isp.net\r\n"
                                    "Abuse reports: abuse@sender-isp.net\r\n"
                                    "Abused URL   : www.spamsite.com\r\n"
                                    "Abuse reports: abuse@spamhost.com\r\n"),
            std::string::npos)
      << m_peers->Message(1);

  EXPECT_EQ(Status(withSite), kReported);
  EXPECT_EQ(ReportedTo(withSite), (Strings{"abuse@sender-isp.net", "abuse@spamhost.com"}));
  EXPECT_EQ(Status(refused), kWaiting);
  EXPECT_TRUE(ReportedTo(refused).empty());
  EXPECT_EQ(Status(first), kReported);
  EXPECT_EQ(Status(second), kReported);
  EXPECT_EQ(Status(excluded), kWaiting);
  const std::string log = Log();
  EXPECT_NE(log.find("4 reporting messages collected\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Error Reporting Refused, error = "), std::string::npos) << log;
}

TEST_F(ComplaintRun, AbuseSourceOfOriginsWithoutADomain) {
  StartPeers();
  // No Received line: no origin, nothing asked.
  clsAbuseQueueItem none;
  none.m_strRawMessage = "From: a@b.net\r\nTo: c@d.net\r\nSubject: s\r\n\r\nx\r\n";
  EXPECT_FALSE(modSpamReporting::GetAbuseSource(none));
  EXPECT_EQ(none.m_nAbuseType, 3);
  EXPECT_EQ(none.m_strStatus, "Error 0, ");
  EXPECT_TRUE(none.m_strAbuseList.empty());

  // An origin found by its address but without a domain is reported by its address, asked
  // about at the registries only and never contributed to the directory.
  clsAbuseQueueItem item;
  item.m_strRawMessage = Spam(Hop("relay.isp.net", "198.51.100.20") + Hop("evil.org", "198.51.100.99", "mx.isp.net"), "Nameless", "x\r\n");
  EXPECT_TRUE(modSpamReporting::GetAbuseSource(item));
  EXPECT_EQ(item.m_nAbuseType, 1);
  EXPECT_EQ(item.m_strReportedDomain, "198.51.100.99");
  EXPECT_EQ(item.m_strIPAddress, "198.51.100.99");
  EXPECT_EQ(item.m_strAbuseList, (Strings{"abuse@isp-origin.test", "hostmaster@arin.net"}));
  EXPECT_EQ(item.m_strStatus, "Reporting domain as IP address 198.51.100.99");
  EXPECT_EQ(m_peers->WhoisQueries(), (Strings{"ARIN 198.51.100.99"}));
  EXPECT_TRUE(m_peers->HttpRequests().empty());
}

TEST_F(ComplaintRun, NoServerOrNoConnectionFails) {
  StartPeers();
  Collect(Spam(Hop("nameless", "198.51.100.99"), "Kept", "x\r\n"), "Kept");
  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::NoServer);
  EXPECT_TRUE(Log().find("reporting messages collected") == std::string::npos);

  SetSmtpServer(1);
  EXPECT_EQ(modComplaintRun::ReplyText(modComplaintRun::RunStored()), "Failed. Could not connect to 127.0.0.1.");
  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::ConnectFailed);
  EXPECT_NE(Log().find("Error connecting to 127.0.0.1\n"), std::string::npos);
  EXPECT_TRUE(Log().find("reporting messages collected") == std::string::npos);
  EXPECT_TRUE(m_peers->WhoisQueries().empty());
  EXPECT_EQ(modBusy::TimerCount(), 0);
}

TEST_F(ComplaintRun, ReconnectsWhenTheServerDroppedTheLinkDuringTheLookups) {
  // The SMTP server ends idle sessions after a second; the registry takes two to answer.
  StartPeers(R"({
    "whois": {"ARIN": {"host": "127.0.0.2", "delay": 2,
                       "answers": {"198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}},
    "smtp": {"timeout": 1}})");
  SetSmtpServer(m_peers->SmtpPort());
  const int64_t number = Collect(Spam(Hop("nameless", "198.51.100.99"), "Late", "x\r\n"), "Late");
  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::Finished);
  EXPECT_NE(Log().find("Reconnecting to 127.0.0.1\n"), std::string::npos) << Log();
  EXPECT_EQ(Envelopes(), (Strings{"me@home.test abuse@isp-origin.test"}));
  EXPECT_EQ(Status(number), kReported);
}

// Refusals on a connection that still stands are the messages' own failures: no new
// connection, every complaint counted, and the scripting reply says so.
TEST_F(ComplaintRun, FailuresOnALiveLinkAreCountedAndKeepTheConnection) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"421 to every DATA", R"({"DATA": "421 4.3.2 busy\r\n"})"},
      {"the same refusal of every message's end", R"({"END": "452 4.3.1 insufficient storage\r\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Scripted(c.name, c.script);
    const modComplaintRun::Outcome outcome = modComplaintRun::RunStored();
    EXPECT_EQ(modComplaintRun::ReplyText(outcome), "Failed. 0 of 3 complaints sent, 3 failed.");
    EXPECT_EQ(Count(server->Received(), "HELO "), 1) << server->Received();
    for (int32_t number : numbers) EXPECT_EQ(Status(number), kWaiting);
  }
  auto server = Scripted("accepting", "{}");
  const modComplaintRun::Outcome outcome = modComplaintRun::RunStored();
  EXPECT_EQ(modComplaintRun::ReplyText(outcome), "Ok.");
  EXPECT_EQ(outcome.sent, 3);
  for (int32_t number : numbers) EXPECT_EQ(ReportedTo(number), (Strings{"abuse@isp-origin.test"}));
  EXPECT_EQ(modComplaintRun::ReplyText(modComplaintRun::RunStored()), "Ok.");  // nothing due
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 3);
}

// Per complaint of a file, as the records say of it once the file was settled (another copy of
// Brisko writes them): one a copy of the file sent is not sent again, accepted marked reported,
// unanswered kept unanswered; one another process sends waits, and goes once that process has
// ended; one whose record Brisko did not write so waits and is said; the others go.
TEST_F(ComplaintRun, AComplaintACopySentOrSendsIsNotSentAgain) {
  StartPeers();
  SetSmtpServer(m_peers->SmtpPort());
  std::vector<int32_t> numbers = CollectThree();
  for (const char* subject : {"Four", "Five"})
    numbers.push_back(static_cast<int32_t>(Collect(Spam(Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject)));
  modDatabase::WriteFailure failure;
  ASSERT_TRUE(modDatabase::SettleSends(failure)) << failure.Text();
  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  const auto key = [](int32_t number) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messageguid FROM ReportingMessages WHERE messagenumber = ?",
                                                       {number});
    return rs && !rs->AtEnd() ? rs->Field("messageguid").StringValue() : std::string();
  };
  ASSERT_TRUE(modFileRecords::RecordSend(identity, modFileRecords::Queue::kReporting, key(numbers[0]), true, failure));
  ASSERT_TRUE(modFileRecords::RecordSend(identity, modFileRecords::Queue::kReporting, key(numbers[1]), false, failure));
  {
    platform::Database records(modFileRecords::File());
    ASSERT_TRUE(records.Connect());
    ASSERT_TRUE(records.Execute("INSERT INTO Sends (identity, queue, messageguid, state, owner) VALUES (?, 1, ?, 9, 'x')",
                                {identity, key(numbers[2])}));
  }
  ClaimElsewhere other(identity, modFileRecords::Queue::kReporting, key(numbers[3]));
  ASSERT_TRUE(other.Claimed());
  modComplaintRun::RunStored();
  EXPECT_EQ(Envelopes().size(), 1u) << "a complaint a copy sent or sends went";
  EXPECT_EQ(Status(numbers[0]), kReported);
  EXPECT_EQ(Status(numbers[1]), kUnanswered);
  EXPECT_EQ(Status(numbers[2]), kWaiting);
  EXPECT_EQ(Status(numbers[3]), kWaiting);
  EXPECT_EQ(Status(numbers[4]), kReported);
  EXPECT_NE(Log().find("(" + key(numbers[2]) + ") is not sent: the record of its send in " +
                       modFileRecords::File().string() + " holds an unknown state (9)"),
            std::string::npos)
      << Log();
  other.Release();
  modComplaintRun::RunStored();
  EXPECT_EQ(Envelopes().size(), 2u);
  EXPECT_EQ(Status(numbers[3]), kReported);
  EXPECT_EQ(Status(numbers[2]), kWaiting);
}

// Nothing is sent whose sending cannot be recorded: on a full disk the run stops before the
// first complaint and its reply names the file and why. A complaint the server accepts while
// the disk fills is not sent again (its acceptance waits beside brisko.data); once there is
// room it is recorded first and the rest go, each once.
TEST_F(ComplaintRun, NothingIsSentWhoseSendingCannotBeRecorded) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  const std::string file = (m_env.BriskoFolder() / "brisko.data").string();
  auto server = Scripted("filling", R"({"END#1": {"after": 1, "reply": "250 queued\r\n"}})");
  // The records of sends made, as the start makes them.
  modDatabase::WriteFailure settled;
  ASSERT_TRUE(modDatabase::SettleSends(settled)) << settled.Text();
  modComplaintRun::Outcome outcome;
  {
    FullDisk full;
    outcome = modComplaintRun::RunStored();
  }
  EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::CannotRecord);
  std::string reply = modComplaintRun::ReplyText(outcome);
  EXPECT_EQ(reply.rfind("Failed. The disk is full: " + file + " could not be written", 0), 0u) << reply;
  EXPECT_TRUE(text::EndsWith(reply, " 0 of 3 complaints sent, 0 failed.")) << reply;
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 0);

  std::atomic<bool> ended = false;
  std::thread run([&] {
    outcome = modComplaintRun::RunStored();
    ended = true;
  });
  const bool sent = server->WaitForReceivedWhile("\r\n.\r\n", [&] { return !ended; });
  auto full = std::make_unique<FullDisk>();
  run.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::CannotRecord);
  EXPECT_EQ(outcome.sent, 1);
  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::CannotRecord);
  full.reset();
  EXPECT_EQ(Status(numbers[0]), kSending);
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 1);

  outcome = modComplaintRun::RunStored();
  EXPECT_EQ(modComplaintRun::ReplyText(outcome), "Ok.");
  EXPECT_EQ(outcome.sent, 2);
  for (int32_t number : numbers) {
    EXPECT_EQ(Status(number), kReported);
    EXPECT_EQ(ReportedTo(number), (Strings{"abuse@isp-origin.test"}));
  }
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 3);
}

// A complaint whose record cannot be written after the server took it (another writer holds
// brisko.data past the busy wait) stops the run there: nothing more goes, the reply says why,
// and the next run records it without sending it again.
TEST_F(ComplaintRun, ARecordThatFailsAfterTheAcceptanceStopsTheRun) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  const std::string release = (m_env.Root() / "release").string();
  auto server = Scripted("held", R"({"END#1": {"until": ")" + release + R"(", "reply": "250 queued\r\n"}})");
  modComplaintRun::Outcome outcome;
  std::atomic<bool> ended = false;
  std::thread run([&] {
    outcome = modComplaintRun::RunStored();
    ended = true;
  });
  const bool sent = server->WaitForReceivedWhile("\r\n.\r\n", [&] { return !ended; });
  platform::Database holder(m_env.BriskoFolder() / "brisko.data");
  const bool held = holder.Connect() && holder.Execute("BEGIN EXCLUSIVE");
  smtptest::WriteFile(release, "");
  const bool failed = testsupport::EventuallyWhile([&] { return Log().find(", not recorded") != std::string::npos; },
                                                   [&] { return !ended; });
  holder.Rollback();
  run.join();
  ASSERT_TRUE(sent && held && failed) << Log();
  EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::CannotRecord);
  EXPECT_EQ(modComplaintRun::ReplyText(outcome).rfind("Failed. ", 0), 0u);
  EXPECT_EQ(outcome.sent, 1);
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 1);

  EXPECT_EQ(modComplaintRun::ReplyText(modComplaintRun::RunStored()), "Ok.");
  for (int32_t number : numbers) EXPECT_EQ(Status(number), kReported);
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 3);
}

// A server that takes its time to accept a message: the run waits for the reply to the
// final dot (scaled down here: every other wait two seconds, that one the patience of a test),
// records the message, and no run sends it again. On a busy machine another reply may miss its
// two seconds: that message is not sent and waits for the next run, so runs go on until every
// message is reported.
TEST_F(ComplaintRun, ALateAcceptanceIsAwaitedAndNothingIsSentTwice) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  auto server = Scripted("late", R"({"END#1": {"after": 3, "reply": "250 queued\r\n"}})");
  modComplaintRun::Settings settings = *modComplaintRun::StoredSettings();
  settings.timeouts = modSMTPWire::Timeouts::All(2000);
  settings.timeouts.endMs = testsupport::kPatienceMs;
  int sent = 0;
  for (int run = 0; run < 10 && sent < 3; ++run) sent += modComplaintRun::Run(settings, std::nullopt, {}).sent;
  EXPECT_EQ(sent, 3);
  for (int32_t number : numbers) EXPECT_EQ(Status(number), kReported);
  EXPECT_EQ(modComplaintRun::Run(settings, std::nullopt, {}).due, 0);
  EXPECT_EQ(Count(server->Received(), "\r\n.\r\n"), 3);  // each message's text went once
}

// A run that the pane starts while another one sends waits for it, then finds nothing left:
// every message goes out once, whichever caller asked. The scripting command's run does not
// wait: it says at once that a run is going.
TEST_F(ComplaintRun, RunsNeverOverlapAndTakeOnlyUnreportedMessages) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  auto server = Scripted("slow", R"({"END": {"after": 0.4, "reply": "250 queued\r\n"}})");
  modComplaintRun::Outcome first;
  std::thread script([&] { first = modComplaintRun::RunStored(); });
  ASSERT_TRUE(server->WaitForReceived("MAIL FROM"));
  const modComplaintRun::Outcome busy = modComplaintRun::RunStored();
  EXPECT_EQ(busy.end, modComplaintRun::Outcome::End::Busy);
  EXPECT_EQ(modComplaintRun::ReplyText(busy), "Failed. A complaint run is already going.");
  const modComplaintRun::Outcome second =
      modComplaintRun::Run(*modComplaintRun::StoredSettings(), numbers, {});
  script.join();
  EXPECT_EQ(first.sent, 3);
  EXPECT_EQ(second.due, 0);
  EXPECT_EQ(second.sent, 0);
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 3);
}

// An abort (closing the pane, Quit) ends every wait at once but the one for the reply to a
// complaint's end: the server may be taking it, so that reply gets Quit's grace. One that
// comes within it is recorded; without one the complaint is kept unanswered, which no run
// takes again but one the user starts for it. After StopAll (the program's Quit) a run ends
// before it connects.
TEST_F(ComplaintRun, AStopLeavesTheReplyToAComplaintsEndItsGrace) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  const struct {
    const char* name;
    const char* script;
    int status;
    const char* reply;
  } cases[] = {
      {"a reply a second late", R"({"END": {"after": 1, "reply": "250 queued\r\n"}})", kReported,
       "Failed. Stopped: 1 of 3 complaints sent, 0 failed."},
      {"no reply", R"({"END": null})", kUnanswered, "Failed. Stopped: 0 of 2 complaints sent, 0 failed, 1 unanswered."},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].name);
    auto server = Scripted("stop" + std::to_string(n), cases[n].script);
    std::stop_source stop;
    modComplaintRun::Outcome outcome;
    std::thread run([&] { outcome = modComplaintRun::RunStored(stop.get_token()); });
    ASSERT_TRUE(server->WaitForReceived("\r\n.\r\n"));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));  // far below ten minutes
    EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::Stopped);
    EXPECT_EQ(modComplaintRun::ReplyText(outcome), cases[n].reply);
    EXPECT_EQ(Status(numbers[n]), cases[n].status);
    EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 1);
  }

  auto server = Scripted("accepting", "{}");
  modComplaintRun::StopAll();
  EXPECT_EQ(modComplaintRun::RunStored().end, modComplaintRun::Outcome::End::Stopped);
  EXPECT_EQ(server->Received(), "");
  modComplaintRun::AllowRuns();
  // Only the waiting one goes; the unanswered one when the user chooses it.
  EXPECT_EQ(modComplaintRun::ReplyText(modComplaintRun::RunStored()), "Ok.");
  EXPECT_EQ(Status(numbers[1]), kUnanswered);
  EXPECT_EQ(Status(numbers[2]), kReported);
  EXPECT_EQ(modComplaintRun::Run(*modComplaintRun::StoredSettings(), std::vector<int32_t>{numbers[1]}, {}).sent, 1);
  EXPECT_EQ(Status(numbers[1]), kReported);
  EXPECT_EQ(ReportedTo(numbers[1]), (Strings{"abuse@isp-origin.test"}));
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 2);
  EXPECT_EQ(modBusy::TimerCount(), 0);
}

// With no contact known, the complaint goes to the maker's support address, whose final
// label is longer than four letters.
TEST_F(ComplaintRun, TheDefaultSupportAddressGetsTheComplaintWhenNoContactIsKnown) {
  StartPeers();
  ::setenv("BRISKO_SUPPORT_ADDRESS", modAbuseLookup::kDefaultSupportAddress, 1);
  SetSmtpServer(m_peers->SmtpPort());
  const int64_t number = Collect(Spam(Hop("nameless", "198.51.100.97"), "Unknown", "x\r\n"), "Unknown");
  EXPECT_EQ(modComplaintRun::ReplyText(modComplaintRun::RunStored()), "Ok.");
  EXPECT_EQ(Envelopes(), (Strings{"me@home.test support@brisko.example"}));
  EXPECT_EQ(ReportedTo(number), (Strings{"support@brisko.example"}));
}

// Quit during the lookups: a registry that never answers is left at once, and nothing is sent.
TEST_F(ComplaintRun, QuitEndsAStalledLookup) {
  StartPeers(R"({"whois": {"ARIN": {"host": "127.0.0.2", "mode": "stall"}}})");
  SetSmtpServer(m_peers->SmtpPort());
  const int64_t number = Collect(Spam(Hop("nameless", "198.51.100.99"), "Stalled", "x\r\n"), "Stalled");
  std::stop_source quit;
  modComplaintRun::Outcome outcome;
  std::thread run([&] { outcome = modComplaintRun::RunStored(quit.get_token()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return !m_peers->WhoisQueries().empty(); })) << "no registry was asked";
  ASSERT_EQ(m_peers->WhoisQueries(), (Strings{"ARIN 198.51.100.99"}));
  const auto asked = std::chrono::steady_clock::now();
  quit.request_stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));  // half the registry's own wait
  EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::Stopped);
  EXPECT_TRUE(Envelopes().empty());
  EXPECT_EQ(Status(number), kWaiting);
}

}  // namespace

namespace {

// The run's limit (45 minutes; 4 s here) ends it as a stop would, with its counts, but a
// complaint whose end went gets its reply first, however late within the standard's wait.
TEST_F(ComplaintRun, TheRunsLimitLetsTheComplaintInFlightFinish) {
  StartPeers();
  const std::vector<int32_t> numbers = CollectThree();
  const std::string release = (m_env.Root() / "release").string();
  auto server = Scripted("late", R"({"END#1": {"until": ")" + release + R"(", "reply": "250 queued\r\n"}})");
  modComplaintRun::Settings settings = *modComplaintRun::StoredSettings();
  settings.limit = std::chrono::seconds(4);
  modComplaintRun::Outcome outcome;
  std::thread run([&] { outcome = modComplaintRun::Run(settings, std::nullopt, {}); });
  const bool sent = server->WaitForReceived("\r\n.\r\n");
  const bool timeUp = testsupport::Eventually([&] { return Log().find("time is up") != std::string::npos; });
  smtptest::WriteFile(release, "");
  run.join();
  ASSERT_TRUE(sent && timeUp) << Log();
  EXPECT_EQ(outcome.end, modComplaintRun::Outcome::End::TimeUp);
  EXPECT_EQ(modComplaintRun::ReplyText(outcome), "Failed. The run's time ran out: 1 of 3 complaints sent, 0 failed.");
  EXPECT_EQ(Status(numbers[0]), kReported);
  EXPECT_EQ(Status(numbers[1]), kWaiting);
  EXPECT_EQ(Count(server->Received(), "DATA\r\n"), 1);
  EXPECT_GE(modComplaintRun::kRunLimit, std::chrono::minutes(30));
}

}  // namespace
