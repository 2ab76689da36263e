// Each pane of the settings window driven alone: made on a bare window that holds the
// controls of the layout, with a stand-in for the settings window's frame, and no
// PreferencesWindow at all. What the pane loads, what its controls do and what its save
// stores is the pane's own work. The Corvian pane is the one driven in an open window: what
// its work hands back goes to the pane of the window open then, reached through that window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "classifiers/ClassifierFixtures.h"
#include "classifiers/CorvianFixtures.h"
#include "classifiers/modObfuscatedWords.h"
#include "core/App.h"
#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "reporting/modSMTPSettings.h"
#include "support/FileText.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/AccountsPane.h"
#include "ui/settings/CorvianPane.h"
#include "ui/settings/CountriesPane.h"
#include "ui/settings/GeneralPane.h"
#include "ui/settings/ListPane.h"
#include "ui/settings/ObfuscatedWordsPane.h"
#include "ui/settings/ReportPane.h"
#include "ui/settings/TextProperty.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

namespace {

using modFilterLists::List;

// What the panes ask of the window, answered and counted.
class FakeFrame : public PaneFrame {
 public:
  bool Loading() const override { return loading; }
  void ShowPane(int page) override { shown.push_back(page); }
  void SaveAllPanes() override { ++saves; }
  void ReloadPane(std::string_view name) override { reloaded.emplace_back(name); }
  bool SwitchShownOn(std::string_view) override { return false; }
  bool PaneWorking() override { return false; }
  SettingsPane* Pane(std::string_view) override { return nullptr; }

  bool loading = false;
  std::vector<int> shown;
  int saves = 0;
  std::vector<std::string> reloaded;
};

std::vector<std::string> Texts(List list) {
  std::vector<std::string> texts;
  for (const auto& row : modFilterLists::Load(list).value_or(std::vector<modFilterLists::Row>{})) {
    texts.push_back(row.text);
  }
  return texts;
}

using uitest::Column;

class PanesAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    modDatabase::OpenPreferencesDatabase();
    modDatabase::OpenBriskoDatabase();
    prefs_layout::Build(*host);
  }
  void TearDown() override { uitest::CloseAllWindows(); }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  FakeFrame frame;
  ui::Window* host = new ui::Window;  // closed, and so deleted, by the tear-down
};

