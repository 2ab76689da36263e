#include "reporting/modKeptOutcome.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/modDatabase.h"
#include "core/modFileRecords.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "platform/Database.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/PresetFile.h"
#include "platform/Text.h"

namespace modKeptOutcome {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "brisko.outcomes";
constexpr const char* kNoteName = "brisko.unrecorded.txt";
// One place per sender for the outcome in hand: "accepted 123 <file identity> <key digest>" or
// the same with "unanswered", a line end, then zeros. Behind them the places of the outcomes
// set aside: "<sender> <seconds since 1970> " before the same.
constexpr size_t kPlace = 128;
constexpr size_t kInHand = 2;
constexpr size_t kSize = (kInHand + kAside) * kPlace;
constexpr const char* kAccepted = "accepted";
constexpr const char* kUnanswered = "unanswered";
constexpr const char* kNoIdentity = "-";
constexpr const char* kSenderWords[] = {"complaint", "forwarding"};
// A note's line that holds an outcome rather than text for the user: "#outcome " the outcome
// as set aside, a blank and the data file it belongs beside.
constexpr std::string_view kNoteOutcome = "#outcome ";

std::mutex g_mutex;
// Outcomes that not even the file could take, by file and sender.
std::map<std::pair<fs::path, Sender>, Unkept> g_inMemory;

modFileRecords::Queue QueueOf(Sender sender) {
  return sender == Sender::kForwarding ? modFileRecords::Queue::kForwarding : modFileRecords::Queue::kReporting;
}

size_t Offset(Sender sender) { return static_cast<size_t>(sender) * kPlace; }

// The folder of `dataFile` as platform::OpenedFolder opens it: the data folder this process holds
// wherever it went, so that an outcome stays with the file it belongs to and never goes into a
// folder put in its place (a restore being copied in). The file beside it is reached through it.
platform::OpenedFolder FolderOf(const fs::path& dataFile) { return platform::OpenedFolder(dataFile.parent_path()); }

int PresetBeside(const platform::OpenedFolder& folder) {
  return folder.Fd() < 0 ? folder.Error() : platform::PresetFile(folder.Fd(), kFileName, kSize);
}

int OverwriteBeside(const platform::OpenedFolder& folder, size_t offset, std::string_view bytes) {
  return folder.Fd() < 0 ? folder.Error() : platform::OverwriteInPlace(folder.Fd(), kFileName, offset, bytes);
}

std::optional<std::string> ReadBeside(const platform::OpenedFolder& folder, size_t count) {
  if (folder.Fd() < 0) {
    errno = folder.Error();
    return std::nullopt;
  }
  return platform::ReadFileStart(folder.Fd(), kFileName, count);
}
size_t AsideOffset(size_t slot) { return (kInHand + slot) * kPlace; }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

modDatabase::WriteFailure FailureOf(const fs::path& file, int error) {
  using platform::DbErrorKind;
  DbErrorKind kind = DbErrorKind::Unavailable;
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) kind = DbErrorKind::DiskFull;
  if (error == EROFS || error == EACCES || error == EPERM) kind = DbErrorKind::ReadOnly;
  return {kind, file, std::strerror(error)};
}

