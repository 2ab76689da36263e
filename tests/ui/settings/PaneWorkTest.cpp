// The settings window's actions on brisko.data while another connection holds its write lock (as
// a training's piece does until it commits): each action returns to the event loop at once, and
// what it reads or writes shows once the writer lets go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaObject>
#include <QTest>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DataFileHolds.h"
#include "classifiers/CorvianFixtures.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "support/AbusePeers.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "rating/modRatingHelper.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/TextProperty.h"

namespace {

using Strings = std::vector<std::string>;
using settingstest::HeldWrite;

using uitest::Column;

// The event loop runs a call queued now (it does not while a handler waits in SQLite).
bool LoopAnswers() {
  bool answered = false;
  // Queued explicitly: a direct call on this same thread would run at once and prove nothing about
  // the loop.
  QMetaObject::invokeMethod(qApp, [&answered] { answered = true; }, Qt::QueuedConnection);
  return uitest::WaitFor([&answered] { return answered; });
}

class PaneWork : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    fixtures::WriteCorvianReferenceFiles(env.AppFolder());
    modDatabase::OpenPreferencesDatabase();
    db = modDatabase::OpenBriskoDatabase();
  }
  void TearDown() override { uitest::CloseAllWindows(); }

  std::string One(const std::string& sql) {
    auto rs = db->Query(sql);
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).StringValue() : "<none>";
  }
  // Stores an unprocessed message (status 0) and returns its row id. The subject also makes the
  // guid and the header: "first" gives the guid "<first>" and a "Subject: first" line that tests
  // look for in the preview.
  int64_t Training(const std::string& subject, const std::string& from = "alice@example.com") {
    db->Execute(
        "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
        "VALUES (0, ?, ?, ?, ?)",
        {subject, from, "<" + subject + ">", fixtures::Message("Sender <" + from + ">", subject, "hello")});
    return db->LastRowID();
  }
  // The window on a pane, with what its workers read shown.
  PreferencesWindow* Open(int pane) {
    PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
    w->ShowPane(pane);
    // The opening reads must be over before a test calls Hold(), or they would wait behind the
    // lock too and blur what the test measures. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    EXPECT_TRUE(uitest::WaitFor([w] {
      return !w->Corvian().WordListsAwaited() && !w->Corvian().TrainingMessagesAwaited() &&
             w->Report().ReportingListBox()->isEnabled();
    })) << "the lists never came";
    return w;
  }
  // Call Release() on the previous hold before holding again: the new HeldWrite is constructed
  // before the assignment destroys the old one, so the two would compete for the same lock.
  HeldWrite& Hold() {
    write = std::make_unique<HeldWrite>(env.BriskoFolder() / "brisko.data");
    EXPECT_TRUE(write->Held());
    return *write;
  }

  // Declared first and so destroyed last: the connections in `db` and `write` are closed while the
  // environment still exists.
  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  std::unique_ptr<platform::Database> db;
  std::unique_ptr<HeldWrite> write;
};

// Choosing training messages while the file is held: the preview shows the last one chosen once
// it can be read, never one chosen before it.
TEST_F(PaneWork, TrainingPreviewComesWhenTheWriterLetsGo) {
  Training("first");
  Training("second");
  PreferencesWindow* w = Open(6);
  ui::TextArea* preview = w->Corvian().TrainingPreviewEditField();
  // Collects each text the preview takes on, since a wrong one shown briefly would be missed by
  // looking at the final text alone.
  Strings shown;
  QObject::connect(preview, &QPlainTextEdit::textChanged,
                   [&] { shown.push_back(preview->Text()); });
  Hold();
  // Both choices fall within the hold, so the first message's read is already outdated when the
  // lock goes.
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->ListIndex(1);
  ASSERT_TRUE(LoopAnswers());
  EXPECT_EQ(preview->Text(), "");
  EXPECT_TRUE(w->Corvian().TrainTestBevelButton()->isEnabled());
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return preview->Text().find("Subject: second") != std::string::npos; }))
      << preview->Text();
  // The right text being there does not mean the outdated read has ended. Finishing all work and
  // then delivering its queued results gives a late "first" its chance to show up in `shown`.
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  uitest::Settle();
  for (const std::string& text : shown) EXPECT_EQ(text.find("Subject: first"), std::string::npos) << text;

  // Cleared by no selection, also when a read is still under way.
  Hold();
  // The read for row 0 is held up when the selection goes, so its result arrives with no row
  // chosen and has to be dropped.
  w->Corvian().TrainingListBox()->ListIndex(0);
  w->Corvian().TrainingListBox()->ListIndex(-1);
  write->Release();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  uitest::Settle();
  EXPECT_EQ(preview->Text(), "");
}