// Each list loads its table, takes an added, an updated and a deleted entry through its
// buttons, and its save stores them once: a second save writes nothing. Rows still coming in
// (a download) go in with the save, and an export shows them first.
TEST_F(PanesAlone, EachListPaneLoadsEditsAndSavesItsOwnTable) {
  const ListPane::Names* const lists[] = {&ListPane::kFriends, &ListPane::kWhitelist, &ListPane::kBlacklist,
                                          &ListPane::kIgnorelist};
  for (size_t i = 0; i < std::size(lists); ++i) {
    SCOPED_TRACE(lists[i]->listBox);
    std::vector<modFilterLists::Row> stored = {{modFilterLists::kNewKey, "one"}, {modFilterLists::kNewKey, "two"}};
    ASSERT_TRUE(modFilterLists::Save(lists[i]->list, {}, stored));
    ListPane pane(*host, *lists[i]);
    pane.Bind();
    pane.Load();
    ui::ListBox* lb = pane.List();
    ASSERT_EQ(Column(lb, 1), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(pane.Changed());
    EXPECT_EQ(PreferencesWindow::Current(), nullptr);

    lb->ListIndex(0);
    EXPECT_EQ(pane.Field()->Text(), "one");
    pane.Field()->Text("uno");
    pane.UpdateButton()->click();
    lb->ListIndex(1);
    pane.DeleteButton()->click();
    pane.Field()->Text("three");
    pane.AddButton()->click();
    EXPECT_TRUE(pane.Changed());
    int finished = 0;
    pane.Receive({.finish = [&] { ++finished; pane.AppendNew({"four"}); },
                  .take = [] { return std::vector<std::string>{}; }});

    pane.Save();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(pane.Changed());
    EXPECT_TRUE(pane.DeleteQueue().empty());
    EXPECT_EQ(Texts(lists[i]->list), (std::vector<std::string>{"uno", "three", "four"}));
    for (const std::string& key : Column(lb, 0)) EXPECT_NE(key, modFilterLists::kNewKey);
    pane.Save();  // nothing changed: nothing written
    EXPECT_EQ(Texts(lists[i]->list), (std::vector<std::string>{"uno", "three", "four"}));

    const int before = finished;
    pane.ExportButton()->click();  // the chooser is cancelled: the rows came in first all the same
    EXPECT_EQ(finished, before + 1);
  }
}

// The stored account shows in the list and its fields; an added one is proposed the next local
// port, takes what its fields are given, and is stored once by the save, which gives it its key.
TEST_F(PanesAlone, AccountsPaneShowsAddsAndStoresAccounts) {
  modAccounts::AccountCells stored{"-1", "Work", "0", "2", "me@example.org", "localhost", "2020",
                                   "imap.example.org", "143", "Orvo", ""};
  ASSERT_TRUE(modAccounts::InsertAccount(stored));
  App::NextLocalPort(0);
  FakeFrame frame;
  AccountsPane pane(*host, frame);
  pane.Bind();
  pane.Load();
  ui::ListBox* lb = pane.AccountsListBox();
  ASSERT_EQ(lb->RowCount(), 1);
  EXPECT_FALSE(pane.Changed());
  EXPECT_FALSE(pane.AccountsGroupBox()->isEnabled());
  lb->ListIndex(0);
  EXPECT_TRUE(pane.AccountsGroupBox()->isEnabled());
  EXPECT_EQ(pane.AccountRemoteServerEditField()->Text(), "imap.example.org");
  EXPECT_EQ(pane.AccountTypePopupMenu()->ListIndex(), 2);

  pane.AddAccountButton()->click();
  EXPECT_EQ(pane.AccountLocalPortEditField()->Text(), "2021");
  pane.AccountRemoteServerEditField()->Text("pop.example.net");
  EXPECT_TRUE(pane.Changed());
  pane.Save();
  pane.Save();
  const auto accounts = modAccounts::LoadAccounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1][modAccounts::kRemoteServer], "pop.example.net");
  EXPECT_EQ(lb->Cell(1, modAccounts::kKey), accounts[1][modAccounts::kKey]);
}

// The countries of the reference file with their marks; a tick is stored at once and the pane
// has nothing left to save.
TEST_F(PanesAlone, CountriesPaneStoresATickAtOnce) {
  {
    auto db = fixtures::CreateFile(env.AppFolder() / "countries.data");
    db.Execute("CREATE TABLE countries (countrycode text, countrydesc text, region text, filter integer)");
    db.Execute("INSERT INTO countries VALUES ('FR', 'France', 'Europe', 0), ('RU', 'Russia', 'Europe', 1)");
  }
  CountriesPane pane(*host);
  pane.Bind();
  pane.Load();
  ui::ListBox* lb = pane.CountriesListbox();
  ASSERT_EQ(Column(lb, 1), (std::vector<std::string>{"FR", "RU"}));
  EXPECT_FALSE(lb->CellCheck(0, 0));
  EXPECT_TRUE(lb->CellCheck(1, 0));
  lb->model()->setData(lb->model()->index(0, 0), Qt::Checked, Qt::CheckStateRole);  // as the user's click does
  EXPECT_FALSE(pane.Changed());
  CountriesPane again(*host);
  lb->DeleteAllRows();
  again.Load();
  EXPECT_TRUE(lb->CellCheck(0, 0));
}

// The words of the word file; an added word is written by the save, which rewrites the file.
TEST_F(PanesAlone, ObfuscatedWordsPaneRewritesTheWordFile) {
  fixtures::WriteObfuscated(env.AppFolder(), {"cialis"});
  ObfuscatedWordsPane pane(*host);
  pane.Bind();
  pane.Load();
  ASSERT_EQ(Column(pane.ObfuscationListBox(), 1), std::vector<std::string>{"cialis"});
  pane.ObfuscatedWordEditField()->Text("viagra");
  pane.ObfuscatedAddBevelButton()->click();
  EXPECT_TRUE(pane.Changed());
  pane.Save();
  EXPECT_FALSE(pane.Changed());
  EXPECT_EQ(modObfuscatedWords::Load(), (std::vector<std::string>{"cialis", "viagra"}));
}

