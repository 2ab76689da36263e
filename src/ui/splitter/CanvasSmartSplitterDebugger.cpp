/*
 * Draws diagnostic marks into an off-screen picture and lays it over the window. A splitter clears
 * the picture through clearP, which also makes it on first use, then marks itself and its controls
 * in window coordinates; painting combines the colours of the picture with the opacity from a grey
 * mask of the same size. Both images exist together or not at all, and the marking methods do
 * nothing until they exist. Only the area spanned by drawn rectangles is painted, so lines and
 * labels rely on a rectangle around them.
 */
#include "ui/splitter/CanvasSmartSplitterDebugger.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <cstdlib>

#include "ui/splitter/LinePoints.h"
#include "ui/splitter/SmartSplitter.h"

namespace {

constexpr int kPen = 2;                      // pen width and height; the pen hangs right and below
const QColor kMaskMark(68, 68, 68);          // lines and rectangles: mostly opaque
const QColor kMaskLabel(34, 34, 34);         // label boxes: nearly opaque
const QColor kTransparent(255, 255, 255);    // mask white: transparent

QFont LabelFont() {
  QFont font("Geneva");
  font.setPixelSize(9);
  font.setBold(true);
  font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

}  // namespace

CanvasSmartSplitterDebugger::CanvasSmartSplitterDebugger(splitter::SplitterWindow& window, QWidget* parent)
    : QWidget(parent), m_window(window) {
  // Clicks reach the controls beneath the overlay.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

// May run more than once: the guard on m_opened keeps the filter from being installed again. Until
// it has run, boxHeight is 0 and labels have no box.
void CanvasSmartSplitterDebugger::Event_Open() {
  QSize size = m_window.Extent();
  m_window.SetBounds(this, splitter::Rect{0, 0, size.width(), size.height()});
  boxHeight = 11;
  raise();
  // Follows the window's size, as if locked to all four edges.
  if (!m_opened && window() != this) window()->installEventFilter(this);
  m_opened = true;
}

void CanvasSmartSplitterDebugger::showEvent(QShowEvent*) {
  if (!m_opened) Event_Open();
}

bool CanvasSmartSplitterDebugger::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && event->type() == QEvent::Resize) {
    QSize size = m_window.Extent();
    m_window.SetBounds(this, splitter::Rect{0, 0, size.width(), size.height()});
  }
  return QWidget::eventFilter(watched, event);
}

void CanvasSmartSplitterDebugger::paintEvent(QPaintEvent*) {
  QPainter g(this);
  Event_Paint(g);
}

void CanvasSmartSplitterDebugger::Event_Paint(QPainter& g) {
  if (debug && !p.isNull()) {
    // The max fields lie one past the last pixel while QRect takes inclusive corners, hence the
    // -1. A window larger than the screen-sized picture is cut to it, so the scan lines below stay
    // inside.
    QRect area = QRect(QPoint(minXdrawn, minYdrawn), QPoint(maxXdrawn - 1, maxYdrawn - 1)).intersected(p.rect());
    if (area.isValid()) {
      QImage shown(area.size(), QImage::Format_ARGB32);
      for (int y = 0; y < area.height(); ++y) {
        const QRgb* colour = reinterpret_cast<const QRgb*>(p.constScanLine(area.top() + y)) + area.left();
        const uchar* opacity = m_mask.constScanLine(area.top() + y) + area.left();
        QRgb* out = reinterpret_cast<QRgb*>(shown.scanLine(y));
        for (int x = 0; x < area.width(); ++x) {
          // The mask is inverted opacity: mark grey 68 gives alpha 187, label grey 34 gives 221,
          // white 255 gives 0.
          out[x] = qRgba(qRed(colour[x]), qGreen(colour[x]), qBlue(colour[x]), 255 - opacity[x]);
        }
      }
      g.drawImage(area.topLeft(), shown);
    }
  }
  // Runs after the drawing, so a resized canvas shows its old marks once more and starts empty at
  // the next paint. The first paint comes here too, from size 0, and with debug on makes the
  // picture.
  if (width() != lastWidth || height() != lastHeight) clearP();
  lastWidth = width();
  lastHeight = height();
}

