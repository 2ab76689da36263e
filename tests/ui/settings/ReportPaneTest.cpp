// The Report-abuse pane in the open settings window, offscreen: the report run against aiosmtpd
// and the whois and directory peers on loopback, the SMTP login through the scripted server, the
// collected spam's list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QObject>
#include <QTest>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modSecretStore.h"
#include "reporting/modComplaintRun.h"
#include "platform/Net.h"
#include "support/AbusePeers.h"
#include "support/SmtpPeer.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/SetExtendedTextProperty.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Binary mode keeps CRLF as stored, so the log and the data file are searched byte for byte. A
// file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string One(const std::string& sql, bool brisko = false) {
  auto db = brisko ? modDatabase::OpenBriskoDatabase() : modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query(sql);
  return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).StringValue() : "<none>";
}

using uitest::Column;

// Members are destroyed in reverse order, so env, declared first, outlives the scripted runner and
// the secrets. Keep secrets above store, which is a reference into it.
class Panes : public ::testing::Test {
 protected:
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  // The windows have to go before the members do: the status field's handler writes into texts
  // through the fixture pointer.
  void TearDown() override { uitest::CloseAllWindows(); }
  // Returns once the collected-spam list is filled, which the list shows by being enabled. The
  // recorder is connected anew at each call, so a second call on the same status field would
  // record every text twice; the tests close the window before they open it again.
  PreferencesWindow* Open() {
    PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
    // Every text the status field shows, in order.
    texts.clear();
    // Connected after the window is made, so texts set while it was being built are not recorded.
    // No context object is given: the connection lasts as long as the field does.
    QObject::connect(w->Report().StatusEditField(), &QLineEdit::textChanged,
                     [this](const QString& t) { texts.push_back(t.toStdString()); });
    // The collected spam comes from a worker.
    EXPECT_TRUE(uitest::WaitFor([w] { return w->Report().ReportingListBox()->isEnabled(); }));
    return w;
  }
  // The close may leave events pending; they are worked off here, before the caller reads the
  // database or opens the window again.
  void Close(PreferencesWindow* w) {
    w->Close();
    uitest::Settle();
  }
  // False means that the run was still going when the wait gave up. Callers assert on it, since
  // the checks after a run mean nothing while it still writes.
  static bool RunEnds(PreferencesWindow* w) {
    return uitest::WaitFor([w] { return !w->Report().ReportRunning(); });
  }
  std::string Log() const { return Slurp(env.LogFile()); }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  uitest::MemorySecrets secrets;
  // The same store that the fixture put in place, so a test can read back what the pane saved
  // there.
  const std::shared_ptr<modSecretStore::MemoryStore>& store = secrets.store;
  Strings texts;
};

// --- Report run -------------------------------------------------------------------------------

