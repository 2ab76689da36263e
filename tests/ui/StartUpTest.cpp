// Start-up under awkward conditions: a network test host that hangs up at once, a network
// that comes after start-up, accounts without a usable local port, two accounts for one
// address, and a data file that cannot be used.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/ListMakes.h"
#include "support/LoopbackPorts.h"
#include "support/Patience.h"
#include "support/TestEnv.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "platform/Net.h"
#include "rating/modRatingHelper.h"
#include "ui/MainWindow.h"
#include "ui/windows/Controls.h"
#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"

namespace {

using ErrorShown = std::pair<std::string, std::string>;

using testnet::CanConnect;
using testnet::FreePort;

// A web host that takes each connection and hangs up at once.
class HangUpServer {
 public:
  HangUpServer() {
    m_listener.Listen(0);
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) TakeAndHangUp(20);
    });
  }
  int Port() const { return m_listener.Port(); }
  // Every connection made so far, hung up or still waiting to be taken: a client's connect
  // returns once the system has queued it, before the host's thread has taken it.
  int Accepted() {
    m_thread.request_stop();
    m_thread.join();
    while (TakeAndHangUp(0)) {
    }
    return m_accepted;
  }

 private:
  bool TakeAndHangUp(int waitMs) {
    auto c = m_listener.Accept(waitMs);
    if (!c) return false;
    c->Close();
    ++m_accepted;
    return true;
  }

  platform::TcpListener m_listener;
  std::atomic<int> m_accepted{0};
  std::jthread m_thread;
};

class StartUpTest : public uitest::StatusWindowTest {
 protected:
  void TearDown() override {
    StatusWindowTest::TearDown();
    MainWindow::NetworkRetryInterval(std::chrono::seconds(10));
  }
  static void HttpPort(int port) {
    modGeneralSettings::Values values;
    values.SetText(modGeneralSettings::kHTTPPort, std::to_string(port));
    ASSERT_TRUE(modGeneralSettings::Save(values));
  }
  static void AddAccount(const std::string& address, int type, const platform::DbValue& port) {
    Prefs("INSERT INTO Accounts (emailaddress, enabled, type, localport, remoteserver, remoteport) "
          "VALUES (?, 0, ?, ?, '127.0.0.1', 1)",
          {address, type, port});
  }
};

TEST_F(StartUpTest, AHostThatHangsUpAtOnceIsANetwork) {
  HangUpServer host;
  modDatabase::OpenPreferencesDatabase();
  HttpPort(host.Port());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(modHelpers::IsNetworkAvailable()) << "round " << i;
  EXPECT_EQ(host.Accepted(), 5);

  HttpPort(FreePort());  // nothing listens: refused at once
  EXPECT_FALSE(modHelpers::IsNetworkAvailable());
  modHelpers::NetworkTest test;
  EXPECT_FALSE(test.Wait());
  EXPECT_EQ(test.Result(), false);
}

TEST_F(StartUpTest, ListenersStartWhenTheNetworkComesAfterStartUp) {
  modDatabase::OpenPreferencesDatabase();
  const int webPort = FreePort();
  HttpPort(webPort);
  const int accountPort = FreePort();
  AddAccount("ann@example.com", 0, accountPort);
  MainWindow::NetworkRetryInterval(std::chrono::milliseconds(0));

  MainWindow& w = StartUp();
  EXPECT_EQ(w.StatusPicture(), "ballred.png");
  EXPECT_EQ(ListenerCount(), 0u);
  // Tests that fail again change nothing.
  uitest::WaitFor([&] {
    w.TimerProgressBar_Action();
    return false;
  }, 300);
  EXPECT_EQ(w.StatusPicture(), "ballred.png");
  EXPECT_EQ(ListenerCount(), 0u);

  // The network comes: the status window's timer finds it and starts the listeners.
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(webPort));
  ASSERT_TRUE(uitest::WaitFor([&] {
    w.TimerProgressBar_Action();
    return w.StatusPicture() == "ballgreen.png";
  }));
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Ready.");
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(CanConnect(accountPort));
  // Started once: later ticks start nothing more.
  for (int i = 0; i < 5; ++i) w.TimerProgressBar_Action();
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(StartUpTest, ListenersStartedWhileWaitingForANetworkEndTheWait) {
  modDatabase::OpenPreferencesDatabase();
  HttpPort(FreePort());  // nothing listens: no network at start-up
  const int accountPort = FreePort();
  AddAccount("ann@example.com", 0, accountPort);
  MainWindow::NetworkRetryInterval(std::chrono::milliseconds(0));
  MainWindow& w = StartUp();
  EXPECT_EQ(w.StatusPicture(), "ballred.png");

  // The settings window closes: it restarts the run's listeners.
  run->RestartListeners();
  EXPECT_EQ(ListenerCount(), 1u);
  // The host answers now, but the wait has ended: no test asks it, and nothing starts twice.
  HangUpServer host;
  HttpPort(host.Port());
  uitest::WaitFor([&] {
    w.TimerProgressBar_Action();
    return false;
  }, 300);
  EXPECT_EQ(host.Accepted(), 0);
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(CanConnect(accountPort));
  EXPECT_TRUE(errors.empty());
}

