// The Corvian pane of the open settings window, driven by clicks, with the stored rows read
// through a connection of the test's own.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <optional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/TestEnv.h"
#include "classifiers/CorvianFixtures.h"
#include "classifiers/modCorvianLists.h"
#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "platform/NamedLock.h"
#include "support/FileText.h"
#include "support/FullDisk.h"
#include "support/Rows.h"
#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"
#include "DataFileHolds.h"
#include "ui/scripting/modScriptCommands.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/TextProperty.h"
#include "ui/windows/Desktop.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using settingstest::HeldLock;
using settingstest::HeldWrite;

class CorvianPane : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    fixtures::WriteCorvianReferenceFiles(env.AppFolder());
    modDatabase::OpenBriskoDatabase();
    modDatabase::OpenPreferencesDatabase();
    db.SetDatabaseFile(env.BriskoFolder() / "brisko.data");
    ASSERT_TRUE(db.Connect());
  }
  void TearDown() override { uitest::CloseAllWindows(); }

  Rows Query(const std::string& sql) {
    Rows rows;
    db.ForEach(sql, {}, [&](const std::vector<platform::DbValue>& row) {
      std::vector<std::string> cells;
      for (const auto& v : row) cells.push_back(v.StringValue());
      rows.push_back(cells);
    });
    return rows;
  }
  int64_t Training(const std::string& subject, const std::string& body, const std::string& from = "alice@example.com") {
    const std::string message = fixtures::Message("Sender <" + from + ">", subject, body);
    db.Execute(
        "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
        "VALUES (0, ?, ?, ?, ?)",
        {subject, from, "<" + subject + ">", message});
    return db.LastRowID();
  }
  // The window on the pane, with what its workers read shown; one opened during a training
  // waits for its end instead.
  PreferencesWindow* Open() {
    PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
    w->ShowPane(prefs_layout::kCorvianPage);
    if (!w->Corvian().CorvianWorking()) {
      EXPECT_TRUE(Loaded(w)) << "the lists never came";
    }
    return w;
  }
  // Every work of the windows has ended and what it handed back is shown: the event after which
  // a state is checked, so that a state that never comes fails then, not at a wait's patience.
  // The Corvian threshold stored as the pane's save stores it.
  static void StoreThreshold(int percent) {
    modCorvianLists::PaneEdits edits;
    edits.threshold = std::to_string(percent);
    ASSERT_TRUE(modCorvianLists::SaveWordEdits(edits).ok);
  }
  // The keys of the stored friends.
  static std::vector<int32_t> FriendKeys() {
    std::vector<int32_t> keys;
    for (const auto& row : modFilterLists::Load(modFilterLists::List::Friends).value_or(std::vector<modFilterLists::Row>{}))
      keys.push_back(static_cast<int32_t>(std::stol(row.key)));
    return keys;
  }
  static bool Quiet() {
    return uitest::WaitFor([] {
      if (!App::WaitForWork(std::chrono::steady_clock::now())) return false;
      uitest::Settle();
      return App::WaitForWork(std::chrono::steady_clock::now());
    });
  }
  static bool Loaded(PreferencesWindow* w) {
    return Quiet() && !w->Corvian().WordListsAwaited() && !w->Corvian().TrainingMessagesAwaited();
  }
  void CloseWindow(PreferencesWindow* w) {
    w->Close();
    uitest::Settle();
  }
  static void Click(ui::BevelButton* b) {
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    b->click();
  }
  // The work has ended and the lists it read are shown.
  static bool Done(PreferencesWindow* w) {
    return Quiet() && !w->Corvian().CorvianWorking() && !w->Corvian().WordListsAwaited();
  }
  static std::vector<std::string> Column(ui::ListBox* lb, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < lb->RowCount(); ++r) out.push_back(lb->Cell(r, column));
    return out;
  }
  static int RowOf(ui::ListBox* lb, const std::string& word) {
    for (int r = 0; r < lb->RowCount(); ++r)
      if (lb->Cell(r, 1) == word) return r;
    return -1;
  }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  platform::Database db;
};

TEST_F(CorvianPane, TrainGoodTurnsBallsGreenCountsWordsAndTotals) {
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('cheap', 4), ('pills', 2)");
  Training("meeting agenda", "meeting tomorrow");
  Training("hello alpha", "hello alpha");
  Training("report", "report now beta");
  const int64_t untouched = Training("gamma", "gamma");
  PreferencesWindow* w = Open();
  ui::ListBox* list = w->Corvian().TrainingListBox();
  ASSERT_EQ(list->RowCount(), 4);
  EXPECT_FALSE(w->Corvian().TrainGoodBevelButton()->isEnabled());

  list->ListIndex(0);
  EXPECT_TRUE(w->Corvian().TrainGoodBevelButton()->isEnabled());
  EXPECT_TRUE(uitest::WaitFor(
      [&] { return w->Corvian().TrainingPreviewEditField()->Text().find("meeting tomorrow") != std::string::npos; }));
  list->Selected(1, true);
  list->Selected(2, true);
  EXPECT_NE(w->Corvian().TrainingPreviewEditField()->Text().find("meeting tomorrow"), std::string::npos) << "kept";
  Click(w->Corvian().TrainGoodBevelButton());
  EXPECT_FALSE(w->Corvian().TrainBadBevelButton()->isEnabled()) << "disabled while training";
  ASSERT_TRUE(Done(w));

  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"1", "1", "1", "0"}));
  EXPECT_EQ(Query("SELECT status FROM TrainingMessages ORDER BY messagenumber"), (Rows{{"1"}, {"1"}, {"1"}, {"0"}}));
  EXPECT_EQ(
      Query("SELECT word, weight FROM GoodWords WHERE word IN ('meeting','hello','report','now','the') ORDER BY word"),
      (Rows{{"hello", "2"}, {"meeting", "2"}, {"now", "1"}, {"report", "2"}}));
  // The lists were reloaded: their totals, and the row the loads wrote (total, spam, ham).
  const int good = w->Corvian().GoodwordlistListBox()->RowCount();
  EXPECT_EQ(w->Corvian().GoodwordsTotalEditField()->Text(), std::to_string(good));
  EXPECT_EQ(w->Corvian().BadwordsTotalEditField()->Text(), "2");
  EXPECT_EQ(Query("SELECT total, spam, ham FROM TotalMessages"),
            (Rows{{std::to_string(good + 2), "2", std::to_string(good)}}));
  EXPECT_NE(RowOf(w->Corvian().GoodwordlistListBox(), "meeting"), -1);
  EXPECT_TRUE(w->Corvian().TrainBadBevelButton()->isEnabled()) << "enabled again: rows still selected";
  (void)untouched;
}

TEST_F(CorvianPane, TrainBadWithTheStoredSwitchCollectsEachMessageOnce) {
  modGeneralSettings::Values stored;
  stored.SetOn(modGeneralSettings::kMoveTrainedAsBadToReporting, true);
  ASSERT_TRUE(modGeneralSettings::Save(stored));
  Training("cheap pills", "cheap pills now");
  Training("best offer", "best offer");
  PreferencesWindow* w = Open();
  ui::ListBox* list = w->Corvian().TrainingListBox();
  for (int round = 0; round < 2; ++round) {
    list->ListIndex(0);
    list->Selected(1, true);
    Click(w->Corvian().TrainBadBevelButton());
    ASSERT_TRUE(Done(w));
  }
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(Query("SELECT messagesubject, status, excludedcountry FROM ReportingMessages ORDER BY messagenumber"),
            (Rows{{"cheap pills", "0", "0"}, {"best offer", "0", "0"}}));
  EXPECT_EQ(Query("SELECT COUNT(DISTINCT messageguid), COUNT(*) FROM ReportingMessages"), (Rows{{"2", "2"}}));
  EXPECT_EQ(Query("SELECT weight FROM BadWords WHERE word = 'cheap'"), (Rows{{"2"}}));  // subject + body, once
  // The Report pane reads its collected spam again once a training has ended.
  ui::ListBox* collected = w->Report().ReportingListBox();
  ASSERT_TRUE(uitest::WaitFor([&] { return collected->isEnabled(); }));
  std::vector<std::string> subjects = Column(collected, 3);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"best offer", "cheap pills"}));
}

TEST_F(CorvianPane, AWordAddedThenTestThenCloseIsStoredOnce) {
  PreferencesWindow* w = Open();
  w->Corvian().GoodwordWordEditField()->Text("bonus");
  w->Corvian().GoodwordWeightEditField()->Text("5");
  Click(w->Corvian().GoodwordsAddButton());
  EXPECT_EQ(w->Corvian().GoodwordsTotalEditField()->Text(), "1");
  EXPECT_TRUE(w->Corvian().Changed());
  w->Corvian().TrainingListBox()->ListIndex(-1);
  w->Corvian().TrainTestBevelButton()->setEnabled(true);  // Test with no row selected: saves, rates nothing
  Click(w->Corvian().TrainTestBevelButton());
  EXPECT_EQ(runner->Count("modal"), 1);
  EXPECT_FALSE(w->Corvian().Changed());
  EXPECT_NE(w->Corvian().GoodwordlistListBox()->Cell(0, 0), "-1") << "the new key is written back";
  w->Corvian().RatingThresholdUpDownArrows()->Up();  // an edit: the close saves again
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords"), (Rows{{"bonus", "5"}}));
  EXPECT_EQ(modCorvianLists::LoadThreshold(), 91);
}

