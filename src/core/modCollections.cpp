// The message collections of "brisko.data" and the Friends writer.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modMailText.h"
#include "core/modPreferences.h"
#include "core/modUIDL.h"
#include "platform/Folders.h"
#include "platform/MailMessage.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modDatabase {
namespace {

struct Collection {
  const char* table;
  const char* duplicateQuery;
  const char* errorText;
};

const Collection kTraining{"TrainingMessages", "SELECT status FROM TrainingMessages WHERE messageguid = ?",
                           "Error adding training message, ("};
const Collection kReporting{"ReportingMessages", "SELECT status FROM ReportingMessages WHERE messageguid = ?",
                            "Error adding reporting message, ("};
const Collection kForwarding{"ForwardQueue", "SELECT messagestatus FROM ForwardQueue WHERE messageguid = ?",
                             "Error adding forwarding message, ("};

// `message` is `raw` parsed: the collections parse each message once.
bool Validated(const std::string& raw, const platform::MailMessage& message) {
  if (modMailText::ValidateMessage(raw, message)) return true;
  modLog::Log("ValidateMessage() INVALID MESSAGE FORMAT!");
  return false;
}

// Runs under "protectbrisko" so that no other writer stores the same key in between.
bool AlreadyHeld(Database& db, const Collection& collection, const std::string& key, const std::string& subject) {
  if (!IsValidRSwRecord(db.Query(collection.duplicateQuery, {key}))) return false;
  modLog::Log("Subject '" + subject + "' exists in " + collection.table + ".");
  return true;
}

// Asserts that the insert went through; true when it did. The relays collect every message,
// so a failure that repeats (a full disk) is asserted once until a row is stored again.
bool InsertSucceeded(Database& db, const Collection& collection) {
  if (!db.Error()) {
    WritesSucceeded(db.DatabaseFile());
    return true;
  }
  if (FirstOfItsKind(FailureOf(db)))
    modAssert::Assert(false, collection.errorText + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage());
  return false;
}

// The row of a message being trained or collected, unless its key is held already (its number
// in `inserted` when given); false only when the insert failed. The caller holds "protectbrisko".
bool InsertTrainingRow(Database& db, const platform::MailMessage& message, const std::string& rawMessage,
                       TrainingStatus status, std::optional<int64_t>* inserted = nullptr) {
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  if (AlreadyHeld(db, kTraining, key, subject)) return true;
  db.Execute(
      "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
      "VALUES (?, ?, ?, ?, ?)",
      {Stored(status), subject, message.FromAddress(), key, platform::Blob{rawMessage}});
  if (!InsertSucceeded(db, kTraining)) return false;
  if (inserted != nullptr) *inserted = db.LastRowID();
  modLog::Log("Training message added, Subject = '" + subject + "'");
  return true;
}

// The row of a message kept for reporting, unless its key is held already; false only when the
// insert failed. The caller holds "protectbrisko".
bool InsertReportingRow(Database& db, const platform::MailMessage& message, const std::string& rawMessage,
                        const std::string& rating) {
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  if (AlreadyHeld(db, kReporting, key, subject)) return true;
  const int excludedCountry = modMailText::MarkedAsCountryFault(rating) ? 1 : 0;
  db.Execute(
      "INSERT INTO ReportingMessages (status, messagesubject, messagefrom, messageguid, messagecontent, "
      "excludedcountry) VALUES (?, ?, ?, ?, ?, ?)",
      {Stored(ReportingStatus::kWaiting), subject, message.FromAddress(), key, platform::Blob{rawMessage},
       excludedCountry});
  if (!InsertSucceeded(db, kReporting)) return false;
  modLog::Log("Reporting message added, Subject = '" + subject + "'");
  return true;
}

// The row of a message queued for forwarding, unless its key is held already; false only when
// the insert failed. The caller holds "protectbrisko".
bool InsertForwardingRow(Database& db, const platform::MailMessage& message, const std::string& rawMessage) {
  const std::string subject = message.Subject();
  const std::string key = modUIDL::GetUIDL(message);
  if (AlreadyHeld(db, kForwarding, key, subject)) return true;
  modLog::Log("Saving '" + subject + "' to ForwardQueue.");
  db.Execute(
      "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (?, ?, ?, ?)",
      {Stored(ForwardStatus::kWaiting), subject, key, platform::Blob{rawMessage}});
  if (!InsertSucceeded(db, kForwarding)) return false;
  modLog::Log("Saved '" + subject + "' to ForwardQueue");
  db.Commit();
  return true;
}

// --- Copies held while the data folder is not this process's ---------------------------------
//
// A copy to collect or forward that comes while the data folder is moved away, or while one put
// in its place is not taken yet, is held beside the program (a file of its own, made 0600 whole
// and then named), with the identity of the brisko.data it was fetched for: whichever process
// takes a copy of that file next, however its path is spelled, adds it to it as it would have
// been then (AddHeldCopies); a file of another identity (another folder put at the path) never
// gets it.

enum class CopyKind { kTraining, kReporting, kForwarding };
constexpr const char* kCopyWords[] = {"training", "reporting", "forwarding"};
constexpr const char* kHeldFolderName = "brisko.held";
// Before the file's name on a held copy's first line; an older version wrote the folder's path.
constexpr std::string_view kIdentityMark = "file:";

// A field of the held file's first line: the fields stand apart by tabs, none holds a line end.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::optional<std::filesystem::path> OwnDataFolder() {
  const auto file = modPreferences::PreferencesFolderItemPath("brisko.data");
  return file ? std::optional(file->parent_path()) : std::nullopt;
}

