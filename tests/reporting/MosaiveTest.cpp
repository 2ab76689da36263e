// The message-store hand-over on store files made with the sqlite3 command.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/App.h"
#include "core/modDatabase.h"
#include "platform/Database.h"
#include "rating/modRatingLines.h"
#include "support/Pop3Peers.h"
#include "relay/clsServerSocket.h"
#include "reporting/modMosaiveInterface.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/Dovecot.h"
#include "support/TestEnv.h"

namespace {

// Each test runs in a TestEnv of its own. The store is built by the sqlite3 command, not by the
// code under test, and read back through platform::Database, so the tests check what really
// reached the file.
class MosaiveTest : public ::testing::Test {
 protected:
  void SetUp() override { App::Debug(true); }
  // Debug is set through a static call, so it is switched off again here to keep it from carrying
  // over into the next test in the process.
  void TearDown() override { App::Debug(false); }

  std::filesystem::path Folder() const { return env.Root() / "config" / "Mosaive"; }
  std::filesystem::path File() const { return Folder() / "mosaive.data"; }
  // A store file made by the sqlite3 command from `sql` after the three tables.
  void MakeStore(const std::string& sql) {
    // sqlite3 creates a missing database file but not a missing folder, so the folder has to exist
    // first.
    std::filesystem::create_directories(Folder());
    // The SQL goes through a file and a redirect, so quotes and backslashes in it need no shell
    // escaping. The tables are created plainly, so a store can be made once per test.
    smtptest::WriteFile(env.Root() / "store.sql",
                        "CREATE TABLE MessageStoreMembers (storeid integer, emailaddress text);\n"
                        "CREATE TABLE MessageStoreExpressions (expression text, storeid integer);\n"
                        "CREATE TABLE Messages (messageid integer, storeid integer, messagestatus integer, "
                        "messagedate text, messageUIDL text, messagefrom text, messagesubject text, "
                        "messagecontent blob, messagenotes text);\n" +
                            sql);
    ASSERT_EQ(std::system(("sqlite3 " + File().string() + " < " + (env.Root() / "store.sql").string()).c_str()), 0);
  }
  std::vector<std::vector<std::string>> Rows() const {
    platform::Database db(File());
    db.Connect();
    std::vector<std::vector<std::string>> rows;
    // The tests address columns by their place in this list: 0 is messageid, 1 storeid, 6
    // messagecontent, 8 messagedate. Ordering by messageid puts rows that were there before ahead
    // of those added.
    db.ForEach("SELECT messageid, storeid, messagestatus, messageUIDL, messagefrom, messagesubject, messagecontent, "
               "messagenotes, messagedate FROM Messages ORDER BY messageid",
               {}, [&](const std::vector<platform::DbValue>& row) {
                 std::vector<std::string> r;
                 for (const auto& v : row) r.push_back(v.StringValue());
                 rows.push_back(r);
               });
    return rows;
  }
  std::string Log() const { return smtptest::ReadFile(env.LogFile()); }

