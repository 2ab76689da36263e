#pragma once
// The settings window's look: its own properties and every control of every pane, made from
// the layout tables in the order the window has always made them. Nothing is bound: the panes
// bind their controls' handlers, and the window its selectors.
#include <span>

namespace ui {
class Window;
}

namespace prefs_layout {
void Build(ui::Window& window);

// A page of the window: the selector of the strip that shows it, its caption, and the window's
// title while it shows.
struct Page {
  const char* selector;
  const char* caption;
  const char* title;
};
// The pages, in the order of the page panel.
std::span<const Page> Pages();
}  // namespace prefs_layout
