// A value replaced by one thread while others take it: every taker gets a whole value, as it
// was at one moment, and keeps it while the next replaces it (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/SharedValue.h"

namespace {

struct Pair {
  int first;
  int second;
};

TEST(SharedValue, TakersGetWholeValuesWhileOneReplacesThem) {
  platform::SharedValue<const Pair> value{std::make_shared<const Pair>(Pair{0, 0})};
  constexpr int kReplacements = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      while (!done) {
        const std::shared_ptr<const Pair> taken = value.load();
        if (taken->first != taken->second) ++torn;
      }
    });
  }
  for (int i = 1; i <= kReplacements; ++i) value.store(std::make_shared<const Pair>(Pair{i, i}));
  done = true;
  for (auto& t : takers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(value.load()->first, kReplacements);
}

}  // namespace
