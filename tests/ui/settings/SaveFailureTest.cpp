// Closing the settings window when a save cannot be written (a full disk): the error window
// names the file, the window stays open with the panes' edits, and the next close with room
// stores them; a second close that fails again lets the window go and says what is lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SaveFailureFixture.h"

namespace {

using settingstest::Friends;
using settingstest::SettingsSaveFailure;

TEST_F(SettingsSaveFailure, TheWindowStaysOpenWithItsEditsUntilTheyAreStored) {
  PreferencesWindow* w = OpenWithANewFriend();
  EXPECT_FALSE(CloseOnAFullDisk(w));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Error saving settings.\nThe disk is full: " +
                           (env.BriskoFolder() / "preferences.data").string()),
            std::string::npos)
      << errors[0];
  // Both panes write that file: it is named once.
  EXPECT_EQ(errors[0].find("preferences.data"), errors[0].rfind("preferences.data")) << errors[0];
  EXPECT_EQ(PreferencesWindow::Current(), w);
  EXPECT_TRUE(w->Dirty().friends);
  EXPECT_TRUE(w->Dirty().general);
  EXPECT_EQ(w->FriendsListBox()->RowCount(), 1);
  EXPECT_TRUE(Friends().empty());
  EXPECT_EQ(Training(), "no row");

  EXPECT_TRUE(w->Close());  // room again
  uitest::Settle();
  EXPECT_EQ(Friends(), std::vector<std::string>{"ann@example.com"});
  EXPECT_EQ(Training(), "1");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SettingsSaveFailure, ASecondFailedCloseLetsTheWindowGo) {
  PreferencesWindow* w = OpenWithANewFriend();
  EXPECT_FALSE(CloseOnAFullDisk(w));
  EXPECT_TRUE(CloseOnAFullDisk(w));
  uitest::Settle();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("The changes that could not be saved are lost."), std::string::npos) << errors[1];
  EXPECT_EQ(PreferencesWindow::Current(), nullptr);
  EXPECT_TRUE(Friends().empty());
}

}  // namespace
