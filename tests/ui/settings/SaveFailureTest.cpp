// Closing the settings window when a save cannot be written (a full disk): the error window
// names the file, the window stays open with the panes' edits, and the next close with room
// stores them; a second close that fails again lets the window go and says what is lost.
#include <gtest/gtest.h>

#include <QApplication>
#include <string>
#include <vector>

#include "core/Services.h"
#include "core/modDatabase.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

std::vector<std::string> Friends() {
  std::vector<std::string> values;
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM Friends");
  for (; rs && !rs->AtEnd(); rs->MoveNext()) values.push_back(rs->IdxField(1).StringValue());
  return values;
}

class SettingsSaveFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::LinkImages(env.AppFolder());
    modDatabase::OpenPreferencesDatabase();
    modDatabase::OpenBriskoDatabase();
    services::InstallErrorWindow(
        [this](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    services::InstallErrorWindow([](const std::string&, const std::string&) {});
  }

  // The open settings window with edits in two panes, not yet saved: a friend typed in and
  // added, and training collection switched on.
  PreferencesWindow* OpenWithANewFriend() {
    PreferencesWindow::Show();
    uitest::Settle();
    PreferencesWindow* w = PreferencesWindow::Current();
    w->FriendsEditField()->Text("ann@example.com");
    w->FriendsAddButton()->click();
    w->TrainingBevelButton()->Action();
    return w;
  }
  static std::string Training() {
    auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT training FROM GeneralPreferences");
    return rs && !rs->AtEnd() ? rs->IdxField(1).StringValue() : "no row";
  }
  bool CloseOnAFullDisk(PreferencesWindow* w) {
    FullDisk full;
    return w->Close();
  }

  TestEnv env;
  std::vector<std::string> errors;
};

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
