/*
 * Implements a draggable bar that divides a window and moves, resizes, hides or shows the controls
 * attached to it. Set-up runs once, from the first show or an earlier call that needs it: it
 * settles the orientation, lets the Open handler attach controls or finds neighbours itself, then
 * derives the limits. A drag, a set position and a relayout meet in moveDistance, which applies
 * limits and snap zones, moves the bar and hands the distance to adjustAttachedControls. The
 * per-control settings live in parallel lists, where one index stands for one control.
 */
#include "ui/splitter/SmartSplitter.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ui/splitter/CanvasSmartSplitterDebugger.h"
#include "ui/splitter/LinePoints.h"

using splitter::Kind;
using splitter::Rect;

namespace {

// A control closer than this to an edge counts as lying against it.
constexpr int kNear = 5;
// MinLimit while no minimum has been assigned yet.
constexpr int32_t kNoMinLimit = 9999;

// Grip brightness, rows top to bottom; -1 leaves the pixel untouched.
const char* const kDimpleActive = "-1,49, 9,48,-1,48, 2,22,29,56,11,37,64,75,65,57,64,100,100,83,-1,75,96,84,-1";
const char* const kDimpleInactive = "-1,62,42,62,-1,61,38,48,51,65,44,57,71,76,72,67,70,88,89,80,-1,77,87,81,-1";

QColor Grey(double brightness) {
  // Brightness above 1 shows as white.
  return QColor::fromHsvF(0, 0, static_cast<float>(std::clamp(brightness, 0.0, 1.0)));
}

// One-pixel line with both end points, as a run of single pixels.
void PlotLine(QPainter& g, int x1, int y1, int x2, int y2) {
  QColor colour = g.pen().color();
  splitter::ForEachLinePoint(x1, y1, x2, y2, [&](int x, int y) { g.fillRect(x, y, 1, 1, colour); });
}

void FrameRect(QPainter& g, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  QColor c = g.pen().color();
  g.fillRect(x, y, w, 1, c);
  g.fillRect(x, y + h - 1, w, 1, c);
  g.fillRect(x, y, 1, h, c);
  g.fillRect(x + w - 1, y, 1, h, c);
}

}  // namespace

SmartSplitter::SmartSplitter(splitter::SplitterWindow& window, QWidget* parent) : QWidget(parent), m_window(window) {
  setAutoFillBackground(true);  // the canvas erases its background before each paint
  setFocusPolicy(Qt::NoFocus);
}

SmartSplitter::~SmartSplitter() = default;

// --- geometry -------------------------------------------------------------------------

Rect SmartSplitter::bounds() const { return m_window.Bounds(this); }

// The near edge on the axis the bar moves along: left for a vertical bar, top for a horizontal
// one. The helpers below read a control's place and size on the same axis.
int32_t SmartSplitter::currentPosition() const {
  Rect b = bounds();
  return isVertical ? b.left : b.top;
}

int32_t SmartSplitter::thickness() const {
  Rect b = bounds();
  return isVertical ? b.width : b.height;
}

int32_t SmartSplitter::windowExtent() const {
  QSize s = m_window.Extent();
  return isVertical ? s.width() : s.height();
}

int32_t SmartSplitter::nearEdge(const QWidget* control) const {
  Rect b = m_window.Bounds(control);
  return isVertical ? b.left : b.top;
}

int32_t SmartSplitter::extent(const QWidget* control) const {
  Rect b = m_window.Bounds(control);
  return isVertical ? b.width : b.height;
}

Kind SmartSplitter::kindOf(const QWidget* control) const {
  if (dynamic_cast<const SmartSplitter*>(control) || dynamic_cast<const CanvasSmartSplitterDebugger*>(control)) {
    return Kind::Canvas;
  }
  Kind kind = m_window.Traits(control).kind;
  return kind == Kind::TextArea ? Kind::EditField : kind;
}

int SmartSplitter::indexOfAttached(const QWidget* control) const {
  // An entry in the list can itself be null, so a search for null must not match one.
  if (control == nullptr) return -1;
  for (size_t i = 0; i < attachedControl.size(); ++i) {
    if (attachedControl[i] == control) return static_cast<int>(i);
  }
  return -1;
}

QString SmartSplitter::controlName(const QWidget* control) const { return control->objectName(); }

double SmartSplitter::proportionOf(double position) const {
  // Equal bounds leave no range to divide: proportion 0, the target is the minimum.
  if (proportionMax == proportionMin) return 0;
  // With bounds 100 and 500, position 200 gives 0.25. The result is not held to 0..1 here;
  // moveDistance does that.
  return (position - proportionMin) / static_cast<double>(proportionMax - proportionMin);
}

SmartSplitter::AttachedEntry SmartSplitter::attachedEntry(int index) const {
  AttachedEntry e;
  if (index < 0 || index >= attachedCount()) return e;
  size_t i = static_cast<size_t>(index);
  e.control = attachedControl[i];
  e.minSizeVisible = attachedControlMinSizeVisible[i];
  e.shouldResize = attachedControlShouldResize[i];
  e.shouldMove = attachedControlShouldMove[i];
  e.behind = attachedControlBehind[i];
  e.shouldCenter = attachedControlShouldCenter[i];
  e.size = attachedControlSize[i];
  e.normallyVisible = attachedControlNormallyVisible[i];
  return e;
}

// --- set-up ---------------------------------------------------------------------------

