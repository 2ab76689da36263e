/*
 * Exercises the window layer on real Qt widgets: how declared controls are registered, placed,
 * shown and given hooks, and how windows are opened, closed and run modally. Tests build a window
 * from a table of declarations, or a single control with Apply, and compare what the layer reports
 * with what the widget beneath holds. The fixture installs a scripted runner that answers boxes
 * and choosers from lists; tests of the Qt runner replace it within their own scope. Those tests
 * steer blocking calls from timers, and see a closed window deleted only after pending events have
 * run.
 */
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <vector>

#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Window.h"

namespace {

using ui::ControlKind;

// A window laid out like the settings window's frame: a page panel, a group box on one of
// its pages with fields in it, and controls straight on the window.
class SampleWindow : public ui::Window {
 public:
  SampleWindow() {
    setObjectName("SampleWindow");
    ApplyLayout({.title = "Sample", .width = 700, .height = 554});
    // Every position is in window coordinates, also for nested controls: Description at left 364
    // lies inside Group, which starts at 233. A parent is named by string and stands above the
    // controls that name it. The registry test relies on this order, so a control added or moved
    // here changes its count and its list of names.
    static const ui::ControlDecl kControls[] = {
        {.kind = ControlKind::PagePanel, .name = "ppPanel", .left = 20, .top = 89, .width = 660, .height = 445,
         .tabIndex = 0, .panelCount = 3},
        {.kind = ControlKind::ListBox, .name = "Accounts", .parent = "ppPanel", .panel = 2, .left = 34, .top = 103,
         .width = 194, .height = 385, .columnCount = 3, .headings = {"id", "Accounts", "type"},
         .columnWidths = "0,*,0"},
        {.kind = ControlKind::GroupBox, .name = "Group", .parent = "ppPanel", .panel = 2, .left = 233, .top = 103,
         .width = 420, .height = 384},
        {.kind = ControlKind::EditField, .name = "Description", .parent = "Group", .panel = 2, .left = 364,
         .top = 121, .width = 260, .height = 20, .tabIndex = 0},
        {.kind = ControlKind::StaticText, .name = "Label", .parent = "Group", .panel = 2, .left = 277, .top = 121,
         .width = 79, .height = 20, .text = "Description:"},
        {.kind = ControlKind::Canvas, .name = "OffEdge", .left = -10, .top = -20, .width = 30, .height = 40},
        {.kind = ControlKind::BevelButton, .name = "Hidden", .left = 5, .top = 5, .width = 25, .height = 22,
         .visible = false},
        {.kind = ControlKind::EditField, .name = "Port", .left = 5, .top = 40, .width = 60, .height = 20,
         .mask = "#####"},
    };
    CreateControls(kControls);
  }
};

// TearDown runs before the members are destroyed, so windows are closed while the scripted runner
// and the test's folders still exist. The images are linked into the app folder before each test
// body, because windows and tests load pictures by bare file name.
class WindowLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  void TearDown() override { uitest::CloseAllWindows(); }
  TestEnv env;
  uitest::ScriptedRunnerScope runner;
};

