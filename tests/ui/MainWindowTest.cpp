/*
 * Drives the status window from start-up to quit and checks what comes of it: the ball picture and
 * its tooltip, the errors shown, the ports that accept connections, and the stored settings. The
 * fixture holds a loopback listener that plays the web host. A test has a network once the HTTP
 * port setting points at that listener, and has none when the test host or port has nobody
 * listening. Settings and accounts are saved before StartUp(), which reads them and opens the
 * listeners. The busy counter and Qt's quit-on-last-window-closed flag belong to the whole
 * process, so the fixture resets them.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <stdlib.h>

#include <QApplication>
#include <QProgressBar>
#include <QTimer>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/LoopbackPorts.h"
#include "support/TestEnv.h"
#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"
#include "support/Rows.h"
#include "core/App.h"
#include "core/Services.h"
#include "relay/Listeners.h"
#include "reporting/ForwardTimer.h"
#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "ui/MainWindow.h"
#include "ui/WiringRun.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Controls.h"
#include "ui/modSystem.h"

namespace {

using ErrorShown = std::pair<std::string, std::string>;

using testnet::FreePort;
using modAccounts::AccountType;
constexpr auto kEnabled = rows::AccountStatus::kEnabled;

// Takes the host first, while testnet's function takes the port first.
bool CanConnect(const std::string& host, int port) { return testnet::CanConnect(port, host); }

// An IPv4 address of this machine other than loopback, or "".
std::string OtherAddress() {
  // getifaddrs allocates the list and freeifaddrs below releases it, so the loop ends through its
  // condition once an address is found instead of returning from inside.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface can have no address at all, so the null test has to come before the family is
    // read. The AF_INET test in turn makes the cast to sockaddr_in below valid.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

class MainWindowTest : public uitest::StatusWindowTest {
 protected:
  void SetUp() override {
    // Set before the base fixture starts, so that closing a test's last window does not quit the
    // application that the following tests share.
    QApplication::setQuitOnLastWindowClosed(false);
    StatusWindowTest::SetUp();
    // Port 0 lets the system pick a free port, which NetworkUp() then reads back with Port().
    ASSERT_TRUE(httpServer.Listen(0));
    while (MainWindow::TimerCount() > 0) MainWindow::SetTimer(false);
  }
  void TearDown() override {
    StatusWindowTest::TearDown();
    // A confirmed quit leaves this flag on, so it is put back for the next test.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void NetworkUp() { SetHTTPPort(httpServer.Port()); }
  // A failed ASSERT here marks the test as failed but returns only from this helper; the calling
  // test goes on. The same holds for AddAccount.
  static void SetHTTPPort(int port) {
    ASSERT_TRUE(rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, port); }));
  }
  static void AddAccount(const std::string& address, rows::AccountStatus status, AccountType type, int port) {
    ASSERT_TRUE(rows::AddAccount({.status = status, .type = type, .emailAddress = address, .localPort = port,
                                  .remoteServer = "127.0.0.1", .remotePort = 1}));  // a relay's server refuses at once
  }

  // Listens from SetUp() on, but start-up looks for it only after NetworkUp() has stored its port.
  platform::TcpListener httpServer;
};

TEST_F(MainWindowTest, StartUpOnAnEmptyFolderWithNetwork) {
  // The HTTP port of a new settings file is 80; where it cannot be taken here, the
  // setting is pointed at the test server instead.
  platform::TcpListener port80;
  // The listen fails where port 80 is in use or needs privileges. When it works, port80 stays in
  // scope for the whole test, so the host is there while StartUp() looks for it.
  if (!port80.Listen(80)) NetworkUp();

  MainWindow& w = StartUp();
  EXPECT_TRUE(std::filesystem::exists(env.BriskoFolder() / "preferences.data"));
  EXPECT_TRUE(std::filesystem::exists(env.BriskoFolder() / "brisko.data"));
  EXPECT_EQ(w.StatusPicture(), "ballgreen.png");
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Ready.");
}

// The forwarding timer starts once the start-up has read the debug switch and upgraded the
// data files, not when the window is made: the start lets events through, and a turn in
// between would go unlogged on files not yet checked.
TEST_F(MainWindowTest, ForwardingStartsOnlyAfterTheStartUpsChecks) {
  // The debug switch at each start of the run's timer.
  class Recording : public ForwardTimer {
   public:
    explicit Recording(std::vector<bool>& debugAtStart) : m_debugAtStart(debugAtStart) {}
    void Start() override { m_debugAtStart.push_back(App::Debug()); }
    void Stop() override {}

   private:
    std::vector<bool>& m_debugAtStart;
  };
  std::vector<bool> debugAtStart;
  run->End();
  // The run gets the recording timer in place of a real one, so nothing is forwarded and each
  // start leaves one entry.
  run = std::make_shared<wiring::Run>(std::make_unique<Recording>(debugAtStart));
  App::Debug(false);
  StartUp();  // makes the settings file with debug off
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kDebug, true); }));
  // The stored switch is now on and the one in memory off, so a true entry can come only from a
  // start made after start-up has read the file.
  App::Debug(false);
  delete window.data();
  // Made by hand instead of through StartUp(), to look between the constructor and Initialize().
  // The vector still has only the first start's entry here, {false}, and must be {false, true}
  // after Initialize().
  window = new MainWindow(run);
  EXPECT_TRUE(debugAtStart.size() == 1) << "started by the window's making";
  window->show();
  window->Initialize();
  ASSERT_EQ(debugAtStart.size(), 2u);
  EXPECT_TRUE(debugAtStart[1]) << "started before the start-up read the debug switch";
  App::Debug(false);
}

// A stored forward-to address that cannot be sent to is said once the start-up is through, not
// while it runs (the events it lets through would show the window there and hold it).
TEST_F(MainWindowTest, AForwardToAddressThatCannotBeSentToIsSaidAfterTheStartUp) {
  StartUp();  // makes the settings file
  QApplication::processEvents();  // its check of the address, with forwarding off
  ASSERT_TRUE(rows::SaveSettings([](auto& v) {
    v.SetOn(modGeneralSettings::kForwardEmail, true);
    // The two dots leave an empty label in the domain, which makes the address unusable.
    v.SetText(modGeneralSettings::kForwardAddress, "me@fwd..test");
  }));
  errors.clear();
  StartUp();
  EXPECT_TRUE(errors.empty()) << "said during the start-up";
  // The message waits in the event queue, so it appears on this turn of the loop, and only once.
  QApplication::processEvents();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Error forwarding mail.");
  EXPECT_NE(errors[0].second.find("\"me@fwd..test\" is not an address mail can be sent to"), std::string::npos)
      << errors[0].second;
  EXPECT_NE(errors[0].second.find("General pane"), std::string::npos) << errors[0].second;
}

TEST_F(MainWindowTest, StartUpWithoutNetworkStartsNoListener) {
  // Nothing of ours listens on 127.0.0.2.
  setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.2", 1);
  MainWindow& w = StartUp();
  EXPECT_TRUE(std::filesystem::exists(env.BriskoFolder() / "preferences.data"));
  EXPECT_TRUE(std::filesystem::exists(env.BriskoFolder() / "brisko.data"));
  EXPECT_EQ(w.StatusPicture(), "ballred.png");
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Network unavailable!");

  const int accountPort = FreePort();
  // The first start had no account to listen for. This enabled one shows that it is the missing
  // network that keeps the port closed in the second start.
  AddAccount("ann@example.com", kEnabled, AccountType::Pop3, accountPort);
  auto place = modGeneralSettings::MainWindowPlace();
  ASSERT_TRUE(place);
  place->left = place->top = 300;
  ASSERT_TRUE(modGeneralSettings::SaveMainWindowPlace(*place));
  MainWindow& again = StartUp();
  EXPECT_EQ(again.StatusPicture(), "ballred.png");
  EXPECT_EQ(ListenerCount(), 0u);
  EXPECT_FALSE(CanConnect("127.0.0.1", accountPort));
  EXPECT_NE(again.pos(), QPoint(300, 300));  // the position is not restored either
  EXPECT_TRUE(errors.empty());
}

TEST_F(MainWindowTest, StartUpWithNetworkListensOnLoopbackOnly) {
  NetworkUp();
  ASSERT_TRUE(rows::SaveSettings([](auto& v) {
    v.SetOn(modGeneralSettings::kDebug, true);
    v.SetOn(modGeneralSettings::kPromptBeforeExit, true);
  }));
  const int port = FreePort();
  AddAccount("ann@example.com", kEnabled, AccountType::Pop3, port);

  MainWindow& w = StartUp();
  EXPECT_EQ(w.StatusPicture(), "ballgreen.png");
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Ready.");
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(App::Debug());
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find(App::LongVersion() + ", Build Date: "), std::string::npos);
  EXPECT_NE(log->find(", Start: "), std::string::npos);

  EXPECT_TRUE(CanConnect("127.0.0.1", port));
  // A machine with loopback only gives "", and the check from outside is then left out.
  const std::string other = OtherAddress();
  if (!other.empty()) {
    EXPECT_FALSE(CanConnect(other, port)) << other;
  }

  run->StopForQuit();
  EXPECT_EQ(ListenerCount(), 0u);
  EXPECT_FALSE(CanConnect("127.0.0.1", port));
}

// Started offline, the settings window's close starts the listeners: the ball says they run,
// and a window that went meanwhile is not drawn on.
TEST_F(MainWindowTest, SettingsClosedDuringTheWaitForANetworkShowTheListenersReady) {
  SetHTTPPort(FreePort());  // nothing listens there
  const int port = FreePort();
  AddAccount("ann@example.com", kEnabled, AccountType::Pop3, port);
  MainWindow& w = StartUp();
  ASSERT_EQ(w.StatusPicture(), "ballred.png");
  ASSERT_EQ(ListenerCount(), 0u);

  services::ShowPreferencesWindow();
  PreferencesWindow* settings = PreferencesWindow::Current();
  ASSERT_NE(settings, nullptr);
  // Nothing is awaited after this call: by the time it returns, the window is gone, the listener
  // accepts and the ball is green. The settings pointer is not used again.
  settings->Close();
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
  EXPECT_EQ(w.StatusPicture(), "ballgreen.png");
  EXPECT_EQ(w.StatusCanvas()->toolTip().toStdString(), "Ready.");
  w.TimerProgressBar_Action();  // the wait has ended: the next tick leaves the ball as it is
  EXPECT_EQ(w.StatusPicture(), "ballgreen.png");

  // From here on w refers to a deleted window, so only the run is used; it must restart its
  // listeners with no window to draw on.
  delete window.data();
  run->RestartListeners();
  EXPECT_EQ(ListenerCount(), 1u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(MainWindowTest, AccountsThatCannotListenAreReportedAndSkipped) {
  NetworkUp();
  const int port = FreePort();
  AddAccount("first@example.com", kEnabled, AccountType::Pop3, port);
  AddAccount("disabled@example.com", rows::AccountStatus::kDisabled, AccountType::Pop3Tls, FreePort());
  // Stored like any other type, it yields neither a listener nor an error.
  AddAccount("oddtype@example.com", kEnabled, static_cast<AccountType>(4), FreePort());  // no menu item's
  AddAccount("imap@example.com", kEnabled, AccountType::Imap, FreePort());
  AddAccount("same-port@example.com", kEnabled, AccountType::ImapTls, port);

  StartUp();
  // Of five accounts, the disabled one and the one of type 4 are passed over silently, and the
  // last finds its port held by the first. That leaves the POP3 and the IMAP account, and one
  // error.
  EXPECT_EQ(ListenerCount(), 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ErrorShown("Error listening.", "same-port@example.com"));
  EXPECT_TRUE(CanConnect("127.0.0.1", port));

  // A second start without a stop keeps the ports listened on; the one taken is said again.
  errors.clear();
  run->AccountSockets()->StartAllServerSockets();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], ErrorShown("Error listening.", "same-port@example.com"));
  EXPECT_EQ(ListenerCount(), 2u);
  EXPECT_TRUE(CanConnect("127.0.0.1", port));
}

TEST_F(MainWindowTest, QuitAsksUnlessSwitchedOff) {
  struct Case {
    std::optional<bool> prompt;  // the stored switch; none without a GeneralPreferences row
    bool asks;
  } cases[] = {{std::nullopt, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    // to_string turns the bool into "1" or "0" for the trace.
    SCOPED_TRACE(c.prompt ? std::to_string(*c.prompt) : "no row");
    Prefs("DELETE FROM GeneralPreferences");  // as a new file has it
    if (c.prompt) {
      ASSERT_TRUE(rows::SaveSettings([&](auto& v) { v.SetOn(modGeneralSettings::kPromptBeforeExit, *c.prompt); }));
    }
    NetworkUp();
    const int port = FreePort();
    // Every round takes a new port, so the account of the round before is removed to leave one
    // listener to count.
    ASSERT_TRUE(rows::RemoveAccounts());
    AddAccount("ann@example.com", kEnabled, AccountType::Pop3, port);
    MainWindow& w = StartUp();

    runner->asked.clear();
    if (c.asks) {
      runner->boxAnswers = {ui::Button::No};
      // True means that the quit was called off, and window and listener stay; false, below, means
      // that it went through.
      EXPECT_TRUE(w._FileQuit_Action());  // cancelled
      EXPECT_EQ(runner->Count("box"), 1);
      EXPECT_EQ(runner->Last("box"), "Are you sure that you want to quit Brisko?");
      EXPECT_TRUE(w.isVisible());
      EXPECT_TRUE(CanConnect("127.0.0.1", port));
    }
    // Cleared again so that the count below covers the second quit alone: one box where the switch
    // asks, none where it is off.
    runner->asked.clear();
    runner->boxAnswers = {ui::Button::Yes};
    EXPECT_FALSE(w._FileQuit_Action());
    EXPECT_EQ(runner->Count("box"), c.asks ? 1 : 0);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(ListenerCount(), 0u);
    EXPECT_FALSE(CanConnect("127.0.0.1", port));
    // The quit turns this on so that closing the last window ends the program. It is switched off
    // at once, as the test's application has to outlive the loop.
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    QApplication::setQuitOnLastWindowClosed(false);
    delete window.data();
  }
}

TEST_F(MainWindowTest, BusyBarMovesWhileTheCounterIsAboveZero) {
  MainWindow w;
  QProgressBar* bar = w.MainProgressBar();
  MainWindow::SetTimer(false);  // a surplus false stays at 0
  EXPECT_EQ(MainWindow::TimerCount(), 0);
  w.TimerProgressBar_Action();
  // The window is never shown, so isVisible() would be false throughout; isVisibleTo() tells
  // whether the bar would show along with its window.
  EXPECT_FALSE(bar->isVisibleTo(&w));

  MainWindow::SetTimer(true);
  MainWindow::SetTimer(true);
  std::vector<int> values;
  for (int i = 0; i < 11; ++i) {
    w.TimerProgressBar_Action();
    values.push_back(bar->value());
  }
  // Each tick adds 10. The ninth gives 90, the tenth starts again at 0 instead of showing 100, and
  // the eleventh gives 10.
  EXPECT_EQ(values, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 10}));
  EXPECT_TRUE(bar->isVisibleTo(&w));

  MainWindow::SetTimer(false);  // one of two operations ended
  w.TimerProgressBar_Action();
  EXPECT_TRUE(bar->isVisibleTo(&w));
  // The second false takes the count from 1 to 0, and the tick after it hides the bar and sets it
  // back to 0.
  MainWindow::SetTimer(false);
  w.TimerProgressBar_Action();
  EXPECT_FALSE(bar->isVisibleTo(&w));
  EXPECT_EQ(bar->value(), 0);
}

TEST_F(MainWindowTest, BusyCounterIsSafeFromManyThreads) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread raises the counter before it lowers it, so the count never has to go below 0 and
    // the floor there cannot hide a lost update. The 8,000 raises and 8,000 lowerings must cancel
    // out exactly.
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        MainWindow::SetTimer(true);
        MainWindow::SetTimer(false);
      }
    });
  }
  // Destroying a jthread joins it, so the count is read after the last change.
  threads.clear();
  EXPECT_EQ(MainWindow::TimerCount(), 0);
}

TEST_F(MainWindowTest, PositionIsClampedAndOnlyTheCornerIsRestored) {
  NetworkUp();
  ASSERT_TRUE(modGeneralSettings::SaveMainWindowPlace({.left = 0, .top = 200, .width = 500, .height = 300}));
  MainWindow& w = StartUp();
  // The left edge of 0 is moved to 10, while the top of 200 is far enough in and stays. The stored
  // 500 by 300 is ignored in favour of the window's own size.
  EXPECT_EQ(w.pos(), QPoint(10, 200));
  EXPECT_EQ(w.centralWidget()->size(), QSize(149, 41));

  w.move(3, 20);
  QApplication::processEvents();
  // Reads the table itself, which shows that the limits are applied on saving: (3, 20) is stored
  // as (10, 50), so the least left is 10 and the least top 50.
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT left, top FROM MainWindow");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("left").IntegerValue(), 10);
  EXPECT_EQ(rs->Field("top").IntegerValue(), 50);
}

TEST_F(MainWindowTest, UnhandledErrorsShowTheErrorWindowAndTheProgramGoesOn) {
  // An empty message is shown as "unspecified" after the error's number. On the GUI thread the
  // window comes at once, with no events handled in between.
  EXPECT_TRUE(App::Event_UnhandledException(7, ""));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "(7) unspecified");
  EXPECT_EQ(errors[0].second,
            "Do you need to update your database?\r\nAre you running the program from the download archive?\r\n");

  // From a worker thread the error reaches the GUI thread.
  errors.clear();
  // An exception that left the thread's function would end the process, so RunGuarded has to catch
  // it there. A runtime_error carries no number and is shown as 0.
  std::thread worker([] { App::RunGuarded([] { throw std::runtime_error("boom"); }); });
  worker.join();
  // The worker only hands the error over; it is shown when the GUI thread next handles events.
  EXPECT_TRUE(errors.empty());
  QApplication::processEvents();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "(0) boom");
}

TEST_F(MainWindowTest, TransparencyTakesOnlyValuesFromZeroToOne) {
  QWidget w;
  // Both ends of the range count as valid. 0.2 comes last so that the next loop starts from a
  // value that is neither limit.
  for (double alpha : {0.0, 1.0, 0.2}) {
    modSystem::SetTransparency(&w, alpha);
    EXPECT_DOUBLE_EQ(w.windowOpacity(), alpha);
  }
  for (double alpha : {1.5, -0.1}) {
    // A value out of range is ignored, not clamped: 1.5 would otherwise give 1.0 and -0.1 would
    // give 0.0, but 0.2 stays.
    modSystem::SetTransparency(&w, alpha);
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 0.2);
  }
  modSystem::SetTransparency(nullptr, 0.5);  // nothing to do
}

}  // namespace
