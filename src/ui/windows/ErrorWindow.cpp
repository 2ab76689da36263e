#include "ui/windows/ErrorWindow.h"

#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <vector>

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
  PlaceBesideTheFront();
}

// Beside the window in front so as to hide none of the open windows: right of it, left, below or
// above, the first side its screen has room on, slid along that side to stay on the screen; else
// beside another open window, the largest first. Where no side has room, at the foot of the
// screen under the right end of the window in front (or the largest), away from its top, where
// the settings window's selectors stand. With no window open the window system places it.
void ErrorWindow::PlaceBesideTheFront() {
  std::vector<ui::Window*> open = ui::OpenWindows();
  std::erase(open, this);
  if (open.empty()) return;
  const auto area = [](const ui::Window* w) { return w->frameGeometry().width() * w->frameGeometry().height(); };
  // The window in front stays first; the others go largest first.
  std::stable_sort(open.begin() + (open.front() == ui::FrontWindow() ? 1 : 0), open.end(),
                   [&](const ui::Window* a, const ui::Window* b) { return area(a) > area(b); });
  QScreen* on = open.front()->screen();
  if (on == nullptr) return;
  const QRect screen = on->availableGeometry();
  // Its own frame is not known before it shows: taken as wide as the other window's.
  const QSize size = sizeHint().expandedTo(QSize(kLayout.width, kLayout.height)) +
                     (open.front()->frameGeometry().size() - open.front()->geometry().size());
  const auto hidesNone = [&](const QRect& place) {
    return std::none_of(open.begin(), open.end(), [&](const ui::Window* w) { return w->frameGeometry().intersects(place); });
  };
  const int lastLeft = std::max(screen.left(), screen.right() + 1 - size.width());
  const int lastTop = std::max(screen.top(), screen.bottom() + 1 - size.height());
  constexpr int kGap = 8;
  for (const ui::Window* beside : open) {
    const QRect other = beside->frameGeometry();
    const int left = std::clamp(other.left(), screen.left(), lastLeft);
    const int top = std::clamp(other.top(), screen.top(), lastTop);
    const QPoint sides[] = {
        {other.right() + 1 + kGap, top},
        {other.left() - kGap - size.width(), top},
        {left, other.bottom() + 1 + kGap},
        {left, other.top() - kGap - size.height()},
    };
    for (const QPoint& side : sides) {
      if (screen.contains(QRect(side, size)) && hidesNone(QRect(side, size))) {
        move(side);
        return;
      }
    }
  }
  move(std::clamp(open.front()->frameGeometry().right() + 1 - size.width(), screen.left(), lastLeft), lastTop);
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