TEST_F(WindowLayerTest, RegistryKeepsCreationOrderAndNames) {
  SampleWindow w;
  // The window lives on the stack, so Qt must not delete it when it closes; each test with a local
  // window turns the attribute off for this reason.
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  ASSERT_EQ(w.ControlCount(), 8);
  const std::vector<std::string> names{"ppPanel", "Accounts", "Group", "Description", "Label", "OffEdge", "Hidden",
                                       "Port"};
  for (int i = 0; i < w.ControlCount(); ++i) {
    EXPECT_EQ(w.ControlAt(i)->Name(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(w.ControlAt(i)->Widget()->objectName().toStdString(), names[static_cast<size_t>(i)]);
    EXPECT_EQ(w.Find(names[static_cast<size_t>(i)]), w.ControlAt(i));
  }
  // Indexes on both sides of the valid range 0 to 7 answer null, as does an unknown name.
  EXPECT_EQ(w.ControlAt(-1), nullptr);
  EXPECT_EQ(w.ControlAt(8), nullptr);
  EXPECT_EQ(w.Find("Nothing"), nullptr);
  EXPECT_EQ(w.Find("Group")->Parent(), w.Find("ppPanel"));
  EXPECT_EQ(w.Find("Description")->Parent(), w.Find("Group"));
  EXPECT_EQ(w.Find("OffEdge")->Parent(), nullptr);
  EXPECT_EQ(w.Find("Description")->Panel(), 2);
  // Panel is the declared number, counted from 1, while TabPanelIndex counts from 0: panel 2 gives
  // index 1.
  EXPECT_EQ(w.Find("Description")->TabPanelIndex(), 1);
  EXPECT_NE(w.FindAs<ui::EditField>("Description"), nullptr);
  EXPECT_EQ(w.FindAs<ui::ListBox>("Description"), nullptr);
  EXPECT_TRUE(w.Find("Description")->IsKind(ControlKind::EditField));
  EXPECT_FALSE(w.Find("Label")->IsKind(ControlKind::EditField));
}

TEST_F(WindowLayerTest, GeometryIsInWindowCoordinatesAndRoundTrips) {
  SampleWindow w;
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  struct Case {
    const char* name;
    ui::Rect rect;
  };
  // Bounds gives back the declared rectangle whatever the nesting, so Accounts two levels down and
  // OffEdge with its negative origin are held to the same rule.
  for (const Case& c : {Case{"ppPanel", {20, 89, 660, 445}}, Case{"Accounts", {34, 103, 194, 385}},
                        Case{"Group", {233, 103, 420, 384}}, Case{"Description", {364, 121, 260, 20}},
                        Case{"OffEdge", {-10, -20, 30, 40}}}) {
    EXPECT_EQ(w.Find(c.name)->Bounds(), c.rect) << c.name;
  }
  // Qt holds the position within the container.
  EXPECT_EQ(w.Find("Description")->Widget()->pos(), QPoint(364 - 233, 121 - 103));

  ui::Control& field = *w.Find("Description");
  // Rectangles that make no sense on screen must still read back unchanged. The width of -3 is the
  // hard one, since Qt does not let a widget's size fall below its minimum size.
  for (const ui::Rect& r : {ui::Rect{-5, -7, 10, 10}, ui::Rect{400, 130, -3, 20}, ui::Rect{0, 0, 0, 0}}) {
    field.SetBounds(r);
    EXPECT_EQ(field.Bounds(), r);
  }
  field.SetBounds({364, 121, 260, 20});
  // Group moves from 103 to 203, and Description follows by the same 100 pixels, from 121 to 221.
  w.Find("Group")->Top(203);
  EXPECT_EQ(field.Top(), 221) << "a container takes what it holds along";
  // The setter takes window coordinates too; the widget ends up at 300 - 233 = 67 within Group.
  field.Left(300);
  EXPECT_EQ(field.Left(), 300);
  EXPECT_EQ(field.Widget()->x(), 300 - 233);
}

TEST_F(WindowLayerTest, VisibleMeansNotHidden) {
  SampleWindow w;
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  // Qt's isVisible is false for every child of a window not yet shown, so Visible has to answer
  // from the control's own hidden state.
  EXPECT_TRUE(w.Find("Description")->Visible()) << "before the window is shown";
  EXPECT_FALSE(w.Find("Hidden")->Visible());
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testsupport::kPatienceMs));
  // The Accounts page is not the page shown: Qt calls it invisible, the layer does not.
  EXPECT_FALSE(w.Find("Description")->Widget()->isVisible());
  EXPECT_TRUE(w.Find("Description")->Visible());
  // Value counts pages from 0, so 1 brings up the page of the controls declared with panel 2,
  // Description among them.
  w.FindAs<ui::PagePanel>("ppPanel")->Value(1);
  EXPECT_TRUE(w.Find("Description")->Widget()->isVisible());
  w.Find("Description")->Visible(false);
  EXPECT_FALSE(w.Find("Description")->Visible());
  w.Find("Hidden")->Visible(true);
  EXPECT_TRUE(w.Find("Hidden")->Visible());
}

TEST_F(WindowLayerTest, ThePictureCacheSharesOnePicturePerFile) {
  ui::Picture a = ui::LoadPicture("ballgreen.png");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ui::LoadPicture("ballgreen.png"), a);
  EXPECT_NE(ui::LoadPicture("ballred.png"), a);
  EXPECT_EQ(ui::LoadPicture("nosuchpicture.png"), nullptr);
  // A name that carries a path answers null, although the bare file name at its end loads.
  EXPECT_EQ(ui::LoadPicture("../images/ballgreen.png"), nullptr);

  ui::BevelButton button;
  button.Icon(ui::LoadPicture("ballred.png"));
  EXPECT_EQ(button.Icon(), ui::LoadPicture("ballred.png"));
  EXPECT_NE(button.Icon(), a);
}

