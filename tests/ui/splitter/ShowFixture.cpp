// Shows the Corvian pane's training controls with their bar, optionally with the debug
// overlay ("debug"), until the process is ended or `seconds` have passed.
#include <QApplication>
#include <QPalette>
#include <QTimer>
#include <cstring>

#include "TestWindow.h"
#include "ui/splitter/CanvasSmartSplitterDebugger.h"
#include "ui/splitter/SmartSplitter.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TestWindow window;
  window.move(0, 0);
  CorvianPane pane(window);
  pane.ppPreference->setAutoFillBackground(true);
  pane.ppPreference->setBackgroundRole(QPalette::Midlight);
  CanvasSmartSplitterDebugger* canvas = nullptr;
  bool debug = argc > 1 && std::strcmp(argv[1], "debug") == 0;
  if (debug) canvas = window.Add(new CanvasSmartSplitterDebugger(window), "Debugger", {0, 0, 10, 10});
  window.show();
  if (canvas) {
    QTimer::singleShot(200, [&] {
      canvas->Event_Open();
      pane.SmartSplitter1->setDebug(true);
    });
  }
  QTimer::singleShot(60000, &app, &QApplication::quit);
  return app.exec();
}
