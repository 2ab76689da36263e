#pragma once
// The error window: "Brisko Error", the error on one line and the hints beneath. No
// buttons; one at a time: a report while it is open replaces its texts.
#include <string>

#include "ui/windows/Window.h"

class ErrorWindow : public ui::Window {
 public:
  ErrorWindow();

  // Fills the error window (a new one when none is open) and shows it through the runner
  // without waiting for it: whatever met the error goes on. On the GUI thread.
  static void Show(const std::string& errorText, const std::string& hintsText);
};
