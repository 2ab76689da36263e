#pragma once
// A canvas over the whole window that shows what its splitters compute: each bar, its limits
// and snap zones with their values, and every attached control as last placed, crossed out
// when hidden. Marks go into a screen-sized picture whose grey mask sets their opacity.
#include <QImage>
#include <QWidget>
#include <cstdint>

#include "ui/splitter/SplitterWindow.h"

class SmartSplitter;

class CanvasSmartSplitterDebugger : public QWidget {
 public:
  // `window` must outlive the canvas.
  explicit CanvasSmartSplitterDebugger(splitter::SplitterWindow& window, QWidget* parent = nullptr);

  // Switched by a splitter's setDebug; while false nothing is painted and no picture is made.
  bool debug = false;

  // Runs when the canvas is first shown (or when the window calls it): the canvas covers the
  // whole window from then on.
  void Event_Open();
  void Event_Paint(QPainter& g);
  void clearP();
  void markControl(QWidget* control);
  void markSplitter(SmartSplitter* splitter, int32_t minLimit, int32_t maxLimit, bool isVertical);

  // The overlay's picture and its mask (white transparent, black opaque); null before the first clear.
  const QImage& picture() const { return p; }
  const QImage& mask() const { return m_mask; }
  // The rectangle that covers every rectangle drawn since the last clear.
  QRect drawnArea() const { return QRect(QPoint(minXdrawn, minYdrawn), QPoint(maxXdrawn - 1, maxYdrawn - 1)); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void drawBoxedString(const QString& text, int32_t x, int32_t y, int32_t alignment);
  void drawX(QWidget* control);
  void drawBox(QWidget* control);
  void drawLine(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  void drawRect(int32_t x, int32_t y, int32_t width, int32_t height);
  bool createP();
  void plotPen(int32_t x, int32_t y);

  splitter::SplitterWindow& m_window;
  QImage p;
  QImage m_mask;
  QColor m_foreColor;
  int32_t lastWidth = 0;
  int32_t lastHeight = 0;
  int32_t boxHeight = 0;
  int32_t minXdrawn = 0;
  int32_t minYdrawn = 0;
  int32_t maxXdrawn = 0;
  int32_t maxYdrawn = 0;
  bool alreadyWarned = false;
  bool m_opened = false;
};