TEST_F(Panes, ReportAllSendsTheComplaintsAndKeepsARefusedOneForLater) {
  using namespace abusetest;
  // Both tests that read the log switch this on before anything runs.
  App::Debug(true);
  LoopbackDns dns(env.Root());
  ASSERT_TRUE(dns.Ready());
  AbusePeers peers(env.Root() / "peers", R"({
    "whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\nOrgTechEmail: hostmaster@arin.net\r\n",
      "198.51.100.98": "OrgAbuseEmail: refused@isp-refuse.test\r\n"}}},
    "smtp": {"refuse": ["refused@isp-refuse.test"]}})");
  ASSERT_TRUE(peers.Ready());
  // The message that will be refused is collected first, so the run has to get past a failure to
  // reach the good one.
  const std::string raw1 = Spam(Hop("nameless", "198.51.100.98"), "Refused", "x\r\n");
  const std::string raw2 = Spam(Hop("nameless", "198.51.100.99"), "Second", "Buy now.\r\n");
  const int64_t refused = Collect(raw1, "Refused");
  const int64_t second = Collect(raw2, "Second");

  PreferencesWindow* w = Open();
  // Qt calls a widget visible only when its parents are shown too, so the pane is brought up
  // before the visibility checks below.
  w->FindAs<ui::Canvas>("CanvasReportAbuse")->MouseDown(1, 1);
  // Columns of this list as the tests use them: 0 the message number, 2 the status, 3 the subject,
  // 4 the sender.
  EXPECT_EQ(Column(w->Report().ReportingListBox(), 3), (Strings{"Refused", "Second"}));
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(peers.SmtpPort()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  w->Report().SMTPAbuseMessageEditField()->Text("Dear abuse desk,\r\nplease stop this.");

  // The run goes on after Action() returns, but its state is already set by then, so the checks
  // that follow need no wait.
  w->Report().ReportAllButton()->Action();
  // While it runs nothing can start it again or change the list.
  EXPECT_TRUE(w->Report().ReportRunning());
  EXPECT_FALSE(w->Report().ReportAllButton()->isEnabled());
  EXPECT_FALSE(w->Report().ReportSelectedButton()->isEnabled());
  EXPECT_FALSE(w->Report().DeleteMessageButton()->isEnabled());
  EXPECT_FALSE(w->Report().RemoveDeletedAbuseReportsBevelButton()->isEnabled());
  EXPECT_TRUE(w->Report().pwSpam()->isVisible());
  EXPECT_TRUE(w->Report().StopReportingBevelButton()->isVisible());
  uitest::Shot(*w, "report-running");
  ASSERT_TRUE(RunEnds(w));

  EXPECT_FALSE(w->Report().pwSpam()->isVisible());
  EXPECT_FALSE(w->Report().StopReportingBevelButton()->isVisible());
  EXPECT_TRUE(w->Report().ReportAllButton()->isEnabled());
  // Two messages give eight texts: two for loading, two for working, then a sending line and an
  // outcome for each. Loading and working are done for both messages before the first complaint is
  // sent.
  ASSERT_EQ(texts.size(), 8u) << ::testing::PrintToString(texts);
  EXPECT_EQ(Strings(texts.begin(), texts.begin() + 5),
            (Strings{"Loading Refused", "Loading Second", "Working Refused", "Working Second",
                     "Sending report on Refused"}));
  // rfind with position 0 tests for a prefix. The rest of the text is the error itself, which is
  // not pinned here.
  EXPECT_EQ(texts[5].rfind("Error Reporting Refused, error = ", 0), 0u) << texts[5];
  EXPECT_EQ(texts[6], "Sending report on Second");
  EXPECT_EQ(texts[7], "Reported Second");
  EXPECT_EQ(w->Report().StatusEditField()->Text(), "Reported Second");
  EXPECT_NE(Log().find(texts[5] + "\n"), std::string::npos);
  EXPECT_EQ(Column(w->Report().AbuseListbox(), 0),
            (Strings{"+refused@isp-refuse.test", "+abuse@isp-origin.test", "-hostmaster@arin.net"}));
  // Status 0 is still waiting, 2 is reported. The open list shows the outcome without being read
  // again by the test.
  EXPECT_EQ(Column(w->Report().ReportingListBox(), 2), (Strings{"0", "2"}));

  // The refused complaint leaves its message unreported; the next one went out.
  EXPECT_EQ(One("SELECT status FROM ReportingMessages WHERE messagenumber = " + std::to_string(refused), true), "0");
  EXPECT_EQ(One("SELECT status FROM ReportingMessages WHERE messagenumber = " + std::to_string(second), true), "2");
  EXPECT_EQ(One("SELECT group_concat(abuseaddress) FROM ReportedTo WHERE messagenumber = " + std::to_string(second),
                true),
            "abuse@isp-origin.test");
  // An address goes into ReportedTo for a complaint that was accepted; the refused attempt leaves
  // no row.
  EXPECT_EQ(One("SELECT COUNT(*) FROM ReportedTo WHERE messagenumber = " + std::to_string(refused), true), "0");
  // Messages count from 1. The refused recipient left no message with the peer, so the first one
  // is the complaint about Second.
  const std::string mail = peers.Message(1);
  EXPECT_EQ(mail.rfind("From: me@home.test\r\nTo: abuse@isp-origin.test\r\nSubject: Brisko Abuse Complaint\r\n", 0),
            0u)
      << mail;
  // Matched as one piece to pin the order: the blank line after the headers, the user's text, the
  // source address, the contact lines, and last the spam exactly as it was collected.
  EXPECT_NE(mail.find("\r\n\r\nDear abuse desk,\r\nplease stop this.\r\n\r\n"
                      "Abuse source : 198.51.100.99\r\n"
                      "Abuse reports: abuse@isp-origin.test\r\n"
                      "Abuse reports: \r\n"
                      "\r\n\r\n" +
                      raw2),
            std::string::npos)
      << mail;
  w->Report().ReportingListBox()->Selected(1, true);
  uitest::Shot(*w, "report-1");
}

// The same run as above, over a connection that is encrypted from its first byte, with a
// certificate made for this test.
TEST_F(Panes, ReportAllOverImplicitTls) {
  ASSERT_TRUE(smtptest::MakeCertificates(env.Root() / "ca"));
  smtptest::RecordingServer server(env.Root() / "mail", {"--cert", (env.Root() / "ca/server.pem").string(), "--key",
                                                         (env.Root() / "ca/server.key").string()});
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  const int64_t number =
      abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), "tls", "x\r\n"), "tls");
  // The test's own authority signs the server's certificate, so it has to be known before the run
  // connects. The setting belongs to the process, not to the window, and is taken back after the
  // run so that later tests do not inherit it.
  platform::SetExtraCAFile((env.Root() / "ca/ca.pem").string());
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("localhost");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPServerUseSSLCheckBox()->Value(true);
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  platform::SetExtraCAFile("");
  // Asserted before the record is read: Envelope counts from 1, but Messages() is indexed from 0
  // and would be read past its end if nothing had arrived.
  ASSERT_TRUE(server.WaitFor(1));
  EXPECT_EQ(server.Envelope(1), R"({"from": "me@home.test", "to": ["abuse@isp-origin.test"]})");
  EXPECT_NE(server.Messages()[0].find("Subject: Brisko Abuse Complaint\r\n"), std::string::npos);
  EXPECT_EQ(texts.back(), "Reported tls");
  EXPECT_EQ(One("SELECT status FROM ReportingMessages WHERE messagenumber = " + std::to_string(number), true), "2");
}

