// What a pane's work hands back reaches the window's thread once the work has ended, told whether
// the window is still open; `ended` follows it either way.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/modDatabase.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

using Strings = std::vector<std::string>;

TEST(PaneCalls, AWorksResultRunsOnTheWindowThreadToldWhetherTheWindowIsStillOpen) {
  TestEnv env;
  uitest::LinkImages(env.AppFolder());
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  const std::thread::id windowThread = std::this_thread::get_id();
  Strings told;
  // Builds a callback that records its own run: say("shown") called with true on the window's
  // thread adds "shown open". A run on another thread adds a suffix, so the comparisons below
  // check the thread as well as the order.
  const auto say = [&](const char* what) {
    return [&told, what, windowThread](bool open) {
      told.push_back(std::string(what) + (open ? " open" : " gone") +
                     (std::this_thread::get_id() == windowThread ? "" : " off the window thread"));
    };
  };
  PreferencesWindow* window = PreferencesWindow::PreferencesWindowInstance();
  auto work = window->General().RunWork(
      "a work of the test", [&](std::stop_token) -> SettingsPane::Done { return say("shown"); }, say("ended"));
  work->Wait();
  // Wait() covers the work alone. Its callbacks are queued for this thread, which was blocked
  // until now, so they are delivered by hand.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(told, (Strings{"shown open", "ended open"}));

  told.clear();
  std::promise<void> release;
  work = window->General().RunWork(
      "a work of the test",
      [&, released = release.get_future().share()](std::stop_token) -> SettingsPane::Done {
        // Keeps the work unfinished until the window has gone, so its result can only arrive
        // afterwards.
        released.wait();
        return say("shown");
      },
      say("ended"));
  window->Close();
  uitest::Settle();
  // Has to come before Wait(), which would otherwise never return.
  release.set_value();
  work->Wait();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(told, (Strings{"shown gone", "ended gone"}));
}

}  // namespace
