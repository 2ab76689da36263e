// Closing the settings window when a save cannot be written (a full disk): the error window
// names the file, the window stays open with the panes' edits, and the next close with room
// stores them; a second close that fails again lets the window go and says what is lost. A
// reload of the friends list that cannot save their edits first keeps them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SaveFailureFixture.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "support/FullDisk.h"
#include "ui/settings/PreferencesLoadProbe.h"
#include "support/UiHarness.h"

namespace {

using modFilterLists::List;
namespace general = modGeneralSettings;
using settingstest::Friends;
using settingstest::SettingsSaveFailure;

std::vector<std::string> Stored(List list) {
  std::vector<std::string> texts;
  for (const auto& row : modFilterLists::Load(list).value_or(std::vector<modFilterLists::Row>{})) {
    texts.push_back(row.text);
  }
  return texts;
}

std::vector<std::string> Shown(ui::ListBox* lb) {
  std::vector<std::string> texts;
  for (int row = 0; row < lb->RowCount(); ++row) texts.push_back(lb->Cell(row, 1));
  return texts;
}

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
  EXPECT_TRUE(w->Friends().Changed());
  EXPECT_TRUE(w->General().Changed());
  EXPECT_EQ(w->Friends().List()->RowCount(), 1);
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

// Each list pane with a row updated, one deleted and one added, closed on a full disk: every
// list keeps its edits, the delete included, and the next close with room stores them.
TEST_F(SettingsSaveFailure, EveryListKeepsItsEditsUntilTheyAreStored) {
  const std::vector<std::string> stored = {"keep", "edit", "drop"}, edited = {"keep", "edited", "added"};
  const List lists[] = {List::Friends, List::Whitelist, List::Blacklist, List::Ignorelist};
  for (List list : lists) {
    std::vector<modFilterLists::Row> rows;
    for (const std::string& text : stored) rows.push_back({modFilterLists::kNewKey, text});
    ASSERT_TRUE(modFilterLists::Save(list, {}, rows));
  }
  PreferencesWindow::Show();
  uitest::Settle();
  PreferencesWindow* w = PreferencesWindow::Current();
  struct Pane {
    ui::ListBox* lb;
    ui::EditField* field;
    ui::BevelButton *add, *update, *remove;
  };
  const Pane panes[] = {
      {w->Friends().List(), w->Friends().Field(), w->Friends().AddButton(), w->Friends().UpdateButton(),
       w->Friends().DeleteButton()},
      {w->Whitelist().List(), w->Whitelist().Field(), w->Whitelist().AddButton(), w->Whitelist().UpdateButton(),
       w->Whitelist().DeleteButton()},
      {w->Blacklist().List(), w->Blacklist().Field(), w->Blacklist().AddButton(), w->Blacklist().UpdateButton(),
       w->Blacklist().DeleteButton()},
      {w->Ignorelist().List(), w->Ignorelist().Field(), w->Ignorelist().AddButton(), w->Ignorelist().UpdateButton(),
       w->Ignorelist().DeleteButton()},
  };
  for (const Pane& p : panes) {
    p.lb->ListIndex(1);
    p.field->Text("edited");
    p.update->click();
    p.lb->ListIndex(2);
    p.remove->click();
    p.field->Text("added");
    p.add->click();
  }

  EXPECT_FALSE(CloseOnAFullDisk(w));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("The disk is full: " + (env.BriskoFolder() / "preferences.data").string()),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(PreferencesWindow::Current(), w);
  for (size_t i = 0; i < std::size(panes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Shown(panes[i].lb), edited);
    EXPECT_EQ(Stored(lists[i]), stored);
  }

  EXPECT_TRUE(w->Close());  // room again
  uitest::Settle();
  for (size_t i = 0; i < std::size(panes); ++i) EXPECT_EQ(Stored(lists[i]), edited) << i;
  EXPECT_EQ(errors.size(), 1u);
}

// A long list is saved on the close's worker. When it cannot be stored (its file cannot be
// written, its save throws) and no other pane had anything to save, the window still stays
// open with every row and says why, naming the file; the next close that can store it does.
// Scope: per way a save on the worker fails.
TEST_F(SettingsSaveFailure, ALongListSavedAsideThatCannotBeStoredKeepsTheWindow) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> fail;  // in effect while the result lives
    std::string said;
  };
  const std::string file = (env.BriskoFolder() / "preferences.data").string();
  const Case cases[] = {
      {"a full disk", [] { return std::make_shared<FullDisk>(); }, "The disk is full: " + file},
      {"a throw",
       [] {
         prefs_testing::SetCloseProbe([](const std::string& step) {
           if (step == "SaveListAside") throw std::runtime_error("no memory for the rows");
         });
         return std::shared_ptr<void>(nullptr, [](void*) { prefs_testing::SetCloseProbe(nullptr); });
       },
       file + " could not be written (no memory for the rows)."},
  };
  general::Values row;  // a profile with the general settings' row: the General pane saves nothing
  row.SetOn(general::kTraining, false);
  ASSERT_TRUE(general::Save(row));
  std::vector<modFilterLists::Row> rows;
  for (int i = 0; i < 6000; ++i) rows.push_back({modFilterLists::kNewKey, "n" + std::to_string(i)});
  ASSERT_TRUE(modFilterLists::Save(List::Blacklist, {}, rows));
  size_t stored = rows.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    PreferencesWindow::Show();
    ui::Guarded<PreferencesWindow> w(PreferencesWindow::Current());
    ASSERT_TRUE(uitest::WaitFor([&] { return w->Blacklist().List()->RowCount() == static_cast<int>(stored); }))
        << "the list never came";
    w->Blacklist().Field()->Text(std::string("added after ") + c.name);
    w->Blacklist().AddButton()->click();
    {
      const auto failing = c.fail();
      EXPECT_FALSE(w->Close());
      ASSERT_TRUE(uitest::WaitFor([&] { return w.isNull() || w->isEnabled(); })) << "the save never ended";
    }
    ASSERT_FALSE(w.isNull()) << "the window went without its list";
    // The save's own error; the lists' make apart, which cannot keep its pieces on this disk
    // either, says so in an error window of its own.
    auto saveErrors = [&] {
      std::vector<std::string> said;
      for (const std::string& e : errors)
        if (e.rfind("Error saving settings.", 0) == 0) said.push_back(e);
      return said;
    };
    ASSERT_EQ(saveErrors().size(), 1u);
    EXPECT_NE(saveErrors()[0].find("Error saving settings.\n" + c.said), std::string::npos) << saveErrors()[0];
    EXPECT_NE(saveErrors()[0].find("Your changes are still in the settings window."), std::string::npos)
        << saveErrors()[0];
    EXPECT_EQ(w->Blacklist().List()->RowCount(), static_cast<int>(stored + 1));
    EXPECT_TRUE(w->Blacklist().Changed());
    EXPECT_EQ(Stored(List::Blacklist).size(), stored);

    EXPECT_FALSE(w->Close());  // it can be stored again, saved aside once more
    ASSERT_TRUE(uitest::WaitFor([&] { return w.isNull(); })) << "the window never went";
    EXPECT_EQ(Stored(List::Blacklist).size(), ++stored);
    EXPECT_EQ(saveErrors().size(), 1u);
  }
}

