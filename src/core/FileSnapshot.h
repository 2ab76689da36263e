#pragma once
// A value read from a data file and shared read-only by every thread until the file
// changes (the kernel's notices for its folder tell, platform::FileWatch). While the file
// stands, taking the value opens nothing, stats nothing and waits on no read (only for
// another thread's copy of the pointer); the first taker after a change reads the file again. A value read while the file changed is read
// again at the next take, so a change applies from the next take after it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/SharedValue.h"
#include "platform/FileChanges.h"

namespace core {

template <typename T>
class FileSnapshot {
 public:
  using Where = std::function<std::optional<std::filesystem::path>()>;
  using Load = std::function<std::shared_ptr<const T>()>;
  // A load handed the value it replaces (null at first), so that it can keep what did not
  // change. It returns null when it gave up (the program quits): nothing is kept, and the next
  // take reads again.
  using Update = std::function<std::shared_ptr<const T>(const std::shared_ptr<const T>& previous)>;

  FileSnapshot(Where where, Load load)
      : m_where(std::move(where)), m_load([load = std::move(load)](const std::shared_ptr<const T>&) { return load(); }) {}
  FileSnapshot(Where where, Update update) : m_where(std::move(where)), m_load(std::move(update)) {}

  std::shared_ptr<const T> Get() {
    const auto file = m_where();
    auto state = m_state.load();
    if (Current(state, file)) return state->value;
    std::lock_guard lock(m_mutex);
    state = m_state.load();
    auto fresh = std::make_shared<State>();
    if (file) {
      fresh->watch = state && state->watch && state->watch->File() == *file
                         ? state->watch
                         : std::make_shared<const platform::FileWatch>(*file);
      fresh->generation = fresh->watch->Generation();  // before the read: a change meanwhile reads again
      if (state && state->watch == fresh->watch && state->generation != 0 && fresh->generation == state->generation)
        return state->value;
    }
    fresh->value = m_load(state ? state->value : nullptr);
    if (!fresh->value) return state ? state->value : nullptr;
    m_state.store(fresh);
    return fresh->value;
  }

  // For a value that may take long to make: the value as last made, without waiting while it is
  // made anew. When the file changed, `start` is handed the make (one at a time) to run on a
  // thread of its own, and the last value serves until it is done. Waits only while no value
  // was made of a file at this place.
  using Start = std::function<void(std::function<void()> make)>;
  std::shared_ptr<const T> Latest(const Start& start) {
    const auto file = m_where();
    auto state = m_state.load();
    if (Current(state, file)) return state->value;
    if (!MadeOf(state, file)) return Get();
    if (!m_making.exchange(true)) {
      start([this] {
        struct Done {
          std::atomic<bool>& making;
          ~Done() { making = false; }
        } done{m_making};
        (void)Get();
      });
    }
    return state->value;
  }

  // Whether a value was made of a file at this place (and not dropped by Invalidate).
  bool Made() const { return MadeOf(m_state.load(), m_where()); }

  // The next take reads the file again (after a write that the caller made itself).
  void Invalidate() {
    std::lock_guard lock(m_mutex);
    m_state.store(nullptr);
  }

 private:
  struct State {
    std::shared_ptr<const platform::FileWatch> watch;
    uint64_t generation = 0;
    std::shared_ptr<const T> value;
  };
  static bool Current(const std::shared_ptr<const State>& state, const std::optional<std::filesystem::path>& file) {
    return state && file && state->watch && state->watch->File() == *file && state->generation != 0 &&
           state->watch->Generation() == state->generation;
  }

  static bool MadeOf(const std::shared_ptr<const State>& state, const std::optional<std::filesystem::path>& file) {
    return state && state->value && file && state->watch && state->watch->File() == *file;
  }

  Where m_where;
  Update m_load;
  std::atomic<bool> m_making{false};  // a make handed to Latest's start runs
  std::mutex m_mutex;  // taken only after a change: one thread reads the file, the others wait for it
  core::SharedValue<const State> m_state;
};

}  // namespace core
