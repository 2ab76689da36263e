#include "reporting/modKeptOutcome.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/modLog.h"
#include "platform/Folders.h"
#include "platform/PresetFile.h"
#include "platform/Text.h"

namespace modKeptOutcome {
namespace {

constexpr const char* kFileName = "brisko.outcomes";
// One place per sender: "accepted 123" or "unanswered 123", then zeros.
constexpr size_t kPlace = 64;
constexpr size_t kSize = 2 * kPlace;
constexpr const char* kAccepted = "accepted ";
constexpr const char* kUnanswered = "unanswered ";

std::mutex g_mutex;
// Outcomes that not even the file could take, by file and sender.
std::map<std::pair<std::filesystem::path, Sender>, Kept> g_inMemory;

size_t Offset(Sender sender) { return static_cast<size_t>(sender) * kPlace; }

modDatabase::WriteFailure FailureOf(const std::filesystem::path& file, int error) {
  using platform::DbErrorKind;
  DbErrorKind kind = DbErrorKind::Unavailable;
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) kind = DbErrorKind::DiskFull;
  if (error == EROFS || error == EACCES || error == EPERM) kind = DbErrorKind::ReadOnly;
  return {kind, file, std::strerror(error)};
}

std::optional<Kept> Parse(std::string_view place) {
  place = place.substr(0, place.find('\0'));
  Kept kept;
  if (text::StartsWith(place, kAccepted)) {
    place.remove_prefix(std::strlen(kAccepted));
  } else if (text::StartsWith(place, kUnanswered)) {
    place.remove_prefix(std::strlen(kUnanswered));
    kept.result = Result::kUnanswered;
  } else {
    return std::nullopt;
  }
  const std::string digits(place.substr(0, place.find('\n')));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18)
    return std::nullopt;
  kept.number = std::stoll(digits);
  return kept;
}

}  // namespace

std::filesystem::path File(const std::filesystem::path& dataFile) { return dataFile.parent_path() / kFileName; }

bool Prepare(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File(dataFile);
  std::lock_guard lock(g_mutex);
  const int error = platform::PresetFile(file, kSize);
  if (error == 0) return true;
  failure = FailureOf(file, error);
  return false;
}

bool Keep(const std::filesystem::path& dataFile, Sender sender, int64_t number, Result result) {
  const std::filesystem::path file = File(dataFile);
  std::string place = (result == Result::kAccepted ? kAccepted : kUnanswered) + std::to_string(number) + "\n";
  place.resize(kPlace, '\0');
  std::lock_guard lock(g_mutex);
  const int error = platform::OverwriteInPlace(file, Offset(sender), place);
  if (error == 0) {
    g_inMemory.erase({dataFile, sender});
    return true;
  }
  modLog::Log("Error keeping the outcome of message number " + std::to_string(number) + " in " + file.string() +
              ", " + std::strerror(error) + "; it is kept while Brisko runs.");
  g_inMemory[{dataFile, sender}] = {number, result};
  return false;
}

std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender) {
  std::lock_guard lock(g_mutex);
  if (const auto it = g_inMemory.find({dataFile, sender}); it != g_inMemory.end()) return it->second;
  const std::optional<std::string> bytes = platform::ReadFileStart(File(dataFile), kSize);
  if (!bytes || bytes->size() < Offset(sender) + kPlace) return std::nullopt;
  return Parse(std::string_view(*bytes).substr(Offset(sender), kPlace));
}

void Clear(const std::filesystem::path& dataFile, Sender sender) {
  std::lock_guard lock(g_mutex);
  g_inMemory.erase({dataFile, sender});
  // Left in the file it is carried into brisko.data once more, which changes nothing.
  platform::OverwriteInPlace(File(dataFile), Offset(sender), std::string(kPlace, '\0'));
}

}  // namespace modKeptOutcome
