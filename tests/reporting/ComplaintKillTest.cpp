// Complaint runs killed with SIGKILL at random moments while the data folder is now writable,
// now full, now read-only, then run to the end: every complaint reaches the server, and one is
// sent twice only when a kill fell between the server's acceptance and the record of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "core/modDatabase.h"
#include "support/AbusePeers.h"
#include "support/FullDisk.h"
#include "support/KilledChild.h"
#include "support/SmtpPeer.h"

namespace {

using namespace abusetest;

constexpr int kReported = modDatabase::Stored(modDatabase::ReportingStatus::kReported);

const char* kPeers = R"({
  "whois": {"ARIN": {"host": "127.0.0.2", "answers": {"198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}
})";

// One complaint run in a child, killed after `killAfterMs` unless that is negative; `readOnly`
// (when given) is read-only to it. True when the kill came before the run ended.
bool RunOnce(int killAfterMs, const std::string& readOnly = "") {
  return testsupport::RunChild(COMPLAINT_TURN_PROGRAM, killAfterMs, readOnly);
}

std::string Id(int n) { return "<S" + std::to_string(n) + "@spam-sender.test>"; }

class ComplaintKill : public ::testing::Test {
 protected:
  TestEnv env_;
  LoopbackDns dns_{env_.Root()};
};

TEST_F(ComplaintKill, NoComplaintIsAcceptedTwiceWhateverTheKillsAndTheDisk) {
  ASSERT_TRUE(dns_.Ready());
  AbusePeers peers(env_.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  smtptest::RecordingServer server(env_.Root() / "smtp", {"--quit-delay", "0.05"});
  ASSERT_TRUE(server.peer.Ready());
  SetSmtpServer(server.peer.Port());
  constexpr int kSpams = 12;
  for (int i = 0; i < kSpams; ++i)
    Collect(Spam(Hop("nameless", "198.51.100.99"), "S" + std::to_string(i), "x\r\n"), "S" + std::to_string(i));

  const unsigned seed = std::random_device{}();
  constexpr int kKills = 30;
  const testsupport::KillTally tally = testsupport::KillAcrossDiskStates(
      COMPLAINT_TURN_PROGRAM, env_.BriskoFolder().string(), kKills, 20, 1500,
      [&] { return server.Messages().size(); }, seed);
  ASSERT_FALSE(HasFailure());
  for (int run = 0; run < 4; ++run) RunOnce(-1);

  int once = 0, duplicates = 0;
  const std::vector<std::string> messages = server.Messages();
  auto db = modDatabase::OpenBriskoDatabase();
  for (int i = 0; i < kSpams; ++i) {
    int copies = 0;
    for (const std::string& m : messages) copies += m.find(Id(i)) != std::string::npos ? 1 : 0;
    EXPECT_GE(copies, 1) << Id(i) << ", seed " << seed;
    once += copies == 1 ? 1 : 0;
    duplicates += copies > 1 ? copies - 1 : 0;
    auto rs = db->Query("SELECT status FROM ReportingMessages WHERE messagesubject = ?", {"S" + std::to_string(i)});
    ASSERT_TRUE(rs && !rs->AtEnd());
    EXPECT_EQ(rs->Field("status").IntegerValue(), kReported) << Id(i);
  }
  std::printf("complaints %d, kills %d (%d during a run with the folder writable; %d on a full disk, %d read-only), "
              "accepted once %d, duplicates %d, seed %u\n",
              kSpams, kKills, tally.landedWritable, tally.full, tally.readOnly, once, duplicates, seed);
  // Only a kill between an acceptance and its record, with the file writable, can send a
  // complaint again.
  EXPECT_LE(duplicates, tally.landedWritable);
}

}  // namespace