// The first and last pixel columns where the caption changes the button's face (-1, -1: none).
std::pair<int, int> CaptionColumns(ui::Align align, const char* caption) {
  // Both renderings use the same size and alignment and differ in the text alone, so a pixel that
  // differs between them belongs to the caption and not to the border or background.
  auto render = [align](const char* text) {
    ui::BevelButton button;
    button.Apply({.kind = ControlKind::BevelButton, .width = 240, .height = 22, .text = text, .align = align});
    button.resize(240, 22);
    return button.grab().toImage();
  };
  const QImage face = render("");
  const QImage with = render(caption);
  int first = -1;
  int last = -1;
  for (int x = 0; x < with.width(); ++x) {
    for (int y = 0; y < with.height(); ++y) {
      // One differing pixel settles a column, hence the break. The first hit fixes the left end
      // and each later one moves the right end: changes in columns 5 to 9 give {5, 9}.
      if (with.pixel(x, y) == face.pixel(x, y)) continue;
      if (first < 0) first = x;
      last = x;
      break;
    }
  }
  return {first, last};
}

TEST_F(WindowLayerTest, BevelButtonCaptionsWithoutIconFollowTheDeclaredAlignment) {
  const auto left = CaptionColumns(ui::Align::Left, "Compress Database");
  const auto centre = CaptionColumns(ui::Align::Center, "Compress Database");
  const auto plain = CaptionColumns(ui::Align::Default, "Compress Database");
  const auto right = CaptionColumns(ui::Align::Right, "Compress Database");
  ASSERT_GE(left.first, 0);
  EXPECT_LT(left.first, 12);
  EXPECT_GT(right.second, 240 - 12);
  EXPECT_EQ(plain, centre);
  // Compares the free columns on both sides: a caption from column 60 to 180 leaves 60 on the left
  // and 240 - 1 - 180 = 59 on the right, within the tolerance of 3.
  EXPECT_NEAR(centre.first, 240 - 1 - centre.second, 3);
  EXPECT_LT(left.first, centre.first);
  EXPECT_GT(right.first, centre.first);
  // The right-aligned caption must be as wide as the left-aligned one, which shows that it was
  // moved and not cut off.
  const int width = left.second - left.first;
  EXPECT_NEAR(right.second - right.first, width, 2);

  ui::BevelButton button;
  button.Apply({.kind = ControlKind::BevelButton, .text = "x", .align = ui::Align::Left});
  EXPECT_EQ(button.CaptionAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
  // Applied to the same button again, a declaration without an alignment must bring back the
  // centre and not keep Left from the call before.
  button.Apply({.kind = ControlKind::BevelButton, .text = "x"});
  EXPECT_EQ(button.CaptionAlignment(), Qt::AlignCenter);
}

// A help tag keeps its text as given; its tooltip breaks the line at each CR or CR LF.
TEST_F(WindowLayerTest, HelpTagsBreakLinesAtCarriageReturns) {
  class HelpWindow : public ui::Window {
   public:
    HelpWindow() {
      ApplyLayout({.title = "Help", .width = 200, .height = 100});
      static const ui::ControlDecl kControls[] = {
          {.kind = ControlKind::EditField, .name = "Server", .left = 5, .top = 5, .width = 100, .height = 20,
           .helpTag = "Your server.  Example...\rsmtp.example.org"},
          {.kind = ControlKind::BevelButton, .name = "Plain", .left = 5, .top = 30, .width = 100, .height = 20,
           .helpTag = "One line"},
      };
      CreateControls(kControls);
    }
  };
  HelpWindow w;
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  ui::Control* server = w.Find("Server");
  EXPECT_EQ(server->Widget()->toolTip(), "Your server.  Example...\nsmtp.example.org");
  EXPECT_EQ(server->HelpTag(), "Your server.  Example...\rsmtp.example.org");
  EXPECT_EQ(w.Find("Plain")->Widget()->toolTip(), "One line");
  EXPECT_EQ(w.Find("Plain")->HelpTag(), "One line");

  // In "\r\r\n" the first CR is a break by itself and the CR LF pair is the second, so the tip has
  // two line feeds and not three. A lone LF passes through unchanged. HelpTag must still return
  // the CRs, which the tooltip no longer has.
  const struct {
    const char* tag;
    const char* tip;
  } kCases[] = {{"a\r\nb\rc\nd", "a\nb\nc\nd"}, {"\r\r\n", "\n\n"}, {"", ""}, {"no break", "no break"}};
  for (const auto& c : kCases) {
    server->HelpTag(c.tag);
    EXPECT_EQ(server->Widget()->toolTip().toStdString(), c.tip) << c.tag;
    EXPECT_EQ(server->HelpTag(), c.tag);
  }
  // A tooltip set straight on the widget is what the help tag reads.
  server->Widget()->setToolTip("On");
  EXPECT_EQ(server->HelpTag(), "On");
}

TEST_F(WindowLayerTest, DigitMasksLimitTypingOnly) {
  SampleWindow w;
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  auto* port = w.FindAs<ui::EditField>("Port");
  int changes = 0;
  // Bind answers false, and connects nothing, when the named control is of another class than the
  // event's or when there is no such control. The final count of changes depends on that.
  EXPECT_TRUE(w.Bind("Port", &ui::EditField::TextChange, [&] { ++changes; }));
  EXPECT_FALSE(w.Bind("Port", &ui::TextArea::TextChange, [&] { ++changes; })) << "not a text area";
  EXPECT_FALSE(w.Bind("Nothing", &ui::EditField::TextChange, [&] { ++changes; }));
  // The mask refuses "a" and "-" and is full after five digits: 1, 2, 3, 4 and 5 go in, while 6, 7
  // and 8 are dropped.
  QTest::keyClicks(port, "12a3-45678");
  EXPECT_EQ(port->Text(), "12345");
  port->Text("text from code");
  EXPECT_EQ(port->Text(), "text from code");
  // Five accepted digits and one text set from code make six; a refused key reports no change.
  EXPECT_EQ(changes, 6);
}

TEST_F(WindowLayerTest, KeyHooksConsumeKeys) {
  SampleWindow w;
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  auto* field = w.FindAs<ui::EditField>("Description");
  std::vector<std::string> keys;
  // The hook sees a key before the field does, and true keeps it from the field: "x" is recorded
  // but never typed. Return and Up arrive as the characters "\r" and "\x1e".
  field->KeyDown = [&](const std::string& key) {
    keys.push_back(key);
    return key == "x";
  };
  QTest::keyClicks(field, "axb");
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->Text(), "ab");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "x", "b", "\r", "\x1e"}));
}