TEST_F(StartUpTest, AccountsWithoutALocalPortAreReported) {
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(0));
  modDatabase::OpenPreferencesDatabase();
  HttpPort(web.Port());
  AddAccount("zero@example.com", 0, 0);
  AddAccount("empty@example.com", 2, "");
  AddAccount("none@example.com", 1, nullptr);
  AddAccount("huge@example.com", 3, 70000);
  const int port = FreePort();
  AddAccount("good@example.com", 0, port);

  StartUp();
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(CanConnect(port));
  EXPECT_EQ(errors, (std::vector<ErrorShown>{{"Error listening.", "zero@example.com"},
                                             {"Error listening.", "empty@example.com"},
                                             {"Error listening.", "none@example.com"},
                                             {"Error listening.", "huge@example.com"}}));
}

TEST_F(StartUpTest, EachAccountListensWithItsOwnRow) {
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(0));
  modDatabase::OpenPreferencesDatabase();
  HttpPort(web.Port());
  // One mailbox read over POP3 and over IMAP: two rows with one address.
  const int popPort = FreePort();
  const int imapPort = FreePort();
  AddAccount("box@example.com", 0, popPort);
  AddAccount("box@example.com", 2, imapPort);

  StartUp();
  EXPECT_TRUE(errors.empty()) << errors.front().first << " " << errors.front().second;
  EXPECT_EQ(ListenerCount(), 2u);
  EXPECT_TRUE(CanConnect(popPort));
  EXPECT_TRUE(CanConnect(imapPort));
}

// The listeners listen as soon as the start is through, whatever the lists hold: the lists are
// made on a worker meanwhile, and a message rated before their one-pass sets are made is named
// by the text its expressions require. Per rating: with the rating's own time (however busy the
// machine) the blacklist's verdict or none, never another check's; with time enough, the
// blacklist's. 20,000 rows: a start that compiled them first would wait seconds for them; their
// sets are made apart, at the lowest priority, for as long as a busy machine takes, and no
// rating waits for them.
TEST_F(StartUpTest, ListenersDoNotWaitForLongLists) {
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(0));
  modDatabase::OpenPreferencesDatabase();
  HttpPort(web.Port());
  const int port = FreePort();
  AddAccount("ann@example.com", 0, port);
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
                            "INSERT INTO BlacklistExpressions (expression) SELECT 'spam' || i || '\\.example' FROM n"));
    ASSERT_TRUE(db->Execute("INSERT INTO BlacklistExpressions (expression) VALUES ('cheap pills')"));
  }
  Initialize();  // no event let through: no tick, no worker's end seen
  MainWindow& w = *window;
  EXPECT_GT(ListenerCount(), 0u);
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Ready.");
  EXPECT_TRUE(CanConnect(port));
  // No text: a rating whose list check ran out of time and let the word filter decide came SPAM
  // by it.
  const std::string message = "From: stranger@sender.net\r\nTo: ann@example.com\r\nSubject: cheap pills\r\n\r\n";
  const std::string blacklisted = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: SPAM") +
                                  modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: Blacklisted (Subject)-'cheap pills'");
  const std::string notDecided = modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
                                 modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: Not decided in time");
  const std::string inItsTime = modRatingHelper::RateEmail(message, false);
  EXPECT_TRUE(inItsTime == blacklisted || inItsTime == notDecided) << inItsTime;
  modRatingHelper::SetRatingBudget(testsupport::kPatience);
  const std::string withTimeEnough = modRatingHelper::RateEmail(message, false);
  modRatingHelper::SetRatingBudget(std::chrono::seconds(5));
  EXPECT_EQ(withTimeEnough, blacklisted);
  AwaitTheLists();  // the lists' own make (their rows read and checked) ends with the test
  // Their sets' make apart too, which the lowest priority may keep waiting on a busy machine.
  EXPECT_TRUE(testsupport::EndListMakes()) << "the make never ended";
}

TEST_F(StartUpTest, AnUnusableDataFileIsNamedAtStartUpAndKept) {
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(0));
  modDatabase::OpenPreferencesDatabase();
  HttpPort(web.Port());
  const auto damaged = env.BriskoFolder() / "brisko.data";
  std::ofstream(damaged, std::ios::trunc) << std::string(2048, 'x');

  MainWindow& w = StartUp();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Error opening Brisko database.");
  EXPECT_NE(errors[0].second.find(damaged.string()), std::string::npos) << errors[0].second;
  EXPECT_EQ(std::filesystem::file_size(damaged), 2048u);
  EXPECT_EQ(w.StatusPicture(), "ballgreen.png");  // the rest of the start goes on
}

TEST_F(StartUpTest, AForeignDataFileIsNamedAtStartUpAndLeftByteForByte) {
  platform::TcpListener web;
  ASSERT_TRUE(web.Listen(0));
  modDatabase::OpenPreferencesDatabase();
  HttpPort(web.Port());
  // Another program's database where brisko.data belongs: the upgrades would add tables to it.
  const auto foreign = env.BriskoFolder() / "brisko.data";
  {
    platform::Database db(foreign);
    ASSERT_TRUE(db.CreateDatabaseFile());
    db.Execute("CREATE TABLE notes (id integer, body text)");
    db.Execute("INSERT INTO notes VALUES (1, 'keep me')");
  }
  std::ifstream in(foreign, std::ios::binary);
  const std::string before(std::istreambuf_iterator<char>(in), {});

  StartUp();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Error opening Brisko database.");
  EXPECT_NE(errors[0].second.find(foreign.string() + " is damaged or is not a Brisko data file"), std::string::npos)
      << errors[0].second;
  std::ifstream after(foreign, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(after), {}) == before);
}

}  // namespace
