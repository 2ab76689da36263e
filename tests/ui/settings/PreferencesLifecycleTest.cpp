// Opening and closing the settings window: the listeners keep answering while it is open and
// are restarted from the stored accounts when it closes (by Close or the close box); a second
// open and close without edits leaves the data files as they were; the Corvian Test button
// saves every pane.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "support/LoopbackPorts.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "platform/Folders.h"
#include "platform/Net.h"
#include "ui/MainWindow.h"
#include "ui/Wiring.h"
#include "ui/WiringRun.h"
#include "support/UiHarness.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesLoadProbe.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/TextProperty.h"
#include "ui/windows/MenuBar.h"

namespace {

using testnet::CanConnect;
using testnet::FreePort;

std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PreferencesLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    QApplication::setQuitOnLastWindowClosed(false);
    ui::InstallWindowServices(run);  // as the program does, then the test's error window
    services::InstallErrorWindow([this](const std::string& e, const std::string&) { errors.push_back(e); });
    setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1);
    ASSERT_TRUE(httpServer.Listen(0));
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    delete status.data();
    run->End();
    unsetenv("BRISKO_NETWORK_TEST_HOST");
  }

  // The status window after its start-up, with the run's listeners running.
  MainWindow& StartUp() {
    EXPECT_TRUE(rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, httpServer.Port()); }));
    status = new MainWindow(run);
    status->show();
    status->Initialize();
    // The lists are made on a worker while the listeners run; once the program quits none is.
    if (!App::Quitting()) {
      EXPECT_TRUE(uitest::WaitFor([] { return modSettings::ListsMade(); })) << "no lists made";
    }
    return *status;
  }

  // As the status window's Preferences... item opens it.
  PreferencesWindow* OpenPreferences() {
    services::ShowPreferencesWindow();
    uitest::Settle();
    return PreferencesWindow::Current();
  }

  TestEnv env;
  std::shared_ptr<wiring::Run> run = std::make_shared<wiring::Run>();
  platform::TcpListener httpServer;
  std::vector<std::string> errors;
  uitest::ScriptedRunnerScope runner;
  ui::Guarded<MainWindow> status;
};

TEST_F(PreferencesLifecycleTest, ClosingRestartsTheListenersFromTheStoredAccounts) {
  const int first = FreePort();
  const int second = FreePort();
  ASSERT_EQ(rows::AddAccount({.description = "ann", .emailAddress = "ann@example.com", .localServer = "localhost",
                              .localPort = first, .remoteServer = "127.0.0.1", .remotePort = 1}),
            1);
  MainWindow& main = StartUp();
  ASSERT_EQ(run->ServerSocketCount(), 1u);
  ASSERT_TRUE(CanConnect(first));

  // The Preferences... item opens the settings window; mail is still served meanwhile.
  ASSERT_TRUE(main._PreferencesItem_Action());
  uitest::Settle();
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
  EXPECT_TRUE(CanConnect(first));

  // What the accounts save would store takes effect when the window closes by Cmd+W.
  ASSERT_TRUE(rows::ChangeAccount(1, [&](auto& cells) { cells[modAccounts::kLocalPort] = std::to_string(second); }));
  EXPECT_TRUE(ui::MainMenuBar::Instance().Choose("CloseItem", w));
  uitest::Settle();
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_FALSE(CanConnect(first));
  EXPECT_TRUE(CanConnect(second));

  // The close box does the same; a disabled account then gets no listener.
  w = OpenPreferences();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(rows::ChangeAccount(1, rows::Disable));
  w->close();
  uitest::Settle();
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_FALSE(CanConnect(second));
  EXPECT_EQ(run->ServerSocketCount(), 0u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PreferencesLifecycleTest, OpeningAndClosingAgainChangesNoDataFile) {
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  // The first opening of a fresh profile may store default rows; its reads end first.
  PreferencesWindow* w = OpenPreferences();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().WordListsAwaited(); }));
  w->Close();
  uitest::Settle();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));

  const auto prefs = env.BriskoFolder() / "preferences.data";
  const auto brisko = env.BriskoFolder() / "brisko.data";
  const std::string prefsBefore = Bytes(prefs);
  const std::string briskoBefore = Bytes(brisko);
  ASSERT_FALSE(prefsBefore.empty());
  ASSERT_FALSE(briskoBefore.empty());

  w = OpenPreferences();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().WordListsAwaited(); }));
  EXPECT_FALSE(w->AnyPaneChanged()) << "a load marked a pane changed";
  EXPECT_EQ(w->FailedLoads(), 0);
  w->Close();
  uitest::Settle();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + testsupport::kPatience));
  EXPECT_TRUE(Bytes(prefs) == prefsBefore) << "preferences.data changed";
  EXPECT_TRUE(Bytes(brisko) == briskoBefore) << "brisko.data changed";
}