// Train Good reloads the friends list, saving the user's edits to it first. When they cannot
// be saved the list keeps them and the user is told, and the close stores them.
TEST_F(SettingsSaveFailure, AFriendsReloadThatCannotSaveKeepsTheEdits) {
  modDatabase::SaveTrainingMessage(
      "From: Trainer <trained@example.org>\r\nTo: me@example.org\r\nSubject: lunch\r\n"
      "Message-ID: <lunch-1@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
      "Shall we meet for lunch on Friday at noon?\r\n",
      modDatabase::TrainingStatus::kCollected);
  PreferencesWindow::Show();
  PreferencesWindow* w = PreferencesWindow::Current();
  // The training messages are read on a worker.
  ASSERT_TRUE(uitest::WaitFor([&] { return w->Corvian().TrainingListBox()->RowCount() == 1; }));
  w->Friends().Field()->Text("ann@example.com");
  w->Friends().AddButton()->click();
  {
    FullDisk full;
    w->Corvian().TrainingListBox()->ListIndex(0);
    w->Corvian().TrainGoodBevelButton()->click();
    ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().CorvianWorking(); }));
  }
  EXPECT_EQ(Shown(w->Friends().List()), std::vector<std::string>{"ann@example.com"});
  EXPECT_TRUE(w->Friends().Changed());
  const std::string told = "Error saving the friends list.\nThe disk is full: " +
                           (env.BriskoFolder() / "preferences.data").string();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [&](const std::string& e) { return e.find(told) != std::string::npos; }))
      << testing::PrintToString(errors);

  EXPECT_TRUE(w->Close());
  uitest::Settle();
  EXPECT_EQ(Friends(), std::vector<std::string>{"ann@example.com"});
}

}  // namespace