void SmartSplitter::initializeSmartSplitter() {
  // The second flag lets methods that begin with this call, such as setHandleType, attach and
  // setDebug, run from within the set-up without starting it again.
  if (initializedSmartSplitter || initializingSmartSplitter) return;
  initializingSmartSplitter = true;

  Rect b = bounds();
  isVertical = b.width < b.height;
  // A limit or offset that is not 0 by now counts as chosen by the caller and is not overwritten
  // by a derived one. This has to be read before the defaults below fill the fields; a chosen 0
  // cannot be told from none.
  maxLimitPropSet = MaxLimit != 0;
  minLimitPropSet = MinLimit != 0;
  maxLimitOffsetPropSet = MaxLimitOffset != 0;
  minLimitOffsetPropSet = MinLimitOffset != 0;
  if (Debug) setDebug(true);
  // For a bar whose shape gives the wrong answer: taller than wide counts as vertical, all else, a
  // square too, as horizontal. It comes before the position and extent are read, since both depend
  // on the axis.
  if (SwapOrientation) isVertical = !isVertical;
  positionAtOpen = currentPosition();
  windowSizeAtOpen = windowExtent();
  windowSizeLast = windowSizeAtOpen;
  setFocusPolicy(Qt::NoFocus);
  showWarningsDialogs = false;
  MaxLimitOffset = std::max(0, MaxLimitOffset);
  MinLimitOffset = std::max(0, MinLimitOffset);
  atMaxLimit = false;
  atMinLimit = false;
  doNotAttachEmbeddedControls = false;
  // The placeholder stands until assignLimits or moveDistance turns it into 0, or into the edge of
  // an attached control.
  if (!minLimitPropSet) MinLimit = kNoMinLimit;
  QWidget* parentControl = m_window.EnclosingControl(this);
  backgroundDark = m_window.TexturedFrame() && !(parentControl && kindOf(parentControl) == Kind::TabPanel);

  colorLight = Grey(backgroundDark ? 0.58 : 0.75);
  colorLightDisabled = Grey(backgroundDark ? 0.63 : 0.87);
  colorMedium = Grey(backgroundDark ? 0.5 : 0.62);
  colorMediumDisabled = Grey(backgroundDark ? 0.55 : 0.82);
  colorDark = Grey(backgroundDark ? 0.42 : 0.55);
  colorDarkDisabled = Grey(backgroundDark ? 0.5 : 0.7);

  assignCursor();
  // Leaves a bar at its limit wholly inside the window: 600 less a thickness of 8 gives 592.
  if (!maxLimitPropSet) MaxLimit = windowExtent() - thickness();
  setHandleType(HandleType);

  double factor = backgroundDark ? 1.0 : 1.1;
  auto fill = [factor](const char* table, double (&target)[6][6]) {
    QStringList numbers = QString::fromLatin1(table).split(',');
    for (int k = 1; k <= 25 && k <= numbers.size(); ++k) {
      // The tables are read row by row into [column][row] counted from 1: the seventh number goes
      // to column 2, row 2. The factor leaves -1 negative, which drawDimple skips.
      int column = ((k - 1) % 5) + 1;
      int row = ((k - 1) / 5) + 1;
      target[column][row] = numbers[k - 1].trimmed().toDouble() / 100.0 * factor;
    }
  };
  fill(kDimpleActive, dimplePixelValue);
  fill(kDimpleInactive, dimplePixelValueDisabled);

  unAttachAllControls();
  if (events.Open) events.Open();
  // The Open handler may attach its own choice; neighbours are searched for only when it attached
  // nothing.
  if (attachedControl.empty()) attachNearbyControls();
  assignLimits();
  proportionValue = proportionOf(currentPosition());
  proportionAtOpen = proportionValue;

  initializedSmartSplitter = true;
  initializingSmartSplitter = false;
}

// Fits the bar to a changed window or changed limits. A distance of 0 with relayout set still goes
// through the limits and places the controls again.
void SmartSplitter::behave() {
  initializeSmartSplitter();
  assignLimits();
  moveDistance(0, true);
  refreshDebugCanvas(false);
}

int32_t SmartSplitter::position() {
  initializeSmartSplitter();
  return currentPosition();
}

double SmartSplitter::proportion() {
  initializeSmartSplitter();
  return proportionValue;
}

void SmartSplitter::setConceal(bool value) {
  initializeSmartSplitter();
  conceal = value;
  update();
}

// --- the control's events -------------------------------------------------------------

void SmartSplitter::Event_Open() { initializeSmartSplitter(); }

void SmartSplitter::Event_Close() {
  unAttachAllControls();
  debugCanvas = nullptr;
  if (events.Close) events.Close();
}

bool SmartSplitter::Event_MouseDown(int x, int y) {
  // Refusing the press leaves m_pressTaken false, so the moves and the release that follow are
  // ignored as well.
  if (conceal) return false;
  assignLimits();
  mouseDownTriggered = true;
  mouseDownX = x;
  mouseDownY = y;
  positionAtMouseDown = currentPosition();
  refreshDebugCanvas(true);
  if (DisableLiveDrag) update();  // the outline
  if (events.MouseDown) events.MouseDown(x, y);
  return true;
}

void SmartSplitter::Event_MouseDrag(int x, int y) {
  // x and y are relative to the bar, which moves along, so this is the step since the last move
  // and not the whole drag: pressed at 3 and dragged to 13 gives 10, and after the bar has moved
  // 10 the pointer is at 3 again.
  int32_t distance = isVertical ? x - mouseDownX : y - mouseDownY;
  moveDistance(distance, false);
  if (debugCanvas) debugCanvas->markSplitter(this, MinLimit, MaxLimit, isVertical);
  if (events.MouseDrag) events.MouseDrag(x, y);
}

void SmartSplitter::Event_MouseUp(int x, int y) {
  if (DisableLiveDrag) {
    // During the drag only the bar moved. The controls now catch up by the whole way in one step:
    // from 120 to 170 is 50.
    int32_t distance = currentPosition() - positionAtMouseDown;
    adjustAttachedControls(distance, false);
    if (events.Moved) events.Moved(distance);
  }
  // Cleared before the repaint, or drawHandle would draw the drag outline again.
  mouseDownTriggered = false;
  if (DisableLiveDrag) {
    m_window.RefreshWindow();
    update();
  }
  refreshDebugCanvas(true);
  if (events.MouseUp) events.MouseUp(x, y);
}

