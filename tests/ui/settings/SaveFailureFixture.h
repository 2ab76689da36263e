#pragma once
// The settings window with unsaved edits in two panes, closed when its file cannot be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Services.h"
#include "core/modDatabase.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"

namespace settingstest {

inline std::vector<std::string> Friends() {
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
    w->Friends().Field()->Text("ann@example.com");
    w->Friends().AddButton()->click();
    w->General().TrainingBevelButton()->Action();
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

}  // namespace settingstest
