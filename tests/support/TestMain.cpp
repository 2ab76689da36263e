// The main of every test program that links the application object: GoogleTest's, and once the
// last test has run, the end of the run's work as the program has it, before the Qt application
// and the static objects go. A work still running then fails the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/App.h"
#include "support/Patience.h"

namespace {

class EndOfTheWork : public ::testing::Environment {
 public:
  void SetUp() override { ++m_nRuns; }
  // After the last repetition alone: the end holds for the rest of the process.
  void TearDown() override {
    const int repeat = GTEST_FLAG_GET(repeat);
    if (repeat < 0 || m_nRuns < repeat) return;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    const std::vector<std::string> left = App::EndWork(deadline, deadline);
    if (left.empty()) return;
    std::string names;
    for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "Work still running at the end of the test program: %s\n", names.c_str());
    std::fflush(stderr);
    std::_Exit(1);  // the work left behind may still use what exit would destroy
  }

 private:
  int m_nRuns = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Registered after the environments of the test files: torn down before them, while the Qt
  // application they made still stands for the work that ends.
  ::testing::AddGlobalTestEnvironment(new EndOfTheWork);
  return RUN_ALL_TESTS();
}
