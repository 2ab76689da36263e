#pragma once
// What a splitter needs of the window that holds it. Controls are the window's widgets,
// enumerated in creation order (embedded controls included); their geometry is logical, in
// window coordinates, and may hold sizes that a widget cannot (zero or negative).
#include <QSize>
#include <QString>

#include "ui/windows/Control.h"

class QWidget;

namespace splitter {

using Rect = ui::Rect;

// The window layer's kinds; a splitter takes a text area as an edit field, and push buttons and
// the kinds it does not name alike.
using Kind = ui::ControlKind;

struct ControlTraits {
  Kind kind = Kind::PushButton;
  bool multiLine = false;
  bool scrollBarHorizontal = false;
  bool scrollBarVertical = false;
  ui::Locks locks{};
};

class SplitterWindow {
 public:
  virtual ~SplitterWindow() = default;

  virtual int ControlCount() const = 0;
  // nullptr outside 0 .. ControlCount() - 1.
  virtual QWidget* Control(int index) const = 0;

  virtual Rect Bounds(const QWidget* control) const = 0;
  virtual void SetBounds(QWidget* control, const Rect& bounds) = 0;
  // The control's own "not hidden" flag, whatever its page or container shows.
  virtual bool Visible(const QWidget* control) const = 0;
  virtual void SetVisible(QWidget* control, bool visible) = 0;
  // The containing control (group box, page panel, ...); nullptr for a control placed in the window.
  virtual QWidget* EnclosingControl(const QWidget* control) const = 0;
  // The page of the containing page or tab panel that the control sits on.
  virtual int PageIndex(const QWidget* control) const = 0;
  virtual ControlTraits Traits(const QWidget* control) const = 0;

  // The window's content width and height.
  virtual QSize Extent() const = 0;
  // The textured frame that takes the darker palette and dimple grips.
  virtual bool TexturedFrame() const = 0;
  // A modal message box with one text; returns when it was closed.
  virtual void ShowMessage(const QString& text) = 0;
  // Redraws the whole window.
  virtual void RefreshWindow() = 0;
};

}  // namespace splitter
