#pragma once
// The error window: "Brisko Error", the error on one line and the hints beneath. No
// buttons; one at a time. It gathers every error reported while it is open: the newest shows
// in the line with its hints first, the earlier ones beneath them, each error said once. The
// newest kMostErrors are listed; how many earlier ones went is said beneath them. It opens beside
// the window in front, not over it.
#include <string>
#include <utility>
#include <vector>

#include "ui/windows/Window.h"

class ErrorWindow : public ui::Window {
 public:
  ErrorWindow();

  // Adds the error to the error window (a new one when none is open), says it on the terminal
  // and shows the window through the runner without waiting for it: whatever met the error goes
  // on. An error the open window lists already (the same texts) only brings it to the front. On
  // the GUI thread.
  static void Show(const std::string& errorText, const std::string& hintsText);

  // The errors listed, oldest first: the error and its hints.
  const std::vector<std::pair<std::string, std::string>>& Errors() const { return m_errors; }
  static constexpr size_t kMostErrors = 100;

 private:
  void PlaceBesideTheFront();
  void ShowErrors();

  std::vector<std::pair<std::string, std::string>> m_errors;
  size_t m_nLeftOut = 0;  // earlier errors no longer listed (the terminal said them)
};
