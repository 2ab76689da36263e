#pragma once
// Work spread over the machine's cores but one, which stays with the relays.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

enum class Priority {
  kAsTheCaller,
  // Work that must not take the processor from the ratings: its threads run at nice 10 (a
  // tenth of a rating's share of a busy core), and the caller's thread only waits. Not the
  // lowest: a thread of it that holds what a rating needs too (the allocator's pools) must get
  // its turn soon, and at nice 19 beside busy cores a rating waited seconds for one.
  kBelowTheRatings,
};

inline constexpr int kBelowTheRatingsNice = 10;

// Lowers the calling thread's priority below the ratings'; it cannot be raised again.
inline void BelowTheRatingsForThisThread() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kBelowTheRatingsNice);
}

// Runs job(0) ... job(count - 1), each once, on all cores but one (the caller's thread among
// them at the caller's priority, one thread where the machine has two cores or fewer). `stop`,
// where given, is asked before each job: once it answers true no further job starts, and the
// result is false. What a job throws is thrown here, once every thread has ended.
inline bool OnCoresButOne(size_t count, const std::function<bool()>& stop, const std::function<void(size_t)>& job,
                          Priority priority = Priority::kAsTheCaller) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::exception_ptr failed;
  std::mutex failedLock;
  auto work = [&] {
    try {
      for (size_t n; !stopped && (n = next.fetch_add(1)) < count;) {
        if (stop && stop()) {
          stopped = true;
          return;
        }
        job(n);
      }
    } catch (...) {
      stopped = true;
      std::lock_guard hold(failedLock);
      if (!failed) failed = std::current_exception();
    }
  };
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t threads = std::min<size_t>(cores > 2 ? cores - 1 : 1, count);
  {
    std::vector<std::jthread> helpers;
    if (priority == Priority::kBelowTheRatings) {
      for (size_t t = 0; t < threads; ++t) {
        helpers.emplace_back([&] {
          BelowTheRatingsForThisThread();
          work();
        });
      }
    } else {
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
      work();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return !stopped;
}

}  // namespace platform