TEST_F(CorvianPane, PendingEditsSurvivePasteAndTrainAndTouchNoOtherWord) {
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('cheap', 4), ('pills', 2), ('offer', 7)");
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('agenda', 1)");
  Training("hello", "hello alpha");
  PreferencesWindow* w = Open();
  ui::ListBox* bad = w->Corvian().BadwordlistListBox();
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();

  // A bad word's weight changed, a good word deleted; then Paste Good renumbers nothing it should not.
  bad->ListIndex(RowOf(bad, "pills"));
  w->Corvian().BadwordWeightEditField()->Text("9");
  Click(w->Corvian().BadwordsEditButton());
  good->ListIndex(RowOf(good, "agenda"));
  Click(w->Corvian().GoodwordsDeleteButton());
  ui::SetClipboardText("offer offer, (offer!) the");
  EXPECT_TRUE(w->Corvian()._PasteGoodItem_Action());
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords ORDER BY word"), (Rows{{"meeting", "3"}, {"offer", "3"}}));
  EXPECT_EQ(RowOf(good, "agenda"), -1);
  EXPECT_NE(RowOf(good, "offer"), -1) << "the good list shows the pasted word";

  // Another edit, then Train Good: the edit is saved first and the lists reloaded after.
  bad->ListIndex(RowOf(bad, "cheap"));
  w->Corvian().BadwordWeightEditField()->Text("11");
  Click(w->Corvian().BadwordsEditButton());
  w->Corvian().TrainingListBox()->ListIndex(0);
  Click(w->Corvian().TrainGoodBevelButton());
  ASSERT_TRUE(Done(w));
  good->ListIndex(RowOf(good, "meeting"));
  Click(w->Corvian().GoodwordsDeleteButton());
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT word, weight FROM BadWords ORDER BY word"),
            (Rows{{"cheap", "11"}, {"offer", "7"}, {"pills", "9"}}));
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords ORDER BY word"),
            (Rows{{"alpha", "1"}, {"hello", "2"}, {"offer", "3"}}));
}

TEST_F(CorvianPane, ScriptedTrainingSavesTheOpenPaneFirstAndReloadsAfter) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('agenda', 1)");
  PreferencesWindow* w = Open();
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();
  good->ListIndex(RowOf(good, "meeting"));
  w->Corvian().GoodwordWeightEditField()->Text("8");
  Click(w->Corvian().GoodwordsEditButton());
  good->ListIndex(RowOf(good, "agenda"));
  Click(w->Corvian().GoodwordsDeleteButton());
  // Scripting commands run on the service's worker thread, as here.
  std::atomic<bool> done{false};
  std::thread script([&] {
    modScriptCommands::SaveRatedAsGood(fixtures::Message("Bob <bob@example.com>", "hello", "hello beta"));
    done = true;
  });
  EXPECT_TRUE(uitest::WaitFor([&] { return done.load(); }));
  script.join();
  uitest::Settle();
  ASSERT_TRUE(Loaded(w)) << "the lists never came again";
  EXPECT_FALSE(w->Corvian().Changed());
  EXPECT_NE(RowOf(good, "hello"), -1) << "reloaded";
  EXPECT_EQ(RowOf(good, "agenda"), -1);
  good->ListIndex(RowOf(good, "hello"));
  w->Corvian().GoodwordWeightEditField()->Text("6");
  Click(w->Corvian().GoodwordsEditButton());
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords ORDER BY word"),
            (Rows{{"beta", "1"}, {"hello", "6"}, {"meeting", "8"}}));
}

// Trainings from outside in a row (a mail client training through the scripting command) each
// ask for the word lists again: one read runs at a time, the one a newer ask makes stale stops,
// and the lists that come are the last stored, open to edits again.
TEST_F(CorvianPane, ReadsOfTheWordListsThatTrainingsMakeStaleStop) {
  db.Begin();
  for (int i = 0; i < 3000; ++i) db.Execute("INSERT INTO GoodWords (word, weight) VALUES (?, 1)", {"w" + std::to_string(i)});
  ASSERT_TRUE(db.Commit());
  PreferencesWindow* w = Open();
  const auto reads = [] {
    const auto running = App::RunningWork();
    return std::count(running.begin(), running.end(), "the read of the word lists");
  };
  auto held = std::make_unique<HeldLock>("protectbrisko");  // each read waits for it at its first page
  for (int i = 0; i < 20; ++i) modCorvianLists::AfterOutsideTraining();
  EXPECT_EQ(reads(), 1);
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('latest', 5)");
  modCorvianLists::AfterOutsideTraining();
  EXPECT_EQ(reads(), 1);
  EXPECT_FALSE(w->Corvian().GoodwordsAddButton()->isEnabled()) << "the lists take edits before they came";
  held->Release();
  ASSERT_TRUE(Loaded(w)) << "the lists never came";
  EXPECT_NE(RowOf(w->Corvian().GoodwordlistListBox(), "latest"), -1);
  EXPECT_EQ(w->Corvian().GoodwordlistListBox()->RowCount(), 3001);
  EXPECT_TRUE(w->Corvian().GoodwordsAddButton()->isEnabled());
  EXPECT_TRUE(uitest::WaitFor([&] { return reads() == 0; }));
}

// A training from outside (a mail client's script) that waits for a busy data file: from its
// start until the lists have been read again after its save (which may renumber their rows) the
// lists take no edit. Scope: each edit made while one such training runs; one the pane takes is
// stored, one it refuses stays in its field, and the lists take it once they have come.
TEST_F(CorvianPane, AnEditWhileATrainingFromOutsideWaitsIsStoredOrRefused) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  PreferencesWindow* w = Open();
  ::CorvianPane& p = w->Corvian();
  ui::ListBox* good = p.GoodwordlistListBox();
  auto held = std::make_unique<HeldLock>("protectbrisko");  // the training waits for it
  std::atomic<bool> done{false};
  // On a thread of its own, as the scripting service runs it.
  std::thread script([&] {
    modCorvianLists::TrainFromOutside(fixtures::Message("Bob <bob@example.com>", "hello", "hello beta"),
                                      modDatabase::TrainingStatus::kGood);
    done = true;
  });
  struct Ended {
    std::unique_ptr<HeldLock>& held;
    std::thread& script;
    ~Ended() {
      held.reset();
      if (script.joinable()) script.join();
    }
  } ended{held, script};
  ASSERT_TRUE(uitest::WaitFor([&] { return p.WordListsAwaited(); })) << "the training never began";
  p.GoodwordWordEditField()->Text("zzzrace");
  p.GoodwordWeightEditField()->Text("7");
  QTest::mouseClick(p.GoodwordsAddButton(), Qt::LeftButton);
  const bool taken = RowOf(good, "zzzrace") != -1;
  EXPECT_FALSE(taken) << "the list took an edit that the training's save may renumber";
  EXPECT_FALSE(p.GoodwordsAddButton()->isEnabled());
  if (!taken) {
    EXPECT_EQ(p.GoodwordWordEditField()->Text(), "zzzrace") << "a refused word stays in its field";
  }
  held->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return done.load(); }));
  script.join();
  ASSERT_TRUE(Quiet());
  EXPECT_FALSE(p.WordListsAwaited()) << "the lists stay closed after the training";
  EXPECT_NE(RowOf(good, "hello"), -1) << "the lists were not read again after the training";
  if (!taken && p.GoodwordsAddButton()->isEnabled()) Click(p.GoodwordsAddButton());
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT weight FROM GoodWords WHERE word = 'zzzrace'"), (Rows{{"7"}}));
}

