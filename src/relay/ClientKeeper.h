#pragma once
// Keeps a client that waits on a relay hearing from it while the relay's own thread is busy
// with work that cannot stop to write (a rating that takes its time): a thread of the session's
// writes to the client for it meanwhile. The work and the keeping never run side by side on the
// session's state: the keeper's calls run only while the work does, each under a lock that the
// work's end takes, so that the session's thread finds its state as the keeper left it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class ClientKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  ClientKeeper() = default;
  // Its thread ends with it.
  ~ClientKeeper();
  ClientKeeper(const ClientKeeper&) = delete;
  ClientKeeper& operator=(const ClientKeeper&) = delete;

  // Runs `work` on the calling thread; meanwhile, on the keeper's thread, calls `keep` each
  // time `due` says the client is due, until the work ends or `keep` says nothing more can be
  // sent (false). `due` and `keep` see the session as the calling thread left it.
  void While(const std::function<void()>& work, const std::function<Clock::time_point()>& due,
             const std::function<bool()>& keep);

 private:
  void Keep(std::stop_token stop);

  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  bool m_bWorking = false;
  uint64_t m_nWork = 0;  // works begun
  const std::function<Clock::time_point()>* m_due = nullptr;
  const std::function<bool()>* m_keep = nullptr;
  std::jthread m_thread;  // started at the first work, ended with the keeper
};
