// The real settings window, offscreen, driven by mouse and key events: its two splitters move
// their list and preview within the limits, its panes load and save in their order and the
// closing empties the abuse queue after the saves, and the HTTP port and forward-to address
// fields say what they take when they refuse a key.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QTest>
#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modSecretStore.h"
#include "platform/Net.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesLoadProbe.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Desktop.h"

namespace {

std::string StoredHTTPPort() {
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT port FROM HTTPport");
  return rs && !rs->AtEnd() ? rs->IdxField(1).StringValue() : "";
}

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    services::InstallErrorWindow([this](const std::string& e, const std::string&) { errors.push_back(e); });
  }
  void TearDown() override {
    prefs_testing::SetLoadProbe(nullptr);
    prefs_testing::SetCloseProbe(nullptr);
    uitest::CloseAllWindows();
  }

  PreferencesWindow* Open(int page) {
    PreferencesWindow::Show();
    PreferencesWindow* w = PreferencesWindow::Current();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w, testsupport::kPatienceMs));
    w->ShowPane(page);
    uitest::Settle();
    return w;
  }
  // Opened and active, so that the focus moves between its fields; null when it never got active.
  PreferencesWindow* OpenActive(int page) {
    PreferencesWindow* w = Open(page);
    QApplication::setActiveWindow(w);
    return QTest::qWaitForWindowActive(w, testsupport::kPatienceMs) ? w : nullptr;
  }
  static void Close(PreferencesWindow* w) {
    w->close();  // the close box
    uitest::Settle();
  }
  // Presses a bar at its middle and drags it so that its top would reach `targetTop`.
  static void DragBarTo(PreferencesWindow* w, const char* bar, int targetTop) {
    const ui::Rect b = w->Find(bar)->Bounds();
    const QPoint from = w->Content()->mapTo(w, QPoint(b.left + b.width / 2, b.top + b.height / 2));
    const QPoint to = from + QPoint(0, targetTop - b.top);
    QTest::mousePress(w->windowHandle(), Qt::LeftButton, {}, from);
    QTest::mouseMove(w->windowHandle(), to);
    QTest::mouseRelease(w->windowHandle(), Qt::LeftButton, {}, to);
  }
  static void Type(ui::EditField* field, const char* keys) {
    field->setFocus();
    field->selectAll();
    // A key of a letter other than ASCII goes with its text alone (QTest has no key code for it).
    for (const QChar c : QString::fromUtf8(keys)) {
      if (c.unicode() < 0x80) QTest::keyClick(field, c.toLatin1());
      else QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  std::vector<std::string> errors;
};

// Each bar, dragged by the mouse, resizes the list above it and moves and shrinks the preview
// below, the two controls the window attaches; it stops 100 inside its limits 50 and 375, so
// between 150 and 275.
TEST_F(SettingsWindow, EachSplitterMovesItsListAndPreviewWithinItsStops) {
  struct Pane {
    int page;
    const char* bar;
    const char* list;
    const char* preview;
  };
  const Pane panes[] = {{6, "SmartSplitter1", "TrainingListBox", "TrainingPreviewEditField"},
                        {7, "SmartSplitter2", "ReportingListBox", "ReportingPreviewEditField"}};
  struct Step {
    int target, top;
  };
  const Step steps[] = {{239, 239}, {200, 200}, {10, 150}, {120, 150}, {540, 275}, {260, 260}, {209, 209}};
  for (const Pane& pane : panes) {
    SCOPED_TRACE(pane.bar);
    PreferencesWindow* w = Open(0);
    auto* bar = w->FindAs<SmartSplitter>(pane.bar);
    ASSERT_NE(bar, nullptr);
    ASSERT_FALSE(bar->initialized());  // it sets itself up when its pane first shows
    ASSERT_EQ(w->Find(pane.bar)->Bounds(), (ui::Rect{307, 209, 100, 8}));
    // A gap of 10 between the bar and its list and preview: the splitter's own search for
    // touching controls no longer finds them, only the window's Open handler attaches them.
    ui::Rect list = w->Find(pane.list)->Bounds();
    list.height = 209 - 10 - list.top;
    w->Find(pane.list)->SetBounds(list);
    ui::Rect preview = w->Find(pane.preview)->Bounds();
    preview.height -= 217 + 10 - preview.top;
    preview.top = 217 + 10;
    w->Find(pane.preview)->SetBounds(preview);
    w->ShowPane(pane.page);
    uitest::Settle();
    ASSERT_TRUE(bar->initialized());
    for (const Step& s : steps) {
      SCOPED_TRACE(s.target);
      DragBarTo(w, pane.bar, s.target);
      const int moved = s.top - 209;
      EXPECT_EQ(w->Find(pane.bar)->Bounds().top, s.top);
      EXPECT_EQ(w->Find(pane.list)->Bounds(), (ui::Rect{list.left, list.top, list.width, list.height + moved}));
      EXPECT_EQ(w->Find(pane.preview)->Bounds(),
                (ui::Rect{preview.left, preview.top + moved, preview.width, preview.height - moved}));
    }
    if (pane.page == 6) {
      DragBarTo(w, pane.bar, 150);
      uitest::Shot(*w, "settings-splitter-up");
    }
    Close(w);
  }
}

// The abuse queue is a report run's: one that waits for a server that never greets goes on
// through every save of the close and has ended when the close returns.
TEST_F(SettingsWindow, PanesLoadAndSaveInTheirOrderAndTheCloseEmptiesTheAbuseQueueLast) {
  auto store = std::make_shared<modSecretStore::MemoryStore>();
  modSecretStore::Install(store);
  platform::TcpListener silent;  // accepts and never answers
  ASSERT_TRUE(silent.Listen(0));
  std::vector<std::string> steps;
  PreferencesWindow* w = nullptr;
  prefs_testing::SetLoadProbe([&](const std::string& step) { steps.push_back(step); });
  prefs_testing::SetCloseProbe([&](const std::string& step) {
    steps.push_back(step + (w->Report().ReportRunning() ? "" : " (no run)"));
  });
  w = Open(0);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "LoadAccounts", "LoadFriends", "LoadWhitelist", "LoadBlacklist", "LoadIgnorelist",
                       "LoadCountries", "LoadCorvian", "LoadTrainingMessages", "LoadReportingMessages",
                       "LoadReportingPreferences", "LoadGeneralPreferences", "LoadObfuscatedWords"}));
  w->Report().SMTPServerEditField()->Text("127.0.0.1");
  w->Report().SMTPServerPortEditField()->Text(std::to_string(silent.Port()));
  w->Report().ReportAllButton()->click();
  ASSERT_TRUE(w->Report().ReportRunning());
  steps.clear();
  w->close();
  EXPECT_FALSE(w->Report().ReportRunning()) << "the close left the report run going";
  uitest::Settle();
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "SaveGeneralPreferences", "SaveAccounts", "SaveFriends", "SaveWhitelist", "SaveBlacklist",
                       "SaveIgnorelist", "SaveReportingPreferences", "SaveCountry", "SaveCorvian",
                       "SaveObfuscatedWords", "ClearAbuseQueue"}));
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_TRUE(errors.empty());
  modSecretStore::Install(nullptr);
  modSecretStore::ForgetSessionSecrets();
}

