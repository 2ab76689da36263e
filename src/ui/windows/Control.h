#pragma once
// One control of a window as the window layer knows it: the widget, the layout name it was
// declared under (also its objectName), its kind, its containing control and page, and its
// geometry in window coordinates.
#include <QPointer>
#include <QWidget>
#include <string>

namespace ui {

class Window;

// The kinds of control the layouts declare. A text area is also an edit field (IsKind).
enum class ControlKind {
  Canvas,
  StaticText,
  EditField,
  TextArea,
  ListBox,
  BevelButton,
  PushButton,
  CheckBox,
  RadioButton,
  PopupMenu,
  GroupBox,
  PagePanel,
  TabPanel,
  ProgressBar,
  ProgressWheel,
  UpDownArrows,
  Line,
  Rectangle,  // a drawn rectangle
  Separator,
  Placard,
  ImageWell,
};

// A rectangle in window coordinates (from the top-left corner of the window's content).
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Anchoring to the window's edges, as declared; the layer stores them for the code that
// moves controls (the splitter) and does not act on them itself.
struct Locks {
  bool left = false;
  bool top = false;
  bool right = false;
  bool bottom = false;
  bool operator==(const Locks&) const = default;
};

class Control {
 public:
  Control(Window& window, std::string name, ControlKind kind, QWidget* widget, Control* parent, int panel);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& Name() const { return m_strName; }
  ControlKind Kind() const { return m_kind; }
  // True for the control's own kind and the kinds it specialises (a text area is an edit field).
  bool IsKind(ControlKind kind) const;
  // Every registered control has a position and a size on the window.
  bool IsRectControl() const { return true; }

  // The widget; null once it is gone.
  QWidget* Widget() const { return m_widget.data(); }
  template <typename T>
  T* As() const {
    return dynamic_cast<T*>(m_widget.data());
  }
  Window& OwnerWindow() const { return m_window; }

  // The containing control (group box, page panel, canvas, ...); null on the window itself.
  Control* Parent() const { return m_parent; }
  // The page of the containing page or tab panel, 1-based as the layouts number them; 0
  // outside a panel.
  int Panel() const { return m_nPanel; }
  // The same counted from 0, as a panel's value counts pages.
  int TabPanelIndex() const { return m_nPanel > 0 ? m_nPanel - 1 : 0; }
  int TabIndex() const { return m_nTabIndex; }
  void TabIndex(int value) { m_nTabIndex = value; }

  // Geometry in window coordinates; negative positions and sizes are kept as set and read
  // back unchanged (Qt shows a negative size as 0). Moving a container moves what it holds.
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void Left(int value);
  void Top(int value);
  void Width(int value);
  void Height(int value);
  Rect Bounds() const;
  void SetBounds(const Rect& bounds);

  // Not hidden: a control on a page that is not shown is still visible in this sense.
  bool Visible() const;
  void Visible(bool value);
  bool Enabled() const;
  void Enabled(bool value);
  std::string HelpTag() const;
  void HelpTag(const std::string& text);

  const Locks& GetLocks() const { return m_locks; }
  void SetLocks(const Locks& locks) { m_locks = locks; }
  bool LockLeft() const { return m_locks.left; }
  bool LockTop() const { return m_locks.top; }
  bool LockRight() const { return m_locks.right; }
  bool LockBottom() const { return m_locks.bottom; }

  // Per-kind settings as declared (edit fields, static texts, list boxes).
  bool MultiLine() const { return m_bMultiLine; }
  void MultiLine(bool value) { m_bMultiLine = value; }
  bool ScrollBarHorizontal() const { return m_bScrollBarHorizontal; }
  void ScrollBarHorizontal(bool value) { m_bScrollBarHorizontal = value; }
  bool ScrollBarVertical() const { return m_bScrollBarVertical; }
  void ScrollBarVertical(bool value) { m_bScrollBarVertical = value; }

 private:
  // Where the widget's Qt parent stands in window coordinates.
  QPoint Origin() const;

  Window& m_window;
  std::string m_strName;
  ControlKind m_kind;
  QPointer<QWidget> m_widget;
  Control* m_parent;
  int m_nPanel;
  int m_nTabIndex = -1;
  int m_nWidth = 0;   // as set; Qt holds max(0, width)
  int m_nHeight = 0;
  Locks m_locks;
  bool m_bMultiLine = false;
  bool m_bScrollBarHorizontal = false;
  bool m_bScrollBarVertical = false;
};

}  // namespace ui