// A failed connection leaves the status field, the list and the stored message as they were, and
// the pane is ready for another try.
TEST_F(Panes, AnUnreachableServerIsOnlyLogged) {
  App::Debug(true);
  abusetest::Collect("Subject: a\r\n\r\nx\r\n", "a");
  PreferencesWindow* w = Open();
  // A marker: had the run left a text of its own in the field, the comparison at the end would
  // fail.
  w->Report().StatusEditField()->Text("before");
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  // Port 1 on loopback is taken to have no listener, so the connection is refused at once instead
  // of timing out.
  w->Report().SMTPServerPortEditField()->Text("1");
  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  EXPECT_NE(Log().find("Error connecting to 127.0.0.1\n"), std::string::npos) << Log();
  EXPECT_EQ(w->Report().StatusEditField()->Text(), "before");
  EXPECT_EQ(Column(w->Report().ReportingListBox(), 2), (Strings{"0"}));
  EXPECT_TRUE(w->Report().ReportAllButton()->isEnabled());
  EXPECT_FALSE(w->Report().pwSpam()->isVisible());
}

// A port the run cannot use as typed is said; the run is not made on its leading digits.
TEST_F(Panes, ARunWithAPortThatIsNoneSaysSoAndSendsNothing) {
  abusetest::Collect("Subject: a\r\n\r\nx\r\n", "a");
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  // Reading leading digits would make this 25, a valid port; the field has to be a number as a
  // whole.
  w->Report().SMTPServerPortEditField()->Text("25x");
  w->Report().ReportAllButton()->Action();
  // No wait here: the port is checked before a run starts, so the refusal is complete when
  // Action() returns.
  EXPECT_FALSE(w->Report().ReportRunning());
  EXPECT_EQ(w->Report().StatusEditField()->Text(), "Error Reporting, the SMTP port is a number from 1 to 65535.");
  EXPECT_EQ(One("SELECT status FROM ReportingMessages", true), "0");
}

TEST_F(Panes, ReportSelectedWithoutASelectionDoesNothing) {
  abusetest::Collect("Subject: a\r\n\r\nx\r\n", "a");
  PreferencesWindow* w = Open();
  // The handler is called directly because the button is disabled while no row is selected; this
  // tests the handler's own check for an empty selection.
  w->Report().ReportSelectedButton_Action();
  EXPECT_FALSE(w->Report().ReportRunning());
  EXPECT_FALSE(w->Report().pwSpam()->isVisible());
}