// Test, chosen before the preview could be read, rates the chosen message as it does once the
// preview has come.
TEST_F(PaneWork, TestBeforeThePreviewCameRatesTheChosenMessage) {
  // A friend's message rates otherwise than a stranger's.
  ASSERT_TRUE(modDatabase::AddFriend("bob@example.com"));
  App::LoadFriends();
  Training("first");
  Training("second", "bob@example.com");
  PreferencesWindow* w = Open(6);
  auto verdict = [&] {
    auto* field = TextProperty::TextPropertyInstance()->findChild<ui::TextArea*>("SimpleTextEditField");
    return field != nullptr ? field->Text() : std::string("<none>");
  };
  // First the reference verdict: row 1, the friend's message, is tested with its preview already
  // there.
  w->Corvian().TrainingListBox()->ListIndex(1);
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().TrainingPreviewEditField()->Text().empty(); }));
  QTest::mouseClick(w->Corvian().TrainTestBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("modal") == 1; }));
  const std::string shown = verdict();

  w->Corvian().TrainingListBox()->ListIndex(0);
  ASSERT_TRUE(uitest::WaitFor(
      [&] { return w->Corvian().TrainingPreviewEditField()->Text().find("Subject: first") != std::string::npos; }));
  // Guards the final comparison. Row 0's text is still in the preview when Test is clicked below;
  // if both messages rated alike, rating that stale text would go unnoticed.
  ASSERT_NE(modRatingHelper::RateEmail(w->Corvian().TrainingPreviewEditField()->Text(), true), shown)
      << "the message shown before must rate otherwise";
  Hold();
  // The lock keeps row 1's text from arriving before the click, so Test has to wait for the chosen
  // message.
  w->Corvian().TrainingListBox()->ListIndex(1);
  QTest::mouseClick(w->Corvian().TrainTestBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(LoopAnswers());
  EXPECT_TRUE(w->Corvian().CorvianWorking());
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("modal") == 2; }));
  EXPECT_EQ(verdict(), shown);
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
}