// The identity of the brisko.data this process holds, as last read while it was in place.
std::mutex g_identityMutex;
std::string g_heldIdentity;

// The identity of the brisko.data the folder held holds, read where it stands now (moved away
// too); as last read when it cannot be read.
std::string HeldIdentity(const std::filesystem::path& dataFolder) {
  const platform::OpenedFolder folder(dataFolder);
  if (folder.Held() && folder.Fd() >= 0) {
    Database held(folder.PathOf("brisko.data"));
    if (held.ConnectUnchanging()) {
      if (std::string identity = DataFileIdentity(held); !identity.empty()) {
        std::lock_guard lock(g_identityMutex);
        g_heldIdentity = identity;
        return identity;
      }
    }
  }
  std::lock_guard lock(g_identityMutex);
  return g_heldIdentity;
}

// Where held copies stand, in the order a writer tries them: beside the data folder, where every
// copy of the program on it looks whatever its environment, then beside the program (the folders
// the next run looks in too), never the data folder itself.
std::vector<std::filesystem::path> HeldFolders(const std::filesystem::path& dataFolder) {
  std::vector<std::filesystem::path> folders = {platform::RecordsFolder(dataFolder) / kHeldFolderName};
  for (const auto& folder : platform::NextRunFolders(dataFolder))
    if (folder != dataFolder && std::find(folders.begin(), folders.end(), folder / kHeldFolderName) == folders.end())
      folders.push_back(folder / kHeldFolderName);
  return folders;
}

// A held copy's name as Brisko gives it: the time, the run and a count ("%020lld-%016llx-%06llu.eml").
bool IsHeldName(std::string_view name) {
  constexpr std::string_view kShape = "00000000000000000000-ffffffffffffffff-000000.eml";
  if (name.size() != kShape.size() || !name.ends_with(".eml")) return false;
  for (size_t i = 0; i + 4 < kShape.size(); ++i) {
    const char c = name[i];
    const bool fits = kShape[i] == '-' ? c == '-' : kShape[i] == 'f' ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                                                       : c >= '0' && c <= '9';
    if (!fits) return false;
  }
  return true;
}

// What a pass could not add, by name: what is not a copy Brisko held (named once, never read
// again), another file's copies (looked at again at each take), and copies brisko.data could not
// take yet (looked at again a while later, or at the next take).
std::mutex g_lookedMutex;
std::set<std::filesystem::path> g_named;
std::set<std::filesystem::path> g_foreign;
std::map<std::filesystem::path, std::chrono::steady_clock::time_point> g_notTaken;
constexpr auto kNotTakenAgainAfter = std::chrono::seconds(10);

// Anything in a folder of held copies but a copy being written: the caller looks at each.
std::vector<std::filesystem::path> HeldFiles(const std::filesystem::path& dataFolder) {
  std::vector<std::filesystem::path> held;
  for (const auto& folder : HeldFolders(dataFolder)) {
    std::error_code ec;
    // A folder of held copies is one the user alone has made: not a link to another.
    if (std::filesystem::is_symlink(folder, ec)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with('.')) held.push_back(entry.path());
    }
  }
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return held;
}

