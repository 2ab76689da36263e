#include "ui/WindowServices.h"

#include "core/Services.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/ErrorWindow.h"

namespace ui {

void InstallWindowServices() {
  services::InstallErrorWindow(ErrorWindow::Show);
  services::InstallAboutWindow([] { AboutWindow::Show(); });
  services::InstallPreferencesWindow(PreferencesWindow::Show);
}

}  // namespace ui
