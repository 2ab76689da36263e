#pragma once
// Splitters in windows of the window layer: the splitter's view of such a window (its control
// registry, logical geometry and message boxes through the runner), and the creation of a
// splitter or a debug canvas from a layout declaration.
#include <QObject>
#include <cstdint>

#include "ui/splitter/SmartSplitter.h"
#include "ui/splitter/SplitterWindow.h"

namespace ui {
class Window;
struct ControlDecl;
}  // namespace ui
class CanvasSmartSplitterDebugger;

class WindowSplitterHost : public QObject, public splitter::SplitterWindow {
 public:
  // The host of `window`, made on first use; the window owns it.
  static WindowSplitterHost& Of(ui::Window& window);

  int ControlCount() const override;
  QWidget* Control(int index) const override;
  splitter::Rect Bounds(const QWidget* control) const override;
  void SetBounds(QWidget* control, const splitter::Rect& bounds) override;
  bool Visible(const QWidget* control) const override;
  void SetVisible(QWidget* control, bool visible) override;
  QWidget* EnclosingControl(const QWidget* control) const override;
  int PageIndex(const QWidget* control) const override;
  splitter::ControlTraits Traits(const QWidget* control) const override;
  QSize Extent() const override;
  bool TexturedFrame() const override { return false; }
  void ShowMessage(const QString& text) override;
  void RefreshWindow() override;

 private:
  explicit WindowSplitterHost(ui::Window& window);
  ui::Window& m_window;
};

// The splitter's own layout properties, beside the control's declaration.
using SmartSplitterDecl = SmartSplitterProperties;

// Creates a splitter under `decl` (its kind taken as a canvas) in `window`; the window's
// closing runs the splitter's close event. Bind its events (events.Open, ...) right after.
SmartSplitter& CreateSmartSplitter(ui::Window& window, const ui::ControlDecl& decl,
                                   const SmartSplitterDecl& properties);
// Creates a debug canvas under `decl`; it covers the window from its open on.
CanvasSmartSplitterDebugger& CreateSplitterDebugger(ui::Window& window, const ui::ControlDecl& decl);