// Holds the copy for the brisko.data it was fetched for (`why` says why it is held); said to be
// lost when no folder takes it.
void Hold(CopyKind kind, const std::string& rawMessage, const std::string& detail, const std::string& why) {
  const auto dataFolder = OwnDataFolder();
  const char* word = kCopyWords[static_cast<int>(kind)];
  const std::string identity = dataFolder ? HeldIdentity(*dataFolder) : std::string();
  if (identity.empty()) {
    modHelpers::ShowErrorDialog(std::string("Error, a ") + word + " copy is lost.",
                                "Brisko could not store it: " + why + ", and the brisko.data it was fetched for has "
                                "no identity to hold the copy for.");
    return;
  }
  static std::atomic<uint64_t> made{0};
  static const uint64_t run = std::random_device{}();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%016llx-%06llu.eml",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                static_cast<unsigned long long>(run), static_cast<unsigned long long>(++made % 1000000));
  const std::string content = std::string(word) + "\t" + std::string(kIdentityMark) + identity + "\t" +
                              Escaped(detail) + "\n" + rawMessage;
  std::string tried;
  for (const auto& folder : HeldFolders(*dataFolder)) {
    tried += (tried.empty() ? "" : ", ") + folder.string();
    if (!platform::CreatePrivateFolder(folder)) continue;
    const std::filesystem::path held = folder / name, building = platform::TemporaryNameBeside(held);
    std::error_code ec;
    if (platform::WriteFile(building, content) && platform::SyncFile(building)) {
      std::filesystem::rename(building, held, ec);
      if (!ec) {
        modLog::Log("Brisko could not store it (" + why + "): the " + word + " copy is held in " + held.string() +
                    " for the data file " + identity + " until a copy of that file takes it.");
        return;
      }
    }
    std::filesystem::remove(building, ec);
  }
  modHelpers::ShowErrorDialog(std::string("Error, a ") + word + " copy is lost.",
                              "Brisko could not store it (" + why + "), and the copy can be held in none of " + tried +
                                  " (none can be written). Make one of them writable, or put the data folder back "
                                  "in its place.");
}

constexpr const char* kAway = "the data folder is not Brisko's now";

// Holds the copy when the data folder is not this process's now; whether it was that (held, or
// said to be lost when no folder takes it).
bool HeldWhileAway(CopyKind kind, const std::string& rawMessage, const std::string& detail) {
  if (DataFolderIsOurs()) return false;
  Hold(kind, rawMessage, detail, kAway);
  return true;
}

// A copy whose row could not be stored, or went into the file of a folder that is not the data
// folder now (moved away while it was written: that file may never be taken again), is held too,
// so that it reaches its own file. One stored and held both goes once: a copy of the file takes
// each message once (its key), and what a copy sent is recorded by the file's identity.
void HoldUnlessStored(CopyKind kind, bool stored, const std::string& rawMessage, const std::string& detail) {
  if (stored && DataFolderIsOurs()) return;
  Hold(kind, rawMessage, detail,
       stored ? "the data folder was moved away or replaced while it was written" : "the insert into brisko.data failed");
}

// brisko.data for a copy; the caller holds "protectbrisko". nullptr when its folder's replacement
// refused the connection (the folder was replaced since the look above): the copy is held instead.
std::unique_ptr<Database> OpenForCopy(CopyKind kind, const std::string& rawMessage, const std::string& detail) {
  auto db = OpenBriskoDatabase();
  if (db->Connected()) return db;
  // A folder that is ours again since the refusal is opened again, so the copy is not lost.
  if (DataFolderIsOurs()) return OpenBriskoDatabase();
  HeldWhileAway(kind, rawMessage, detail);
  return nullptr;
}

}  // namespace

void SaveTrainingMessage(const std::string& rawMessage, TrainingStatus status) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  const std::string detail = std::to_string(Stored(status));
  if (HeldWhileAway(CopyKind::kTraining, rawMessage, detail)) return;
  // The lock before the file: a compress holds it while it keeps every connection out of the
  // file, often longer than a connection waits. Opened before, the file would refuse the
  // connection and the message be lost; under the lock the message waits for the compress.
  platform::NamedLockGuard lock("protectbrisko");
  auto db = OpenForCopy(CopyKind::kTraining, rawMessage, detail);
  if (!db) return;
  InsertTrainingRow(*db, message, rawMessage, status);
}

