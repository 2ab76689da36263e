/*
 * Checks the small helpers for addresses, numbers and ports, then those that depend on stored
 * data, the network or running threads. The pure ones run through tables of cases; the others make
 * a TestEnv first and write settings or rows into its files before they ask. Friends written by
 * plain SQL count only after App::LoadFriends, while forward addresses and the HTTP port go
 * through rows::SaveSettings. The last test holds two pieces of work at a gate to see when
 * App::WaitForWork returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "support/Rows.h"
#include "support/TestEnv.h"
#include "support/Patience.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modUIDL.h"
#include "platform/Net.h"

namespace {

TEST(HelpersTest, IsIPAddress) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"10.0.0.1", true},        {"[10.0.0.1]", true},         {"(10.0.0.1)", true},
      {"  10.0.0.1  ", true},    {"999.999.999.999", true},    {"10.0.0.1.5", false},
      {"10.0.0", false},         {"a10.0.0.1", false},         {"1234.1.1.1", false},
      {"[ 10.0.0.1 ]", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(modHelpers::IsIPAddress(c.text), c.expected) << c.text;
}

TEST(HelpersTest, ConversionsAreStrict) {
  EXPECT_TRUE(modHelpers::TranslateIntegerToBinary(1));
  // Only 1 is true, so 2 and -1 are off, unlike a C++ conversion to bool.
  for (int v : {0, 2, -1}) EXPECT_FALSE(modHelpers::TranslateIntegerToBinary(v)) << v;
  EXPECT_EQ(modHelpers::TranslateBinaryToInteger(true), 1);
  EXPECT_EQ(modHelpers::TranslateBinaryToInteger(false), 0);
  EXPECT_EQ(modHelpers::TranslateBinaryToString(true), "1");
  EXPECT_EQ(modHelpers::TranslateBinaryToString(false), "0");

  // A whole number and a port: the text whole, or nothing.
  const struct {
    const char* text;
    // Eighteen digits are the most taken: 1000000000000000000 has nineteen and gives nothing,
    // although an int64_t could hold it.
    std::optional<int64_t> number;
    // 0 stands for no port. A port takes no sign, so "+3" is the number 3 but no port, while the
    // leading zero of "05" does no harm.
    int32_t port;
  } texts[] = {
      {"0", 0, 0},
      {"05", 5, 5},
      {"1", 1, 1},
      {"65535", 65535, 65535},
      {"65536", 65536, 0},
      {"-1", -1, 0},
      {"+3", 3, 0},
      {"999999999999999999", 999999999999999999, 0},
      {"1000000000000000000", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"-", std::nullopt, 0},
      {"1.5", std::nullopt, 0},
      {" 1", std::nullopt, 0},
      {"12a", std::nullopt, 0},
      {"1 OR 1=1", std::nullopt, 0},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(modHelpers::WholeNumber(t.text), t.number) << t.text;
    EXPECT_EQ(modHelpers::PortOf(t.text), t.port) << t.text;
  }
}

TEST(HelpersTest, IsCopyInStringArrayIgnoresCaseButNotParts) {
  std::vector<std::string> array{"alice@example.com", "Bob@Example.com"};
  EXPECT_TRUE(modHelpers::IsCopyInStringArray_Brisko(array, "bob@example.COM"));
  // The text is the tail of both entries and still no match, since entries are compared whole.
  EXPECT_FALSE(modHelpers::IsCopyInStringArray_Brisko(array, "example.com"));
  EXPECT_FALSE(modHelpers::IsCopyInStringArray_Brisko({}, "bob@example.com"));
}

TEST(HelpersTest, IsForwardAddress) {
  TestEnv env;
  // No forward address set: every text counts, the empty one too.
  EXPECT_TRUE(modHelpers::IsForwardAddress("anyone@example.com"));
  EXPECT_TRUE(modHelpers::IsForwardAddress(""));

  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetForwards({{"", "fwd@example.com"}}); }));
  // The stored address is looked for inside the text, so a display name and angle brackets need no
  // parsing.
  EXPECT_TRUE(modHelpers::IsForwardAddress("Someone <FWD@Example.COM>"));
  EXPECT_TRUE(modHelpers::IsForwardAddress("xfwd@example.com.au"));  // a substring counts
  EXPECT_FALSE(modHelpers::IsForwardAddress("other@example.com"));
}

class NetworkTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so TearDown removes it again for the tests that
  // follow.
  void SetUp() override { setenv("BRISKO_NETWORK_TEST_HOST", "127.0.0.1", 1); }
  void TearDown() override { unsetenv("BRISKO_NETWORK_TEST_HOST"); }
  static void SetHTTPPort(int port) {
    ASSERT_TRUE(rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, port); }));
  }
  TestEnv env;
};

TEST_F(NetworkTest, ConnectsToTheTestHostOnTheHTTPPort) {
  platform::TcpListener server;
  // Port 0 lets the system pick a free port. Nothing accepts here: the system completes the
  // connection from the backlog.
  ASSERT_TRUE(server.Listen(0));
  SetHTTPPort(server.Port());
  EXPECT_TRUE(modHelpers::IsNetworkAvailable());
}

TEST_F(NetworkTest, RefusedConnectionFailsAtOnce) {
  platform::TcpListener probe;
  ASSERT_TRUE(probe.Listen(0));
  const int closedPort = probe.Port();
  // Giving the port up leaves a number on which nobody listens, so a connection to it is refused.
  probe.StopListening();
  SetHTTPPort(closedPort);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(modHelpers::IsNetworkAvailable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // short of the test's own 5 s
}

TEST(UIDLTest, GeneratedKeysAreUniqueWithinTheRun) {
  std::set<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.insert(modUIDL::GenerateUIDL());
  EXPECT_EQ(keys.size(), 1000u);
}

TEST(AppTest, FriendsIgnoreCaseKeepTheFirstRowAndTrimNothing) {
  TestEnv env;
  App::LoadFriends();
  EXPECT_FALSE(App::IsFriend("a@example.com"));  // empty table

  auto db = modDatabase::OpenPreferencesDatabase();
  db->Execute("INSERT INTO Friends (friendnumber, emailaddress) VALUES (3, 'Friend@Example.com')");
  db->Execute("INSERT INTO Friends (friendnumber, emailaddress) VALUES (7, 'friend@example.COM')");
  EXPECT_FALSE(App::IsFriend("friend@example.com"));  // counts only after the next load
  App::LoadFriends();
  EXPECT_TRUE(App::IsFriend("FRIEND@example.com"));
  EXPECT_FALSE(App::IsFriend(" friend@example.com"));

  db->Execute("DELETE FROM Friends");
  // A load replaces the earlier friends and does not add to them: the deleted address is gone
  // afterwards.
  App::LoadFriends();
  EXPECT_FALSE(App::IsFriend("friend@example.com"));
}

// Work started on its own thread is waited for until the last piece ends, also one that
// throws; a wait with nothing running returns at once. (Quit is not asked here: it holds for
// the rest of the process.)
TEST(AppTest, TheEndOfTheRunWaitsForStartedWork) {
  TestEnv env;
  using Clock = std::chrono::steady_clock;
  EXPECT_TRUE(App::WaitForWork(Clock::now()));

  // One gate for both pieces of work: neither can end before release is set, so the short wait
  // below must fail.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> told{0};
  App::StartWork([released, &told](std::stop_token stop) {
    if (!stop.stop_requested()) ++told;
    released.wait();
  });
  App::StartWork([released](std::stop_token) {
    released.wait();
    // Thrown only after the gate opens. The wait then succeeds only if a piece that throws is
    // counted as ended too.
    throw std::runtime_error("a failed turn");
  });
  EXPECT_FALSE(App::WaitForWork(Clock::now() + std::chrono::milliseconds(100)));
  release.set_value();
  EXPECT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(App::Quitting());
}

}  // namespace
