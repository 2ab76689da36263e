/*
 * Runs the program's own windows against a scripted runner: the menu bar, quitting, and the About
 * and error windows. The fixture installs the real error and About windows behind the services
 * hooks, so errors reported through modHelpers or App reach the same window a user would see. Menu
 * tests bring a window to the front, have the menu bar work out its state for it, and then trigger
 * items or keys. What would leave the program, such as opening a page or asking a question, is
 * read from the runner's records. Closed windows linger until Settle, so the tests settle before
 * they look for deletion.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/Patience.h"
#include "support/TestEnv.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "ui/MainWindow.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"
#include "support/UiHarness.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ErrorWindow.h"
#include "ui/windows/MenuBar.h"

namespace {

using ui::MainMenuBar;

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    // Code in core reports errors through these hooks without knowing the window classes; the
    // error tests depend on their being set before the first report.
    services::InstallErrorWindow(ErrorWindow::Show);
    services::InstallAboutWindow([] { AboutWindow::Show(); });
  }
  void TearDown() override {
    // The guarded pointer is null when a test made no status window or when it is already gone,
    // and deleting null does nothing. The status window goes first, and the remaining windows are
    // closed after it.
    delete status.data();
    uitest::CloseAllWindows();
  }
  // The status window without its start-up, in front.
  MainWindow& Status() {
    // Meant to be called once per test: the pointer holds the last window made, and TearDown
    // deletes that one only.
    status = new MainWindow();
    status->show();
    Front(*status);
    return *status;
  }
  static void Front(QWidget& w) {
    w.show();
    // Shortcuts and focus go to the active window, so a test may send keys only after this wait
    // has succeeded.
    w.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&w, testsupport::kPatienceMs));
  }
  template <typename W>
  static int Count() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* window = dynamic_cast<W*>(w);
      // A closed window stays among the top-level widgets until its deferred deletion runs, so
      // windows that are closing are left out.
      if (window && !window->Closing()) ++n;
    }
    return n;
  }
  // Each window has a menu bar of its own, so the item is looked up in the given one. The window
  // must have a menu bar; WindowMenuBar is null for one such as the About window.
  static QAction* Action(ui::Window& w, const char* name) {
    return w.WindowMenuBar()->findChild<QAction*>(name);
  }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  ui::Guarded<MainWindow> status;
};

// A window with the menu bar that answers Close, as the settings window does.
class EditingWindow : public ui::Window {
 public:
  EditingWindow() {
    setObjectName("EditingWindow");
    ApplyLayout({.title = "Editing", .width = 300, .height = 100, .menuBar = true});
    static const ui::ControlDecl kControls[] = {
        {.kind = ui::ControlKind::EditField, .name = "Field", .left = 10, .top = 10, .width = 200, .height = 22},
    };
    CreateControls(kControls);
    AddMenuHandler("CloseItem", [this] {
      ++closes;
      return true;
    });
  }
  // Counts choices of the Close item. The handler does not close the window, so a test can choose
  // it repeatedly.
  int closes = 0;
  // Not owned, and written to when the window closes, so the vector must live longer than a window
  // that points to it.
  std::vector<std::string>* journal = nullptr;
  bool refuseClose = false;

 protected:
  void Event_Close() override {
    if (journal) journal->push_back("closed");
  }
  // True keeps the window open, which is how a test plays a window that refuses to go.
  bool Event_CancelClose() override { return refuseClose; }
};

// --- Menu bar ------------------------------------------------------------------------------

TEST_F(WindowsTest, TheMenusAreTheDeclaredOnesInOrder) {
  struct Expected {
    const char* name;
    const char* text;
    const char* keys;  // Qt's portable text; "" for none
  };
  // An empty text marks a separator, and the loop below expects exactly those entries to be
  // separators. Names, order, texts and keys are all compared, so a change to the declared menus
  // has to be repeated here.
  const std::vector<std::pair<std::pair<const char*, const char*>, std::vector<Expected>>> menus{
      {{"FileMenu", "&File"},
       {{"CloseItem", "Close", "Ctrl+W"},
        {"FileQuit", "&Quit", "Ctrl+Q"},
        {"AboutItem", "About Brisko", ""},
        {"UntitledSeparator", "", ""},
        {"PreferencesItem", "Preferences...", "Ctrl+,"}}},
      {{"EditMenu", "&Edit"},
       {{"EditUndo", "&Undo", "Ctrl+Z"},
        {"UntitledMenu1", "", ""},
        {"EditCut", "Cu&t", "Ctrl+X"},
        {"EditCopy", "&Copy", "Ctrl+C"},
        {"EditPaste", "&Paste", "Ctrl+V"},
        {"PasteGoodItem", "Paste Good", "Ctrl+G"},
        {"PasteBadItem", "Paste Bad", "Ctrl+B"},
        {"EditClear", "&Delete", ""},
        {"UntitledMenu0", "", ""},
        {"EditSelectAll", "Select &All", "Ctrl+A"}}},
      {{"mainHelpMnu", "Help"}, {{"mnuOnlineHelp", "Online Help", "Ctrl+?"}}},
  };
  MainWindow& w = Status();
  const QList<QAction*> bar = w.WindowMenuBar()->actions();
  // Checked with ASSERT, as the loops below index the list by position.
  ASSERT_EQ(bar.size(), 3);
  for (size_t m = 0; m < menus.size(); ++m) {
    QMenu* menu = bar[static_cast<int>(m)]->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName().toStdString(), menus[m].first.first);
    EXPECT_EQ(menu->title().toStdString(), menus[m].first.second);
    const QList<QAction*> items = menu->actions();
    ASSERT_EQ(items.size(), static_cast<int>(menus[m].second.size())) << menus[m].first.first;
    for (int i = 0; i < items.size(); ++i) {
      const Expected& e = menus[m].second[static_cast<size_t>(i)];
      EXPECT_EQ(items[i]->objectName().toStdString(), e.name);
      EXPECT_EQ(items[i]->isSeparator(), std::string(e.text).empty()) << e.name;
      if (!items[i]->isSeparator()) {
        EXPECT_EQ(items[i]->text().toStdString(), e.text);
      }
      EXPECT_EQ(items[i]->shortcut().toString(QKeySequence::PortableText).toStdString(), e.keys) << e.name;
    }
  }
  EXPECT_FALSE(Action(w, "PasteGoodItem")->icon().isNull());
  EXPECT_FALSE(Action(w, "PasteBadItem")->icon().isNull());
  EXPECT_TRUE(Action(w, "EditPaste")->icon().isNull());
  EXPECT_EQ(MainMenuBar::Instance().FindItem("FileQuit")->kind, ui::MenuItemKind::Quit);
  // The declaration says Cmd, while the action built from it has Ctrl, as the table above expects.
  EXPECT_EQ(MainMenuBar::Instance().FindItem("PreferencesItem")->shortcut, "Cmd+,");
}

TEST_F(WindowsTest, ItemsAreEnabledWhileTheFrontWindowOrTheFocusedFieldAnswersThem) {
  MainWindow& w = Status();
  // The state is worked out for the window passed in, so each change of focus, selection or
  // read-only state below is followed by another call before it is checked.
  MainMenuBar::Instance().UpdateEnabled(w);
  for (const char* on : {"PreferencesItem", "AboutItem", "FileQuit", "mnuOnlineHelp"}) {
    EXPECT_TRUE(Action(w, on)->isEnabled()) << on;
  }
  for (const char* off : {"CloseItem", "PasteGoodItem", "PasteBadItem", "EditCopy", "EditSelectAll"}) {
    EXPECT_FALSE(Action(w, off)->isEnabled()) << off;
  }

  EditingWindow editing;
  editing.setAttribute(Qt::WA_DeleteOnClose, false);
  Front(editing);
  auto* field = editing.FindAs<ui::EditField>("Field");
  // Each step serves some of the items: the focus makes the field the one that answers, the
  // selection of "he" is there for Copy and Cut, and the clipboard text is there for Paste.
  field->setFocus();
  field->Text("hello");
  field->setSelection(0, 2);
  QApplication::clipboard()->setText("clip");
  MainMenuBar::Instance().UpdateEnabled(editing);
  for (const char* on : {"CloseItem", "EditCopy", "EditCut", "EditPaste", "EditSelectAll", "EditClear", "AboutItem"}) {
    EXPECT_TRUE(Action(editing, on)->isEnabled()) << on;
  }
  for (const char* off : {"PasteGoodItem", "PasteBadItem"}) EXPECT_FALSE(Action(editing, off)->isEnabled()) << off;

  // Copy only reads the selection and stays enabled; Cut and Paste would change the text and go
  // off.
  field->setReadOnly(true);
  MainMenuBar::Instance().UpdateEnabled(editing);
  EXPECT_TRUE(Action(editing, "EditCopy")->isEnabled());
  EXPECT_FALSE(Action(editing, "EditCut")->isEnabled());
  EXPECT_FALSE(Action(editing, "EditPaste")->isEnabled());

  Action(editing, "EditSelectAll")->trigger();
  EXPECT_EQ(field->selectedText().toStdString(), "hello");
}

// A window destroyed while one of its menus has the focus (a quit chosen from the menu): the
// focus move that the menu's end makes leaves the half-destroyed window alone.
TEST_F(WindowsTest, AWindowGoesWhileItsMenuHasTheFocus) {
  auto* w = new EditingWindow();
  Front(*w);
  auto* file = w->WindowMenuBar()->findChild<QMenu*>("FileMenu");
  ASSERT_NE(file, nullptr);
  // popup returns at once, where exec would wait for the menu to end. The focus is then set and
  // waited for, since without it the deletion below would not meet the case under test.
  file->popup(w->mapToGlobal(QPoint(10, 10)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(file));
  file->setFocus();
  ASSERT_TRUE(uitest::WaitFor([&] { return QApplication::focusWidget() == file; }));
  // The menu is a child of the window and is destroyed with it while it holds the focus. Settle
  // then lets events still pending run, which must not touch the window that is gone.
  delete w;
  uitest::Settle();
  EXPECT_EQ(Count<EditingWindow>(), 0);
}

TEST_F(WindowsTest, ShortcutsReachTheFrontWindowAndDisabledOnesDoNothing) {
  EditingWindow editing;
  editing.setAttribute(Qt::WA_DeleteOnClose, false);
  Front(editing);
  QTest::keyClick(&editing, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(editing.closes, 1);

  // The status window comes to the front after the editing window, which stays open behind it.
  // Ctrl+W must not fall through to that window's handler, so its count stays at 1.
  MainWindow& w = Status();
  QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier);
  QTest::keyClick(&w, Qt::Key_G, Qt::ControlModifier);
  EXPECT_EQ(editing.closes, 1) << "the status window answers no Close";
  EXPECT_TRUE(runner->asked.empty());

  QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);  // Preferences: the stand-in does nothing here
  QTest::keyClick(&w, Qt::Key_Question, Qt::ControlModifier);
  EXPECT_EQ(runner->Count("url"), 1);
}

TEST_F(WindowsTest, TheStatusWindowsItemsAlsoWorkFromAnotherWindow) {
  Status();
  EditingWindow editing;
  editing.setAttribute(Qt::WA_DeleteOnClose, false);
  Front(editing);
  // EditingWindow has a handler for Close only, so About is answered from elsewhere while Close
  // reaches its own handler. Choose returns false when nothing answers, as for Paste Good.
  EXPECT_TRUE(MainMenuBar::Instance().Choose("AboutItem", &editing));
  EXPECT_EQ(Count<AboutWindow>(), 1);
  EXPECT_TRUE(MainMenuBar::Instance().Choose("CloseItem", &editing));
  EXPECT_EQ(editing.closes, 1);
  EXPECT_FALSE(MainMenuBar::Instance().Choose("PasteGoodItem", &editing));
}

TEST_F(WindowsTest, OnlineHelpAndTheLogoOpenTheHelpPageBesideTheProgram) {
  MainWindow& w = Status();
  // Both handlers return false although they do open the page, so the result says nothing about
  // success; the runner's record does.
  EXPECT_FALSE(w._mnuOnlineHelp_Action());
  EXPECT_FALSE(w.trelkCanvas_MouseDown(3, 4));
  ASSERT_EQ(runner->Count("url"), 2);
  const std::string expected = "file://" + (env.AppFolder() / "help" / "index.html").string();
  EXPECT_EQ(runner->Last("url"), expected);
  EXPECT_EQ(runner->asked[0].text, expected);
  // The paths above lie in the test's own app folder, so this separately checks that the build
  // puts the page beside the program.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(BRISKO_BIN_DIR) / "help" / "index.html"));
}

// Where the desktop has no way to open a page, the user is told where the help page is.
TEST_F(WindowsTest, WithoutABrowserOnlineHelpNamesTheHelpPage) {
  MainWindow& w = Status();
  // The attempt is still recorded as a url, but reports failure, and that leads to the box.
  runner->urlOpens = false;
  QTest::keyClick(&w, Qt::Key_Question, Qt::ControlModifier);
  ASSERT_EQ(runner->Count("url"), 1);
  ASSERT_EQ(runner->Count("box"), 1);
  const std::string page = (env.AppFolder() / "help" / "index.html").string();
  // The leading line feed demands that the path starts a line of its own within the message.
  EXPECT_NE(runner->Last("box").find("\n" + page), std::string::npos) << runner->Last("box");
  EXPECT_FALSE(w.trelkCanvas_MouseDown(3, 4));
  EXPECT_EQ(runner->Count("box"), 2);
}

// --- Quit ----------------------------------------------------------------------------------

TEST_F(WindowsTest, QuitClosesEveryOtherWindowBeforeItAsks) {
  MainWindow& w = Status();
  std::vector<std::string> journal;
  // Made on the heap because closing deletes it; the guarded pointer turns null when that has
  // happened.
  ui::Guarded<EditingWindow> editing = new EditingWindow();
  editing->journal = &journal;
  editing->show();
  runner->boxAnswers = {ui::Button::No};
  w.Quit();
  ASSERT_EQ(runner->Count("box"), 1);
  // The answer was No and the other window has closed nevertheless, so the closing does not depend
  // on the answer.
  EXPECT_EQ(journal, (std::vector<std::string>{"closed"}));
  EXPECT_TRUE(w.isVisible()) << "No keeps the program running";
  uitest::Settle();
  EXPECT_TRUE(editing.isNull());

  // A window that stays open ends the quit before the question.
  editing = new EditingWindow();
  // This window gets no journal: it is still open when the test returns, and the local vector is
  // gone by the time TearDown closes it.
  editing->refuseClose = true;
  editing->show();
  runner->asked.clear();
  w.Quit();
  EXPECT_EQ(runner->Count("box"), 0);
  EXPECT_TRUE(editing->isVisible());
  // Lifted again so that TearDown can close the window.
  editing->refuseClose = false;
}

// --- About window --------------------------------------------------------------------------

TEST_F(WindowsTest, AboutVersionText) {
  // Each %1 becomes "major.minor (bugFix/nonRelease)": 10, 12, 3 and 104 give "10.12 (3/104)". A
  // text with two marks has both replaced, and one without a mark stays as it is.
  struct Case {
    int major, minor, bugFix, nonRelease;
    const char* declared;
    const char* text;
  } cases[] = {
      {2, 1, 0, 12, "Version %1", "Version 2.1 (0/12)"},
      {0, 0, 0, 0, "Version %1", "Version 0.0 (0/0)"},
      {10, 12, 3, 104, "Version %1", "Version 10.12 (3/104)"},
      {1, 2, 3, 4, "%1 and %1", "1.2 (3/4) and 1.2 (3/4)"},
      {1, 2, 3, 4, "no mark", "no mark"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AboutWindow::VersionText(c.declared, c.major, c.minor, c.bugFix, c.nonRelease), c.text);
  }
}

TEST_F(WindowsTest, AboutShowsTheBuildVersionInOneWindow) {
  MainWindow& w = Status();
  EXPECT_TRUE(w._AboutItem_Action());
  EXPECT_TRUE(w._AboutItem_Action());
  uitest::Settle();
  ASSERT_EQ(Count<AboutWindow>(), 1);
  AboutWindow* about = ui::Instance<AboutWindow>();
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->windowTitle().toStdString(), "");
  EXPECT_EQ(about->Content()->size(), QSize(379, 181));
  EXPECT_EQ(about->WindowMenuBar(), nullptr);
  EXPECT_EQ(about->FindAs<ui::StaticText>("VersionText")->Text(), "Version 1.0 (0/0)");
  EXPECT_EQ(about->FindAs<ui::StaticText>("TitleStaticText")->Text(), "Brisko");
  EXPECT_EQ(about->FindAs<ui::StaticText>("AllRightsText")->Text(), "All Rights Reserved.");
  // The outer parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(about->Find("CopyrightText")->Bounds(), (ui::Rect{20, 128, 339, 20}));
  EXPECT_NE(about->FindAs<ui::Canvas>("Canvas1")->Backdrop(), nullptr);

  // Closed by the user, the next choice makes a new one.
  about->close();
  uitest::Settle();
  EXPECT_EQ(Count<AboutWindow>(), 0);
  w._AboutItem_Action();
  EXPECT_EQ(Count<AboutWindow>(), 1);
}

// --- Error window --------------------------------------------------------------------------

// The error window opens beside the window in front, on its screen: beside a small window with
// room around it, it hides none of it; beside the settings window (the status window open too),
// wherever that stands and whatever room the screen leaves, it hides none of its selectors or
// their captions.
TEST_F(WindowsTest, TheErrorWindowOpensBesideTheFrontWindowNotOverTheSettingsSelectors) {
  // Reports an error, takes the frame of the window that opens and closes it again. Settling
  // afterwards matters: an error window still open would take the next report itself and not be
  // placed anew.
  const auto errorFrame = [] {
    modHelpers::ShowErrorDialog("Error listening.", "ann@example.com");
    ErrorWindow* error = ui::Instance<ErrorWindow>();
    error->show();
    const QRect frame = error->frameGeometry();
    const QRect screen = error->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(frame)) << "off its screen: " << frame.x() << "," << frame.y() << " " << frame.width()
                                        << "x" << frame.height() << " on " << screen.width() << "x" << screen.height();
    error->Close();
    uitest::Settle();
    return frame;
  };
  const QRect screen = QApplication::primaryScreen()->availableGeometry();
  auto* small = new EditingWindow();
  small->Open();
  // The last position is 320 by 140 pixels in from the bottom right corner, which leaves the 300
  // by 100 window a little space for its frame.
  for (const QPoint& at : {screen.topLeft(), screen.center(), screen.bottomRight() - QPoint(320, 140)}) {
    small->move(at);
    Front(*small);
    const QRect error = errorFrame();
    EXPECT_FALSE(error.intersects(small->frameGeometry()))
        << at.x() << "," << at.y() << ": " << error.x() << "," << error.y() << " beside " << small->frameGeometry().x()
        << "," << small->frameGeometry().y() << " " << small->frameGeometry().width() << "x"
        << small->frameGeometry().height();
  }
  small->Close();
  uitest::Settle();

  Status();
  PreferencesWindow::Show();
  PreferencesWindow* settings = PreferencesWindow::Current();
  ASSERT_NE(settings, nullptr);
  Front(*settings);
  const QSize size = settings->frameGeometry().size();
  // The free space to the right of and below the settings window, and 0 where the window is larger
  // than the screen. A frame 700 wide on a screen 800 wide leaves 100. The positions below are
  // then the four corners and the middle.
  const QPoint room(std::max(0, screen.width() - size.width()), std::max(0, screen.height() - size.height()));
  for (const QPoint& at : {QPoint(0, 0), QPoint(room.x(), 0), QPoint(0, room.y()), room, room / 2}) {
    settings->move(screen.topLeft() + at);
    Front(*settings);
    const QRect error = errorFrame();
    for (const prefs_layout::Page& page : prefs_layout::Pages()) {
      for (const char* name : {page.selector, page.caption}) {
        QWidget* control = settings->Find(name)->Widget();
        // Child positions are relative to their parent, so the control is mapped to the screen,
        // where the error window's frame is measured as well.
        const QRect shown(control->mapToGlobal(QPoint(0, 0)), control->size());
        EXPECT_FALSE(error.intersects(shown)) << name << " with the settings window at " << at.x() << "," << at.y();
      }
    }
  }
}

// One window gathers every error reported while it stays open, each once: the newest in the
// line with its hints first, the earlier ones beneath, newest first; the terminal says each
// once too. Ten accounts that cannot listen name all ten. Closed, the next error opens a new list.
TEST_F(WindowsTest, TheErrorWindowListsEveryErrorOnceAndTheTerminalSaysEach) {
  testing::internal::CaptureStderr();
  modHelpers::ShowErrorDialog("Error listening.", "ann@example.com");
  EXPECT_EQ(runner->Last("told"), "ErrorWindow");
  ErrorWindow* window = ui::Instance<ErrorWindow>();
  auto* error = window->FindAs<ui::EditField>("ErrorEditField");
  auto* hints = window->FindAs<ui::TextArea>("HintsEditField");
  EXPECT_EQ(error->Text(), "Error listening.");
  EXPECT_EQ(hints->Text(), "ann@example.com");

  modHelpers::ShowErrorDialog("(7) unspecified", "first line\r\nsecond line\r\n");
  EXPECT_EQ(Count<ErrorWindow>(), 1);
  EXPECT_EQ(error->Text(), "(7) unspecified");
  // The newest error's hints come first with CR LF turned into LF, then a blank line, then the
  // earlier error with its own hints beneath.
  EXPECT_EQ(hints->Text(), "first line\nsecond line\n\nError listening.\nann@example.com");
  // The same error again: raised, not listed twice.
  modHelpers::ShowErrorDialog("Error listening.", "ann@example.com");
  EXPECT_EQ(window->Errors().size(), 2u);
  EXPECT_EQ(runner->Count("told"), 3);
  // An entry is told apart by message and hints together: the ten share one message but differ in
  // their hints, so the list grows from 2 to 12.
  for (int account = 1; account <= 10; ++account)
    modHelpers::ShowErrorDialog("Error listening.", "account" + std::to_string(account) + "@example.com");
  EXPECT_EQ(Count<ErrorWindow>(), 1);
  EXPECT_EQ(window->Errors().size(), 12u);
  for (int account = 1; account <= 10; ++account)
    EXPECT_NE(hints->Text().find("account" + std::to_string(account) + "@example.com"), std::string::npos) << account;
  EXPECT_EQ(hints->Text().rfind("account10@example.com", 0), 0u) << "the newest's hints come first";
  const std::string terminal = testing::internal::GetCapturedStderr();
  for (const char* said : {"Brisko Error: Error listening. ann@example.com\n",
                           "Brisko Error: (7) unspecified first line second line\n",
                           "Brisko Error: Error listening. account10@example.com\n"}) {
    // Counts the occurrences of the whole line. The first text was reported twice but may be
    // printed once only, and line breaks within hints appear as spaces on the terminal.
    size_t times = 0;
    for (size_t at = terminal.find(said); at != std::string::npos; at = terminal.find(said, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << said << " in\n" << terminal;
  }

  EXPECT_EQ(window->FindAs<ui::StaticText>("StaticText1")->Text(), "Brisko Error");
  EXPECT_EQ(window->FindAs<ui::StaticText>("StaticText2")->Text(), "Hints");
  EXPECT_EQ(window->Content()->size(), QSize(379, 186));
  EXPECT_EQ(window->windowTitle().toStdString(), "");
  EXPECT_EQ(hints->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(hints->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

  // A window left open for days lists the newest errors, and says how many went before them.
  testing::internal::CaptureStderr();
  // The window already holds 12 errors, and kMostErrors new ones push out exactly those, hence the
  // 12 in the message. Capturing the error output keeps the flood out of the test's log.
  for (size_t n = 0; n < ErrorWindow::kMostErrors; ++n) modHelpers::ShowErrorDialog("Error " + std::to_string(n), "");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(window->Errors().size(), ErrorWindow::kMostErrors);
  EXPECT_NE(hints->Text().find("12 earlier errors are no longer listed here"), std::string::npos);

  window->close();
  uitest::Settle();
  modHelpers::ShowErrorDialog("Error opening Brisko database.", "");
  // Closing deleted the old window and its fields, so the pointers taken from it are dead and the
  // window is fetched again.
  window = ui::Instance<ErrorWindow>();
  EXPECT_EQ(window->Errors().size(), 1u);
  EXPECT_EQ(window->FindAs<ui::TextArea>("HintsEditField")->Text(), "");
}

// Per count of errors reported to one open window: the newest is in the line, the hints list
// the others newest first down to the oldest still kept, and past kMostErrors it is the oldest
// that go, counted beneath the list.
TEST_F(WindowsTest, TheErrorWindowKeepsTheNewestErrorsNewestFirst) {
  constexpr size_t most = ErrorWindow::kMostErrors;
  // The counts lie on both sides of the limit, at it, and more than twice past it.
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}, most, most + 1, most + 7, 2 * most + 3}) {
    SCOPED_TRACE(count);
    testing::internal::CaptureStderr();
    for (size_t n = 0; n < count; ++n) modHelpers::ShowErrorDialog("Error " + std::to_string(n), "hint " + std::to_string(n));
    testing::internal::GetCapturedStderr();
    ErrorWindow* window = ui::Instance<ErrorWindow>();
    // Errors runs from oldest to newest, the reverse of the hints area. With most + 7 reports, 7
    // have gone, so the front is "Error 7" and the back is the last one reported.
    const size_t kept = std::min(count, most);
    ASSERT_EQ(window->Errors().size(), kept);
    EXPECT_EQ(window->Errors().front().first, "Error " + std::to_string(count - kept));
    EXPECT_EQ(window->Errors().back().first, "Error " + std::to_string(count - 1));
    EXPECT_EQ(window->FindAs<ui::EditField>("ErrorEditField")->Text(), "Error " + std::to_string(count - 1));
    // The hints: the newest's first, then each earlier error on a line of its own with its hints.
    const std::string hints = window->FindAs<ui::TextArea>("HintsEditField")->Text();
    std::vector<std::string> listed;
    std::istringstream lines(hints);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Error ")) listed.push_back(line);
    }
    std::vector<std::string> expected;
    // The test compares before it decrements, so the newest, which stands in the line above, is
    // skipped. For a count of 3 with all kept, n starts at 2 and the body sees 1 and then 0.
    for (size_t n = count - 1; n-- > count - kept;) expected.push_back("Error " + std::to_string(n));
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(hints.rfind("hint " + std::to_string(count - 1), 0), 0u) << "the newest's hints come first";
    const std::string leftOut = std::to_string(count - kept) + " earlier errors are no longer listed here";
    EXPECT_EQ(hints.find(leftOut) != std::string::npos, count > most) << hints.substr(hints.size() - 100);
    window->close();
    uitest::Settle();
  }
}

// A long error and more hints than the area holds open at their beginning, also when a
// report replaces the texts of a window the user scrolled.
TEST_F(WindowsTest, TheErrorWindowOpensAtTheBeginningOfItsTexts) {
  const std::string error = "No address book at /home/someone/.local/share/Brisko/contacts/and/a/long/way/on";
  std::string hints;
  for (int i = 1; i <= 30; ++i) hints += "hint " + std::to_string(i) + "\r\n";
  ErrorWindow* window = nullptr;
  // The first pass opens the window. The second reports the same error to it after both texts were
  // moved to their ends, so position 0 then shows that the report put them back.
  for (int report = 0; report < 2; ++report) {
    SCOPED_TRACE(report);
    modHelpers::ShowErrorDialog(error, hints);
    window = ui::Instance<ErrorWindow>();
    uitest::Settle();
    auto* errorField = window->FindAs<ui::EditField>("ErrorEditField");
    auto* hintsArea = window->FindAs<ui::TextArea>("HintsEditField");
    EXPECT_EQ(errorField->cursorPosition(), 0);
    EXPECT_EQ(hintsArea->textCursor().position(), 0);
    // There must be something to scroll, or the value of 0 below would prove nothing.
    EXPECT_GT(hintsArea->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(hintsArea->verticalScrollBar()->value(), 0);
    EXPECT_EQ(hintsArea->cursorForPosition(QPoint(2, 2)).block().text(), "hint 1");
    // What the user does before the next report.
    errorField->end(false);
    hintsArea->moveCursor(QTextCursor::End);
    hintsArea->verticalScrollBar()->setValue(hintsArea->verticalScrollBar()->maximum());
  }
  uitest::Shot(*window, "error-window-long");
}

TEST_F(WindowsTest, AnErrorOnAnotherThreadReachesTheErrorWindowOnTheGuiThread) {
  // The GUI thread is blocked in join until the relay ends, so the report must not wait for the
  // GUI thread. It is queued instead, and handled when WaitFor lets events run.
  std::thread relay([] { App::RunGuarded([] { throw std::runtime_error("relay failed"); }); });
  relay.join();
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("told") == 1; }));
  ErrorWindow* window = ui::Instance<ErrorWindow>();
  // A runtime_error carries no number of its own, and the line shows 0 for it.
  EXPECT_EQ(window->FindAs<ui::EditField>("ErrorEditField")->Text(), "(0) relay failed");
  EXPECT_EQ(window->FindAs<ui::TextArea>("HintsEditField")->Text(),
            "Do you need to update your database?\nAre you running the program from the download archive?\n");

  // A worker that reports goes on at once: the window is shown once the GUI thread comes to it.
  std::atomic<bool> returned = false;
  // The flag is set only after the report call has come back, so seeing it true shows that the
  // worker did not have to wait for the window. The window from the first error is still open and
  // takes this report too.
  std::thread worker([&] {
    modHelpers::ShowErrorDialog("Error from a worker.", "");
    returned = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return returned.load(); }));
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("told") == 2; }));
  worker.join();
  EXPECT_EQ(window->FindAs<ui::EditField>("ErrorEditField")->Text(), "Error from a worker.");
}

}  // namespace
