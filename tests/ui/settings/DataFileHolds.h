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
      : thread_([this, name] {
          platform::NamedLockGuard guard(name);
          std::unique_lock<std::mutex> lock(mutex_);
          held_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
          held_ = false;
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~HeldLock() { Release(); }
  // False once the deadline let it go.
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

// A write transaction on the file.
class HeldWrite {
 public:
  explicit HeldWrite(const std::filesystem::path& file)
      : thread_([this, file] {
          platform::Database db(file);
          std::unique_lock<std::mutex> lock(mutex_);
          held_ = db.Connect() && db.Execute("BEGIN EXCLUSIVE");
          began_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
          db.Execute("ROLLBACK");
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return began_; });
  }
  ~HeldWrite() { Release(); }
  bool Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ && !released_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool began_ = false;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace settingstest
