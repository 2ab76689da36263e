#pragma once
// The settings window's look: its own properties and every control of every pane, made from
// the layout tables in the order the window has always made them. Nothing is bound: the panes
// bind their controls' handlers, and the window its selectors.
namespace ui {
class Window;
}

namespace prefs_layout {
void Build(ui::Window& window);
}  // namespace prefs_layout
