// The data side of the Report-abuse and General panes on real SQLite files: the General
// save and load with the forward addresses, the forwarder's read of them beside saves, the SMTP
// settings with the secret store, the
// upkeep of "brisko.data" and the composed complaint.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralPreferences.h"
#include "core/modGeneralSettings.h"
#include "core/modSecretStore.h"
#include "reporting/clsForward.h"
#include "reporting/modAbuseComplaint.h"
#include "reporting/modSMTPSettings.h"
#include "support/TestEnv.h"

namespace {

namespace gp = modGeneralPreferences;
namespace general = modGeneralSettings;

// Reads the whole log as it stands at the call. A log that can't be opened gives an empty string,
// so a check that some text is absent passes on it too, while a check that text is present fails.
std::string ReadLog(const TestEnv& env) {
  std::ifstream in(env.LogFile());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string One(platform::Database& db, const std::string& sql) {
  auto rs = db.Query(sql);
  if (!modDatabase::IsValidRSwRecord(rs)) return "<none>";
  return rs->IdxField(1).StringValue();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own data folder and
// an empty secret store. The installed store and the session's secrets belong to modSecretStore
// and outlive the fixture, which is why both ends of a test reset them.
class ReportData : public ::testing::Test {
 protected:
  void SetUp() override {
    // Secrets kept in memory by an earlier test of the same process would otherwise be handed to
    // this one by modSMTPSettings::Load.
    modSecretStore::ForgetSessionSecrets();
    m_store = std::make_shared<modSecretStore::MemoryStore>();
    modSecretStore::Install(m_store);
  }
  void TearDown() override {
    modSecretStore::Install(nullptr);
    modSecretStore::ForgetSessionSecrets();
  }
  TestEnv m_env;
  // Held here as well as installed, so that a test can look into the store directly, past
  // modSMTPSettings.
  std::shared_ptr<modSecretStore::MemoryStore> m_store;
};

TEST_F(ReportData, FreshFileGivesTheDefaultsAndAFirstSaveInsertsTheRow) {
  const auto fresh = general::Current();
  // Has tells whether a value is stored, On what it says. The switch has no stored value yet;
  // after the save below Has turns true for it although it was saved as off.
  EXPECT_FALSE(fresh->Has(general::kDebug));
  EXPECT_EQ(fresh->Text(general::kHTTPPort), "80");
  EXPECT_EQ(fresh->Text(general::kMessageSizeThreshold), "1000000");
  EXPECT_TRUE(fresh->Forwards().empty());

  general::Values p;  // as the pane saves: every switch
  for (const general::Setting& s : general::kSettings) {
    if (general::ReadOf(s.kind) != general::Read::kSwitch) continue;
    // Two switches go on and the others off, so the columns read back below show both a stored 1
    // (training) and a stored 0 (debug).
    p.SetOn(general::SwitchKey(s.key), s.key == general::kTraining || s.key == general::kEmailWithImagesMustBeFriend);
  }
  p.SetText(general::kForwardAddress, "phone@example.org");
  p.SetText(general::kForwardServerPort, "2525");
  p.SetText(general::kHTTPPort, "8080");
  // An empty text is a value of its own: it must come back as "" and not as the default 1000000.
  p.SetText(general::kMessageSizeThreshold, "");
  // The table is still empty, so the entry marked "7" matches no row and must be inserted like the
  // two marked "-1"; the count of 3 below shows that none is lost.
  p.SetForwards({{"-1", "a@example.org"}, {"7", " b@example.org "}, {"-1", "c@example.org"}});
  ASSERT_TRUE(general::Save(p));

  auto db = modDatabase::OpenPreferencesDatabase();
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM GeneralPreferences"), "1");
  EXPECT_EQ(One(*db, "SELECT training FROM GeneralPreferences"), "1");
  EXPECT_EQ(One(*db, "SELECT debug FROM GeneralPreferences"), "0");
  // One gives "1" for a number and for a text alike; only typeof shows that this switch is stored
  // as text.
  EXPECT_EQ(One(*db, "SELECT typeof(emailwithimagesmustbefriend) FROM GeneralPreferences"), "text");
  EXPECT_EQ(One(*db, "SELECT serverport FROM GeneralPreferences"), "2525");
  EXPECT_EQ(One(*db, "SELECT port FROM HTTPport"), "8080");
  EXPECT_EQ(One(*db, "SELECT messagesizethreshold FROM RatingThresholds"), "");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM Forwards"), "3");
  // The pattern needs its leading % because the address is stored with the blank before it:
  // forward addresses are kept as typed, unlike the sender address of the SMTP settings.
  EXPECT_EQ(One(*db, "SELECT emailaddress FROM Forwards WHERE emailaddress LIKE '%b@%'"), " b@example.org ");
  db->Close();

  const auto back = general::Current();
  EXPECT_TRUE(back->Has(general::kDebug));
  EXPECT_TRUE(back->On(general::kTraining));
  EXPECT_TRUE(back->On(general::kEmailWithImagesMustBeFriend));
  EXPECT_FALSE(back->On(general::kForwardEmail));
  EXPECT_EQ(back->Text(general::kMessageSizeThreshold), "");  // the row exists: no default
  ASSERT_EQ(back->Forwards().size(), 3u);
  EXPECT_EQ(back->Forwards()[0].address, "a@example.org");
}

TEST_F(ReportData, OnlyAStoredOneIsOnAndOnlyTheFirstRowIsEdited) {
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    // Four ways to fill a switch: the number 2, NULL and an empty string must all read as off, and
    // the text '1' as on.
    ASSERT_TRUE(db->Execute("INSERT INTO GeneralPreferences (training, abusecollecting, forwardemail, "
                            "emailwithimagesmustbefriend) VALUES (2, NULL, '', '1')"));
    // A second row with the opposite training value shows which row is read and which is written.
    ASSERT_TRUE(db->Execute("INSERT INTO GeneralPreferences (training) VALUES (1)"));
    // With its row gone the port counts as not stored, and the save below has to insert a row
    // instead of editing one.
    ASSERT_TRUE(db->Execute("DELETE FROM HTTPport"));
    db->Close();
  }
  const auto read = general::Current();
  EXPECT_FALSE(read->On(general::kTraining));
  EXPECT_FALSE(read->On(general::kAbuseCollecting));
  EXPECT_FALSE(read->On(general::kForwardEmail));
  EXPECT_TRUE(read->On(general::kEmailWithImagesMustBeFriend));
  EXPECT_FALSE(read->Has(general::kHTTPPort));
  general::Values p;
  // Saving back what was read turns the first row's 2 into a plain 0.
  p.SetOn(general::kTraining, read->On(general::kTraining));
  p.SetText(general::kHTTPPort, "81");
  ASSERT_TRUE(general::Save(p));
  auto db = modDatabase::OpenPreferencesDatabase();
  // One looks at the first row only, so the ascending order checks the edited row and the
  // descending one the second row, which must still hold its 1.
  EXPECT_EQ(One(*db, "SELECT training FROM GeneralPreferences ORDER BY rowid"), "0");
  EXPECT_EQ(One(*db, "SELECT training FROM GeneralPreferences ORDER BY rowid DESC"), "1");
  EXPECT_EQ(One(*db, "SELECT port FROM HTTPport"), "81");
  db->Close();
}

// The first save leaves one address and the switch at 0. The second changes both but fails at its
// second address, and afterwards the file must hold exactly what the first save left, the switch
// included.
TEST_F(ReportData, AFailedForwardSaveKeepsTheWholeSaveOut) {
  general::Values p;
  p.SetOn(general::kPromptBeforeExit, false);
  p.SetForwards({{"-1", "keep@example.org"}});
  ASSERT_TRUE(general::Save(p));
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    // A trigger that refuses one address stands for a write that fails half-way.
    ASSERT_TRUE(db->Execute("CREATE TRIGGER refuse BEFORE INSERT ON Forwards WHEN NEW.emailaddress = 'bad' "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    db->Close();
  }
  App::Debug(true);
  p.SetOn(general::kPromptBeforeExit, true);
  p.SetForwards({{"-1", "one@example.org"}, {"-1", "bad"}});
  EXPECT_FALSE(general::Save(p));
  auto db = modDatabase::OpenPreferencesDatabase();
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM Forwards"), "1");
  EXPECT_EQ(One(*db, "SELECT emailaddress FROM Forwards"), "keep@example.org");
  EXPECT_EQ(One(*db, "SELECT promptbeforeexit FROM GeneralPreferences"), "0");
  db->Close();
  // 19 is SQLite's constraint error, which RAISE(ABORT) reports, and "refused" is the trigger's
  // own message.
  EXPECT_NE(ReadLog(m_env).find("Error saving forward addresses, (19) refused"), std::string::npos) << ReadLog(m_env);
}

// A forwarding turn reads the switch, the address and the port of one save, also while saves
// land beside it: never forwarding on, to the address of a save that turned it off.
TEST_F(ReportData, TheForwarderReadsItsSettingsAsOneSaveLeftThem) {
  // The two saves differ in the switch, the address and the port, so a read that takes one part
  // from each matches neither. The forwarding switch is set after the loop because the loop turns
  // every switch off.
  auto saveOf = [](bool on) {
    general::Values v;
    for (const general::Setting& s : general::kSettings)
      if (general::ReadOf(s.kind) == general::Read::kSwitch) v.SetOn(general::SwitchKey(s.key), false);
    v.SetOn(general::kForwardEmail, on);
    v.SetText(general::kForwardAddress, on ? "on@fwd.example" : "off@fwd.example");
    v.SetText(general::kForwardServerPort, on ? "2525" : "2526");
    return v;
  };
  const general::Values on = saveOf(true), off = saveOf(false);
  // Saved before the thread starts, so that the first read already finds a row; s.found is
  // asserted on each read.
  ASSERT_TRUE(general::Save(off));
  // A mix needs a save to land inside one read: a thousand reads among saves meet several.
  constexpr int kReads = 1000;
  std::atomic<int> saves{0};
  // The destructor of a jthread asks it to stop and joins it, so a failed ASSERT that leaves the
  // test early ends the saver too. What it captures by reference is declared before it and
  // therefore outlives it.
  std::jthread saver([&](std::stop_token stop) {
    for (int i = 1; !stop.stop_requested(); ++i) {
      general::Save(i % 2 == 1 ? on : off);
      ++saves;
    }
  });
  int reads = 0, readOn = 0, readOff = 0;
  std::string mixed;
  // Goes on until both counts are reached: after 1000 reads beside only 30 saves it keeps reading
  // until the 50th. The first mixed read ends it at once.
  while ((reads < kReads || saves < 50) && mixed.empty()) {
    const clsForward::Settings s = clsForward::ReadSettings();
    ++reads;
    ASSERT_TRUE(s.found);
    if (s.on && s.address == "on@fwd.example" && s.port == 2525) ++readOn;
    else if (!s.on && s.address == "off@fwd.example" && s.port == 2526) ++readOff;
    else mixed = std::string(s.on ? "on" : "off") + ", " + s.address + ":" + std::to_string(s.port);
  }
  saver.request_stop();
  EXPECT_EQ(mixed, "") << "after " << reads << " reads beside " << saves << " saves";
  // Both saves were read: the reads ran among them.
  EXPECT_GT(readOn, 0);
  EXPECT_GT(readOff, 0);
}

TEST_F(ReportData, UpkeepOfTheMessageFile) {
  {
    auto db = modDatabase::OpenBriskoDatabase();
    // Status 1 marks the rows that go from this queue, and status 2 those that go from
    // ReportingMessages below; message 1 has status 0 in both and stays.
    ASSERT_TRUE(db->Execute("INSERT INTO ForwardQueue (messagenumber, messagestatus) VALUES (1, 0), (2, 1), (3, 1)"));
    ASSERT_TRUE(db->Execute("INSERT INTO ReportingMessages (messagenumber, status) VALUES (1, 0), (2, 2), (3, 2)"));
    // Message 3 has two addresses, so the clean-up must take every row of a removed message, not
    // just one.
    ASSERT_TRUE(db->Execute("INSERT INTO ReportedTo VALUES (1, 'a@x.org'), (2, 'b@x.org'), (3, 'c@x.org'), "
                            "(3, 'd@x.org')"));
    db->Close();
  }
  EXPECT_TRUE(gp::RemoveForwardedMessages());
  EXPECT_TRUE(gp::RemoveDeletedReportingMessages());
  auto db = modDatabase::OpenBriskoDatabase();
  // group_concat joins the numbers of all remaining rows, so a plain "1" proves both which row is
  // left and that it is the only one.
  EXPECT_EQ(One(*db, "SELECT group_concat(messagenumber) FROM ForwardQueue"), "1");
  EXPECT_EQ(One(*db, "SELECT group_concat(messagenumber) FROM ReportingMessages"), "1");
  EXPECT_EQ(One(*db, "SELECT group_concat(abuseaddress) FROM ReportedTo"), "a@x.org");
  db->Close();
}

TEST_F(ReportData, CompactionLogsBothLinesAndLeavesTheBusyCounter) {
  App::Debug(true);
  modBusy::SetTimer(true);
  // Counted while the test itself has the timer on, so the compaction must undo just its own
  // change to the counter and not clear it.
  const int before = modBusy::TimerCount();
  EXPECT_TRUE(gp::CompressBriskoDatabase());
  EXPECT_EQ(modBusy::TimerCount(), before);
  modBusy::SetTimer(false);
  const std::string log = ReadLog(m_env);
  const auto a = log.find("Compressing database...\n");
  const auto b = log.find("Database compressed.\n");
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // second line would pass the comparison.
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
}

TEST_F(ReportData, CompactionWhileAnotherConnectionReadsLogsTheError) {
  App::Debug(true);
  auto reader = modDatabase::OpenBriskoDatabase();
  ASSERT_TRUE(reader->Execute("BEGIN"));
  // BEGIN alone takes no lock in SQLite. The INSERT makes this connection hold the write lock
  // until the ROLLBACK, and that is what the compaction runs into.
  ASSERT_TRUE(reader->Execute("INSERT INTO ReportedTo VALUES (9, 'x@x.org')"));
  EXPECT_FALSE(gp::CompressBriskoDatabase());
  reader->Execute("ROLLBACK");
  reader->Close();
  const std::string log = ReadLog(m_env);
  EXPECT_NE(log.find("Error compressing database, ("), std::string::npos) << log;
  // The closing line is logged after a failure too, so it does not by itself tell that the
  // compaction worked; the return value does.
  EXPECT_NE(log.find("Database compressed."), std::string::npos);
}

TEST_F(ReportData, SMTPPasswordGoesToTheSecretStoreAndTheSenderIsTrimmed) {
  modSMTPSettings::ReportingSettings s = modSMTPSettings::Load();
  EXPECT_FALSE(s.hasServerRow);
  EXPECT_FALSE(s.hasReportingRow);
  s.reportSpamvertizedURLs = true;
  s.name = "smtp.example.org";
  s.userName = "me";
  s.password = "s3cret";
  s.port = "587";
  s.useLogin = true;
  s.emailAddress = " me@x.org ";
  s.abuseMessage = "Please stop.\r\nThanks\r\n";
  modSMTPSettings::Save(s);
  modSMTPSettings::Save(s);  // the second save edits the rows

  auto db = modDatabase::OpenPreferencesDatabase();
  // The same settings were saved twice, so a count of 1 in each table shows that the second save
  // found the rows of the first.
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM SMTPServer"), "1");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM ReportingPreferences"), "1");
  EXPECT_EQ(One(*db, "SELECT password FROM SMTPServer"), "");
  EXPECT_EQ(One(*db, "SELECT emailaddress FROM SMTPServer"), "me@x.org");
  EXPECT_EQ(One(*db, "SELECT typeof(port) FROM SMTPServer"), "integer");
  EXPECT_EQ(One(*db, "SELECT reportspamvertizedurls FROM ReportingPreferences"), "1");
  db->Close();
  EXPECT_EQ(m_store->Read(modSecretStore::SMTPKey("smtp.example.org", "me")), std::optional<std::string>("s3cret"));

  // Searches the raw bytes because a query shows only live values, while SQLite can leave an
  // overwritten one in unused space of the file.
  std::ifstream file(m_env.BriskoFolder() / "preferences.data", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);

  const auto back = modSMTPSettings::Load();
  EXPECT_EQ(back.password, "s3cret");
  EXPECT_EQ(back.abuseMessage, "Please stop.\r\nThanks\r\n");
  EXPECT_EQ(back.port, "587");
  EXPECT_TRUE(back.useLogin);
  EXPECT_FALSE(back.useSSL);
}

TEST_F(ReportData, AnOldPasswordColumnIsMovedIntoTheStore) {
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("INSERT INTO SMTPServer (name, username, password, port) VALUES ('h', 'u', 'old', 25)"));
    db->Close();
  }
  // The first load returns the password and moves it. With the column then empty, the second load
  // below can have it only from the store.
  EXPECT_EQ(modSMTPSettings::Load().password, "old");
  auto db = modDatabase::OpenPreferencesDatabase();
  EXPECT_EQ(One(*db, "SELECT password FROM SMTPServer"), "");
  db->Close();
  EXPECT_EQ(modSMTPSettings::Load().password, "old");
}

