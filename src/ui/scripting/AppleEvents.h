#pragma once
// The scripting boundary: one incoming command event (a class and an id code of four
// characters, text parameters by four-character key, one reply text) is recognised and
// run as one of the status window's commands or the complaint run.
#include <functional>
#include <string>

namespace scripting {

// One event as the transport delivers it.
class ScriptEvent {
 public:
  virtual ~ScriptEvent() = default;
  virtual std::string EventClass() const = 0;
  virtual std::string EventID() const = 0;
  // The parameter of `key` as the bytes the caller gave; "" when the event has none.
  virtual std::string StringParameter(const std::string& key) const = 0;
  virtual void SetReply(const std::string& text) = 0;
};

// The operations the events run; StatusWindow() gives the real ones.
struct ScriptCommands {
  using MessageCommand = std::function<std::string(const std::string&)>;
  MessageCommand RateEmail;
  MessageCommand SaveForRating;
  MessageCommand SaveRatedAsGood;
  MessageCommand SaveRatedAsBad;
  MessageCommand SaveForAbuseReporting;
  std::function<std::string(const std::string&, bool recipients)> AddFriends;
  // The complaint run's reply: "Ok." only when every complaint that was due went out.
  std::function<std::string()> ReportAll;
  // Lets go the records of sends set aside for a data file that is not in place: "Ok. ..."
  // with how many, or "Failed. ..." naming the file.
  std::function<std::string()> LetGoSetAside;

  static ScriptCommands StatusWindow();
};

// Runs the event's command and sets its reply; true when the event was handled (a complaint
// run that left complaints unsent gives false, with its reply; so does a command that stores
// the message, all but rating, when a data file could not be written: its reply then says
// which file and why). Codes are compared without regard to letter case. An exception of an
// operation passes through, with no reply set.
bool Event_HandleAppleEvent(ScriptEvent& event, const ScriptCommands& commands);

// A parameter as the commands take it: every byte as given (8-bit and UTF-8 text alike), but
// every line end (CR LF, lone CR, lone LF) becomes CR LF, as mail has it.
std::string WithCRLF(const std::string& message);

}  // namespace scripting