// Two sittings: the first types the login and closes, which saves it; the second opens the window
// afresh and has to log in with what was loaded.
TEST_F(Panes, ThePasswordLivesInTheSecretStoreAndTheNextRunLogsIn) {
  smtptest::ScriptedServer server(env.Root() / "smtp", "{}");
  ASSERT_TRUE(server.peer.Ready());
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(dns.Ready() && peers.Ready());
  abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), "pills", "x\r\n"), "pills");
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPServerUserNameEditField()->Text("me");
  w->Report().SMTPServerPasswordEditField()->Text("pw-Secret-7");
  w->Report().SMTPServerUseLoginCheckBox()->Value(true);
  // The blanks around the address are part of the test: the stored value and the MAIL FROM line
  // below are without them.
  w->Report().SMTPEmailAddressEditField()->Text(" me@x.org ");
  EXPECT_TRUE(w->Report().Changed());
  Close(w);

  EXPECT_EQ(One("SELECT emailaddress FROM SMTPServer"), "me@x.org");
  // The column stays empty on purpose: the password belongs in the secret store, and the row holds
  // the other settings.
  EXPECT_EQ(One("SELECT password FROM SMTPServer"), "");
  // An empty column would not show a copy left elsewhere in the file, so the raw bytes are
  // searched as well.
  EXPECT_EQ(Slurp(env.BriskoFolder() / "preferences.data").find("pw-Secret-7"), std::string::npos);
  // The secret is filed under server and user name together, so a change of either one leads to a
  // different entry.
  EXPECT_EQ(store->Read(modSecretStore::SMTPKey("127.0.0.1", "me")), std::optional<std::string>("pw-Secret-7"));

  w = Open();
  EXPECT_EQ(w->Report().SMTPServerPasswordEditField()->Text(), "pw-Secret-7");
  EXPECT_EQ(w->Report().SMTPEmailAddressEditField()->Text(), "me@x.org");
  // Filling the password field from the store while loading must not count as an edit, or every
  // open and close would save the pane again.
  EXPECT_FALSE(w->Report().Changed());
  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  const std::string received = server.Received();
  // AUTH LOGIN sends the user name and then the password, each as a line of base64. Matching them
  // in one piece checks both values and their order.
  EXPECT_NE(received.find("AUTH LOGIN\r\nbWU=\r\ncHctU2VjcmV0LTc=\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("MAIL FROM: <me@x.org>\r\nRCPT TO: <abuse@isp-origin.test>"), std::string::npos) << received;
  EXPECT_EQ(texts.back(), "Reported pills");
}

TEST_F(Panes, AStopAfterSendingBeganFinishesThatComplaintOnly) {
  // The server accepts a message only once the stop has been asked, so the stop comes while
  // one is sent.
  const auto stopped = env.Root() / "stopped";
  // The reply to the end of the message is held back until the named file exists, which lets the
  // test decide when the first complaint is finished.
  smtptest::ScriptedServer server(
      env.Root() / "smtp", R"({"END": {"until": ")" + stopped.string() + R"(", "reply": "250 queued\r\n"}})");
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  std::vector<int64_t> numbers;
  for (const char* subject : {"m0", "m1", "m2"}) {
    numbers.push_back(
        abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject));
  }
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  w->Report().ReportAllButton()->Action();
  // Wait for the first sending line before stopping. A stop during loading or working would come
  // before anything was sent, and m0 would then not have to be finished.
  ASSERT_TRUE(uitest::WaitFor([&] { return !texts.empty() && texts.back() == "Sending report on m0"; }));
  w->Report().StopReportingBevelButton()->Action();
  // Creating the file releases the server's answer. It has to come after the stop; the other way
  // round, m1 might already be on its way when the stop arrives.
  std::ofstream(stopped).put('\n');
  ASSERT_TRUE(RunEnds(w));
  EXPECT_EQ(texts.back(), "Reported m0");
  // m0 was accepted and is 2; m1 and m2 were not begun and stay 0, so a later run finds them
  // waiting.
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true), "2,0,0");
  EXPECT_FALSE(w->Report().StopReportingBevelButton()->isVisible());

  // The next run offers the others again.
  w->Report().ReportAllButton()->Action();
  // The file is still there, so the server answers this run without holding anything back.
  ASSERT_TRUE(RunEnds(w));
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true), "2,2,2");
}

// A complaint whose end went unanswered before a quit may have arrived: it shows the yellow
// ball, All leaves it, and it goes again only when the user selects it and reports it.
TEST_F(Panes, AComplaintLeftUnansweredGoesAgainOnlyWhenChosen) {
  smtptest::ScriptedServer server(env.Root() / "smtp", "{}");
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  for (const char* subject : {"unanswered", "waiting"}) {
    abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject);
  }
  // The status is written straight into the file, as a quit at that moment would have left it,
  // before the window reads the list.
  modDatabase::OpenBriskoDatabase()->Execute(
      "UPDATE ReportingMessages SET status = ? WHERE messagesubject = 'unanswered'",
      {modDatabase::Stored(modDatabase::ReportingStatus::kUnanswered)});
  PreferencesWindow* w = Open();
  w->FindAs<ui::Canvas>("CanvasReportAbuse")->MouseDown(1, 1);
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  ui::ListBox* lb = w->Report().ReportingListBox();
  // Status 4 is the stored form of kUnanswered; the other message waits with 0.
  EXPECT_EQ(Column(lb, 2), (Strings{"4", "0"}));
  uitest::Shot(*w, "report-unanswered");

  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  // All took the waiting message from 0 to 2 and passed over the one with 4, which may already
  // have arrived.
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true), "4,2");
  lb->Selected(0, true);
  EXPECT_EQ(w->Report().StatusEditField()->Text(),
            "Sent; Brisko quit before the answer: it may have arrived.");
  uitest::Shot(*w, "report-unanswered-selected");
  ASSERT_TRUE(w->Report().ReportSelectedButton()->isEnabled());
  w->Report().ReportSelectedButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true), "2,2");
  const std::string received = server.Received();
  size_t data = 0;
  // Each complaint sent has one DATA command, so counting them counts the complaints. The two
  // expected are one from All and one from Selected; a repeat of either would make three.
  for (size_t at = received.find("DATA\r\n"); at != std::string::npos; at = received.find("DATA\r\n", at + 1)) ++data;
  EXPECT_EQ(data, 2u);
}