// Per pending edit of the word lists: the edits a training from outside could not store before
// it (another program keeps brisko.data busy) keep the training from running, which answers that
// it failed; they stay in the window, which says so and takes edits again, and its close stores
// them. The window's thread answers while the training's thread waits for the file.
TEST_F(CorvianPane, EditsATrainingFromOutsideCouldNotStoreStayInTheWindowAndItDoesNotRun) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  Training("agenda", "meeting agenda");
  PreferencesWindow* w = Open();
  ::CorvianPane& p = w->Corvian();
  p.TrainingListBox()->ListIndex(0);
  p.GoodwordWordEditField()->Text("zzzpending");
  p.GoodwordWeightEditField()->Text("7");
  Click(p.GoodwordsAddButton());
  ASSERT_TRUE(p.Changed());
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  auto held = std::make_unique<settingstest::HeldWrite>(env.BriskoFolder() / "brisko.data");
  std::atomic<bool> done{false};
  std::string reply;
  std::thread script([&] {
    reply = modScriptCommands::SaveRatedAsGood(fixtures::Message("Bob <bob@example.com>", "hello", "hello beta"));
    done = true;
  });
  struct Ended {
    std::unique_ptr<settingstest::HeldWrite>& held;
    std::thread& script;
    ~Ended() {
      held.reset();
      if (script.joinable()) script.join();
      services::InstallErrorWindow([](const std::string&, const std::string&) {});
    }
  } ended{held, script};
  ASSERT_TRUE(uitest::WaitFor([&] { return p.WordListsAwaited(); })) << "the training never began";
  // The pane's own training would save the filter before the edits are stored.
  if (p.TrainGoodBevelButton()->isEnabled()) p.TrainGoodBevelButton()->click();
  EXPECT_FALSE(p.CorvianWorking()) << "a training of the pane ran while the edits handed over were being stored";
  bool answeredWhileTheSaveWaits = false;
  ASSERT_TRUE(uitest::WaitFor(
      [&] {
        if (p.WordListsAwaited() && errors.empty()) answeredWhileTheSaveWaits = true;
        return done.load();
      },
      30000));
  script.join();
  uitest::Settle();
  EXPECT_TRUE(answeredWhileTheSaveWaits) << "the window's thread waited on brisko.data for the edits' save";
  EXPECT_EQ(reply.rfind("Failed. The training was not stored: the word list edits of the open settings window", 0), 0u)
      << reply;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error saving the Corvian filter's edits.", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("busy"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("They stay in the window: closing it stores them"), std::string::npos) << errors[0];
  EXPECT_TRUE(p.Changed());
  EXPECT_FALSE(p.WordListsAwaited()) << "the lists take no edit again";
  EXPECT_NE(RowOf(p.GoodwordlistListBox(), "zzzpending"), -1);
  held->Release();
  EXPECT_TRUE(Query("SELECT word FROM GoodWords WHERE word = 'hello'").empty()) << "the training ran";
  EXPECT_EQ(Query("SELECT status FROM TrainingMessages"), (Rows{{"0"}}));
  CloseWindow(w);
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_EQ(Query("SELECT weight FROM GoodWords WHERE word = 'zzzpending'"), (Rows{{"7"}}));
}

// Per close asked while a training from outside stores the window's edits: the window waits for
// them, and goes once they are stored (the training then runs), or stays with them and says so
// when they could not be (another program held the file past its busy time); closed again then,
// it stores them.
TEST_F(CorvianPane, AClosingWhileATrainingFromOutsideStoresTheEditsWaitsForThem) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "not stored");
    const std::string word = stored ? "cheap" : "offer";  // the message's one word
    db.Execute("DELETE FROM GoodWords");
    PreferencesWindow* w = Open();
    ::CorvianPane& p = w->Corvian();
    p.GoodwordWordEditField()->Text("zzzclose");
    p.GoodwordWeightEditField()->Text("4");
    Click(p.GoodwordsAddButton());
    std::vector<std::string> errors;
    services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
    std::unique_ptr<settingstest::HeldByThread> held;
    if (stored) {
      held = std::make_unique<HeldLock>("protectbrisko");
    } else {
      held = std::make_unique<HeldWrite>(env.BriskoFolder() / "brisko.data");
    }
    std::atomic<bool> done{false};
    std::string reply;
    std::thread script([&] {
      reply = modScriptCommands::SaveRatedAsBad(fixtures::Message("Shop <shop@spam.test>", word, word));
      done = true;
    });
    struct Ended {
      std::unique_ptr<settingstest::HeldByThread>& held;
      std::thread& script;
      ~Ended() {
        held.reset();
        if (script.joinable()) script.join();
        services::InstallErrorWindow([](const std::string&, const std::string&) {});
      }
    } ended{held, script};
    ASSERT_TRUE(uitest::WaitFor([&] { return p.WordListsAwaited(); })) << "the training never began";
    w->Close();
    uitest::Settle();
    EXPECT_EQ(PreferencesWindow::Current(), w) << "the window went before its edits were stored";
    if (stored) held->Release();
    ASSERT_TRUE(uitest::WaitFor([&] { return done.load(); }, 30000));
    script.join();
    held.reset();
    ASSERT_TRUE(Quiet());
    if (stored) {
      EXPECT_EQ(reply, "Ok.");
      EXPECT_EQ(PreferencesWindow::Current(), nullptr) << "the window stayed once its edits were stored";
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(reply.rfind("Failed.", 0), 0u) << reply;
      ASSERT_EQ(PreferencesWindow::Current(), w) << "the window went with edits it could not store";
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("They stay in the window"), std::string::npos) << errors[0];
      EXPECT_NE(RowOf(p.GoodwordlistListBox(), "zzzclose"), -1);
      CloseWindow(w);
      EXPECT_EQ(PreferencesWindow::Current(), nullptr);
    }
    EXPECT_EQ(Query("SELECT weight FROM GoodWords WHERE word = 'zzzclose'"), (Rows{{"4"}}));
    EXPECT_EQ(Query("SELECT count(*) FROM BadWords WHERE word = '" + word + "'"), (Rows{{stored ? "1" : "0"}}));
  }
}

// Trainings from outside the window (a mail client's rules, a script sent again), drawn: each
// draws a message of a small population (one with a Message-ID, its copy with lines added on the
// way, another message that reuses that Message-ID, one without a Message-ID), a verdict, the
// settings window closed, open, reopened or closed while the training waits, an edit pending in
// it, and the file free, held by this process's lock or another program's write until the
// training has begun, or full. Per training: its answer is true (Ok: each message counts on the
// side of its last stored verdict and its row says so; Failed: nothing of it was stored). Per
// edit: it is stored, or it stays in the open window, which said so; once the window closes,
// every edit is stored.
TEST_F(CorvianPane, TrainingsFromOutsideAnswerTrueAndLoseNoEditUnsaid) {
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kAddTrainedAsGoodToFriends, false); }));
  using modDatabase::TrainingStatus;
  struct Pooled {
    std::string id;    // the message it is: a copy has the id of its message
    std::string word;  // its subject and body: counted twice a training
    std::string text;
  };
  const std::string x = fixtures::Message("Shop <shop@spam.test>", "alpha", "alpha");
  std::string y = fixtures::Message("Shop <shop@spam.test>", "beta", "beta");
  std::string n = fixtures::Message("Ann <ann@example.com>", "gamma", "gamma");
  const auto idLine = [](const std::string& m) {
    const size_t at = m.find("Message-ID:");
    return m.substr(at, m.find("\r\n", at) + 2 - at);
  };
  y.replace(y.find(idLine(y)), idLine(y).size(), idLine(x));
  n.erase(n.find(idLine(n)), idLine(n).size());
  const Pooled pool[] = {{"x", "alpha", x}, {"x", "alpha", "X-Brisko-Rating: 0.99\r\n" + x}, {"y", "beta", y},
                         {"n", "gamma", n}};
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  struct Uninstall {
    ~Uninstall() { services::InstallErrorWindow([](const std::string&, const std::string&) {}); }
  } uninstall;

  std::map<std::string, TrainingStatus> counted;  // the model: by message
  std::string keyHolder;                          // of x and y (one key), the one whose row holds it
  std::map<std::string, size_t> pending;          // edits not stored yet, with the errors said before them
  const auto dropStored = [&] {
    std::erase_if(pending, [&](const auto& edit) {
      return !Query("SELECT word FROM GoodWords WHERE word = '" + edit.first + "'").empty();
    });
  };
  enum File { kFree, kLocked, kWritten, kFull };
  const char* const kFileNames[] = {"free", "locked", "written", "full"};
  std::mt19937 random(20260601);
  PreferencesWindow* w = nullptr;
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(1, 100)(random) <= percent; };
  for (int round = 0; round < 36; ++round) {
    const Pooled& m = pool[std::uniform_int_distribution<size_t>(0, std::size(pool) - 1)(random)];
    const TrainingStatus verdict = chance(50) ? TrainingStatus::kGood : TrainingStatus::kBad;
    const File file = static_cast<File>(std::uniform_int_distribution<int>(0, 3)(random));
    std::string drawn = "round " + std::to_string(round) + ": " + m.id + (m.text.starts_with("X-") ? " (copy)" : "") +
                        (verdict == TrainingStatus::kGood ? " as good" : " as bad") + ", file " + kFileNames[file];
    if (w == nullptr && chance(60)) {
      w = Open();
      drawn += ", window opened";
    } else if (w != nullptr && chance(30)) {
      CloseWindow(w);
      ASSERT_EQ(PreferencesWindow::Current(), nullptr);
      w = chance(50) ? Open() : nullptr;
      drawn += w != nullptr ? ", window reopened" : ", window closed";
    }
    SCOPED_TRACE(drawn);
    if (w != nullptr) {
      ASSERT_TRUE(Loaded(w));
    }
    if (w != nullptr && chance(50)) {
      const std::string word = "zzz" + std::to_string(round);
      w->Corvian().GoodwordWordEditField()->Text(word);
      w->Corvian().GoodwordWeightEditField()->Text(std::to_string(round + 1));
      Click(w->Corvian().GoodwordsAddButton());
      pending[word] = errors.size();
    }
    dropStored();
    const bool handedOver = w != nullptr && !pending.empty();
    const bool closeWhileWaiting = handedOver && file == kLocked && chance(60);
    const uint64_t begun = modCorvianLists::OutsideTrainingsNow().begun;
    std::unique_ptr<settingstest::HeldByThread> held;
    if (file == kLocked) held = std::make_unique<HeldLock>("protectbrisko");
    if (file == kWritten) held = std::make_unique<HeldWrite>(env.BriskoFolder() / "brisko.data");
    std::optional<FullDisk> full;
    if (file == kFull) full.emplace();
    std::atomic<bool> done{false};
    std::string reply;
    std::thread script([&] {
      reply = verdict == TrainingStatus::kGood ? modScriptCommands::SaveRatedAsGood(m.text)
                                               : modScriptCommands::SaveRatedAsBad(m.text);
      done = true;
    });
    struct Ended {
      std::unique_ptr<settingstest::HeldByThread>& held;
      std::thread& script;
      ~Ended() {
        held.reset();
        if (script.joinable()) script.join();
      }
    } ended{held, script};
    if (held) {
      ASSERT_TRUE(uitest::WaitFor([&] {
        return modCorvianLists::OutsideTrainingsNow().begun != begun && (!handedOver || w->Corvian().WordListsAwaited());
      })) << "the training never began";
      if (closeWhileWaiting) {
        w->Close();
        uitest::Settle();
        EXPECT_EQ(PreferencesWindow::Current(), w) << "the window went before its edits were stored";
      }
      held->Release();
    }
    ASSERT_TRUE(uitest::WaitFor([&] { return done.load(); }, 30000)) << "the training never answered";
    script.join();
    full.reset();
    ASSERT_TRUE(Quiet());
    w = PreferencesWindow::Current();

    // The answer, against the model.
    const std::string as = verdict == TrainingStatus::kGood ? "good" : "bad";
    const auto before = counted.find(m.id);
    // On a full disk only a training that stores nothing (none of the window's edits, and its
    // message counted so already) may be answered Ok.
    const bool storesNothing = !handedOver && before != counted.end() && before->second == verdict;
    if (file == kFull && !storesNothing) {
      EXPECT_EQ(reply.rfind("Failed. The training was not stored: ", 0), 0u) << reply;
    } else {
      std::string said = "Ok.";
      if (before != counted.end() && before->second == verdict)
        said += " The message was trained as " + as + " before; it is not counted again.";
      if (before != counted.end() && before->second != verdict)
        said += std::string(" The message was trained as ") + (as == "good" ? "bad" : "good") +
                " before; its words now count as " + as + ".";
      EXPECT_EQ(reply, said);
      counted[m.id] = verdict;
      if (m.id != "n" && keyHolder.empty()) keyHolder = m.id;
    }
    // What is stored, against the model: each message's word on the side of its last verdict.
    for (const Pooled& p : {pool[0], pool[2], pool[3]}) {
      const auto it = counted.find(p.id);
      for (const TrainingStatus side : {TrainingStatus::kGood, TrainingStatus::kBad}) {
        const bool there = it != counted.end() && it->second == side;
        EXPECT_EQ(Query(std::string("SELECT weight FROM ") + (side == TrainingStatus::kGood ? "GoodWords" : "BadWords") +
                        " WHERE word = '" + p.word + "'"),
                  there ? Rows{{"2"}} : Rows{})
            << p.id;
      }
    }
    Rows rows;
    const auto statusOf = [&](const std::string& id) { return std::to_string(modDatabase::Stored(counted.at(id))); };
    if (counted.count("n") != 0) rows.push_back({"gamma", statusOf("n")});
    if (!keyHolder.empty()) rows.push_back({keyHolder == "x" ? "alpha" : "beta", statusOf(keyHolder)});
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(Query("SELECT messagesubject, status FROM TrainingMessages ORDER BY messagesubject"), rows);
    // Each edit: stored, or in the open window, which said so since it was made.
    dropStored();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      ASSERT_NE(w, nullptr) << it->first << " is lost: neither stored nor in a window";
      EXPECT_NE(RowOf(w->Corvian().GoodwordlistListBox(), it->first), -1) << it->first << " left the window unstored";
      EXPECT_TRUE(w->Corvian().Changed()) << it->first;
      EXPECT_TRUE(std::any_of(errors.begin() + static_cast<std::ptrdiff_t>(it->second), errors.end(),
                              [](const std::string& e) { return e.find("They stay in the window") != std::string::npos; }))
          << it->first << " stays in the window unsaid";
    }
    if (HasFailure()) return;
  }
  if (w != nullptr) CloseWindow(w);
  for (const auto& [word, said] : pending)
    EXPECT_FALSE(Query("SELECT word FROM GoodWords WHERE word = '" + word + "'").empty()) << word << " was never stored";
}

