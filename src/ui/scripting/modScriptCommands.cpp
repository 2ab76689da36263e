#include "ui/scripting/modScriptCommands.h"

#include <optional>

#include "classifiers/modCorvianLists.h"
#include "core/App.h"
#include "core/modBusy.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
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

// The reply of a training whose write failed: nothing of it was stored.
constexpr const char* kTrainingFailed = "Failed.";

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

std::string SaveRatedAsGood(const std::string& message) {
  const bool addSender = modGeneralSettings::Current()->On(modGeneralSettings::kAddTrainedAsGoodToFriends);
  // An open settings window saves its word edits first and reloads its lists after.
  modCorvianLists::BeforeOutsideTraining();
  const bool stored = modCorvianLists::TrainOne(message, modDatabase::TrainingStatus::kGood, addSender);
  modCorvianLists::AfterOutsideTraining();
  // A sender added as a friend counts from the next rating on.
  if (addSender) App::LoadFriends();
  return stored ? "Ok." : kTrainingFailed;
}

std::string SaveRatedAsBad(const std::string& message) {
  modCorvianLists::BeforeOutsideTraining();
  const bool stored = modCorvianLists::TrainOne(message, modDatabase::TrainingStatus::kBad, false);
  modCorvianLists::AfterOutsideTraining();
  return stored ? "Ok." : kTrainingFailed;
}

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