// A complaint that a killed run left "being sent" waits again once a run starts: the open pane
// sends it with Selected and with All, and shows what the file holds, without a reopen.
TEST_F(Panes, AComplaintAKilledRunLeftBeingSentIsSentFromTheOpenPane) {
  smtptest::ScriptedServer server(env.Root() / "smtp", "{}");
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  for (const char* subject : {"left1", "left2", "waiting", "reported"}) {
    abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject);
  }
  auto db = modDatabase::OpenBriskoDatabase();
  // The pattern catches left1 and left2 and sets both to 3, the stored form of kSending.
  ASSERT_TRUE(db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagesubject LIKE 'left%'",
                          {modDatabase::Stored(modDatabase::ReportingStatus::kSending)}));
  PreferencesWindow* w = Open();
  w->FindAs<ui::Canvas>("CanvasReportAbuse")->MouseDown(1, 1);
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  ui::ListBox* lb = w->Report().ReportingListBox();
  ASSERT_EQ(Column(lb, 2), (Strings{"3", "3", "0", "0"}));
  auto stored = [] { return One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true); };
  // Counts over the server's whole life, not per run: one after Selected, three after All.
  auto sent = [&server] {
    const std::string received = server.Received();
    size_t data = 0;
    for (size_t at = received.find("DATA\r\n"); at != std::string::npos; at = received.find("DATA\r\n", at + 1)) ++data;
    return data;
  };

  // Reported elsewhere since the list was read: selecting it shows the stored status.
  ASSERT_TRUE(db->Execute("UPDATE ReportingMessages SET status = 2 WHERE messagesubject = 'reported'"));
  // The list still shows 0 for this row, while the file now says 2. Selecting the row makes the
  // pane read the message again.
  lb->Selected(3, true);
  // The status comes with the message's text.
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportingPreviewEditField()->Text().empty(); }));
  EXPECT_EQ(lb->Cell(3, 2), "2");
  // The button follows the status just read: a message already reported cannot be sent again from
  // a row that was out of date.
  EXPECT_FALSE(w->Report().ReportSelectedButton()->isEnabled());
  // Deselected first, because Selected works on the whole selection and the next step wants row 0
  // alone.
  lb->Selected(3, false);

  // Selected, on a row left being sent.
  lb->Selected(0, true);
  ASSERT_TRUE(w->Report().ReportSelectedButton()->isEnabled());
  w->Report().ReportSelectedButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  // Only left1 was selected and went from 3 to 2. Starting the run put left2 from 3 back to 0, and
  // the message that was waiting stayed at 0.
  EXPECT_EQ(stored(), "2,0,0,2");  // the run set the other one waiting again
  EXPECT_EQ(sent(), 1u);
  // The run's end shows what it left stored.
  EXPECT_EQ(Column(lb, 2), (Strings{"2", "0", "0", "2"}));

  // All, on one left being sent again: every row the file holds as waiting goes.
  ASSERT_TRUE(db->Execute("UPDATE ReportingMessages SET status = ? WHERE messagesubject = 'left2'",
                          {modDatabase::Stored(modDatabase::ReportingStatus::kSending)}));
  lb->Selected(0, false);
  // The list shows 0 for left2 while the file says 3 again. The run goes by the file: it sets
  // left2 waiting and sends it together with the other waiting one.
  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(RunEnds(w));
  EXPECT_EQ(stored(), "2,2,2,2");
  // One from the first run plus left2 and the waiting one make three; the two already at status 2
  // were not sent again.
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(Column(lb, 2), (Strings{"2", "2", "2", "2"}));
}

// The list reads the columns it shows; a message's text is read when it is previewed. The
// probe: a file whose texts cannot be read (a view whose text column fails when evaluated).
TEST_F(Panes, TheListReadsNoMessageTextsAndThePreviewReadsOne) {
  for (const char* subject : {"s1", "s2"})
    abusetest::Collect("Subject: " + std::string(subject) + "\r\n\r\nbody\r\n", subject);
  {
    auto db = modDatabase::OpenBriskoDatabase();
    // The real table steps aside so that a view can take its name; the program's queries then meet
    // the view without any change to them.
    ASSERT_TRUE(db->Execute("ALTER TABLE ReportingMessages RENAME TO StoredReportingMessages"));
    ASSERT_TRUE(db->Execute("CREATE VIEW ReportingMessages AS SELECT messagenumber, status, messagesubject, messagefrom, "
                            "messageguid, excludedcountry, json('not json') AS messagecontent "
                            "FROM StoredReportingMessages"));
    // Checks the probe itself: a query that does touch the text column has to fail, or the filled
    // list below would prove nothing.
    ASSERT_EQ(db->Query("SELECT * FROM ReportingMessages"), nullptr) << "the probe reads as a text would";
  }
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Report().ReportingListBox();
  EXPECT_EQ(Column(lb, 3), (Strings{"s1", "s2"}));
  EXPECT_EQ(Column(lb, 4), (Strings{"seller@spam-sender.test", "seller@spam-sender.test"}));
  w->Close();
  uitest::Settle();
  {
    auto db = modDatabase::OpenBriskoDatabase();
    // The view has to go first, since the table cannot take its old name back while the view holds
    // it.
    ASSERT_TRUE(db->Execute("DROP VIEW ReportingMessages"));
    ASSERT_TRUE(db->Execute("ALTER TABLE StoredReportingMessages RENAME TO ReportingMessages"));
  }
  w = Open();
  lb = w->Report().ReportingListBox();
  lb->Selected(1, true);
  // The text is read in the background after the selection, so the test waits for it to appear.
  EXPECT_TRUE(uitest::WaitFor([&] { return w->Report().ReportingPreviewEditField()->Text().rfind("Subject: s2", 0) == 0; }))
      << w->Report().ReportingPreviewEditField()->Text();
}

