// Forwarding turns killed with SIGKILL or asked to quit (SIGTERM) at random moments, then run
// to the end: every queued message reaches the exchanger (aiosmtpd on loopback, found through
// dnsmasq), no row is marked forwarded without an accepted copy, and a copy is sent twice only
// when a kill fell between the exchanger's acceptance and the row's commit. And a disk filled
// page by page: whatever a turn sends, it marks itself.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "core/modDatabase.h"
#include "platform/Database.h"
#include "reporting/modKeptOutcome.h"
#include "support/DnsServers.h"
#include "support/FullDisk.h"
#include "support/KilledChild.h"
#include "support/Patience.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
constexpr int kForwarded = modDatabase::Stored(modDatabase::ForwardStatus::kForwarded);

// One forwarding turn in a child, killed after `killAfterMs` unless that is negative. True
// when the kill came before the turn ended.
bool RunTurn(int killAfterMs) { return testsupport::RunChild(FORWARD_TURN_PROGRAM, killAfterMs); }

void ForwardTo(int port) {
  ASSERT_TRUE(rows::ForwardTo("me@kill.test", port));
}

void Queue(int number) {
  modDatabase::OpenBriskoDatabase()->Execute(
      "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', ?, ?)",
      {std::to_string(number), "From: a@sender.test\r\nTo: me@kill.test\r\nMessage-ID: <" + std::to_string(number) +
                                   ">\r\nSubject: " + std::to_string(number) + "\r\n\r\nbody\r\n"});
}

// Message-ID of each stored message -> how many copies the exchanger accepted.
std::map<std::string, int> Copies(const smtptest::RecordingServer& server) {
  std::map<std::string, int> copies;
  for (const std::string& m : server.Messages()) {
    const size_t at = m.find("Message-ID: <");
    if (at != std::string::npos) ++copies[m.substr(at + 13, m.find('>', at) - at - 13)];
  }
  return copies;
}

// Message-ID of each row -> its status.
std::map<std::string, int> Rows() {
  std::map<std::string, int> rows;
  modDatabase::OpenBriskoDatabase()->ForEach(
      "SELECT messageguid, messagestatus FROM ForwardQueue", {},
      [&](const std::vector<platform::DbValue>& row) { rows[row[0].StringValue()] = row[1].IntegerValue(); });
  return rows;
}

// Message-ID of each row -> its number.
std::map<std::string, int64_t> Numbers() {
  std::map<std::string, int64_t> numbers;
  modDatabase::OpenBriskoDatabase()->ForEach(
      "SELECT messageguid, messagenumber FROM ForwardQueue", {},
      [&](const std::vector<platform::DbValue>& row) { numbers[row[0].StringValue()] = row[1].IntegerValue(); });
  return numbers;
}

class ForwardKill : public ::testing::Test {
 protected:
  TestEnv env;
  dnstest::LoopbackDns dns{"", {"--local=/#/", "--host-record=mx.kill.test,127.0.0.1",
                                "--mx-host=kill.test,mx.kill.test,10"}};
};

// The exchanger took the message and the turn waits for the answer to QUIT: killed there,
// the message is not sent again.
TEST_F(ForwardKill, AKillAfterTheAcceptanceDoesNotSendAgain) {
  smtptest::ScriptedServer server(env.Root() / "mx", R"({"QUIT": null})");
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  Queue(1);
  const pid_t pid = testsupport::StartChild(FORWARD_TURN_PROGRAM);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server.WaitForReceived("QUIT\r\n"));
  EXPECT_TRUE(testsupport::KillChild(pid));
  EXPECT_EQ(Rows().at("1"), kForwarded);
  RunTurn(-1);
  EXPECT_EQ(server.Received().find("DATA", server.Received().find("QUIT")), std::string::npos);
}

