#pragma once
// The data file held by a thread of the test, as the program's workers hold it: its named lock
// (a training waits for it), a write transaction (readers of the file wait for it, up to their
// busy time), or a read transaction (a writer waits for it before it writes, as long). Each is held from the constructor until Release(), or until a deadline
// that only ends a hung test.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Database.h"
#include "platform/NamedLock.h"

namespace settingstest {

// Something held by a thread of the test.
class HeldByThread {
 public:
  // Told by `hold`, which runs on the thread, whether it took the thing; returns once the thing
  // is to be let go, which `hold` then does.
  using Keep = std::function<void(bool)>;
  explicit HeldByThread(std::function<void(const Keep&)> hold)
      : m_thread([this, hold = std::move(hold)] {
          hold([this](bool held) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = held;
            m_began = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_released; });
            m_held = false;
          });
        }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_began; });
  }
  ~HeldByThread() { Release(); }
  // False once it was let go, also by the deadline.
  bool Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held && !m_released;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_began = false;
  bool m_held = false;
  bool m_released = false;
  std::thread m_thread;  // last: it starts once the rest is made
};

// The named lock.
class HeldLock : public HeldByThread {
 public:
  explicit HeldLock(const std::string& name)
      : HeldByThread([name](const Keep& keep) {
          platform::NamedLockGuard guard(name);
          keep(true);
        }) {}
};

// A write transaction on the file.
class HeldWrite : public HeldByThread {
 public:
  explicit HeldWrite(const std::filesystem::path& file)
      : HeldByThread([file](const Keep& keep) {
          platform::Database db(file);
          keep(db.Connect() && db.Execute("BEGIN EXCLUSIVE"));
          db.Execute("ROLLBACK");
        }) {}
};

// A read transaction on the file: a writer (a compress) waits for it before it can write the file.
class HeldRead : public HeldByThread {
 public:
  explicit HeldRead(const std::filesystem::path& file)
      : HeldByThread([file](const Keep& keep) {
          platform::Database db(file);
          keep(db.Connect() && db.Execute("BEGIN") && db.Query("SELECT count(*) FROM sqlite_master") != nullptr);
          db.Execute("ROLLBACK");
        }) {}
};

}  // namespace settingstest