TEST_F(Panes, ClosingDuringARunStopsItFirst) {
  smtptest::ScriptedServer server(env.Root() / "smtp", R"({"END": ["250 queued\r\n"]})");
  ASSERT_TRUE(server.peer.Ready());
  // Thirty messages keep the run busy, so that it is still going when the window is closed.
  for (int i = 0; i < 30; ++i) abusetest::Collect("Subject: m\r\n\r\nx\r\n", "m" + std::to_string(i));
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().ReportAllButton()->Action();
  ASSERT_TRUE(w->Report().ReportRunning());
  w->Close();
  // Checked before the event loop turns again: Close() itself has to stop the run and wait for its
  // end.
  EXPECT_FALSE(w->Report().ReportRunning());
  uitest::Settle();
  // Some messages still wait, which shows that the run was cut short and did not simply finish
  // before the close.
  EXPECT_NE(One("SELECT COUNT(*) FROM ReportingMessages WHERE status = 0", true), "0");
}

// The pane's All and the scripting command are one run: an All clicked while the command
// sends waits for it and then finds every message reported, so none goes out twice.
TEST_F(Panes, AllDuringTheScriptedRunSendsNothingTwice) {
  // The delay before each acceptance keeps the scripted run sending long enough for the click to
  // fall inside it.
  smtptest::ScriptedServer server(env.Root() / "smtp", R"({"END": {"after": 0.4, "reply": "250 queued\r\n"}})");
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  for (const char* subject : {"m0", "m1", "m2"}) {
    abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject);
  }
  // RunStored() is handed no server, so its settings are stored here. The pane's own run uses what
  // is typed into the fields below.
  abusetest::SetSmtpServer(server.peer.Port());
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");

  // On a thread of its own, because the command returns only when its run is over and the test
  // still has to click meanwhile.
  std::thread script([] { modComplaintRun::RunStored(); });
  // MAIL FROM shows that the scripted run is sending. A click before that could let the pane's run
  // go first, which is a different case.
  ASSERT_TRUE(server.WaitForReceived("MAIL FROM"));
  QTest::mouseClick(w->Report().ReportAllButton(), Qt::LeftButton);
  EXPECT_TRUE(w->Report().ReportRunning());
  ASSERT_TRUE(RunEnds(w));
  // Joined before the counts are taken, so that both runs have finished with the server and the
  // file.
  script.join();
  const std::string received = server.Received();
  size_t data = 0;
  for (size_t at = received.find("DATA\r\n"); at != std::string::npos; at = received.find("DATA\r\n", at + 1)) ++data;
  // Three messages, three DATA commands: the pane's run found none of them waiting when its turn
  // came.
  EXPECT_EQ(data, 3u) << received;
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber", true), "2,2,2");
}

