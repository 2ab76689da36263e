// The outcomes kept beside brisko.data, through what the senders call: an outcome that matches
// no message is set aside, and stays until the file with its message is met or the user lets it
// go; no more than kAside are set aside, the oldest giving way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modDatabase.h"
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

}  // namespace
