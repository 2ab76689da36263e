#include "ui/Application.h"

#include "core/App.h"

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