// After Remove Deleted Reports nothing is selected: the status field no longer tells of a
// message that is gone, and the contacts are empty too.
TEST_F(Panes, RemoveDeletedReportsClearsWhatTheSelectionShowed) {
  smtptest::ScriptedServer server(env.Root() / "smtp", "{}");
  abusetest::LoopbackDns dns(env.Root());
  abusetest::AbusePeers peers(env.Root() / "peers", R"({"whois": {"ARIN": {"host": "127.0.0.2", "answers": {
      "198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}})");
  ASSERT_TRUE(server.peer.Ready() && dns.Ready() && peers.Ready());
  abusetest::Collect(abusetest::Spam(abusetest::Hop("nameless", "198.51.100.99"), "gone", "x\r\n"), "gone");
  PreferencesWindow* w = Open();
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(server.peer.Port()));
  w->Report().SMTPEmailAddressEditField()->Text("me@home.test");
  ui::ListBox* lb = w->Report().ReportingListBox();
  lb->Selected(0, true);
  EXPECT_TRUE(
      uitest::WaitFor([&] { return w->Report().ReportingPreviewEditField()->Text().rfind("Received: ", 0) == 0; }));
  // Nothing is selected during the run, so the status and contacts checked next come from the run
  // and not from a selected row. Removing the message has to clear them all the same.
  lb->Selected(0, false);
  QTest::mouseClick(w->Report().ReportAllButton(), Qt::LeftButton);
  ASSERT_TRUE(RunEnds(w));
  uitest::Settle();
  EXPECT_EQ(w->Report().StatusEditField()->Text(), "Reported gone");
  EXPECT_EQ(Column(w->Report().AbuseListbox(), 0), (Strings{"+abuse@isp-origin.test"}));

  // The answer is queued before the click, since the confirmation is asked while the click is
  // handled.
  runner->boxAnswers = {ui::Button::Yes};
  QTest::mouseClick(w->Report().RemoveDeletedAbuseReportsBevelButton(), Qt::LeftButton);
  // The removal is written in the background; the list and the fields are compared once that write
  // is over.
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  EXPECT_EQ(lb->RowCount(), 0);
  EXPECT_EQ(w->Report().StatusEditField()->Text(), "");
  EXPECT_EQ(w->Report().AbuseListbox()->RowCount(), 0);
  EXPECT_EQ(w->Report().ReportingPreviewEditField()->Text(), "");
  EXPECT_FALSE(w->Report().ReportSelectedButton()->isEnabled());
}

// The editor works on a copy: Cancel leaves the pane's text and its changed mark alone, OK
// replaces the text and marks the pane, and closing the window stores it.
TEST_F(Panes, TheComplaintTextIsEditedInItsWindow) {
  PreferencesWindow* w = Open();
  w->Report().SMTPAbuseMessageEditField()->Text("Old text.");
  Close(w);
  w = Open();
  EXPECT_FALSE(w->Report().Changed());
  w->Report().ReportingEditAbuseBevelButton()->Action();
  // The scripted runner notes the modal window instead of blocking in it, so the test can go on
  // and work the editor itself.
  EXPECT_EQ(runner->Last("modal"), "SetExtendedTextProperty");
  SetExtendedTextProperty* editor = SetExtendedTextProperty::SetExtendedTextPropertyInstance();
  // Called by hand; after it the area holds the pane's current text, which the next check relies
  // on.
  editor->Event_Activate();
  auto* area = editor->FindAs<ui::TextArea>("ExtendedTextEditField");
  EXPECT_EQ(area->Text(), "Old text.");
  area->Text("Changed, then cancelled.");
  editor->CancelPushButton_Action();
  uitest::Settle();
  EXPECT_EQ(w->Report().SMTPAbuseMessageEditField()->Text(), "Old text.");
  EXPECT_FALSE(w->Report().Changed());

  w->Report().ReportingEditAbuseBevelButton()->Action();
  editor = SetExtendedTextProperty::SetExtendedTextPropertyInstance();
  editor->Event_Activate();
  editor->FindAs<ui::TextArea>("ExtendedTextEditField")->Text("New text.\nSecond line.");
  editor->OkPushButton_Action();
  uitest::Settle();
  EXPECT_EQ(w->Report().SMTPAbuseMessageEditField()->Text(), "New text.\nSecond line.");
  EXPECT_TRUE(w->Report().Changed());
  Close(w);
  EXPECT_EQ(One("SELECT abusemessage FROM SMTPServer"), "New text.\nSecond line.");
}

// --- Collected-spam list ---------------------------------------------------------------------

