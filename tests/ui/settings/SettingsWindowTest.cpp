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
#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modSecretStore.h"
#include "reporting/modSMTPSettings.h"
#include "platform/Net.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesLoadProbe.h"
#include "ui/settings/PreferencesLayout.h"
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
  const Pane panes[] = {{prefs_layout::kCorvianPage, "SmartSplitter1", "TrainingListBox", "TrainingPreviewEditField"},
                        {prefs_layout::kReportPage, "SmartSplitter2", "ReportingListBox", "ReportingPreviewEditField"}};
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
                       "SaveObfuscatedWords", "Closed"}));
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_TRUE(errors.empty());
  modSecretStore::Install(nullptr);
  modSecretStore::ForgetSessionSecrets();
}

std::string StoredValue(const std::string& sql) {
  auto rs = modDatabase::OpenPreferencesDatabase()->Query(sql);
  return rs && !rs->AtEnd() ? rs->IdxField(1).StringValue() : "<none>";
}

// Every field that stores only a value it takes keeps each key typed: what it shows is stored,
// or the close says why not and what stays (Ok), or goes back to the field (Cancel). Never a
// value made of the keys that remain after some were dropped.
TEST_F(SettingsWindow, EveryFieldStoresWhatWasTypedOrSaysWhyNotBeforeTheWindowGoes) {
  ASSERT_TRUE(rows::ForwardTo("old@x.example", 25));
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, 18080); }));
  {
    modSMTPSettings::ReportingSettings smtp;
    smtp.name = "smtp.test";
    smtp.port = "25";
    smtp.emailAddress = "me@x.test";
    modSMTPSettings::Save(smtp);
  }
  ASSERT_TRUE(modAccounts::InsertAccount(
      {"-1", "Work", "0", "0", "me@x.test", "localhost", "2020", "pop.x.test", "110", "", ""}));
  const std::string address = "SELECT emailaddress FROM GeneralPreferences";
  const std::string forwardPort = "SELECT serverport FROM GeneralPreferences";
  const std::string httpPort = "SELECT port FROM HTTPport";
  const std::string threshold = "SELECT messagesizethreshold FROM RatingThresholds";
  const std::string smtpPort = "SELECT port FROM SMTPServer";
  const std::string localPort = "SELECT localport FROM Accounts";
  const std::string remotePort = "SELECT remoteport FROM Accounts";
  using Field = ui::EditField* (*)(PreferencesWindow*);
  const Field addressField = [](PreferencesWindow* w) { return w->General().ForwardEmailAddressEditField(); };
  const Field forwardPortField = [](PreferencesWindow* w) { return w->General().ForwardPort(); };
  const Field httpPortField = [](PreferencesWindow* w) { return w->General().HTTPPortEditField(); };
  const Field thresholdField = [](PreferencesWindow* w) { return w->General().MessageSizeThresholdEditField(); };
  const Field smtpPortField = [](PreferencesWindow* w) { return w->Report().SMTPServerPortEditField(); };
  // The account's fields, once it is selected.
  const Field localPortField = [](PreferencesWindow* w) {
    w->Accounts().AccountsListBox()->ListIndex(0);
    return w->Accounts().AccountLocalPortEditField();
  };
  const Field remotePortField = [](PreferencesWindow* w) {
    w->Accounts().AccountsListBox()->ListIndex(0);
    return w->Accounts().AccountRemotePortEditField();
  };
  const std::string cannot = "\" cannot be sent to (One address such as me@example.com or Me <me@example.com>, with "
                             "only ASCII before the @.), so the forward-to address stays ";
  const struct {
    int page;
    Field field;
    const std::string& stored;
    const char* typed;
    std::string box;  // what the close says; empty: nothing
    const char* after;
  } cases[] = {
      // The address of a "Name <address>" form, never the characters left of the whole.
      {prefs_layout::kGeneralPage, addressField, address, "John Smith <john@fwd.test>", "", "john@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "Me <me@fwd.test>", "", "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "\"Smith, John\" <john@fwd.test>", "", "john@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "<me@fwd.test>", "", "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "me@b\xC3\xBC" "cher.example", "", "me@b\xC3\xBC" "cher.example"},
      {prefs_layout::kGeneralPage, addressField, address, "", "", ""},
      {prefs_layout::kGeneralPage, addressField, address, "me@-fwd.test", "The forward-to address \"me@-fwd.test" + cannot + "empty.", ""},
      {prefs_layout::kGeneralPage, addressField, address, "me@fwd-.test", "The forward-to address \"me@fwd-.test" + cannot + "empty.", ""},
      {prefs_layout::kGeneralPage, addressField, address, "me@fwd.test", "", "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "new@x.example.", "The forward-to address \"new@x.example." + cannot + "me@fwd.test.",
       "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "me @fwd.test", "The forward-to address \"me @fwd.test" + cannot + "me@fwd.test.",
       "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "John <john@x.test> x",
       "The forward-to address \"John <john@x.test> x" + cannot + "me@fwd.test.", "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "m\xC3\xA9@x.test", "The forward-to address \"m\xC3\xA9@x.test" + cannot + "me@fwd.test.",
       "me@fwd.test"},
      {prefs_layout::kGeneralPage, addressField, address, "a@b.test@c.test",
       "The forward-to address \"a@b.test@c.test" + cannot + "me@fwd.test.", "me@fwd.test"},
      // Ports and numbers: a key that does not fit is kept, and the whole text refused.
      {prefs_layout::kGeneralPage, httpPortField, httpPort, "8a0",
       "The HTTP port \"8a0\" is no port (a number from 1 to 65535), so it stays 18080.", "18080"},
      {prefs_layout::kGeneralPage, httpPortField, httpPort, "65536",
       "The HTTP port \"65536\" is no port (a number from 1 to 65535), so it stays 18080.", "18080"},
      {prefs_layout::kGeneralPage, httpPortField, httpPort, "443",
       "The HTTP port changes from 18080 to 443. The network test and the abuse-contact directory use it from now on.",
       "443"},
      {prefs_layout::kGeneralPage, forwardPortField, forwardPort, "5a87", "The forwarding port \"5a87\" is no port (a number from 1 to 65535), "
                                                 "so it stays 25.", "25"},
      {prefs_layout::kGeneralPage, forwardPortField, forwardPort, "587", "", "587"},
      {prefs_layout::kGeneralPage, forwardPortField, forwardPort, "", "", ""},  // none: the forwarder's own
      {prefs_layout::kGeneralPage, thresholdField, threshold, "2e6", "The message size threshold \"2e6\" is no number of bytes, so the threshold "
                                            "stays 1000000.", "1000000"},
      {prefs_layout::kGeneralPage, thresholdField, threshold, "-1", "The message size threshold \"-1\" is no number of bytes, so the threshold "
                                           "stays 1000000.", "1000000"},
      {prefs_layout::kGeneralPage, thresholdField, threshold, "2000000", "", "2000000"},
      {prefs_layout::kReportPage, smtpPortField, smtpPort, "25x", "The SMTP port \"25x\" is no port (a number from 1 to 65535), so it "
                                          "stays 25.", "25"},
      {prefs_layout::kReportPage, smtpPortField, smtpPort, "587", "", "587"},
      {prefs_layout::kReportPage, smtpPortField, smtpPort, "", "", ""},
      {prefs_layout::kAccountsPage, remotePortField, remotePort, "11o", "The remote port of Work \"11o\" is no port (a number from 1 to 65535), "
                                              "so it stays 110.", "110"},
      {prefs_layout::kAccountsPage, remotePortField, remotePort, "995", "", "995"},
      {prefs_layout::kAccountsPage, localPortField, localPort, "2o21", "The local port of Work \"2o21\" is no port (a number from 1 to 65535), "
                                             "so it stays 2020.", "2020"},
      {prefs_layout::kAccountsPage, localPortField, localPort, "2021", "", "2021"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    PreferencesWindow* w = OpenActive(c.page);
    ASSERT_NE(w, nullptr);
    ui::EditField* field = c.field(w);
    const int beeps = runner->Count("beep");
    Type(field, c.typed);
    if (std::string(c.typed).empty()) QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->Text(), c.typed) << "a key was dropped";
    EXPECT_EQ(runner->Count("beep"), beeps);
    const int boxes = runner->Count("box");
    if (!c.box.empty()) {
      // Closed from another page: Cancel goes back to the field, on its page; Ok lets the
      // window go with the stored value.
      w->ShowPane(c.page == prefs_layout::kCorvianPage ? prefs_layout::kGeneralPage : prefs_layout::kCorvianPage);
      runner->boxAnswers = {ui::Button::Cancel};
      EXPECT_FALSE(w->Close());
      EXPECT_EQ(runner->Last("box"), c.box);
      EXPECT_EQ(PreferencesWindow::Current(), w);
      EXPECT_EQ(w->ppPreference()->Value(), c.page) << "the question went back to another page";
      EXPECT_EQ(w->windowTitle().toStdString(), prefs_layout::Pages()[c.page].title);
      EXPECT_TRUE(field->hasFocus());
      runner->boxAnswers = {ui::Button::Ok};
    }
    Close(w);
    EXPECT_EQ(PreferencesWindow::Current(), nullptr);
    EXPECT_EQ(runner->Count("box") - boxes, c.box.empty() ? 0 : 2);
    EXPECT_EQ(StoredValue(c.stored), c.after);
  }
}

