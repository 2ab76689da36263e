#pragma once
// The Qt application: an exception that escapes an event handler reaches
// App::Event_UnhandledException and the event loop goes on.
#include <QApplication>
#include <functional>

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  // SIGTERM and SIGINT (the session ending, a service manager, Ctrl+C) run `quit` on the
  // event loop instead of ending the process where it stands.
  void QuitOnTerminationSignals(std::function<void()> quit);

  // When the connection to the display breaks (the X server ends, the session is logged out),
  // the window system ends the process at once, from inside the event loop: `end` runs first,
  // so that the work still running stops as at a quit before anything it uses is destroyed.
  void EndWhenTheDisplayGoes(std::function<void()> end);
};
