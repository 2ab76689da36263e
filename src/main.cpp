// The brisko program: one copy per data folder; the application object, then the status window
// and its start-up; at the end the work is stopped.
#include <QGuiApplication>
#include <csignal>
#include <iostream>

#include "core/App.h"
#include "platform/Memory.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/Wiring.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"
#include "ui/scripting/ScriptingService.h"

namespace {

// Said on the terminal, and in a window where one can be seen.
int RefuseToStart(const std::string& why) {
  std::cerr << why << std::endl;
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    ui::CurrentRunner().MessageBox({.title = "Brisko", .text = why, .icon = ui::BoxIcon::Information});
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A write past a file size limit fails (EFBIG) and is reported as a full disk is, instead
  // of ending the program with the edits and queues it holds.
  std::signal(SIGXFSZ, SIG_IGN);
  platform::KeepFreedMemory();
  Application app(argc, argv);
  if (const std::string refusal = wiring::TakeOneCopyLock(); !refusal.empty()) return RefuseToStart(refusal);
  wiring::InstallServices();
  App::Event_Open();
  // The status window shows and runs its start-up; it ends itself when the user quits.
  MainWindow::MainWindowInstance();
  // Ended from outside, the program quits as the Quit item does, without the question.
  app.QuitOnTerminationSignals([] {
    App::RequestQuit();  // no window of the quit waits for a user who may be gone
    if (MainWindow* window = MainWindow::Instance()) {
      ui::CloseAllWindows(window);  // the settings window saves what it holds
      window->DeInitializeAndQuit();
    }
    QApplication::quit();
  });
  scripting::ScriptingService scripting;
  scripting.Start();
  // The window system ends the process when the display goes: the run ends first, as at a quit.
  app.EndWhenTheDisplayGoes([&scripting] { wiring::EndRun(1, scripting, true); });
  const int code = app.exec();
  wiring::EndRun(code, scripting);
  return code;
}
