// A data folder replaced while this process holds the one-copy lock of the folder that was
// there (moved away, a copy put in its place, as a user restoring a backup does): nothing is
// written to the folder now there or sent from it, by the forwarder or a complaint run, and
// the wiring is told once; with the lock of the new folder taken, everything goes, once. A
// program of its own: the lock is the process's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/Services.h"
#include "core/modDatabase.h"
#include "platform/NamedLock.h"
#include "reporting/clsForward.h"
#include "reporting/modComplaintRun.h"
#include "support/AbusePeers.h"
#include "support/Patience.h"
#include "support/Rows.h"
#include "support/SmtpPeer.h"
#include "support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace abusetest;

const char* kPeers = R"({
  "whois": {"ARIN": {"host": "127.0.0.2", "answers": {"198.51.100.99": "OrgAbuseEmail: abuse@isp-origin.test\r\n"}}}
})";

void Queue(const std::string& key) {
  modDatabase::OpenBriskoDatabase()->Execute(
      "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', ?, ?)",
      {key, "From: a@sender.test\r\nTo: me@replaced.test\r\nMessage-ID: <" + key + ">\r\nSubject: " + key +
                "\r\n\r\nbody\r\n"});
}

// How many of the stored messages hold each of `ids`.
std::map<std::string, int> Copies(const std::vector<std::string>& messages, const std::vector<std::string>& ids) {
  std::map<std::string, int> copies;
  for (const std::string& id : ids)
    for (const std::string& m : messages) copies[id] += m.find(id) != std::string::npos ? 1 : 0;
  return copies;
}

void ForwardingTurn() {
  clsForward forward;
  forward.SetRetryBase(std::chrono::seconds(0));
  if (forward.Initialize()) forward.ForwardEmail();
}

class ReplacedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dns.Ready() && m_peers.Ready());
    services::InstallDataFolderReplaced([this] { ++m_told; });
    std::string why;
    ASSERT_EQ(platform::ProcessLock::Take(m_env.BriskoFolder(), why), platform::ProcessLock::State::Taken) << why;
  }
  void TearDown() override { services::InstallDataFolderReplaced([] {}); }

  // The data folder moved away and an exact copy of it put in its place.
  void Replace() {
    const fs::path folder = m_env.BriskoFolder(), moved = m_env.Root() / "config" / "Brisko.old";
    TestEnv::CopyLiveFolder(folder, m_env.Root() / "config" / "Brisko.copy");
    fs::rename(folder, moved);
    fs::rename(m_env.Root() / "config" / "Brisko.copy", folder);
  }
  static void ForwardTo(int port) {
    ASSERT_TRUE(rows::ForwardTo("me@replaced.test", port));
  }

  TestEnv m_env;
  dnstest::LoopbackDns m_dns{"198.51.100.20 relay.isp.net\n",
                            {"--local=/#/", "--host-record=mx.replaced.test,127.0.0.1",
                             "--mx-host=replaced.test,mx.replaced.test,10"},
                            m_env.Root()};
  AbusePeers m_peers{m_env.Root() / "peers", kPeers};
  int m_told = 0;
};

TEST_F(ReplacedFolder, NothingGoesFromAFolderPutInPlaceOfTheLockedOneUntilItsLockIsTaken) {
  smtptest::RecordingServer exchanger(m_env.Root() / "mx");
  smtptest::RecordingServer complaints(m_env.Root() / "smtp");
  ASSERT_TRUE(exchanger.peer.Ready() && complaints.peer.Ready());
  ForwardTo(exchanger.peer.Port());
  SetSmtpServer(complaints.peer.Port());
  for (const char* key : {"f1", "f2", "f3"}) Queue(key);
  for (const char* subject : {"C1", "C2", "C3"}) Collect(Spam(Hop("nameless", "198.51.100.99"), subject, "x\r\n"), subject);
  const auto settings = modComplaintRun::StoredSettings();
  ASSERT_TRUE(settings.has_value());
  const auto complaintRun = [&] { return modComplaintRun::Run(*settings, std::nullopt, {}); };

  Replace();
  ForwardingTurn();
  const modComplaintRun::Outcome refused = complaintRun();
  EXPECT_EQ(exchanger.Messages().size(), 0u);
  EXPECT_EQ(complaints.Messages().size(), 0u);
  EXPECT_EQ(m_told, 1);
  EXPECT_NE(modComplaintRun::ReplyText(refused).find("replaced"), std::string::npos)
      << modComplaintRun::ReplyText(refused);
  EXPECT_FALSE(modDatabase::OpenBriskoDatabase()->Connected());

  std::string why;
  ASSERT_EQ(platform::ProcessLock::Take(m_env.BriskoFolder(), why), platform::ProcessLock::State::Taken) << why;
  EXPECT_TRUE(modDatabase::DataFolderIsOurs());
  ForwardingTurn();
  EXPECT_EQ(modComplaintRun::ReplyText(complaintRun()), "Ok.");
  EXPECT_EQ(Copies(exchanger.Messages(), {"<f1>", "<f2>", "<f3>"}),
            (std::map<std::string, int>{{"<f1>", 1}, {"<f2>", 1}, {"<f3>", 1}}));
  EXPECT_EQ(Copies(complaints.Messages(), {"<C1@", "<C2@", "<C3@"}),
            (std::map<std::string, int>{{"<C1@", 1}, {"<C2@", 1}, {"<C3@", 1}}));
}

// Replaced in the middle of a turn, while the exchanger holds its greeting to the second
// message's connection: the turn sends nothing more.
TEST_F(ReplacedFolder, ATurnSendsNothingMoreOnceTheFolderIsReplaced) {
  const std::string release = (m_env.Root() / "release").string();
  smtptest::ScriptedServer exchanger(
      m_env.Root() / "mx", R"({"GREETING#2": {"until": ")" + release + R"(", "reply": "220 ready\r\n"}})",
      {"--log-connects", "1"});
  ASSERT_TRUE(exchanger.peer.Ready());
  ForwardTo(exchanger.peer.Port());
  for (const char* key : {"f1", "f2", "f3"}) Queue(key);
  std::atomic<bool> ended = false;
  std::thread turn([&] {
    ForwardingTurn();
    ended = true;
  });
  const bool held = testsupport::EventuallyWhile(
      [&] {
        const std::string received = exchanger.Received();
        const size_t first = received.find("CONNECT");
        return first != std::string::npos && received.find("CONNECT", first + 1) != std::string::npos;
      },
      [&] { return !ended; });
  if (held) Replace();
  smtptest::WriteFile(release, "");
  turn.join();
  ASSERT_TRUE(held) << exchanger.Received();
  const std::string received = exchanger.Received();
  EXPECT_NE(received.find("<f1>"), std::string::npos);
  EXPECT_EQ(received.find("<f2>"), std::string::npos);
  EXPECT_EQ(received.find("<f3>"), std::string::npos);
  EXPECT_EQ(m_told, 1);
}

}  // namespace