// A read of the word lists that a newer ask makes stale stops at its next page: it costs one
// page, not the whole lists. Scope: per read, held by the test after its first page.
TEST_F(CorvianPane, AReadOfTheWordListsMadeStaleStopsAtItsNextPage) {
  db.Begin();
  for (int i = 0; i < 2500; ++i)
    db.Execute("INSERT INTO GoodWords (word, weight) VALUES (?, 1)", {"w" + std::to_string(i)});
  ASSERT_TRUE(db.Commit());
  PreferencesWindow* w = Open();
  struct Pages {
    std::mutex mutex;
    std::condition_variable changed;
    int read = 0;    // pages read since the count began
    int holdAt = 0;  // the page a read waits after until let go (0: none)
  };
  auto pages = std::make_shared<Pages>();
  modCorvianLists::SetPageProbeForTesting([pages](modCorvianLists::WordList) {
    std::unique_lock<std::mutex> lock(pages->mutex);
    const int page = ++pages->read;
    pages->changed.notify_all();
    pages->changed.wait(lock, [&] { return pages->holdAt != page; });
  });
  const auto letGo = [pages] {
    {
      std::lock_guard<std::mutex> lock(pages->mutex);
      pages->holdAt = 0;
    }
    pages->changed.notify_all();
  };
  struct Ended {
    std::function<void()> letGo;
    ~Ended() {
      letGo();
      modCorvianLists::SetPageProbeForTesting(nullptr);
    }
  } ended{letGo};
  const auto read = [pages] {
    std::lock_guard<std::mutex> lock(pages->mutex);
    return pages->read;
  };
  // The pages of a whole read of both lists.
  modCorvianLists::AfterOutsideTraining();
  ASSERT_TRUE(Loaded(w));
  const int whole = read();
  ASSERT_GE(whole, 3);
  {
    std::lock_guard<std::mutex> lock(pages->mutex);
    pages->read = 0;
    pages->holdAt = 1;
  }
  modCorvianLists::AfterOutsideTraining();
  ASSERT_TRUE(uitest::WaitFor([&] { return read() == 1; }));
  modCorvianLists::AfterOutsideTraining();  // the read held after its first page is stale now
  letGo();
  ASSERT_TRUE(Loaded(w));
  EXPECT_EQ(read(), 1 + whole) << "the stale read went on past the page it was reading";
  EXPECT_EQ(w->Corvian().GoodwordlistListBox()->RowCount(), 2500);
}

TEST_F(CorvianPane, ThresholdStaysWithinOneToNinetyNine) {
  StoreThreshold(75);
  PreferencesWindow* w = Open();
  ui::EditField* field = w->Corvian().RatingThresholdEditField();
  EXPECT_EQ(field->Text(), "75");
  EXPECT_FALSE(w->Corvian().Changed()) << "a loaded value is no edit";
  const std::tuple<const char*, const char*> typed[] = {
      {"", "1"}, {"0", "1"}, {"00", "1"}, {"abc", "1"}, {"05", "05"}, {"99", "99"}, {"100", "99"}, {"-3", "1"}};
  for (const auto& [text, want] : typed) {
    field->Text(text);
    EXPECT_EQ(field->Text(), want) << text;
  }
  const std::tuple<const char*, bool, const char*> arrows[] = {
      {"98", true, "99"}, {"99", true, "99"}, {"2", false, "1"}, {"1", false, "1"}};
  for (const auto& [start, up, want] : arrows) {
    field->Text(start);
    CloseWindow(w);  // saves, clears the flag
    w = Open();
    field = w->Corvian().RatingThresholdEditField();
    field->Text(start);
    up ? w->Corvian().RatingThresholdUpDownArrows()->Up() : w->Corvian().RatingThresholdUpDownArrows()->Down();
    EXPECT_EQ(field->Text(), want) << start;
    EXPECT_TRUE(w->Corvian().Changed());
  }
  field->Text("05");
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT threshold, typeof(threshold) FROM RatingThreshold"), (Rows{{"5", "integer"}}));
  EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(0.05));
}

