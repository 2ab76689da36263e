/*
 * Translates between window coordinates, which callers use, and the parent-relative coordinates Qt
 * keeps for a widget. Reads add the parent's origin and SetBounds subtracts it, so the two must
 * stay in step. The size as set is remembered beside the widget because Qt cannot store a negative
 * one. The widget is held weakly: once it is gone, getters return zero, false or empty and setters
 * do nothing.
 */
#include "ui/windows/Control.h"

#include <algorithm>

#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

namespace ui {

Control::Control(Window& window, std::string name, ControlKind kind, QWidget* widget, Control* parent, int panel)
    : m_window(window),
      m_strName(std::move(name)),
      m_kind(kind),
      m_widget(widget),
      m_parent(parent),
      m_nPanel(panel) {
  // Start from the widget's present size, so that Width and Height agree with it before the first
  // SetBounds.
  if (widget) {
    m_nWidth = widget->width();
    m_nHeight = widget->height();
  }
}

bool Control::IsKind(ControlKind kind) const {
  if (kind == m_kind) return true;
  // Works one way only: a text area answers to EditField, but an edit field does not answer to
  // TextArea.
  return kind == ControlKind::EditField && m_kind == ControlKind::TextArea;
}

QPoint Control::Origin() const {
  QWidget* w = m_widget.data();
  if (!w || !w->parentWidget()) return {};
  QWidget* content = m_window.Content();
  QWidget* qtParent = w->parentWidget();
  if (qtParent == content) return {};
  // For a widget at (10, 5) in a page that stands at (100, 40) this gives (100, 40), so Left is
  // 110 and Top is 45.
  return qtParent->mapTo(content, QPoint(0, 0));
}

int Control::Left() const {
  QWidget* w = m_widget.data();
  return w ? w->x() + Origin().x() : 0;
}

int Control::Top() const {
  QWidget* w = m_widget.data();
  return w ? w->y() + Origin().y() : 0;
}

// Qt cannot hold a negative size; the size as set is kept while Qt shows it unchanged.
int Control::Width() const {
  QWidget* w = m_widget.data();
  if (!w) return 0;
  // After a width of -5 Qt holds 0, which equals max(0, -5), so -5 is returned. If something else
  // then resizes the widget to 30, the stored value no longer matches and 30 is returned.
  return w->width() == std::max(0, m_nWidth) ? m_nWidth : w->width();
}

int Control::Height() const {
  QWidget* w = m_widget.data();
  if (!w) return 0;
  return w->height() == std::max(0, m_nHeight) ? m_nHeight : w->height();
}

// Each single setter reads the other three values back through the getters, so a negative size
// survives a move.
void Control::Left(int value) { SetBounds({value, Top(), Width(), Height()}); }
void Control::Top(int value) { SetBounds({Left(), value, Width(), Height()}); }
void Control::Width(int value) { SetBounds({Left(), Top(), value, Height()}); }
void Control::Height(int value) { SetBounds({Left(), Top(), Width(), value}); }

Rect Control::Bounds() const { return {Left(), Top(), Width(), Height()}; }

void Control::SetBounds(const Rect& r) {
  QWidget* w = m_widget.data();
  if (!w) return;
  // Stored before setGeometry, which can run resize handlers at once; a handler that asks for the
  // size must already find the new one.
  m_nWidth = r.width;
  m_nHeight = r.height;
  const QPoint origin = Origin();
  w->setGeometry(r.left - origin.x(), r.top - origin.y(), std::max(0, r.width), std::max(0, r.height));
}

// Qt marks every child hidden until its window is first shown; only an explicit hide
// counts here.
bool Control::Visible() const {
  QWidget* w = m_widget.data();
  return w && !(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide));
}

void Control::Visible(bool value) {
  if (QWidget* w = m_widget.data()) w->setVisible(value);
}

bool Control::Enabled() const {
  QWidget* w = m_widget.data();
  // Qt also reports a widget as disabled while one of its containers is, so this can be false
  // after Enabled(true).
  return w && w->isEnabled();
}

void Control::Enabled(bool value) {
  if (QWidget* w = m_widget.data()) w->setEnabled(value);
}

std::string Control::HelpTag() const {
  QWidget* w = m_widget.data();
  return w ? HelpTagOf(*w) : std::string();
}

void Control::HelpTag(const std::string& text) {
  if (QWidget* w = m_widget.data()) SetHelpTag(*w, text);
}

}  // namespace ui
