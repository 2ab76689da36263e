#pragma once
// How long a test waits for something that must come: a peer's readiness, an answer, a state.
// The machine that runs the tests is shared with other builds, so a wait that an idle machine
// ends in milliseconds may take many seconds there; this deadline is reached only by a test
// that hangs, and whoever reaches it says what never came. A test never waits this long for
// something that should not come.
#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(3);
inline constexpr int kPatienceMs = static_cast<int>(kPatience.count());

// Polls `holds` until it holds, `going` no longer holds (what would make it hold has ended:
// given up at once) or `limit` has passed; whether it held.
template <typename F, typename G>
bool EventuallyWhile(F holds, G going, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (!going()) return holds();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls `holds` until it holds or `limit` has passed; whether it held.
template <typename F>
bool Eventually(F holds, std::chrono::milliseconds limit = kPatience) {
  return EventuallyWhile(holds, [] { return true; }, limit);
}

}  // namespace testsupport
