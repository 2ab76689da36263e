// The data side of the account and list panes: the Accounts table, the four list tables,
// the list files and the vCard address book, against real files in a private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/App.h"
#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modVCard.h"
#include "support/FileText.h"
#include "support/ListMakes.h"
#include "support/TestEnv.h"

namespace {
namespace fs = std::filesystem;
using modAccounts::AccountCells;
using modFilterLists::List;
using modFilterLists::Row;

using testfiles::Slurp;
using testfiles::Spit;

// Makes the cells of an account not yet stored, in the order of the modAccounts column indexes.
// The key "-1" marks it as new, the spaces around the address show whether it is trimmed, and the
// apostrophes show whether texts are stored unharmed.
AccountCells Account(std::string description, std::string port) {
  return {"-1", std::move(description), "0", "0", " me@example.org ", "localhost", std::move(port),
          "pop.example.org", "110", "Ann O'Neil, Bob's", "a@example.org"};
}

class ListsData : public ::testing::Test {
 protected:
  // A save of a list has the ratings' lists made on a worker and their sets apart: the test ends
  // with them, so that no make outlives the test's data folder or runs on while the program ends.
  // What the make apart keeps no test here reads: it is ended, not waited for.
  void TearDown() override { EXPECT_TRUE(testsupport::EndListMakes()) << "a make never ended"; }
  // Destroyed only after TearDown has run, so the data folder still stands while the makes are
  // being ended.
  TestEnv m_env;
};

TEST_F(ListsData, AccountsInsertUpdateDeleteKeepTextsAndNumberIdsInOrder) {
  EXPECT_TRUE(modAccounts::LoadAccounts().empty());
  auto first = modAccounts::InsertAccount(Account("Bob's mail", "2020"));
  auto second = modAccounts::InsertAccount(Account("o'neil.*", "2021"));
  ASSERT_TRUE(first && second);
  // The id comes from the table, not from the "-1" in the cells: an empty table gives 1.
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);

  auto rows = modAccounts::LoadAccounts();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][modAccounts::kKey], "1");
  EXPECT_EQ(rows[0][modAccounts::kDescription], "Bob's mail");
  EXPECT_EQ(rows[0][modAccounts::kEmailAddress], "me@example.org");  // trimmed when stored
  EXPECT_EQ(rows[0][modAccounts::kProperNames], "Ann O'Neil, Bob's");
  EXPECT_EQ(rows[1][modAccounts::kDescription], "o'neil.*");

  // The key in the loaded cells picks the row to update, so a change starts from a loaded row.
  AccountCells changed = rows[1];
  changed[modAccounts::kLocalPort] = "abc";  // no leading number: 0
  changed[modAccounts::kEnabled] = "1";
  // Pasted into the statement, this text would close its quote and widen the condition to every
  // row. The first account's description is therefore checked as well.
  changed[modAccounts::kDescription] = "x' OR '1'='1";
  EXPECT_TRUE(modAccounts::UpdateAccount(changed));
  rows = modAccounts::LoadAccounts();
  EXPECT_EQ(rows[1][modAccounts::kLocalPort], "0");
  EXPECT_EQ(rows[1][modAccounts::kEnabled], "1");
  EXPECT_EQ(rows[1][modAccounts::kDescription], "x' OR '1'='1");
  EXPECT_EQ(rows[0][modAccounts::kDescription], "Bob's mail");

  // A key that is no integer writes nothing and deletes nothing.
  changed[modAccounts::kKey] = "1 OR 1=1";
  // The key is read more strictly than the port above. Account 1 exists, so taking just the
  // leading 1 would change or delete it.
  EXPECT_FALSE(modAccounts::UpdateAccount(changed));
  EXPECT_FALSE(modAccounts::DeleteAccount("1 OR 1=1"));
  EXPECT_EQ(modAccounts::LoadAccounts().size(), 2u);

  EXPECT_TRUE(modAccounts::DeleteAccount("1"));
  rows = modAccounts::LoadAccounts();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][modAccounts::kKey], "2");
  // Gaps are not filled: the next id follows the largest.
  EXPECT_EQ(modAccounts::InsertAccount(Account("third", "2030")).value_or(0), 3);
}

TEST_F(ListsData, ProposedPortFollowsTheLargestSavedPort) {
  EXPECT_EQ(modAccounts::FirstProposedLocalPort(), 2020);  // empty table
  struct Case {
    std::vector<std::string> ports;
    int32_t proposed;
  };
  // The proposal is one past the largest saved port, but never below 2020: 110 would give 111 and
  // so gives 2020, while 2020 and 2035 give 2036.
  const std::vector<Case> cases = {{{"110"}, 2020}, {{"2020"}, 2021}, {{"2020", "2035"}, 2036}};
  for (const Case& c : cases) {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("DELETE FROM Accounts"));
    db->Close();
    for (const std::string& port : c.ports) ASSERT_TRUE(modAccounts::InsertAccount(Account("a", port)));
    EXPECT_EQ(modAccounts::FirstProposedLocalPort(), c.proposed) << c.ports.back();
  }
}