TEST_F(CorvianPane, TrainingListSortsDeletesAndRemoves) {
  for (const char* s : {"b subject", "c <b>bold</b> subject", "a subject"}) Training(s, "alpha");
  db.Execute(
      "UPDATE TrainingMessages SET messagenumber = messagenumber * 10 WHERE messagenumber = 1");  // keys 10, 2, 3
  PreferencesWindow* w = Open();
  ui::ListBox* list = w->Corvian().TrainingListBox();
  list->Sort(0);
  EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"2", "3", "10"}));
  list->Sort(2);
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"a subject", "b subject", "c <b>bold</b> subject"}));
  EXPECT_TRUE(w->Corvian().TrainingListBox_KeyDown("x"));
  EXPECT_EQ(list->SelCount(), 0);
  EXPECT_TRUE(w->Corvian().TrainingListBox_KeyDown("A"));
  EXPECT_EQ(list->SelCount(), 3);
  list->ListIndex(-1);
  EXPECT_FALSE(w->Corvian().TrainDeleteBevelButton()->isEnabled());
  EXPECT_EQ(w->Corvian().TrainingPreviewEditField()->Text(), "");
  list->ListIndex(0);
  list->Selected(1, true);
  Click(w->Corvian().TrainDeleteBevelButton());
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"3", "3", "0"}));
  runner->boxAnswers = {ui::Button::No, ui::Button::Yes};
  Click(w->Corvian().RemoveDeletedTrainingMessagesBevelButton());
  EXPECT_FALSE(w->Corvian().CorvianWorking());
  EXPECT_EQ(list->RowCount(), 3);
  Click(w->Corvian().RemoveDeletedTrainingMessagesBevelButton());
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(runner->Last("box"), "Remove deleted training messages?");
  EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"c <b>bold</b> subject"}));
  EXPECT_EQ(Query("SELECT messagesubject FROM TrainingMessages"), (Rows{{"c <b>bold</b> subject"}}));
  EXPECT_EQ(list->SelCount(), 0);
}

TEST_F(CorvianPane, WordListEditingAndSorting) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('free', 10), ('deal', 9), ('gift', 100), ('sale', 2)");
  PreferencesWindow* w = Open();
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();
  good->Sort(2);
  EXPECT_EQ(Column(good, 2), (std::vector<std::string>{"2", "9", "10", "100"}));
  // A duplicate in another case is refused with a beep and selects the row.
  w->Corvian().GoodwordWordEditField()->Text("FREE");
  Click(w->Corvian().GoodwordsAddButton());
  EXPECT_EQ(runner->Count("beep"), 1);
  EXPECT_EQ(good->Cell(good->ListIndex(), 1), "free");
  EXPECT_EQ(w->Corvian().GoodwordsTotalEditField()->Text(), "4");
  // Select all with a, delete: five keys queued... here four, the total 0.
  EXPECT_TRUE(w->Corvian().GoodwordlistListBox_KeyDown("a"));
  Click(w->Corvian().GoodwordsDeleteButton());
  EXPECT_EQ(w->Corvian().GoodwordsTotalEditField()->Text(), "0");
  EXPECT_FALSE(w->Corvian().GoodwordsEditButton()->isEnabled());
  CloseWindow(w);
  EXPECT_TRUE(Query("SELECT * FROM GoodWords").empty());
}

// The good and the bad word list are one set of handlers taking the list: each works its own
// fields, buttons and total, and leaves the other list alone.
TEST_F(CorvianPane, EachWordListWorksItsOwnControls) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('free', 10)");
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('pills', 20), ('cheap', 30)");
  PreferencesWindow* w = Open();
  struct List {
    ui::ListBox* lb;
    ui::EditField* word;
    ui::EditField* weight;
    ui::EditField* total;
    ui::BevelButton* add;
    ui::BevelButton* update;
    ui::BevelButton* remove;
    int rows;
  };
  const List lists[] = {
      {w->Corvian().GoodwordlistListBox(), w->Corvian().GoodwordWordEditField(), w->Corvian().GoodwordWeightEditField(),
       w->Corvian().GoodwordsTotalEditField(), w->Corvian().GoodwordsAddButton(), w->Corvian().GoodwordsEditButton(),
       w->Corvian().GoodwordsDeleteButton(), 1},
      {w->Corvian().BadwordlistListBox(), w->Corvian().BadwordWordEditField(), w->Corvian().BadwordWeightEditField(),
       w->Corvian().BadwordsTotalEditField(), w->Corvian().BadwordsAddButton(), w->Corvian().BadwordsEditButton(),
       w->Corvian().BadwordsDeleteButton(), 2},
  };
  for (const List& l : lists) {
    const std::string name = l.lb->objectName().toStdString();
    const List& other = &l == &lists[0] ? lists[1] : lists[0];
    l.word->Text("added");
    l.weight->Text("7");
    Click(l.add);
    EXPECT_EQ(l.lb->RowCount(), l.rows + 1) << name;
    EXPECT_EQ(l.total->Text(), std::to_string(l.rows + 1)) << name;
    EXPECT_EQ(other.total->Text(), std::to_string(other.rows)) << name;
    l.lb->ListIndex(-1);
    l.lb->ListIndex(RowOf(l.lb, "added"));
    EXPECT_EQ(l.word->Text(), "added") << name;
    EXPECT_EQ(l.weight->Text(), "7") << name;
    EXPECT_TRUE(l.update->isEnabled() && l.remove->isEnabled()) << name;
    l.weight->Text("8");
    Click(l.update);
    EXPECT_EQ(l.lb->Cell(RowOf(l.lb, "added"), 2), "8") << name;
    l.lb->ListIndex(RowOf(l.lb, "added"));
    Click(l.remove);
    EXPECT_EQ(RowOf(l.lb, "added"), -1) << name;
    EXPECT_EQ(l.total->Text(), std::to_string(l.rows)) << name;
    EXPECT_EQ(other.lb->RowCount(), other.rows) << name;
  }
  EXPECT_TRUE(w->Corvian().Changed());
}

// A DNS server on loopback that takes every question and answers none.
class SilentDns {
 public:
  SilentDns() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::setenv("BRISKO_DNS_SERVERS", "127.0.0.1", 1);
    ::setenv("BRISKO_DNS_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
  }
  ~SilentDns() { ::close(m_fd); }
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;

 private:
  int m_fd;
};

TEST_F(CorvianPane, TestRatesOnTheWorkerAndShowsTheVerdictWhenItEnds) {
  SilentDns dns;
  Training("meeting agenda", "meeting tomorrow, see http://www.example.com/agenda");
  db.Execute(
      "UPDATE TrainingMessages SET messagecontent = 'Received: from mail.example.net (mail.example.net "
      "[192.0.2.7]) by mx.example.org; Mon, 1 Jun 2026 10:00:00 +0000' || char(13) || char(10) || messagecontent");
  PreferencesWindow* w = Open();
  w->Corvian().TrainingListBox()->ListIndex(0);
  QTest::mouseClick(w->Corvian().TrainTestBevelButton(), Qt::LeftButton);
  // The click has returned while the rating still waits for its DNS answers.
  EXPECT_EQ(runner->Count("modal"), 0);
  EXPECT_TRUE(w->Corvian().CorvianWorking());
  EXPECT_FALSE(w->Corvian().TrainTestBevelButton()->isEnabled());
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("modal") == 1; }));
  auto* verdict = TextProperty::TextPropertyInstance()->findChild<ui::TextArea*>("SimpleTextEditField");
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->Text().rfind("Brisko rates this message as ", 0), 0u) << verdict->Text();
  EXPECT_TRUE(w->Corvian().TrainTestBevelButton()->isEnabled());
}

TEST_F(CorvianPane, ClosingDuringATrainingLosesNeitherTheTrainingNorAnEdit) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('agenda', 1), ('report', 5)");
  Training("meeting", "meeting agenda");
  Training("meeting again", "meeting agenda");
  PreferencesWindow* w = Open();
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();
  good->ListIndex(RowOf(good, "agenda"));
  w->Corvian().GoodwordWeightEditField()->Text("7");
  QTest::mouseClick(w->Corvian().GoodwordsEditButton(), Qt::LeftButton);  // pending until the training saves it
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->Selected(1, true);
  QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
  // Neither the threshold nor its arrows take input while the training runs.
  ui::EditField* threshold = w->Corvian().RatingThresholdEditField();
  EXPECT_FALSE(threshold->isEnabled());
  EXPECT_FALSE(w->Corvian().RatingThresholdUpDownArrows()->isEnabled());
  QTest::keyClicks(threshold, "5");
  for (QToolButton* arrow : w->Corvian().RatingThresholdUpDownArrows()->findChildren<QToolButton*>())
    QTest::mouseClick(arrow, Qt::LeftButton);
  // The training is stored while the window has not yet seen its end: then the close box.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Query("SELECT COUNT(*) FROM TrainingMessages WHERE status = 1") == Rows{{"2"}};
  })) << "the training was never stored";
  ASSERT_TRUE(w->Corvian().CorvianWorking());
  w->close();
  uitest::Settle();
  EXPECT_EQ(Query("SELECT word, weight, COUNT(*) FROM GoodWords GROUP BY word ORDER BY word"),
            (Rows{{"agenda", "9", "1"}, {"meeting", "7", "1"}, {"report", "5", "1"}}));
  EXPECT_EQ(modCorvianLists::LoadThreshold(), 90);
}

