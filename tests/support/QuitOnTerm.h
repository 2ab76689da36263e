#pragma once
// SIGTERM quits a helper program as it quits Brisko: `stop` runs on a thread of its own when the
// signal comes. Made first in main, before any other thread (they inherit the blocked signal).
// The thread is ended and joined before this goes, so that a SIGTERM as main returns never
// meets what the return has destroyed.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

class QuitOnTerm {
 public:
  explicit QuitOnTerm(std::function<void()> stop) {
    sigemptyset(&m_quit);
    sigaddset(&m_quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_quit, nullptr);
    m_waiter = std::thread([this, stop = std::move(stop)] {
      int signal = 0;
      if (sigwait(&m_quit, &signal) == 0 && !m_ending) stop();
    });
  }
  ~QuitOnTerm() {
    m_ending = true;
    pthread_kill(m_waiter.native_handle(), SIGTERM);  // taken by the wait, as it is blocked
    m_waiter.join();
  }
  QuitOnTerm(const QuitOnTerm&) = delete;
  QuitOnTerm& operator=(const QuitOnTerm&) = delete;

 private:
  sigset_t m_quit;
  std::atomic<bool> m_ending{false};
  std::thread m_waiter;
};