// The exchanger answers QUIT 50 ms late, as a distant one would.
TEST_F(ForwardKill, EveryMessageArrivesAndNoneIsMarkedWithoutACopy) {
  smtptest::RecordingServer server(env.Root() / "mx", {"--quit-delay", "0.05"});
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) Queue(i);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(20, 300);
  constexpr int kKills = 20;
  int landed = 0;
  for (int k = 0; k < kKills; ++k) {
    landed += RunTurn(moment(random)) ? 1 : 0;
    const auto copies = Copies(server);
    for (const auto& [id, status] : Rows()) {
      if (status == kForwarded) {
        ASSERT_EQ(copies.count(id), 1u) << "row " << id << ", kill " << k << ", seed " << seed;
      }
    }
  }
  for (int run = 0; run < 3; ++run) RunTurn(-1);

  ASSERT_TRUE(server.WaitFor(kMessages));
  const auto copies = Copies(server);
  const auto rows = Rows();
  int once = 0, duplicates = 0;
  for (const auto& [id, status] : rows) {
    EXPECT_EQ(status, kForwarded) << id;
    const int n = copies.count(id) ? copies.at(id) : 0;
    EXPECT_GE(n, 1) << id;
    once += n == 1 ? 1 : 0;
    duplicates += n > 1 ? n - 1 : 0;
  }
  std::printf("messages %d, kills %d (%d during a turn), accepted once %d, duplicates %d, seed %u\n", kMessages,
              kKills, landed, once, duplicates, seed);
  // Only a kill between the exchanger's acceptance and the commit sends a copy again.
  EXPECT_LE(duplicates, landed);
}

// Turns killed or asked to quit at random moments while the data folder is now writable, now
// nearly full (a few pages of a small disk of its own, when root may mount one), now full (the
// turns inherit a file size limit) or read-only (a mount of their own), and a greylisting
// exchanger that answers a message's end 50 ms after it stored it: nothing is sent while
// nothing can be recorded, and every message arrives in the end.
TEST_F(ForwardKill, NothingIsAcceptedTwiceWhateverTheKillsQuitsAndTheDisk) {
  SmallDisk disk(env.BriskoFolder());  // before any data file
  smtptest::RecordingServer server(env.Root() / "mx",
                                   {"--quit-delay", "0.05", "--tempfail", "5", "--data-delay", "0.05"});
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) Queue(i);
  // Messages the exchanger took whose rows are neither marked nor kept beside brisko.data.
  auto unrecorded = [&] {
    const auto copies = Copies(server);
    const auto numbers = Numbers();
    const auto kept =
        modKeptOutcome::Find(env.BriskoFolder() / "brisko.data", modKeptOutcome::Sender::kForwarding);
    size_t n = 0;
    for (const auto& [id, status] : Rows()) {
      if (copies.count(id) == 0 || status == kForwarded) continue;
      if (!kept || kept->number != numbers.at(id) || kept->result != modKeptOutcome::Result::kAccepted) ++n;
    }
    return n;
  };
  const unsigned seed = std::random_device{}();
  constexpr int kRuns = 30;
  const testsupport::KillTally tally = testsupport::KillAcrossDiskStates(
      FORWARD_TURN_PROGRAM, env.BriskoFolder().string(), kRuns, 20, 400, [&] { return server.Messages().size(); },
      seed, disk.Ready() ? &disk : nullptr, unrecorded);
  ASSERT_FALSE(HasFailure());
  for (int run = 0; run < 6 && Copies(server).size() < kMessages; ++run) RunTurn(-1);
  ASSERT_TRUE(server.WaitFor(kMessages));
  int once = 0, duplicates = 0;
  const auto copies = Copies(server);
  for (const auto& [id, status] : Rows()) {
    EXPECT_EQ(status, kForwarded) << id;
    const int n = copies.count(id) ? copies.at(id) : 0;
    once += n == 1 ? 1 : 0;
    duplicates += n > 1 ? n - 1 : 0;
  }
  std::printf("messages %d, runs %d (writable %d, nearly full %d, full %d, read-only %d; %d killed, %d of them "
              "with room, %d quit), accepted once %d, duplicates %d, seed %u\n",
              kMessages, tally.runs, tally.writable, tally.nearlyFull, tally.full, tally.readOnly, tally.killed,
              tally.killedWithRoom, tally.quit, once, duplicates, seed);
  // Only a kill between an acceptance and its commit, with room to record it, can send a copy
  // again; a quit never does.
  EXPECT_LE(duplicates, tally.killedWithRoom);
}

