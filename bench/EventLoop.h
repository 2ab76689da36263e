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
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    worst_ = 0;
    clock_.start();
    timer_.start();
  }
  double Stop() {
    Tick();
    timer_.stop();
    return worst_;
  }

 private:
  void Tick() { worst_ = std::max<double>(worst_, clock_.restart()); }
  QTimer timer_;
  QElapsedTimer clock_;
  double worst_ = 0;
};

// Runs the event loop for `ms` milliseconds.
inline void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace benchui
