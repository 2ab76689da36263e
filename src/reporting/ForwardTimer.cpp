/*
 * Drives forwarding from a Qt timer. Each timeout reads the current settings and, if forwarding is
 * on, stops the timer and starts work that initializes a clsForward and lets it send what is
 * queued. That work then has the timer started again through modWindowThread, unless a stop was
 * requested.
 */
#include "reporting/ForwardTimer.h"

#include <QCoreApplication>
#include <memory>

#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "core/modWindowThread.h"
#include "platform/Environment.h"
#include "reporting/clsForward.h"
#include "reporting/modSMTPWire.h"

namespace {

// 30 s, or BRISKO_FORWARD_INTERVAL milliseconds (tests).
int ForwardInterval() { return platform::env::ForwardIntervalMs().value_or(30000); }

}  // namespace

ForwardTimer::ForwardTimer() : m_timerForward(new QTimer(QCoreApplication::instance())) {
  m_timerForward->setInterval(ForwardInterval());
  QObject::connect(m_timerForward, &QTimer::timeout, m_timerForward, [this] { TimerForward_Action(); });
}

ForwardTimer::~ForwardTimer() { delete m_timerForward.data(); }

void ForwardTimer::Start() {
  if (m_timerForward) m_timerForward->start();
}

void ForwardTimer::Stop() {
  if (m_timerForward) m_timerForward->stop();
}

void ForwardTimer::CheckAddress() {
  if (!m_timerForward) return;
  QTimer::singleShot(0, m_timerForward, [] { App::RunGuarded([] { clsForward::CheckAddress(); }); });
}

bool ForwardTimer::IsActive() const { return m_timerForward && m_timerForward->isActive(); }

// The run happens on a thread of its own; the timer comes back when it has ended. Quit
// stops it: the forwarder is handed the program's quit token.
void ForwardTimer::TimerForward_Action() {
  if (App::Quitting()) return;
  const bool forwarding = modGeneralSettings::Current()->On(modGeneralSettings::kForwardEmail);
  modDatabase::LogForwardingSwitch(forwarding);
  // The timer is still running here, so switching forwarding on takes effect at the next timeout.
  if (!forwarding) return;
  m_timerForward->stop();
  // Captures a copy of the QPointer instead of this, so the work does not depend on the
  // ForwardTimer still existing.
  App::StartWork([timer = m_timerForward, busy = std::make_shared<modBusy::Busy>()](std::stop_token stop) {
    App::RunGuarded([&] { RunForwarder(stop); });
    busy->Release();
    if (stop.stop_requested()) return;
    modWindowThread::Later([timer] { if (timer) timer->start(); });
  });
}

void ForwardTimer::RunForwarder(std::stop_token stop) {
  auto forwarder = std::make_unique<clsForward>();
  // Declared after the forwarder, so it is destroyed first; its destructor waits for a callback
  // running on another thread, so RequestStop() cannot meet a deleted forwarder.
  std::stop_callback quit(stop, [&forwarder] { forwarder->RequestStop(modSMTPWire::kQuitGraceForEnd); });
  if (!forwarder->Initialize()) {
    modLog::Log("Error forward Initialize(), " + forwarder->Status());
  } else if (!stop.stop_requested()) {
    forwarder->ForwardEmail();
  }
}
