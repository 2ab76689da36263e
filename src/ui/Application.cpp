#include "ui/Application.h"

#include <QSocketNotifier>
#include <atomic>
#include <utility>

#include "core/App.h"
#include "core/modLog.h"
#include "platform/Process.h"

namespace {

QtMessageHandler g_previousHandler = nullptr;
std::function<void()> g_displayGone;
std::atomic<bool> g_displayGoneSaid{false};

// Qt's X11 platform says this just before it calls exit(), which destroys the static objects
// while worker threads may still use them. Its only sign of the broken connection.
bool TellsOfALostDisplay(QtMsgType type, const QString& text) {
  return type == QtWarningMsg && text.startsWith(QLatin1String("The X11 connection broke"));
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (g_previousHandler != nullptr) g_previousHandler(type, context, text);
  if (!TellsOfALostDisplay(type, text) || g_displayGoneSaid.exchange(true)) return;
  modLog::Log("The display is gone: Brisko quits.");
  if (g_displayGone) g_displayGone();
}

}  // namespace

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

void Application::EndWhenTheDisplayGoes(std::function<void()> end) {
  g_displayGone = std::move(end);
  g_previousHandler = qInstallMessageHandler(OnQtMessage);
}