TEST_F(Panes, CollectedSpamListDeleteAndRemove) {
  const int64_t a = abusetest::Collect("Subject: a\r\n\r\nbody a\r\n", "a");
  // The last argument marks this one as collected because of its country, so the list leaves it
  // out until the check box asks for it.
  abusetest::Collect("Subject: b\r\n\r\nx\r\n", "b", 1);
  const int64_t c = abusetest::Collect("Subject: c\r\n\r\nx\r\n", "c");
  {
    auto db = modDatabase::OpenBriskoDatabase();
    // Gives message c an address it was reported to, so that the removal below has a dependent row
    // to take along.
    db->Execute("INSERT INTO ReportedTo VALUES (?, 'x@y.test')", {c});
  }
  PreferencesWindow* w = Open();
  ui::ListBox* lb = w->Report().ReportingListBox();
  EXPECT_EQ(Column(lb, 3), (Strings{"a", "c"}));
  w->Report().ReportExcludedCheckBox()->Value(true);  // lists the country-collected one too
  // The check box loads the list again in the background, and the list is enabled once that load
  // is complete.
  ASSERT_TRUE(uitest::WaitFor([&] { return lb->isEnabled(); }));
  EXPECT_EQ(Column(lb, 3), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(w->Report().Changed());

  lb->Selected(0, true);
  // The area keeps LF only.
  EXPECT_TRUE(
      uitest::WaitFor([&] { return w->Report().ReportingPreviewEditField()->Text() == "Subject: a\n\nbody a\n"; }));
  EXPECT_TRUE(w->Report().ReportSelectedButton()->isEnabled());
  lb->Selected(0, false);
  EXPECT_FALSE(w->Report().ReportSelectedButton()->isEnabled());
  EXPECT_EQ(w->Report().ReportingPreviewEditField()->Text(), "");

  lb->Selected(0, true);
  lb->Selected(2, true);
  // Delete keeps the rows and sets their status to 2, so a and c change while b stays at 0. The
  // rows go with the separate removal.
  w->Report().DeleteMessageButton()->Action();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  EXPECT_EQ(Column(lb, 2), (Strings{"2", "0", "2"}));
  EXPECT_EQ(One("SELECT status FROM ReportingMessages WHERE messagenumber = " + std::to_string(a), true), "2");

  runner->boxAnswers = {ui::Button::No};
  w->Report().RemoveDeletedAbuseReportsBevelButton()->Action();
  // Answering No leaves all three rows in place, the two marked ones included.
  EXPECT_EQ(lb->RowCount(), 3);
  runner->boxAnswers = {ui::Button::Yes};
  w->Report().RemoveDeletedAbuseReportsBevelButton()->Action();
  EXPECT_EQ(runner->Last("box"), "Remove deleted abuse reports?");
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  EXPECT_EQ(Column(lb, 3), (Strings{"b"}));
  // The address stored for c went with its message; no row is left that refers to a removed one.
  EXPECT_EQ(One("SELECT COUNT(*) FROM ReportedTo", true), "0");

  // "a" selects every row; the "#" column sorts by number.
  int result = 0;
  // With b in row 0 these become rows 1 and 2. As text "10" sorts before "9"; as numbers 10 is the
  // greater, so comparing row 1 with row 2 has to give 1.
  lb->AddRow(Strings{"10", "0", "0", "x", ""});
  lb->AddRow(Strings{"9", "0", "0", "y", ""});
  EXPECT_TRUE(w->Report().ReportingListBox_CompareRows(1, 2, 0, result));
  EXPECT_EQ(result, 1);
  // For the subject column the handler declines by returning false and leaves the comparison to
  // the list.
  EXPECT_FALSE(w->Report().ReportingListBox_CompareRows(1, 2, 3, result));
  EXPECT_TRUE(w->Report().ReportingListBox_KeyDown("A"));
  // The three are b and the two rows added above.
  EXPECT_EQ(lb->SelCount(), 3);
}

// A second load while a long list still fills (a piece of 1,000 rows per turn of the event loop)
// is the one shown: the pieces of the first load still to come are dropped, and every row stands
// once.
TEST_F(Panes, ASecondLoadDuringALongFillShowsEachRowOnce) {
  // At 1,000 rows a piece this takes three: 1,000, 1,000 and 500. Keep it well above one piece, or
  // there is no unfinished fill to interrupt.
  constexpr int kRows = 2500;
  {
    auto db = modDatabase::OpenBriskoDatabase();
    // One transaction for all the inserts; committing each of the 2,500 on its own would be much
    // slower.
    db->Begin();
    for (int i = 0; i < kRows; ++i) {
      db->Execute("INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
                  "VALUES (0, ?, 'spam@x.test', ?, 'Subject: s')",
                  {"s" + std::to_string(i), "<" + std::to_string(i) + ">"});
    }
    db->Commit();
  }
  // Not Open(), which waits until the list is enabled and so would return after the fill this test
  // has to interrupt.
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  ui::ListBox* lb = w->Report().ReportingListBox();
  // A turn of the event loop at a time, until the first piece has come.
  QElapsedTimer waited;
  waited.start();
  while (lb->RowCount() == 0 && waited.elapsed() < testsupport::kPatienceMs) QApplication::processEvents();
  ASSERT_GT(lb->RowCount(), 0) << "the list never came";
  // Guards the set-up: with every row already there, the second load would interrupt nothing and
  // the test would pass without testing it.
  ASSERT_LT(lb->RowCount(), kRows) << "the fill ended in one turn";
  // The handler is called without changing the box, so the second load asks for the same rows and
  // the expected count stays 2,500.
  w->Report().ReportExcludedCheckBox_Action();
  ASSERT_TRUE(uitest::WaitFor([&] { return lb->isEnabled(); }));
  const std::vector<std::string> keys = Column(lb, 0);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kRows));
  // The message numbers are unique in the table, so a set smaller than the column means that a
  // piece of the first load was added to the second.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a row stands twice";
}

}  // namespace