// The free room of the data folder swept page by page from none: whatever a turn sends, it marks
// in brisko.data itself (the attempt written before a message needs the room of the mark after
// it), and after a restart with room nothing goes twice. The sweep ends two rounds after the
// room first let a turn send all of its messages: from there on the room no longer decides what
// a turn does, and each round costs two starts of the program.
TEST_F(ForwardKill, ATurnMarksWhatItSendsWhateverRoomIsLeft) {
  SmallDisk disk(env.BriskoFolder());
  if (!disk.Ready()) GTEST_SKIP() << "needs root to mount a small disk";
  smtptest::RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  constexpr int kMessagesARound = 3;
  constexpr int kMostPages = 24;
  int sentNearlyFull = 0;
  int number = 0;
  int roundsAllSent = 0;
  int pages = 0;
  for (; pages <= kMostPages && roundsAllSent < 2; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " free pages");
    std::vector<std::string> ids;
    for (int i = 0; i < kMessagesARound; ++i) {
      ids.push_back(std::to_string(++number));
      Queue(number);
    }
    ASSERT_TRUE(disk.LeaveFree(static_cast<size_t>(pages)));
    RunTurn(-1);
    disk.Empty();
    auto copies = Copies(server);
    auto rows = Rows();
    int sent = 0;
    for (const std::string& id : ids) {
      const int n = copies.count(id) ? copies.at(id) : 0;
      sent += n;
      if (n > 0) {
        EXPECT_EQ(rows.at(id), kForwarded) << id << " went but was not marked";
      }
    }
    sentNearlyFull += sent;
    roundsAllSent = sent == kMessagesARound ? roundsAllSent + 1 : 0;
    RunTurn(-1);
    copies = Copies(server);
    rows = Rows();
    for (const std::string& id : ids) {
      EXPECT_EQ(copies.count(id) ? copies.at(id) : 0, 1) << id;
      EXPECT_EQ(rows.at(id), kForwarded) << id;
    }
  }
  std::printf("free pages 0 to %d, messages sent while nearly full %d of %d\n", pages - 1, sentNearlyFull,
              kMessagesARound * pages);
  EXPECT_EQ(roundsAllSent, 2) << "no room up to " << kMostPages << " pages let a turn send all of its messages";
}

// How many times `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// On a copy-on-write disk (btrfs), the free room swept: the disk fills while the exchanger holds
// its answer to a message's end, so that brisko.data cannot take the acceptance, and the turn
// is asked to quit once it has said QUIT. The acceptance is kept beside brisko.data all the
// same (its file overwritten in place), and after a restart with room the message does not go
// again.
TEST_F(ForwardKill, OnACopyOnWriteDiskAnAcceptanceSurvivesAFullDiskAndAQuit) {
  BtrfsDisk disk(env.BriskoFolder());  // before any data file
  if (!disk.Ready()) GTEST_SKIP() << "no btrfs to test on: " << disk.Why();
  const fs::path release = env.Root() / "release";
  smtptest::ScriptedServer exchanger(env.Root() / "mx",
                                     R"({"END": {"until": ")" + release.string() + R"(", "reply": "250 queued\r\n"}})");
  ASSERT_TRUE(dns.Ready() && exchanger.peer.Ready());
  ForwardTo(exchanger.peer.Port());
  // Page by page where the disk is nearly full, then in growing steps to where brisko.data
  // takes the acceptance itself (btrfs reserves room for its metadata in large pieces).
  const std::vector<size_t> sweep = {0, 1, 2, 3, 4, 6, 8, 16, 32, 64, 128, 256, 512};
  size_t keptBeside = 0, n = 0;
  for (const size_t pages : sweep) {
    SCOPED_TRACE(std::to_string(pages) + " free pages");
    ++n;
    Queue(static_cast<int>(n));
    fs::remove(release);
    const pid_t pid = testsupport::StartChild(FORWARD_TURN_PROGRAM);
    ASSERT_GT(pid, 0);
    const auto ended = [pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; };
    bool gone = false;
    ASSERT_TRUE(testsupport::Eventually([&] { return Count(exchanger.Received(), "\r\n.\r\n") == n || (gone = ended()); }))
        << "the message never went";
    ASSERT_FALSE(gone) << "the turn ended before its message went";
    disk.LeaveFree(pages);
    smtptest::WriteFile(release, "");
    // QUIT follows the acceptance's record (or its keeping), whatever the disk took.
    EXPECT_TRUE(testsupport::Eventually([&] { return Count(exchanger.Received(), "QUIT\r\n") == n || (gone = ended()); }));
    if (!gone) testsupport::QuitChild(pid);
    keptBeside += Rows().at(std::to_string(n)) == kForwarded ? 0 : 1;
    disk.Empty();
    RunTurn(-1);
    EXPECT_EQ(Count(exchanger.Received(), "\r\n.\r\n"), n) << "a message went twice";
    EXPECT_EQ(Rows().at(std::to_string(n)), kForwarded);
    if (HasFailure()) break;
  }
  std::printf("btrfs, free pages 0 to %zu in %zu steps: acceptances brisko.data could not take, kept beside it "
              "%zu of %zu; messages sent twice %zu\n",
              sweep.back(), sweep.size(), keptBeside, n, Count(exchanger.Received(), "\r\n.\r\n") - n);
  EXPECT_GT(keptBeside, 0u) << "the disk never filled enough to test the file beside brisko.data";
  EXPECT_LT(keptBeside, n) << "brisko.data never had room to take an acceptance itself";
}