// True means there is no picture to draw on, so clearP gives up on true. Screen size spares a new
// picture at each resize of the window.
bool CanvasSmartSplitterDebugger::createP() {
  if (debug && p.isNull()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QSize size = screen ? screen->size() : this->size();
    p = QImage(size, QImage::Format_RGB32);
    m_mask = QImage(size, QImage::Format_Grayscale8);
    if (p.isNull() || m_mask.isNull()) {
      // If one image fails the other is dropped too, so a test of p alone is enough elsewhere.
      p = QImage();
      m_mask = QImage();
      if (!alreadyWarned) {
        alreadyWarned = true;
        m_window.ShowMessage("CanvasSmartSplitterDebugger can not be initialized.   Not enough available memory.");
      }
    } else {
      p.fill(kTransparent);
      m_mask.fill(kTransparent);
    }
  }
  return p.isNull();
}

void CanvasSmartSplitterDebugger::clearP() {
  if (createP()) return;
  QPainter gp(&p);
  gp.fillRect(0, 0, width(), height(), kTransparent);
  QPainter gm(&m_mask);
  gm.fillRect(0, 0, width(), height(), kTransparent);
  // Set inside out, so the first rectangle replaces all four: on a 400 by 300 canvas a 50 by 30
  // one at 10, 20 turns 400, 300, 0, 0 into 10, 20, 60, 50.
  minXdrawn = width();
  minYdrawn = height();
  maxXdrawn = 0;
  maxYdrawn = 0;
}

void CanvasSmartSplitterDebugger::plotPen(int32_t x, int32_t y) {
  for (int32_t py = y; py < y + kPen; ++py) {
    for (int32_t px = x; px < x + kPen; ++px) {
      // The mask is written through a raw scan line, which has no bounds check of its own.
      if (!p.rect().contains(px, py)) continue;
      p.setPixel(px, py, m_foreColor.rgb());
      m_mask.scanLine(py)[px] = static_cast<uchar>(qGray(kMaskMark.rgb()));
    }
  }
}

void CanvasSmartSplitterDebugger::drawLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  splitter::ForEachLinePoint(x1, y1, x2, y2, [this](int x, int y) { plotPen(x, y); });
}

void CanvasSmartSplitterDebugger::drawRect(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width > 0 && height > 0) {
    // The outline lies inside the rectangle, as wide as the pen.
    QPainter gp(&p);
    QPainter gm(&m_mask);
    for (QPainter* g : {&gp, &gm}) {
      QColor c = g == &gp ? m_foreColor : kMaskMark;
      g->fillRect(x, y, width, std::min(kPen, height), c);
      g->fillRect(x, y + height - std::min(kPen, height), width, std::min(kPen, height), c);
      g->fillRect(x, y, std::min(kPen, width), height, c);
      g->fillRect(x + width - std::min(kPen, width), y, std::min(kPen, width), height, c);
    }
  }
  minXdrawn = std::min(minXdrawn, x);
  minYdrawn = std::min(minYdrawn, y);
  maxXdrawn = std::max(maxXdrawn, x + width);
  maxYdrawn = std::max(maxYdrawn, y + height);
}

void CanvasSmartSplitterDebugger::drawX(QWidget* control) {
  splitter::Rect r = m_window.Bounds(control);
  // The end points stop 2 short because the pen hangs right and below: from left 10 with width 50
  // the last point is 58, whose pen covers 58 and 59.
  drawLine(r.left, r.top, r.left + r.width - 2, r.top + r.height - 2);
  drawLine(r.left, r.top + r.height - 2, r.left + r.width - 2, r.top);
}

void CanvasSmartSplitterDebugger::drawBox(QWidget* control) {
  splitter::Rect r = m_window.Bounds(control);
  drawRect(r.left, r.top, r.width, r.height);
  if (!m_window.Visible(control)) drawX(control);
}

