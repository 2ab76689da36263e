#include "ui/Application.h"

#include <QSocketNotifier>

#include "core/App.h"
#include "platform/Process.h"

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Brisko");
  // The status window switches the automatic quit on when the user quits.
  setQuitOnLastWindowClosed(false);
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    App::ReportUnhandledException(std::current_exception());
    return true;
  }
}

void Application::QuitOnTerminationSignals(std::function<void()> quit) {
  const int readEnd = platform::CatchTerminationSignals();
  if (readEnd < 0) return;
  auto* notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [readEnd, quit = std::move(quit)] {
    platform::DrainTerminationSignals(readEnd);
    quit();
  });
}
