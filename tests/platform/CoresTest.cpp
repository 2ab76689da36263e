#include "platform/Cores.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every job runs once, whatever the cores; a stop starts no job after it and says so; a job's
// exception reaches the caller once the threads have ended.
TEST(Cores, JobsRunOnceStopAndThrowToTheCaller) {
  for (size_t count : {0, 1, 7, 1000}) {
    std::vector<std::atomic<int>> runs(count);
    EXPECT_TRUE(platform::OnCoresButOne(count, nullptr, [&](size_t i) { ++runs[i]; }));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << i << " of " << count;
  }

  std::atomic<size_t> ran{0};
  std::atomic<bool> stop{false};
  EXPECT_FALSE(platform::OnCoresButOne(1000, [&] { return stop.load(); }, [&](size_t) {
    if (++ran == 10) stop = true;
  }));
  // The jobs already started when the stop came end; none starts behind them.
  EXPECT_LT(ran.load(), 10 + std::thread::hardware_concurrency());

  EXPECT_THROW(platform::OnCoresButOne(1000, nullptr,
                                       [](size_t i) {
                                         if (i == 3) throw std::runtime_error("no room");
                                       }),
               std::runtime_error);
}

int ThisThreadsNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// Work below the ratings runs every job below the ratings' priority, never on the caller's
// thread, whose priority stays: per job, its thread's nice value.
TEST(Cores, WorkBelowTheRatingsRunsBelowTheirPriority) {
  const int callers = ThisThreadsNice();
  const auto caller = std::this_thread::get_id();
  std::mutex lock;
  std::set<int> nices;
  bool onTheCaller = false;
  EXPECT_TRUE(platform::OnCoresButOne(
      100, nullptr,
      [&](size_t) {
        std::lock_guard hold(lock);
        nices.insert(ThisThreadsNice());
        onTheCaller = onTheCaller || std::this_thread::get_id() == caller;
      },
      platform::Priority::kBelowTheRatings));
  EXPECT_EQ(nices, std::set<int>{platform::kBelowTheRatingsNice});
  EXPECT_GT(platform::kBelowTheRatingsNice, callers);
  EXPECT_FALSE(onTheCaller);
  EXPECT_EQ(ThisThreadsNice(), callers);
}

}  // namespace
