#pragma once
// The Qt application: an exception that escapes an event handler reaches
// App::Event_UnhandledException and the event loop goes on.
#include <QApplication>

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};