TEST_F(WindowLayerTest, ControlEventsReachTheirHooks) {
  std::vector<std::string> events;
  ui::PopupMenu popup;
  popup.Apply({.kind = ControlKind::PopupMenu, .name = "Type", .items = {"POP", "POP SSL", "IMAP", "IMAP SSL"}});
  popup.Change = [&] { events.push_back("popup " + std::to_string(popup.ListIndex()) + " " + popup.Text()); };
  EXPECT_EQ(popup.ListIndex(), 0);
  // The first call reports a change, the repeat of the same index does not, and 9, beyond the four
  // items, clears the choice: index -1 with an empty text. That makes two events from three calls.
  popup.ListIndex(2);
  popup.ListIndex(2);
  popup.ListIndex(9);
  EXPECT_EQ(popup.ListCount(), 4);

  ui::PagePanel pages;
  pages.Apply({.kind = ControlKind::PagePanel, .name = "pp", .width = 100, .height = 50, .panelCount = 3});
  pages.Change = [&] { events.push_back("page " + std::to_string(pages.Value())); };
  pages.resize(100, 50);
  pages.show();
  pages.Value(2);
  EXPECT_FALSE(pages.Page(0)->isVisible());
  EXPECT_TRUE(pages.Page(2)->isVisible());
  EXPECT_EQ(pages.Page(2)->size(), QSize(100, 50));
  EXPECT_EQ(pages.Page(3), nullptr);

  ui::UpDownArrows arrows;
  arrows.resize(13, 23);
  arrows.Up = [&] { events.push_back("up"); };
  arrows.Down = [&] { events.push_back("down"); };
  QTest::mouseClick(arrows.findChild<QToolButton*>("Up"), Qt::LeftButton);
  QTest::mouseClick(arrows.findChild<QToolButton*>("Down"), Qt::LeftButton);

  ui::BevelButton bevel;
  bevel.Action = [&] { events.push_back("bevel"); };
  QTest::mouseClick(&bevel, Qt::LeftButton);
  ui::CheckBox box;
  box.Action = [&] { events.push_back(std::string("check ") + (box.Value() ? "on" : "off")); };
  // Setting the value from code also runs Action, which reads the new value: "check on".
  box.Value(true);

  ui::Canvas canvas;
  canvas.resize(40, 40);
  canvas.MouseDown = [&](int x, int y) {
    events.push_back("down " + std::to_string(x) + "," + std::to_string(y));
    return true;
  };
  canvas.MouseUp = [&](int x, int y) { events.push_back("up " + std::to_string(x) + "," + std::to_string(y)); };
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(3, 4));
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(5, 6));

  // All the controls write into one list, so this comparison also catches an event that comes
  // twice or out of turn.
  EXPECT_EQ(events, (std::vector<std::string>{"popup 2 IMAP", "popup -1 ", "page 2", "up", "down", "bevel",
                                              "check on", "down 3,4", "up 5,6"}));

  ui::SetClipboardText("good words");
  EXPECT_EQ(ui::ClipboardText(), "good words");
  {
    ui::WaitCursor wait;
    ui::DoEvents();
  }
}