// Closing the window does not wait for its training: the training finishes in the background
// while the windows answer, a window opened meanwhile keeps its word lists and threshold closed
// until it ends, and then shows what it stored.
TEST_F(CorvianPane, ClosingDuringATrainingLetsItFinishInTheBackground) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('report', 5)");
  Training("meeting", "meeting agenda");
  Training("meeting again", "meeting agenda");
  PreferencesWindow* w = Open();
  auto held = std::make_unique<HeldLock>("protectbrisko");  // the training waits for it
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->Selected(1, true);
  QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(w->Corvian().CorvianWorking());
  w->close();
  EXPECT_TRUE(held->Held()) << "the close waited for the training";
  // Work that the end of the run waits for, within its grace.
  EXPECT_FALSE(App::WaitForWork(std::chrono::steady_clock::now()));
  uitest::Settle();
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);

  PreferencesWindow* again = Open();
  EXPECT_TRUE(held->Held()) << "opening the window waited for the training";
  EXPECT_TRUE(again->Corvian().CorvianWorking());
  EXPECT_FALSE(again->Corvian().RatingThresholdEditField()->isEnabled());
  EXPECT_FALSE(again->Corvian().GoodwordsAddButton()->isEnabled());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TrainingMessages WHERE status = 1"), Rows{{"0"}});
  held->Release();
  ASSERT_TRUE(Done(again));
  EXPECT_EQ(Column(again->Corvian().TrainingListBox(), 1), (std::vector<std::string>{"1", "1"}));
  ui::ListBox* good = again->Corvian().GoodwordlistListBox();
  ASSERT_NE(RowOf(good, "meeting"), -1);
  EXPECT_EQ(good->Cell(RowOf(good, "meeting"), 2), "7");
  EXPECT_EQ(again->Corvian().GoodwordsTotalEditField()->Text(), std::to_string(good->RowCount()));
  EXPECT_TRUE(again->Corvian().RatingThresholdEditField()->isEnabled());
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords WHERE word IN ('meeting', 'report') ORDER BY word"),
            (Rows{{"meeting", "7"}, {"report", "5"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TrainingMessages WHERE status = 1"), Rows{{"2"}});
}

// During a training no button of the word lists takes a click, in the window that started it
// and in one opened meanwhile (its lists disabled): each looks disabled and a click adds nothing.
// Once the training has ended, the "+" buttons add again.
TEST_F(CorvianPane, WordListButtonsTakeNoClickDuringATraining) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('cheap', 3)");
  Training("meeting", "meeting agenda");
  PreferencesWindow* w = Open();
  auto held = std::make_unique<HeldLock>("protectbrisko");  // the training waits for it
  w->Corvian().TrainingListBox()->ListIndex(0);
  QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(w->Corvian().CorvianWorking());
  auto noneTakesAClick = [](PreferencesWindow* in, const char* window) {
    ::CorvianPane& p = in->Corvian();
    p.GoodwordlistListBox()->ListIndex(0);
    p.BadwordlistListBox()->ListIndex(0);
    for (ui::BevelButton* b : {p.GoodwordsAddButton(), p.GoodwordsEditButton(), p.GoodwordsDeleteButton(),
                               p.BadwordsAddButton(), p.BadwordsEditButton(), p.BadwordsDeleteButton()}) {
      EXPECT_FALSE(b->isEnabled()) << window << ": " << b->objectName().toStdString();
    }
    p.GoodwordWordEditField()->Text("lunch");
    p.BadwordWordEditField()->Text("casino");
    QTest::mouseClick(p.GoodwordsAddButton(), Qt::LeftButton);
    QTest::mouseClick(p.BadwordsAddButton(), Qt::LeftButton);
    p.GoodwordWordEditField()->Text("");
    p.BadwordWordEditField()->Text("");
    // A row added now would be saved by the close, which waits for the training.
    return RowOf(p.GoodwordlistListBox(), "lunch") == -1 && RowOf(p.BadwordlistListBox(), "casino") == -1;
  };
  // A click that added a word ends the test at once, the training let through first.
  auto ended = [&](PreferencesWindow* in) {
    held->Release();
    Done(in);
  };
  if (!noneTakesAClick(w, "the window that started it")) {
    ended(w);
    FAIL() << "a click added a word";
  }
  CloseWindow(w);
  PreferencesWindow* again = Open();
  EXPECT_FALSE(again->Corvian().GoodwordlistListBox()->isEnabled());
  if (!noneTakesAClick(again, "a window opened meanwhile")) {
    ended(again);
    FAIL() << "a click added a word";
  }
  held->Release();
  ASSERT_TRUE(Done(again));
  again->Corvian().GoodwordWordEditField()->Text("lunch");
  Click(again->Corvian().GoodwordsAddButton());
  again->Corvian().BadwordWordEditField()->Text("casino");
  Click(again->Corvian().BadwordsAddButton());
  EXPECT_NE(RowOf(again->Corvian().GoodwordlistListBox(), "lunch"), -1);
  EXPECT_NE(RowOf(again->Corvian().BadwordlistListBox(), "casino"), -1);
}

// A window opened while a training writes the data file reads nothing of the file on its own
// thread: it opens with its lists disabled, and the threshold, the training messages and the
// collected spam come once the write is over, the word lists once the training has ended.
TEST_F(CorvianPane, AWindowOpenedDuringATrainingWaitsForNoWriteOfIt) {
  StoreThreshold(75);
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  db.Execute("INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
             "VALUES (0, 'pills', 'spam@example.net', '<pills>', 'Subject: pills')");
  Training("meeting", "meeting agenda");
  Training("meeting again", "meeting agenda");
  PreferencesWindow* w = Open();
  auto held = std::make_unique<HeldLock>("protectbrisko");  // the training waits for it
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->Selected(1, true);
  QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(w->Corvian().CorvianWorking());
  CloseWindow(w);
  ASSERT_EQ(PreferencesWindow::Current(), nullptr);

  HeldWrite write(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(write.Held());
  PreferencesWindow* again = Open();
  ASSERT_TRUE(write.Held()) << "the window waited for the write";
  for (QWidget* list :
       std::initializer_list<QWidget*>{again->Corvian().TrainingListBox(), again->Corvian().GoodwordlistListBox(),
                                       again->Corvian().BadwordlistListBox(), again->Report().ReportingListBox(),
                                       again->Corvian().RatingThresholdEditField()}) {
    EXPECT_FALSE(list->isEnabled()) << list->objectName().toStdString();
  }
  write.Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return again->Corvian().TrainingListBox()->isEnabled(); }))
      << "the training messages never came";
  EXPECT_EQ(Column(again->Corvian().TrainingListBox(), 2), (std::vector<std::string>{"meeting", "meeting again"}));
  ASSERT_TRUE(uitest::WaitFor([&] { return again->Report().ReportingListBox()->isEnabled(); }));
  EXPECT_EQ(Column(again->Report().ReportingListBox(), 3), (std::vector<std::string>{"pills"}));
  ASSERT_TRUE(uitest::WaitFor([&] { return again->Corvian().RatingThresholdEditField()->Text() == "75"; }));
  EXPECT_FALSE(again->Corvian().RatingThresholdEditField()->isEnabled()) << "while the training runs";
  EXPECT_FALSE(again->Corvian().Changed()) << "a loaded threshold is no edit";

  held->Release();
  ASSERT_TRUE(Done(again));
  EXPECT_EQ(Column(again->Corvian().TrainingListBox(), 1), (std::vector<std::string>{"1", "1"}));
  EXPECT_TRUE(again->Corvian().GoodwordlistListBox()->isEnabled());
  EXPECT_NE(RowOf(again->Corvian().GoodwordlistListBox(), "meeting"), -1);
  EXPECT_TRUE(again->Corvian().RatingThresholdEditField()->isEnabled());
  CloseWindow(again);
  EXPECT_EQ(modCorvianLists::LoadThreshold(), 75);
}

// A compress asked for during a training says that it cannot run now and leaves the file alone;
// once the training has ended it runs.
TEST_F(CorvianPane, ACompressDuringATrainingSaysThatItCannotRunNow) {
  App::Debug(true);
  Training("meeting", "meeting agenda");
  PreferencesWindow* w = Open();
  auto held = std::make_unique<HeldLock>("protectbrisko");  // the training waits for it
  w->Corvian().TrainingListBox()->ListIndex(0);
  QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(w->Corvian().CorvianWorking());
  w->ShowPane(prefs_layout::kGeneralPage);
  ui::BevelButton* compress = w->General().CompressBriskoDatabaseBevelButton();
  QTest::mouseClick(compress, Qt::LeftButton);
  EXPECT_EQ(runner->Last("box"),
            "The database cannot be compressed while a training runs. Compress it once the training has ended.");
  EXPECT_TRUE(compress->isEnabled());
  held->Release();
  ASSERT_TRUE(Done(w));
  EXPECT_EQ(testfiles::Slurp(env.LogFile()).find("Compressing database..."), std::string::npos);

  runner->asked.clear();
  QTest::mouseClick(compress, Qt::LeftButton);
  ASSERT_TRUE(uitest::WaitFor([&] { return compress->isEnabled(); }));
  EXPECT_EQ(runner->Count("box"), 0);
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find("Database compressed."), std::string::npos);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM TrainingMessages WHERE status = 1"), Rows{{"1"}});
}

