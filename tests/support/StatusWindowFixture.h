#pragma once
// A test that starts the status window in its own folders: errors shown are collected, relays
// listen for real, message boxes are scripted, and the network test host is loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "support/TestEnv.h"
#include "ui/MainWindow.h"
#include "ui/Wiring.h"
#include "ui/WiringRun.h"
#include "support/UiHarness.h"

namespace uitest {

class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run = wiring::InstallServices();  // the program's own services, then the test's error window
    services::InstallErrorWindow([this](const std::string& e, const std::string& h) { errors.emplace_back(e, h); });
    setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
  }
  void TearDown() override {
    delete window.data();
    // The run's listeners and forwarding timer go with the test.
    run->End();
    unsetenv("BRISKO_NETWORK_TEST_HOST");
    services::InstallErrorWindow([](const std::string&, const std::string&) {});
  }

  static void Prefs(const std::string& sql, const platform::DbParams& params = {}) {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute(sql, params)) << sql << ": " << db->ErrorMessage();
  }
  // Listeners running now, of the run's listeners.
  size_t ListenerCount() const { return run->ServerSocketCount(); }
  // A new status window, shown and initialised as at start-up (any earlier one is closed).
  MainWindow& StartUp() {
    Initialize();
    AwaitTheLists();
    return *window;
  }
  // The start alone, as the program runs it before its event loop: no event is let through.
  void Initialize() {
    delete window.data();
    window = new MainWindow(run);
    window->show();
    window->Initialize();
  }
  // The lists are made on a worker while the listeners run. Events run meanwhile, as they do in
  // the program. Once the program quits no make is finished: there is nothing to wait for.
  void AwaitTheLists() {
    if (App::Quitting()) return;
    EXPECT_TRUE(uitest::WaitFor([] { return modSettings::ListsMade(); })) << "the lists were never made";
  }

  TestEnv env;
  std::shared_ptr<wiring::Run> run;
  std::vector<std::pair<std::string, std::string>> errors;
  ScriptedRunnerScope runner;
  ui::Guarded<MainWindow> window;
};

}  // namespace uitest
