#pragma once
// A value shared read-only by every thread and replaced whole. A taker holds the value as it was
// at one moment for as long as it works with it; a replacement waits only for another thread's
// copy of the pointer, never for a taker's work. (The standard library's atomic shared pointer
// here releases its lock after a load without ordering the load before the next store.) It stands
// in the bottom layer so that the platform's own installed values (the log sink) use it too.
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(std::shared_ptr<T> value) : m_value(std::move(value)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(m_mutex);
      m_value.swap(value);
    }
    // The value replaced goes here, outside the lock, when this was its last holder.
  }

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<T> m_value;
};

}  // namespace platform