// A stored 18080 shows whole; typing takes 1 to 65535 and no more; a field left without a
// port says so and keeps the stored one.
TEST_F(SettingsWindow, TheHTTPPortFieldTakesAnyPortAndSaysWhatItTakesWhenItRefusesAKey) {
  {
    auto db = modDatabase::OpenPreferencesDatabase();
    ASSERT_TRUE(db->Execute("UPDATE HTTPport SET port = 18080"));
  }
  PreferencesWindow* w = Open(0);
  ui::EditField* field = w->General().HTTPPortEditField();
  EXPECT_EQ(field->Text(), "18080");
  EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance("65535") + 8, field->width());

  // A key it refuses is said: a beep, and a note under the field with what it takes, until the
  // next key.
  struct Case {
    const char* typed;
    const char* shown;
    bool refused;
    bool noted;  // the note still shows after the last key
  };
  const Case cases[] = {{"8080", "8080", false, false},  {"65535", "65535", false, false},
                        {"65536", "6553", true, true},   {"70000", "7000", true, true},
                        {"123456", "12345", true, true}, {"8a0", "80", true, false},
                        {"8a", "8", true, true},         {"443", "443", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const int beeps = runner->Count("beep");
    Type(field, c.typed);
    EXPECT_EQ(field->Text(), c.shown);
    EXPECT_EQ(runner->Count("beep") - beeps, c.refused ? 1 : 0);
    QLabel* note = field->RefusalNote();
    ASSERT_EQ(note != nullptr, c.noted);
    if (note != nullptr) {
      EXPECT_EQ(note->text().toStdString(), "The HTTP port is a number from 1 to 65535.");
      EXPECT_GE(note->y(), field->mapTo(w, QPoint(0, field->height())).y()) << "under the field";
      EXPECT_LE(note->x() + note->width(), w->width()) << "inside the window";
    }
  }
  // The note is on the window: another pane does not keep it.
  Type(field, "65536");
  ASSERT_NE(field->RefusalNote(), nullptr);
  w->ShowPane(1);
  uitest::Settle();
  EXPECT_EQ(field->RefusalNote(), nullptr) << "shown over the Accounts pane";
  w->ShowPane(0);
  uitest::Settle();
  EXPECT_EQ(field->RefusalNote(), nullptr);
  // A port that is not the stored one is said before the window goes.
  Close(w);
  EXPECT_EQ(runner->Last("box"), "The HTTP port changes from 18080 to 6553. The network test and the abuse-contact "
                                 "directory use it from now on.");
  EXPECT_EQ(StoredHTTPPort(), "6553");

  // Cleared, or 0: no port. Leaving the field says so, and the stored port stays.
  for (const char* typed : {"", "0"}) {
    SCOPED_TRACE(typed);
    w = OpenActive(0);
    ASSERT_NE(w, nullptr);
    field = w->General().HTTPPortEditField();
    Type(field, "");
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, typed);
    EXPECT_EQ(field->Text(), typed);
    EXPECT_EQ(field->RefusalNote(), nullptr) << "not while it is being typed";
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_FALSE(field->hasFocus());
    QLabel* note = field->RefusalNote();
    ASSERT_NE(note, nullptr) << "left without a word";
    EXPECT_EQ(note->text().toStdString(), "The HTTP port is a number from 1 to 65535.");
    Close(w);
    EXPECT_EQ(runner->Last("box"),
              "The HTTP port field holds no port (a number from 1 to 65535), so the HTTP port stays 6553.");
    EXPECT_EQ(StoredHTTPPort(), "6553");
  }

  // Leaving it with a port it takes says nothing; the close says the change.
  w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  field = w->General().HTTPPortEditField();
  Type(field, "443");
  QTest::keyClick(field, Qt::Key_Tab);
  ASSERT_FALSE(field->hasFocus());
  EXPECT_EQ(field->RefusalNote(), nullptr);
  Close(w);
  EXPECT_EQ(StoredHTTPPort(), "443");
}

