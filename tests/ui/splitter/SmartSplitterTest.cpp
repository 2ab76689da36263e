/*
 * Drives SmartSplitter bars with real Qt mouse events and checks where the bar and its attached
 * controls end up, when they hide, which events fire, what is drawn and which warnings appear. The
 * usual path is to add controls and bars to a TestWindow, set the limits as a layout would, let
 * Show() or Event_Open() trigger set-up, then drag or call setters and compare window.Bounds()
 * with hand-worked numbers. That order matters: values set before set-up count as given by the
 * layout, while those set afterwards are run-time changes. Bounds and visibility are read from the
 * window's logical geometry, which may hold sizes a widget cannot have, and sometimes from the
 * widgets as well.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "support/Patience.h"
#include "support/QtTestEnv.h"
#include "TestWindow.h"
#include "ui/splitter/CanvasSmartSplitterDebugger.h"
#include "ui/splitter/SmartSplitter.h"

using splitter::ControlTraits;
using splitter::Kind;
using splitter::Rect;

namespace splitter {
// googletest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// Rect; elsewhere a failed comparison would not use this form.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}
}  // namespace splitter

// QString belongs to whatever namespace Qt was configured with, and these macros open it, or
// nothing in a default build. The overload must sit there for the lookup googletest does on the
// argument's type.
QT_BEGIN_NAMESPACE
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Called for its effect during the initialisation of namespace-scope objects, so that it has run
// before a test body builds a widget. Nothing reads the pointer.
const auto* const kQtEnvironment = qttest::Install<QApplication>();

// The ASSERT macros return from the function they stand in, which is why this returns void; a
// failure is recorded, but it ends this helper and not the calling test.
void Show(TestWindow& window) {
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kPatienceMs));
  // Exposure alone is not enough: an inactive window draws its bar in other tones (178 in place of
  // 140 in the grip table), so the pixel tests need the activation to have arrived.
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testsupport::kPatienceMs));
}

// Presses at `from` (window coordinates), moves through each point, releases at the last;
// the events go through the window, which hands them to the widget under the mouse.
void Drag(TestWindow& window, QPoint from, const std::vector<QPoint>& through) {
  QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, from);
  for (QPoint p : through) QTest::mouseMove(window.windowHandle(), p);
  // With no points the release falls where the press was, so Drag(window, p, {}) is a plain click.
  // OneSided::Click and the deferred-drag test depend on that.
  QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, through.empty() ? from : through.back());
}

// Drags a horizontal bar by its middle so that its top goes to `targetTop` (before clamping).
void DragBarTo(TestWindow& window, SmartSplitter& bar, int targetTop) {
  // The bounds are read afresh for each drag, as an earlier one may have moved the bar. Pressing
  // at the middle keeps the pointer's distance from the top out of the result: a bar at 209, 8
  // thick, is gripped at y 213, and for a target of 239 the pointer goes to 213 + 239 - 209 = 243,
  // still 4 below the wanted top.
  Rect b = window.Bounds(&bar);
  QPoint grip(b.left + b.width / 2, b.top + b.height / 2);
  Drag(window, grip, {QPoint(grip.x(), grip.y() + targetTop - b.top)});
}

// For a pixel with equal red, green and blue the weighted mean is that same value, so the expected
// numbers can be read as plain grey levels.
int Grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

// --- set-up and the settings window's values ------------------------------------------

TEST(SmartSplitterSetUp, CorvianBarTakesTheLayoutValuesAndItsTwoControls) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  bar.showWarningsDialogs = true;  // set-up turns it off
  Show(window);

  ASSERT_TRUE(bar.initialized());
  EXPECT_FALSE(bar.vertical());
  EXPECT_FALSE(bar.showWarningsDialogs);
  EXPECT_EQ(bar.MinLimit, 50);
  EXPECT_EQ(bar.MaxLimit, 375);
  EXPECT_EQ(bar.MinLimitOffset, 100);
  EXPECT_EQ(bar.MaxLimitOffset, 100);
  EXPECT_EQ(bar.handleCount, 2);
  EXPECT_FALSE(bar.handleLarge);
  EXPECT_FALSE(bar.handleDimple);
  // The proportion runs between the attached controls' outer edges and not between the limits 50
  // and 375: low is the list box's top less the bar's thickness, 103 - 8 = 95, and high is the
  // preview's far edge, 219 + 106 = 325. The bar at 209 thus stands at 114 of 230.
  EXPECT_EQ(bar.proportionLow(), 95);
  EXPECT_EQ(bar.proportionHigh(), 325);
  EXPECT_DOUBLE_EQ(bar.proportion(), (209 - 95) / 230.0);
  EXPECT_EQ(bar.cursor().shape(), Qt::SplitVCursor);

  ASSERT_EQ(bar.attachedCount(), 2);
  auto list = bar.attachedEntry(0);
  EXPECT_EQ(list.control, pane.TrainingListBox);
  EXPECT_TRUE(list.behind);
  EXPECT_TRUE(list.shouldResize);
  EXPECT_FALSE(list.shouldMove);
  EXPECT_EQ(list.minSizeVisible, 20);
  EXPECT_EQ(list.size, 104);
  auto preview = bar.attachedEntry(1);
  EXPECT_EQ(preview.control, pane.TrainingPreviewEditField);
  EXPECT_FALSE(preview.behind);
  EXPECT_TRUE(preview.shouldResize);
  EXPECT_TRUE(preview.shouldMove);
  EXPECT_EQ(preview.minSizeVisible, 2);
  EXPECT_EQ(preview.size, 106);
  EXPECT_EQ(bar.minAttached(), pane.TrainingListBox);
  EXPECT_EQ(bar.maxAttached(), pane.TrainingPreviewEditField);
}

TEST(SmartSplitterSetUp, OrientationMarkersAndOffsetsFromTheLayout) {
  TestWindow window(400, 300);
  // Equal sides count as horizontal, so only a bar taller than it is wide becomes vertical. The
  // maximum is then the window's height less the bar's thickness, 280.
  auto* square = window.Add(new SmartSplitter(window), "Square", {10, 10, 20, 20});
  auto* tall = window.Add(new SmartSplitter(window), "Tall", {100, 10, 6, 200});
  tall->MinLimitOffset = -5;  // marked as given, then 0: attaching never raises it
  window.Add(new QListWidget, "LeftOfTall", {20, 50, 78, 100}, ControlTraits{.kind = Kind::ListBox});
  bool openSawMarker = false;
  // Open runs after a limit that the layout left out has been marked 9999 and before the real one
  // is derived. A handler can therefore still attach controls that the limit will depend on; the
  // last check shows 14 in the marker's place.
  tall->events.Open = [&] { openSawMarker = tall->MinLimit == 9999; };

  EXPECT_EQ(square->position(), 10);  // sets up on first use
  EXPECT_FALSE(square->vertical());
  EXPECT_EQ(square->MaxLimit, 300 - 20);

  tall->Event_Open();
  EXPECT_TRUE(openSawMarker);
  EXPECT_TRUE(tall->vertical());
  EXPECT_EQ(tall->cursor().shape(), Qt::SplitHCursor);
  ASSERT_EQ(tall->attachedCount(), 1);  // found by itself: the window attached nothing
  EXPECT_EQ(tall->MinLimitOffset, 0);
  EXPECT_EQ(tall->MinLimit, 20 - 6);  // derived from the list box
}

// --- dragging -------------------------------------------------------------------------

TEST(SmartSplitterDrag, WorkedExampleDownThirtyThenUpAsFarAsAllowed) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  std::vector<int> moved;
  bar.events.Moved = [&](int d) { moved.push_back(d); };
  Show(window);

  // Down by 30: the list box grows from 104 to 134, while the preview's top goes from 219 to 249
  // and its height from 106 to 76, so its far edge stays at 325. The proportion becomes (239 - 95)
  // / 230.
  DragBarTo(window, bar, 239);
  EXPECT_EQ(window.Bounds(&bar).top, 239);
  EXPECT_EQ(window.Bounds(pane.TrainingListBox), (Rect{34, 103, 625, 134}));
  EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField), (Rect{34, 249, 625, 76}));
  EXPECT_TRUE(window.Visible(pane.TrainingListBox));
  EXPECT_TRUE(window.Visible(pane.TrainingPreviewEditField));
  EXPECT_EQ(moved, std::vector<int>{30});
  EXPECT_NEAR(bar.proportion(), 144 / 230.0, 1e-12);
  // The widgets follow the logical geometry.
  EXPECT_EQ(pane.TrainingPreviewEditField->geometry(), QRect(34, 249, 625, 76));

  // The zone edge is MinLimit 50 plus the offset 100, so a target of 119 ends at 150. Moved
  // reports the distance really covered, 150 - 239 = -89, and not the 120 asked for.
  DragBarTo(window, bar, 119);
  EXPECT_EQ(window.Bounds(&bar).top, 150);
  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 45);
  EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField), (Rect{34, 160, 625, 165}));
  EXPECT_EQ(moved, (std::vector<int>{30, -89}));
  EXPECT_NEAR(bar.proportion(), 55 / 230.0, 1e-12);

  // 10 lies beyond the midpoint of the zone, where a bar without the stop would snap onto 50; this
  // one holds at 150. On the other side it holds at 375 - 100 = 275.
  DragBarTo(window, bar, 10);
  EXPECT_EQ(window.Bounds(&bar).top, 150);
  EXPECT_EQ(moved.size(), 2u);  // no move, no event
  DragBarTo(window, bar, 500);
  EXPECT_EQ(window.Bounds(&bar).top, 275);
  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 170);
  EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField), (Rect{34, 285, 625, 40}));
}

TEST(SmartSplitterDrag, ReportPaneBarMovesItsListAndPreview) {
  TestWindow window;
  ReportPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter2;
  Show(window);
  ASSERT_EQ(bar.attachedCount(), 2);
  EXPECT_EQ(bar.attachedEntry(1).size, 112);
  EXPECT_TRUE(bar.attachedEntry(1).shouldResize);
  EXPECT_EQ(bar.proportionHigh(), 331);

  // The drags build on one another, from 209 to 239, then 150, then 275. The second and third ask
  // for more than the zone edges allow.
  const std::pair<int, int> drags[] = {{239, 239}, {10, 150}, {500, 275}};
  for (auto [target, top] : drags) {
    SCOPED_TRACE(target);
    DragBarTo(window, bar, target);
    // The shift is taken from the starting position and not from the previous drag, so the checks
    // also catch an error that adds up over several moves. For 150 it is -59: the list box is 104
    // - 59 = 45 high and the preview 112 + 59 = 171.
    int d = top - 209;
    EXPECT_EQ(window.Bounds(&bar).top, top);
    EXPECT_EQ(window.Bounds(pane.ReportingListBox), (Rect{34, 103, 625, 104 + d}));
    EXPECT_EQ(window.Bounds(pane.ReportingPreviewEditField), (Rect{34, 219 + d, 625, 112 - d}));
  }
}

// One row of the table: the limits, the top asked for and the outcome. A zone reaches from a limit
// to limit plus or minus offset. Inside it the bar goes back to the zone edge, unless the stop is
// off and it is nearer to the limit than half the offset; then it snaps onto the limit. With 50
// and 100, target 100 gives 150 but 99 gives 50. The half is not rounded: with offset 5, a
// distance of 2 is below 2.5 and snaps, while 3 ends at 55.
struct SnapCase {
  const char* name;
  // A stop that is on rules out snapping on its side, so the rows that expect a snap have the
  // matching one off.
  bool stopMin, stopMax;
  int minLimit, maxLimit, minOffset, maxOffset;
  // The top asked for, before limits and snapping; `top` is where the bar must then stand.
  int target;
  int top;
  bool snappedMin, snappedMax;
  bool listShown, previewShown;
};

// Bar at 209 (8 thick) between the list box (103 + 104) and the preview (219 + 106).
const SnapCase kSnapCases[] = {
    {"zone edge min reached", true, true, 50, 375, 100, 100, 150, 150, false, false, true, true},
    {"zone edge max reached", true, true, 50, 375, 100, 100, 275, 275, false, false, true, true},
    {"stop holds at zone edge", true, true, 50, 375, 100, 100, 20, 150, false, false, true, true},
    {"min midpoint does not snap", false, true, 50, 375, 100, 100, 100, 150, false, false, true, true},
    {"below min midpoint snaps", false, true, 50, 375, 100, 100, 99, 50, true, false, false, false},
    {"90 snaps, both hidden", false, true, 50, 375, 100, 100, 90, 50, true, false, false, false},
    {"odd offset: +2 snaps", false, true, 50, 375, 5, 100, 52, 50, true, false, false, false},
    {"odd offset: +3 stops at edge", false, true, 50, 375, 5, 100, 53, 55, false, false, false, false},
    {"max midpoint does not snap", true, false, 50, 375, 100, 100, 325, 275, false, false, true, true},
    {"beyond max midpoint snaps", true, false, 50, 375, 100, 100, 326, 375, false, true, true, false},
    {"crossed limits: max wins", true, true, 300, 200, 1, 1, 239, 200, false, false, true, true},
};

TEST(SmartSplitterDrag, SnappingAndLimitsTable) {
  for (const SnapCase& c : kSnapCases) {
    SCOPED_TRACE(c.name);
    // A new window for each row, because set-up takes over the layout values once and a bar
    // already dragged would not start from 209.
    TestWindow window;
    CorvianPane pane(window);
    SmartSplitter& bar = *pane.SmartSplitter1;
    // Assigned after the pane has filled in its own values and before Show() runs set-up, so these
    // stand in for the layout's.
    bar.StopAtMinOffset = c.stopMin;
    bar.StopAtMaxOffset = c.stopMax;
    bar.MinLimit = c.minLimit;
    bar.MaxLimit = c.maxLimit;
    bar.MinLimitOffset = c.minOffset;
    bar.MaxLimitOffset = c.maxOffset;
    Show(window);

    DragBarTo(window, bar, c.target);
    int d = c.top - 209;
    EXPECT_EQ(window.Bounds(&bar).top, c.top);
    EXPECT_EQ(bar.snappedToMin(), c.snappedMin);
    EXPECT_EQ(bar.snappedToMax(), c.snappedMax);
    // The expected height may be negative: at top 50 the shift is -159 and the list box has 104 -
    // 159 = -55. The logical bounds keep that value and the control is hidden.
    EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 104 + d);
    EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField).top, 219 + d);
    EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField).height, 106 - d);
    EXPECT_EQ(window.Visible(pane.TrainingListBox), c.listShown);
    EXPECT_EQ(window.Visible(pane.TrainingPreviewEditField), c.previewShown);
    // Measured plainly between 95 and 325, a bar at 50 would give -45 / 230 and one at 375 would
    // give 280 / 230. The snapped rows therefore show that the value is held within 0 to 1.
    EXPECT_GE(bar.proportion(), 0.0);
    EXPECT_LE(bar.proportion(), 1.0);
  }
}

TEST(SmartSplitterDrag, HiddenControlsComeBackUnlessNormallyHidden) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  bar.StopAtMinOffset = false;
  Show(window);

  DragBarTo(window, bar, 90);
  ASSERT_EQ(window.Bounds(&bar).top, 50);
  // Checked twice, in the window's logical state and on the widget, since one could change without
  // the other.
  EXPECT_FALSE(window.Visible(pane.TrainingListBox));
  EXPECT_FALSE(pane.TrainingListBox->isVisible());
  // 104 - 159. Keeping the negative size, and not cutting it to 0, is what lets the way back add
  // 159 and arrive at exactly 104 again.
  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, -55);

  // A re-layout keeps the snapped side on its limit, whatever the proportion says.
  bar.behave();
  EXPECT_EQ(window.Bounds(&bar).top, 50);

  DragBarTo(window, bar, 209);
  EXPECT_EQ(window.Bounds(&bar).top, 209);
  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 104);
  EXPECT_TRUE(window.Visible(pane.TrainingListBox));
  EXPECT_TRUE(window.Visible(pane.TrainingPreviewEditField));
  EXPECT_TRUE(pane.TrainingPreviewEditField->isVisible());

  // A control marked as not normally visible has to stay hidden when the bar makes room for it.
  // The drag to 90 and back passes through the same states as above, so this flag is the only
  // difference.
  bar.setAttachedControlNormallyVisible(pane.TrainingListBox, false);
  DragBarTo(window, bar, 90);
  DragBarTo(window, bar, 209);
  EXPECT_FALSE(window.Visible(pane.TrainingListBox));
  EXPECT_TRUE(window.Visible(pane.TrainingPreviewEditField));
}

TEST(SmartSplitterDrag, EventsCarryTheBarsOwnCoordinates) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  std::vector<QPoint> downs, drags, ups;
  bar.events.MouseDown = [&](int x, int y) { downs.emplace_back(x, y); };
  bar.events.MouseDrag = [&](int x, int y) { drags.emplace_back(x, y); };
  bar.events.MouseUp = [&](int x, int y) { ups.emplace_back(x, y); };
  Show(window);

  // Pressed 4 below the bar's top; the bar follows, so each step is measured from where it stands.
  Drag(window, {357, 213}, {{357, 233}, {357, 243}, {357, 60}, {357, 243}});
  EXPECT_EQ(downs, std::vector<QPoint>{QPoint(50, 4)});
  // The y values follow from the bar's top at the time of each move. 233 - 209 = 24 takes the bar
  // to 229; 243 - 229 = 14 takes it to 239; 60 - 239 = -179 stops it at 150; 243 - 150 = 93 brings
  // it back to 239. The release is then 4 below the top, as the press was.
  EXPECT_EQ(drags, (std::vector<QPoint>{{50, 24}, {50, 14}, {50, -179}, {50, 93}}));
  EXPECT_EQ(ups, std::vector<QPoint>{QPoint(50, 4)});
  EXPECT_EQ(window.Bounds(&bar).top, 239);
}

TEST(SmartSplitterDrag, DeferredDragMovesOnlyTheBarUntilRelease) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  bar.DisableLiveDrag = true;
  std::vector<int> moved;
  bar.events.Moved = [&](int d) { moved.push_back(d); };
  Show(window);

  // The press, move and release are sent one at a time here, because Drag() would finish before
  // the state in mid-drag could be looked at.
  QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, {357, 213});
  QTest::mouseMove(window.windowHandle(), {357, 243});
  EXPECT_EQ(window.Bounds(&bar).top, 239);
  // The bar already stands at 239 but the list box keeps its old height, and no Moved event has
  // been sent. The release makes up for both in one step of 30.
  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 104);
  EXPECT_TRUE(moved.empty());
  QImage during = bar.grab().toImage();
  EXPECT_EQ(Grey(during, 0, 0), 158);  // the outline in the medium tone
  EXPECT_EQ(Grey(during, 99, 7), 158);
  QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, {357, 243});

  EXPECT_EQ(window.Bounds(pane.TrainingListBox).height, 134);
  EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField), (Rect{34, 249, 625, 76}));
  EXPECT_EQ(moved, std::vector<int>{30});
  QImage after = bar.grab().toImage();
  EXPECT_NE(Grey(after, 0, 0), 158);

  // A press and release in place still adjusts by 0 and tells it.
  Drag(window, {357, 243}, {});
  // The release itself carries out the adjustment in deferred mode, so a distance of 0 is reported
  // too. In a live drag a bar that cannot move reports nothing, as the worked example shows.
  EXPECT_EQ(moved, (std::vector<int>{30, 0}));
}

TEST(SmartSplitterDrag, ConcealedBarTakesNoPressAndDrawsNothing) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  int downs = 0;
  bar.events.MouseDown = [&](int, int) { ++downs; };
  Show(window);
  bar.setConceal(true);

  DragBarTo(window, bar, 239);
  EXPECT_EQ(window.Bounds(&bar).top, 209);
  EXPECT_EQ(downs, 0);
  QImage image = bar.grab().toImage();
  // Column 50 would cross the grip, so comparing it with the corner pixel over the bar's thickness
  // shows that neither grip nor outline is painted.
  for (int y = 0; y < 8; ++y) EXPECT_EQ(image.pixel(50, y), image.pixel(0, 0));

  // The cursor is chosen anew when the mouse next enters the bar.
  int entered = 0;
  bar.events.MouseEnter = [&] { ++entered; };
  auto enter = [&] {
    // The pointer first goes above the bar, to y 150, because moving within the bar (209 to 217)
    // would bring no new enter event.
    QTest::mouseMove(window.windowHandle(), {357, 150});
    QTest::mouseMove(window.windowHandle(), {357, 213});
  };
  enter();
  EXPECT_EQ(entered, 1);
  EXPECT_FALSE(bar.testAttribute(Qt::WA_SetCursor));
  bar.setConceal(false);
  // Showing the bar again does not restore the cursor by itself; that waits for the next enter
  // event, which the following call provides.
  EXPECT_FALSE(bar.testAttribute(Qt::WA_SetCursor));
  enter();
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(bar.cursor().shape(), Qt::SplitVCursor);
}

// --- proportion -----------------------------------------------------------------------

// A vertical bar between two list boxes in a window that the test widens.
struct SideBySide {
  // The window has to be declared first: the other members' initialisers add widgets to it, and
  // members are set up in declaration order. The lists end and begin 4 away from the bar (196 to
  // 200, 206 to 210), which is just close enough to be attached without a call.
  TestWindow window{600, 300};
  QWidget* left = window.Add(new QListWidget, "Left", {10, 10, 186, 280}, ControlTraits{.kind = Kind::ListBox});
  SmartSplitter* bar = window.Add(new SmartSplitter(window), "Bar", {200, 10, 6, 280});
  QWidget* right = window.Add(new QListWidget, "Right", {210, 10, 380, 280}, ControlTraits{.kind = Kind::ListBox});
  SideBySide() {
    // The constructor's body runs after the members exist but before the test calls Show(), so
    // these count as layout values.
    bar->StayProportional = true;
    bar->MinLimitOffset = 10;
    bar->MaxLimitOffset = 10;
  }
};

TEST(SmartSplitterProportion, StaysProportionalWhenTheWindowGrows) {
  SideBySide s;
  Show(s.window);
  ASSERT_TRUE(s.bar->vertical());
  EXPECT_EQ(s.bar->MinLimit, 4);    // the left list's left edge less the thickness
  EXPECT_EQ(s.bar->MaxLimit, 590);  // the right list's far edge
  double p = s.bar->proportion();
  EXPECT_DOUBLE_EQ(p, 196 / 586.0);

  // The window grows by 300 and its layer widens the right list, locked to both sides.
  s.window.Resize(900, 300);
  // The test does by hand what the window's layout would do. It must come before behave(), since
  // MaxLimit is taken from the right list's far edge, 210 + 680 = 890; with the old width the bar
  // would be placed within the old range.
  s.window.SetBounds(s.right, {210, 10, 680, 280});
  s.bar->behave();
  EXPECT_EQ(s.bar->MaxLimit, 890);
  EXPECT_EQ(s.window.Bounds(s.bar).left, 300);  // 4 + 886 * p = 300.3
  // The bar moved by 100, so the left list grows from 186 to 286. The right one starts at 310 and
  // shrinks from 680 to 580, which leaves its far edge at 890.
  EXPECT_EQ(s.window.Bounds(s.left), (Rect{10, 10, 286, 280}));
  EXPECT_EQ(s.window.Bounds(s.right), (Rect{310, 10, 580, 280}));
}

TEST(SmartSplitterProportion, SetProportionPlacesTheBarAndChecksTheValue) {
  SideBySide s;
  Show(s.window);

  s.bar->setProportion(0.5);
  EXPECT_EQ(s.window.Bounds(s.bar).left, 297);  // 4 + 586 / 2

  s.bar->showWarningsDialogs = true;
  // While warnings are on, an integer other than 0 or 1 is refused: the text appears and the bar
  // stays at 297. With them off, the same call further down is carried out.
  s.bar->setProportion(2);
  ASSERT_EQ(s.window.messages.size(), 1);
  EXPECT_EQ(s.window.messages[0],
            "The value type passed to the SmartSplitter 'Bar' method 'setProportion' is not a single or double.\n\n"
            "Proportion must be referenced as a single or double - double is preferred as that is how it is "
            "referenced internally.");
  EXPECT_EQ(s.window.Bounds(s.bar).left, 297);

  s.bar->showWarningsDialogs = false;
  s.bar->setProportion(2);  // beyond the max side's midpoint: onto the limit
  EXPECT_EQ(s.window.Bounds(s.bar).left, 590);
  EXPECT_TRUE(s.bar->snappedToMax());
  EXPECT_DOUBLE_EQ(s.bar->proportion(), 1.0);
  EXPECT_FALSE(s.window.Visible(s.right));

  // The computed position is far outside the range of int, and converting such a double is
  // undefined in C++. It has to be held to the limit while still a double.
  s.bar->setProportion(1e300);
  EXPECT_EQ(s.window.Bounds(s.bar).left, 590);
  // NaN compares false with every number, so range checks alone would not catch it.
  s.bar->setProportion(std::nan(""));  // no proportion: the bar stays where it stands
  EXPECT_EQ(s.window.Bounds(s.bar).left, 590);
  EXPECT_DOUBLE_EQ(s.bar->proportion(), 1.0);

  s.bar->setProportion(1);  // an integer 0 or 1 passes the check
  // From the proportion 196 / 586 of set-up the place is 4 + 196 = 200, whatever setProportion did
  // in between.
  s.bar->resetPosition();   // back to the proportion of set-up
  EXPECT_EQ(s.window.Bounds(s.bar).left, 200);
}

TEST(SmartSplitterProportion, EqualBoundsGiveProportionZero) {
  TestWindow window(400, 300);
  auto* bar = window.Add(new SmartSplitter(window), "Bar", {0, 100, 200, 8});
  bar->MaxLimit = 0;
  // No control: the max bound follows the window, the min bound stays 0; make them equal.
  window.Resize(400, 8);
  // The maximum is now 8 - 8 = 0, equal to the minimum, so the formula would divide 0 by 0. The
  // expected answer is 0, and it must stay so after a move that recomputes the value.
  EXPECT_EQ(bar->proportion(), 0.0);
  bar->moveDistance(0, true);
  EXPECT_EQ(bar->proportion(), 0.0);
}

// --- limits ---------------------------------------------------------------------------

// A horizontal bar with one list box above it; the limits are pressed into use by a click.
struct OneSided {
  explicit OneSided(int layoutMaxLimit) {
    // The members below are initialised before this body runs, although they are declared after
    // it, so `bar` already points to the new splitter.
    bar->MaxLimit = layoutMaxLimit;
    // An offset given in the layout is not raised when a list box is attached. With 1 the zones
    // are too small to disturb the numbers checked.
    bar->MinLimitOffset = 1;
    bar->MaxLimitOffset = 1;
  }
  TestWindow window{400, 300};
  QWidget* list = window.Add(new QListWidget, "List", {50, 40, 200, 58}, ControlTraits{.kind = Kind::ListBox});
  SmartSplitter* bar = window.Add(new SmartSplitter(window), "Bar", {50, 100, 200, 8});
  // Aims at the middle of the bar where it starts, so it reaches the bar only while its top is
  // still at 100.
  void Click() { Drag(window, {150, 104}, {}); }
};

TEST(SmartSplitterLimits, SettersAndTheWindowExtent) {
  {
    SCOPED_TRACE("MaxLimit not given: follows the window's growth at each press");
    OneSided s(0);
    Show(s.window);
    EXPECT_EQ(s.bar->MaxLimit, 300 - 8);
    s.window.Resize(400, 340);
    s.Click();
    // The window grew by 40 since set-up, 292 + 40 = 332. The next press finds no further growth
    // and adds nothing.
    EXPECT_EQ(s.bar->MaxLimit, 332);
    s.Click();
    EXPECT_EQ(s.bar->MaxLimit, 332);
    s.bar->setMaxLimit(300);
    s.window.Resize(400, 380);
    s.Click();
    // A maximum set by call does not end the following: the growth since the last press, 380 - 340
    // = 40, is added to 300. In the next block the layout gave a maximum, and there the window's
    // growth is ignored.
    EXPECT_EQ(s.bar->MaxLimit, 340);
  }
  {
    SCOPED_TRACE("MaxLimit given: setMaxLimit holds");
    OneSided s(250);
    Show(s.window);
    s.Click();
    s.bar->setMaxLimit(300);
    s.window.Resize(400, 340);
    s.Click();
    EXPECT_EQ(s.bar->MaxLimit, 300);
  }
  {
    SCOPED_TRACE("offsets and the min marker");
    OneSided s(0);
    Show(s.window);
    EXPECT_EQ(s.bar->MinLimit, 40 - 8);  // from the list box above
    s.bar->setMaxLimitOffset(-5);
    EXPECT_EQ(s.bar->MaxLimitOffset, 0);
    s.bar->setMinLimit(9999);
    s.Click();
    EXPECT_EQ(s.bar->MinLimit, 0);  // nothing derives a minimum any more
    s.bar->setMinLimitOffset(s.list);
    // With a control as argument, the offset becomes the distance from the limit to the control's
    // far edge: 40 + 58 = 98, less MinLimit 0.
    EXPECT_EQ(s.bar->MinLimitOffset, 98);
    s.bar->setMinLimit(120);
    s.bar->setMinLimitOffset(s.list);  // far edge 98 below the limit
    // 98 - 120 = -22. This form lets a negative offset stand, whereas the numeric setter above
    // turned -5 into 0.
    EXPECT_EQ(s.bar->MinLimitOffset, -22);
    // The typed null selects the same overload as `s.list` does.
    s.bar->setMinLimitOffset(static_cast<QWidget*>(nullptr));  // no control: no change
    EXPECT_EQ(s.bar->MinLimitOffset, -22);
  }
  {
    SCOPED_TRACE("setMaxLimitOffset with a control stops the bar against it");
    OneSided s(500);
    s.window.Resize(400, 600);
    auto* below = s.window.Add(new QListWidget, "Below", {50, 400, 200, 50}, ControlTraits{.kind = Kind::ListBox});
    Show(s.window);
    s.bar->StopAtMaxOffset = true;
    s.bar->setMaxLimitOffset(below);
    // The bar's far edge is to meet the control's top, so the bar may go to 400 - 8 = 392, which
    // is 500 - 108.
    EXPECT_EQ(s.bar->MaxLimitOffset, 108);
    DragBarTo(s.window, *s.bar, 450);
    // 450 lies past the zone's midpoint of 446, so without StopAtMaxOffset the bar would snap onto
    // 500 and cover the list.
    EXPECT_EQ(s.window.Bounds(s.bar).top, 392);
  }
}

TEST(SmartSplitterDrag, ControlThatNeitherMovesNorResizesHidesWhenCovered) {
  TestWindow window(400, 300);
  auto* bar = window.Add(new SmartSplitter(window), "Bar", {100, 200, 200, 8});
  bar->MinLimit = 10;
  bar->MinLimitOffset = 1;
  bar->MaxLimitOffset = 1;
  QWidget* button = window.Add(new QPushButton("b"), "Button", {100, 176, 50, 20});  // bottom at 196
  Show(window);
  ASSERT_EQ(bar->attachedCount(), 1);
  ASSERT_FALSE(bar->attachedEntry(0).shouldMove);
  ASSERT_FALSE(bar->attachedEntry(0).shouldResize);

  // The button ends at 196. A bar at 194 covers 2 pixels of it and leaves it shown, one at 193
  // covers 3 and hides it, and moving clear brings it back.
  const std::pair<int, bool> steps[] = {{194, true}, {193, false}, {200, true}};
  for (auto [top, shown] : steps) {
    SCOPED_TRACE(top);
    DragBarTo(window, *bar, top);
    ASSERT_EQ(window.Bounds(bar).top, top);
    EXPECT_EQ(window.Visible(button), shown);
  }
}

TEST(SmartSplitterDrag, NestedParallelSplitterIsLaidOutAgain) {
  TestWindow window(600, 300);
  auto* outer = window.Add(new SmartSplitter(window), "Outer", {200, 10, 6, 280});
  outer->MinLimitOffset = 1;
  outer->MaxLimitOffset = 1;
  auto* parallel = window.Add(new SmartSplitter(window), "Parallel", {210, 10, 6, 280});
  auto* across = window.Add(new SmartSplitter(window), "Across", {210, 150, 100, 6});
  window.Add(new QListWidget, "Left", {10, 10, 188, 280}, ControlTraits{.kind = Kind::ListBox});
  // Attaching in the Open handler fixes the order of the entries, which the index checks below
  // depend on.
  outer->events.Open = [&] {
    outer->attach(window.Find("Left"));
    outer->attach(parallel);
    outer->attach(across);
  };
  std::vector<int> parallelMoves, acrossMoves;
  parallel->events.Moved = [&](int d) { parallelMoves.push_back(d); };
  across->events.Moved = [&](int d) { acrossMoves.push_back(d); };
  Show(window);
  ASSERT_EQ(outer->attachedCount(), 3);
  EXPECT_FALSE(outer->attachedEntry(1).shouldResize);  // parallel
  EXPECT_TRUE(outer->attachedEntry(2).shouldResize);   // lying across
  // Moves reported while the bars were being set up are dropped, so that the lists hold only what
  // the drag causes.
  parallelMoves.clear();
  acrossMoves.clear();

  Drag(window, {203, 100}, {{223, 100}});
  EXPECT_EQ(window.Bounds(outer).left, 220);
  // The crossing bar starts 20 further right and loses 20 of its length, so its far end stays at
  // 310. It is resized like any other control and sends no Moved.
  EXPECT_EQ(window.Bounds(across), (Rect{230, 150, 80, 6}));
  EXPECT_TRUE(acrossMoves.empty());
  // Moved along to 230, then laid out again within its own limits: the outer bar, which it
  // found beside itself, is its min-side control (214) with a canvas's offset of 30.
  EXPECT_EQ(window.Bounds(parallel).left, 244);
  // Only the second step counts: 214 + 30 = 244, less the 230 to which the outer bar had carried
  // it. The first 20 are not reported.
  EXPECT_EQ(parallelMoves, std::vector<int>{14});
}

// --- attaching and warnings -----------------------------------------------------------

TEST(SmartSplitterAttach, NearbyControlsWithinFourPixels) {
  TestWindow window(600, 400);
  ControlTraits button;
  auto* pager = window.Add(new QWidget, "Pager", {0, 0, 600, 400}, ControlTraits{.kind = Kind::PagePanel});
  // Placed on the pager's page 1 by default, the same page as the bar. Another page or another
  // parent is enough to keep a control out, however near it is.
  auto add = [&](const char* name, Rect r, int page = 1) {
    return window.Add(new QPushButton(name), name, r, button, pager, page);
  };
  auto* bar = window.Add(new SmartSplitter(window), "Bar", {100, 100, 200, 8}, {}, pager, 1);
  // The bar covers 100 to 300 across and 100 to 108 down. This button ends at 96, a gap of 4, and
  // is taken; Above5 ends at 95 and is not. Along4 and Along5 test the same border past the bar's
  // far end at 300.
  QWidget* above4 = add("Above4", {100, 76, 50, 20});
  add("Above5", {160, 75, 50, 20});
  QWidget* below4 = add("Below4", {100, 112, 50, 20});
  QWidget* along4 = add("Along4", {304, 108, 50, 20});
  add("Along5", {305, 108, 50, 20});
  add("OtherPage", {200, 108, 50, 20}, 2);
  window.Add(new QPushButton("x"), "Outside", {220, 108, 50, 20});  // placed in the window itself
  QWidget* hidden = add("Hidden", {240, 80, 50, 20});
  window.SetVisible(hidden, false);

  bar->Event_Open();
  std::vector<QWidget*> found;
  for (int i = 0; i < bar->attachedCount(); ++i) found.push_back(bar->attachedEntry(i).control);
  // A hidden control is attached as well, but entered as not normally visible, so that a drag will
  // not bring it into view. The entries follow the order in which the controls were added.
  EXPECT_EQ(found, (std::vector<QWidget*>{above4, below4, along4, hidden}));
  EXPECT_FALSE(bar->attachedEntry(3).normallyVisible);
  EXPECT_TRUE(bar->attachedEntry(0).behind);
  EXPECT_FALSE(bar->attachedEntry(1).behind);
  EXPECT_EQ(bar->MinLimitOffset, 30);  // raised by attaching: not given in the layout
}

TEST(SmartSplitterAttach, GroupBoxesBringTheirControls) {
  TestWindow window(600, 500);
  ControlTraits box{.kind = Kind::GroupBox};
  ControlTraits list{.kind = Kind::ListBox};
  auto* bar = window.Add(new SmartSplitter(window), "Bar", {100, 200, 200, 8});
  auto* upper = window.Add(new QGroupBox, "Upper", {100, 50, 200, 148}, box);
  auto* nearBottom = window.Add(new QListWidget, "NearBottom", {110, 175, 50, 20}, list, upper);  // 3 from its bottom
  auto* high = window.Add(new QListWidget, "High", {110, 60, 50, 20}, list, upper);
  auto* lower = window.Add(new QGroupBox, "Lower", {100, 210, 200, 100}, box);
  auto* inner = window.Add(new QListWidget, "Inner", {110, 220, 50, 20}, list, lower);
  bar->events.Open = [&] {
    bar->attach(upper);
    bar->attach(lower);
  };
  bar->Event_Open();

  struct Want {
    QWidget* control;
    bool behind, move, resize;
  };
  // Attaching a box also enters its contents, directly after it. In the upper box NearBottom ends
  // at 195, close to the edge at 198 that the bar moves, and is resized with it; High ends at 80
  // and keeps its place.
  const Want wants[] = {{upper, true, false, true},
                        {nearBottom, true, false, true},
                        {high, true, false, false},
                        {lower, false, true, true},
                        {inner, false, false, false}};
  // Has to stop the test on failure, as the loop reads entries 0 to 4.
  ASSERT_EQ(bar->attachedCount(), 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto e = bar->attachedEntry(i);
    EXPECT_EQ(e.control, wants[i].control);
    EXPECT_EQ(e.behind, wants[i].behind);
    EXPECT_EQ(e.shouldMove, wants[i].move);
    EXPECT_EQ(e.shouldResize, wants[i].resize);
  }
  EXPECT_EQ(bar->MinLimitOffset, 100);
  EXPECT_EQ(bar->MaxLimitOffset, 100);

  // Detaching a box takes its contents along: three entries go, and the lower box moves up to
  // index 0.
  bar->unAttach(upper, false);
  ASSERT_EQ(bar->attachedCount(), 2);
  EXPECT_EQ(bar->attachedEntry(0).control, lower);
  EXPECT_EQ(bar->attachedEntry(1).control, inner);
  EXPECT_EQ(bar->MinLimitOffset, 100);  // detaching never lowers it
  EXPECT_TRUE(window.messages.isEmpty());

  bar->unAttachAllControls();
  EXPECT_EQ(bar->attachedCount(), 0);
  EXPECT_EQ(bar->minAttached(), nullptr);
  EXPECT_EQ(bar->maxAttached(), nullptr);
}

TEST(SmartSplitterAttach, TabPanelRaisesTheOffsetUnlessTheLayoutGaveIt) {
  for (int layoutOffset : {0, 100}) {
    SCOPED_TRACE(layoutOffset);
    TestWindow window(600, 500);
    auto* bar = window.Add(new SmartSplitter(window), "Bar", {100, 300, 200, 8});
    bar->MinLimitOffset = layoutOffset;
    auto* tabs = window.Add(new QWidget, "Tabs", {100, 50, 200, 248}, ControlTraits{.kind = Kind::TabPanel});
    auto* box = window.Add(new QGroupBox, "Box", {100, 20, 200, 20}, ControlTraits{.kind = Kind::GroupBox});
    bar->attach(tabs);
    // A tab panel asks for 140. The group box that follows asks for less and must not lower it,
    // since attaching only ever raises an offset, and only one that the layout left at 0.
    EXPECT_EQ(bar->MinLimitOffset, layoutOffset ? 100 : 140);
    bar->attach(box);
    EXPECT_EQ(bar->MinLimitOffset, layoutOffset ? 100 : 140);
  }
}

TEST(SmartSplitterWarnings, TextsShownOnlyWhileSwitchedOn) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  QWidget* stranger = window.Find("TrainTestBevelButton");
  // Set-up is run directly, without showing the window. It has to come first because it switches
  // the warnings off and attaches the pane's two controls.
  bar.Event_Open();

  // Warnings off (set-up's value): every call is ignored without a box.
  bar.setAttachedControlShouldMove(nullptr, true);
  bar.attach(pane.TrainingListBox);
  EXPECT_TRUE(window.messages.isEmpty());

  bar.showWarningsDialogs = true;
  bar.setAttachedControlShouldMove(nullptr, true);
  bar.setAttachedControlShouldMove(stranger, true);
  bar.unAttach(stranger, true);  // quiet
  bar.unAttach(stranger, false);
  bar.attach(pane.TrainingListBox);
  // A null control and the bar itself are turned away without a text, which is why the expected
  // list ends with the message about the list box.
  bar.attach(nullptr);
  bar.attach(&bar);
  const QStringList want = {
      "The control passed to the SmartSplitter 'SmartSplitter1' method 'setAttachedControlShouldMove' is NIL.\n\n"
      "Don't go calling this method with nonexistent controls!",
      "The control 'TrainTestBevelButton' passed to the SmartSplitter 'SmartSplitter1' method "
      "'setAttachedControlShouldMove' has not been attached.\n\nControl must be attached BEFORE calling this method.",
      "The control 'TrainTestBevelButton' passed to the SmartSplitter 'SmartSplitter1' method 'unAttach' has not been "
      "attached.\n\nControl must be attached BEFORE calling this method.",
      "The control 'TrainingListBox' is already attached to smartSplitter 'SmartSplitter1'.   This attach request "
      "will be ignored.",
  };
  EXPECT_EQ(window.messages, want);
  EXPECT_EQ(bar.attachedCount(), 2);

  window.messages.clear();
  bar.unAttachAllControls();
  // With no control attached the position is not changed, and the warning comes at each call and
  // not just the first time. The bar is still at 209 afterwards.
  bar.setPosition(260);
  bar.setPosition(260);
  ASSERT_EQ(window.messages.size(), 2);
  EXPECT_EQ(window.messages[0],
            "SmartSplitter 'SmartSplitter1' method 'setPosition' WARNING:\n\n"
            "All controls should be attached BEFORE calling this method.   Call will be ignored.");
  EXPECT_EQ(window.Bounds(&bar).top, 209);
}

TEST(SmartSplitterSettings, CentredAndResizingSwitchesExcludeEachOther) {
  TestWindow window;
  CorvianPane pane(window);
  SmartSplitter& bar = *pane.SmartSplitter1;
  Show(window);

  // The two switches exclude each other because centring keeps the control's height while resizing
  // changes it. The top works out as 217 + 79 - 53 = 243.
  bar.setAttachedControlShouldCenter(pane.TrainingPreviewEditField, true);
  EXPECT_FALSE(bar.attachedEntry(1).shouldResize);
  // Centred at once between the bar's far edge (217) and MaxLimit 375, height kept.
  EXPECT_EQ(window.Bounds(pane.TrainingPreviewEditField), (Rect{34, 217 + (375 - 217) / 2 - 53, 625, 106}));
  bar.setAttachedControlShouldResize(pane.TrainingPreviewEditField, true);
  EXPECT_FALSE(bar.attachedEntry(1).shouldCenter);

  bar.setMinAttachedControl(nullptr, true);  // nothing to compare: no change
  EXPECT_EQ(bar.minAttached(), pane.TrainingListBox);
  bar.setMinAttachedControl(nullptr, false);
  EXPECT_EQ(bar.minAttached(), nullptr);
}

// --- drawing --------------------------------------------------------------------------

struct GripCase {
  // A bar of the given size, how it is to look, and sample points in the bar's own coordinates
  // with the grey expected there. Points just beside a grip expect the background, which pins down
  // its extent: the small bars run from 45 to 55 on rows 3 and 5, with row 4 empty between them.
  const char* name;
  int width, height;
  int handleType;  // -1: the automatic choice
  enum { Active, Disabled, InactiveWindow, Textured } look;
  std::vector<std::pair<QPoint, int>> greys;  // -1: the background
};

TEST(SmartSplitterDrawing, GripPixelsFromAGrab) {
  const std::vector<GripCase> cases = {
      {"8 thick: two small bars", 100, 8, -1, GripCase::Active,
       {{{45, 3}, 140}, {{55, 3}, 140}, {{50, 5}, 140}, {{44, 3}, -1}, {{56, 5}, -1}, {{50, 4}, -1}}},
      {"disabled tones", 100, 8, -1, GripCase::Disabled, {{{50, 3}, 178}, {{50, 5}, 178}}},
      {"inactive window tones", 100, 8, -1, GripCase::InactiveWindow, {{{50, 3}, 178}, {{45, 5}, 178}}},
      {"12 thick: three small bars", 200, 12, -1, GripCase::Active,
       {{{100, 4}, 140}, {{100, 6}, 140}, {{100, 8}, 140}, {{100, 5}, -1}}},
      {"13 x 121: two large bars", 121, 13, -1, GripCase::Active,
       {{{60, 5}, 191}, {{60, 4}, 158}, {{60, 8}, 191}, {{60, 7}, 158}, {{51, 5}, 158}, {{69, 5}, 158}, {{50, 5}, -1}}},
      {"type 5: no grip", 100, 8, 5, GripCase::Active, {{{50, 3}, -1}, {{50, 5}, -1}}},
      {"large dimple", 100, 8, 4, GripCase::Active, {{{48, 2}, -1}, {{52, 6}, -1}, {{50, 5}, 255}, {{49, 5}, 180}}},
      {"textured: one large dimple, factor 1", 100, 8, -1, GripCase::Textured,
       {{{50, 4}, 163}, {{50, 5}, 255}, {{48, 2}, -1}, {{49, 2}, 125}}},
      {"textured, 20 long: three small dimples", 20, 8, -1, GripCase::Textured,
       {{{10, 4}, 77}, {{9, 3}, 173}, {{9, 4}, 112}, {{11, 4}, 153}, {{4, 4}, 77}, {{16, 4}, 77}, {{13, 4}, -1}}},
  };
  for (const GripCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window(400, 300);
    window.textured = c.look == GripCase::Textured;
    auto* bar = window.Add(new SmartSplitter(window), "Bar", {50, 100, c.width, c.height});
    Show(window);
    if (c.handleType >= 0) bar->setHandleType(c.handleType);
    // Built for each case but shown only for the inactive look, where showing it takes the
    // activation away from the window under test.
    TestWindow other(100, 100);
    if (c.look == GripCase::Disabled) bar->setEnabled(false);
    if (c.look == GripCase::InactiveWindow) {
      Show(other);
      ASSERT_FALSE(bar->isActiveWindow());
    }
    QImage image = bar->grab().toImage();
    // Read after the look has been applied, because a widget's palette answers for its current
    // state, and a disabled or inactive bar may have another background.
    int background = qGray(bar->palette().color(bar->backgroundRole()).rgb());
    for (const auto& [point, grey] : c.greys) {
      SCOPED_TRACE(QString("%1,%2").arg(point.x()).arg(point.y()).toStdString());
      int want = grey < 0 ? background : grey;
      EXPECT_NEAR(Grey(image, point.x(), point.y()), want, 1);
    }
  }
}

// --- debug overlay --------------------------------------------------------------------

TEST(SmartSplitterDebug, OverlayMarksTheLimitsAndZones) {
  TestWindow window;
  auto* bar = window.Add(new SmartSplitter(window), "Bar", {10, 200, 200, 8});
  bar->MinLimit = 50;
  bar->MaxLimit = 375;
  bar->MinLimitOffset = 100;
  bar->MaxLimitOffset = 100;
  // Needed for the drag at the end, which has to snap onto 50; with the stop on, the bar would
  // halt at 150 and the list box would not be crossed out.
  bar->StopAtMinOffset = false;
  QWidget* above = window.Add(new QListWidget, "Above", {10, 120, 200, 78}, ControlTraits{.kind = Kind::ListBox});
  window.Add(new QListWidget, "Below", {10, 210, 200, 100}, ControlTraits{.kind = Kind::ListBox});

  // No debug canvas yet: the message, and the overlay stays off.
  bar->setDebug(true);
  EXPECT_FALSE(bar->debugOn());
  ASSERT_EQ(window.messages.size(), 1);
  EXPECT_EQ(window.messages[0],
            "SmartSplitter 'Bar' needs a CanvasSmartSplitterDebugger to be present in the window for debug mode to "
            "work.");

  auto* canvas = window.Add(new CanvasSmartSplitterDebugger(window), "Debugger", {0, 0, 10, 10});
  auto* second = window.Add(new CanvasSmartSplitterDebugger(window), "Debugger2", {0, 0, 10, 10});
  Show(window);
  canvas->Event_Open();
  second->Event_Open();
  QTest::qWait(20);
  bar->setDebug(true);
  ASSERT_TRUE(bar->debugOn());
  // Of the two canvases just the first is put to use; the second must stay off.
  EXPECT_TRUE(canvas->debug);
  EXPECT_FALSE(second->debug);

  // Held by reference, as at() reads the picture again after the drag, when the overlay has been
  // redrawn.
  const QImage& p = canvas->picture();
  const QImage& mask = canvas->mask();
  ASSERT_FALSE(p.isNull());
  const QRgb blue = qRgb(0, 0, 150), green = qRgb(0, 150, 0);
  // Drops the alpha byte so that only the colours are compared; the constants from qRgb carry an
  // opaque alpha and are masked in the same way.
  auto at = [&](int x, int y) { return p.pixel(x, y) & 0xffffff; };
  // Blue zone edges at 150 and 275, from x 10 to 208 with a pen two wide and high.
  for (int y : {150, 151, 275, 276}) {
    EXPECT_EQ(at(12, y), blue & 0xffffff) << y;
    EXPECT_EQ(at(205, y), blue & 0xffffff) << y;
    // A darker mask lets less of the window show through: the lines have 68, the label boxes
    // checked below 34.
    EXPECT_EQ(qGray(mask.pixel(12, y)), 68);
  }
  // The green range rectangle spans 10, 50 to 210, 375; its outline lies inside.
  EXPECT_EQ(at(10, 100), green & 0xffffff);
  EXPECT_EQ(at(209, 100), green & 0xffffff);
  EXPECT_EQ(at(100, 374), green & 0xffffff);
  // Left 10 plus width 200 gives 210, which is the first column outside, so the outline's last
  // column is 209. Downwards the last row is 374 in the same way.
  EXPECT_NE(at(210, 100), green & 0xffffff);
  EXPECT_NE(at(100, 375), green & 0xffffff);
  // The bar's own box, and the labels' boxes nearly opaque in the mask.
  EXPECT_EQ(at(100, 200), green & 0xffffff);
  EXPECT_EQ(qGray(mask.pixel(12, 53)), 34);   // "minLimit=50" from the range's top left
  EXPECT_EQ(qGray(mask.pixel(110, 153)), 34);  // "minLOffset=100" centred on the bar's middle
  // QRect built from two points includes both corners, hence 209 and 374 and not 210 and 375.
  EXPECT_EQ(canvas->drawnArea(), QRect(QPoint(10, 50), QPoint(209, 374)));

  QImage shot = window.grab().toImage();
  // Saves a picture for looking at by eye, and only when the variable names a folder; the checks
  // do not depend on it.
  if (const char* dir = std::getenv("BRISKO_SHOT_DIR")) shot.save(QString(dir) + "/splitter-overlay.png");
  // Over the window the marks are blended: blue still dominates at a zone line.
  QRgb shown = shot.pixel(40, 150);
  EXPECT_GT(qBlue(shown), qRed(shown) + 60);

  // During a drag the attached controls are marked red, a hidden one crossed out.
  QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, {110, 204});
  QTest::mouseMove(window.windowHandle(), {110, 94});  // below the midpoint 100: snaps onto 50
  ASSERT_EQ(window.Bounds(bar).top, 50);
  ASSERT_FALSE(window.Visible(above));
  const QRgb red = qRgb(200, 0, 0) & 0xffffff;
  // The bar went from 200 to 50, so the lower list box moved up by the same 150, from 210 to 60.
  EXPECT_EQ(at(150, 60), red);  // the list box below, moved up to 60
  int crossed = 0;              // the hidden list box's cross, from 10, 120 to 208, 46
  for (int y = 62; y < 118; ++y) {
    // The rows and columns searched leave out the red outline of the lower list box, whose top is
    // at 60 and whose sides are near 10 and 209, so the count comes from the cross.
    for (int x = 20; x < 200; ++x) crossed += at(x, y) == red;
  }
  EXPECT_GT(crossed, 300);
  if (std::getenv("BRISKO_SHOT_DIR")) {
    window.grab().toImage().save(QString(std::getenv("BRISKO_SHOT_DIR")) + "/splitter-overlay-drag.png");
  }
  QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, {110, 94});

  // Off: the picture stays but nothing is painted; on again: cleared and drawn anew.
  bar->setDebug(false);
  EXPECT_FALSE(canvas->debug);
  EXPECT_FALSE(canvas->picture().isNull());
  shown = window.grab().toImage().pixel(40, 150);
  // Compared with a margin and not with an exact colour, as what lies under the overlay at this
  // point is the window's own background.
  EXPECT_LT(qBlue(shown), qRed(shown) + 20);
  bar->setDebug(true);
  shown = window.grab().toImage().pixel(40, 150);
  EXPECT_GT(qBlue(shown), qRed(shown) + 60);
}

}  // namespace
