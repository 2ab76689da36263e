// The run's watch of the data folder, in a process of its own: the folder's lock, once taken,
// is held until the process ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"
#include "ui/Wiring.h"

namespace {

class DataFolderWatchTest : public uitest::StatusWindowTest {};

// The data folder moved away and the same one put back, twice: each loss is said, and so is each
// return (a loss said once is not said again while it lasts, so a return left unsaid hides the next).
TEST_F(DataFolderWatchTest, EachLossOfTheDataFolderAndItsReturnAreSaid) {
  ASSERT_EQ(wiring::TakeOneCopyLock(), "");  // as the program's start takes it
  StartUp();
  const auto said = [this](const std::string& what) {
    size_t n = 0;
    for (const auto& asked : runner->asked) n += asked.kind == "told" && asked.text.find(what) != std::string::npos;
    return n;
  };
  const std::filesystem::path folder = env.BriskoFolder(), away = folder.string() + ".away";
  for (size_t time = 1; time <= 2; ++time) {
    std::filesystem::rename(folder, away);
    ASSERT_TRUE(uitest::WaitFor([&] { return said("is gone (moved away or deleted)") == time; }))
        << "loss " << time << " was not said";
    std::filesystem::rename(away, folder);
    ASSERT_TRUE(uitest::WaitFor([&] { return said("is back in its place. Nothing was written") == time; }))
        << "return " << time << " was not said";
  }
  EXPECT_EQ(said("was replaced"), 0u);
}

}  // namespace
