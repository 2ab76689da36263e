#include "ui/windows/ErrorWindow.h"

#include <algorithm>
#include <cstdio>

#include "platform/Text.h"

#include "ui/windows/Controls.h"
#include "ui/windows/Runner.h"

namespace {

using ui::Align;
using ui::ControlKind;

constexpr int64_t kBlack = 0x000000;

const ui::WindowDecl kLayout{.title = "", .width = 379, .height = 186, .frame = ui::FrameKind::Floating,
                             .background = 0xFFFFFF, .closeBox = true, .minimiseBox = true, .maximiseBox = false};

const ui::ControlDecl kControls[] = {
    {.kind = ControlKind::StaticText, .name = "StaticText1", .left = 94, .top = 14, .width = 71, .height = 20,
     .tabIndex = 0, .text = "Brisko Error", .align = Align::Left, .textColour = kBlack},
    {.kind = ControlKind::EditField, .name = "ErrorEditField", .left = 94, .top = 40, .width = 265, .height = 20,
     .tabIndex = 1, .align = Align::Left, .textColour = kBlack, .border = false},
    {.kind = ControlKind::StaticText, .name = "StaticText2", .left = 19, .top = 90, .width = 63, .height = 20,
     .tabIndex = 2, .text = "Hints", .align = Align::Left, .textColour = kBlack},
    {.kind = ControlKind::TextArea, .name = "HintsEditField", .left = 18, .top = 108, .width = 341, .height = 58,
     .tabIndex = 3, .textColour = kBlack, .border = false, .scrollBarVertical = true,
     .scrollBarHorizontal = false},
};

}  // namespace

ErrorWindow::ErrorWindow() {
  setObjectName("ErrorWindow");
  ApplyLayout(kLayout);
  CreateControls(kControls);
}

void ErrorWindow::Show(const std::string& errorText, const std::string& hintsText) {
  ErrorWindow* window = ui::Instance<ErrorWindow>();
  const std::pair<std::string, std::string> error{errorText, text::ReplaceAll(hintsText, "\r\n", "\n")};
  if (std::find(window->m_errors.begin(), window->m_errors.end(), error) == window->m_errors.end()) {
    window->m_errors.push_back(error);
    if (window->m_errors.size() > kMostErrors) {
      window->m_errors.erase(window->m_errors.begin());
      ++window->m_nLeftOut;
    }
    // Said on the terminal once as listed: the window keeps only the newest kMostErrors.
    const std::string hints = text::Trim(text::ReplaceAll(error.second, "\n", " "));
    std::fprintf(stderr, "Brisko Error: %s%s%s\n", errorText.c_str(), hints.empty() ? "" : " ", hints.c_str());
  }
  window->ShowErrors();
  ui::CurrentRunner().Tell(*window);
}

// The newest error in the line, its hints first in the area and the earlier errors beneath,
// newest first, each with its hints.
void ErrorWindow::ShowErrors() {
  auto* error = FindAs<ui::EditField>("ErrorEditField");
  error->Text(m_errors.back().first);
  error->setCursorPosition(0);  // a one-line field shows its cursor: a long error its beginning
  std::string hints = m_errors.back().second;
  for (auto it = m_errors.rbegin() + 1; it != m_errors.rend(); ++it) {
    while (!hints.empty() && hints.back() == '\n') hints.pop_back();
    hints += "\n\n" + it->first + (it->second.empty() ? "" : "\n" + it->second);
  }
  if (m_nLeftOut > 0)
    hints += "\n\n" + std::to_string(m_nLeftOut) + " earlier errors are no longer listed here; the terminal said each.";
  FindAs<ui::TextArea>("HintsEditField")->Text(hints);
}
