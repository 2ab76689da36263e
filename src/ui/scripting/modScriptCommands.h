#pragma once
// The status window's scripting commands: each takes a raw message (its bytes, CR LF line
// ends) and returns the reply text. Safe to call from a worker thread.
#include <string>

namespace modScriptCommands {

// The verbose verdict, "Brisko rates this message as spam, <reason>"; "" when the rating
// failed.
std::string RateEmail(const std::string& message);
// Collects the message for training (status 0). "Ok."
std::string SaveForRating(const std::string& message);
// Collects the message for abuse reporting. "Ok."
std::string SaveForAbuseReporting(const std::string& message);
// Trains the word filter with the message as ham (with the sender added to the friends when
// the general switch says so) and collects it as trained good: "Ok.", followed by what it did
// besides counting the message once (a message trained as bad before now counts as good; one
// trained as good before is not counted again; a sender that could not be added). "Failed. "
// and why when nothing of the training was stored.
std::string SaveRatedAsGood(const std::string& message);
// The same as spam, collected as trained bad; no friend is added.
std::string SaveRatedAsBad(const std::string& message);
// Adds the sender (recipients false) or the To and CC recipients as friends. "Ok."
std::string AddFriends(const std::string& message, bool recipients);
// Lets go the records of sends that were set aside because no brisko.data with their message
// was in place (modKeptOutcome::LetGo): "Ok. <n> records set aside let go.", or "Failed. " and
// why, naming the file.
std::string LetGoSetAside();

}  // namespace modScriptCommands
