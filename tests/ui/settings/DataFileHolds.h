#pragma once
// The data file held by a thread of the test, as the program's workers hold it: its named lock
// (a training waits for it), or a write transaction (readers of the file wait for it, up to
// their busy time). Each is held from the constructor until Release(), or until a deadline
// that only ends a hung test.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Database.h"
#include "platform/NamedLock.h"

namespace settingstest {

// The named lock.
class HeldLock {
 public:
  explicit HeldLock(const std::string& name)
      : m_thread([this, name] {
          platform::NamedLockGuard guard(name);
          std::unique_lock<std::mutex> lock(m_mutex);
          m_held = true;
          m_changed.notify_all();
          m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_released; });
          m_held = false;
        }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_held; });
  }
  ~HeldLock() { Release(); }
  // False once the deadline let it go.
  bool Held() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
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
  bool m_held = false;
  bool m_released = false;
  std::thread m_thread;
};

// A write transaction on the file.
class HeldWrite {
 public:
  explicit HeldWrite(const std::filesystem::path& file)
      : m_thread([this, file] {
          platform::Database db(file);
          std::unique_lock<std::mutex> lock(m_mutex);
          m_held = db.Connect() && db.Execute("BEGIN EXCLUSIVE");
          m_began = true;
          m_changed.notify_all();
          m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_released; });
          db.Execute("ROLLBACK");
        }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_began; });
  }
  ~HeldWrite() { Release(); }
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
  std::thread m_thread;
};

}  // namespace settingstest
