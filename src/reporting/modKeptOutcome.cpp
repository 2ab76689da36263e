#include "reporting/modKeptOutcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/modLog.h"
#include "platform/Folders.h"
#include "platform/PresetFile.h"

namespace modKeptOutcome {
namespace {

constexpr const char* kFileName = "brisko.outcomes";
// One place per sender: "accepted 123 <file identity> <key digest>" or the same with
// "unanswered", a line end, then zeros.
constexpr size_t kPlace = 128;
constexpr size_t kSize = 2 * kPlace;
constexpr const char* kAccepted = "accepted";
constexpr const char* kUnanswered = "unanswered";
constexpr const char* kNoIdentity = "-";

std::mutex g_mutex;
// Outcomes that not even the file could take, by file and sender.
std::map<std::pair<std::filesystem::path, Sender>, Unkept> g_inMemory;

size_t Offset(Sender sender) { return static_cast<size_t>(sender) * kPlace; }

modDatabase::WriteFailure FailureOf(const std::filesystem::path& file, int error) {
  using platform::DbErrorKind;
  DbErrorKind kind = DbErrorKind::Unavailable;
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) kind = DbErrorKind::DiskFull;
  if (error == EROFS || error == EACCES || error == EPERM) kind = DbErrorKind::ReadOnly;
  return {kind, file, std::strerror(error)};
}

// 64-bit FNV-1a, in hex: a key of any length in a place of fixed size.
std::string Digest(std::string_view key) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string digest(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) digest[static_cast<size_t>(i)] = kHex[hash & 0xf];
  return digest;
}

bool IsToken(std::string_view token, size_t most) {
  return !token.empty() && token.size() <= most &&
         token.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

// An empty place holds nothing; one that cannot be read holds an outcome that matches no
// message (number -1), to be set aside.
std::optional<Kept> Parse(std::string_view place) {
  place = place.substr(0, place.find('\0'));
  if (place.empty()) return std::nullopt;
  Kept unreadable;
  unreadable.number = -1;
  unreadable.keyDigest = std::string(place.substr(0, place.find('\n')));
  place = place.substr(0, place.find('\n'));
  std::vector<std::string_view> tokens;
  for (size_t at = 0; at <= place.size();) {
    const size_t blank = std::min(place.find(' ', at), place.size());
    tokens.push_back(place.substr(at, blank - at));
    at = blank + 1;
  }
  if (tokens.size() != 4) return unreadable;
  Kept kept;
  if (tokens[0] == kUnanswered) kept.result = Result::kUnanswered;
  else if (tokens[0] != kAccepted) return unreadable;
  const std::string_view digits = tokens[1];
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return unreadable;
  if (!IsToken(tokens[2], 32) || !IsToken(tokens[3], 16)) return unreadable;
  kept.number = std::stoll(std::string(digits));
  kept.fileIdentity = tokens[2];
  kept.keyDigest = tokens[3];
  return kept;
}

// A version before outcomes were tied to their message kept "accepted 12" in places of 64 bytes.
// The forwarder's such place lies inside the complaints' place of today, behind its end: an
// outcome found there cannot be tied to a message, so it is returned as one that matches none,
// to be logged and set aside.
constexpr size_t kOlderPlace = 64;

std::optional<Kept> OlderPlace(std::string_view bytes, Sender sender) {
  if (sender == Sender::kComplaints) return std::nullopt;
  const size_t at = kOlderPlace * static_cast<size_t>(sender);
  if (bytes.size() < at + kOlderPlace || bytes[at - 1] != '\0') return std::nullopt;
  std::string_view place = bytes.substr(at, kOlderPlace);
  place = place.substr(0, std::min(place.find('\0'), place.find('\n')));
  if (!place.starts_with(std::string(kAccepted) + " ") && !place.starts_with(std::string(kUnanswered) + " "))
    return std::nullopt;
  Kept older;
  older.number = -1;
  older.keyDigest = std::string(place) + ", kept by an older version";
  return older;
}

Kept KeptOf(const Message& message, Result result) {
  Kept kept;
  kept.number = message.number;
  kept.result = result;
  kept.keyDigest = Digest(message.key);
  kept.fileIdentity = message.fileIdentity.empty() ? kNoIdentity : message.fileIdentity;
  return kept;
}

}  // namespace

bool Kept::Matches(const Message& message) const {
  if (number < 0) return false;
  const Kept wanted = KeptOf(message, result);
  return number == wanted.number && keyDigest == wanted.keyDigest && fileIdentity == wanted.fileIdentity;
}

