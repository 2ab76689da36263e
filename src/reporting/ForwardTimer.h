#pragma once
// The forwarding timer: every 30 s (BRISKO_FORWARD_INTERVAL milliseconds in tests) one turn
// of a new clsForward, on a thread of its own. The timer waits while a turn runs, so that two
// turns never overlap, and comes back when the turn has ended. The wiring's run holds the one
// timer of the run: it starts it during the start-up and stops it when the program quits.
#include <QPointer>
#include <QTimer>
#include <stop_token>

class ForwardTimer {
 public:
  ForwardTimer();  // not running yet
  // Start and Stop are virtual for tests that record when the run calls them.
  virtual ~ForwardTimer();
  ForwardTimer(const ForwardTimer&) = delete;
  ForwardTimer& operator=(const ForwardTimer&) = delete;

  void TimerForward_Action();
  // The first turn comes one period later.
  virtual void Start();
  // No turn begins after this (the program quits).
  virtual void Stop();
  // Once the start-up is through: a forward-to address that cannot be sent to is said, from
  // the event loop (clsForward::CheckAddress).
  void CheckAddress();
  bool IsActive() const;

 private:
  static void RunForwarder(std::stop_token stop);

  // A child of the application object: it goes with the event loop's application at the latest.
  QPointer<QTimer> m_timerForward;
};
