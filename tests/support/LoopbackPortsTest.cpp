// The tests' own loopback helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "support/LoopbackPorts.h"

namespace {

// Per draw: a port for a program to listen on later is free when drawn, and stands below the
// kernel's range for the ports it picks itself, where no listener on port 0 and no outgoing
// connection of the tests running meanwhile can take it. Each port drawn is held on, so that
// later draws meet ports already taken.
TEST(LoopbackPorts, AFreePortIsFreeAndBelowTheKernelsOwnRange) {
  int low = 0;
  int high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low <= 11000) GTEST_SKIP() << "the kernel's own range begins at " << low << ": no room below it";
  std::vector<platform::TcpListener> held(300);
  std::set<int> drawn;
  for (platform::TcpListener& holder : held) {
    const int port = testnet::FreePort();
    EXPECT_LT(port, low) << "inside the kernel's range " << low << "-" << high;
    EXPECT_GT(port, 0);
    EXPECT_TRUE(drawn.insert(port).second) << port << " drawn while held";
    ASSERT_TRUE(holder.Listen(port)) << port << " was not free";
  }
}

}  // namespace