// A profile without the general row keeps the pane changed after the loads, so that the row is
// stored; a switch flips and is stored; a changed HTTP port is asked about before the window
// goes, and going back to it shows the pane's page through the frame.
TEST_F(PanesAlone, GeneralPaneStoresItsSwitchesAndAsksAboutTheHTTPPort) {
  GeneralPane pane(*host, frame);
  pane.Bind();
  pane.LoadsStarting();
  pane.Load();
  pane.LoadsDone();
  EXPECT_TRUE(pane.Changed()) << "the missing row is stored by the next save";
  EXPECT_FALSE(GeneralPane::SwitchIsOn(pane.TrainingBevelButton()));
  pane.TrainingBevelButton()->click();
  EXPECT_TRUE(GeneralPane::SwitchIsOn(pane.TrainingBevelButton()));

  EXPECT_TRUE(pane.ValidateBeforeClose());  // the port as loaded: nothing to ask
  pane.HTTPPortEditField()->Text("8080");
  runner->boxAnswers = {ui::Button::Cancel};
  EXPECT_FALSE(pane.ValidateBeforeClose());
  EXPECT_EQ(frame.shown, std::vector<int>{prefs_layout::kGeneralPage});
  runner->boxAnswers = {ui::Button::Ok};
  EXPECT_TRUE(pane.ValidateBeforeClose());
  EXPECT_EQ(runner->Count("box"), 2);

  pane.Save();
  EXPECT_FALSE(pane.Changed());
  const auto stored = modGeneralSettings::Current();
  EXPECT_TRUE(stored->On(modGeneralSettings::kTraining));
  EXPECT_EQ(stored->Number(modGeneralSettings::kHTTPPort), 8080);
}

// The collected spam and the chosen message's text come from workers, and an edited SMTP
// setting is stored by the save.
TEST_F(PanesAlone, ReportPaneShowsTheCollectedSpamAndStoresItsSettings) {
  ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute(
      "INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent, "
      "excludedcountry) VALUES (0, 'pills', 'spam@example.net', '<p>', 'Subject: pills', 0)"));
  ReportPane pane(*host, frame);
  pane.Bind();
  frame.loading = true;
  pane.Load();
  frame.loading = false;
  ui::ListBox* lb = pane.ReportingListBox();
  ASSERT_TRUE(uitest::WaitFor([&] { return lb->isEnabled(); }));
  ASSERT_EQ(Column(lb, 3), std::vector<std::string>{"pills"});
  lb->ListIndex(0);
  EXPECT_TRUE(uitest::WaitFor([&] { return pane.ReportingPreviewEditField()->Text() == "Subject: pills"; }));
  EXPECT_TRUE(pane.ReportSelectedButton()->isEnabled());
  EXPECT_FALSE(pane.Changed());

  pane.SMTPServerEditField()->Text("smtp.example.org");
  EXPECT_TRUE(pane.Changed());
  pane.Save();
  EXPECT_FALSE(pane.Changed());
  EXPECT_EQ(modSMTPSettings::Load().name, "smtp.example.org");
  pane.ClearAbuseQueue();  // no run: nothing to stop
  EXPECT_FALSE(pane.ReportRunning());
}

