// The records of sends beside the data folder, through their own interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/modFileRecords.h"
#include "platform/Database.h"
#include "support/TestEnv.h"

namespace {

using modFileRecords::Queue;

// The file's change counter (its header's bytes 24-27): it moves with every commit that writes.
uint32_t ChangeCounter() {
  std::ifstream in(modFileRecords::File(), std::ios::binary);
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return in ? (uint32_t{bytes[24]} << 24) | (uint32_t{bytes[25]} << 16) | (uint32_t{bytes[26]} << 8) | bytes[27] : 0;
}

std::string RowKey(int64_t number) { return modFileRecords::RowKey(Queue::kForwarding, number, "message"); }

}  // namespace

// A file's own sends read in again (a backup of the version before taken, whose sends the records
// hold already) leave every record as it stands and write nothing: no page of the records is
// rewritten for a send they know. One recorded without its row's key takes it, and the file is
// then known by that row.
TEST(FileRecords, SendsReadInAgainWriteNothingAndOnlyAMissingRowKeyIsAdded) {
  TestEnv env;
  const std::string identity = "00000000000000aa";
  modDatabase::WriteFailure failure;
  // Claimed and accepted, claimed and under way, and accepted without a row key (a send of a file
  // recorded before row keys were).
  ASSERT_EQ(modFileRecords::ClaimSend(identity, Queue::kForwarding, "<a>", RowKey(1), failure),
            modFileRecords::Claim::kYours);
  ASSERT_TRUE(modFileRecords::RecordSend(identity, Queue::kForwarding, "<a>", true, failure));
  ASSERT_EQ(modFileRecords::ClaimSend(identity, Queue::kForwarding, "<b>", RowKey(2), failure),
            modFileRecords::Claim::kYours);
  ASSERT_TRUE(modFileRecords::RecordSend(identity, Queue::kForwarding, "<c>", true, failure));
  const std::vector<modFileRecords::FileSend> known = {
      {Queue::kForwarding, "<a>", RowKey(1), false},
      {Queue::kForwarding, "<b>", RowKey(2), true},
  };
  ASSERT_TRUE(modFileRecords::TakeFileSends(identity, known, failure)) << failure.Text();
  ASSERT_TRUE(modFileRecords::Known(identity));

  const uint32_t before = ChangeCounter();
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(modFileRecords::TakeFileSends(identity, known, failure)) << failure.Text();
  EXPECT_EQ(ChangeCounter(), before) << "sends the records hold were written again";
  // Neither the state nor the row key of a record that stands changed.
  EXPECT_EQ(modFileRecords::Recorded(identity, Queue::kForwarding, {"<a>", "<b>"}),
            (std::map<std::string, bool>{{"<a>", true}}));
  EXPECT_EQ(modFileRecords::ClaimSend(identity, Queue::kForwarding, "<b>", RowKey(2), failure),
            modFileRecords::Claim::kYours);
  EXPECT_EQ(modFileRecords::IdentityOfRows({RowKey(1)}), identity);
  EXPECT_EQ(modFileRecords::IdentityOfRows({RowKey(3)}), "");

  ASSERT_TRUE(modFileRecords::TakeFileSends(identity, {{Queue::kForwarding, "<c>", RowKey(3), true}}, failure));
  EXPECT_NE(ChangeCounter(), before);
  EXPECT_EQ(modFileRecords::IdentityOfRows({RowKey(3)}), identity);
  EXPECT_EQ(modFileRecords::Recorded(identity, Queue::kForwarding, {"<c>"}), (std::map<std::string, bool>{{"<c>", true}}));
}
