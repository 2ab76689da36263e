// The command table of the scripting boundary, run against a fake event and fake commands:
// which class and id run which operation with which parameter, what is replied and whether
// the event counts as handled.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/Text.h"
#include "ui/scripting/AppleEvents.h"
#include "ui/scripting/FakeEvent.h"

namespace {

using scripting::ScriptCommands;
using scriptingtest::FakeEvent;

// Records the one operation that ran and the message it got.
struct Recorder {
  std::string operation;
  std::string message;
  int calls = 0;
  std::string reportAllResult = "Ok.";
  std::string storingResult;  // when set, every storing command's reply

  ScriptCommands Commands() {
    auto command = [this](const char* name) {
      return [this, name](const std::string& m) {
        Record(name, m);
        return storingResult.empty() ? std::string("reply of ") + name : storingResult;
      };
    };
    ScriptCommands c;
    c.RateEmail = command("RateEmail");
    c.SaveForRating = command("SaveForRating");
    c.SaveRatedAsGood = command("SaveRatedAsGood");
    c.SaveRatedAsBad = command("SaveRatedAsBad");
    c.SaveForAbuseReporting = command("SaveForAbuseReporting");
    c.AddFriends = [this](const std::string& m, bool recipients) {
      Record(recipients ? "AddFriends(recipients)" : "AddFriends(sender)", m);
      return std::string("reply of AddFriends");
    };
    c.ReportAll = [this] {
      Record("ReportAll", "");
      return reportAllResult;
    };
    c.LetGoSetAside = [this] {
      Record("LetGoSetAside", "");
      return std::string("Ok. 2 records set aside let go.");
    };
    return c;
  }
  void Record(const std::string& name, const std::string& m) {
    operation = name;
    message = m;
    ++calls;
  }
};

// Every key carries a text of its own, so a command that reads the wrong key shows.
const std::map<std::string, std::string> kAllKeys = {
    {"econ", "text of econ"}, {"gcon", "text of gcon"}, {"bcon", "text of bcon"},
    {"bfrx", "text of bfrx"}, {"bftx", "text of bftx"},
};

TEST(ScriptDispatch, EveryClassAndIdOfTheTable) {
  struct Case {
    const char* eventClass;
    const char* eventID;
    bool handled;
    const char* operation;  // "" when nothing runs
    const char* message;    // the text the operation gets
    std::optional<std::string> reply;
  } cases[] = {
      {"SRAT", "acpt", true, "RateEmail", "text of econ", "reply of RateEmail"},
      {"SRAT", "svrt", true, "SaveForRating", "text of econ", "reply of SaveForRating"},
      {"SRAT", "svrg", true, "SaveRatedAsGood", "text of gcon", "reply of SaveRatedAsGood"},
      {"SRAT", "svrb", true, "SaveRatedAsBad", "text of bcon", "reply of SaveRatedAsBad"},
      {"SRAT", "sfrx", true, "AddFriends(sender)", "text of bfrx", "reply of AddFriends"},
      {"SRAT", "sftx", true, "AddFriends(recipients)", "text of bftx", "reply of AddFriends"},
      {"SRAT", "sall", false, "", "", std::nullopt},
      {"SRAT", "", false, "", "", std::nullopt},
      {"SRPT", "acpt", true, "SaveForAbuseReporting", "text of econ", "reply of SaveForAbuseReporting"},
      {"SRPT", "sall", true, "ReportAll", "", "Ok."},
      {"SRPT", "drop", true, "LetGoSetAside", "", "Ok. 2 records set aside let go."},
      {"SRPT", "svrt", true, "", "", std::nullopt},
      {"SRPT", "zzzz", true, "", "", std::nullopt},
      {"XXXX", "acpt", false, "", "", std::nullopt},
      {"", "", false, "", "", std::nullopt},
      {"SRATX", "acpt", false, "", "", std::nullopt},
      // Letter case does not count, in the class or in the id.
      {"srat", "ACPT", true, "RateEmail", "text of econ", "reply of RateEmail"},
      {"sRaT", "SfTx", true, "AddFriends(recipients)", "text of bftx", "reply of AddFriends"},
      {"srpt", "SALL", true, "ReportAll", "", "Ok."},
      {"Srpt", "aCPT", true, "SaveForAbuseReporting", "text of econ", "reply of SaveForAbuseReporting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.eventClass) + " " + c.eventID);
    Recorder recorder;
    FakeEvent event(c.eventClass, c.eventID, kAllKeys);
    EXPECT_EQ(scripting::Event_HandleAppleEvent(event, recorder.Commands()), c.handled);
    EXPECT_EQ(recorder.operation, c.operation);
    EXPECT_EQ(recorder.calls, *c.operation ? 1 : 0);
    EXPECT_EQ(recorder.message, c.message);
    EXPECT_EQ(event.reply, c.reply);
  }
}

// A run that left complaints unsent passes its reply on and counts as not handled, so that
// brisko-script ends with status 1.
TEST(ScriptDispatch, ReportAllThatFailsIsNotHandled) {
  Recorder recorder;
  recorder.reportAllResult = "Failed. 0 of 50 complaints sent, 50 failed.";
  FakeEvent event("SRPT", "sall");
  EXPECT_FALSE(scripting::Event_HandleAppleEvent(event, recorder.Commands()));
  EXPECT_EQ(event.reply, "Failed. 0 of 50 complaints sent, 50 failed.");
}

// A training that could not be stored for another reason than its file says "Failed." and is
// not handled either; rating is handled whatever it answers.
TEST(ScriptDispatch, StoringCommandThatFailsIsNotHandled) {
  Recorder recorder;
  recorder.storingResult = "Failed.";
  for (const char* id : {"svrg", "svrb"}) {
    FakeEvent event("SRAT", id);
    EXPECT_FALSE(scripting::Event_HandleAppleEvent(event, recorder.Commands())) << id;
    EXPECT_EQ(event.reply, "Failed.") << id;
  }
  FakeEvent rate("SRAT", "acpt");
  EXPECT_TRUE(scripting::Event_HandleAppleEvent(rate, recorder.Commands()));
}

// A rating that found no verdict (its time spent, or the rating failed) says so and is not
// handled, so that brisko-script ends with status 1 rather than 0 and an empty reply.
TEST(ScriptDispatch, ARatingWithoutAVerdictIsNotHandled) {
  ScriptCommands commands;
  commands.RateEmail = [](const std::string&) { return std::string(); };
  FakeEvent event("SRAT", "acpt");
  EXPECT_FALSE(scripting::Event_HandleAppleEvent(event, commands));
  ASSERT_TRUE(event.reply);
  EXPECT_TRUE(event.reply->starts_with("Failed. The message was not rated")) << *event.reply;
}

TEST(ScriptDispatch, MissingParameterReachesTheOperationEmpty) {
  Recorder recorder;
  FakeEvent event("SRAT", "svrg", {{"econ", "not the key of svrg"}});
  EXPECT_TRUE(scripting::Event_HandleAppleEvent(event, recorder.Commands()));
  EXPECT_EQ(recorder.operation, "SaveRatedAsGood");
  EXPECT_EQ(recorder.message, "");
}

// A message keeps its bytes, 8-bit and UTF-8 alike; only its line ends become CR LF.
TEST(ScriptDispatch, ParameterKeepsItsBytesWithCRLF) {
  const std::string message = "Subject: caf\xC3\xA9\nFrom: a@b.com\r\rbody \xF0\x9F\x98\x80 Syst\xE8me\n";
  Recorder recorder;
  FakeEvent event("SRAT", "acpt", {{"econ", message}});
  scripting::Event_HandleAppleEvent(event, recorder.Commands());
  EXPECT_EQ(recorder.message, "Subject: caf\xC3\xA9\r\nFrom: a@b.com\r\n\r\nbody \xF0\x9F\x98\x80 Syst\xE8me\r\n");
}

TEST(ScriptDispatch, LineEndsBecomeCRLFAndEveryOtherByteStays) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n\r\nc", "a\r\nb\r\n\r\nc"},  // CR LF stays as it is
      {"a\nb\n\nc", "a\r\nb\r\n\r\nc"},
      {"a\rb\r\rc", "a\r\nb\r\n\r\nc"},
      {"\n\r", "\r\n\r\n"},          // LF then CR: two line ends
      {"\r\r\n", "\r\n\r\n"},        // lone CR, then CR LF
      {"x\r", "x\r\n"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80\n", "\xF0\x9F\x98\x80\r\n"},
      {"\xFF\xFE\xE8\r", "\xFF\xFE\xE8\r\n"},  // bytes that are no UTF-8
      {"a\xC3", "a\xC3"},                  // a character cut short
      {"\xC3\n", "\xC3\r\n"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\t~\x7F", "\t~\x7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(scripting::WithCRLF(c.in), c.out) << c.in;
}

TEST(ScriptDispatch, ExceptionOfAnOperationPassesThroughWithNoReply) {
  Recorder recorder;
  ScriptCommands commands = recorder.Commands();
  commands.SaveRatedAsBad = [](const std::string&) -> std::string { throw std::runtime_error("disk full"); };
  FakeEvent event("SRAT", "svrb", kAllKeys);
  EXPECT_THROW(scripting::Event_HandleAppleEvent(event, commands), std::runtime_error);
  EXPECT_FALSE(event.reply.has_value());
}

}  // namespace
