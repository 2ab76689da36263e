#include "rating/modRatingLines.h"

#include <algorithm>
#include <mutex>

#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/Text.h"
#include "rating/modRatingHelper.h"

namespace modRatingLines {

namespace {

std::mutex g_handOverMutex;
MessageStoreHandOver g_handOver;

// The end of the line that starts at `pos` and the length of its line end (CR LF, CR or LF).
size_t LineEnd(std::string_view s, size_t pos, size_t& endLength) {
  const size_t end = s.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) {
    endLength = 0;
    return s.size();
  }
  endLength = (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n') ? 2 : 1;
  return end;
}

bool IsRatingName(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return text::Equal(name, "X-BRISKO-RATING") || text::Equal(name, "X-BRISKO-REASON");
}

}  // namespace

std::string ErrorRating() {
  return modRatingHelper::FormatHeaderFixedLength("X-Undefined: Brisko Error!") +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: ");
}

size_t RatingLinesAt(std::string_view message) {
  // Searched from each kind of line end, which finds its candidates quickly; a bare CR only
  // before the first line feed's candidate, which mostly stands in the header.
  const size_t afterLF = text::Find(message, "\nSubject:");
  const size_t afterCR = text::Find(message.substr(0, afterLF == std::string_view::npos ? message.size() : afterLF),
                                    "\rSubject:");
  const size_t at = std::min(afterLF, afterCR);
  return at == std::string_view::npos ? 0 : at + 1;
}

std::string AppendHeader(std::string_view message, std::string_view rating) {
  const size_t at = RatingLinesAt(message);
  std::string out;
  out.reserve(message.size() + rating.size());
  out.append(message.substr(0, at));
  out.append(rating);
  out.append(message.substr(at));
  return out;
}

std::vector<std::pair<size_t, size_t>> RatingFields(std::string_view message) {
  std::vector<std::pair<size_t, size_t>> fields;
  bool dropping = false;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t endLength = 0;
    const size_t end = LineEnd(message, pos, endLength);
    if (end == pos) break;  // the empty line: the header ends
    const std::string_view line = message.substr(pos, end - pos);
    const size_t next = end + endLength;
    if (line[0] == ' ' || line[0] == '\t') {
      if (dropping) fields.back().second = next;
    } else {
      dropping = IsRatingName(line);
      if (dropping) fields.emplace_back(pos, next);
    }
    pos = next;
  }
  return fields;
}

bool HasRatingLines(std::string_view message) { return !RatingFields(message).empty(); }

std::string RemoveRatingLines(std::string_view message) {
  const auto fields = RatingFields(message);
  if (fields.empty()) return std::string(message);
  std::string out;
  out.reserve(message.size());
  size_t at = 0;
  for (const auto& [start, end] : fields) {
    out.append(message.substr(at, start - at));
    at = end;
  }
  out.append(message.substr(at));
  return out;
}

void RenameRatingFields(std::string& message) {
  for (const auto& field : RatingFields(message)) message.replace(field.first, kForgedName.size(), kForgedName);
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

std::string RateAndCollect(std::string_view message, const CollectSwitches& switches, const Rating& rate) {
  if (switches.training)
    modDatabase::SaveTrainingMessage(std::string(message), modDatabase::TrainingStatus::kCollected);
  std::string rating;
  try {
    rating = rate ? rate(message) : modRatingHelper::RateEmail(message, false);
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