TEST_F(ReportData, WithoutALastingStoreThePasswordStaysInTheColumnAndTheRunKeepsIt) {
  // Takes away the memory store that SetUp installed, so there is no lasting place to move the
  // password to.
  modSecretStore::Install(nullptr);
  App::Debug(true);
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("INSERT INTO SMTPServer (name, username, password, port) VALUES ('h', 'u', 'old', 25)"));
    db->Close();
  }
  EXPECT_EQ(modSMTPSettings::Load().password, "old");
  auto db = modDatabase::OpenPreferencesDatabase();
  EXPECT_EQ(One(*db, "SELECT password FROM SMTPServer"), "old");  // not lost
  db->Close();

  modSMTPSettings::ReportingSettings s = modSMTPSettings::Load();
  s.password = "new-one";
  modSMTPSettings::Save(s);
  EXPECT_EQ(modSMTPSettings::Load().password, "new-one");  // memory, for this run
  const std::string log = ReadLog(m_env);
  EXPECT_NE(log.find("kept for this session only"), std::string::npos) << log;
  // The log may say that a password is kept for the session, but must not show the password
  // itself.
  EXPECT_EQ(log.find("new-one"), std::string::npos) << log;
}

TEST(AbuseComplaint, RowsRecipientsAndBody) {
  TestEnv env;
  clsAbuseQueueItem item;
  item.m_strReportedDomain = "spam.test";
  // The entries cover the cases of the rows below: a usable address gets "+", the arin.net one
  // "-", and text without an address gets no row. The third repeats the first behind a display
  // name; it keeps its own row but adds no second recipient.
  item.m_strAbuseList = {"abuse@spam.test", "hostmaster@arin.net", "Abuse Desk <abuse@spam.test>",
                         "no address here"};
  clsAbuseQueueItem site1, site2;
  site1.m_strReportedURL = "http://one.test/x";
  site1.m_strAbuseList = {"abuse@one.test"};
  site2.m_strReportedURL = "http://two.test/";
  site2.m_strAbuseList = {"abuse@spam.test"};
  item.m_cSpamvertizedURLs = {site1, site2};
  item.m_strRawMessage = "Subject: hi\r\n\r\nbody\r\n";

  const auto c = modAbuseComplaint::ComposeAbuseComplaint(item, "Stop it.");
  EXPECT_EQ(c.rows, (std::vector<std::string>{"+abuse@spam.test", "-hostmaster@arin.net",
                                              "+Abuse Desk <abuse@spam.test>", "+*abuse@one.test",
                                              "+*abuse@spam.test"}));
  EXPECT_EQ(c.recipients, "abuse@spam.test,abuse@one.test");
  EXPECT_EQ(c.body,
            "Stop it.\r\n\r\n"
            "Abuse source : spam.test\r\n"
            "Abuse reports: abuse@spam.test\r\n"
            "Abused URL   : http://one.test/x\r\n"
            "Abused URL   : http://two.test/\r\n"
            "Abuse reports: abuse@one.test,abuse@spam.test\r\n"
            "\r\n\r\n"
            "Subject: hi\r\n\r\nbody\r\n");

  // An empty item still gives the whole frame: both "Abuse reports" lines stand with nothing after
  // them, and only the "Abused URL" lines, one for each site, are absent.
  const auto none = modAbuseComplaint::ComposeAbuseComplaint(clsAbuseQueueItem{}, "");
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.recipients, "");
  EXPECT_EQ(none.body, "\r\n\r\nAbuse source : \r\nAbuse reports: \r\nAbuse reports: \r\n\r\n\r\n");
}

}  // namespace
