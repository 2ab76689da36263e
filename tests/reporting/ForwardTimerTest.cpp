// The forwarding timer: a turn runs on a thread of its own while the timer waits, and the timer
// comes back once the turn has ended; with forwarding off a tick only says so in the log.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "platform/Folders.h"
#include "reporting/ForwardTimer.h"
#include "support/QtTestEnv.h"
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

  auto prefs = modDatabase::OpenPreferencesDatabase();
  ASSERT_TRUE(prefs->Execute("INSERT INTO GeneralPreferences (forwardemail) VALUES (1)"));
  timer.TimerForward_Action();
  EXPECT_FALSE(timer.IsActive());
  // The turn fails at once (no address to forward to); the deadline only ends a hung test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!timer.IsActive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(timer.IsActive()) << "the timer never came back after the turn";
  EXPECT_EQ(modBusy::TimerCount(), 0);
  auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Collecting forwarding messages OFF"), std::string::npos);
  EXPECT_NE(log->find("Error forward Initialize(), "), std::string::npos);

  timer.Stop();
  EXPECT_FALSE(timer.IsActive());
}

}  // namespace
