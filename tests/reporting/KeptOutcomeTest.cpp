// The outcomes kept beside brisko.data, through what the senders call: an outcome that matches
// no message is set aside, and stays until the file with its message is met or the user lets it
// go; no more than kAside are set aside, the oldest giving way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "reporting/modKeptOutcome.h"
#include "support/ClaimElsewhere.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using modKeptOutcome::Applied;
using modKeptOutcome::Kept;
using modKeptOutcome::Sender;

class KeptOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
    modDatabase::WriteFailure failure;
    ASSERT_TRUE(modKeptOutcome::Prepare(m_dataFile, failure)) << failure.Text();
  }
  // An acceptance of message `number` of the file `identity`, kept in hand.
  void Keep(int64_t number, const std::string& identity, Sender sender = Sender::kForwarding) {
    modDatabase::WriteFailure failure;
    ASSERT_TRUE(modKeptOutcome::Keep(m_dataFile, sender, {number, "key" + std::to_string(number), identity},
                                     modKeptOutcome::Result::kAccepted, failure));
  }
  // Settles what is kept for `sender` in the file `identity`, whose messages are `present`;
  // the numbers applied.
  std::vector<int64_t> Settle(const std::string& identity, const std::vector<int64_t>& present,
                              Sender sender = Sender::kForwarding) {
    std::vector<int64_t> applied;
    modDatabase::WriteFailure failure;
    EXPECT_TRUE(modKeptOutcome::Settle(
        m_dataFile, sender, identity,
        [&](const Kept& kept) {
          const bool there = std::count(present.begin(), present.end(), kept.number) != 0;
          if (!there || !kept.Matches({kept.number, "key" + std::to_string(kept.number), identity}))
            return Applied::kNoMessage;
          applied.push_back(kept.number);
          return Applied::kApplied;
        },
        failure))
        << failure.Text();
    return applied;
  }
  std::vector<int64_t> Aside() const {
    std::vector<int64_t> numbers;
    for (const Kept& kept : modKeptOutcome::Aside(m_dataFile)) numbers.push_back(kept.number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  TestEnv m_env;
  fs::path m_dataFile;
};

// Met by another file, an outcome is set aside and its place freed; the same file without the
// message (an older copy) leaves it aside; the file with it applies it, for its own sender only.
TEST_F(KeptOutcome, AnOutcomeSetAsideIsAppliedOnlyByAFileWithItsMessage) {
  Keep(7, "aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(Settle("bbbbbbbbbbbbbbbb", {7}).empty());
  EXPECT_FALSE(modKeptOutcome::Find(m_dataFile, Sender::kForwarding).has_value());
  EXPECT_EQ(Aside(), std::vector<int64_t>{7});
  EXPECT_TRUE(Settle("aaaaaaaaaaaaaaaa", {}).empty());
  EXPECT_TRUE(Settle("aaaaaaaaaaaaaaaa", {7}, Sender::kComplaints).empty());
  EXPECT_EQ(Aside(), std::vector<int64_t>{7});
  EXPECT_EQ(Settle("aaaaaaaaaaaaaaaa", {7}), std::vector<int64_t>{7});
  EXPECT_TRUE(Aside().empty());
}

// No more than kAside wait aside: the one set aside first gives way. The user lets them all go.
TEST_F(KeptOutcome, WhatIsSetAsideIsBoundedAndLetGoByTheUser) {
  for (int64_t number = 1; number <= modKeptOutcome::kAside + 1; ++number) {
    Keep(number, "aaaaaaaaaaaaaaaa");
    Settle("bbbbbbbbbbbbbbbb", {});
  }
  std::vector<int64_t> expected;
  for (int64_t number = 2; number <= modKeptOutcome::kAside + 1; ++number) expected.push_back(number);
  EXPECT_EQ(Aside(), expected);
  EXPECT_LE(fs::file_size(modKeptOutcome::File(m_dataFile)), 4096u);
  modDatabase::WriteFailure failure;
  EXPECT_EQ(modKeptOutcome::LetGo(m_dataFile, failure), std::optional<int>(modKeptOutcome::kAside));
  EXPECT_TRUE(Aside().empty());
  EXPECT_TRUE(Settle("aaaaaaaaaaaaaaaa", {2, 3}).empty());
}

// A file of an earlier version, made at 256 bytes, grows to take outcomes aside and keeps the
// one it held in hand.
TEST_F(KeptOutcome, AnEarlierSmallerFileGrowsAndKeepsItsOutcome) {
  const fs::path file = modKeptOutcome::File(m_dataFile);
  Keep(3, "aaaaaaaaaaaaaaaa");
  fs::resize_file(file, 256);
  modDatabase::WriteFailure failure;
  ASSERT_TRUE(modKeptOutcome::Prepare(m_dataFile, failure)) << failure.Text();
  EXPECT_GT(fs::file_size(file), 256u);
  ASSERT_TRUE(modKeptOutcome::Find(m_dataFile, Sender::kForwarding).has_value());
  EXPECT_TRUE(Settle("cccccccccccccccc", {3}).empty());
  EXPECT_EQ(Aside(), std::vector<int64_t>{3});
}

// --- what a file sent, recorded by its identity ---------------------------------------------

using modDatabase::ForwardStatus;
constexpr auto kForwarding = modFileRecords::Queue::kForwarding;

int64_t Status(ForwardStatus s) { return modDatabase::Stored(s); }

// A message as the mail of `user` holds it: what a list sent, with the line his server added.
std::string Mail(const std::string& key, const std::string& user = "me") {
  return "Delivered-To: " + user + "@home.test\r\nFrom: list@lists.test\r\nMessage-ID: <" + key + ">\r\nSubject: " +
         key + "\r\n\r\nbody\r\n";
}

struct Row {
  std::string key;
  ForwardStatus status = ForwardStatus::kWaiting;
  std::string user = "me";
};

// brisko.data as the version before identities made it (its schema then), holding `rows` in
// ForwardQueue, numbered from 1.
void PreviousVersionFile(const fs::path& file, const std::vector<Row>& rows) {
  fs::remove(file);
  platform::Database db(file);
  ASSERT_TRUE(db.CreateDatabaseFile());
  for (const char* sql :
       {"CREATE TABLE BadWords (wordnumber integer, word text, weight integer, PRIMARY KEY(wordnumber))",
        "CREATE TABLE GoodWords (wordnumber integer, word text, weight integer, PRIMARY KEY(wordnumber))",
        "CREATE TABLE TotalMessages (total integer, spam integer, ham integer)",
        "CREATE TABLE TrainingMessages (messagenumber integer, status integer, messagesubject text, messagefrom text, "
        "messageguid text, messagecontent text, PRIMARY KEY(messagenumber))",
        "CREATE TABLE ReportingMessages (messagenumber integer, status integer, messagesubject text, messagefrom text, "
        "messageguid text, messagecontent text, excludedcountry integer, PRIMARY KEY(messagenumber))",
        "CREATE TABLE ReportedTo (messagenumber integer, abuseaddress text)",
        "CREATE TABLE RatingThreshold (threshold integer)", "INSERT INTO RatingThreshold VALUES (90)",
        "CREATE TABLE ForwardQueue (messagenumber integer, messagestatus integer, messagesubject text, "
        "messageguid text, messagecontent text, attempts integer, nextattempt integer, firstattempt integer, "
        "tries integer, PRIMARY KEY(messagenumber))"})
    ASSERT_TRUE(db.Execute(sql)) << sql;
  for (const Row& row : rows)
    ASSERT_TRUE(db.Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) "
                           "VALUES (?, 's', ?, ?)",
                           {modDatabase::Stored(row.status), row.key, Mail(row.key, row.user)}));
}

