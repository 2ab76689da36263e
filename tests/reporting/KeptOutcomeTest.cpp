// The outcomes kept beside brisko.data, through what the senders call: an outcome that matches
// no message is set aside, and stays until the file with its message is met or the user lets it
// go; no more than kAside are set aside, the oldest giving way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "platform/Database.h"
#include "reporting/modKeptOutcome.h"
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

// brisko.data as the version before identities made it (its schema then), holding `keys` waiting
// to be forwarded.
void PreviousVersionFile(const fs::path& file, const std::vector<std::string>& keys) {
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
  for (const std::string& key : keys)
    ASSERT_TRUE(db.Execute("INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid) VALUES (0, 's', ?)",
                           {key}));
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

// Per copy of a file: a backup put in place of the file, made before its messages went, is told
// what the file sent (whichever process sent it, as the record is the user's, not a process's),
// also when the backup was made by the version before identities: it is given the file's
// identity. Another file of that version, holding none of those messages, gets one of its own
// and keeps its queue.
TEST_F(KeptOutcome, ACopyOfAFileIsToldWhatAnyCopySentAnOlderOneIsGivenItsIdentity) {
  using modDatabase::ForwardStatus;
  const auto status = [](ForwardStatus s) { return static_cast<int64_t>(modDatabase::Stored(s)); };
  struct Case {
    const char* what;
    bool previousVersion;
    std::vector<std::string> backupKeys;
    bool sameFile;
  };
  const Case cases[] = {
      {"a backup with the identity", false, {"k1", "k2", "k3", "k4"}, true},
      {"a backup of the version before", true, {"k1", "k2", "k3", "k4"}, true},
      {"another file of the version before", true, {"x1", "x2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEnv env;
    const fs::path dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
    if (c.previousVersion) PreviousVersionFile(dataFile, {"k1", "k2", "k3", "k4"});
    modDatabase::ApplyNecessaryUpdates();
    const std::string identity = Identity();
    ASSERT_FALSE(identity.empty());
    if (!c.previousVersion) {
      for (const char* key : {"k1", "k2", "k3", "k4"})
        ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute(
            "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid) VALUES (0, 's', ?)", {key}));
    }
    const fs::path backup = env.Root() / "backup.data";
    if (c.previousVersion) {
      PreviousVersionFile(backup, c.backupKeys);
    } else {
      fs::copy_file(dataFile, backup);
    }
    // Sent from the file since the backup: two accepted, one whose end went unanswered.
    modDatabase::WriteFailure failure;
    ASSERT_TRUE(modKeptOutcome::Prepare(dataFile, failure)) << failure.Text();
    for (const auto& [number, key, result] :
         {std::tuple{1, "k1", modKeptOutcome::Result::kAccepted}, std::tuple{2, "k2", modKeptOutcome::Result::kAccepted},
          std::tuple{3, "k3", modKeptOutcome::Result::kUnanswered}})
      modKeptOutcome::Keep(dataFile, Sender::kForwarding, {number, key, identity}, result, failure);
    fs::remove(dataFile);
    fs::copy_file(backup, dataFile);
    modDatabase::ApplyNecessaryUpdates();
    if (c.sameFile) {
      EXPECT_EQ(Identity(), identity);
      EXPECT_EQ(Statuses(), (std::map<std::string, int64_t>{{"k1", status(ForwardStatus::kForwarded)},
                                                             {"k2", status(ForwardStatus::kForwarded)},
                                                             {"k3", status(ForwardStatus::kUnanswered)},
                                                             {"k4", status(ForwardStatus::kWaiting)}}));
    } else {
      EXPECT_NE(Identity(), identity);
      EXPECT_FALSE(Identity().empty());
      EXPECT_EQ(Statuses(), (std::map<std::string, int64_t>{{"x1", status(ForwardStatus::kWaiting)},
                                                             {"x2", status(ForwardStatus::kWaiting)}}));
    }
  }
}

// Per message of a file: while another process that runs sends it, no other process may; once
// that process ended without an answer, the send is free again; once one was accepted, every
// process is told so.
TEST_F(KeptOutcome, AMessageOfAFileIsSentByOneProcessAtATime) {
  const std::string file = "0123456789abcdef";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    modDatabase::WriteFailure failure;
    const bool claimed = modFileRecords::ClaimSend(file, modFileRecords::Queue::kForwarding, "m1", failure) ==
                         modFileRecords::Claim::kYours;
    const char said = claimed ? 'y' : 'n';
    char go = 0;
    if (::write(toParent[1], &said, 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(2);
    ::_exit(0);
  }
  char said = 0;
  ASSERT_EQ(::read(toParent[0], &said, 1), 1);
  ASSERT_EQ(said, 'y');
  modDatabase::WriteFailure failure;
  using modFileRecords::Claim;
  EXPECT_EQ(modFileRecords::ClaimSend(file, modFileRecords::Queue::kForwarding, "m1", failure), Claim::kOtherCopy);
  EXPECT_EQ(modFileRecords::ClaimSend(file, modFileRecords::Queue::kReporting, "m1", failure), Claim::kYours);
  const char go = 'x';
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  EXPECT_EQ(modFileRecords::ClaimSend(file, modFileRecords::Queue::kForwarding, "m1", failure), Claim::kYours);
  ASSERT_TRUE(modFileRecords::RecordSend(file, modFileRecords::Queue::kForwarding, "m1", true, failure));
  EXPECT_EQ(modFileRecords::ClaimSend(file, modFileRecords::Queue::kForwarding, "m1", failure), Claim::kSent);
  modFileRecords::ReleaseSend(file, modFileRecords::Queue::kReporting, "m1");
  EXPECT_EQ(modFileRecords::ClaimSend("fedcba9876543210", modFileRecords::Queue::kForwarding, "m1", failure),
            Claim::kYours);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
