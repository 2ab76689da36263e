#pragma once
// What handlers ask of the desktop besides their windows: the wait cursor, letting waiting
// events run, the clipboard's text.
#include <string>

namespace ui {

// Shows the wait cursor for its lifetime (nested ones stack).
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// Runs the events waiting in the queue once (a long handler's yield).
void DoEvents();

// The clipboard's text, or "" when it holds none.
std::string ClipboardText();
void SetClipboardText(const std::string& text);

}  // namespace ui