TEST_F(PreferencesLifecycleTest, TestButtonSavesEveryPaneThenShowsTheVerdict) {
  PreferencesWindow* w = OpenPreferences();
  ASSERT_NE(w, nullptr);
  w->Report().SMTPAbuseMessageEditField()->Text("Please stop this spam.");
  ASSERT_TRUE(w->Report().Changed());

  w->Corvian().TrainTestBevelButton_Action();
  EXPECT_FALSE(w->AnyPaneChanged());
  EXPECT_EQ(runner->Last("modal"), "TextProperty");
  auto* verdict = ui::Instance<TextProperty>();
  // No training message is selected: the verdict is empty.
  EXPECT_EQ(verdict->FindAs<ui::TextArea>("SimpleTextEditField")->Text(), "");
  verdict->FindAs<ui::PushButton>("OkPushButton")->click();
  uitest::Settle();

  // Saved once: closing now writes nothing more.
  const std::string prefsBefore = Bytes(env.BriskoFolder() / "preferences.data");
  w->Close();
  uitest::Settle();
  EXPECT_TRUE(Bytes(env.BriskoFolder() / "preferences.data") == prefsBefore);
}

// Rows added and removed around a Test-button save are stored once and removed once: a row
// that the first save inserted is not inserted again, and a key that the first save deleted
// is not deleted again when a new row has taken it meanwhile.
TEST_F(PreferencesLifecycleTest, TwoSavesInOneWindowStoreEveryRowOnce) {
  ASSERT_TRUE(rows::AddToList(modFilterLists::List::Whitelist, {"alpha", "beta"}));
  ASSERT_EQ(modFilterLists::Load(modFilterLists::List::Whitelist)->front().key, "1");
  PreferencesWindow* w = OpenPreferences();
  ASSERT_NE(w, nullptr);
  ui::ListBox* list = w->Whitelist().List();
  ASSERT_EQ(list->RowCount(), 2);
  listentries::HighLight(list, "beta");
  w->Whitelist().Delete();
  w->Friends().Field()->Text("ann@example.com");
  w->Friends().Add();
  w->Corvian().TrainTestBevelButton_Action();  // first save: beta (key 2) deleted, ann inserted

  w->Whitelist().Field()->Text("gamma");
  w->Whitelist().Add();
  w->Corvian().TrainTestBevelButton_Action();  // second save: gamma inserted, may take key 2
  w->Close();                        // third save
  uitest::Settle();

  auto db = modDatabase::OpenPreferencesDatabase();
  auto count = [&](const std::string& sql) {
    auto rs = db->Query(sql);
    return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM Friends WHERE emailaddress = 'ann@example.com'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM WhitelistExpressions WHERE expression = 'gamma'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM WhitelistExpressions WHERE expression = 'alpha'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM WhitelistExpressions"), 2);
}

TEST_F(PreferencesLifecycleTest, APaneThatFailsToLoadIsLoggedAndTheOthersLoad) {
  App::Debug(true);
  prefs_testing::SetLoadProbe([](const std::string& load) {
    if (load == "LoadCountries") throw std::runtime_error("no countries file");
  });
  PreferencesWindow* w = OpenPreferences();
  prefs_testing::SetLoadProbe(nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->FailedLoads(), 1);
  EXPECT_EQ(w->General().MessageSizeThresholdEditField()->Text(), "1000000");  // a later pane loaded
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
  const auto log = platform::ReadFile(env.LogFile());
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("Error loading settings pane, LoadCountries(): no countries file"), std::string::npos);
}

}  // namespace
