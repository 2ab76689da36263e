#pragma once
// Measuring how long the window's event loop is kept from answering while work runs.
#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace benchui {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The longest gap between ticks of a 10 ms timer: how long the event loop was kept from answering.
class Stalls {
 public:
  Stalls() {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    m_worst = 0;
    m_clock.start();
    m_timer.start();
  }
  double Stop() {
    Tick();
    m_timer.stop();
    return m_worst;
  }

 private:
  void Tick() { m_worst = std::max<double>(m_worst, m_clock.restart()); }
  QTimer m_timer;
  QElapsedTimer m_clock;
  double m_worst = 0;
};

// Runs the event loop for `ms` milliseconds.
inline void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace benchui