TEST_F(PaneWork, TrainingDeleteAndRemoveWaitForNoWriter) {
  Training("keep");
  Training("drop");
  PreferencesWindow* w = Open(6);
  ui::ListBox* list = w->Corvian().TrainingListBox();
  list->ListIndex(1);
  Hold();
  QTest::mouseClick(w->Corvian().TrainDeleteBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(LoopAnswers());
  EXPECT_TRUE(w->Corvian().CorvianWorking());
  EXPECT_FALSE(w->Corvian().RemoveDeletedTrainingMessagesBevelButton()->isEnabled());
  // The mark follows the stored state: row 1 still shows 0 while the write waits, and 3 only after
  // it has gone through.
  EXPECT_EQ(Column(list, 1), (Strings{"0", "0"}));
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
  EXPECT_EQ(Column(list, 1), (Strings{"0", "3"}));
  EXPECT_EQ(One("SELECT group_concat(status) FROM TrainingMessages ORDER BY messagenumber"), "0,3");

  // Scripts the answer to the confirmation, which is asked before the removal starts its work.
  runner->boxAnswers = {ui::Button::Yes};
  Hold();
  QTest::mouseClick(w->Corvian().RemoveDeletedTrainingMessagesBevelButton(), Qt::LeftButton);
  ASSERT_TRUE(LoopAnswers());
  EXPECT_EQ(list->RowCount(), 2);
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
  EXPECT_EQ(Column(list, 2), (Strings{"keep"}));
  EXPECT_EQ(One("SELECT group_concat(messagesubject) FROM TrainingMessages"), "keep");
}

class ReportWork : public PaneWork {
 protected:
  void SetUp() override {
    // The base set-up comes first because it opens `db`, which is used below.
    PaneWork::SetUp();
    a = abusetest::Collect("Subject: a\r\n\r\nbody a\r\n", "a");
    // The last argument marks b as excluded, so it is stored but not listed. The list therefore
    // has a at row 0 and c at row 1, while the table holds three messages.
    abusetest::Collect("Subject: b\r\n\r\nbody b\r\n", "b", 1);
    c = abusetest::Collect("Subject: c\r\n\r\nbody c\r\n", "c");
    db->Execute("INSERT INTO ReportedTo VALUES (?, 'abuse@c.test')", {c});
    w = Open(7);
    lb = w->Report().ReportingListBox();
    ASSERT_TRUE(uitest::WaitFor([this] { return lb->isEnabled(); }));
    ASSERT_EQ(Column(lb, 3), (Strings{"a", "c"}));
  }
  // The controls that start a run or change the list.
  std::vector<QWidget*> Controls() {
    return {w->Report().ReportAllButton(), w->Report().DeleteMessageButton(),
            w->Report().RemoveDeletedAbuseReportsBevelButton(), w->Report().ReportExcludedCheckBox()};
  }
  void ExpectControls(bool enabled) {
    for (QWidget* c : Controls()) EXPECT_EQ(c->isEnabled(), enabled) << c->objectName().toStdString();
  }
  int64_t a = 0, c = 0;
  PreferencesWindow* w = nullptr;
  ui::ListBox* lb = nullptr;
};

TEST_F(ReportWork, PreviewAndContactsComeWhenTheWriterLetsGo) {
  Hold();
  // Leaves only c chosen, with a's read begun and outdated. The preview must end on c's text, its
  // CRLF line ends shown as "\n", along with c's one contact.
  lb->Selected(0, true);
  lb->Selected(0, false);
  lb->Selected(1, true);
  ASSERT_TRUE(LoopAnswers());
  EXPECT_EQ(w->Report().ReportingPreviewEditField()->Text(), "");
  EXPECT_EQ(w->Report().AbuseListbox()->RowCount(), 0);
  EXPECT_TRUE(w->Report().ReportSelectedButton()->isEnabled());
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] {
    return w->Report().ReportingPreviewEditField()->Text() == "Subject: c\n\nbody c\n";
  })) << w->Report().ReportingPreviewEditField()->Text();
  EXPECT_EQ(Column(w->Report().AbuseListbox(), 0), (Strings{"abuse@c.test"}));

  // No row chosen: a read still under way shows nothing.
  Hold();
  // Ends with nothing selected while the read for a is still held up; neither its text nor any
  // contacts may appear.
  lb->Selected(1, false);
  lb->Selected(0, true);
  lb->Selected(0, false);
  write->Release();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  uitest::Settle();
  EXPECT_EQ(w->Report().ReportingPreviewEditField()->Text(), "");
  EXPECT_EQ(w->Report().AbuseListbox()->RowCount(), 0);
}

TEST_F(ReportWork, DeleteMarksTheRowsOnceStored) {
  lb->Selected(0, true);
  lb->Selected(1, true);
  Hold();
  w->Report().DeleteMessageButton()->Action();
  ASSERT_TRUE(LoopAnswers());
  EXPECT_TRUE(w->Report().ReportWriting());
  ExpectControls(false);
  // Checked apart because Controls() leaves it out. Two rows are selected, which would otherwise
  // keep it enabled, so it is the pending write that turns it off.
  EXPECT_FALSE(w->Report().ReportSelectedButton()->isEnabled());
  w->Report().ReportAllButton()->Action();  // nothing starts meanwhile
  EXPECT_FALSE(w->Report().ReportRunning());
  EXPECT_EQ(Column(lb, 2), (Strings{"0", "0"}));
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  EXPECT_EQ(Column(lb, 2), (Strings{"2", "2"}));
  // The middle 0 is b, which was not in the list and so must stay untouched.
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages ORDER BY messagenumber"), "2,0,2");
  ExpectControls(true);
}

