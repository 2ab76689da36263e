#include "relay/ClientKeeper.h"

ClientKeeper::~ClientKeeper() {
  if (!m_thread.joinable()) return;
  m_thread.request_stop();
  m_changed.notify_all();
  m_thread.join();
}

void ClientKeeper::While(const std::function<void()>& work, const std::function<Clock::time_point()>& due,
                         const std::function<bool()>& keep) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) m_thread = std::jthread([this](std::stop_token stop) { Keep(stop); });
    m_due = &due;
    m_keep = &keep;
    m_bWorking = true;
    ++m_nWork;
  }
  m_changed.notify_all();
  // The keeper is out of `keep` once the lock is taken: the session's state is this thread's again.
  struct Over {
    ClientKeeper& keeper;
    ~Over() {
      {
        std::lock_guard lock(keeper.m_mutex);
        keeper.m_bWorking = false;
        keeper.m_due = nullptr;
        keeper.m_keep = nullptr;
      }
      keeper.m_changed.notify_all();
    }
  } over{*this};
  work();
}

void ClientKeeper::Keep(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  uint64_t served = 0;
  while (m_changed.wait(lock, stop, [&] { return m_bWorking && m_nWork != served; })) {
    // One work: its client is kept until it ends or nothing more can be sent.
    served = m_nWork;
    for (;;) {
      const Clock::time_point due = (*m_due)();
      if (m_changed.wait_until(lock, stop, due, [&] { return !m_bWorking || m_nWork != served; })) break;
      if (stop.stop_requested()) return;
      // A keep that sent nothing, its client due as before, has nothing more to send.
      if (Clock::now() >= due && (!(*m_keep)() || (*m_due)() <= due)) break;
    }
  }
}
