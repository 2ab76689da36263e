// The storing commands on a full disk: not handled (brisko-script's status 1), with a reply
// that names the file that could not be written; with room, handled with "Ok.".
#include <gtest/gtest.h>

#include <string>

#include "core/modDatabase.h"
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
