// The one way to the window thread: a call posted from a worker runs there; Later waits for a
// later turn of the event loop even on that thread, and is dropped with the object it lives by.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/modWindowThread.h"
#include "support/QtTestEnv.h"

namespace {

const auto* const kQtCore = qttest::Install<QCoreApplication>();

TEST(WindowThreadTest, CallsFromAWorkerRunOnTheWindowThreadInTheirOrder) {
  const std::thread::id window = std::this_thread::get_id();
  std::vector<std::string> ran;
  std::vector<bool> there;
  std::thread([&] {
    modWindowThread::Post([&] {
      ran.push_back("post");
      there.push_back(std::this_thread::get_id() == window);
    });
    modWindowThread::Later([&] {
      ran.push_back("later");
      there.push_back(std::this_thread::get_id() == window);
    });
    EXPECT_FALSE(modWindowThread::Here());
  }).join();
  EXPECT_TRUE(ran.empty()) << "ran before the window thread's event loop turned";
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"post", "later"}));
  EXPECT_EQ(there, (std::vector<bool>{true, true}));
}

TEST(WindowThreadTest, LaterOnTheWindowThreadWaitsForTheNextTurnAndGoesWithItsObject) {
  ASSERT_TRUE(modWindowThread::Here());
  std::vector<std::string> ran;
  modWindowThread::Post([&] { ran.push_back("post"); });
  EXPECT_EQ(ran, std::vector<std::string>{"post"}) << "Post runs at once where it is called on the window thread";
  modWindowThread::Later([&] { ran.push_back("later"); });
  auto life = std::make_unique<QObject>();
  modWindowThread::Later(*life, [&] { ran.push_back("while it lives"); });
  auto gone = std::make_unique<QObject>();
  modWindowThread::Later(*gone, [&] { ran.push_back("after it went"); });
  gone.reset();
  EXPECT_EQ(ran, std::vector<std::string>{"post"});
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"post", "later", "while it lives"}));
}

}  // namespace
