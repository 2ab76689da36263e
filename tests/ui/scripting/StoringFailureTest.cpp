// The storing commands on a full disk: not handled (brisko-script's status 1), with a reply
// that names the file that could not be written; with room, handled with "Ok.".
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "classifiers/modCorvianLists.h"
#include "platform/Database.h"
#include "support/FullDisk.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "ui/scripting/AppleEvents.h"
#include "ui/scripting/FakeEvent.h"

namespace {

using scriptingtest::FakeEvent;

const std::string kMessage =
    "From: Ann <ann@example.com>\r\nTo: bob@example.org, cy@example.net\r\nSubject: s\r\n"
    "Message-ID: <m@example.com>\r\n\r\nbody\r\n";

TEST(StoringCommands, AFailedWriteIsNotHandledAndNamesTheFile) {
  struct Command {
    const char* eventClass;
    const char* id;
    const char* key;
    const char* file;
  };
  const Command commands[] = {
      {"SRAT", "svrt", "econ", "brisko.data"},
      {"SRAT", "svrg", "gcon", "brisko.data"},
      {"SRAT", "svrb", "bcon", "brisko.data"},
      {"SRAT", "sfrx", "bfrx", "preferences.data"},
      {"SRAT", "sftx", "bftx", "preferences.data"},
      {"SRPT", "acpt", "econ", "brisko.data"},
  };
  for (const Command& c : commands) {
    TestEnv env;
    modDatabase::OpenPreferencesDatabase();
    modDatabase::OpenBriskoDatabase();
    const std::string what = std::string(c.eventClass) + " " + c.id;
    FakeEvent failing(c.eventClass, c.id, {{c.key, kMessage}});
    bool handled = true;
    {
      FullDisk full;
      handled = scripting::Event_HandleAppleEvent(failing, scripting::ScriptCommands::StatusWindow());
    }
    EXPECT_FALSE(handled) << what;
    const std::string reply = failing.reply.value_or("");
    EXPECT_NE(reply.find("The disk is full: " + (env.BriskoFolder() / c.file).string()), std::string::npos)
        << what << ": " << reply;

    FakeEvent storing(c.eventClass, c.id, {{c.key, kMessage}});
    EXPECT_TRUE(scripting::Event_HandleAppleEvent(storing, scripting::ScriptCommands::StatusWindow())) << what;
    EXPECT_EQ(storing.reply, "Ok.") << what;
  }
}

}  // namespace

namespace {

int64_t Count(const char* sql) {
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query(sql);
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

}  // namespace

// Per training answered: the edits of an open settings window that cannot be stored before it
// (another program keeps brisko.data busy) keep the training from running, as its save could
// give their rows new keys; it answers that it failed and stores nothing. Once the edits are
// stored it is, and sent again it is counted once.
TEST(StoringCommands, ATrainingIsAnsweredByWhatItStoredAndCountedOnce) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  modDatabase::ApplyNecessaryUpdates();
  auto other = std::make_shared<platform::Database>(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(other->Execute("BEGIN EXCLUSIVE"));
  std::vector<std::pair<bool, std::string>> told;
  modCorvianLists::SetTrainingHooks(
      [] {
        modCorvianLists::PaneEdits edits;
        edits.threshold = "80";
        return std::optional(edits);
      },
      [&](bool stored, const std::string& failure) { told.emplace_back(stored, failure); }, nullptr);
  struct Unhook {
    ~Unhook() { modCorvianLists::SetTrainingHooks(nullptr, nullptr, nullptr); }
  } unhook;
  FakeEvent busy("SRAT", "svrb", {{"bcon", kMessage}});
  EXPECT_FALSE(scripting::Event_HandleAppleEvent(busy, scripting::ScriptCommands::StatusWindow()));
  other->Rollback();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].first);
  EXPECT_NE(told[0].second.find("busy"), std::string::npos) << told[0].second;
  const std::string reply = busy.reply.value_or("");
  EXPECT_EQ(reply.rfind("Failed. The training was not stored: the word list edits of the open settings window", 0), 0u)
      << reply;
  EXPECT_NE(reply.find(told[0].second), std::string::npos) << reply;
  EXPECT_EQ(Count("SELECT count(*) FROM TotalMessages"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages"), 0);

  FakeEvent stored("SRAT", "svrb", {{"bcon", kMessage}});
  EXPECT_TRUE(scripting::Event_HandleAppleEvent(stored, scripting::ScriptCommands::StatusWindow()));
  EXPECT_EQ(stored.reply, "Ok.");
  EXPECT_EQ(modCorvianLists::LoadThreshold(), 80);
  for (const char* id : {"svrb", "svrt"}) {
    FakeEvent again("SRAT", id, {{id == std::string("svrb") ? "bcon" : "econ", kMessage}});
    EXPECT_TRUE(scripting::Event_HandleAppleEvent(again, scripting::ScriptCommands::StatusWindow())) << id;
    EXPECT_EQ(again.reply.value_or("").rfind("Ok.", 0), 0u) << id;
  }
  EXPECT_EQ(Count("SELECT spam FROM TotalMessages"), 1) << "counted twice";
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages"), 1);
}

// Per training stored whose sender then cannot be added to the friends (another program keeps
// preferences.data busy): it is answered as stored, saying why the friend was not added, and no
// failure of that other file makes its answer a failure. Sent again once the file is free, the
// message counts once and its sender is added.
TEST(StoringCommands, ATrainingStoredIsAnsweredOkWhenItsSenderCouldNotBeAddedAsAFriend) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kAddTrainedAsGoodToFriends, true); }));
  ASSERT_TRUE(modGeneralSettings::Current()->On(modGeneralSettings::kAddTrainedAsGoodToFriends));
  auto other = std::make_shared<platform::Database>(env.BriskoFolder() / "preferences.data");
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(other->Execute("BEGIN EXCLUSIVE"));
  FakeEvent busy("SRAT", "svrg", {{"gcon", kMessage}});
  const bool handled = scripting::Event_HandleAppleEvent(busy, scripting::ScriptCommands::StatusWindow());
  other->Rollback();
  const std::string reply = busy.reply.value_or("");
  EXPECT_TRUE(handled) << reply;
  EXPECT_EQ(reply.rfind("Ok. Its sender could not be added to the friends: ", 0), 0u) << reply;
  EXPECT_NE(reply.find((env.BriskoFolder() / "preferences.data").string()), std::string::npos) << reply;
  EXPECT_EQ(Count("SELECT ham FROM TotalMessages"), 1);

  FakeEvent again("SRAT", "svrg", {{"gcon", kMessage}});
  EXPECT_TRUE(scripting::Event_HandleAppleEvent(again, scripting::ScriptCommands::StatusWindow()));
  EXPECT_EQ(again.reply, "Ok. The message was trained as good before; it is not counted again.");
  EXPECT_EQ(Count("SELECT ham FROM TotalMessages"), 1);
  auto friends = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM Friends");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(friends));
  EXPECT_EQ(friends->IdxField(1).StringValue(), "ann@example.com");
}
