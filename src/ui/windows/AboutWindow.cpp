/*
 * Builds a small fixed layout and fills in the version number when the window opens. The
 * constructor applies the window declaration and creates the controls from a static table, with
 * the version line still holding its "%1" placeholder. Event_Open then reads that line back,
 * passes it through VersionText with the build's version macros and writes the result to the same
 * control. Show is the entry for callers: it takes the shared instance and brings it to the front.
 */
#include "ui/windows/AboutWindow.h"

#include "ui/windows/Controls.h"

#ifndef BRISKO_VERSION_MAJOR
// Only the major number is tested, so a build has to define all four macros or none. With none the
// window reads "Version 0.0 (0/0)".
#define BRISKO_VERSION_MAJOR 0
#define BRISKO_VERSION_MINOR 0
#define BRISKO_VERSION_PATCH 0
#define BRISKO_VERSION_TWEAK 0
#endif

namespace {

using ui::Align;
using ui::ControlKind;

constexpr int64_t kBlack = 0x000000;

const ui::WindowDecl kLayout{.title = "", .width = 379, .height = 181, .frame = ui::FrameKind::Document,
                             .closeBox = true, .minimiseBox = false, .maximiseBox = false};

// The items are centred by hand on the 379 wide window, whose middle is 189.5: the version line,
// for example, runs from 119 for 141, so its middle is 119 + 70.5 = 189.5. A new width needs a new
// left.
const ui::ControlDecl kControls[] = {
    {.kind = ControlKind::Canvas, .name = "Canvas1", .left = 159, .top = 8, .width = 60, .height = 66, .tabIndex = 0,
     .picture = "briskoicon_medium.png"},
    {.kind = ControlKind::StaticText, .name = "TitleStaticText", .left = 144, .top = 86, .width = 90, .height = 20,
     .tabIndex = 1, .text = "Brisko", .font = {.name = ui::FontName::System, .size = 14, .bold = true},
     .align = Align::Center, .textColour = kBlack},
    {.kind = ControlKind::StaticText, .name = "VersionText", .left = 119, .top = 109, .width = 141, .height = 20,
     .tabIndex = 2, .text = "Version %1", .align = Align::Center, .textColour = kBlack},
    {.kind = ControlKind::StaticText, .name = "CopyrightText", .left = 20, .top = 128, .width = 339, .height = 20,
     .tabIndex = 3, .text = "Copyright \u00A9 2026 The Brisko developers", .align = Align::Center,
     .textColour = kBlack},
    {.kind = ControlKind::StaticText, .name = "AllRightsText", .left = 82, .top = 141, .width = 215, .height = 20,
     .tabIndex = 4, .text = "All Rights Reserved.", .align = Align::Center, .textColour = kBlack},
};

}  // namespace

AboutWindow::AboutWindow() {
  setObjectName("AboutWindow");
  ApplyLayout(kLayout);
  CreateControls(kControls);
}

AboutWindow* AboutWindow::Show() {
  AboutWindow* window = ui::Instance<AboutWindow>();
  window->show();
  // show() does nothing for a window already on screen, so raising and activating are what bring
  // an open one forward.
  window->raise();
  window->activateWindow();
  return window;
}

std::string AboutWindow::VersionText(const std::string& declared, int major, int minor, int bugFix,
                                     int nonRelease) {
  const std::string version = std::to_string(major) + "." + std::to_string(minor) + " (" + std::to_string(bugFix) +
                              "/" + std::to_string(nonRelease) + ")";
  std::string text;
  // Scans the declared text, not the result, so inserted text is not searched again. With 2, 5, 1,
  // 0, "Version %1" becomes "Version 2.5 (1/0)"; a lone "%" at the end is copied as it is.
  for (size_t i = 0; i < declared.size();) {
    if (declared.compare(i, 2, "%1") == 0) {
      text += version;
      i += 2;
    } else {
      text += declared[i++];
    }
  }
  return text;
}

void AboutWindow::Event_Open() {
  // The name must stay the one used in kControls. Running this again changes nothing, since the
  // filled-in text holds no "%1" any more.
  auto* version = FindAs<ui::StaticText>("VersionText");
  version->Text(VersionText(version->Text(), BRISKO_VERSION_MAJOR, BRISKO_VERSION_MINOR, BRISKO_VERSION_PATCH,
                            BRISKO_VERSION_TWEAK));
}
