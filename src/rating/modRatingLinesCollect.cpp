/*
 * Rates a message, holds the answer to a fixed length and saves the copies its verdict calls for.
 * RateAndCollect takes the rating from Rate, puts the error pair in place of one that does not
 * fit, and gives KeepCopies the same text it returns, so that the copies and the client go by one
 * verdict. The replaced rating and the store's hand-over are shared values, loaded afresh for each
 * message.
 */
#include "rating/modRatingLines.h"

#include <memory>

#include "core/SharedValue.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "rating/modRatingHelper.h"

// The rate-and-collect step of both relays and the message-store hand-over; the text edits of
// rated messages are in modRatingLines.cpp.
namespace modRatingLines {

namespace {
core::SharedValue<const MessageStoreHandOver> g_handOver;
core::SharedValue<const Rating> g_rating;  // a test's or benchmark's in place of the rating

std::string Rate(std::string_view message) {
  const auto rating = g_rating.load();
  return rating ? (*rating)(message) : modRatingHelper::RateEmail(message, false);
}

bool HandOverToMessageStore(std::string_view raw) {
  const auto handOver = g_handOver.load();
  return handOver ? (*handOver)(raw) : false;
}
}  // namespace

void ReplaceRating(Rating rating) {
  // An empty function is stored as null because Rate tests the pointer alone: a pointer to an
  // empty std::function would pass that test and throw when called.
  g_rating.store(rating ? std::make_shared<const Rating>(std::move(rating)) : nullptr);
}

std::string ErrorRating() {
  return modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
}

void InstallMessageStoreHandOver(MessageStoreHandOver handOver) {
  g_handOver.store(handOver ? std::make_shared<const MessageStoreHandOver>(std::move(handOver)) : nullptr);
}

CollectSwitches CollectSwitches::Of(const modGeneralSettings::Values& stored) {
  namespace general = modGeneralSettings;
  return {.training = stored.On(general::kTraining),
          .reporting = stored.On(general::kAbuseCollecting),
          .forwarding = stored.On(general::kForwardEmail)};
}

void KeepCopies(std::string_view message, std::string_view rating, const CollectSwitches& switches) {
  const std::string copy = RemoveRatingLines(message);
  if (switches.training) modDatabase::SaveTrainingMessage(copy, modDatabase::TrainingStatus::kCollected);
  if (modRatingHelper::MarkedAsSpam(rating) && switches.reporting)
    modDatabase::SaveReportingMessage(copy, std::string(rating));
  // The error pair carries neither mark, so a failed rating leaves a training copy at most and
  // ends here.
  if (!modRatingHelper::MarkedAsHam(rating)) return;
  modDatabase::LogForwardingSwitch(switches.forwarding);
  if (switches.forwarding) modDatabase::SaveForwardingMessage(copy);
  if (!HandOverToMessageStore(copy)) modLog::Log("not saved to mosaive");
}

std::string RateAndCollect(std::string_view message, const CollectSwitches& switches) {
  std::string rating;
  try {
    rating = Rate(message);
  } catch (...) {
    rating.clear();
  }
  // A rating that threw is empty and fails here too: 0 is not 120.
  if (static_cast<int64_t>(rating.size()) != kRatingBytes) rating = ErrorRating();
  KeepCopies(message, rating, switches);
  return rating;
}

}  // namespace modRatingLines