void SmartSplitter::Event_MouseEnter() {
  assignCursor();
  if (events.MouseEnter) events.MouseEnter();
}

void SmartSplitter::Event_Paint(QPainter& g) {
  drawHandle(g);
  if (events.Paint) events.Paint(g);
}

void SmartSplitter::paintEvent(QPaintEvent*) {
  QPainter g(this);
  g.setRenderHint(QPainter::Antialiasing, false);
  Event_Paint(g);
}

void SmartSplitter::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  QPoint p = event->position().toPoint();
  m_pressTaken = Event_MouseDown(p.x(), p.y());
  if (!m_pressTaken) event->ignore();
}

void SmartSplitter::mouseMoveEvent(QMouseEvent* event) {
  if (!m_pressTaken || !(event->buttons() & Qt::LeftButton)) {
    event->ignore();
    return;
  }
  QPoint p = event->position().toPoint();
  Event_MouseDrag(p.x(), p.y());
}

void SmartSplitter::mouseReleaseEvent(QMouseEvent* event) {
  if (!m_pressTaken || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  m_pressTaken = false;
  QPoint p = event->position().toPoint();
  Event_MouseUp(p.x(), p.y());
}

void SmartSplitter::enterEvent(QEnterEvent*) { Event_MouseEnter(); }

void SmartSplitter::showEvent(QShowEvent*) { Event_Open(); }

// --- drawing and cursors --------------------------------------------------------------

void SmartSplitter::setHandleType(int32_t handleType) {
  initializeSmartSplitter();
  switch (handleType) {
    // Picks the handle from the ground and the bar's size. On a plain ground 14 by 200 gets two
    // large bars, a thickness below 10 two small ones and the rest three small; on a textured one
    // more than 5 by 20 gets one large dimple, else three small ones.
    case 0: {
      QWidget* parentControl = m_window.EnclosingControl(this);
      handleDimple = m_window.TexturedFrame() && !(parentControl && kindOf(parentControl) == Kind::TabPanel);
      handleLarge = false;
      Rect b = bounds();
      int32_t thick = isVertical ? b.width : b.height;
      int32_t length = isVertical ? b.height : b.width;
      if (!handleDimple) {
        handleCount = 3;
        if (thick > 12 && length > 120) {
          handleLarge = true;
          handleCount = 2;
        } else if (thick < 10) {
          handleCount = 2;
        }
      } else {
        handleCount = 3;
        if (thick > 5 && length > 20) {
          handleLarge = true;
          handleCount = 1;
        }
      }
      break;
    }
    case 1:
      handleDimple = false;
      handleLarge = false;
      handleCount = 3;
      break;
    case 2:
      handleDimple = false;
      handleLarge = true;
      handleCount = 2;
      break;
    case 3:
      handleDimple = true;
      handleLarge = false;
      handleCount = 3;
      break;
    case 4:
      handleDimple = true;
      handleLarge = true;
      handleCount = 1;
      break;
    // With a count of 0 the loops in drawHandle never start, so any other type draws no handle.
    default:
      handleCount = 0;
      break;
  }
  update();
}

bool SmartSplitter::activeLook() const {
  if (!initializedSmartSplitter) return true;
  return isActiveWindow() && isEnabled();
}

void SmartSplitter::drawHandle(QPainter& g) {
  if (conceal) return;
  int cx = width() / 2;
  int cy = height() / 2;
  int32_t top = bounds().top;
  int t = top < 0 ? top : 0;

  if (DisableLiveDrag && mouseDownTriggered) {
    g.setPen(colorMedium);
    g.fillRect(1, t + 1, width() - 2, height() - t - 2, palette().color(backgroundRole()));
    FrameRect(g, 0, t, width(), height() - t);
  }

  if (!handleDimple) {
    double step = handleLarge ? 1.5 : 1.0;
    // Offsets are spread around the centre: three small bars fall at -2, 0 and 2, and two large
    // ones at -1 and 2, since -1.5 is cut to -1 and each step is 3.
    for (double o = std::trunc(step - handleCount * step); o <= handleCount * step; o += 2 * step) {
      int offset = static_cast<int>(o);
      if (isVertical) {
        drawBar(g, cx + offset, cy);
      } else {
        drawBar(g, cx, cy + offset);
      }
    }
  } else {
    double step = handleLarge ? 5 : 3;
    for (double o = std::trunc(step - handleCount * step); o <= handleCount * step; o += 2 * step) {
      int offset = static_cast<int>(o);
      if (isVertical) {
        drawDimple(g, cx, cy - offset);
      } else {
        drawDimple(g, cx - offset, cy);
      }
    }
  }
}

void SmartSplitter::drawBar(QPainter& g, int x, int y) {
  bool active = activeLook();
  QColor light = active ? colorLight : colorLightDisabled;
  QColor medium = active ? colorMedium : colorMediumDisabled;
  QColor dark = active ? colorDark : colorDarkDisabled;
  if (!handleLarge) {
    g.setPen(dark);
    if (isVertical) {
      PlotLine(g, x, y - 5, x, y + 5);
    } else {
      PlotLine(g, x - 5, y, x + 5, y);
    }
    return;
  }
  if (isVertical) {
    g.setPen(light);
    PlotLine(g, x, y - 9, x, y + 9);
    g.setPen(medium);
    PlotLine(g, x - 1, y - 9, x - 1, y + 9);
    PlotLine(g, x - 1, y - 9, x, y - 9);
    PlotLine(g, x - 1, y + 9, x, y + 9);
  } else {
    g.setPen(light);
    PlotLine(g, x - 9, y, x + 9, y);
    g.setPen(medium);
    PlotLine(g, x - 9, y - 1, x + 9, y - 1);
    PlotLine(g, x - 9, y - 1, x - 9, y);
    PlotLine(g, x + 9, y - 1, x + 9, y);
  }
}

void SmartSplitter::drawDimple(QPainter& g, int x, int y) {
  g.setRenderHint(QPainter::Antialiasing, false);
  if (!handleLarge) {
    double a = ((!isActiveWindow() && isEnabled()) || !initializedSmartSplitter) ? 0.2 : 0.0;
    g.fillRect(x - 1, y - 1, 3, 3, Grey((backgroundDark ? 0.68 : 0.8) + a));
    g.setPen(Grey(0.44 + a));
    PlotLine(g, x - 1, y, x, y - 1);
    g.setPen(Grey(0.6 + a));
    PlotLine(g, x, y + 1, x + 1, y);
    g.fillRect(x, y, 1, 1, Grey(0.3 + a));
    return;
  }
  const auto& values = activeLook() ? dimplePixelValue : dimplePixelValueDisabled;
  for (int r = 1; r <= 5; ++r) {
    for (int c = 1; c <= 5; ++c) {
      // Negative values keep the background. Index 3, 3 lands on x, y, so the 5 by 5 pattern is
      // centred on the point.
      double v = values[c][r];
      if (v >= 0) g.fillRect(x - 3 + c, y - 3 + r, 1, 1, Grey(v));
    }
  }
}

void SmartSplitter::assignCursor() {
  if (conceal || !isEnabled()) {
    unsetCursor();
  } else {
    setCursor(isVertical ? Qt::SplitHCursor : Qt::SplitVCursor);
  }
}

// --- attaching ------------------------------------------------------------------------

void SmartSplitter::attachNearbyControls() {
  initializeSmartSplitter();
  Rect bar = bounds();
  QWidget* parentControl = m_window.EnclosingControl(this);
  bool paged = parentControl &&
               (kindOf(parentControl) == Kind::TabPanel || kindOf(parentControl) == Kind::PagePanel);
  int barAlongStart = isVertical ? bar.top : bar.left;
  int barAlongEnd = barAlongStart + (isVertical ? bar.height : bar.width);
  int barAcrossStart = isVertical ? bar.left : bar.top;
  int barAcrossEnd = barAcrossStart + (isVertical ? bar.width : bar.height);
  for (int i = 0; i < m_window.ControlCount(); ++i) {
    QWidget* c = m_window.Control(i);
    if (c == nullptr) continue;
    if (m_window.EnclosingControl(c) != parentControl) continue;
    // Controls on different pages of a panel share the same parent and may lie on the same spot,
    // so only the bar's own page counts.
    if (paged && m_window.PageIndex(c) != m_window.PageIndex(this)) continue;
    Rect r = m_window.Bounds(c);
    int alongStart = isVertical ? r.top : r.left;
    int alongEnd = alongStart + (isVertical ? r.height : r.width);
    int acrossStart = isVertical ? r.left : r.top;
    int acrossEnd = acrossStart + (isVertical ? r.width : r.height);
    bool overlaps = (barAlongStart - kNear < alongStart && alongStart < barAlongEnd + kNear) ||
                    (barAlongStart - kNear < alongEnd && alongEnd < barAlongEnd + kNear) ||
                    (alongStart - kNear < barAlongStart && barAlongEnd < alongEnd + kNear);
    // For a vertical bar from 200 to 208 a control that ends at 197 or starts at 211 touches; one
    // that starts at 213 is 5 away and does not. attach refuses the bar itself, which may pass
    // here when thinner than 5.
    bool touches = std::abs(barAcrossStart - acrossEnd) < kNear || std::abs(barAcrossEnd - acrossStart) < kNear;
    if (overlaps && touches) attach(c);
  }
}

void SmartSplitter::attach(QWidget* control) {
  initializeSmartSplitter();
  if (control == nullptr || control == this || kindOf(control) == Kind::Line) return;

  QWidget* parentControl = m_window.EnclosingControl(control);
  bool embedded = false;
  for (const auto& entry : attachedControl) {
    if (parentControl && entry == parentControl) embedded = true;
    if (entry == control) {
      if (showWarningsDialogs) {
        m_window.ShowMessage("The control '" + controlName(control) + "' is already attached to smartSplitter '" +
                            controlName(this) + "'.   This attach request will be ignored.");
      }
      return;
    }
  }

  // Each attached control must get one entry in every list, at the same index. Nothing between
  // here and the last push_back may leave early or attach another control.
  attachedControl.emplace_back(control);
  attachedControlNormallyVisible.push_back(m_window.Visible(control));
  attachedControlShouldCenter.push_back(false);
  attachedControlMinSizeVisible.push_back(suggestMinSizeControlShouldBeVisible(control));
  attachedControlSize.push_back(extent(control));
  // Decided once, at attaching: a control that starts before the bar keeps that side's rules even
  // if the bar later passes it.
  bool behind = nearEdge(control) < currentPosition();

  bool move = false;
  bool resize = false;
  if (behind) {
    if (!embedded) {
      resize = suggestWhetherControlShouldResize(control);
    } else {
      Rect p = m_window.Bounds(parentControl);
      Rect c = m_window.Bounds(control);
      int parentFar = isVertical ? p.left + p.width : p.top + p.height;
      int controlFar = isVertical ? c.left + c.width : c.top + c.height;
      // An embedded control stretches only if it ends near the far edge of its parent: with a
      // parent ending at 200, one ending at 197 may resize and one ending at 150 keeps its size.
      if (std::abs(parentFar - controlFar) < kNear) resize = suggestWhetherControlShouldResize(control);
    }
    setMinAttachedControl(control, true);
  } else {
    if (!embedded) {
      resize = suggestWhetherControlShouldResize(control);
      move = true;
    }
    setMaxAttachedControl(control, true);
  }
  attachedControlBehind.push_back(behind);
  attachedControlShouldMove.push_back(move);
  attachedControlShouldResize.push_back(resize);

  int32_t offset = suggestOffsetSizeForControl(control);
  if (behind) {
    // The control that asks for the most room sets the offset, unless one was given before set-up.
    if (!minLimitOffsetPropSet) MinLimitOffset = std::max(MinLimitOffset, offset);
  } else {
    if (!maxLimitOffsetPropSet) MaxLimitOffset = std::max(MaxLimitOffset, offset);
  }

  // Comes after all the lists have been filled, because each nested call appends its own entries.
  if (!doNotAttachEmbeddedControls && controlCommonlyHasEmbeddedControls(control)) {
    for (int i = 0; i < m_window.ControlCount(); ++i) {
      QWidget* child = m_window.Control(i);
      if (child && m_window.EnclosingControl(child) == control) attach(child);
    }
  }
}

bool SmartSplitter::suggestWhetherControlShouldResize(QWidget* control) const {
  splitter::ControlTraits t = m_window.Traits(control);
  Kind kind = kindOf(control);
  if (auto* other = dynamic_cast<SmartSplitter*>(control)) {
    Rect b = m_window.Bounds(other);
    if ((b.width < b.height) == isVertical) return false;
  }
  if (!isVertical && t.locks.top && t.locks.bottom) return true;
  if (isVertical && t.locks.left && t.locks.right) return true;
  switch (kind) {
    case Kind::Separator:
    case Kind::Rectangle:
    case Kind::Placard:
    case Kind::ImageWell:
    case Kind::Canvas:
    case Kind::ListBox:
    case Kind::GroupBox:
    case Kind::PagePanel:
    case Kind::TabPanel:
      return true;
    case Kind::EditField:
      // Beside a vertical bar the width changes, which suits any field; a horizontal bar changes
      // the height, which suits only a field of several lines.
      return isVertical || t.multiLine;
    case Kind::StaticText:
      return !isVertical && t.multiLine;
    case Kind::PopupMenu:
      return isVertical;
    default:
      return false;
  }
}

int32_t SmartSplitter::suggestMinSizeControlShouldBeVisible(QWidget* control) const {
  switch (kindOf(control)) {
    case Kind::ListBox:
      return 20;
    case Kind::CheckBox:
    case Kind::RadioButton:
      return isVertical ? 18 : 2;
    case Kind::EditField:
      return isVertical ? 20 : 2;
    case Kind::PopupMenu:
      return isVertical ? 18 : 2;
    case Kind::GroupBox:
    case Kind::PagePanel:
    case Kind::TabPanel:
      return 28;
    default:
      return 2;
  }
}

// attach uses the largest answer on each side as that side's offset. The bar snaps to the limit
// within half of it: with 100 the turning point is 50 from the limit.
int32_t SmartSplitter::suggestOffsetSizeForControl(QWidget* control) const {
  splitter::ControlTraits t = m_window.Traits(control);
  switch (kindOf(control)) {
    case Kind::TabPanel:
      return 140;
    case Kind::GroupBox:
    case Kind::PagePanel:
      return 100;
    case Kind::ListBox:
      if (isVertical) return 86;
      return t.scrollBarHorizontal ? 66 : 30;
    case Kind::EditField:
      if (isVertical) return t.scrollBarVertical ? 80 : 60;
      return t.multiLine && t.scrollBarHorizontal ? 46 : 30;
    case Kind::CheckBox:
    case Kind::RadioButton:
      return isVertical ? 60 : 30;
    case Kind::PopupMenu:
    case Kind::StaticText:
      return isVertical ? 40 : 30;
    default:
      return 30;
  }
}

bool SmartSplitter::controlCommonlyHasEmbeddedControls(QWidget* control) const {
  switch (kindOf(control)) {
    case Kind::TabPanel:
    case Kind::PagePanel:
    case Kind::GroupBox:
    case Kind::Canvas:
    case Kind::Rectangle:
    case Kind::EditField:
    case Kind::ListBox:
      return true;
    default:
      return false;
  }
}

void SmartSplitter::unAttach(QWidget* control, bool quiet) {
  int index = indexOfAttached(control);
  if (index < 0) {
    if (!quiet) warningForControlNotAttached(control, "unAttach");
    return;
  }
  // Must cover the same lists as attach; one left out would shift every later control to its
  // neighbour's settings.
  auto at = [index](auto& list) { list.erase(list.begin() + index); };
  at(attachedControl);
  at(attachedControlBehind);
  at(attachedControlMinSizeVisible);
  at(attachedControlNormallyVisible);
  at(attachedControlShouldCenter);
  at(attachedControlShouldMove);
  at(attachedControlShouldResize);
  at(attachedControlSize);
  if (controlCommonlyHasEmbeddedControls(control)) {
    for (int i = 0; i < m_window.ControlCount(); ++i) {
      QWidget* child = m_window.Control(i);
      // Quiet, because a child may have been detached before or never attached.
      if (child && m_window.EnclosingControl(child) == control) unAttach(child, true);
    }
  }
}

void SmartSplitter::unAttachAllControls() {
  attachedControl.clear();
  attachedControlBehind.clear();
  attachedControlMinSizeVisible.clear();
  attachedControlNormallyVisible.clear();
  attachedControlShouldCenter.clear();
  attachedControlShouldMove.clear();
  attachedControlShouldResize.clear();
  attachedControlSize.clear();
  minAttachedControl = nullptr;
  maxAttachedControl = nullptr;
}

// --- warnings -------------------------------------------------------------------------

void SmartSplitter::warningForControlNotAttached(QWidget* control, const QString& method) {
  if (!showWarningsDialogs) return;
  if (control == nullptr) {
    m_window.ShowMessage("The control passed to the SmartSplitter '" + controlName(this) + "' method '" + method +
                        "' is NIL.\n\nDon't go calling this method with nonexistent controls!");
  } else {
    m_window.ShowMessage("The control '" + controlName(control) + "' passed to the SmartSplitter '" +
                        controlName(this) + "' method '" + method +
                        "' has not been attached.\n\nControl must be attached BEFORE calling this method.");
  }
}

bool SmartSplitter::warningIfNonAttached(const QString& method) {
  if (!attachedControl.empty()) return false;
  if (showWarningsDialogs) {
    m_window.ShowMessage("SmartSplitter '" + controlName(this) + "' method '" + method +
                        "' WARNING:\n\nAll controls should be attached BEFORE calling this method.   Call will be "
                        "ignored.");
  }
  return true;
}

// --- moving ---------------------------------------------------------------------------

void SmartSplitter::moveDistance(int32_t distance, bool relayout) {
  initializeSmartSplitter();
  if (MinLimit == kNoMinLimit) MinLimit = 0;
  int32_t p = currentPosition();
  int32_t d = distance;

  if (relayout && StayProportional) {
    // On a relayout the remembered proportion decides, not the distance: bounds 100 and 500 with
    // 0.25 aim at 200, so a bar at 180 moves by 20.
    double target = proportionMin + (proportionMax - proportionMin) * proportionValue;
    // A proportion of any size (or none) must not overflow the distance; the limits hold the bar.
    double delta = std::isnan(target) ? 0.0 : std::clamp(target - p, -1e9, 1e9);
    d = static_cast<int32_t>(std::trunc(delta));
  }

  // With MinLimit 0 and an offset of 100 a target of 40 snaps to 0 and one of 70 is held at 100. A
  // bar already snapped stays so on a relayout, wherever the limit has gone. StopAtMinOffset turns
  // the snapping off.
  bool minSnap = p + d < MinLimit + MinLimitOffset / 2.0 || (atMinLimit && relayout);
  if (minSnap && !StopAtMinOffset) {
    atMinLimit = true;
    d = MinLimit - p;
  } else {
    atMinLimit = false;
    if (p + d < MinLimit + MinLimitOffset) d = MinLimit + MinLimitOffset - p;
  }

  // The same at the far end, tested with the distance as corrected above: with MaxLimit 500 and an
  // offset of 80, 470 goes on to 500 and 440 back to 420. Coming second, it wins where the two
  // zones meet.
  bool maxSnap = MaxLimit - MaxLimitOffset / 2.0 < p + d || (atMaxLimit && relayout);
  if (maxSnap && !StopAtMaxOffset) {
    atMaxLimit = true;
    d = MaxLimit - p;
  } else {
    atMaxLimit = false;
    if (p + d > MaxLimit - MaxLimitOffset) d = MaxLimit - MaxLimitOffset - p;
  }

  // The offsets may exceed the whole range. With limits 0 and 60, an offset of 80 at the far end
  // and StopAtMaxOffset set, the step above can yield -20, which is brought back to 0.
  if (p + d < MinLimit) d = MinLimit - p;
  if (p + d > MaxLimit) d = MaxLimit - p;

  // Stored on every pass, so a later proportional relayout keeps the share the bar has now.
  proportionValue = std::min(1.0, std::max(0.0, proportionOf(static_cast<double>(p) + d)));

  // A relayout goes on with 0, because the controls may need placing although the bar stays.
  if (d == 0 && !relayout) return;
  Rect b = bounds();
  if (isVertical) {
    b.left += d;
  } else {
    b.top += d;
  }
  m_window.SetBounds(this, b);
  update();
  if (mouseDownTriggered && Debug && debugCanvas) debugCanvas->clearP();
  // Without live dragging the controls wait for Event_MouseUp or setPosition, which pass on the
  // whole distance; only a relayout places them at once.
  if (DisableLiveDrag) {
    if (relayout) adjustAttachedControls(d, relayout);
  } else {
    adjustAttachedControls(d, relayout);
    if (events.Moved) events.Moved(d);
  }
}

void SmartSplitter::adjustAttachedControls(int32_t distance, bool relayout) {
  for (size_t i = 0; i < attachedControl.size(); ++i) {
    QWidget* c = attachedControl[i];
    if (c == nullptr) continue;
    // The bar has already moved here. P and S are the control's near edge and size, B and T the
    // bar's position and thickness, all on the bar's axis.
    int32_t P = nearEdge(c);
    int32_t S = extent(c);
    int32_t B = currentPosition();
    int32_t T = thickness();
    bool behind = attachedControlBehind[i];
    bool move = attachedControlShouldMove[i];
    bool resize = attachedControlShouldResize[i];

    if (behind) {
      if (attachedControlShouldCenter[i]) {
        // MinLimit + T is where the space before the bar begins. MinLimit 0, T 8, B 200 and S 40
        // give 84, so the centre is 104, halfway between 8 and 200.
        P = static_cast<int32_t>(std::trunc(MinLimit + T / 2.0 + (B - MinLimit) / 2.0 - S / 2.0));
      } else {
        if (move) P += distance;
        if (resize) S += distance;
      }
    } else {
      if (attachedControlShouldCenter[i]) {
        P = static_cast<int32_t>(std::trunc((B + T) + (MaxLimit - B - T) / 2.0 - S / 2.0));
      } else {
        if (move) P += distance;
        // When the control also moves, it shrinks by as much as its near edge advances, so the far
        // edge keeps its place.
        if (resize) S -= distance;
      }
    }

    if (S < 1 && m_window.Visible(c)) m_window.SetVisible(c, false);
    Rect r = m_window.Bounds(c);
    if (extent(c) != S) {
      (isVertical ? r.width : r.height) = S;
      m_window.SetBounds(c, r);
    }
    if (nearEdge(c) != P) {
      (isVertical ? r.left : r.top) = P;
      m_window.SetBounds(c, r);
    }

    bool mayShow = attachedControlMinSizeVisible[i] <= S && S >= 1;
    // A control that stays put is not pushed aside, so it is hidden once the bar covers it by more
    // than k pixels: on the near side of a vertical bar, one ending at 200 goes when the bar is at
    // 198 or less.
    if (!move && !resize) {
      int k = isVertical ? 1 : 2;
      if (behind && B + k < P + S) mayShow = false;
      if (!behind && P < B + T - k) mayShow = false;
    }
    QWidget* parentControl = m_window.EnclosingControl(c);
    if (dynamic_cast<SmartSplitter*>(c) == nullptr && parentControl != nullptr) {
      Rect p = m_window.Bounds(parentControl);
      if (r.left < p.left || p.left + p.width < r.left + r.width || r.top < p.top || p.top + p.height < r.top + r.height)
        mayShow = false;
    }
    if (mayShow) {
      // Only a control that was visible when attached, or has been marked so since, is brought
      // back; one that its owner had hidden stays hidden.
      if (!m_window.Visible(c) && attachedControlNormallyVisible[i]) m_window.SetVisible(c, true);
    } else if (m_window.Visible(c)) {
      m_window.SetVisible(c, false);
    }

    if (debugCanvas) debugCanvas->markControl(c);
  }

  if (relayout) return;
  for (size_t i = 0; i < attachedControl.size(); ++i) {
    auto* nested = dynamic_cast<SmartSplitter*>(attachedControl[i].data());
    if (nested == nullptr || nested == this) continue;
    nested->initializeSmartSplitter();
    // Only a parallel bar has its limits on the axis that changed. behave is itself a relayout and
    // so returns above, which keeps two bars attached to each other from calling back and forth
    // without end.
    if (nested->isVertical == isVertical) nested->behave();
  }
}

void SmartSplitter::setPosition(int32_t newPosition) {
  initializeSmartSplitter();
  if (warningIfNonAttached("setPosition")) return;
  int32_t before = currentPosition();
  moveDistance(newPosition - before, false);
  // Uses the way really gone, which the limits may have cut short. With relayout passed as true,
  // nested splitters are left alone.
  if (DisableLiveDrag) adjustAttachedControls(currentPosition() - before, true);
  refreshDebugCanvas(true);
}

void SmartSplitter::resetPosition() {
  initializeSmartSplitter();
  if (StayProportional) {
    setProportion(QVariant(proportionAtOpen));
    return;
  }
  splitter::ControlTraits t = m_window.Traits(this);
  QSize size = m_window.Extent();
  // A bar locked to the far edge follows the growth of the window: opened at 300 in a width of
  // 800, it goes back to 500 at 1000.
  if (isVertical && t.locks.right) {
    setPosition(positionAtOpen + size.width() - windowSizeAtOpen);
  } else if (!isVertical && t.locks.bottom) {
    setPosition(positionAtOpen + size.height() - windowSizeAtOpen);
  } else {
    setPosition(positionAtOpen);
  }
}

// --- limits and proportion ------------------------------------------------------------

void SmartSplitter::assignLimits() {
  if (MinLimit == kNoMinLimit) MinLimit = 0;
  if (minAttachedControl) {
    // At this limit the bar lies directly before the control: one starting at 20 and a thickness
    // of 8 give 12, so the bar covers 12 to 19.
    proportionMin = nearEdge(minAttachedControl) - thickness();
    if (!minLimitPropSet) MinLimit = proportionMin;
  }
  if (maxAttachedControl) {
    proportionMax = nearEdge(maxAttachedControl) + extent(maxAttachedControl);
  } else {
    // With no control at the far end, a limit not chosen by the caller follows the window's size.
    // windowSizeLast is renewed on every call, so the same growth is not added twice.
    proportionMax = MaxLimit + (windowExtent() - windowSizeLast);
  }
  if (!maxLimitPropSet) MaxLimit = proportionMax;
  windowSizeLast = windowExtent();
}

void SmartSplitter::setMaxLimit(int32_t value) {
  initializeSmartSplitter();
  MaxLimit = value;
  // Otherwise the next assignLimits could replace the value by the control's edge.
  maxAttachedControl = nullptr;
  refreshDebugCanvas(true);
}

void SmartSplitter::setMinLimit(int32_t value) {
  initializeSmartSplitter();
  MinLimit = value;
  minAttachedControl = nullptr;
  refreshDebugCanvas(true);
}

void SmartSplitter::setMaxLimitOffset(int32_t value) {
  initializeSmartSplitter();
  MaxLimitOffset = std::max(0, value);
  refreshDebugCanvas(true);
}

void SmartSplitter::setMinLimitOffset(int32_t value) {
  initializeSmartSplitter();
  MinLimitOffset = std::max(0, value);
  refreshDebugCanvas(true);
}

void SmartSplitter::setMinLimitOffset(QWidget* control) {
  initializeSmartSplitter();
  if (control == nullptr) return;
  assignLimits();
  // Ends the zone at the control's far edge: a control from 20 to 120 with MinLimit 12 gives 108,
  // so the bar is held at 120. The limits are assigned first because the offset counts from the
  // current one.
  MinLimitOffset = nearEdge(control) + extent(control) - MinLimit;
  refreshDebugCanvas(true);
}

void SmartSplitter::setMaxLimitOffset(QWidget* control) {
  initializeSmartSplitter();
  if (control == nullptr) return;
  assignLimits();
  // The thickness is added so that the held bar ends where the control begins: MaxLimit 500, a
  // control at 400 and thickness 8 give 108, so the bar is held at 392.
  MaxLimitOffset = MaxLimit - nearEdge(control) + thickness();
  refreshDebugCanvas(true);
}

void SmartSplitter::setProportion(const QVariant& value) {
  initializeSmartSplitter();
  if (warningIfNonAttached("setProportion")) return;
  if (showWarningsDialogs && value.typeId() != QMetaType::Double) {
    int asInteger = value.toInt();
    if (asInteger != 0 && asInteger != 1) {
      m_window.ShowMessage("The value type passed to the SmartSplitter '" + controlName(this) +
                          "' method 'setProportion' is not a single or double.\n\nProportion must be referenced as a "
                          "single or double - double is preferred as that is how it is referenced internally.");
      return;
    }
  }
  proportionValue = value.toDouble();
  // A set flag would hold the bar at its limit in the relayout below, whatever the proportion.
  atMinLimit = false;
  atMaxLimit = false;
  bool remembered = StayProportional;
  // Borrowed for one pass, since moveDistance goes by the proportion only with this set.
  StayProportional = true;
  behave();
  StayProportional = remembered;
  refreshDebugCanvas(true);
}

// --- per-control settings -------------------------------------------------------------

void SmartSplitter::setAttachedControlMinSizeVisible(QWidget* control, int32_t size) {
  int i = indexOfAttached(control);
  if (i < 0) return warningForControlNotAttached(control, "setAttachedControlMinSizeVisible");
  attachedControlMinSizeVisible[static_cast<size_t>(i)] = size;
}

void SmartSplitter::setAttachedControlShouldResize(QWidget* control, bool value) {
  int i = indexOfAttached(control);
  if (i < 0) return warningForControlNotAttached(control, "setAttachedControlShouldResize");
  attachedControlShouldResize[static_cast<size_t>(i)] = value;
  // Centring and resizing exclude each other; the last one switched on wins.
  if (value) attachedControlShouldCenter[static_cast<size_t>(i)] = false;
}

void SmartSplitter::setAttachedControlShouldMove(QWidget* control, bool value) {
  int i = indexOfAttached(control);
  if (i < 0) return warningForControlNotAttached(control, "setAttachedControlShouldMove");
  attachedControlShouldMove[static_cast<size_t>(i)] = value;
}

void SmartSplitter::setAttachedControlShouldCenter(QWidget* control, bool value) {
  int i = indexOfAttached(control);
  if (i < 0) return warningForControlNotAttached(control, "setAttachedControlShouldCenter");
  attachedControlShouldCenter[static_cast<size_t>(i)] = value;
  if (value) attachedControlShouldResize[static_cast<size_t>(i)] = false;
  assignLimits();
  adjustAttachedControls(0, false);
}

void SmartSplitter::setAttachedControlNormallyVisible(QWidget* control, bool value) {
  int i = indexOfAttached(control);
  if (i < 0) return warningForControlNotAttached(control, "setAttachedControlNormallyVisible");
  attachedControlNormallyVisible[static_cast<size_t>(i)] = value;
}

void SmartSplitter::setMinAttachedControl(QWidget* control, bool keepOutermost) {
  initializeSmartSplitter();
  // Lets attach offer each control in turn and keep only the one nearest the window's start.
  // Without it the control is taken as given, and null clears the choice.
  if (keepOutermost) {
    if (control == nullptr) return;
    if (!minAttachedControl) minAttachedControl = control;
    if (nearEdge(control) < nearEdge(minAttachedControl)) minAttachedControl = control;
  } else {
    minAttachedControl = control;
  }
  refreshDebugCanvas(true);
}

void SmartSplitter::setMaxAttachedControl(QWidget* control, bool keepOutermost) {
  initializeSmartSplitter();
  if (keepOutermost) {
    if (control == nullptr) return;
    if (!maxAttachedControl) maxAttachedControl = control;
    // Compares far edges, as the outermost control at this end is the one that ends last, not the
    // one that begins last.
    auto far = [this](const QWidget* c) { return nearEdge(c) + extent(c); };
    if (far(control) > far(maxAttachedControl)) maxAttachedControl = control;
  } else {
    maxAttachedControl = control;
  }
  refreshDebugCanvas(true);
}

// --- debug overlay --------------------------------------------------------------------

void SmartSplitter::setDebug(bool on) {
  initializeSmartSplitter();
  Debug = on;
  if (!on) {
    if (debugCanvas) {
      debugCanvas->debug = false;
      refreshDebugCanvas(true);
    }
    debugCanvas = nullptr;
  } else {
    for (int i = 0; i < m_window.ControlCount(); ++i) {
      // The first debug canvas among the window's controls is used; a window without one gets a
      // message and Debug falls back to false.
      if (auto* canvas = dynamic_cast<CanvasSmartSplitterDebugger*>(m_window.Control(i))) {
        debugCanvas = canvas;
        canvas->debug = true;
        break;
      }
    }
    if (!debugCanvas) {
      m_window.ShowMessage("SmartSplitter '" + controlName(this) +
                          "' needs a CanvasSmartSplitterDebugger to be present in the window for debug mode to work.");
      Debug = false;
    }
  }
  refreshDebugCanvas(true);
}

void SmartSplitter::refreshDebugCanvas(bool clear) {
  if (!debugCanvas) return;
  // Without clearing, marks are laid over those already there, which lets behave keep the marks of
  // the controls it has just placed.
  if (clear) debugCanvas->clearP();
  debugCanvas->markSplitter(this, MinLimit, MaxLimit, isVertical);
  debugCanvas->update();
}
