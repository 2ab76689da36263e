#include "rating/modRatingLines.h"

#include <mutex>

#include "core/modDatabase.h"
#include "core/modLog.h"
#include "rating/modRatingHelper.h"

// The rate-and-collect step of both relays and the message-store hand-over; the text edits of
// rated messages are in modRatingLines.cpp.
namespace modRatingLines {

namespace {
std::mutex g_handOverMutex;
MessageStoreHandOver g_handOver;
std::mutex g_ratingMutex;
Rating g_rating;  // a test's or benchmark's in place of the rating

std::string Rate(std::string_view message) {
  Rating rating;
  {
    std::lock_guard lock(g_ratingMutex);
    rating = g_rating;
  }
  return rating ? rating(message) : modRatingHelper::RateEmail(message, false);
}
}  // namespace

void ReplaceRating(Rating rating) {
  std::lock_guard lock(g_ratingMutex);
  g_rating = std::move(rating);
}

std::string ErrorRating() {
  return modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
}

void InstallMessageStoreHandOver(MessageStoreHandOver handOver) {
  std::lock_guard lock(g_handOverMutex);
  g_handOver = std::move(handOver);
}

bool HandOverToMessageStore(std::string_view raw) {
  MessageStoreHandOver handOver;
  {
    std::lock_guard lock(g_handOverMutex);
    handOver = g_handOver;
  }
  return handOver ? handOver(raw) : false;
}

std::string RateAndCollect(std::string_view message, const CollectSwitches& switches) {
  if (switches.training)
    modDatabase::SaveTrainingMessage(std::string(message), modDatabase::TrainingStatus::kCollected);
  std::string rating;
  try {
    rating = Rate(message);
  } catch (...) {
    rating.clear();
  }
  if (static_cast<int64_t>(rating.size()) != kRatingBytes) rating = ErrorRating();
  if (modRatingHelper::MarkedAsSpam(rating) && switches.reporting)
    modDatabase::SaveReportingMessage(std::string(message), rating);
  if (modRatingHelper::MarkedAsHam(rating)) {
    modLog::Log(switches.forwarding ? "Collecting forwarding messages ON" : "Collecting forwarding messages OFF");
    if (switches.forwarding) modDatabase::SaveForwardingMessage(std::string(message));
    if (!HandOverToMessageStore(message)) modLog::Log("not saved to mosaive");
  }
  return rating;
}

}  // namespace modRatingLines
