#include "ui/scripting/modScriptCommands.h"

#include <optional>

#include "classifiers/modCorvianLists.h"
#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "dns/modEmailAddress.h"
#include "platform/MailMessage.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "rating/modRatingHelper.h"
#include "reporting/modKeptOutcome.h"

namespace modScriptCommands {
namespace {

// The From value, or the last To value joined with the CC values after it by "," (no blank).
std::string FriendAddressText(const std::string& message, bool recipients) {
  platform::MailMessage parsed(message);
  if (!recipients) return parsed.FromAddress();
  std::string gathered;
  for (const auto& header : parsed.Headers()) {
    if (text::Equal(header.name, "To")) {
      gathered = header.value;
    } else if (text::Equal(header.name, "CC")) {
      gathered += "," + header.value;
    }
  }
  return gathered;
}

// The reply of a training: "Ok." when it was stored, with what it did besides counting the
// message once; "Failed. " and why when nothing of it was.
std::string TrainingReply(const modCorvianLists::OneTrained& trained, modDatabase::TrainingStatus kind) {
  if (!trained.stored) return "Failed. The training was not stored: " + trained.failure;
  const bool bad = kind == modDatabase::TrainingStatus::kBad;
  const std::string as = bad ? "bad" : "good";
  std::string reply = "Ok.";
  if (trained.counted == modCorvianLists::Counted::kMoved)
    reply += std::string(" The message was trained as ") + (bad ? "good" : "bad") + " before; its words now count as " +
             as + ".";
  if (trained.counted == modCorvianLists::Counted::kAlready)
    reply += " The message was trained as " + as + " before; it is not counted again.";
  if (!trained.friendFailure.empty()) reply += " Its sender could not be added to the friends: " + trained.friendFailure;
  return reply;
}

// A training from outside the settings window, answered by what it stored.
std::string Train(const std::string& message, modDatabase::TrainingStatus kind) {
  return TrainingReply(modCorvianLists::TrainFromOutside(message, kind), kind);
}

}  // namespace

std::string RateEmail(const std::string& message) {
  modBusy::Busy busy;
  std::string result = modRatingHelper::RateEmail(message, true);
  modLog::Log(result);
  modLog::Log("");  // an empty line after each verdict
  return result;
}

std::string SaveForRating(const std::string& message) {
  modDatabase::SaveTrainingMessage(message, modDatabase::TrainingStatus::kCollected);
  return "Ok.";
}

std::string SaveForAbuseReporting(const std::string& message) {
  modDatabase::SaveReportingMessage(message, "From Apple Script");
  return "Ok.";
}

std::string SaveRatedAsGood(const std::string& message) { return Train(message, modDatabase::TrainingStatus::kGood); }

std::string SaveRatedAsBad(const std::string& message) { return Train(message, modDatabase::TrainingStatus::kBad); }

std::string AddFriends(const std::string& message, bool recipients) {
  static const platform::Regex kAddress("(\\S+@\\S+\\.\\S+)");
  const std::string gathered = FriendAddressText(message, recipients);
  bool added = false;
  size_t from = 0;
  while (auto match = kAddress.Search(gathered, from)) {
    from = match->end;
    const std::string address = modDNSHelpers::OnlyEmailAddress(match->SubExpressionString(1));
    if (address.empty() || !modEmailAddress::IsValidEmailAddress(address)) continue;
    modDatabase::WriteWatch watch;  // a friend that could not be stored is not announced
    if (modDatabase::AddFriend(address)) {
      if (watch.Failed()) continue;
      modLog::Log("Added friend, " + address);
      added = true;
    } else {
      modLog::Log("Error adding friend, " + address);
    }
  }
  if (added) App::LoadFriends();
  return "Ok.";
}

std::string LetGoSetAside() {
  modDatabase::WriteFailure failure;
  const std::optional<int> count = modKeptOutcome::LetGo(modDatabase::OpenBriskoDatabase()->DatabaseFile(), failure);
  if (!count) return "Failed. " + failure.Text();
  return "Ok. " + std::to_string(*count) + (*count == 1 ? " record" : " records") + " set aside let go.";
}

}  // namespace modScriptCommands
