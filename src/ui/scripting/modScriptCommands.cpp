#include "ui/scripting/modScriptCommands.h"

#include "classifiers/clsCorvian.h"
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

namespace modScriptCommands {
namespace {

// Raises the busy counter for its lifetime.
class BusyGuard {
 public:
  BusyGuard() { modBusy::SetTimer(true); }
  ~BusyGuard() { modBusy::SetTimer(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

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

}  // namespace

std::string RateEmail(const std::string& message) {
  BusyGuard busy;
  std::string result = modRatingHelper::RateEmail(message, true);
  modLog::Log(result);
  modLog::Log("");  // an empty line after each verdict
  return result;
}

std::string SaveForRating(const std::string& message) {
  modDatabase::SaveTrainingMessage(message, 0);
  return "Ok.";
}

std::string SaveForAbuseReporting(const std::string& message) {
  modDatabase::SaveReportingMessage(message, "From Apple Script");
  return "Ok.";
}

std::string SaveRatedAsGood(const std::string& message) {
  const bool addSender = modDatabase::AddingTrainedAsGoodToFriends();
  // An open settings window saves its word edits first and reloads its lists after.
  modCorvianLists::BeforeOutsideTraining();
  {
    // Released at the end of the block, the changed filter saves all its tables.
    clsCorvian filter;
    filter.AddToFilter(message, 1, addSender);
    filter.SaveGood();
    modDatabase::SaveTrainingMessage(message, 1);
  }
  modCorvianLists::AfterOutsideTraining();
  // A sender added as a friend counts from the next rating on.
  if (addSender) App::LoadFriends();
  return "Ok.";
}

std::string SaveRatedAsBad(const std::string& message) {
  modCorvianLists::BeforeOutsideTraining();
  {
    clsCorvian filter;
    filter.AddToFilter(message, 2, false);
    filter.SaveBad();
    modDatabase::SaveTrainingMessage(message, 2);
  }
  modCorvianLists::AfterOutsideTraining();
  return "Ok.";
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
    if (modDatabase::AddFriend(address)) {
      modLog::Log("Added friend, " + address);
      added = true;
    } else {
      modLog::Log("Error adding friend, " + address);
    }
  }
  if (added) App::LoadFriends();
  return "Ok.";
}

}  // namespace modScriptCommands
