#pragma once
// The layer's controls: thin Qt widgets with the behaviour the windows rely on and with
// their events as hooks that a window binds to its handlers (an unbound hook does nothing).
// Change-type events fire for changes made by code as well as by the user.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/windows/Layout.h"
#include "ui/windows/Pictures.h"

class QKeyEvent;
class QPainter;

namespace ui {

using Hook = std::function<void()>;

// What a paint hook draws on: the painter with (0, 0) at the area's top-left corner and the
// area's size.
struct Graphics {
  QPainter& painter;
  int width;
  int height;
};
// A typed key: its text, or for keys without one the framework's character (Return 13,
// Backspace 8, Tab 9, Escape 27, left 28, right 29, up 30, down 31, Delete 127). True when
// the handler consumed the key.
using KeyHook = std::function<bool(const std::string& key)>;
std::string KeyText(const QKeyEvent& event);

// Applies what every kind shares: font, text colour, background, help tag, enabled.
void ApplyCommon(QWidget& widget, const ControlDecl& decl);
// A help tag is kept as given; its tooltip starts a new line at each CR, CR LF or LF.
void SetHelpTag(QWidget& widget, const std::string& text);
std::string HelpTagOf(const QWidget& widget);
QFont DeclaredFont(const FontDecl& font);

class StaticText : public QLabel {
 public:
  explicit StaticText(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Text() const;
  void Text(const std::string& text);
};

// A drawing area with an optional backdrop picture.
class Canvas : public QWidget {
 public:
  explicit Canvas(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  const Picture& Backdrop() const { return m_backdrop; }
  void Backdrop(Picture picture);

  std::function<void(Graphics&)> Paint;
  // True when the press was handled; drags and the release then reach MouseDrag and MouseUp.
  std::function<bool(int x, int y)> MouseDown;
  std::function<void(int x, int y)> MouseDrag;
  std::function<void(int x, int y)> MouseUp;
  std::function<void(int x, int y)> MouseMove;
  Hook MouseEnter;
  Hook MouseExit;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Picture m_backdrop;
  bool m_bTracking = false;
};

// One-line text field. A mask of '#' characters limits what the user types to that many
// digits; text set by code is taken as it is.
class EditField : public QLineEdit {
 public:
  explicit EditField(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Text() const;
  void Text(const std::string& text);
  const std::string& Mask() const { return m_strMask; }
  void Mask(const std::string& mask) { m_strMask = mask; }
  // What the field takes, said with a beep in a note under the field when it refuses a typed
  // key (its mask, its validator or its length), and without one when the user leaves it
  // holding a value its validator does not take; empty: nothing is said. The note stays until
  // the next key, until the field loses the focus, until a click elsewhere, or until it is hidden.
  const std::string& RefusalText() const { return m_strRefusal; }
  void RefusalText(const std::string& text) { m_strRefusal = text; }
  // The note, while it shows; else null.
  QLabel* RefusalNote() const { return m_refusalNote && m_refusalNote->isVisible() ? m_refusalNote.data() : nullptr; }

  Hook TextChange;
  KeyHook KeyDown;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool MaskAllows(const QString& typed) const;
  void Refused();
  void ShowNote();
  void HideNote();
  std::string m_strMask;
  std::string m_strRefusal;
  QPointer<QLabel> m_refusalNote;  // on the window, which owns it
};

// Multi-line plain text.
class TextArea : public QPlainTextEdit {
 public:
  explicit TextArea(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Text() const;
  void Text(const std::string& text);

  Hook TextChange;
  KeyHook KeyDown;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A button with an icon and/or a caption. On/off switches are bevel buttons whose icon shows
// the state: compare Icon() with the shared picture (LoadPicture) to read it.
class BevelButton : public QToolButton {
 public:
  explicit BevelButton(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Caption() const;
  void Caption(const std::string& text);
  const Picture& Icon() const { return m_icon; }
  void Icon(Picture picture);
  // Where the caption sits when the button has no icon (beside an icon it follows the icon).
  Qt::Alignment CaptionAlignment() const { return m_captionAlign; }

  Hook Action;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Picture m_icon;
  Qt::Alignment m_captionAlign = Qt::AlignCenter;
};

class PushButton : public QPushButton {
 public:
  explicit PushButton(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Caption() const;
  void Caption(const std::string& text);

  Hook Action;
};

class CheckBox : public QCheckBox {
 public:
  explicit CheckBox(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  bool Value() const { return isChecked(); }
  void Value(bool value) { setChecked(value); }

  // Also when the value is set by code.
  Hook Action;
};

class PopupMenu : public QComboBox {
 public:
  explicit PopupMenu(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  void AddRow(const std::string& text);
  void RemoveRow(int row);
  void DeleteAllRows();
  int ListCount() const { return count(); }
  // The chosen item, -1 for none.
  int ListIndex() const { return currentIndex(); }
  void ListIndex(int index);
  std::string Text() const;
  std::string List(int row) const;

  // Also when the choice is changed by code.
  Hook Change;
};

class GroupBox : public QGroupBox {
 public:
  explicit GroupBox(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  std::string Caption() const;
  void Caption(const std::string& text);
};

// Pages stacked in one place; the value (0-based) chooses the page shown.
class PagePanel : public QWidget {
 public:
  explicit PagePanel(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  int PanelCount() const { return static_cast<int>(m_pages.size()); }
  void PanelCount(int count);
  int Value() const { return m_nValue; }
  void Value(int value);
  // The widget of a page (0-based), the Qt parent of the controls on it; null out of range.
  QWidget* Page(int index) const;

  Hook Change;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<QWidget*> m_pages;
  int m_nValue = 0;
};

class ProgressBar : public QProgressBar {
 public:
  explicit ProgressBar(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  int Maximum() const { return maximum(); }
  void Maximum(int value) { setMaximum(value); }
  int Value() const { return value(); }
  void Value(int value) { setValue(value); }
};

// The busy wheel: an indeterminate bar while visible.
class ProgressWheel : public QProgressBar {
 public:
  explicit ProgressWheel(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
};

// Two arrows, one above the other.
class UpDownArrows : public QWidget {
 public:
  explicit UpDownArrows(QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);

  Hook Up;
  Hook Down;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QToolButton* m_up;
  QToolButton* m_down;
};

// Lines, rectangles, separators, placards and image wells: drawn frames without events.
class Shape : public QFrame {
 public:
  explicit Shape(ControlKind kind, QWidget* parent = nullptr);
  void Apply(const ControlDecl& decl);
  const Picture& Image() const { return m_image; }
  void Image(Picture picture);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ControlKind m_kind;
  Picture m_image;
};

}  // namespace ui