std::vector<Row> Waiting(const std::vector<std::string>& keys, const std::string& user = "me") {
  std::vector<Row> rows;
  for (const std::string& key : keys) rows.push_back({key, ForwardStatus::kWaiting, user});
  return rows;
}

std::string Identity() {
  auto db = modDatabase::OpenBriskoDatabase();
  return modDatabase::DataFileIdentity(*db);
}

std::map<std::string, int64_t> Statuses() {
  std::map<std::string, int64_t> statuses;
  modDatabase::OpenBriskoDatabase()->ForEach("SELECT messageguid, messagestatus FROM ForwardQueue", {},
                                             [&](const std::vector<platform::DbValue>& row) {
                                               statuses[row.at(0).StringValue()] = row.at(1).IntegerValue();
                                             });
  return statuses;
}

// The file in place taken, as at a start or a take: its tables brought up to date, then settled
// with the records.
void Take() {
  modDatabase::ApplyNecessaryUpdates();
  modDatabase::WriteFailure failure;
  ASSERT_TRUE(modDatabase::SettleSends(failure)) << failure.Text();
}

// `file` put in place of brisko.data, and taken.
void Restore(const fs::path& file) {
  const fs::path dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
  fs::remove(dataFile);
  fs::copy_file(file, dataFile);
  Take();
}