// A write that cannot be stored leaves the rows as they were and says so.
TEST_F(ReportWork, ADeleteThatCannotBeStoredSaysSo) {
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  // Replaces the handler on each way out, including a failed ASSERT, because the installed one
  // refers to the local `errors`.
  struct Restore {
    ~Restore() { services::InstallErrorWindow([](const std::string&, const std::string&) {}); }
  } restore;
  lb->Selected(0, true);
  // Makes the write fail without any lock: each UPDATE of the table is aborted. The trigger is
  // part of the database file, so it also applies to the connection the pane's work uses.
  db->Execute("CREATE TRIGGER refuse BEFORE UPDATE ON ReportingMessages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  w->Report().DeleteMessageButton()->Action();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 matches only at the start, so this checks that the heading comes first.
  EXPECT_EQ(errors[0].rfind("Error deleting abuse reports.\n", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("No message was deleted."), std::string::npos) << errors[0];
  EXPECT_EQ(Column(lb, 2), (Strings{"0", "0"}));
  EXPECT_EQ(One("SELECT group_concat(status) FROM ReportingMessages"), "0,0,0");
}

TEST_F(ReportWork, RemoveDeletedShowsWhatStandsOnceStored) {
  // Changed behind the window's back: the list was loaded with c at status 0, so the removal has
  // to go by what is stored.
  db->Execute("UPDATE ReportingMessages SET status = 2 WHERE messagenumber = ?", {c});
  runner->boxAnswers = {ui::Button::Yes};
  lb->Selected(1, true);
  // Lets c's contact arrive before the hold, so that the empty contact list checked at the end is
  // one that was really cleared.
  ASSERT_TRUE(uitest::WaitFor([&] { return w->Report().AbuseListbox()->RowCount() == 1; }));
  Hold();
  w->Report().RemoveDeletedAbuseReportsBevelButton()->Action();
  ASSERT_TRUE(LoopAnswers());
  EXPECT_EQ(runner->Last("box"), "Remove deleted abuse reports?");
  ExpectControls(false);
  EXPECT_EQ(lb->RowCount(), 2);
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Report().ReportWriting(); }));
  EXPECT_EQ(Column(lb, 3), (Strings{"a"}));
  EXPECT_EQ(lb->SelCount(), 0);
  EXPECT_EQ(w->Report().AbuseListbox()->RowCount(), 0);
  EXPECT_EQ(w->Report().ReportingPreviewEditField()->Text(), "");
  // The removal takes the contact rows of the deleted report along with it.
  EXPECT_EQ(One("SELECT COUNT(*) FROM ReportedTo"), "0");
  ExpectControls(true);
}

TEST_F(ReportWork, TheExcludedSwitchListsTheRowsOnceRead) {
  Hold();
  w->Report().ReportExcludedCheckBox()->Value(true);
  ASSERT_TRUE(LoopAnswers());
  // The list stays disabled until its new rows have been read, which also gives the test its sign
  // that b has joined a and c.
  EXPECT_FALSE(lb->isEnabled());
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return lb->isEnabled(); }));
  EXPECT_EQ(Column(lb, 3), (Strings{"a", "b", "c"}));
}

// The General pane's upkeep of brisko.data.
TEST_F(PaneWork, RemoveForwardedAndCompressWaitForNoWriter) {
  App::Debug(true);
  // Message 1 has status 0 and message 2 has status 1; only the second counts as forwarded and is
  // removed.
  db->Execute("INSERT INTO ForwardQueue (messagenumber, messagestatus) VALUES (1, 0), (2, 1)");
  PreferencesWindow* w = Open(0);
  runner->boxAnswers = {ui::Button::Yes};
  Hold();
  ui::BevelButton* remove = w->General().RemoveDeletedForwardedBevelButton();
  remove->Action();
  ASSERT_TRUE(LoopAnswers());
  EXPECT_FALSE(remove->isEnabled());
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return remove->isEnabled(); }));
  EXPECT_EQ(One("SELECT group_concat(messagenumber) FROM ForwardQueue"), "1");

  Hold();
  ui::BevelButton* compress = w->General().CompressBriskoDatabaseBevelButton();
  compress->Action();
  ASSERT_TRUE(LoopAnswers());
  EXPECT_FALSE(compress->isEnabled());
  EXPECT_NE(QApplication::overrideCursor(), nullptr);
  write->Release();
  ASSERT_TRUE(uitest::WaitFor([&] { return compress->isEnabled(); }));
  // Null means that no override cursor is left on Qt's stack, so the busy cursor set for the
  // compression was taken back.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  std::ifstream in(env.LogFile());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Database compressed.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error compressing database"), std::string::npos) << log;
}

}  // namespace
