#include "ui/WindowServices.h"

#include "core/App.h"
#include "core/Services.h"
#include "ui/MainWindow.h"
#include "ui/windows/AboutWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ErrorWindow.h"
#include "ui/windows/Window.h"

namespace ui {
namespace {

// Until the settings window is built: closing it restarts the listeners and reloads the
// friends, as the settings window does.
class StandInPreferencesWindow : public Window {
 public:
  StandInPreferencesWindow() {
    setObjectName("PreferencesWindow");
    ApplyLayout({.title = "Preferences", .width = 320, .height = 60, .menuBar = true});
    static const ControlDecl kControls[] = {
        {.kind = ControlKind::StaticText, .name = "StaticText1", .left = 20, .top = 20, .width = 280, .height = 20,
         .text = "Settings are not available in this build.", .align = Align::Left},
    };
    CreateControls(kControls);
    AddMenuHandler("CloseItem", [this] {
      Close();
      return true;
    });
  }

 protected:
  void Event_Close() override {
    App::LoadFriends();
    if (MainWindow* w = MainWindow::Instance()) {
      w->StopAllServerSockets();
      w->StartAllServerSockets();
    }
  }
};

}  // namespace

void InstallWindowServices() {
  services::InstallErrorWindow(ErrorWindow::Show);
  services::InstallAboutWindow([] { AboutWindow::Show(); });
  services::InstallPreferencesWindow([] {
    Window* window = Instance<StandInPreferencesWindow>();
    window->show();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace ui