bool IsToken(std::string_view token, size_t most) {
  return !token.empty() && token.size() <= most &&
         token.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

bool IsNumber(std::string_view digits) {
  return !digits.empty() && digits.size() <= 18 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (size_t at = 0; at <= text.size();) {
    const size_t blank = std::min(text.find(' ', at), text.size());
    tokens.push_back(text.substr(at, blank - at));
    at = blank + 1;
  }
  return tokens;
}

// An outcome's text; one that cannot be read is returned with number -1.
Kept ParseKept(std::string_view text) {
  Kept unreadable;
  unreadable.number = -1;
  unreadable.keyDigest = std::string(text);
  const std::vector<std::string_view> tokens = Tokens(text);
  if (tokens.size() != 4) return unreadable;
  Kept kept;
  if (tokens[0] == kUnanswered) kept.result = Result::kUnanswered;
  else if (tokens[0] != kAccepted) return unreadable;
  if (!IsNumber(tokens[1]) || !IsToken(tokens[2], 32) || !IsToken(tokens[3], 16)) return unreadable;
  kept.number = std::stoll(std::string(tokens[1]));
  kept.fileIdentity = tokens[2];
  kept.keyDigest = tokens[3];
  return kept;
}

std::string_view PlaceText(std::string_view place) {
  place = place.substr(0, place.find('\0'));
  return place.substr(0, place.find('\n'));
}

// An empty place holds nothing; one that cannot be read holds an outcome that matches no
// message (number -1), to be let go.
std::optional<Kept> Parse(std::string_view place) {
  if (place.substr(0, place.find('\0')).empty()) return std::nullopt;
  return ParseKept(PlaceText(place));
}

std::string PlaceBytes(const std::string& text) {
  std::string place = text + "\n";
  place.resize(kPlace, '\0');
  return place;
}

// A version before outcomes were tied to their message kept "accepted 12" in places of 64 bytes.
// The forwarder's such place lies inside the complaints' place of today, behind its end: an
// outcome found there cannot be tied to a message, so it is returned as one that matches none,
// to be logged and let go.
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
  kept.keyDigest = text::Digest(message.key);
  kept.fileIdentity = message.fileIdentity.empty() ? kNoIdentity : message.fileIdentity;
  return kept;
}

// --- Outcomes set aside ----------------------------------------------------------------------

struct AsideEntry {
  size_t slot = 0;
  Sender sender = Sender::kForwarding;
  int64_t since = 0;  // seconds since 1970: the oldest gives way first
  Kept kept;
};

std::string AsideText(Sender sender, int64_t since, const Kept& kept) {
  return std::string(kSenderWords[static_cast<size_t>(sender)]) + " " + std::to_string(since) + " " + kept.Text();
}

// "<sender> <seconds> <outcome>"; nullopt for anything else.
std::optional<AsideEntry> ParseAside(std::string_view text) {
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  AsideEntry entry;
  const std::string_view word = text.substr(0, first);
  if (word == kSenderWords[0]) entry.sender = Sender::kComplaints;
  else if (word != kSenderWords[1]) return std::nullopt;
  const std::string_view since = text.substr(first + 1, second - first - 1);
  if (!IsNumber(since)) return std::nullopt;
  entry.since = std::stoll(std::string(since));
  entry.kept = ParseKept(text.substr(second + 1));
  if (entry.kept.number < 0) return std::nullopt;
  return entry;
}

