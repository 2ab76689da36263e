#include "ui/scripting/AppleEvents.h"

#include "core/Services.h"
#include "core/WriteWatch.h"
#include "platform/Text.h"
#include "ui/scripting/modScriptCommands.h"

namespace scripting {
namespace {

enum class Operation { kRate, kSaveForRating, kGood, kBad, kSender, kRecipients };

struct RatingCommand {
  const char* id;
  const char* key;
  Operation operation;
};

// Compared in this order; the first id that matches runs.
constexpr RatingCommand kRatingCommands[] = {
    {"acpt", "econ", Operation::kRate},  {"svrt", "econ", Operation::kSaveForRating},
    {"svrg", "gcon", Operation::kGood},  {"svrb", "bcon", Operation::kBad},
    {"sfrx", "bfrx", Operation::kSender}, {"sftx", "bftx", Operation::kRecipients},
};

constexpr const char* kNotRated =
    "Failed. The message was not rated: the rating ran out of its time or failed (Brisko's log says which).";

std::string ReadParameter(const ScriptEvent& event, const char* key) { return WithCRLF(event.StringParameter(key)); }

std::string Run(Operation operation, const std::string& message, const ScriptCommands& commands) {
  switch (operation) {
    case Operation::kRate: return commands.RateEmail(message);
    case Operation::kSaveForRating: return commands.SaveForRating(message);
    case Operation::kGood: return commands.SaveRatedAsGood(message);
    case Operation::kBad: return commands.SaveRatedAsBad(message);
    case Operation::kSender: return commands.AddFriends(message, false);
    case Operation::kRecipients: return commands.AddFriends(message, true);
  }
  return "";
}

// A command that stores what it was given: when a data file could not be written it is not
// handled, and the reply says which file and why, unless the command's own "Failed. " reply
// says it. A command that failed for another reason (a training whose word tables could not be
// read) says "Failed. " and is not handled either.
template <typename Command>
bool RunStoring(ScriptEvent& event, Command&& command) {
  modDatabase::WriteWatch watch;
  std::string reply = command();
  const bool failed = reply.starts_with("Failed.");
  if (watch.Failed() && !failed) {
    event.SetReply(watch.Text());
    return false;
  }
  event.SetReply(reply);
  return !failed;
}

}  // namespace

ScriptCommands ScriptCommands::StatusWindow() {
  ScriptCommands c;
  c.RateEmail = modScriptCommands::RateEmail;
  c.SaveForRating = modScriptCommands::SaveForRating;
  c.SaveRatedAsGood = modScriptCommands::SaveRatedAsGood;
  c.SaveRatedAsBad = modScriptCommands::SaveRatedAsBad;
  c.SaveForAbuseReporting = modScriptCommands::SaveForAbuseReporting;
  c.AddFriends = modScriptCommands::AddFriends;
  c.ReportAll = services::ReportAll;
  c.LetGoSetAside = modScriptCommands::LetGoSetAside;
  return c;
}

bool Event_HandleAppleEvent(ScriptEvent& event, const ScriptCommands& commands) {
  const std::string eventClass = event.EventClass();
  const std::string eventID = event.EventID();
  if (text::Equal(eventClass, "SRAT")) {
    for (const RatingCommand& command : kRatingCommands) {
      if (!text::Equal(eventID, command.id)) continue;
      const std::string message = ReadParameter(event, command.key);
      if (command.operation == Operation::kRate) {
        const std::string rating = Run(command.operation, message, commands);
        // No verdict (the rating's time spent, or the rating failed): said, and not handled.
        event.SetReply(rating.empty() ? kNotRated : rating);
        return !rating.empty();
      }
      return RunStoring(event, [&] { return Run(command.operation, message, commands); });
    }
    return false;
  }
  if (text::Equal(eventClass, "SRPT")) {
    if (text::Equal(eventID, "acpt")) {
      const std::string message = ReadParameter(event, "econ");
      return RunStoring(event, [&] { return commands.SaveForAbuseReporting(message); });
    } else if (text::Equal(eventID, "sall")) {
      const std::string reply = commands.ReportAll();
      event.SetReply(reply);
      // A run that left complaints unsent counts as not handled: the script's status shows it.
      return reply == "Ok.";
    } else if (text::Equal(eventID, "drop")) {
      const std::string reply = commands.LetGoSetAside();
      event.SetReply(reply);
      return reply.starts_with("Ok.");
    }
    return true;
  }
  return false;
}

std::string WithCRLF(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32);
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace scripting