// Alignment 0 starts the box at x, 1 centres it and 2 ends it at x. With x 100 and a box 41 wide
// the left edge is 100, 79 or 59. The width includes one pixel of margin on each side.
void CanvasSmartSplitterDebugger::drawBoxedString(const QString& text, int32_t x, int32_t y, int32_t alignment) {
  QFont font = LabelFont();
  int32_t width = static_cast<int32_t>(std::trunc(QFontMetricsF(font).horizontalAdvance(text) + 2));
  int32_t left = x;
  if (alignment == 1) {
    left = static_cast<int32_t>(std::trunc(x - width / 2.0));
  } else if (alignment == 2) {
    left = x - width;
  }
  QPainter gp(&p);
  gp.fillRect(left, y, width, boxHeight, m_foreColor);
  QPainter gm(&m_mask);
  gm.fillRect(left, y, width, boxHeight, kMaskLabel);
  gp.setFont(font);
  gp.setPen(QColor::fromHsvF(0, 0, 0.94f));
  gp.drawText(left + 1, y + 9, text);
}

void CanvasSmartSplitterDebugger::markControl(QWidget* control) {
  if (p.isNull() || control == nullptr) return;
  m_foreColor = QColor(200, 0, 0);
  drawBox(control);
}

void CanvasSmartSplitterDebugger::markSplitter(SmartSplitter* splitter, int32_t minLimit, int32_t maxLimit,
                                               bool isVertical) {
  if (p.isNull() || splitter == nullptr) return;
  splitter::Rect bar = m_window.Bounds(splitter);
  m_foreColor = QColor(0, 150, 0);
  drawBox(splitter);
  m_foreColor = QColor(0, 0, 150);
  if (!isVertical) {
    int32_t middle = bar.left + bar.width / 2;
    // The line stands where the bar is held when it does not snap: limit 50 and offset 30 put it
    // at 80.
    int32_t y1 = minLimit + splitter->MinLimitOffset;
    drawLine(bar.left, y1, bar.left + bar.width - 2, y1);
    drawBoxedString("minLOffset=" + QString::number(splitter->MinLimitOffset), middle, y1, 1);
    int32_t y2 = maxLimit - splitter->MaxLimitOffset;
    drawLine(bar.left, y2, bar.left + bar.width - 2, y2);
    drawBoxedString("maxLOffset=" + QString::number(splitter->MaxLimitOffset), middle, y2 - boxHeight + 2, 1);
    m_foreColor = QColor(0, 150, 0);
    drawRect(bar.left, minLimit, bar.width, maxLimit - minLimit);
    drawLine(bar.left + 20, minLimit, bar.left + bar.width - 22, maxLimit - 2);
    drawBoxedString("minLimit=" + QString::number(minLimit), bar.left, minLimit, 0);
    drawBoxedString("maxLimit=" + QString::number(maxLimit), bar.left + bar.width, maxLimit - boxHeight, 2);
  } else {
    int32_t x1 = minLimit + splitter->MinLimitOffset;
    drawLine(x1, bar.top, x1, bar.top + bar.height - 2);
    // The minimum's label ends at the middle of the bar and the maximum's begins there, so the two
    // do not cover each other when the lines come close.
    drawBoxedString("minLOffset=" + QString::number(splitter->MinLimitOffset), x1,
                    static_cast<int32_t>(std::trunc(bar.top + bar.height / 2.0 - boxHeight)), 0);
    int32_t x2 = maxLimit - splitter->MaxLimitOffset;
    drawLine(x2, bar.top, x2, bar.top + bar.height - 2);
    drawBoxedString("maxLOffset=" + QString::number(splitter->MaxLimitOffset), x2,
                    static_cast<int32_t>(std::trunc(bar.top + bar.height / 2.0)), 2);
    m_foreColor = QColor(0, 150, 0);
    drawRect(minLimit, bar.top, maxLimit - minLimit, bar.height);
    drawLine(minLimit + 20, bar.top, maxLimit - 22, bar.top + bar.height - 2);
    drawBoxedString("minLimit=" + QString::number(minLimit), minLimit, bar.top, 0);
    drawBoxedString("maxLimit=" + QString::number(maxLimit), maxLimit, bar.top + bar.height - boxHeight, 2);
  }
}
