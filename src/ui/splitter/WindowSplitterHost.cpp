/*
 * Lets splitters work on a window's controls by widget: each query or change looks up the window's
 * control for the given widget and forwards to it. One adapter per window, found or created on
 * demand, is shared by the splitters and debugger canvases made here. The two creation functions
 * bind a new widget to that adapter, then register it with the window as a canvas.
 */
#include "ui/splitter/WindowSplitterHost.h"

#include <QPointer>

#include "ui/splitter/CanvasSmartSplitterDebugger.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Control.h"
#include "ui/windows/Layout.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"

namespace {

constexpr const char* kHostName = "WindowSplitterHost";

}  // namespace

WindowSplitterHost::WindowSplitterHost(ui::Window& window) : QObject(&window), m_window(window) {
  setObjectName(kHostName);
}

// The lookup goes by type among the window's direct children, not by object name. A new host
// becomes such a child through its constructor, so the next call finds it and the window deletes
// it.
WindowSplitterHost& WindowSplitterHost::Of(ui::Window& window) {
  for (QObject* child : window.children()) {
    if (auto* host = dynamic_cast<WindowSplitterHost*>(child)) return *host;
  }
  return *new WindowSplitterHost(window);
}

int WindowSplitterHost::ControlCount() const { return m_window.ControlCount(); }

QWidget* WindowSplitterHost::Control(int index) const {
  ui::Control* c = m_window.ControlAt(index);
  return c ? c->Widget() : nullptr;
}

splitter::Rect WindowSplitterHost::Bounds(const QWidget* control) const {
  ui::Control* c = m_window.ControlOf(control);
  // A widget the window does not know yields an empty rectangle here, and setters ignore it.
  if (!c) return {};
  return c->Bounds();
}

void WindowSplitterHost::SetBounds(QWidget* control, const splitter::Rect& bounds) {
  if (ui::Control* c = m_window.ControlOf(control)) c->SetBounds(bounds);
}

bool WindowSplitterHost::Visible(const QWidget* control) const {
  ui::Control* c = m_window.ControlOf(control);
  return c && c->Visible();
}

void WindowSplitterHost::SetVisible(QWidget* control, bool visible) {
  if (ui::Control* c = m_window.ControlOf(control)) c->Visible(visible);
}

QWidget* WindowSplitterHost::EnclosingControl(const QWidget* control) const {
  ui::Control* c = m_window.ControlOf(control);
  // Null means either an unknown widget or a control without a parent.
  return c && c->Parent() ? c->Parent()->Widget() : nullptr;
}

int WindowSplitterHost::PageIndex(const QWidget* control) const {
  ui::Control* c = m_window.ControlOf(control);
  return c ? c->TabPanelIndex() : 0;
}

splitter::ControlTraits WindowSplitterHost::Traits(const QWidget* control) const {
  splitter::ControlTraits t;
  ui::Control* c = m_window.ControlOf(control);
  if (!c) return t;
  t.kind = c->Kind();
  // A text area counts as multi-line even when its own flag is off.
  t.multiLine = c->MultiLine() || c->Kind() == ui::ControlKind::TextArea;
  t.scrollBarHorizontal = c->ScrollBarHorizontal();
  t.scrollBarVertical = c->ScrollBarVertical();
  t.locks = c->GetLocks();
  return t;
}

QSize WindowSplitterHost::Extent() const { return m_window.Content()->size(); }

void WindowSplitterHost::ShowMessage(const QString& text) { ui::MsgBox(text.toStdString()); }

void WindowSplitterHost::RefreshWindow() { m_window.Content()->update(); }

SmartSplitter& CreateSmartSplitter(ui::Window& window, const ui::ControlDecl& decl,
                                   const SmartSplitterDecl& properties) {
  auto* bar = new SmartSplitter(WindowSplitterHost::Of(window));
  // Copies only the property base, leaving the widget and its event handlers untouched.
  static_cast<SmartSplitterProperties&>(*bar) = properties;
  ui::ControlDecl canvas = decl;
  // The kind is forced on a copy, whatever the declaration says.
  canvas.kind = ui::ControlKind::Canvas;
  window.AddControl(bar, canvas);
  // The bar may be destroyed before the window closes; the guarded pointer then turns null and the
  // callback does nothing.
  QPointer<SmartSplitter> guarded(bar);
  window.OnClosed([guarded] {
    if (guarded) guarded->Event_Close();
  });
  return *bar;
}

CanvasSmartSplitterDebugger& CreateSplitterDebugger(ui::Window& window, const ui::ControlDecl& decl) {
  auto* canvas = new CanvasSmartSplitterDebugger(WindowSplitterHost::Of(window));
  ui::ControlDecl d = decl;
  d.kind = ui::ControlKind::Canvas;
  window.AddControl(canvas, d);
  return *canvas;
}
