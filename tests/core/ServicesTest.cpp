// The services the core calls: what is installed runs; an empty one puts the stand-in back.
#include <gtest/gtest.h>

#include <string>

#include "core/App.h"
#include "core/Services.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace {

// The error window's callback holds the local string by reference, so it has to be taken out again
// before the test ends.
TEST(Services, AnInstalledServiceRunsAndAnEmptyOnePutsTheStandInBack) {
  TestEnv env;
  App::Debug(true);
  EXPECT_EQ(services::ReportAll(), "Failed.");
  services::InstallReportAll([] { return std::string("Ok."); });
  EXPECT_EQ(services::ReportAll(), "Ok.");
  // An empty function is never called: it brings back the behaviour from before the first install,
  // so the answer is "Failed." again.
  services::InstallReportAll(nullptr);
  EXPECT_EQ(services::ReportAll(), "Failed.");

  std::string shown;
  services::InstallErrorWindow(
      [&](const std::string& error, const std::string& hints) { shown = error + "|" + hints; });
  services::ShowErrorWindow("disk full", "free some room");
  EXPECT_EQ(shown, "disk full|free some room");
  services::InstallErrorWindow(nullptr);
  services::ShowErrorWindow("disk full again", "free some room");
  EXPECT_EQ(shown, "disk full|free some room");
  EXPECT_NE(platform::ReadFile(env.LogFile()).value_or("").find("disk full again free some room"), std::string::npos);
}

}  // namespace