// A pane's work that throws is said in the log, and what the pane does at its end runs all
// the same, on the window's thread: the controls it turned off come back (a complaint run, a
// download). Scope: per work.
TEST_F(PanesAlone, AWorkThatThrowsStillEndsOnTheWindowsThread) {
  class WorkingPane : public SettingsPane {
   public:
    using SettingsPane::SettingsPane;
    using SettingsPane::Done;
    using SettingsPane::RunWork;
    void Bind() override {}
    void Load() override {}
    void Save() override {}
  };
  App::Debug(true);
  WorkingPane pane(*host);
  int shown = 0;
  std::vector<bool> ended;
  pane.RunWork(
      "the test's work",
      [&](std::stop_token) -> WorkingPane::Done {
        throw std::runtime_error("it broke");
      },
      [&](bool open) { ended.push_back(open); });
  pane.RunWork(
      "the test's other work", [&](std::stop_token) -> WorkingPane::Done { return [&](bool) { ++shown; }; },
      [&](bool open) { ended.push_back(open); });
  ASSERT_TRUE(uitest::WaitFor([] { return App::WaitForWork(std::chrono::steady_clock::now()); }));
  uitest::Settle();
  EXPECT_EQ(ended, (std::vector<bool>{true, true}));
  EXPECT_EQ(shown, 1);
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find("Error in the test's work, it broke"), std::string::npos);
}

std::string BriskoValue(const std::string& sql) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(sql);
  return rs && !rs->AtEnd() ? rs->IdxField(1).StringValue() : "none";
}

// The Corvian pane's work ends in the pane of the settings window open then, reached through
// that window alone: so this pane is driven as the open window's, with the window as its frame.
// An added word is stored by the save; a training runs on its worker, has the frame reload the
// friends it added (the switch as the window shows it) and marks its row; Test saves every pane
// through the frame before it rates.
TEST_F(PanesAlone, CorvianPaneStoresWordsTrainsAndTellsTheFrame) {
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute(
      "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
      "VALUES (0, 'meeting', 'ann@example.com', '<m>', 'From: ann@example.com\r\nSubject: meeting\r\n\r\n"
      "meeting agenda')"));
  PreferencesWindow::Show();
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr);
  CorvianPane& pane = w->Corvian();
  ui::ListBox* training = pane.TrainingListBox();
  ASSERT_TRUE(uitest::WaitFor([&] { return !pane.WordListsAwaited() && !pane.TrainingMessagesAwaited(); }));
  ASSERT_EQ(training->RowCount(), 1);
  EXPECT_FALSE(pane.TrainGoodBevelButton()->isEnabled());

  pane.GoodwordWordEditField()->Text("lunch");
  pane.GoodwordWeightEditField()->Text("4");
  pane.GoodwordsAddButton()->click();
  EXPECT_TRUE(pane.Changed());
  pane.Save();
  EXPECT_FALSE(pane.Changed());
  EXPECT_EQ(BriskoValue("SELECT weight FROM GoodWords WHERE word = 'lunch'"), "4");

  w->General().AddTrainedAsGoodToFriends()->click();  // shown on, not saved
  ASSERT_TRUE(GeneralPane::SwitchIsOn(w->General().AddTrainedAsGoodToFriends()));
  training->ListIndex(0);
  pane.TrainGoodBevelButton()->click();
  EXPECT_TRUE(pane.CorvianWorking());
  // Its end comes back as a queued call once the work has ended, and what that starts (the
  // friends' reload) ends too.
  ASSERT_TRUE(uitest::WaitFor([] {
    if (!App::WaitForWork(std::chrono::steady_clock::now())) return false;
    uitest::Settle();
    return App::WaitForWork(std::chrono::steady_clock::now());
  }));
  ASSERT_FALSE(pane.CorvianWorking()) << "the training's end never reached the open window's pane";
  EXPECT_EQ(Column(w->Friends().List(), 1), std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(training->Cell(0, 1), "1");
  EXPECT_EQ(BriskoValue("SELECT status FROM TrainingMessages"), "1");

  w->Whitelist().Field()->Text("^lunch$");
  w->Whitelist().AddButton()->click();
  training->ListIndex(-1);
  pane.TrainTestBevelButton_Action();  // no row chosen: the verdict is empty, and comes at once
  EXPECT_EQ(Texts(List::Whitelist), std::vector<std::string>{"^lunch$"});
  EXPECT_TRUE(modGeneralSettings::Current()->On(modGeneralSettings::kAddTrainedAsGoodToFriends));
  EXPECT_EQ(runner->Last("modal"), "TextProperty");
}

}  // namespace