bool StoreTrainingMessage(Database& db, const std::string& rawMessage, TrainingStatus status, bool addRow,
                          const std::function<bool(const std::string& rowText)>& same, int64_t known,
                          std::vector<int64_t>& holding) {
  holding.clear();
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return true;
  // Without it the duplicate test reads every collected message: a training would take
  // longer with each one stored.
  if (!db.Execute("CREATE INDEX IF NOT EXISTS TrainingMessagesByGuid ON TrainingMessages (messageguid)")) return false;
  std::optional<int64_t> inserted;
  if (addRow && !InsertTrainingRow(db, message, rawMessage, status, &inserted)) return false;
  // The rows that hold it are trained now, a collected one too: left collected, it would be
  // offered for training again, and its status would not say how the message counts.
  std::set<int64_t> rows;
  if (!db.ForEach("SELECT messagenumber, messagecontent FROM TrainingMessages WHERE (messageguid = ? OR "
                  "messagenumber = ?) AND status IN (?, ?, ?)",
                  {modUIDL::GetUIDL(message), known, Stored(TrainingStatus::kCollected), Stored(TrainingStatus::kGood),
                   Stored(TrainingStatus::kBad)},
                  [&](const std::vector<platform::DbValue>& row) {
                    if (same(row[1].StringValue())) rows.insert(row[0].IntegerValue());
                  }))
    return false;
  for (const int64_t row : rows) {
    if (!db.Execute("UPDATE TrainingMessages SET status = ? WHERE messagenumber = ?", {Stored(status), row}))
      return false;
  }
  if (inserted) rows.insert(*inserted);
  holding.assign(rows.begin(), rows.end());
  return true;
}

void SaveReportingMessage(const std::string& rawMessage, const std::string& rating) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  if (HeldWhileAway(CopyKind::kReporting, rawMessage, rating)) return;
  std::unique_ptr<Database> db;
  bool stored = false;
  {
    platform::NamedLockGuard lock("protectbrisko");  // before the file, as for training
    db = OpenForCopy(CopyKind::kReporting, rawMessage, rating);
    if (!db) return;
    stored = InsertReportingRow(*db, message, rawMessage, rating);
  }
  db->Close();
  HoldUnlessStored(CopyKind::kReporting, stored, rawMessage, rating);
}

bool StoreReportingMessage(Database& db, const std::string& rawMessage, const std::string& rating) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return true;
  // Without it the duplicate test reads every collected spam for each message a training moves.
  if (!db.Execute("CREATE INDEX IF NOT EXISTS ReportingMessagesByGuid ON ReportingMessages (messageguid)")) {
    return false;
  }
  return InsertReportingRow(db, message, rawMessage, rating);
}

void SaveForwardingMessage(const std::string& rawMessage) {
  const platform::MailMessage message(rawMessage);
  if (!Validated(rawMessage, message)) return;
  modLog::Log("Forward message validated");
  std::string to;
  std::string cc;
  for (const auto& header : message.Headers()) {
    if (text::Equal(header.name, "To")) to = header.value;
    if (text::Equal(header.name, "CC")) cc = header.value;
  }
  modLog::Log("Checking forwarding for " + to);
  bool requested = modHelpers::IsForwardAddress(to);
  if (!requested) {
    modLog::Log("Checking forwarding for " + cc);
    requested = modHelpers::IsForwardAddress(cc);
  }
  if (!requested) {
    modLog::Log("Forward not requested for To or CC email address.");
    return;
  }
  modLog::Log("Forwarding requested for " + to + " or " + cc);
  if (HeldWhileAway(CopyKind::kForwarding, rawMessage, "")) return;
  std::unique_ptr<Database> db;
  bool stored = false;
  {
    platform::NamedLockGuard lock("protectbrisko");  // before the file, as for training
    db = OpenForCopy(CopyKind::kForwarding, rawMessage, "");
    if (!db) return;
    stored = InsertForwardingRow(*db, message, rawMessage);
  }
  db->Close();
  HoldUnlessStored(CopyKind::kForwarding, stored, rawMessage, "");
}

bool CopiesWaiting() {
  const auto dataFolder = OwnDataFolder();
  if (!dataFolder) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_lookedMutex);
  for (const auto& file : HeldFiles(*dataFolder)) {
    if (g_named.count(file) != 0 || g_foreign.count(file) != 0) continue;
    const auto notTaken = g_notTaken.find(file);
    if (notTaken == g_notTaken.end() || now - notTaken->second >= kNotTakenAgainAfter) return true;
  }
  return false;
}

namespace {

// A held copy as Brisko wrote it: its kind, the file it is held for and the detail of its kind,
// on its first line, then the message.
struct HeldCopy {
  std::string kind;
  std::string owner;
  std::string detail;
  std::string raw;
};

// The held copy in `file`, or why it is not one that Brisko wrote: a name Brisko does not give, a
// link, a FIFO, another user's file, one others may read, a first line that is not Brisko's.
std::optional<HeldCopy> ReadHeldCopy(const std::filesystem::path& file, std::string& why) {
  if (!IsHeldName(file.filename().string())) {
    why = "its name is not one Brisko gives";
    return std::nullopt;
  }
  const std::optional<std::string> content = platform::ReadPrivateFile(file, size_t{1} << 30, &why);
  if (!content) return std::nullopt;
  const size_t end = content->find('\n');
  const std::string_view first = std::string_view(*content).substr(0, end == std::string::npos ? 0 : end);
  const size_t tab1 = first.find('\t'), tab2 = first.find('\t', tab1 == std::string_view::npos ? 0 : tab1 + 1);
  if (end == std::string::npos || tab2 == std::string_view::npos) {
    why = "its first line is not one Brisko writes";
    return std::nullopt;
  }
  return HeldCopy{std::string(first.substr(0, tab1)), std::string(first.substr(tab1 + 1, tab2 - tab1 - 1)),
                  Unescaped(first.substr(tab2 + 1)), content->substr(end + 1)};
}

}  // namespace