// --- Runner and lifetime -----------------------------------------------------------------

class OneWindow : public ui::Window {
 public:
  OneWindow() {
    setObjectName("OneWindow");
    ApplyLayout({.title = "One", .width = 100, .height = 50});
  }
  // Counts openings, so that a later Instance call that merely finds the window can be told from
  // one that opens it again.
  int opens = 0;

 protected:
  void Event_Open() override { ++opens; }
};

TEST_F(WindowLayerTest, OneWindowPerClassAndGuardedPointersClearWhenItGoes) {
  bool created = false;
  OneWindow* first = ui::Instance<OneWindow>(&created);
  EXPECT_TRUE(created);
  EXPECT_EQ(first->opens, 1);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(ui::Instance<OneWindow>(&created), first);
  EXPECT_FALSE(created);
  EXPECT_EQ(first->opens, 1);

  ui::Guarded<OneWindow> guard(first);
  ui::Guarded<QWidget> content(first->Content());
  first->Close();
  // Closed, not yet deleted: the caller's handler may still run.
  EXPECT_FALSE(guard.isNull());
  // A closing window no longer counts as the class's instance, so a new one is made. The first
  // still occupies its memory at this point, which is what makes comparing the two addresses
  // meaningful.
  OneWindow* second = ui::Instance<OneWindow>(&created);
  EXPECT_TRUE(created);
  EXPECT_NE(second, first);
  uitest::Settle();
  EXPECT_TRUE(guard.isNull());
  EXPECT_TRUE(content.isNull());
}

TEST_F(WindowLayerTest, TheQtRunnerWaitsUntilTheModalWindowIsClosed) {
  // Takes the place of the fixture's scripted runner until the end of the test, since only a real
  // event loop can show the waiting.
  ui::ScopedRunner qt(ui::MakeQtRunner());
  OneWindow* window = ui::Instance<OneWindow>();  // already shown, not modal
  ui::Guarded<OneWindow> guard(window);
  bool wasModal = false;
  bool nestedReturned = false;
  // The outer RunModal below runs the event loop in which this fires. The inner timer has to be
  // set before the nested RunModal, because that call blocks too; its Close then ends both waits.
  QTimer::singleShot(20, [&] {
    wasModal = QApplication::activeModalWidget() == guard.data();
    // A second request for the same window while it is shown waits for the same close.
    QTimer::singleShot(20, [&] { guard->Close(); });
    ui::CurrentRunner().RunModal(*guard);
    nestedReturned = true;
  });
  ui::CurrentRunner().RunModal(*window);
  EXPECT_TRUE(wasModal);
  // The nested call sits on top of the outer one's stack, so it has to return first.
  EXPECT_TRUE(nestedReturned);
  uitest::Settle();
  EXPECT_TRUE(guard.isNull());
}

