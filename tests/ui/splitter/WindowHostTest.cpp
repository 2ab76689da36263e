// The splitter in a window of the window layer: the Corvian pane's training controls
// declared as the settings window declares them, the bar created from its declaration.
#include <gtest/gtest.h>

#include <QTest>
#include <utility>

#include "support/UiHarness.h"
#include "ui/splitter/CanvasSmartSplitterDebugger.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/splitter/WindowSplitterHost.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

namespace {

using ui::ControlKind;

// The limits and their offsets work together: the drags below stop at 50 + 100 = 150 going up and
// at 375 - 100 = 275 going down.
const SmartSplitterDecl kSettingsBar{.StopAtMaxOffset = true,
                                     .StopAtMinOffset = true,
                                     .StayProportional = true,
                                     .MinLimitOffset = 100,
                                     .MaxLimitOffset = 100,
                                     .MinLimit = 50,
                                     .MaxLimit = 375};

class CorvianWindow : public ui::Window {
 public:
  CorvianWindow() {
    setObjectName("CorvianWindow");
    // The tests keep this window on the stack and still read its bar after Close, so closing must
    // not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    ApplyLayout({.title = "Preferences", .width = 700, .height = 554});
    static const ui::ControlDecl kControls[] = {
        {.kind = ControlKind::PagePanel, .name = "ppPreference", .left = 20, .top = 89, .width = 660, .height = 445,
         .panelCount = 8},
        {.kind = ControlKind::ListBox, .name = "TrainingListBox", .parent = "ppPreference", .panel = 7, .left = 34,
         .top = 103, .width = 625, .height = 104, .columnCount = 4, .multipleSelection = true, .rowHeight = 16},
        {.kind = ControlKind::TextArea, .name = "TrainingPreviewEditField", .parent = "ppPreference", .panel = 7,
         .left = 34, .top = 219, .width = 625, .height = 106},
    };
    CreateControls(kControls);
    bar = &CreateSmartSplitter(*this,
                               {.name = "SmartSplitter1", .parent = "ppPreference", .panel = 7, .left = 307,
                                .top = 209, .width = 100, .height = 8, .locks = {true, true, true, false}},
                               kSettingsBar);
    // Set in the constructor so that it is in place before a test calls Open. The order matters to
    // the tests: the list becomes entry 0 and the preview entry 1.
    bar->events.Open = [this] {
      bar->attach(Find("TrainingListBox")->Widget());
      bar->attach(Find("TrainingPreviewEditField")->Widget());
    };
    // Value counts pages from 0 while the declarations count panels from 1, so 6 brings up the
    // page declared as panel 7. The drags need it showing.
    FindAs<ui::PagePanel>("ppPreference")->Value(6);
  }

  ui::Rect BoundsOf(const char* name) const { return Find(name)->Bounds(); }
  // Presses the bar at its middle and drags it so that its top would reach `targetTop`.
  void DragBarTo(int targetTop) {
    ui::Rect b = BoundsOf("SmartSplitter1");
    // Bounds are relative to the content widget, but the mouse events go to the native window, so
    // the point is mapped first. The 4 is half the bar's height. The window must already be shown,
    // since it has no handle before that.
    QPoint from = Content()->mapTo(this, QPoint(b.left + b.width / 2, b.top + 4));
    // Moves by the difference between target and current top, which keeps the grip point within
    // the bar: from 209 to a target of 239 the pointer travels 30.
    QPoint to = from + QPoint(0, targetTop - b.top);
    QTest::mousePress(windowHandle(), Qt::LeftButton, {}, from);
    QTest::mouseMove(windowHandle(), to);
    QTest::mouseRelease(windowHandle(), Qt::LeftButton, {}, to);
  }

  SmartSplitter* bar = nullptr;
};

// The scripted runner is alive for the whole test and records message boxes, which lets a test
// read a warning's text instead of facing a dialog.
class SplitterInWindowTest : public ::testing::Test {
 protected:
  void TearDown() override { uitest::CloseAllWindows(); }
  uitest::ScriptedRunnerScope runner;
};

TEST_F(SplitterInWindowTest, CorvianBarMovesTheTrainingListAndPreview) {
  CorvianWindow w;
  w.Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testsupport::kPatienceMs));
  ASSERT_TRUE(w.bar->initialized());
  ASSERT_EQ(w.bar->attachedCount(), 2);
  // Entry 1 is the preview, attached second, and its size is its height because the bar moves
  // vertically.
  EXPECT_EQ(w.bar->attachedEntry(1).size, 106);
  EXPECT_TRUE(w.bar->attachedEntry(1).shouldResize);

  struct Step {
    int target, top;
    ui::Rect list, preview;
  };
  // The steps run on one window, so a drag starts where the last one ended. Throughout, the gaps
  // of 2 around the bar stay and the preview's bottom stays at 325, as in 249 + 76, 160 + 165 and
  // 285 + 40.
  const Step steps[] = {
      {239, 239, {34, 103, 625, 134}, {34, 249, 625, 76}},   // down 30
      {10, 150, {34, 103, 625, 45}, {34, 160, 625, 165}},    // far up
      {540, 275, {34, 103, 625, 170}, {34, 285, 625, 40}},   // far down
  };
  for (const Step& s : steps) {
    // Names the target in a failure message, as the checks are shared by all steps.
    SCOPED_TRACE(s.target);
    w.DragBarTo(s.target);
    EXPECT_EQ(w.BoundsOf("SmartSplitter1").top, s.top);
    EXPECT_EQ(w.BoundsOf("TrainingListBox"), s.list);
    EXPECT_EQ(w.BoundsOf("TrainingPreviewEditField"), s.preview);
    EXPECT_TRUE(w.Find("TrainingPreviewEditField")->Widget()->isVisible());
  }
  uitest::Shot(w, "splitter-corvian-window");
}

TEST_F(SplitterInWindowTest, WarningsGoThroughTheRunnerAndCloseDetaches) {
  CorvianWindow w;
  w.Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testsupport::kPatienceMs));
  bool closed = false;
  w.bar->events.Close = [&] { closed = true; };

  // Warnings are turned on only now, after Open has attached both controls, so the second attach
  // of the list is the one that is reported.
  w.bar->showWarningsDialogs = true;
  w.bar->attach(w.Find("TrainingListBox")->Widget());
  EXPECT_EQ(runner->Last("box"),
            "The control 'TrainingListBox' is already attached to smartSplitter 'SmartSplitter1'.   This attach "
            "request will be ignored.");

  // The debug overlay finds the window's debug canvas.
  auto& canvas = CreateSplitterDebugger(w, {.name = "Debugger", .width = 10, .height = 10});
  canvas.show();
  canvas.Event_Open();
  w.bar->setDebug(true);
  EXPECT_TRUE(w.bar->debugOn());
  EXPECT_TRUE(canvas.debug);
  // The canvas was declared 10 by 10 and now covers the whole window.
  EXPECT_EQ(w.Find("Debugger")->Bounds(), (ui::Rect{0, 0, 700, 554}));

  w.Close();
  uitest::Settle();
  EXPECT_TRUE(closed);
  // Closing has released both controls, while the bar object itself is still there to be asked.
  EXPECT_EQ(w.bar->attachedCount(), 0);
}

}  // namespace
