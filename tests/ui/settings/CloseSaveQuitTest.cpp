// The display goes while the close's save of a long list waits for the settings file, past the
// quit's grace: the end of the run waits for that save to its end, and the edit is stored. A
// program of its own, as a quit is not undone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataFileHolds.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "support/FileText.h"
#include "support/Patience.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/Wiring.h"
#include "ui/scripting/ScriptingService.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

TEST(CloseSaveAtTheEnd, TheDisplayGoingWaitsForTheSaveOfALongListToItsEnd) {
  TestEnv env;
  uitest::LinkImages(env.AppFolder());
  uitest::ScriptedRunnerScope runner;
  {
    // A profile with every row and the debug log on: the blacklist is the only pane the close saves.
    ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kDebug, true); }));
    std::vector<std::string> blacklist;
    for (int i = 0; i < 6000; ++i) blacklist.push_back("n" + std::to_string(i));
    ASSERT_TRUE(rows::AddToList(modFilterLists::List::Blacklist, blacklist));
  }
  App::Debug(true);
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  ASSERT_TRUE(uitest::WaitFor([&] { return w->Blacklist().List()->RowCount() == 6000; })) << "the list never came";
  w->Blacklist().Field()->Text("asked for");
  w->Blacklist().AddButton()->click();
  auto held = std::make_unique<settingstest::HeldLock>("protectpreferences");  // the list's save waits for it
  EXPECT_FALSE(w->Close());
  const auto saving = [](bool saves) {
    const auto running = App::RunningWork(saves);
    return std::find(running.begin(), running.end(), "the save of the lists") != running.end();
  };
  ASSERT_TRUE(saving(false)) << "the long list was not saved off the window's thread";
  EXPECT_TRUE(saving(true)) << "the save is not one the end of the run finishes";
  // Let go only once the quit's grace is over (the end says so), as a save slower than it would;
  // at once when the end has returned without waiting for the save.
  std::atomic<bool> ended{false};
  std::thread release([&] {
    const auto past = [&] {
      return testfiles::Slurp(env.LogFile()).find("Quit, waiting for the save of the lists to end past") !=
             std::string::npos;
    };
    EXPECT_TRUE(testsupport::Eventually([&] { return ended || past(); }) && past())
        << "the end of the run did not wait for the save: " << testfiles::Slurp(env.LogFile());
    held->Release();
    // Once the save has ended, the end of the run waits for it no longer: a save left listed
    // would keep it waiting for ever, so the test ends here, failed, instead of hanging.
    ASSERT_TRUE(testsupport::Eventually([&] { return !saving(false); })) << "the save never ended";
    if (saving(true)) {
      ADD_FAILURE() << "the save has ended, and the end of the run still waits for it";
      std::fflush(stdout);
      std::_Exit(1);
    }
  });
  scripting::ScriptingService scripting;
  wiring::EndRun(1, scripting, true);
  ended = true;
  release.join();
  const std::string log = testfiles::Slurp(env.LogFile());
  EXPECT_EQ(log.find("is left behind"), std::string::npos) << log;
  const auto stored = modFilterLists::Load(modFilterLists::List::Blacklist);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 6001u);
  EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [](const auto& row) { return row.text == "asked for"; }));
  uitest::CloseAllWindows();
}

}  // namespace