// A field left holding a text it does not take says what it takes, under the field and inside
// the window, and only once the user moves on; the note goes with a click on a switch (which
// takes no focus) and does not stay over another pane.
TEST_F(SettingsWindow, AFieldLeftWithATextItDoesNotTakeSaysWhatItTakes) {
  PreferencesWindow* w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  const struct {
    ui::EditField* field;
    const char* typed;
    const char* note;
  } cases[] = {
      {w->General().HTTPPortEditField(), "8a0", "The HTTP port is a number from 1 to 65535."},
      {w->General().HTTPPortEditField(), "0", "The HTTP port is a number from 1 to 65535."},
      {w->General().ForwardEmailAddressEditField(), "John <john@x.test",
       "One address such as me@example.com or Me <me@example.com>, with only ASCII before the @."},
      {w->General().ForwardEmailAddressEditField(), "me@",
       "One address such as me@example.com or Me <me@example.com>, with only ASCII before the @."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Type(c.field, c.typed);
    EXPECT_EQ(c.field->Text(), c.typed);
    EXPECT_EQ(c.field->RefusalNote(), nullptr) << "not while it is being typed";
    QTest::keyClick(c.field, Qt::Key_Tab);
    ASSERT_FALSE(c.field->hasFocus());
    QLabel* note = c.field->RefusalNote();
    ASSERT_NE(note, nullptr) << "left without a word";
    EXPECT_EQ(note->text().toStdString(), c.note);
    EXPECT_GE(note->y(), c.field->mapTo(w, QPoint(0, c.field->height())).y()) << "under the field";
    EXPECT_LE(note->x() + note->width(), w->width()) << "inside the window";
    QTest::mouseClick(w->General().PromptBeforeExitBevelButton(), Qt::LeftButton);
    EXPECT_EQ(c.field->RefusalNote(), nullptr) << "the note stayed after a click on a switch";
  }
  // Taken texts say nothing when left.
  for (ui::EditField* field : {w->General().HTTPPortEditField(), w->General().ForwardEmailAddressEditField()}) {
    Type(field, field == w->General().HTTPPortEditField() ? "443" : "Me <me@x.test>");
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_EQ(field->RefusalNote(), nullptr);
  }
  EXPECT_LE(QFontMetrics(w->General().HTTPPortEditField()->font()).horizontalAdvance("65535") + 8,
            w->General().HTTPPortEditField()->width());
}

// A new HTTP port is said before the window goes, once for the same text; the stored port
// typed again says nothing.
TEST_F(SettingsWindow, TheHTTPPortFieldSaysAChangeBeforeTheWindowGoes) {
  PreferencesWindow* w = OpenActive(0);
  ASSERT_NE(w, nullptr);
  ui::EditField* field = w->General().HTTPPortEditField();
  // Emptied and left for another pane: Cancel goes back to the field on its pane.
  Type(field, "");
  QTest::keyClick(field, Qt::Key_Backspace);
  w->ShowPane(prefs_layout::kAccountsPage);
  uitest::Settle();
  runner->boxAnswers = {ui::Button::Cancel};
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(runner->Last("box"),
            "The HTTP port \"\" is no port (a number from 1 to 65535), so it stays 80.");
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(StoredHTTPPort(), "80");

  QTest::keyClicks(field, "8082");
  runner->boxAnswers = {ui::Button::Ok};
  const int boxes = runner->Count("box");
  Close(w);
  EXPECT_EQ(runner->Count("box") - boxes, 1);
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_EQ(StoredHTTPPort(), "8082");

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
  w->ShowPane(prefs_layout::kAccountsPage);
  uitest::Settle();
  ASSERT_FALSE(field->isVisible());
  ui::ListBox* accounts = w->Accounts().AccountsListBox();
  QTest::mouseClick(accounts->viewport(), Qt::LeftButton);
  uitest::Settle();
  ASSERT_FALSE(field->hasFocus());
  EXPECT_EQ(field->RefusalNote(), nullptr) << "shown over the Accounts pane";
}

// The rating threshold takes two digits: a third is refused with a beep and a note that says what
// the field takes, so that "100" is not taken for 10 without a word.
TEST_F(SettingsWindow, TheRatingThresholdSaysWhatItTakesWhenAThirdDigitIsTyped) {
  PreferencesWindow* w = OpenActive(6);
  ASSERT_NE(w, nullptr);
  ui::EditField* field = w->Corvian().RatingThresholdEditField();
  ASSERT_TRUE(uitest::WaitFor([&] { return field->isEnabled(); }));  // its value comes from a worker
  const int beeps = runner->Count("beep");
  Type(field, "10");
  EXPECT_EQ(field->RefusalNote(), nullptr);
  QTest::keyClick(field, '0');
  EXPECT_EQ(field->Text(), "10");
  EXPECT_EQ(runner->Count("beep"), beeps + 1);
  QLabel* note = field->RefusalNote();
  ASSERT_NE(note, nullptr) << "the third digit was refused without a word";
  EXPECT_EQ(note->text().toStdString(), "The rating threshold is a number from 1 to 99.");
}

}  // namespace