// The outcomes set aside in the file's bytes; a place that cannot be read counts as free.
std::vector<AsideEntry> ReadAside(std::string_view bytes) {
  std::vector<AsideEntry> entries;
  for (size_t slot = 0; slot < static_cast<size_t>(kAside); ++slot) {
    if (bytes.size() < AsideOffset(slot) + kPlace) break;
    std::optional<AsideEntry> entry = ParseAside(PlaceText(bytes.substr(AsideOffset(slot), kPlace)));
    if (!entry) continue;
    entry->slot = slot;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Sets the outcome aside beside `dataFile` (once: one set aside already stays as it is). When
// every place is taken, the oldest outcome gives way (`pushedOut`). 0, or the error number.
int WriteAside(const fs::path& dataFile, Sender sender, int64_t since, const Kept& kept,
               std::optional<AsideEntry>& pushedOut) {
  std::lock_guard lock(g_mutex);
  const platform::OpenedFolder folder = FolderOf(dataFile);
  if (const int error = PresetBeside(folder); error != 0) return error;
  errno = 0;
  const std::optional<std::string> bytes = ReadBeside(folder, kSize);
  if (!bytes) return errno != 0 ? errno : EIO;
  const std::vector<AsideEntry> entries = ReadAside(*bytes);
  std::vector<bool> taken(static_cast<size_t>(kAside), false);
  for (const AsideEntry& entry : entries) {
    if (entry.sender == sender && entry.kept.Text() == kept.Text()) return 0;
    taken[entry.slot] = true;
  }
  size_t slot = static_cast<size_t>(std::find(taken.begin(), taken.end(), false) - taken.begin());
  if (slot == taken.size()) {
    const auto oldest = std::min_element(entries.begin(), entries.end(),
                                         [](const AsideEntry& a, const AsideEntry& b) { return a.since < b.since; });
    pushedOut = *oldest;
    slot = oldest->slot;
  }
  return OverwriteBeside(folder, AsideOffset(slot), PlaceBytes(AsideText(sender, since, kept)));
}

void Release(const fs::path& dataFile, size_t slot) {
  std::lock_guard lock(g_mutex);
  // Left in the file it is applied once more, which changes nothing.
  OverwriteBeside(FolderOf(dataFile), AsideOffset(slot), std::string(kPlace, '\0'));
}

std::vector<AsideEntry> AsideEntries(const fs::path& dataFile) {
  std::lock_guard lock(g_mutex);
  const std::optional<std::string> bytes = ReadBeside(FolderOf(dataFile), kSize);
  return bytes ? ReadAside(*bytes) : std::vector<AsideEntry>{};
}

// "the forwarded message number 12 went to its exchanger", for the user.
std::string WhatWent(Sender sender, const Kept& kept) {
  const std::string n = std::to_string(kept.number);
  const bool accepted = kept.result == Result::kAccepted;
  return sender == Sender::kForwarding
             ? "the forwarded message number " + n + (accepted ? " went to its exchanger" : " got no answer to its end")
             : "the abuse report on message number " + n +
                   (accepted ? " went to the server" : " got no answer to its end");
}

std::string Capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The outcome in hand matches no message of the file in place: it is set aside, said in the
// log and a window, and its place freed. False, with the failure, when it cannot be written.
bool SetAsideInHand(const fs::path& dataFile, Sender sender, const Kept& kept, modDatabase::WriteFailure& failure) {
  std::optional<AsideEntry> pushedOut;
  if (const int error = WriteAside(dataFile, sender, Now(), kept, pushedOut); error != 0) {
    failure = FailureOf(File(dataFile), error);
    modLog::Log("Error, the kept outcome \"" + kept.Text() + "\" matches no message of " + dataFile.string() +
                " and cannot be set aside: " + failure.Text());
    return false;
  }
  Clear(dataFile, sender);
  modLog::Log("The kept outcome \"" + kept.Text() + "\" of " +
              (sender == Sender::kForwarding ? "a forwarded message" : "an abuse report") + " matches no message of " +
              dataFile.string() +
              " (the file was moved away or replaced, or the row is another now); it is set aside, not applied, "
              "until a file with its message is back.");
  std::string pushed;
  if (pushedOut) {
    modLog::Log("The outcome set aside longest, \"" + pushedOut->kept.Text() + "\", is let go to make room.");
    pushed = " To make room, the record set aside longest (" + WhatWent(pushedOut->sender, pushedOut->kept) +
             ") was let go: should its brisko.data come back, that message may go a second time.";
  }
  modHelpers::ShowErrorDialog(
      sender == Sender::kForwarding ? "Error forwarding mail." : "Error Reporting.",
      "Brisko holds the record that " + WhatWent(sender, kept) + ", but " + dataFile.string() +
          " holds no such message: the file was moved away or replaced since, or the message removed. Brisko keeps "
          "the record aside and applies it as soon as a brisko.data with that message is back in its place, so that "
          "it does not go a second time." +
          pushed + " To let the records kept aside go, run: brisko-script SRPT drop");
  return true;
}

// --- Notes for the next start ----------------------------------------------------------------

fs::path DataFile() { return modDatabase::OpenBriskoDatabase()->DatabaseFile(); }

// Written whole under another name and then put in place: a failed write leaves the note
// that stood.
bool ReplaceNote(const fs::path& note, const std::string& content) {
  if (!platform::CreatePrivateFolder(note.parent_path())) return false;
  const fs::path building = platform::TemporaryNameBeside(note);
  std::error_code ec;
  if (platform::WriteFile(building, content) && platform::SyncFile(building)) {
    fs::rename(building, note, ec);
    if (!ec) return true;
  }
  fs::remove(building, ec);
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The outcomes that notes hold for `dataFile` are set aside beside it; each note keeps its
// other lines (its text too, unless `takeText`) and goes once nothing is left in it. The notes'
// text.
std::string TakeNotedOutcomes(const fs::path& dataFile, bool takeText) {
  static std::mutex notes;
  std::lock_guard lock(notes);
  std::string said;
  for (const fs::path& folder : platform::NextRunFolders(dataFile.parent_path())) {
    const fs::path note = folder / kNoteName;
    const std::optional<std::string> content = platform::ReadFile(note, 1 << 20);
    if (!content) continue;
    std::string text, left;
    bool changed = takeText;
    for (const std::string& line : Lines(*content)) {
      if (!line.starts_with(kNoteOutcome)) {
        text += line + "\n";
        continue;
      }
      // "<sender> <seconds> <result> <number> <identity> <digest> <data file>"
      const std::string_view rest = std::string_view(line).substr(kNoteOutcome.size());
      size_t blank = 0;
      for (int i = 0; i < 6 && blank != std::string_view::npos; ++i) blank = rest.find(' ', i == 0 ? 0 : blank + 1);
      const std::optional<AsideEntry> entry =
          blank == std::string_view::npos ? std::nullopt : ParseAside(rest.substr(0, blank));
      if (!entry) {
        modLog::Log("Error, a note's line cannot be read, it is let go: " + line);
        changed = true;
        continue;
      }
      std::optional<AsideEntry> pushedOut;
      if (fs::path(rest.substr(blank + 1)) != dataFile ||
          WriteAside(dataFile, entry->sender, entry->since, entry->kept, pushedOut) != 0) {
        left += line + "\n";
        continue;
      }
      changed = true;
      modLog::Log("The outcome \"" + entry->kept.Text() + "\" noted by an earlier run is set aside beside " +
                  dataFile.string() + ", to be applied before anything is sent.");
      if (pushedOut)
        modLog::Log("The outcome set aside longest, \"" + pushedOut->kept.Text() + "\", is let go to make room.");
    }
    if (takeText) said += text;
    if (!changed) continue;
    const std::string keep = takeText ? left : text + left;
    std::error_code ec;
    if (keep.empty()) fs::remove(note, ec);
    else ReplaceNote(note, keep);
  }
  return said;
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
  std::lock_guard lock(g_mutex);
  const int error = PresetBeside(FolderOf(dataFile));
  if (error == 0) return true;
  failure = FailureOf(File(dataFile), error);
  return false;
}

bool Keep(const std::filesystem::path& dataFile, Sender sender, const Message& message, Result result,
          modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File(dataFile);
  const Kept kept = KeptOf(message, result);
  // Recorded first where every copy of the file finds it, whichever process holds it next.
  modDatabase::WriteFailure unrecorded;
  if (!modFileRecords::RecordSend(message.fileIdentity, QueueOf(sender), message.key, result == Result::kAccepted,
                                  unrecorded))
    modLog::Log("Error recording the send of message number " + std::to_string(message.number) + " by its file: " +
                unrecorded.Text());
  std::lock_guard lock(g_mutex);
  const int error = OverwriteBeside(FolderOf(dataFile), Offset(sender), PlaceBytes(kept.Text()));
  if (error == 0) {
    g_inMemory.erase({dataFile, sender});
    return true;
  }
  failure = FailureOf(file, error);
  modLog::Log("Error keeping the outcome of message number " + std::to_string(message.number) + ": " +
              failure.Text() + " It is kept while Brisko runs.");
  g_inMemory[{dataFile, sender}] = {sender, kept, dataFile, failure};
  return false;
}

std::optional<Kept> Find(const std::filesystem::path& dataFile, Sender sender) {
  std::lock_guard lock(g_mutex);
  if (const auto it = g_inMemory.find({dataFile, sender}); it != g_inMemory.end()) return it->second.kept;
  const std::optional<std::string> bytes = ReadBeside(FolderOf(dataFile), kInHand * kPlace);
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
  const platform::OpenedFolder folder = FolderOf(dataFile);
  OverwriteBeside(folder, Offset(sender), std::string(kPlace, '\0'));
  if (sender == Sender::kComplaints) return;
  const std::optional<std::string> bytes = ReadBeside(folder, kInHand * kPlace);
  if (bytes && OlderPlace(*bytes, sender))
    OverwriteBeside(folder, kOlderPlace * static_cast<size_t>(sender), std::string(kOlderPlace, '\0'));
}

bool Settle(const std::filesystem::path& dataFile, Sender sender, const std::string& identity,
            const std::function<Applied(const Kept&)>& apply, modDatabase::WriteFailure& failure) {
  // A note that the start has not taken yet (the next start's box comes later) still counts.
  TakeNotedOutcomes(dataFile, false);
  if (const std::optional<Kept> inHand = Find(dataFile, sender)) {
    if (inHand->number < 0) {
      // Nothing ties it to a message: it can never be applied.
      modLog::Log("Error, the kept outcome \"" + inHand->Text() + "\" in " + File(dataFile).string() +
                  " belongs to no message; it is let go, not applied.");
      Clear(dataFile, sender);
    } else {
      switch (apply(*inHand)) {
        case Applied::kFailed: return false;
        case Applied::kApplied: Clear(dataFile, sender); break;
        case Applied::kNoMessage:
          if (!SetAsideInHand(dataFile, sender, *inHand, failure)) return false;
          break;
      }
    }
  }
  const std::string ours = identity.empty() ? kNoIdentity : identity;
  for (const AsideEntry& entry : AsideEntries(dataFile)) {
    if (entry.sender != sender || entry.kept.fileIdentity != ours) continue;
    switch (apply(entry.kept)) {
      case Applied::kFailed: return false;
      case Applied::kNoMessage: break;  // another copy of the file, without the message: it stays aside
      case Applied::kApplied:
        Release(dataFile, entry.slot);
        modLog::Log("The outcome \"" + entry.kept.Text() + "\" set aside earlier is applied to " + dataFile.string() +
                    ", back in its place.");
        break;
    }
  }
  return true;
}

std::vector<Kept> Aside(const std::filesystem::path& dataFile) {
  std::vector<Kept> kept;
  for (const AsideEntry& entry : AsideEntries(dataFile)) kept.push_back(entry.kept);
  return kept;
}

std::optional<int> LetGo(const std::filesystem::path& dataFile, modDatabase::WriteFailure& failure) {
  std::lock_guard lock(g_mutex);
  const platform::OpenedFolder folder = FolderOf(dataFile);
  const std::optional<std::string> bytes = ReadBeside(folder, kSize);
  if (!bytes) return 0;
  int count = 0;
  for (const AsideEntry& entry : ReadAside(*bytes)) {
    if (const int error = OverwriteBeside(folder, AsideOffset(entry.slot), std::string(kPlace, '\0')); error != 0) {
      failure = FailureOf(File(dataFile), error);
      return std::nullopt;
    }
    modLog::Log("The outcome \"" + entry.kept.Text() + "\" set aside is let go by the user.");
    ++count;
  }
  return count;
}

struct Carry::From {
  platform::OpenedFolder folder;
  std::vector<std::pair<Sender, Kept>> outcomes;
  explicit From(const fs::path& dataFile) : folder(dataFile.parent_path()) {}
};

Carry::Carry(const std::filesystem::path& dataFile) : m_from(std::make_unique<From>(dataFile)) {
  std::lock_guard lock(g_mutex);
  const std::optional<std::string> bytes = ReadBeside(m_from->folder, kSize);
  if (!bytes) return;
  for (const Sender sender : {Sender::kComplaints, Sender::kForwarding}) {
    if (bytes->size() < Offset(sender) + kPlace) continue;
    const std::optional<Kept> inHand = Parse(std::string_view(*bytes).substr(Offset(sender), kPlace));
    if (inHand && inHand->number >= 0) m_from->outcomes.emplace_back(sender, *inHand);
  }
  for (const AsideEntry& entry : ReadAside(*bytes)) m_from->outcomes.emplace_back(entry.sender, entry.kept);
}

Carry::~Carry() = default;

void Carry::Into(const std::filesystem::path& dataFile) {
  if (platform::OpenedFolder(dataFile.parent_path()).SameAs(m_from->folder)) return;
  for (const auto& [sender, kept] : m_from->outcomes) {
    std::optional<AsideEntry> pushedOut;
    if (const int error = WriteAside(dataFile, sender, Now(), kept, pushedOut); error != 0) {
      // The folder it came from still holds it, for the file itself.
      modLog::Log("Error, the kept outcome \"" + kept.Text() + "\" of the data folder held before cannot be set aside "
                  "beside " + dataFile.string() + ": " + FailureOf(File(dataFile), error).Text());
      continue;
    }
    modLog::Log("The kept outcome \"" + kept.Text() + "\" of the data folder held before is set aside beside " +
                dataFile.string() + ", to be applied to the copy of its message that the file may hold.");
    if (pushedOut)
      modLog::Log("The outcome set aside longest, \"" + pushedOut->kept.Text() + "\", is let go to make room.");
  }
}

std::vector<Unkept> KeepHeld() {
  std::map<std::pair<fs::path, Sender>, Unkept> held;
  {
    std::lock_guard lock(g_mutex);
    held.swap(g_inMemory);
  }
  std::vector<Unkept> still;
  for (auto& [where, unkept] : held) {
    // Set aside, not put in hand: the place in hand may hold another file's by now (the folder
    // replaced). The next run applies it all the same.
    std::optional<AsideEntry> pushedOut;
    const int error = WriteAside(unkept.dataFile, unkept.sender, Now(), unkept.kept, pushedOut);
    if (error == 0) {
      modLog::Log("The outcome \"" + unkept.kept.Text() + "\" is kept in " + File(unkept.dataFile).string() +
                  " at last; the next run records it.");
      if (pushedOut)
        modLog::Log("The outcome set aside longest, \"" + pushedOut->kept.Text() + "\", is let go to make room.");
      continue;
    }
    // Said as it stands now, not as it stood when the reply came.
    unkept.failure = FailureOf(File(unkept.dataFile), error);
    still.push_back(unkept);
    std::lock_guard lock(g_mutex);
    g_inMemory.emplace(where, unkept);
  }
  return still;
}

std::string LeaveNote(const std::vector<Unkept>& unkept) {
  if (unkept.empty()) return "";
  std::string text = "Brisko ended with sends it could not record. ";
  std::string outcomes;
  for (const Unkept& u : unkept) {
    text += Capitalized(WhatWent(u.sender, u.kept)) + ", and Brisko could record that neither in " +
            u.dataFile.string() + " nor beside it: " + u.failure.Text() + " ";
    outcomes += std::string(kNoteOutcome) + AsideText(u.sender, Now(), u.kept) + " " + u.dataFile.string() + "\n";
  }
  const std::string it = unkept.size() == 1 ? "it" : "them";
  // Written in the first folder that takes it; the next start looks in every one.
  for (const fs::path& folder : platform::NextRunFolders(unkept.front().dataFile.parent_path())) {
    const fs::path note = folder / kNoteName;
    const std::string said = text + "The next start records " + it + " from the note in " + note.string() +
                             "; should that note be lost, Brisko may send " + it + " a second time.";
    const std::optional<std::string> earlier = platform::ReadFile(note, 1 << 20);
    if (ReplaceNote(note, (earlier ? *earlier : std::string()) + said + "\n" + outcomes)) return said;
  }
  return text + "No note for the next start could be written either: Brisko may send " + it + " a second time.";
}

std::string TakeNote() { return TakeNotedOutcomes(DataFile(), true); }

}  // namespace modKeptOutcome
