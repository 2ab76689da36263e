#pragma once
// The one way work reaches the thread that runs the windows (the application's thread) from
// any other: widgets, QtKeychain's jobs and the error window live there.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

class QObject;

namespace modWindowThread {

// True on the application's thread; false on any other, and where no application runs.
bool Here();
// True where an application runs (so that a posted call will be served by its event loop).
bool Running();

// Runs `call` on the window thread: at once when called there or where no application runs,
// else queued, without waiting for it.
void Post(std::function<void()> call);

// Runs `call` on the window thread in a later turn of its event loop, when called there too (a
// caller that must return first, a long piece of work cut into turns). Dropped where no
// application runs: there is no event loop to run it.
void Later(std::function<void()> call);
// As Later, while `life` (an object of the window thread) stands: dropped if it goes first.
void Later(QObject& life, std::function<void()> call);

// Runs `call` on the window thread and waits for it to end (at once when called there or where
// no application runs). Only for a caller the window thread never waits for.
void RunAndWait(const std::function<void()>& call);

// Runs `call` on the window thread and waits for its answer at most `limit`: `fallback` where no
// application runs or the answer did not come in time.
template <typename R, typename F>
R Ask(F call, R fallback, std::chrono::milliseconds limit) {
  if (!Running()) return fallback;
  if (Here()) return call();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  Post([promise, call] { promise->set_value(call()); });
  if (future.wait_for(limit) != std::future_status::ready) return fallback;
  return future.get();
}

}  // namespace modWindowThread
