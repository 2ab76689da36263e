/*
 * Hands calls to the application's thread through Qt's event queue. Post and RunAndWait call
 * directly when already on that thread or without an application, while Later queues even there.
 */
#include "core/modWindowThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace modWindowThread {

bool Running() { return QCoreApplication::instance() != nullptr; }

bool Here() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void Post(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    call();
    return;
  }
  // The context object `app` decides the thread: the call runs where `app` lives.
  QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

void Later(std::function<void()> call) {
  if (QCoreApplication* app = QCoreApplication::instance()) Later(*app, std::move(call));
}

void Later(QObject& life, std::function<void()> call) {
  QMetaObject::invokeMethod(&life, std::move(call), Qt::QueuedConnection);
}

void RunAndWait(const std::function<void()>& call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() == app->thread()) {
    call();
    return;
  }
  // Blocking on one's own thread would deadlock, so the direct call above must come first.
  QMetaObject::invokeMethod(app, call, Qt::BlockingQueuedConnection);
}

}  // namespace modWindowThread
