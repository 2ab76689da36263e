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

std::string ReadParameter(const ScriptEvent& event, const char* key) {
  return ToASCIIWithCRLF(event.StringParameter(key));
}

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

// Length of the UTF-8 sequence that starts at `at` when the bytes after it complete
// it; 1 for a byte that starts no valid sequence.
size_t SequenceLength(const std::string& s, size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
  if (lead > 0xF4 || at + length > s.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// A command that stores what it was given: when a data file could not be written it is not
// handled, and the reply says which file and why. A command that failed for another reason
// (a training whose word tables could not be read) says "Failed." and is not handled either.
template <typename Command>
bool RunStoring(ScriptEvent& event, Command&& command) {
  modDatabase::WriteWatch watch;
  std::string reply = command();
  if (watch.Failed()) {
    event.SetReply(watch.Text());
    return false;
  }
  event.SetReply(reply);
  return reply != "Failed.";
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
        event.SetReply(Run(command.operation, message, commands));
        return true;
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
    }
    return true;
  }
  return false;
}

std::string ToASCIIWithCRLF(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 32);
  for (size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    if (c == '\r') {
      out += "\r\n";
      i += i + 1 < utf8.size() && utf8[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n') {
      out += "\r\n";
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      out += '?';
      i += SequenceLength(utf8, i);
    }
  }
  return out;
}

}  // namespace scripting
