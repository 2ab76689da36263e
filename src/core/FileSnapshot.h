#pragma once
// A value read from a data file and shared read-only by every thread until the file
// changes (the kernel's notices for its folder tell, platform::FileWatch). While the file
// stands, taking the value opens nothing, stats nothing and waits on no read (only for
// another thread's copy of the pointer); the first taker after a change reads the file again. A value read while the file changed is read
// again at the next take, so a change applies from the next take after it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/SharedValue.h"
#include "platform/FileChanges.h"

namespace core {

template <typename T>
class FileSnapshot {
 public:
  using Where = std::function<std::optional<std::filesystem::path>()>;
  using Load = std::function<std::shared_ptr<const T>()>;
  // A load handed the value it replaces (null at first), so that it can keep what did not
  // change. It returns null when it gave up (the program quits) or could not read the file (a
  // folder moved away, a file damaged): nothing is kept, the value last read of a file at this
  // place serves on, and the next take reads again. Before any was read, such a take answers null.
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
    m_makingFile = file;
    fresh->value = m_load(state ? state->value : nullptr);
    if (!fresh->value) return MadeOf(state, file) ? state->value : nullptr;
    m_state.store(fresh);
    {
      std::lock_guard offered(m_offerMutex);
      m_early.reset();  // the value made serves from now on
    }
    m_offered.notify_all();
    return fresh->value;
  }

  // For a value that may take long to make: the value as last made, without waiting while it is
  // made anew. When the file changed, `start` is handed the make (one at a time) to run on a
  // thread of its own, and the last value serves until it is done. While no value was made of a
  // file at this place, the value the make offers early (Offer) serves; until there is one, the
  // caller waits, at most until `until` (null when it passed).
  using Start = std::function<void(std::function<void()> make)>;
  std::shared_ptr<const T> Latest(const Start& start,
                                  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    const auto file = m_where();
    auto state = m_state.load();
    if (Current(state, file)) return state->value;
    if (!file) return Get();
    StartMaking(start);
    if (MadeOf(state, file)) return state->value;
    std::shared_ptr<const T> found;
    std::unique_lock lock(m_offerMutex);
    m_offered.wait_until(lock, until, [&] {
      if (const auto made = m_state.load(); MadeOf(made, file)) {
        found = made->value;
        return true;
      }
      if (m_early && m_early->first == *file) {
        found = m_early->second;
        return true;
      }
      return !m_making.load();  // the make gave up
    });
    return found;
  }

  // Hands the make to `start` when the file changed since the value was made and no make runs.
  void StartMaking(const Start& start) {
    if (Current(m_state.load(), m_where()) || m_making.exchange(true)) return;
    start([this] {
      struct Done {
        FileSnapshot& snapshot;
        ~Done() {
          {
            std::lock_guard offered(snapshot.m_offerMutex);
            snapshot.m_making = false;
          }
          snapshot.m_offered.notify_all();
        }
      } done{*this};
      (void)Get();
    });
  }

  // From within a make: a value that serves until the make is done, where none was made of the
  // file before.
  void Offer(std::shared_ptr<const T> early) {
    if (!m_makingFile || !early) return;
    {
      std::lock_guard offered(m_offerMutex);
      m_early.emplace(*m_makingFile, std::move(early));
    }
    m_offered.notify_all();
  }

  // Whether a value was made of a file at this place (and not dropped by Invalidate).
  bool Made() const { return MadeOf(m_state.load(), m_where()); }

  // The next take makes the value again, handed the one it replaces, which serves meanwhile (a
  // part of it made elsewhere has come).
  void Refresh() {
    std::lock_guard lock(m_mutex);
    const auto state = m_state.load();
    if (!state) return;
    auto stale = std::make_shared<State>(*state);
    stale->generation = 0;
    m_state.store(std::move(stale));
  }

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
  std::atomic<bool> m_making{false};  // a make handed to StartMaking's start runs
  std::mutex m_mutex;  // taken only after a change: one thread reads the file, the others wait for it
  std::optional<std::filesystem::path> m_makingFile;  // of the make under way (m_mutex)
  std::mutex m_offerMutex;
  std::condition_variable m_offered;  // a value offered or made, or a make's end
  std::optional<std::pair<std::filesystem::path, std::shared_ptr<const T>>> m_early;  // offered by the make
  core::SharedValue<const State> m_state;
};

}  // namespace core