// An acceptance kept beside brisko.data is applied to the row it was kept for only: one kept
// for another data file (brisko.data replaced since) or for another message in the same row is
// logged and set aside, and the row's message goes; its own marks the row without a send.
TEST_F(ForwardKill, AKeptAcceptanceMarksOnlyTheMessageAndFileItWasKeptFor) {
  smtptest::RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  const struct {
    const char* what;
    std::string key;       // of the message the outcome was kept for
    std::string identity;  // of its data file; "" for this one's
    bool applied;
  } cases[] = {
      {"another data file", "k1", "0123456789abcdef", false},
      {"another message in the row", "other", "", false},
      {"its own", "k3", "", true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "k" + std::to_string(++number);
    Queue(number);
    modDatabase::OpenBriskoDatabase()->Execute("UPDATE ForwardQueue SET messageguid = ? WHERE messageguid = ?",
                                               {key, std::to_string(number)});
    // Rows() and Copies() name a message by its Message-ID, the number.
    auto db = modDatabase::OpenBriskoDatabase();
    const std::string identity = c.identity.empty() ? modDatabase::DataFileIdentity(*db) : c.identity;
    ASSERT_EQ(identity.size(), 16u);
    modDatabase::WriteFailure failure;
    ASSERT_TRUE(modKeptOutcome::Prepare(db->DatabaseFile(), failure)) << failure.Text();
    ASSERT_TRUE(modKeptOutcome::Keep(db->DatabaseFile(), modKeptOutcome::Sender::kForwarding,
                                     {Numbers().at(key), c.key, identity},
                                     modKeptOutcome::Result::kAccepted, failure));
    RunTurn(-1);
    EXPECT_EQ(Rows().at(key), kForwarded);
    EXPECT_EQ(Copies(server).count(std::to_string(number)), c.applied ? 0u : 1u);
    EXPECT_FALSE(modKeptOutcome::Find(db->DatabaseFile(), modKeptOutcome::Sender::kForwarding).has_value());
  }
}

// A version before outcomes were tied to their message kept the forwarder's "accepted 5" at byte
// 64 of a 128-byte file. Nothing ties it to a message of this file: it is set aside and said,
// the message goes (once), and the old place is found no more.
TEST_F(ForwardKill, AnOutcomeKeptByAnOlderVersionIsSaidAndSetAside) {
  smtptest::RecordingServer server(env.Root() / "mx");
  ASSERT_TRUE(dns.Ready() && server.peer.Ready());
  ForwardTo(server.peer.Port());
  Queue(1);
  const fs::path dataFile = modDatabase::OpenBriskoDatabase()->DatabaseFile();
  std::string older(128, '\0');
  const std::string kept = "accepted " + std::to_string(Numbers().at("1")) + "\n";
  older.replace(64, kept.size(), kept);
  {
    FILE* f = std::fopen(modKeptOutcome::File(dataFile).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(older.data(), 1, older.size(), f), older.size());
    std::fclose(f);
  }
  const std::optional<modKeptOutcome::Kept> found = modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kForwarding);
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(found->Text().find("older version"), std::string::npos) << found->Text();

  RunTurn(-1);
  EXPECT_EQ(Rows().at("1"), kForwarded);
  EXPECT_EQ(Copies(server).at("1"), 1);
  EXPECT_FALSE(modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kForwarding).has_value());
  EXPECT_FALSE(modKeptOutcome::Find(dataFile, modKeptOutcome::Sender::kComplaints).has_value());
}

}  // namespace
