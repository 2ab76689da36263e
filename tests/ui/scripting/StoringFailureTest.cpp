// The storing commands on a full disk: not handled (brisko-script's status 1), with a reply
// that names the file that could not be written; with room, handled with "Ok.".
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/modDatabase.h"
#include "classifiers/modCorvianLists.h"
#include "platform/Database.h"
#include "support/FullDisk.h"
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

// Per training answered: an open settings window's edits that another program's hold on
// brisko.data keeps out do not make the training's answer a failure when the training itself was
// stored, and a message sent again is counted once.
TEST(StoringCommands, ATrainingIsAnsweredByWhatItStoredAndCountedOnce) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  modDatabase::ApplyNecessaryUpdates();
  // Another program holds the file until the window's edits gave up waiting for it.
  auto other = std::make_shared<platform::Database>(env.BriskoFolder() / "brisko.data");
  ASSERT_TRUE(other->Connect());
  ASSERT_TRUE(other->Execute("BEGIN EXCLUSIVE"));
  std::string editsFailure;
  bool editsTold = false;
  modCorvianLists::SetTrainingHooks(
      [] {
        modCorvianLists::PaneEdits edits;
        edits.threshold = "80";
        return std::optional(edits);
      },
      [&](bool stored, const std::string& failure) {
        editsTold = true;
        if (!stored) editsFailure = failure;
        other->Rollback();
      },
      nullptr);
  FakeEvent busy("SRAT", "svrb", {{"bcon", kMessage}});
  const bool handled = scripting::Event_HandleAppleEvent(busy, scripting::ScriptCommands::StatusWindow());
  other->Rollback();
  modCorvianLists::SetTrainingHooks(nullptr, nullptr, nullptr);
  ASSERT_TRUE(editsTold);
  EXPECT_NE(editsFailure.find("busy"), std::string::npos) << editsFailure;
  EXPECT_TRUE(handled);
  EXPECT_EQ(busy.reply, "Ok.");
  EXPECT_EQ(Count("SELECT spam FROM TotalMessages"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages"), 1);

  for (const char* id : {"svrb", "svrt"}) {
    FakeEvent again("SRAT", id, {{id == std::string("svrb") ? "bcon" : "econ", kMessage}});
    EXPECT_TRUE(scripting::Event_HandleAppleEvent(again, scripting::ScriptCommands::StatusWindow())) << id;
    EXPECT_EQ(again.reply, "Ok.") << id;
  }
  FakeEvent retrained("SRAT", "svrb", {{"bcon", kMessage}});
  EXPECT_TRUE(scripting::Event_HandleAppleEvent(retrained, scripting::ScriptCommands::StatusWindow()));
  EXPECT_EQ(Count("SELECT spam FROM TotalMessages"), 1) << "counted twice";
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages"), 1);
}