TEST_F(ListsData, ProposedPortOfAnUnreadableTableIsTheFirstPort) {
  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Execute("DROP TABLE Accounts"));
  db->Close();
  EXPECT_EQ(modAccounts::FirstProposedLocalPort(), 2020);
  // No value comes back instead of an id, so a caller can tell that the account was not stored.
  EXPECT_FALSE(modAccounts::InsertAccount(Account("lost", "2020")).has_value());
}

TEST_F(ListsData, ListSaveStoresEachRowOnceAndRebuildsFriends) {
  std::vector<Row> rows = {{"-1", "Bob's@example.org"}, {"-1", "  Mixed@Example.org "}};
  // The save writes each new id back into rows. Without that the second save below would insert
  // both again, and the table would hold four rows instead of two.
  ASSERT_TRUE(modFilterLists::Save(List::Friends, {}, rows));
  EXPECT_NE(rows[0].key, "-1");
  EXPECT_NE(rows[1].key, "-1");
  // No App::LoadFriends is called here: the save of this list has already brought the friends up
  // to date.
  EXPECT_TRUE(App::IsFriend("Bob's@example.org"));

  // A second save with the same rows updates and inserts nothing again.
  rows[0].text = "bob@example.org";
  ASSERT_TRUE(modFilterLists::Save(List::Friends, {}, rows));
  auto loaded = modFilterLists::Load(List::Friends);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].text, "bob@example.org");
  // List texts keep their spaces and their case, unlike an account's address, which is trimmed
  // when stored.
  EXPECT_EQ((*loaded)[1].text, "  Mixed@Example.org ");
  EXPECT_TRUE(App::IsFriend("bob@example.org"));
  EXPECT_FALSE(App::IsFriend("Bob's@example.org"));

  // Deletes: -1 skipped, an unknown key deletes nothing.
  const int32_t key = static_cast<int32_t>(std::stoi(rows[0].key));
  std::vector<Row> rest = {rows[1]};
  // Keys to delete that match no row are no failure: with -1 and 999 beside the real key, the save
  // still succeeds.
  ASSERT_TRUE(modFilterLists::Save(List::Friends, {-1, key, 999}, rest));
  loaded = modFilterLists::Load(List::Friends);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE(App::IsFriend("bob@example.org"));
}

TEST_F(ListsData, ExpressionsWithQuotesRoundTripInEveryList) {
  for (List list : {List::Whitelist, List::Blacklist, List::Ignorelist}) {
    std::vector<Row> rows = {{"-1", "Bob's"}, {"-1", "o'neil.*"}};
    ASSERT_TRUE(modFilterLists::Save(list, {}, rows));
    // As part of a statement this text would end it and drop another table. The load of Friends
    // after the loop shows that it was only ever stored as text.
    rows[1].text = "o'neil.*'; DROP TABLE Friends; --";
    rows.push_back({"12 OR 1=1", "skipped"});  // a key that is no integer skips its row
    modFilterLists::Save(list, {}, rows);
    auto loaded = modFilterLists::Load(list);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].text, "Bob's");
    EXPECT_EQ((*loaded)[1].text, "o'neil.*'; DROP TABLE Friends; --");
  }
  EXPECT_TRUE(modFilterLists::Load(List::Friends).has_value());
}

TEST_F(ListsData, FailedInsertKeepsTheNewKey) {
  auto db = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(db->Execute("DROP TABLE IgnorelistExpressions"));
  db->Close();
  std::vector<Row> rows = {{"-1", "abc"}};
  EXPECT_FALSE(modFilterLists::Save(List::Ignorelist, {}, rows));
  // The key stays "-1", so a later save would insert the row; a changed key would make it look
  // stored already.
  EXPECT_EQ(rows[0].key, "-1");
  // No value means that the table could not be read, which a caller must be able to tell from an
  // empty list.
  EXPECT_FALSE(modFilterLists::Load(List::Ignorelist).has_value());
}

