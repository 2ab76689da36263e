#pragma once
// The forwarding timer: every 30 s (BRISKO_FORWARD_INTERVAL milliseconds in tests) one turn
// of a new clsForward, on a thread of its own. The timer waits while a turn runs, so that two
// turns never overlap, and comes back when the turn has ended. The wiring makes the one timer
// of the run; the status window starts it when it opens and stops it when the program quits.
#include <QPointer>
#include <QTimer>
#include <stop_token>

#include "core/Services.h"

class ForwardTimer : public ForwardingTimer {
 public:
  ForwardTimer();  // not running yet
  ~ForwardTimer() override;
  ForwardTimer(const ForwardTimer&) = delete;
  ForwardTimer& operator=(const ForwardTimer&) = delete;

  void TimerForward_Action();
  void Start() override;
  // No turn begins after this (the program quits).
  void Stop() override;
  bool IsActive() const;

 private:
  static void RunForwarder(std::stop_token stop);

  // A child of the application object: it goes with the event loop's application at the latest.
  QPointer<QTimer> m_timerForward;
};