void AddHeldCopies() {
  const auto dataFolder = OwnDataFolder();
  if (!dataFolder || !DataFolderIsOurs()) return;
  static std::mutex adding;  // one pass at a time: a copy is added once
  std::lock_guard once(adding);
  std::string identity;
  {
    auto db = OpenBriskoDatabase();
    identity = DataFileIdentity(*db);
  }
  if (identity.empty()) return;  // the start gives it one first
  {
    std::lock_guard lock(g_identityMutex);
    g_heldIdentity = identity;
  }
  std::set<std::filesystem::path> named, foreign;
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> notTaken;
  {
    std::lock_guard lock(g_lookedMutex);
    named = g_named;
  }
  size_t added = 0;
  bool stop = false;
  for (const auto& file : HeldFiles(*dataFolder)) {
    if (named.count(file) != 0) continue;
    if (stop) {
      notTaken[file] = std::chrono::steady_clock::now();
      continue;
    }
    std::string why;
    const std::optional<HeldCopy> copy = ReadHeldCopy(file, why);
    if (!copy) {
      // Named once: never read again while it stands.
      modLog::Log("Error, " + file.string() + " is not a copy Brisko held (" + why + "); it is left where it is.");
      named.insert(file);
      continue;
    }
    // Another file's (another folder put at the path, or another user's sharing the program's
    // folder): added only to a copy of its own file. An older version held it for the path.
    const std::string_view owner = copy->owner;
    const bool ours = owner.starts_with(kIdentityMark) ? owner.substr(kIdentityMark.size()) == identity
                                                        : Unescaped(owner) == dataFolder->string();
    if (!ours) {
      foreign.insert(file);
      continue;
    }
    const platform::MailMessage message(copy->raw);
    bool stored = true;
    if (Validated(copy->raw, message)) {
      platform::NamedLockGuard lock("protectbrisko");
      auto db = OpenBriskoDatabase();
      if (copy->kind == kCopyWords[static_cast<int>(CopyKind::kTraining)])
        stored = InsertTrainingRow(*db, message, copy->raw, static_cast<TrainingStatus>(std::atoi(copy->detail.c_str())));
      else if (copy->kind == kCopyWords[static_cast<int>(CopyKind::kReporting)])
        stored = InsertReportingRow(*db, message, copy->raw, copy->detail);
      else if (copy->kind == kCopyWords[static_cast<int>(CopyKind::kForwarding)])
        stored = InsertForwardingRow(*db, message, copy->raw);
      // Taken only by the folder in place: one moved away meanwhile keeps the copy held.
      stored = stored && DataFolderIsOurs();
    }
    // Kept while brisko.data cannot take it, in the order they came: a later pass tries again.
    if (!stored) {
      notTaken[file] = std::chrono::steady_clock::now();
      stop = true;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    ++added;
  }
  {
    std::lock_guard lock(g_lookedMutex);
    g_named.swap(named);
    g_foreign.swap(foreign);
    g_notTaken.swap(notTaken);
  }
  if (added > 0) modLog::Log("Added " + std::to_string(added) + " copies held while the data folder was away.");
}

bool AddFriend(const std::string& address) {
  auto db = OpenPreferencesDatabase();
  modAssert::Assert(db != nullptr, "Error opening Preferences database.");
  const std::string bare = modMailText::OnlyEmailAddress(address);
  if (IsValidRSwRecord(db->Query("SELECT * FROM Friends WHERE emailaddress = ?", {bare}))) return false;
  if (bare.empty()) {
    db->Close();
    return true;
  }
  if (db->Execute("INSERT INTO Friends (emailaddress) VALUES (?)", {bare})) {
    WritesSucceeded(db->DatabaseFile());
  } else if (const WriteFailure failure = FailureOf(*db); FirstOfItsKind(failure)) {
    modLog::Log("Error adding friend " + bare + ", " + failure.Text());
  }
  db->Close();
  return true;
}

}  // namespace modDatabase