TEST_F(ListsData, ListFilesWriteAndReadEntryForEntry) {
  const fs::path file = m_env.Root() / "list.txt";
  ASSERT_TRUE(modFilterLists::WriteListFile(file, {" a@b.c ", "x", ""}, true));
  EXPECT_EQ(Slurp(file), "a@b.c\nx\n\n");
  ASSERT_TRUE(modFilterLists::WriteListFile(file, {"o'neil.* ", " Bob's"}, false));
  EXPECT_EQ(Slurp(file), "o'neil.* \n Bob's\n");
  EXPECT_EQ(*modFilterLists::ReadListFile(file), (std::vector<std::string>{"o'neil.* ", " Bob's"}));
  ASSERT_TRUE(modFilterLists::WriteListFile(file, {}, false));
  EXPECT_EQ(Slurp(file), "");
  // An empty file is a list without entries, not a failed read.
  EXPECT_TRUE(modFilterLists::ReadListFile(file)->empty());

  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // Duplicates and spaces are kept, a carriage return before the line end is dropped, and a last
  // line without an end still counts. A lone line end is one empty entry, where an empty file has
  // none.
  const std::vector<Case> cases = {{"abc\nABC\nabc\n", {"abc", "ABC", "abc"}},
                                   {"last without end", {"last without end"}},
                                   {"crlf\r\n\r\n two \r\n", {"crlf", "", " two "}},
                                   {"\n", {""}}};
  for (const Case& c : cases) {
    Spit(file, c.content);
    EXPECT_EQ(*modFilterLists::ReadListFile(file), c.lines) << c.content;
  }
  EXPECT_FALSE(modFilterLists::ReadListFile(m_env.Root() / "missing.txt").has_value());
  EXPECT_FALSE(modFilterLists::ReadListFile(m_env.Root()).has_value());
  // What is no plain file, or is larger than a list file can be, is never read whole.
  EXPECT_FALSE(modFilterLists::ReadListFile("/dev/zero").has_value());
  const auto fifo = m_env.Root() / "pipe";
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here,
  // so a reader that did not refuse it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(modFilterLists::ReadListFile(fifo).has_value());
  // The limit itself is still allowed: exactly that many bytes read as one entry, and one byte
  // more is refused.
  Spit(file, std::string(modFilterLists::kMaxListFileBytes, 'a'));
  EXPECT_EQ(modFilterLists::ReadListFile(file)->size(), 1u);
  Spit(file, std::string(modFilterLists::kMaxListFileBytes + 1, 'a'));
  EXPECT_FALSE(modFilterLists::ReadListFile(file).has_value());
  // Missing folders are not made for the file; the write reports failure.
  EXPECT_FALSE(modFilterLists::WriteListFile(m_env.Root() / "no" / "such" / "folder.txt", {"a"}, false));
}

TEST(VCard, CardsAndAddressesInOrderFoldedAndEscaped) {
  const std::string text =
      "\xEF\xBB\xBF"
      "BEGIN:VCARD\r\n"
      "VERSION:4.0\r\n"
      "FN:Ann\r\n"
      "EMAIL;TYPE=work:ann@work.example\r\n"
      "item1.EMAIL;TYPE=\"home:x\";PREF=1:ann@ho\r\n"
      " me.example\r\n"
      "email:Ann\\, Smith\\;\\\\ <ann@\r\n"
      "\tthird.example>\r\n"
      "NOTE:EMAIL:not an address\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\n"
      "VERSION:3.0\n"
      "FN:Nobody\n"
      "END:VCARD\n"
      "BEGIN:VCARD\n"
      "VERSION:2.1\n"
      "EMAIL;INTERNET: Bob@Example.org \n"
      "AGENT:BEGIN:VCARD\n"
      "END:VCARD\n";
  auto cards = modVCard::ParseVCards(text);
  // The BEGIN:VCARD in the AGENT value opens no card of its own, so the count stays at three.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].emails,
            (std::vector<std::string>{"ann@work.example", "ann@home.example", "Ann, Smith;\\ <ann@third.example>"}));
  // A card without an address is still returned, with an empty list.
  EXPECT_TRUE(cards[1].emails.empty());
  EXPECT_EQ(cards[2].emails, (std::vector<std::string>{" Bob@Example.org "}));
}

TEST_F(ListsData, AddressBookIsAFileOrAFolderOfFiles) {
  EXPECT_EQ(modVCard::AddressBookLocation(), m_env.Root() / "data" / "Brisko" / "contacts");
  std::string error;
  EXPECT_FALSE(modVCard::ReadAddressBook(modVCard::AddressBookLocation(), &error).has_value());
  EXPECT_NE(error.find("contacts"), std::string::npos);

  const fs::path folder = m_env.Root() / "book";
  // Written first but expected second: the cards follow the order of the paths, not of the
  // writing. Subfolders are searched too, and notes.txt is passed over although it holds a card.
  Spit(folder / "b" / "2.vcf", "BEGIN:VCARD\nEMAIL:two@example.org\nEND:VCARD\n");
  Spit(folder / "a.vcf", "BEGIN:VCARD\nEMAIL:one@example.org\nEND:VCARD\n");
  Spit(folder / "notes.txt", "BEGIN:VCARD\nEMAIL:no@example.org\nEND:VCARD\n");
  setenv("BRISKO_ADDRESS_BOOK", folder.c_str(), 1);
  EXPECT_EQ(modVCard::AddressBookLocation(), folder);
  auto cards = modVCard::ReadAddressBook(folder, &error);
  // Unset before the first ASSERT that could leave the test early, so that the variable cannot
  // reach a later test.
  unsetenv("BRISKO_ADDRESS_BOOK");
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_EQ((*cards)[0].emails[0], "one@example.org");
  EXPECT_EQ((*cards)[1].emails[0], "two@example.org");

  auto single = modVCard::ReadAddressBook(folder / "a.vcf", &error);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);

  if (geteuid() != 0) {  // root reads every file
    chmod((folder / "a.vcf").c_str(), 0);
    // One file that cannot be read fails the whole folder, even though b/2.vcf is still readable:
    // a caller never gets part of the book as if it were all.
    EXPECT_FALSE(modVCard::ReadAddressBook(folder, &error).has_value());
  }
}

}  // namespace
