// The storing commands on a full disk: not handled (brisko-script's status 1), with a reply
// that names the file that could not be written; with room, handled with "Ok.".
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/modDatabase.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"
#include "ui/scripting/AppleEvents.h"

namespace {

class Event : public scripting::ScriptEvent {
 public:
  Event(std::string eventClass, std::string id, std::string key, std::string message)
      : class_(std::move(eventClass)), id_(std::move(id)), parameters_{{std::move(key), std::move(message)}} {}
  std::string EventClass() const override { return class_; }
  std::string EventID() const override { return id_; }
  std::string StringParameter(const std::string& key) const override {
    auto it = parameters_.find(key);
    return it == parameters_.end() ? "" : it->second;
  }
  void SetReply(const std::string& text) override { reply = text; }
  std::string reply;

 private:
  std::string class_, id_;
  std::map<std::string, std::string> parameters_;
};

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
    Event failing(c.eventClass, c.id, c.key, kMessage);
    bool handled = true;
    {
      FullDisk full;
      handled = scripting::Event_HandleAppleEvent(failing, scripting::ScriptCommands::StatusWindow());
    }
    EXPECT_FALSE(handled) << what;
    EXPECT_NE(failing.reply.find("The disk is full: " + (env.BriskoFolder() / c.file).string()), std::string::npos)
        << what << ": " << failing.reply;

    Event storing(c.eventClass, c.id, c.key, kMessage);
    EXPECT_TRUE(scripting::Event_HandleAppleEvent(storing, scripting::ScriptCommands::StatusWindow())) << what;
    EXPECT_EQ(storing.reply, "Ok.") << what;
  }
}

}  // namespace