TEST_F(CorvianPane, TrainGoodAddsTheSendersOnlyWithTheSwitchAsTheWindowShowsIt) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    db.Execute("DELETE FROM TrainingMessages");
    std::vector<modFilterLists::Row> none;
    ASSERT_TRUE(modFilterLists::Save(modFilterLists::List::Friends, FriendKeys(), none));  // the ratings' too
    Training("meeting", "meeting agenda", "ann@example.com");
    Training("report", "report now", "bob@example.com");
    PreferencesWindow* w = Open();
    // Flipped in the window and not saved: Train Good reads the switch as it stands.
    if (GeneralPane::SwitchIsOn(w->General().AddTrainedAsGoodToFriends()) != on) {
      w->ShowPane(prefs_layout::kGeneralPage);
      QTest::mouseClick(w->General().AddTrainedAsGoodToFriends(), Qt::LeftButton);
      w->ShowPane(prefs_layout::kCorvianPage);
    }
    ASSERT_EQ(GeneralPane::SwitchIsOn(w->General().AddTrainedAsGoodToFriends()), on);
    w->Corvian().TrainingListBox()->ListIndex(0);
    w->Corvian().TrainingListBox()->Selected(1, true);
    QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
    ASSERT_TRUE(Done(w));
    std::vector<std::string> friends;
    for (const auto& row : modFilterLists::Load(modFilterLists::List::Friends).value_or(std::vector<modFilterLists::Row>{}))
      friends.push_back(row.text);
    std::sort(friends.begin(), friends.end());
    const std::vector<std::string> added = {"ann@example.com", "bob@example.com"};
    EXPECT_EQ(friends, on ? added : std::vector<std::string>{});
    EXPECT_EQ(w->Friends().List()->RowCount(), on ? 2 : 0) << "the friends list is refilled";
    EXPECT_EQ(App::IsFriend("ann@example.com"), on) << "the ratings know the sender";
    w->Close();
    uitest::Settle();
  }
}

TEST_F(CorvianPane, TrainingAndPastingOnAFullDiskSaySoAndStoreNothing) {
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  Training("meeting", "meeting agenda");
  PreferencesWindow* w = Open();
  w->Corvian().TrainingListBox()->ListIndex(0);
  ui::SetClipboardText("offer meeting");
  {
    FullDisk full;
    QTest::mouseClick(w->Corvian().TrainGoodBevelButton(), Qt::LeftButton);
    ASSERT_TRUE(Done(w));
    EXPECT_TRUE(w->Corvian()._PasteBadItem_Action());
    ASSERT_TRUE(Done(w));
  }
  services::InstallErrorWindow([](const std::string&, const std::string&) {});
  const std::string full = "The disk is full: " + (env.BriskoFolder() / "brisko.data").string();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Error training the word filter.\n" + full, 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Error saving the pasted words.\n" + full, 0), 0u) << errors[1];
  EXPECT_TRUE(Query("SELECT * FROM BadWords").empty());
  EXPECT_EQ(Column(w->Corvian().TrainingListBox(), 1), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query("SELECT status FROM TrainingMessages"), (Rows{{"0"}}));
  EXPECT_TRUE(Query("SELECT * FROM GoodWords").empty());
  EXPECT_TRUE(w->Corvian().TrainGoodBevelButton()->isEnabled()) << "it can be tried again";
}

// The word lists are read on a worker: a window opened while another connection writes the
// file waits for no write of it, keeps its lists closed until they have come, and shows them then.
TEST_F(CorvianPane, TheWordListsAreReadOnAWorker) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('agenda', 1)");
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('cheap', 4)");
  StoreThreshold(75);
  auto write = std::make_unique<HeldWrite>(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(write->Held());
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  w->ShowPane(prefs_layout::kCorvianPage);
  ::CorvianPane& p = w->Corvian();
  EXPECT_TRUE(p.WordListsAwaited());
  EXPECT_EQ(p.GoodwordlistListBox()->RowCount(), 0);
  for (QWidget* c : std::initializer_list<QWidget*>{p.GoodwordsAddButton(), p.BadwordsAddButton(),
                                                    p.RatingThresholdEditField()}) {
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
  }
  write->Release();
  ASSERT_TRUE(Loaded(w));
  // The threshold comes by a read of its own, which may end after the lists'.
  ASSERT_TRUE(uitest::WaitFor([&] { return p.RatingThresholdEditField()->isEnabled(); }));
  EXPECT_EQ(Column(p.GoodwordlistListBox(), 1), (std::vector<std::string>{"meeting", "agenda"}));
  EXPECT_EQ(Column(p.BadwordlistListBox(), 2), (std::vector<std::string>{"4"}));
  EXPECT_EQ(p.GoodwordsTotalEditField()->Text(), "2");
  EXPECT_EQ(p.RatingThresholdEditField()->Text(), "75");
  EXPECT_TRUE(p.GoodwordsAddButton()->isEnabled() && p.RatingThresholdEditField()->isEnabled());
  EXPECT_FALSE(w->Corvian().Changed()) << "what was read is no edit";
  EXPECT_EQ(Query("SELECT total, spam, ham FROM TotalMessages"), (Rows{{"3", "1", "2"}}));
}

// A save writes the rows the user added, changed or deleted, and no other: each write of a word
// row counts one change of the file's word tables.
TEST_F(CorvianPane, ASaveWritesOnlyTheRowsAddedChangedOrDeleted) {
  db.Begin();
  for (int i = 0; i < 50; ++i) {
    db.Execute("INSERT INTO GoodWords (word, weight) VALUES (?, ?)", {"g" + std::to_string(i), i + 1});
    db.Execute("INSERT INTO BadWords (word, weight) VALUES (?, ?)", {"b" + std::to_string(i), i + 1});
  }
  db.Commit();
  ASSERT_TRUE(modWordTables::KeepCountingChanges());  // as the filter's first save makes it
  PreferencesWindow* w = Open();
  const Rows before = Query("SELECT n FROM WordTableChanges");
  ui::ListBox* good = w->Corvian().GoodwordlistListBox();
  ui::ListBox* bad = w->Corvian().BadwordlistListBox();
  good->ListIndex(RowOf(good, "g7"));
  w->Corvian().GoodwordWeightEditField()->Text("70");
  Click(w->Corvian().GoodwordsEditButton());
  good->Sort(2, false);  // the rows move; the edit stays with its word
  w->Corvian().GoodwordWordEditField()->Text("lunch");
  w->Corvian().GoodwordWeightEditField()->Text("4");
  Click(w->Corvian().GoodwordsAddButton());
  bad->ListIndex(RowOf(bad, "b3"));
  Click(w->Corvian().BadwordsDeleteButton());
  CloseWindow(w);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(Query("SELECT n - " + before[0][0] + " FROM WordTableChanges"), (Rows{{"3"}}))
      << "rows the user did not touch were written";
  EXPECT_EQ(Query("SELECT word, weight FROM GoodWords WHERE word IN ('g6', 'g7', 'g8', 'lunch') ORDER BY word"),
            (Rows{{"g6", "7"}, {"g7", "70"}, {"g8", "9"}, {"lunch", "4"}}));
  EXPECT_EQ(Query("SELECT COUNT(*), SUM(word = 'b3') FROM BadWords"), (Rows{{"49", "0"}}));
}

TEST_F(CorvianPane, DeletingManyWordsQueuesEachKeyOnce) {
  db.Begin();
  for (int i = 0; i < 150; ++i)
    db.Execute("INSERT INTO BadWords (word, weight) VALUES (?, ?)", {"w" + std::to_string(i), i});
  db.Commit();
  PreferencesWindow* w = Open();
  ui::ListBox* bad = w->Corvian().BadwordlistListBox();
  bad->ListIndex(10);
  for (int r = 11; r < 140; ++r) bad->Selected(r, true);
  Click(w->Corvian().BadwordsDeleteButton());
  EXPECT_EQ(bad->RowCount(), 20);
  EXPECT_EQ(bad->SelCount(), 0);
  EXPECT_EQ(w->Corvian().BadwordsTotalEditField()->Text(), "20");
  EXPECT_EQ(bad->Cell(10, 1), "w140");
  CloseWindow(w);
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(word), MAX(weight) FROM BadWords WHERE weight BETWEEN 10 AND 139"),
            (Rows{{"0", "", ""}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM BadWords"), (Rows{{"20"}}));
}

}  // namespace

namespace {

// A picture of the pane with every ball and both tints, saved when BRISKO_SHOTS_DIR is set.
TEST_F(CorvianPane, Picture) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3), ('agenda', 1), ('report', 12), ('hello', 2)");
  db.Execute("INSERT INTO BadWords (word, weight) VALUES ('cheap', 40), ('pills', 22), ('offer', 7)");
  for (const char* s : {"Agenda for <b>Monday</b>", "cheap pills now", "Lunch?", "Weekly report", "Your offer"})
    Training(s, std::string(s) + " meeting");
  db.Execute("UPDATE TrainingMessages SET status = messagenumber % 4");
  PreferencesWindow* w = Open();
  w->resize(700, 560);
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().GoodwordlistListBox()->ListIndex(2);
  EXPECT_TRUE(uitest::WaitFor([&] {
    return w->Corvian().TrainingPreviewEditField()->Text().find("<b>Monday</b>") != std::string::npos;
  })) << "shown as text";
  uitest::Settle();
  uitest::Shot(*w, "corvian-1");
}

}  // namespace

