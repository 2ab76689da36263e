// Complaint runs killed (SIGKILL) or asked to quit (SIGTERM) at random moments while the data
// folder is now writable, now nearly full, now full, now read-only, then run to the end: every
// complaint reaches the server, and one is sent twice only when a kill fell between the
// server's acceptance and the record of it. And a disk filled page by page: whatever a run
// sends, it records itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "core/modDatabase.h"
#include "reporting/modKeptOutcome.h"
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

// One complaint run in a child, to its end.
void RunOnce() { testsupport::RunChild(COMPLAINT_TURN_PROGRAM, -1); }

std::string Id(const std::string& subject) { return "<" + subject + "@spam-sender.test>"; }

// How many of the stored messages hold `id`.
int Copies(const std::vector<std::string>& messages, const std::string& id) {
  int copies = 0;
  for (const std::string& m : messages) copies += m.find(id) != std::string::npos ? 1 : 0;
  return copies;
}

int64_t Number(const std::string& subject) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(
      "SELECT messagenumber FROM ReportingMessages WHERE messagesubject = ?", {subject});
  return rs && !rs->AtEnd() ? rs->Field("messagenumber").IntegerValue() : -1;
}

int64_t Status(const std::string& subject) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT status FROM ReportingMessages WHERE messagesubject = ?",
                                                     {subject});
  return rs && !rs->AtEnd() ? rs->Field("status").IntegerValue() : -1;
}

class ComplaintKill : public ::testing::Test {
 protected:
  TestEnv m_env;
  LoopbackDns m_dns{m_env.Root()};
};

TEST_F(ComplaintKill, NoComplaintIsAcceptedTwiceWhateverTheKillsQuitsAndTheDisk) {
  // Before any data file: the disk that can be left nearly full holds the data folder (root only).
  SmallDisk disk(m_env.BriskoFolder());
  ASSERT_TRUE(m_dns.Ready());
  AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  // The server takes its time to answer a complaint's end, as a distant one would: a kill or a
  // quit falls there often.
  smtptest::RecordingServer server(m_env.Root() / "smtp", {"--quit-delay", "0.05", "--data-delay", "0.1"});
  ASSERT_TRUE(server.peer.Ready());
  SetSmtpServer(server.peer.Port());
  constexpr int kSpams = 40;
  for (int i = 0; i < kSpams; ++i)
    Collect(Spam(Hop("nameless", "198.51.100.99"), "S" + std::to_string(i), "x\r\n"), "S" + std::to_string(i));

  // Complaints the server took that are neither recorded in brisko.data nor kept beside it.
  auto unrecorded = [&] {
    const std::vector<std::string> messages = server.Messages();
    const auto kept =
        modKeptOutcome::Find(m_env.BriskoFolder() / "brisko.data", modKeptOutcome::Sender::kComplaints);
    size_t n = 0;
    for (int i = 0; i < kSpams; ++i) {
      const std::string subject = "S" + std::to_string(i);
      if (Copies(messages, Id(subject)) == 0 || Status(subject) == kReported) continue;
      if (!kept || kept->number != Number(subject) || kept->result != modKeptOutcome::Result::kAccepted) ++n;
    }
    return n;
  };
  const unsigned seed = std::random_device{}();
  constexpr int kRuns = 30;
  const testsupport::KillTally tally = testsupport::KillAcrossDiskStates(
      COMPLAINT_TURN_PROGRAM, m_env.BriskoFolder().string(), kRuns, 20, 1500,
      [&] { return server.Messages().size(); }, seed, disk.Ready() ? &disk : nullptr, unrecorded);
  ASSERT_FALSE(HasFailure());
  for (int run = 0; run < 4; ++run) RunOnce();

  int once = 0, duplicates = 0;
  const std::vector<std::string> messages = server.Messages();
  for (int i = 0; i < kSpams; ++i) {
    const std::string subject = "S" + std::to_string(i);
    const int copies = Copies(messages, Id(subject));
    EXPECT_GE(copies, 1) << subject << ", seed " << seed;
    once += copies == 1 ? 1 : 0;
    duplicates += copies > 1 ? copies - 1 : 0;
    EXPECT_EQ(Status(subject), kReported) << subject;
  }
  std::printf("complaints %d, runs %d (writable %d, nearly full %d, full %d, read-only %d; %d killed, %d of them "
              "with room, %d quit), accepted once %d, duplicates %d, seed %u\n",
              kSpams, tally.runs, tally.writable, tally.nearlyFull, tally.full, tally.readOnly, tally.killed,
              tally.killedWithRoom, tally.quit, once, duplicates, seed);
  // Only a kill between an acceptance and its record, with room to record it, can send a
  // complaint again; a quit never does (and left nothing unrecorded, above).
  EXPECT_LE(duplicates, tally.killedWithRoom);
}

// The free room of the data folder swept page by page: whatever a run sends, it records in
// brisko.data itself (the record before a complaint needs the room of the one after it), and
// after a restart with room nothing goes twice.
TEST_F(ComplaintKill, ARunRecordsWhatItSendsWhateverRoomIsLeft) {
  SmallDisk disk(m_env.BriskoFolder());
  if (!disk.Ready()) GTEST_SKIP() << "needs root to mount a small disk";
  ASSERT_TRUE(m_dns.Ready());
  AbusePeers peers(m_env.Root() / "peers", kPeers);
  ASSERT_TRUE(peers.Ready());
  smtptest::RecordingServer server(m_env.Root() / "smtp");
  ASSERT_TRUE(server.peer.Ready());
  SetSmtpServer(server.peer.Port());
  constexpr int kPages = 24;
  int sentNearlyFull = 0;
  for (int pages = 0; pages <= kPages; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " free pages");
    std::vector<std::string> subjects;
    for (int i = 0; i < 3; ++i) {
      subjects.push_back("P" + std::to_string(pages) + "-" + std::to_string(i));
      Collect(Spam(Hop("nameless", "198.51.100.99"), subjects.back(), "x\r\n"), subjects.back());
    }
    ASSERT_TRUE(disk.LeaveFree(static_cast<size_t>(pages)));
    RunOnce();
    disk.Empty();
    std::vector<std::string> messages = server.Messages();
    for (const std::string& subject : subjects) {
      const int copies = Copies(messages, Id(subject));
      sentNearlyFull += copies;
      if (copies > 0) {
        EXPECT_EQ(Status(subject), kReported) << subject << " went but was not recorded";
      }
    }
    RunOnce();
    messages = server.Messages();
    for (const std::string& subject : subjects) {
      EXPECT_EQ(Copies(messages, Id(subject)), 1) << subject;
      EXPECT_EQ(Status(subject), kReported) << subject;
    }
  }
  std::printf("free pages 0 to %d, complaints sent while nearly full %d of %d\n", kPages, sentNearlyFull,
              3 * (kPages + 1));
  EXPECT_GT(sentNearlyFull, 0);
}

}  // namespace
