// The General pane in the open settings window, offscreen: the switches, the forward addresses,
// the fields and the upkeep buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/App.h"
#include "core/Services.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "core/modSecretStore.h"
#include "support/ReadOnlyFolder.h"
#include "support/TestEnv.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Pictures.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using uitest::Column;
namespace general = modGeneralSettings;

std::string One(const std::string& sql, bool brisko = false) {
  auto db = brisko ? modDatabase::OpenBriskoDatabase() : modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query(sql);
  return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).StringValue() : "<none>";
}

// TearDown runs before the members are destroyed, so the windows close while the test folder, the
// scripted answers and the secret store still exist.
class GeneralPaneTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::LinkImages(env.AppFolder()); }
  void TearDown() override { uitest::CloseAllWindows(); }
  PreferencesWindow* Open() {
    PreferencesWindow* w = PreferencesWindow::PreferencesWindowInstance();
    // The lists of the other panes come from workers.
    EXPECT_TRUE(uitest::WaitFor([w] {
      return w->Report().ReportingListBox()->isEnabled() && !w->Corvian().WordListsAwaited();
    }));
    // A wait that timed out is recorded as a failure, but the window is still returned and the
    // test goes on.
    return w;
  }
  // Closing is what saves the panes, and settling comes before any look at the tables. The tests
  // take a new pointer from Open() afterwards instead of using the old one.
  void Close(PreferencesWindow* w) {
    w->Close();
    uitest::Settle();
  }
  // Reads the file anew on each call, so a test sees the lines written since the last one; a log
  // that cannot be opened reads as empty.
  std::string Log() const {
    std::ifstream in(env.LogFile(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TestEnv env;
  uitest::ScriptedRunnerScope runner;
  // The close saves the Report pane too, whose SMTP password goes to the secret store.
  uitest::MemorySecrets secrets;
};

TEST_F(GeneralPaneTest, AFreshProfileGetsTheGeneralDefaults) {
  PreferencesWindow* w = Open();
  for (const prefs_layout::GeneralSwitch& s : prefs_layout::GeneralSwitches()) {
    SCOPED_TRACE(s.control);
    auto* b = w->FindAs<ui::BevelButton>(s.control);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Caption(), std::string(s.caption) + " Off");
    EXPECT_EQ(b->Icon(), ui::LoadPicture("ballred_nomask_graybkgnd.png"));
    EXPECT_FALSE(GeneralPane::SwitchIsOn(b));
    // Without a stored row only the debug switch shows its own off text, the others a plain "Off".
    // Once flipped, or loaded from a stored row, each shows its own text.
    EXPECT_EQ(b->toolTip().toStdString(), s.setting == general::kDebug ? s.offTag : "Off");
  }
  EXPECT_EQ(w->General().ForwardPort()->Text(), "25");
  EXPECT_EQ(w->General().HTTPPortEditField()->Text(), "80");
  EXPECT_EQ(w->General().MessageSizeThresholdEditField()->Text(), "1000000");
  EXPECT_FALSE(w->General().AddForwardButton()->isEnabled());
  uitest::Shot(*w, "general-0");
  Close(w);
  EXPECT_EQ(One("SELECT COUNT(*) FROM GeneralPreferences"), "1");
  // One sum checks all eleven switches: a single 1 makes it differ from "0", and a NULL in any
  // column makes the whole sum NULL.
  EXPECT_EQ(One("SELECT debug + training + abusecollecting + promptbeforeexit + forwardemail + "
                "movetrainedasbadtoreporting + emailwithimagesmustbefriend + addtrainedasgoodtofriends + "
                "obfuscatedwordsarespam + enforcecountryfilterforurls + markthebatasspam FROM GeneralPreferences"),
            "0");
  // "25/" is port 25, the slash and an empty address; a NULL address would turn the whole text
  // into NULL.
  EXPECT_EQ(One("SELECT serverport || '/' || emailaddress FROM GeneralPreferences"), "25/");
  EXPECT_EQ(One("SELECT port FROM HTTPport"), "80");
  EXPECT_EQ(One("SELECT messagesizethreshold FROM RatingThresholds"), "1000000");

  // The row stands now: the next window opens and closes without writing.
  w = Open();
  EXPECT_FALSE(w->General().Changed());
}

TEST_F(GeneralPaneTest, SwitchesFlipWithTheirTextsAndAreStored) {
  PreferencesWindow* w = Open();
  for (const prefs_layout::GeneralSwitch& s : prefs_layout::GeneralSwitches()) {
    SCOPED_TRACE(s.control);
    auto* b = w->FindAs<ui::BevelButton>(s.control);
    ASSERT_NE(b, nullptr);
    b->Action();
    EXPECT_EQ(b->Caption(), std::string(s.caption) + " On");
    EXPECT_EQ(b->toolTip().toStdString(), s.onTag);
    EXPECT_EQ(b->Icon(), ui::LoadPicture("ballgreen_nomask_graybkgnd.png"));
    EXPECT_TRUE(GeneralPane::SwitchIsOn(b));
  }
  // The debug switch acts on the running program at once, before the window closes and saves.
  EXPECT_TRUE(App::Debug());
  w->General().ForwardsListBox()->AddRow(Strings{"-1", "one@x.test"});
  w->General().ForwardsListBox()->AddRow(Strings{"-1", "two@x.test"});
  uitest::Shot(*w, "general-1");
  // The debug log takes a relay thread's line at once.
  std::thread([] { modLog::Log("relay thread line"); }).join();
  EXPECT_NE(Log().find("relay thread line\n"), std::string::npos);

  auto* add = w->General().AddTrainedAsGoodToFriends();
  // The loop above turned every switch on, so this second press turns this one off again, as the
  // one on the debug switch does below.
  add->Action();
  EXPECT_EQ(add->toolTip().toStdString(), "Off, messages trained as good will not be added to friends list.");
  EXPECT_EQ(add->Caption(), "Add Trained As Good To Friends Off");
  w->General().DebugBevelButton()->Action();
  EXPECT_FALSE(App::Debug());
  std::thread([] { modLog::Log("after off"); }).join();
  EXPECT_EQ(Log().find("after off"), std::string::npos);
  Close(w);
  // The digits follow the column order: debug 0 and addtrainedasgoodtofriends 0 were flipped back,
  // while training, markthebatasspam and emailwithimagesmustbefriend stay 1.
  EXPECT_EQ(One("SELECT debug || training || addtrainedasgoodtofriends || markthebatasspam || "
                "emailwithimagesmustbefriend FROM GeneralPreferences"),
            "01011");

  w = Open();
  EXPECT_TRUE(GeneralPane::SwitchIsOn(w->General().TrainingBevelButton()));
  EXPECT_FALSE(GeneralPane::SwitchIsOn(w->General().AddTrainedAsGoodToFriends()));
  EXPECT_EQ(w->General().EmailContainingImagesMustBeFriendBevelButton()->toolTip().toStdString(),
            "On, email containing images must be from a friend.");
  // Every switch shows its setting as stored, the debug switch the run's own.
  for (const prefs_layout::GeneralSwitch& s : prefs_layout::GeneralSwitches()) {
    SCOPED_TRACE(s.control);
    const bool on = s.setting == general::kDebug ? App::Debug() : general::Current()->On(s.setting);
    EXPECT_EQ(GeneralPane::SwitchIsOn(w->FindAs<ui::BevelButton>(s.control)), on);
    EXPECT_EQ(w->FindAs<ui::BevelButton>(s.control)->toolTip().toStdString(), on ? s.onTag : s.offTag);
  }
}

TEST_F(GeneralPaneTest, ForwardAddressesAndFieldsAreSavedWithThePane) {
  PreferencesWindow* w = Open();
  Close(w);  // the General row stands
  w = Open();
  ui::ListBox* lb = w->General().ForwardsListBox();
  ui::EditField* field = w->General().ForwardToEditField();
  field->Text("one@x.test");
  // The handler is called directly, and its work shows in the Add button, which is enabled after
  // it.
  EXPECT_FALSE(w->General().ForwardToEditField_KeyDown("a"));  // the key goes on to the field
  EXPECT_TRUE(w->General().AddForwardButton()->isEnabled());
  w->General().AddForwardButton()->Action();
  EXPECT_FALSE(w->General().AddForwardButton()->isEnabled());
  // Differs from the first row only in letter case, so it counts as a copy: one beep, no new row,
  // and the text stays in the field.
  field->Text("ONE@x.test");
  w->General().AddForwardButton()->Action();
  EXPECT_EQ(runner->Count("beep"), 1);
  EXPECT_EQ(field->Text(), "ONE@x.test");
  // The blanks around an address are kept, both in the list and in the Forwards table.
  field->Text(" two@x.test ");
  w->General().AddForwardButton()->Action();
  field->Text("three@x.test");
  w->General().AddForwardButton()->Action();
  EXPECT_EQ(Column(lb, 1), (Strings{"one@x.test", " two@x.test ", "three@x.test"}));
  // Row 2 is the third address, which was never saved, so it must be missing from Forwards after
  // the close.
  lb->ListIndex(2);
  EXPECT_TRUE(w->General().DeleteForwardButton()->isEnabled());
  w->General().DeleteForwardButton()->Action();
  // This address belongs to the General row, not to the list of forwards.
  w->General().ForwardEmailAddressEditField()->Text("phone@x.test");
  Close(w);
  EXPECT_EQ(One("SELECT group_concat(emailaddress, '|') FROM Forwards"), "one@x.test| two@x.test ");
  EXPECT_EQ(One("SELECT emailaddress FROM GeneralPreferences"), "phone@x.test");

  // An arrow key in the HTTP port field marks the pane changed.
  w = Open();
  EXPECT_FALSE(w->General().Changed());
  // No text is set here: the key alone is enough to mark the pane, and false lets it go on to the
  // field.
  EXPECT_FALSE(w->General().HTTPPortEditField()->KeyDown(std::string(1, '\x1e')));
  EXPECT_TRUE(w->General().Changed());
}

TEST_F(GeneralPaneTest, UpkeepButtons) {
  // The compress messages looked for below reach the log only while debug is on.
  App::Debug(true);
  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Execute("INSERT INTO ForwardQueue (messagenumber, messagestatus) VALUES (1, 0), (2, 1)");
  }
  PreferencesWindow* w = Open();
  // The answers are used in order: the first press is declined and leaves both messages, the
  // second goes ahead.
  runner->boxAnswers = {ui::Button::No, ui::Button::Yes};
  w->General().RemoveDeletedForwardedBevelButton()->Action();
  EXPECT_EQ(One("SELECT COUNT(*) FROM ForwardQueue", true), "2");
  w->General().RemoveDeletedForwardedBevelButton()->Action();
  EXPECT_EQ(runner->Last("box"), "Remove forwarded messages?");
  // The button is enabled again once the removal is done, so the table is read only after that.
  // Message 2, with status 1, is gone; message 1, with status 0, stays.
  ASSERT_TRUE(uitest::WaitFor([&] { return w->General().RemoveDeletedForwardedBevelButton()->isEnabled(); }));
  EXPECT_EQ(One("SELECT group_concat(messagenumber) FROM ForwardQueue", true), "1");

  // Taken before the compress, so that the check after it shows that no busy timer was left
  // running.
  const int busy = modBusy::TimerCount();
  w->General().CompressBriskoDatabaseBevelButton()->Action();
  ASSERT_TRUE(uitest::WaitFor([&] { return w->General().CompressBriskoDatabaseBevelButton()->isEnabled(); }));
  EXPECT_EQ(modBusy::TimerCount(), busy);
  const std::string log = Log();
  const auto a = log.find("Compressing database...\n");
  ASSERT_NE(a, std::string::npos) << log;
  // Searching from the first message's position also proves the order of the two.
  EXPECT_NE(log.find("Database compressed.\n", a), std::string::npos) << log;
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// The removal of forwarded messages on a read-only folder removes nothing and says so, naming
// the file.
TEST_F(GeneralPaneTest, ARemovalOfForwardedMessagesThatCannotBeWrittenSaysSo) {
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string& h) { errors.push_back(e + "\n" + h); });
  // Made after the errors list and so destroyed before it, on a skip or a failed assertion too.
  // The handler that refers to the list is thus replaced before the list goes, and TearDown can
  // still close windows.
  struct Restore {
    ~Restore() { services::InstallErrorWindow([](const std::string&, const std::string&) {}); }
  } restore;
  ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Execute(
      "INSERT INTO ForwardQueue (messagenumber, messagestatus) VALUES (1, 0), (2, 1), (3, 2)"));
  PreferencesWindow* w = Open();
  // One Yes for the press on the read-only folder, one for the press after it.
  runner->boxAnswers = {ui::Button::Yes, ui::Button::Yes};
  {
    // The wait stays inside this block, so the removal ends while the folder is still read-only;
    // the block's end makes it writable for the second press.
    ReadOnlyFolder readOnly(env.BriskoFolder());
    if (!readOnly.Ready()) GTEST_SKIP() << "the folder cannot be made read-only here (needs root)";
    w->General().RemoveDeletedForwardedBevelButton()->Action();
    ASSERT_TRUE(uitest::WaitFor([&] { return w->General().RemoveDeletedForwardedBevelButton()->isEnabled(); }));
  }
  ASSERT_EQ(errors.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests that the text
  // begins with the error followed by the file's path.
  EXPECT_EQ(errors[0].rfind("Error removing forwarded messages.\n" + (env.BriskoFolder() / "brisko.data").string() +
                                " may not be written",
                            0),
            0u)
      << errors[0];
  EXPECT_NE(errors[0].find("No message was removed."), std::string::npos) << errors[0];
  EXPECT_EQ(One("SELECT group_concat(messagenumber) FROM ForwardQueue", true), "1,2,3");
  // Writable again, it removes them without a word.
  w->General().RemoveDeletedForwardedBevelButton()->Action();
  ASSERT_TRUE(uitest::WaitFor([&] { return w->General().RemoveDeletedForwardedBevelButton()->isEnabled(); }));
  // Still the one error from the first press. The second removal takes statuses 1 and 2 and leaves
  // message 1.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(One("SELECT group_concat(messagenumber) FROM ForwardQueue", true), "1");
}

}  // namespace
