/*
 * Gets the preferences window through its static accessor and checks its control total and title.
 */
#include <gtest/gtest.h>

#include "../support/TestEnv.h"
#include "ui/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

class PreferencesLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  // Runs before runner and then env are destroyed, so both still exist while windows close.
  void TearDown() override { uitest::CloseAllWindows(); }
  TestEnv env;
  uitest::ScriptedRunnerScope runner;
};

TEST_F(PreferencesLayoutTest, BuildsEveryControl) {
  PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
  // Fatal on null, so the dereferences below are never reached.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ControlCount(), 183);
  EXPECT_EQ(w->windowTitle().toStdString(), "General Preferences");
}

}  // namespace
