/*
 * Connects the core's window services to the program's real error, About and settings windows.
 */
#include "ui/WindowServices.h"

#include "core/Services.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/ErrorWindow.h"

namespace ui {

void InstallWindowServices(std::shared_ptr<AccountListeners> listeners) {
  services::InstallErrorWindow(ErrorWindow::Show);
  services::InstallAboutWindow([] { AboutWindow::Show(); });
  // The lambda shares ownership, so the listeners live at least as long as it does.
  services::InstallPreferencesWindow([listeners = std::move(listeners)] {
    PreferencesWindow::Show();
    if (PreferencesWindow* window = PreferencesWindow::Current()) window->UseListeners(listeners);
  });
}

}  // namespace ui
