#pragma once
// The About window: the product's icon and name, its version, the copyright lines. Not
// modal, no buttons; one at a time (ui::Instance<AboutWindow>()).
#include <string>

#include "ui/windows/Window.h"

class AboutWindow : public ui::Window {
 public:
  AboutWindow();

  // Gets the About window (a new one when none is open) and brings it to the front.
  static AboutWindow* Show();

  // The declared text with every "%1" replaced by "major.minor (bugfix/nonrelease)".
  static std::string VersionText(const std::string& declared, int major, int minor, int bugFix, int nonRelease);

 protected:
  void Event_Open() override;
};
