// The forwarding timer: a turn runs on a thread of its own while the timer waits, and the timer
// comes back once the turn has ended; with forwarding off a tick only says so in the log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/Services.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "platform/Folders.h"
#include "reporting/ForwardTimer.h"
#include "support/Patience.h"
#include "support/QtTestEnv.h"
#include "support/Rows.h"
#include "support/TestEnv.h"

namespace {

const auto* const kQtCore = qttest::Install<QCoreApplication>();

TEST(ForwardTimerTest, ForwardingRunIsLoggedAndTheTimerComesBack) {
  TestEnv env;
  App::Debug(true);
  ForwardTimer timer;
  EXPECT_FALSE(timer.IsActive());
  timer.Start();
  timer.TimerForward_Action();  // no GeneralPreferences row: forwarding is off
  EXPECT_TRUE(timer.IsActive());

  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kForwardEmail, true); }));
  timer.TimerForward_Action();
  EXPECT_FALSE(timer.IsActive());
  // The turn fails at once (no address to forward to); once it has ended, the call that brings
  // the timer back waits on the event loop.
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience)) << "the turn never ended";
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(timer.IsActive()) << "the timer never came back after the turn";
  EXPECT_EQ(modBusy::TimerCount(), 0);
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Collecting forwarding messages OFF"), std::string::npos);
  EXPECT_NE(log->find("Error forward Initialize(), "), std::string::npos);

  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
}

// A stored forward-to address that cannot be sent to is said in a window once the start-up is
// through (from the event loop, not while it runs), naming the General pane; the turns that
// meet it again log it without another window. Another such address is said again.
TEST(ForwardTimerTest, AnAddressThatCannotBeSentToIsSaidOnceAtTheStart) {
  TestEnv env;
  App::Debug(true);
  std::vector<std::string> windows;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { windows.push_back(e + " " + h); });
  struct Restore {
    ~Restore() { services::InstallErrorWindow([](const std::string&, const std::string&) {}); }
  } restore;
  auto settle = [&](size_t count) {  // events until `count` windows, or the time is up
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do QCoreApplication::processEvents();
    while (windows.size() < count && std::chrono::steady_clock::now() < deadline);
    QCoreApplication::processEvents();
  };
  ASSERT_TRUE(rows::SaveSettings([](auto& v) {
    v.SetOn(modGeneralSettings::kForwardEmail, true);
    v.SetText(modGeneralSettings::kForwardAddress, "John Smith <john@fwd.test>");
  }));
  ForwardTimer timer;
  timer.Start();
  timer.CheckAddress();
  EXPECT_TRUE(windows.empty()) << "said before the event loop ran";
  settle(1);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], "Error forwarding mail. The forward-to address \"John Smith <john@fwd.test>\" is not an "
                        "address mail can be sent to. Nothing is forwarded until it is changed: type the address to "
                        "forward to in the General pane of the Preferences window. The queued messages wait "
                        "meanwhile, and none is given up for it.");
  // A turn meets it: logged, no second window.
  timer.TimerForward_Action();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!timer.IsActive() && std::chrono::steady_clock::now() < deadline) settle(0);
  ASSERT_TRUE(timer.IsActive()) << "the timer never came back after the turn";
  timer.CheckAddress();
  settle(0);
  EXPECT_EQ(windows.size(), 1u);
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Forward, the forward-to address \"John Smith <john@fwd.test>\" is not an address mail can be "
                      "sent to; nothing is forwarded until it is changed in the General pane."),
            std::string::npos);

  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetText(modGeneralSettings::kForwardAddress, "me@fwd..test"); }));
  timer.CheckAddress();
  settle(2);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_NE(windows[1].find("\"me@fwd..test\""), std::string::npos) << windows[1];
  timer.Stop();
}

}  // namespace