  TestEnv env;
};

const std::string kMessage =
    "From: \"Pal\" <Pal.Friend@Example.ORG>\r\nTo: me@example.net\r\nSubject: Quarterly figures\r\n"
    "Message-ID: <q1@example.org>\r\n\r\nThe figures for the PROJECT-X team.\r\n";

TEST_F(MosaiveTest, MemberAndExpressionStoresEachGetTheMessageOnce) {
  // Store 3 claims the message by member, 7 by expression and 5 by both, yet 5 gets it once.
  // Stores 9 and 8 match nothing, and the broken expression of store 4 neither matches nor stops
  // the others. The old row 41 shows where numbering goes on.
  MakeStore(
      "INSERT INTO MessageStoreMembers VALUES (3, 'pal.friend@example.org'), (5, 'pal.friend@example.org'),"
      " (9, 'other@example.org');\n"
      "INSERT INTO MessageStoreExpressions VALUES ('project-x\\s+team', 7), ('never here', 8),"
      " ('figures', 5), ('(unclosed', 4);\n"
      "INSERT INTO Messages (messageid, storeid, messageUIDL) VALUES (41, 1, 'old');\n");
  ASSERT_TRUE(modMosaiveInterface::ProcessAndSaveEmailMessage(kMessage));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  const char* stores[] = {"3", "5", "7"};
  for (size_t i = 0; i < 3; ++i) {
    // Row 0 is the old message 41, so the new ones start at index 1 and are numbered 42, 43 and
    // 44.
    const auto& r = rows[i + 1];
    EXPECT_EQ(r[0], std::to_string(42 + i));
    EXPECT_EQ(r[1], stores[i]);
    EXPECT_EQ(r[2], "1");
    EXPECT_EQ(r[3], "<q1@example.org>");
    EXPECT_EQ(r[4], "\"Pal\" <Pal.Friend@Example.ORG>");
    EXPECT_EQ(r[5], "Quarterly figures");
    EXPECT_EQ(r[6], kMessage);
    EXPECT_EQ(r[7], "");
    EXPECT_EQ(r[8].size(), 19u) << r[8];  // YYYY-MM-DD HH:MM:SS
  }
  EXPECT_NE(Log().find("Saved 'Quarterly figures' to Mosaive"), std::string::npos);

  // Fetched again: nothing new, the exists line, and false.
  EXPECT_FALSE(modMosaiveInterface::ProcessAndSaveEmailMessage(kMessage));
  // Still the old row and the three added by the first call.
  EXPECT_EQ(Rows().size(), 4u);
  EXPECT_NE(Log().find("Message [Quarterly figures] exists!"), std::string::npos);
}

TEST_F(MosaiveTest, NoStoreFileNoClaimOrAQuoteInTheAddress) {
  // No file: the folder is made, the file is not.
  EXPECT_FALSE(modMosaiveInterface::ProcessAndSaveEmailMessage(kMessage));
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_NE(Log().find("Email [Quarterly figures] does not contain a match in any Message Store."),
            std::string::npos);

  // The doubled quote is SQL for a single one, so the member is x'--@example.org. Pasted into a
  // statement as text, that address would end the literal and turn the rest into a comment. The
  // sender of kMessage is no member here, so the first call stores nothing.
  MakeStore("INSERT INTO MessageStoreMembers VALUES (1, 'x''--@example.org');\n");
  EXPECT_FALSE(modMosaiveInterface::ProcessAndSaveEmailMessage(kMessage));
  // A quote in the sender is a value like any other.
  EXPECT_TRUE(modMosaiveInterface::ProcessAndSaveEmailMessage(
      "From: <x'--@example.org>\r\nSubject: q\r\nMessage-ID: <q2@x>\r\n\r\nbody\r\n"));
  ASSERT_EQ(Rows().size(), 1u);
  // The table was empty, so numbering starts at 1.
  EXPECT_EQ(Rows()[0][0], "1");
  EXPECT_EQ(Rows()[0][1], "1");
}

// Through the POP3 relay: a ham from a member is stored once, without the server's doubled
// dots; fetched again, it is not stored twice.
TEST_F(MosaiveTest, HamsFetchedThroughThePop3RelayAreStoredOnce) {
  pop3test::KeepDnsOnLoopback();
  MakeStore("INSERT INTO MessageStoreMembers VALUES (2, 'pal@example.org');\n");
  // The sender is put on the friends list and the list loaded before the fetch, as the test needs
  // the message rated HAM.
  ASSERT_TRUE(rows::AddToList(modFilterLists::List::Friends, {"pal@example.org"}));
  App::LoadFriends();
  modRatingLines::InstallMessageStoreHandOver(modMosaiveInterface::ProcessAndSaveEmailMessage);
  // POP3 doubles a dot that starts a line, as a lone dot ends the reply: these lines travel as
  // ".." and "..leading dot" and must be stored with the single dots.
  const std::string message =
      "From: Pal <pal@example.org>\r\nTo: me@example.net\r\nSubject: notes\r\nMessage-ID: <n1@example.org>\r\n\r\n"
      ".\r\n.leading dot\r\nend\r\n";
  testsupport::Dovecot dovecot;
  dovecot.AddMessage(message);
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto listener = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());
  // The first round stores the message, the second meets it already there; the rating must reach
  // the client both times.
  for (int round = 0; round < 2; ++round) {
    const auto fetch =
        pop3test::FetchThroughRelay(listener->ListeningPort(), dovecot.User(), dovecot.Password(), {1}, true);
    ASSERT_TRUE(fetch.connected);
    ASSERT_NE(fetch.messages[0].find("X-BRISKO-RATING: HAM"), std::string::npos);
  }
  // The hand-over is taken out again so that later tests in this process do not store messages
  // through it.
  modRatingLines::InstallMessageStoreHandOver(nullptr);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "2");
  EXPECT_EQ(rows[0][6], message);  // the relay keeps the message as it is, its last line end included
  EXPECT_NE(Log().find("Message [notes] exists!"), std::string::npos);
}

}  // namespace