// A window or a box that only says something is shown and left open: the call returns at once,
// nothing modal stands in the way, and a timer of the caller's fires again while it is open.
TEST_F(WindowLayerTest, TheQtRunnerTellsWithoutWaiting) {
  ui::ScopedRunner qt(ui::MakeQtRunner());
  const struct {
    const char* what;
    std::function<void()> tell;
    std::function<QWidget*()> shown;
  } cases[] = {
      {"a window", [] { ui::CurrentRunner().Tell(*ui::Instance<OneWindow>()); },
       []() -> QWidget* { return ui::Instance<OneWindow>(); }},
      {"a box", [] { ui::CurrentRunner().Tell({.title = "Brisko", .text = "The folder is gone."}); },
       []() -> QWidget* {
         // Tell hands back no box, so it is looked up by its text; the visibility test skips a box
         // that was closed but not yet deleted.
         for (QWidget* w : QApplication::topLevelWidgets()) {
           auto* box = qobject_cast<QMessageBox*>(w);
           if (box != nullptr && box->isVisible() && box->text() == "The folder is gone.") return box;
         }
         return nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool returned = false;
    bool waited = false;
    int ticks = 0;
    QTimer timer;
    // The timer can fire before "returned" is set only if the call runs an event loop of its own,
    // which is the waiting this test rules out.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ++ticks;
      if (returned) return;
      // Still inside the call: the window waits for the user. It is closed so that the test goes on.
      waited = true;
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
      if (QWidget* shown = c.shown()) shown->close();
    });
    timer.start(10);
    c.tell();
    returned = true;
    EXPECT_FALSE(waited);
    QWidget* shown = c.shown();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // No tick was counted during the call, so these three come from the caller's own event loop
    // while the window stays open.
    EXPECT_TRUE(uitest::WaitFor([&] { return ticks >= 3; }));
    EXPECT_TRUE(shown->isVisible());
    shown->close();
    uitest::Settle();
  }
}

// The Qt runner's choosers show the prompt, start in the folder with the suggested name and
// answer the chosen file, or nothing when cancelled.
TEST_F(WindowLayerTest, TheQtRunnersChoosersShowTheirPrompt) {
  ui::ScopedRunner qt(ui::MakeQtRunner());
  const std::string folder = env.Root().string();
  struct Seen {
    QString title, prompt, name;
  } seen;
  // Has to be called before the chooser, which blocks: the timer fires inside the dialog's event
  // loop, notes what the user would see, and then answers. Here "seen" is captured by reference
  // and outlives both dialogs.
  auto answer = [&seen](bool accept) {
    QTimer::singleShot(50, [&seen, accept] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      seen.title = dialog->windowTitle();
      auto* prompt = dialog->findChild<QLabel*>("ChooserPrompt");
      seen.prompt = prompt != nullptr && prompt->isVisible() ? prompt->text() : QString();
      // This is the object name of the name field in Qt's own file dialog; a platform's native
      // dialog has no such child.
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      seen.name = name != nullptr ? name->text() : QString();
      // QFileDialog's accept is protected, so the slot is called by name through the meta-object.
      QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
    });
  };
  answer(true);
  const auto saved = ui::CurrentRunner().ChooseFileToSave(
      {.title = "Export Whitelist", .prompt = "Export Your Whitelist To Text File", .folder = folder,
       .suggestedName = "whitelist.txt"});
  EXPECT_EQ(seen.title, "Export Whitelist");
  EXPECT_EQ(seen.prompt, "Export Your Whitelist To Text File");
  EXPECT_EQ(seen.name, "whitelist.txt");
  EXPECT_EQ(saved, std::optional<std::string>((env.Root() / "whitelist.txt").string()));

  // Emptied so that the second dialog cannot pass on texts left from the first.
  seen = {};
  answer(false);
  EXPECT_EQ(ui::CurrentRunner().ChooseFileToOpen({.title = "Import Whitelist", .prompt = "Select Import File",
                                                  .folder = folder}),
            std::nullopt);
  EXPECT_EQ(seen.title, "Import Whitelist");
  EXPECT_EQ(seen.prompt, "Select Import File");
}

TEST_F(WindowLayerTest, ScriptedRunnerAnswersAndRecords) {
  // Answers are used up in order: the first question takes No, and the second finds the list
  // empty.
  runner->boxAnswers = {ui::Button::No};
  EXPECT_EQ(ui::AskYesNo("Sure?"), ui::Button::No);
  EXPECT_EQ(ui::AskYesNo("Again?"), ui::Button::Yes) << "no answer left: the first button";
  ui::MsgBox("Done.");
  ui::Beep();
  runner->fileAnswers = {std::string("/tmp/list.txt")};
  EXPECT_EQ(ui::CurrentRunner().ChooseFileToOpen({.title = "Import"}), std::optional<std::string>("/tmp/list.txt"));
  // The one file answer went to the open chooser, so this one behaves as if cancelled; it is
  // recorded all the same.
  EXPECT_EQ(ui::CurrentRunner().ChooseFileToSave({.title = "Export"}), std::nullopt);
  // Two questions and one message all count as boxes.
  EXPECT_EQ(runner->Count("box"), 3);
  EXPECT_EQ(runner->Last("box"), "Done.");
  EXPECT_EQ(runner->Count("beep"), 1);
  EXPECT_EQ(runner->Last("save"), "Export");
}

}  // namespace
