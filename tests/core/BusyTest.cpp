#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/modBusy.h"

namespace {

// A raise lowers the counter once, whichever way it goes: an exception, moved on, moved over another, released
// early, handed to a thread. The counter never goes below 0, so each case runs while another
// session holds a raise of its own: a second lower would take that one's away.
TEST(BusyTest, EachRaiseLowersOnceWhicheverWayItGoes) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"an exception",
       [] {
         try {
           modBusy::Busy busy;
           throw std::runtime_error("session ends");
         } catch (const std::runtime_error&) {
         }
       }},
      {"moved on", [] { modBusy::Busy first; modBusy::Busy second(std::move(first)); }},
      {"moved over another",
       [] {
         modBusy::Busy first;
         modBusy::Busy second;
         second = std::move(first);
       }},
      {"moved onto itself",
       [] {
         modBusy::Busy busy;
         modBusy::Busy& same = busy;
         busy = std::move(same);
       }},
      {"released, then dropped",
       [] {
         modBusy::Busy busy;
         busy.Release();
         busy.Release();
       }},
      {"released, then moved",
       [] {
         modBusy::Busy first;
         first.Release();
         modBusy::Busy second(std::move(first));
       }},
      {"moved, then both released",
       [] {
         modBusy::Busy first;
         modBusy::Busy second(std::move(first));
         first.Release();
         second.Release();
       }},
      {"handed to a thread",
       [] {
         modBusy::Busy busy;
         std::thread([held = std::move(busy)]() mutable { held.Release(); }).join();
       }},
  };
  const modBusy::Busy anotherSession;
  const int32_t held = modBusy::TimerCount();
  ASSERT_GE(held, 1);
  for (const auto& [name, run] : cases) {
    run();
    EXPECT_EQ(modBusy::TimerCount(), held) << name;
  }
}

// While it lives, a raise counts once, wherever it was moved.
TEST(BusyTest, ARaiseCountsOnceWhileItLives) {
  const int32_t before = modBusy::TimerCount();
  std::optional<modBusy::Busy> moved;
  {
    modBusy::Busy busy;
    moved.emplace(std::move(busy));
    EXPECT_EQ(modBusy::TimerCount(), before + 1);
  }
  EXPECT_EQ(modBusy::TimerCount(), before + 1);
  moved.reset();
  EXPECT_EQ(modBusy::TimerCount(), before);
}

}  // namespace