// The forward-to address field takes only an address that can be sent to: a blank, a quote, a
// bracket, a second "@" or a letter other than ASCII before the "@" is refused as typed, with a
// beep and a note; leaving it with an address not yet whole says so, and the stored one stays.
TEST_F(SettingsWindow, TheForwardToAddressFieldRefusesAnAddressThatCannotBeSentTo) {
  ASSERT_TRUE(modDatabase::OpenPreferencesDatabase()->Execute(
      "INSERT INTO GeneralPreferences (forwardemail, emailaddress, serverport) VALUES (1, 'old@example.com', 25)"));
  auto stored = [] {
    auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM GeneralPreferences");
    return rs && !rs->AtEnd() ? rs->IdxField(1).StringValue() : "";
  };
  const std::string takes =
      "One address such as me@example.com: no blanks, quotes or brackets, only ASCII before the @.";
  PreferencesWindow* w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  ui::EditField* field = w->General().ForwardEmailAddressEditField();
  EXPECT_EQ(field->Text(), "old@example.com");
  const struct {
    const char* typed;
    const char* shown;
    int beeps;
    bool noted;  // the note still shows after the last key
  } cases[] = {{"me@example.com", "me@example.com", 0, false},
               {"me @example.com", "me@example.com", 1, false},
               {"\"me\"@example.com", "me@example.com", 2, false},
               {"<me@example.com>", "me@example.com", 2, true},
               {"m\xC3\xA9@example.com", "m@example.com", 1, false},
               {"me@example.com@x", "me@example.comx", 1, false},
               {"me@b\xC3\xBC" "cher.example", "me@b\xC3\xBC" "cher.example", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const int beeps = runner->Count("beep");
    Type(field, c.typed);
    EXPECT_EQ(field->Text(), c.shown);
    EXPECT_EQ(runner->Count("beep") - beeps, c.beeps);
    ASSERT_EQ(field->RefusalNote() != nullptr, c.noted);
    if (c.noted) {
      EXPECT_EQ(field->RefusalNote()->text().toStdString(), takes);
    }
  }
  Close(w);
  EXPECT_EQ(stored(), "me@b\xC3\xBC" "cher.example");

  // Not yet whole: nothing is said while it is typed; leaving the field says so, and the
  // stored address stays.
  for (const char* typed : {"me@example.", "me", "me@", "me..you@example.com"}) {
    SCOPED_TRACE(typed);
    w = OpenActive(0);
    ASSERT_NE(w, nullptr);
    field = w->General().ForwardEmailAddressEditField();
    const int beeps = runner->Count("beep");
    Type(field, typed);
    EXPECT_EQ(field->Text(), typed);
    EXPECT_EQ(runner->Count("beep"), beeps);
    EXPECT_EQ(field->RefusalNote(), nullptr);
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_FALSE(field->hasFocus());
    ASSERT_NE(field->RefusalNote(), nullptr) << "left without a word";
    EXPECT_EQ(field->RefusalNote()->text().toStdString(), takes);
    Close(w);
    EXPECT_EQ(stored(), "me@b\xC3\xBC" "cher.example");
  }
}

// The field takes only what its save stores: a pasted sign or blank is refused as a typed one
// is. What the close would store instead of what the field shows, or a changed port, is said
// before the window goes, and the user may go back to the field. The note goes once the user
// moves on, also with a click on a switch, which takes no focus.
TEST_F(SettingsWindow, TheHTTPPortFieldSavesWhatItShowsAndSaysAChangeBeforeTheWindowGoes) {
  PreferencesWindow* w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  ui::EditField* field = w->General().HTTPPortEditField();
  for (const char* pasted : {"+8082", " 8080", "8080 ", "80a"}) {
    SCOPED_TRACE(pasted);
    const int beeps = runner->Count("beep");
    ui::SetClipboardText(pasted);
    field->setFocus();
    field->selectAll();
    field->paste();
    EXPECT_EQ(field->Text(), "80");
    EXPECT_EQ(runner->Count("beep") - beeps, 1);
    ASSERT_NE(field->RefusalNote(), nullptr) << "refused without a word";
    QTest::mouseClick(w->General().PromptBeforeExitBevelButton(), Qt::LeftButton);
    EXPECT_EQ(field->RefusalNote(), nullptr) << "the note stayed after a click on a switch";
  }

  // Emptied and left for another pane: the close says that the stored port stays, and Cancel
  // goes back to the field.
  Type(field, "");
  QTest::keyClick(field, Qt::Key_Backspace);
  w->ShowPane(1);
  uitest::Settle();
  runner->boxAnswers = {ui::Button::Cancel};
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(runner->Last("box"),
            "The HTTP port field holds no port (a number from 1 to 65535), so the HTTP port stays 80.");
  EXPECT_EQ(PreferencesWindow::Current(), w);
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(StoredHTTPPort(), "80");

  // A new port is said, and stored once the user agrees.
  QTest::keyClicks(field, "8082");
  runner->boxAnswers = {ui::Button::Ok};
  const int boxes = runner->Count("box");
  Close(w);
  EXPECT_EQ(runner->Count("box") - boxes, 1);
  EXPECT_EQ(
      runner->Last("box"),
      "The HTTP port changes from 80 to 8082. The network test and the abuse-contact directory use it from now on.");
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_EQ(StoredHTTPPort(), "8082");

  // The stored port, typed again, says nothing.
  w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  Type(w->General().HTTPPortEditField(), "8082");
  Close(w);
  EXPECT_EQ(runner->Count("box") - boxes, 1);
}

// The field hidden by a pane switch while it holds no port may keep the focus; a click on the
// next pane then takes it: no note of the hidden field shows over that pane.
TEST_F(SettingsWindow, NoNoteOfTheHTTPPortFieldShowsOverTheNextPane) {
  PreferencesWindow* w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  ui::EditField* field = w->General().HTTPPortEditField();
  Type(field, "");
  QTest::keyClick(field, Qt::Key_Backspace);
  ASSERT_TRUE(field->Text().empty());
  w->ShowPane(1);
  uitest::Settle();
  ASSERT_FALSE(field->isVisible());
  ui::ListBox* accounts = w->Accounts().AccountsListBox();
  QTest::mouseClick(accounts->viewport(), Qt::LeftButton);
  uitest::Settle();
  ASSERT_FALSE(field->hasFocus());
  EXPECT_EQ(field->RefusalNote(), nullptr) << "shown over the Accounts pane";
}

}  // namespace