std::string Kept::Text() const {
  if (number < 0) return "unreadable \"" + keyDigest + "\"";
  return std::string(result == Result::kAccepted ? kAccepted : kUnanswered) + " " + std::to_string(number) + " " +
         fileIdentity + " " + keyDigest;
}

std::filesystem::path File(const std::filesystem::path& dataFile) { return dataFile.parent_path() / kFileName; }

bool Prepare(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File(dataFile);
  std::lock_guard lock(g_mutex);
  const int error = platform::PresetFile(file, kSize);
  if (error == 0) return true;
  failure = FailureOf(file, error);
  return false;
}

bool Keep(const std::filesystem::path& dataFile, Sender sender, const Message& message, Result result,
          modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File(dataFile);
  const Kept kept = KeptOf(message, result);
  std::string place = kept.Text() + "\n";
  place.resize(kPlace, '\0');
  std::lock_guard lock(g_mutex);
  const int error = platform::OverwriteInPlace(file, Offset(sender), place);
  if (error == 0) {
    g_inMemory.erase({dataFile, sender});
    return true;
  }
  failure = FailureOf(file, error);
  modLog::Log("Error keeping the outcome of message number " + std::to_string(message.number) + ": " +
              failure.Text() + " It is kept while Brisko runs.");
  g_inMemory[{dataFile, sender}] = {sender, kept, failure};
  return false;
}

std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender) {
  std::lock_guard lock(g_mutex);
  if (const auto it = g_inMemory.find({dataFile, sender}); it != g_inMemory.end()) return it->second.kept;
  const std::optional<std::string> bytes = platform::ReadFileStart(File(dataFile), kSize);
  if (!bytes) return std::nullopt;
  if (bytes->size() >= Offset(sender) + kPlace) {
    if (std::optional<Kept> kept = Parse(std::string_view(*bytes).substr(Offset(sender), kPlace))) return kept;
  }
  return OlderPlace(*bytes, sender);
}

void Clear(const std::filesystem::path& dataFile, Sender sender) {
  std::lock_guard lock(g_mutex);
  g_inMemory.erase({dataFile, sender});
  // Left in the file it is carried into brisko.data once more, which changes nothing.
  const std::filesystem::path file = File(dataFile);
  platform::OverwriteInPlace(file, Offset(sender), std::string(kPlace, '\0'));
  if (sender == Sender::kComplaints) return;
  const std::optional<std::string> bytes = platform::ReadFileStart(file, kSize);
  if (bytes && OlderPlace(*bytes, sender))
    platform::OverwriteInPlace(file, kOlderPlace * static_cast<size_t>(sender), std::string(kOlderPlace, '\0'));
}

std::vector<Unkept> HeldInMemoryOnly() {
  std::lock_guard lock(g_mutex);
  std::vector<Unkept> held;
  for (const auto& [where, unkept] : g_inMemory) held.push_back(unkept);
  return held;
}

std::string UnkeptText(const std::vector<Unkept>& unkept) {
  std::string text;
  for (const Unkept& u : unkept) {
    const std::string n = std::to_string(u.kept.number);
    const bool accepted = u.kept.result == Result::kAccepted;
    text += (u.sender == Sender::kForwarding ? "The forwarded message number " + n +
                                                   (accepted ? " went to its exchanger" : " got no answer to its end")
                                             : "The abuse report on message number " + n +
                                                   (accepted ? " went to the server" : " got no answer to its end")) +
            ", and Brisko could record that neither in " + (u.failure.file.parent_path() / "brisko.data").string() +
            " nor beside it: " + u.failure.Text() + " Brisko may send it a second time. ";
  }
  if (text.empty()) return text;
  return "Brisko ended with sends it could not record. " + text;
}

namespace {
std::filesystem::path NoteFile() { return platform::LogFolder() / "brisko.unrecorded.txt"; }
}  // namespace

bool LeaveNote(const std::string& text) {
  const std::optional<std::string> earlier = platform::ReadFile(NoteFile());
  return platform::WriteFile(NoteFile(), (earlier ? *earlier : std::string()) + text + "\n");
}

std::string TakeNote() {
  const std::optional<std::string> note = platform::ReadFile(NoteFile());
  if (!note) return "";
  std::error_code ec;
  std::filesystem::remove(NoteFile(), ec);
  return *note;
}

}  // namespace modKeptOutcome