namespace {

// Messages "meeting agenda" (or, bad, "cheap pills"), and a training of them stopped after its
// first piece, as a quit or a kill leaves it: the number it trained.
int64_t LeaveATraining(platform::Database& db, int count, modDatabase::TrainingStatus kind) {
  const bool bad = kind == modDatabase::TrainingStatus::kBad;
  std::vector<int64_t> keys;
  db.Begin();
  for (int i = 0; i < count; ++i) {
    const std::string subject = (bad ? "b" : "g") + std::to_string(i);
    db.Execute(
        "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
        "VALUES (0, ?, 'ann@example.com', ?, ?)",
        {subject, "<" + subject + ">",
         fixtures::Message("Ann <ann@example.com>", subject, bad ? "cheap pills" : "meeting agenda")});
    keys.push_back(db.LastRowID());
  }
  db.Commit();
  std::stop_source stop;
  const auto result = modCorvianLists::TrainMessages(keys, kind, false, false, stop.get_token(),
                                                     [&](const std::vector<int64_t>&) { stop.request_stop(); });
  return static_cast<int64_t>(result.trained.size());
}

// More than a piece, so that a stop after the first leaves some.
constexpr int kLeft = 250;

// The pane offers to finish a training that ended early, until it is finished or let go (kept
// across a close of the window), and finishing it trains only what was left: every message is
// counted once.
TEST_F(CorvianPane, ATrainingLeftIsFinishedFromThePaneCountingEachMessageOnce) {
  const int64_t done = LeaveATraining(db, kLeft, modDatabase::TrainingStatus::kGood);
  ASSERT_LT(done, kLeft);
  PreferencesWindow* w = Open();
  ASSERT_TRUE(w->Corvian().FinishTrainingBevelButton()->isVisible());
  runner->boxAnswers = {ui::Button::Cancel};
  Click(w->Corvian().FinishTrainingBevelButton());
  EXPECT_NE(runner->Last("box").find("left " + ::CorvianPane::LeftUntrainedText(kLeft - done, 0) + " untrained"),
            std::string::npos)
      << runner->Last("box");
  EXPECT_FALSE(w->Corvian().CorvianWorking());
  CloseWindow(w);

  w = Open();
  ui::BevelButton* finish = w->Corvian().FinishTrainingBevelButton();
  ASSERT_TRUE(finish->isVisible()) << "the training left was forgotten";
  runner->boxAnswers = {ui::Button::Yes};
  Click(finish);
  EXPECT_FALSE(finish->isEnabled());
  ASSERT_TRUE(Done(w));
  EXPECT_FALSE(finish->isVisible());
  EXPECT_EQ(runner->Count("box"), 2);
  EXPECT_EQ(Column(w->Corvian().TrainingListBox(), 1), std::vector<std::string>(kLeft, "1"));
  EXPECT_EQ(Query("SELECT weight FROM GoodWords WHERE word IN ('meeting', 'agenda')"),
            (Rows{{std::to_string(kLeft)}, {std::to_string(kLeft)}}));
  EXPECT_EQ(w->Corvian().GoodwordlistListBox()->Cell(RowOf(w->Corvian().GoodwordlistListBox(), "meeting"), 2),
            std::to_string(kLeft));
}

// Each field of the pane whose edit the save would not store is said before the window goes:
// Cancel goes back to the field with the window open, OK lets the edit go.
TEST_F(CorvianPane, EditsTheSaveWouldNotStoreAreSaidBeforeTheWindowGoes) {
  db.Execute("INSERT INTO GoodWords (word, weight) VALUES ('meeting', 3)");
  struct Case {
    const char* name;
    std::function<void(::CorvianPane&)> edit;
    const char* said;  // "" when the edit is stored without a word
    std::function<ui::EditField*(::CorvianPane&)> field;
    Rows stored;  // SELECT threshold, then the words and weights, after the window has gone
  };
  auto threshold = [](::CorvianPane& p) { return p.RatingThresholdEditField(); };
  const Case cases[] = {
      {"threshold no number", [](::CorvianPane& p) { p.RatingThresholdEditField()->Text("5x"); },
       "The rating threshold \"5x\" is no whole number from 1 to 99", threshold,
       Rows{{"90"}, {"G", "meeting", "3"}}},
      {"weight no number",
       [](::CorvianPane& p) {
         p.GoodwordWordEditField()->Text("lunch");
         p.GoodwordWeightEditField()->Text("x1");
         p.GoodwordsAddButton()->click();
       },
       "The good word \"lunch\" has the weight \"x1\", which is no whole number",
       [](::CorvianPane& p) { return p.GoodwordWeightEditField(); }, Rows{{"90"}, {"G", "meeting", "3"}}},
      {"word never added", [](::CorvianPane& p) { p.BadwordWordEditField()->Text("casino"); },
       "The bad word \"casino\" was never added to its list", [](::CorvianPane& p) { return p.BadwordWordEditField(); },
       Rows{{"90"}, {"G", "meeting", "3"}}},
      {"row never written",
       [](::CorvianPane& p) {
         p.GoodwordlistListBox()->ListIndex(0);
         p.GoodwordWeightEditField()->Text("9");
       },
       "The good word \"meeting\" with the weight \"9\" was never written into its chosen row",
       [](::CorvianPane& p) { return p.GoodwordWordEditField(); }, Rows{{"90"}, {"G", "meeting", "3"}}},
      {"all stored",
       [](::CorvianPane& p) {
         p.RatingThresholdEditField()->Text("50");
         p.BadwordWordEditField()->Text("casino");
         p.BadwordWeightEditField()->Text("4");
         p.BadwordsAddButton()->click();
         p.GoodwordlistListBox()->ListIndex(0);  // the fields show the chosen row
       },
       "", threshold, Rows{{"50"}, {"B", "casino", "4"}, {"G", "meeting", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int boxes = runner->Count("box");
    PreferencesWindow* w = Open();
    ::CorvianPane& pane = w->Corvian();
    c.edit(pane);
    runner->boxAnswers = {ui::Button::Cancel, ui::Button::Ok};
    if (*c.said != '\0') {
      w->ShowPane(prefs_layout::kGeneralPage);
      w->Close();
      uitest::Settle();
      ASSERT_EQ(runner->Count("box"), boxes + 1);
      EXPECT_NE(runner->Last("box").find(c.said), std::string::npos) << runner->Last("box");
      ASSERT_EQ(PreferencesWindow::Current(), w) << "the window went";
      EXPECT_EQ(w->ppPreference()->Value(), prefs_layout::kCorvianPage);
      EXPECT_EQ(QApplication::focusWidget(), c.field(pane));
    }
    CloseWindow(w);
    EXPECT_EQ(PreferencesWindow::Current(), nullptr);
    EXPECT_EQ(runner->Count("box"), boxes + (*c.said != '\0' ? 2 : 0));
    Rows stored = {{std::to_string(modCorvianLists::LoadThreshold().value_or(-1))}};
    for (const auto& row : Query("SELECT 'G', word, weight FROM GoodWords UNION ALL SELECT 'B', word, weight FROM "
                                 "BadWords ORDER BY 1, 2"))
      stored.push_back(row);
    EXPECT_EQ(stored, c.stored);
    db.Execute("DELETE FROM BadWords");
    StoreThreshold(90);
  }
}

}  // namespace

namespace {

class LeftTrainingStart : public uitest::StatusWindowTest {};

// The start's box offers to finish a training that ended early, and Yes finishes it in the
// Corvian pane: each message, good and bad, counted once; no later start asks again.
TEST_F(LeftTrainingStart, TheBoxFinishesItInThePane) {
  uitest::LinkImages(env.AppFolder());
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  platform::Database db(env.BriskoFolder() / "brisko.data");
  modDatabase::OpenBriskoDatabase();
  ASSERT_TRUE(db.Connect());
  const int64_t good = LeaveATraining(db, kLeft, modDatabase::TrainingStatus::kGood);
  const int64_t bad = LeaveATraining(db, kLeft, modDatabase::TrainingStatus::kBad);
  ASSERT_LT(good, kLeft);
  ASSERT_LT(bad, kLeft);
  runner->boxAnswers = {ui::Button::Yes};
  StartUp();
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("box") == 1; })) << "the start said nothing";
  EXPECT_NE(runner->Last("box").find(::CorvianPane::LeftUntrainedText(kLeft - good, kLeft - bad) +
                                     " were left untrained"),
            std::string::npos)
      << runner->Last("box");
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr) << "the box opened no settings window";
  EXPECT_EQ(w->ppPreference()->Value(), prefs_layout::kCorvianPage);
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
  auto one = [&](const std::string& sql) {
    auto rs = db.Query(sql);
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).StringValue() : "none";
  };
  EXPECT_EQ(one("SELECT weight FROM GoodWords WHERE word = 'meeting'"), std::to_string(kLeft));
  EXPECT_EQ(one("SELECT weight FROM BadWords WHERE word = 'cheap'"), std::to_string(kLeft));
  EXPECT_EQ(one("SELECT count(*) FROM TrainingMessages WHERE status = 0"), "0");
  EXPECT_FALSE(w->Corvian().FinishTrainingBevelButton()->isVisible());
  w->Close();
  uitest::Settle();
  StartUp();
  uitest::Settle();
  EXPECT_EQ(runner->Count("box"), 1);
}

}  // namespace