// Per copy of a file: a backup put in place of the file, made before its messages went, is told
// what the file sent (whichever process sent it, as the record is the user's, not a process's),
// also when the backup was made by the version before identities, and also when the sends were
// made by that version, which recorded them only in the file itself: it is given the file's
// identity, known by the file's rows as the file made them. Another file of that version gets
// one of its own and keeps its queue, also another user's that holds the same mail (one
// Message-ID, one text from a list) at its own rows or as his server delivered it.
TEST_F(KeptOutcome, ACopyOfAFileIsToldWhatAnyCopySentAnOlderOneIsGivenItsIdentityByItsOwnRows) {
  const std::vector<std::string> keys = {"k1", "k2", "k3", "k4"};
  const std::vector<Row> sentByTheVersionBefore = {
      {"k1", ForwardStatus::kForwarded}, {"k2", ForwardStatus::kForwarded}, {"k3", ForwardStatus::kUnanswered}, {"k4"}};
  std::vector<Row> atItsOwnRows = Waiting({"own1", "own2"});
  for (const Row& row : Waiting(keys)) atItsOwnRows.push_back(row);
  struct Case {
    const char* what;
    bool previousVersion;     // the file in place, and the backup
    bool sentByThatVersion;   // before the upgrade, marked in the file only
    std::vector<Row> backup;  // of the version before; none: a copy of the file in place
    bool sameFile;
  };
  const Case cases[] = {
      {"a backup with the identity", false, false, {}, true},
      {"a backup of the version before", true, false, Waiting(keys), true},
      {"a backup of the version before, the sends made by that version", true, true, Waiting(keys), true},
      {"another file of the version before", true, false, Waiting({"x1", "x2"}), false},
      {"another user's file of the version before with the same mail at its own rows", true, false, atItsOwnRows,
       false},
      {"another user's file of the version before with the same mail as his server delivered it", true, false,
       Waiting(keys, "you"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEnv env;
    const fs::path dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
    if (c.previousVersion) PreviousVersionFile(dataFile, c.sentByThatVersion ? sentByTheVersionBefore : Waiting(keys));
    Take();
    const std::string identity = Identity();
    ASSERT_FALSE(identity.empty());
    if (!c.previousVersion) {
      for (const std::string& key : keys)
        ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute(
            "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', ?, ?)",
            {key, Mail(key)}));
    }
    const fs::path backup = env.Root() / "backup.data";
    if (c.previousVersion) {
      PreviousVersionFile(backup, c.backup);
    } else {
      fs::copy_file(dataFile, backup);
    }
    if (!c.sentByThatVersion) {
      // Sent from the file since the backup, as a turn sends: two accepted, one whose end went
      // unanswered.
      modDatabase::WriteFailure failure;
      ASSERT_TRUE(modKeptOutcome::Prepare(dataFile, failure)) << failure.Text();
      for (const auto& [number, key, result] :
           {std::tuple{1, "k1", modKeptOutcome::Result::kAccepted}, std::tuple{2, "k2", modKeptOutcome::Result::kAccepted},
            std::tuple{3, "k3", modKeptOutcome::Result::kUnanswered}}) {
        ASSERT_EQ(modFileRecords::ClaimSend(identity, kForwarding, key,
                                            modFileRecords::RowKey(kForwarding, number, Mail(key)), failure),
                  modFileRecords::Claim::kYours);
        modKeptOutcome::Keep(dataFile, Sender::kForwarding, {number, key, identity}, result, failure);
      }
    }
    Restore(backup);
    if (c.sameFile) {
      EXPECT_EQ(Identity(), identity);
      EXPECT_EQ(Statuses(), (std::map<std::string, int64_t>{{"k1", Status(ForwardStatus::kForwarded)},
                                                             {"k2", Status(ForwardStatus::kForwarded)},
                                                             {"k3", Status(ForwardStatus::kUnanswered)},
                                                             {"k4", Status(ForwardStatus::kWaiting)}}));
    } else {
      EXPECT_NE(Identity(), identity);
      EXPECT_FALSE(Identity().empty());
      for (const auto& [key, status] : Statuses()) EXPECT_EQ(status, Status(ForwardStatus::kWaiting)) << key;
    }
  }
}

// A backup of the version before identities restored while another process sends one of its
// messages (claimed, no answer yet) and nothing of the file was recorded sent: the send under way
// is the file's too, so the backup takes the file's identity and its copy of that message is not
// sent meanwhile.
TEST_F(KeptOutcome, AnOlderCopyTakesTheIdentityOfTheFileWhoseSendIsUnderWay) {
  const fs::path dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
  PreviousVersionFile(dataFile, Waiting({"k1", "k2"}));
  Take();
  const std::string identity = Identity();
  ClaimElsewhere other(identity, kForwarding, "k2", modFileRecords::RowKey(kForwarding, 2, Mail("k2")));
  ASSERT_TRUE(other.Claimed());
  const fs::path backup = m_env.Root() / "backup.data";
  PreviousVersionFile(backup, Waiting({"k1", "k2"}));
  Restore(backup);
  EXPECT_EQ(Identity(), identity);
  modDatabase::WriteFailure failure;
  EXPECT_EQ(modFileRecords::ClaimSend(Identity(), kForwarding, "k2", modFileRecords::RowKey(kForwarding, 2, Mail("k2")),
                                      failure),
            modFileRecords::Claim::kOtherCopy);
}

// Per message of a file: while another process that runs sends it, no other process may; once
// that process ended without an answer, the send is free again; once one was accepted, every
// process is told so.
TEST_F(KeptOutcome, AMessageOfAFileIsSentByOneProcessAtATime) {
  const std::string file = "0123456789abcdef";
  using modFileRecords::Claim;
  modDatabase::WriteFailure failure;
  {
    ClaimElsewhere other(file, kForwarding, "m1");
    ASSERT_TRUE(other.Claimed());
    EXPECT_EQ(modFileRecords::ClaimSend(file, kForwarding, "m1", "", failure), Claim::kOtherCopy);
    EXPECT_EQ(modFileRecords::ClaimSend(file, modFileRecords::Queue::kReporting, "m1", "", failure), Claim::kYours);
  }
  EXPECT_EQ(modFileRecords::ClaimSend(file, kForwarding, "m1", "", failure), Claim::kYours);
  ASSERT_TRUE(modFileRecords::RecordSend(file, kForwarding, "m1", true, failure));
  EXPECT_EQ(modFileRecords::ClaimSend(file, kForwarding, "m1", "", failure), Claim::kSent);
  modFileRecords::ReleaseSend(file, modFileRecords::Queue::kReporting, "m1");
  EXPECT_EQ(modFileRecords::ClaimSend("fedcba9876543210", kForwarding, "m1", "", failure), Claim::kYours);
}

// The records an earlier version kept in the user's state folder are read into those beside the
// data folder when these are made: nothing it recorded goes again.
TEST_F(KeptOutcome, TheRecordsOfAnEarlierVersionAreKept) {
  const fs::path earlier = platform::StateFolder() / "brisko.records";
  fs::create_directories(earlier.parent_path());
  {
    platform::Database db(earlier);
    ASSERT_TRUE(db.CreateDatabaseFile());
    ASSERT_TRUE(db.Execute("CREATE TABLE Sends (identity text, queue integer, messageguid text, state integer, owner "
                           "text, since integer, PRIMARY KEY(identity, queue, messageguid))"));
    ASSERT_TRUE(db.Execute("INSERT INTO Sends VALUES ('0123456789abcdef', 0, 'm1', 1, 'x', 0)"));
  }
  ASSERT_FALSE(fs::exists(modFileRecords::File()));
  modDatabase::WriteFailure failure;
  EXPECT_EQ(modFileRecords::ClaimSend("0123456789abcdef", kForwarding, "m1", "", failure),
            modFileRecords::Claim::kSent);
  EXPECT_EQ(modFileRecords::File().parent_path(), m_env.Root() / "config" / "Brisko.records");
}

}  // namespace
