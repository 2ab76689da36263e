#pragma once
// A bar that the user drags along one axis; the controls attached on either side of it are
// moved or resized so that the space on both sides is shared out anew. The controls are
// free widgets placed in window coordinates, reached through the window's SplitterWindow.
#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "ui/splitter/SplitterWindow.h"

class CanvasSmartSplitterDebugger;
class QPainter;

// The properties a layout sets (before the open event).
struct SmartSplitterProperties {
  bool DisableLiveDrag = false;
  bool showWarningsDialogs = false;
  bool StopAtMaxOffset = false;
  bool StopAtMinOffset = false;
  bool doNotAttachEmbeddedControls = false;
  bool handleDimple = false;
  bool StayProportional = false;
  int32_t MinLimitOffset = 0;
  int32_t MaxLimitOffset = 0;
  int32_t MinLimit = 0;
  int32_t MaxLimit = 0;
  bool handleLarge = false;
};

class SmartSplitter : public QWidget, public SmartSplitterProperties {
 public:
  // `window` must outlive the splitter.
  explicit SmartSplitter(splitter::SplitterWindow& window, QWidget* parent = nullptr);
  ~SmartSplitter() override;

  int32_t handleCount = 0;

  // Events for the window that holds the splitter; each is raised only when set.
  struct Events {
    std::function<void()> Open;
    std::function<void(int32_t distance)> Moved;
    std::function<void(int x, int y)> MouseDown;
    std::function<void(int x, int y)> MouseUp;
    std::function<void(QPainter& g)> Paint;
    std::function<void()> Close;
    std::function<void()> MouseEnter;
    std::function<void(int x, int y)> MouseDrag;
  } events;

  // The control's own events; the widget's Qt events lead here, and the window calls
  // Event_Open when it opens and Event_Close when it closes.
  void Event_Close();
  void Event_MouseEnter();
  void Event_MouseUp(int x, int y);
  void Event_MouseDrag(int x, int y);
  bool Event_MouseDown(int x, int y);
  void Event_Open();
  void Event_Paint(QPainter& g);

  void attachNearbyControls();
  void attach(QWidget* control);
  void setMaxLimit(int32_t value);
  void setMinLimit(int32_t value);
  void setMaxLimitOffset(int32_t value);
  void setMinLimitOffset(int32_t value);
  void resetPosition();
  void setPosition(int32_t newPosition);
  void moveDistance(int32_t distance, bool relayout);
  void setMaxAttachedControl(QWidget* control, bool keepOutermost);
  void setMinAttachedControl(QWidget* control, bool keepOutermost);
  void setAttachedControlMinSizeVisible(QWidget* control, int32_t size);
  void setAttachedControlShouldResize(QWidget* control, bool value);
  void setAttachedControlShouldMove(QWidget* control, bool value);
  void behave();
  void unAttach(QWidget* control, bool quiet);
  // A double, or the integers 0 and 1; others are refused while warnings are on.
  void setProportion(const QVariant& value);
  void setAttachedControlShouldCenter(QWidget* control, bool value);
  void unAttachAllControls();
  void setMinLimitOffset(QWidget* control);
  double proportion();
  int32_t position();
  void setDebug(bool on);
  void setConceal(bool value);
  void setMaxLimitOffset(QWidget* control);
  void setHandleType(int32_t handleType);
  void setAttachedControlNormallyVisible(QWidget* control, bool value);

  // Read-only views for the window code and tests.
  struct AttachedEntry {
    QWidget* control = nullptr;
    int32_t minSizeVisible = 0;
    bool shouldResize = false;
    bool shouldMove = false;
    bool behind = false;
    bool shouldCenter = false;
    int32_t size = 0;
    bool normallyVisible = false;
  };
  int attachedCount() const { return static_cast<int>(attachedControl.size()); }
  AttachedEntry attachedEntry(int index) const;
  bool vertical() const { return isVertical; }
  bool initialized() const { return initializedSmartSplitter; }
  bool concealed() const { return conceal; }
  bool debugOn() const { return Debug; }
  QWidget* minAttached() const { return minAttachedControl; }
  QWidget* maxAttached() const { return maxAttachedControl; }
  int32_t proportionLow() const { return proportionMin; }
  int32_t proportionHigh() const { return proportionMax; }
  bool snappedToMin() const { return atMinLimit; }
  bool snappedToMax() const { return atMaxLimit; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void showEvent(QShowEvent* event) override;

  int32_t mouseDownX = 0;
  int32_t mouseDownY = 0;
  int32_t positionAtOpen = 0;
  int32_t windowSizeAtOpen = 0;
  int32_t windowSizeLast = 0;
  double proportionValue = 0;
  double proportionAtOpen = 0;
  int32_t positionAtMouseDown = 0;
  bool mouseDownTriggered = false;
  bool SwapOrientation = false;
  bool minLimitOffsetPropSet = false;
  bool minLimitPropSet = false;

 private:
  void initializeSmartSplitter();
  void adjustAttachedControls(int32_t distance, bool relayout);
  int32_t suggestMinSizeControlShouldBeVisible(QWidget* control) const;
  bool suggestWhetherControlShouldResize(QWidget* control) const;
  int32_t suggestOffsetSizeForControl(QWidget* control) const;
  bool controlCommonlyHasEmbeddedControls(QWidget* control) const;
  void assignLimits();
  void warningForControlNotAttached(QWidget* control, const QString& method);
  bool warningIfNonAttached(const QString& method);
  void assignCursor();
  void drawBar(QPainter& g, int x, int y);
  void drawHandle(QPainter& g);
  void drawDimple(QPainter& g, int x, int y);
  void refreshDebugCanvas(bool clear);

  // Geometry helpers in window coordinates.
  splitter::Rect bounds() const;
  int32_t currentPosition() const;
  int32_t thickness() const;
  int32_t windowExtent() const;
  int32_t nearEdge(const QWidget* control) const;
  int32_t extent(const QWidget* control) const;
  splitter::Kind kindOf(const QWidget* control) const;
  int indexOfAttached(const QWidget* control) const;
  QString controlName(const QWidget* control) const;
  bool activeLook() const;
  double proportionOf(double position) const;

  splitter::SplitterWindow& m_window;
  bool isVertical = false;
  QColor colorLight;
  QColor colorDark;
  std::vector<QPointer<QWidget>> attachedControl;
  std::vector<int32_t> attachedControlMinSizeVisible;
  QPointer<QWidget> maxAttachedControl;
  QPointer<QWidget> minAttachedControl;
  std::vector<bool> attachedControlShouldResize;
  std::vector<bool> attachedControlShouldMove;
  std::vector<bool> attachedControlBehind;
  bool atMinLimit = false;
  bool atMaxLimit = false;
  std::vector<bool> attachedControlShouldCenter;
  QColor colorMediumDisabled;
  QColor colorLightDisabled;
  QColor colorMedium;
  double dimplePixelValue[6][6] = {};
  QColor colorDarkDisabled;
  double dimplePixelValueDisabled[6][6] = {};
  bool conceal = false;
  bool Debug = false;
  bool maxLimitOffsetPropSet = false;
  bool maxLimitPropSet = false;
  int32_t HandleType = 0;
  bool backgroundDark = false;
  std::vector<int32_t> attachedControlSize;
  bool initializedSmartSplitter = false;
  std::vector<bool> attachedControlNormallyVisible;
  QPointer<CanvasSmartSplitterDebugger> debugCanvas;
  int32_t proportionMin = 0;
  int32_t proportionMax = 0;
  bool initializingSmartSplitter = false;

  bool m_pressTaken = false;  // the last press was accepted; its drag and release follow
};
