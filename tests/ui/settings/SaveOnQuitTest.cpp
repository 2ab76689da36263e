// A quit from outside (a logout) closes the settings window on a full disk: no error window
// waits for a user who may be gone; the loss is logged and the window goes. A program of its
// own, for once a run has begun to quit it stays quitting.
#include <gtest/gtest.h>

#include "SaveFailureFixture.h"
#include "core/App.h"
#include "support/FileText.h"

namespace {

using settingstest::Friends;
using settingstest::SettingsSaveFailure;

TEST_F(SettingsSaveFailure, AQuitLetsTheWindowGoWithoutAnErrorWindow) {
  App::Debug(true);
  PreferencesWindow* w = OpenWithANewFriend();
  App::RequestQuit();
  EXPECT_TRUE(CloseOnAFullDisk(w));
  uitest::Settle();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_TRUE(Friends().empty());
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find("The changes that could not be saved are lost."), std::string::npos);
  App::Debug(false);
}

}  // namespace
