#include "core/modDatabase.h"
#include "core/modFileRecords.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Services.h"
#include "core/WriteWatch.h"
#include "core/modAssert.h"
#include "core/modGeneralSettings.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "core/modSettings.h"
#include "platform/FileChanges.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modDatabase {
namespace {

struct Statement {
  std::string sql;
  std::string assertion;
};

// Two threads must not both create a missing file (and its default rows).
std::mutex& CreationMutex() {
  static std::mutex m;
  return m;
}

std::string ErrorSuffix(const Database& db) {
  return std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

// The file is built whole under a temporary name and only then takes its own name, so a
// failure part-way (a full disk) leaves no file that a later start would take as complete.
// When it fails, `result` is left unusable with the failure, so that its statements say why.
bool CreateDataFile(const std::filesystem::path& item, const char* createText, const std::vector<Statement>& schema,
                    Database& result) {
  const std::filesystem::path building = platform::TemporaryNameBeside(item);
  std::error_code ec;
  std::filesystem::remove(building, ec);
  bool whole = true;
  {
    // The temporary name means nothing to a watcher: the failure is told under the file's own.
    Unwatched unwatched;
    Database db(building);
    // A start on a full disk tries again at every open: said once, not at every try.
    auto check = [&](bool ok, const std::string& text) {
      if (!ok && FirstOfItsKind({db.ErrorKind(), item, db.ErrorMessage()})) modAssert::Assert(false, text);
    };
    whole = db.CreateDatabaseFile();
    check(whole, createText);
    whole = whole && db.Begin();
    for (const auto& st : schema) {
      if (!whole) break;
      whole = db.Execute(st.sql);
      check(whole, st.assertion + ErrorSuffix(db));
    }
    whole = whole && db.Commit();
    check(whole, createText);
    if (!whole) result.MarkUnusable(db.ErrorCode(), db.ErrorMessage());
    db.Close();
  }
  if (!whole) {
    std::filesystem::remove(building, ec);
    return false;
  }
  platform::MoveUnlessPresent(building, item);
  WritesSucceeded(item);
  return true;
}

// The tables and default rows of a new file, written into an empty one in one transaction:
// all or nothing. When that fails the connection is left unusable with the failure.
void GiveTables(const std::filesystem::path& item, const char* createText, const std::vector<Statement>& schema,
                Database& db) {
  const char* failed = createText;
  auto unusable = [&] {
    if (FirstOfItsKind(FailureOf(db))) modAssert::Assert(false, failed);
    const int code = db.ErrorCode();
    const std::string message = db.ErrorMessage();
    db.Rollback();
    db.Close();
    db.MarkUnusable(code, message);
  };
  if (!db.Begin()) return unusable();
  // Another process may have given them meanwhile.
  auto rs = db.Query("SELECT count(*) FROM sqlite_master");
  if (rs == nullptr || rs->AtEnd() || rs->IdxField(1).IntegerValue() != 0) {
    db.Rollback();
    return;
  }
  modLog::Log("Giving the empty file " + item.string() + " its tables.");
  std::string assertion;
  for (const auto& st : schema) {
    if (db.Execute(st.sql)) continue;
    assertion = st.assertion + ErrorSuffix(db);
    failed = assertion.c_str();
    return unusable();
  }
  if (!db.Commit()) return unusable();
}

// A journal left beside the file: SQLite rolls it back at the next connection.
bool HasJournal(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::file_size(file.string() + "-journal", ec) > 0 && !ec;
}

// Data files found damaged or foreign at start. Nothing connects to them while they stay the
// same file; one put in its place (a backup restored, a new file) is used again.
struct Refusal {
  uint64_t device;
  uint64_t inode;
  int code;
  std::string message;
};
std::mutex g_refusedMutex;
std::map<std::filesystem::path, Refusal> g_refused;

std::optional<Refusal> RefusalOf(const std::filesystem::path& item) {
  std::lock_guard lock(g_refusedMutex);
  auto it = g_refused.find(item);
  if (it == g_refused.end()) return std::nullopt;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!platform::FileIdentity(item, device, inode) || device != it->second.device || inode != it->second.inode) {
    g_refused.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Refuse(const std::filesystem::path& item, int code, const std::string& message) {
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!platform::FileIdentity(item, device, inode)) return;
  std::lock_guard lock(g_refusedMutex);
  g_refused[item] = {device, inode, code, message};
}

// A data file whose folder is no longer the one locked (DbErrorKind::Unavailable).
constexpr int kReplacedFolderCode = 14;  // SQLITE_CANTOPEN

std::unique_ptr<Database> OpenDataFile(const char* fileName, const char* itemText, const char* connectText,
                                       const char* createText, const std::vector<Statement>& schema) {
  auto db = std::make_unique<Database>();
  auto item = modPreferences::GetPreferencesFolderItem(fileName);
  modAssert::Assert(item.has_value(), itemText);
  if (!item) return db;
  db->SetDatabaseFile(*item);
  if (!DataFolderIsOurs()) {
    db->MarkUnusable(kReplacedFolderCode, "its folder was replaced while Brisko ran");
    return db;
  }
  if (const auto refusal = RefusalOf(*item)) {
    // Said once, by the check that refused it.
    db->MarkUnusable(refusal->code, refusal->message);
    return db;
  }

  std::error_code ec;
  bool existed = false;
  {
    // One creation at a time. The connection below is made outside the lock: it may wait for
    // another connection's write (up to the busy time), and no other thread's open may wait
    // for that.
    std::lock_guard<std::mutex> lock(CreationMutex());
    // A file that exists is used as it is, also when it cannot be opened: it is never reset.
    existed = std::filesystem::exists(*item, ec);
    if (!existed && !CreateDataFile(*item, createText, schema, *db)) return db;
  }
  // On a full disk every open fails alike (a journal that cannot be rolled back): said once.
  if (!db->Connect() && FirstOfItsKind(FailureOf(*db))) modAssert::Assert(false, connectText);
  // A zero-length file (made by another program, or left by a copy cut short) holds nothing:
  // it is a new file and gets its tables.
  if (existed && db->Connected() && std::filesystem::file_size(*item, ec) == 0 && !ec)
    GiveTables(*item, createText, schema, *db);
  return db;
}

// The forward addresses: in a new file, and added to an older one by an upgrade.
constexpr const char* kForwards =
    "CREATE TABLE Forwards (forwardnumber integer, emailaddress text, PRIMARY KEY(forwardnumber))";

// A settings table as its rows make it (modGeneralSettings), with its default row.
std::vector<Statement> SettingsTable(modGeneralSettings::Table table) {
  const std::string name = modGeneralSettings::kTables[table].name;
  std::vector<Statement> statements;
  for (std::string& sql : modGeneralSettings::MakeTable(table)) {
    const char* what = statements.empty() ? "Error creating " : "Error updating ";
    statements.push_back({std::move(sql), what + name + " table, ("});
  }
  return statements;
}

const std::vector<Statement>& PreferencesSchema() {
  static const std::vector<Statement> s = [] {
    namespace general = modGeneralSettings;
    std::vector<Statement> schema = {
        {"CREATE TABLE MainWindow (left integer, top integer, width integer, height integer)",
         "Error creating MainWindow table, ("},
        {"INSERT INTO MainWindow VALUES (10, 50, " + std::to_string(kMainWindowWidth) + ", " +
             std::to_string(kMainWindowHeight) + ")",
         "Error initializing MainWindow values, ("},
    };
    auto append = [&](std::vector<Statement> statements) {
      for (Statement& st : statements) schema.push_back(std::move(st));
    };
    append(SettingsTable(general::kHTTPPortTable));
    append(SettingsTable(general::kRatingThresholds));
    append({
        {"CREATE TABLE Accounts (id integer, description text, enabled integer, type integer, emailaddress text, "
         "localserver text, localport integer, remoteserver text, remoteport integer, propernames text, "
         "emaildesignates text)",
         "Error creating Accounts table, ("},
        {"CREATE TABLE Friends (friendnumber integer, emailaddress text, PRIMARY KEY(friendnumber))",
         "Error creating Friends table, ("},
        {"CREATE TABLE WhitelistExpressions (expressionnumber integer, expression text, PRIMARY "
         "KEY(expressionnumber))",
         "Error creating WhitelistExpressions table, ("},
        {"CREATE TABLE BlacklistExpressions (expressionnumber integer, expression text, PRIMARY "
         "KEY(expressionnumber))",
         "Error creating BlacklistExpressions table, ("},
        {"CREATE TABLE IgnorelistExpressions (expressionnumber integer, expression text, PRIMARY "
         "KEY(expressionnumber))",
         "Error creating IgnoreExpressions table, ("},
        {"CREATE TABLE ReportingPreferences (reportexcludedcountries integer, reportspamvertizedurls integer)",
         "Error creating ReportingPreferences table, ("},
    });
    append(SettingsTable(general::kGeneralPreferences));
    append({
        {"CREATE TABLE SMTPServer (name text, username text, password text, port integer, uselogin integer, "
         "usessl integer, abusemessage text, emailaddress text)",
         "Error creating SMTPServer table, ("},
        {kForwards, "Error creating Forwards table, ("},
    });
    return schema;
  }();
  return s;
}

// What ties what is kept beside the file (modKeptOutcome) to this file: 16 random hex digits.
constexpr const char* kDataFile = "CREATE TABLE DataFile (identity text)";
constexpr const char* kGiveIdentity = "INSERT INTO DataFile VALUES (lower(hex(randomblob(8))))";

// The messages a training of the settings window has still to store, each with the kind it is
// trained as and tied to its message by the row's number and stored key, as a row's number may
// be given to another message once the row is removed.
constexpr const char* kTrainingQueue =
    "CREATE TABLE TrainingQueue (messagenumber integer PRIMARY KEY, status integer, messageguid text)";

// How each message the word filter was trained with counts in it (status 1 good, 2 bad), by a
// digest of what the training read of it, and the TrainingMessages row that last held it: a
// message trained again counts once, on the side of its last training.
constexpr const char* kTrainedMessages =
    "CREATE TABLE TrainedMessages (digest text PRIMARY KEY, status integer, messagenumber integer)";

const std::vector<Statement>& BriskoSchema() {
  static const std::vector<Statement> s = {
      {"CREATE TABLE BadWords (wordnumber integer, word text, weight integer, PRIMARY KEY(wordnumber))",
       "Error creating BadWords table, ("},
      {"CREATE TABLE GoodWords (wordnumber integer, word text, weight integer, PRIMARY KEY(wordnumber))",
       "Error creating GoodWords table, ("},
      {"CREATE TABLE TotalMessages (total integer, spam integer, ham integer)", "Error creating TotalMessages table, ("},
      {"CREATE TABLE TrainingMessages (messagenumber integer, status integer, messagesubject text, messagefrom text, "
       "messageguid text, messagecontent text, PRIMARY KEY(messagenumber))",
       "Error creating TrainingMessages table, ("},
      {"CREATE TABLE ReportingMessages (messagenumber integer, status integer, messagesubject text, messagefrom text, "
       "messageguid text, messagecontent text, excludedcountry integer, PRIMARY KEY(messagenumber))",
       "Error creating ReportingMessages table, ("},
      {"CREATE TABLE ReportedTo (messagenumber integer, abuseaddress text)", "Error creating ReportedTo table, ("},
      {"CREATE TABLE RatingThreshold (threshold integer)", "Error creating RatingThreshold table, ("},
      {"INSERT INTO RatingThreshold VALUES (90)", "Error initializing RatingThreshold values, ("},
      {"CREATE TABLE ForwardQueue (messagenumber integer, messagestatus integer, messagesubject text, "
       "messageguid text, messagecontent text, attempts integer, nextattempt integer, firstattempt integer, "
       "tries integer, PRIMARY KEY(messagenumber))",
       "Error creating ForwardQueue table, ("},
      {kDataFile, "Error creating DataFile table, ("},
      {kGiveIdentity, "Error initializing DataFile values, ("},
      {kTrainingQueue, "Error creating TrainingQueue table, ("},
      {kTrainedMessages, "Error creating TrainedMessages table, ("},
  };
  return s;
}

// Why the file does not hold a whole database by its header ("" when it does): the SQLite mark,
// and at least as many pages as the header counts (a copy cut short has fewer). A file with a
// journal to roll back is left to SQLite.
std::string WhyNotWhole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return "is missing";
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return "cannot be looked at (" + ec.message() + ")";
  if (size == 0) return "is empty";
  if (HasJournal(file)) return "";
  const auto start = platform::ReadFileStart(file, 100);
  if (!start) return "cannot be read";
  if (start->size() < 100 || std::memcmp(start->data(), "SQLite format 3", 16) != 0) return "is not a database";
  const auto* header = reinterpret_cast<const unsigned char*>(start->data());
  auto word = [&](size_t at) { return (uint32_t{header[at]} << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3]; };
  const uint32_t pageSize = header[16] == 0 && header[17] == 1 ? 65536u : (uint32_t{header[16]} << 8) | header[17];
  if (pageSize < 512) return "is not a database";
  const uint32_t pages = word(28);
  const bool pagesValid = pages > 0 && word(24) == word(92);  // the count is kept up to date
  const uint64_t wanted = pagesValid ? uint64_t{pages} * pageSize : pageSize;
  if (size >= wanted) return "";
  return "is cut short (" + std::to_string(size) + " of " + std::to_string(wanted) + " bytes)";
}

bool LooksWhole(const std::filesystem::path& file) { return WhyNotWhole(file).empty(); }

// The first line of SQLite's quick integrity check: "ok" for a sound file, else what is
// wrong. A check that cannot run for another reason than damage (the file busy a while)
// finds nothing wrong: a file is never taken for damaged on a guess.
std::string QuickCheck(Database& db) {
  // The check visits the pages in tree order, scattered over the file: from a cold cache that
  // costs many times a straight read. One sequential pass first brings the file in.
  platform::ReadAhead(db.DatabaseFile());
  auto rs = db.Query("PRAGMA quick_check(1)");
  if (!rs) return db.ErrorKind() == platform::DbErrorKind::Damaged ? db.ErrorMessage() : "ok";
  if (rs->AtEnd()) return "ok";
  // Its report opens with a line naming the schema: one line for the error window.
  std::string report = text::ReplaceAll(rs->IdxField(1).StringValue(), "*** in database main ***", "");
  return text::Trim(text::ReplaceAll(report, "\n", " "));
}

// A file as last seen: one that is still the same need not be checked again.
struct Seen {
  uint64_t device = 0;
  uint64_t inode = 0;
  uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const Seen&) const = default;
};

std::optional<Seen> SeenNow(const std::filesystem::path& file) {
  Seen seen;
  std::error_code ec;
  if (!platform::FileIdentity(file, seen.device, seen.inode)) return std::nullopt;
  seen.size = std::filesystem::file_size(file, ec);
  if (!ec) seen.modified = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return seen;
}

// Whole by its header and sound inside (a middle overwritten shows only there). The inner
// check reads the whole file, so a file passes it once per process while it stays the same.
bool Intact(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, Seen> sound;
  if (!LooksWhole(file)) return false;
  const auto seen = SeenNow(file);
  if (!seen) return false;
  {
    std::lock_guard lock(mutex);
    auto it = sound.find(file);
    if (it != sound.end() && it->second == *seen) return true;
  }
  // A plain connection, so that a write under way elsewhere is waited for, not seen half done.
  Unwatched probe;
  Database db(file);
  if (!db.Connect()) return db.ErrorKind() != platform::DbErrorKind::Damaged;  // busy: not replaced on a guess
  if (QuickCheck(db) != "ok") return false;
  std::lock_guard lock(mutex);
  sound[file] = *seen;
  return true;
}

// The tables a data file holds from its first version on (later ones come with the upgrades).
const std::vector<const char*> kPreferencesTables = {
    "MainWindow", "HTTPport", "Accounts", "Friends", "WhitelistExpressions", "BlacklistExpressions",
    "IgnorelistExpressions", "ReportingPreferences", "GeneralPreferences", "SMTPServer"};
const std::vector<const char*> kBriskoTables = {"BadWords",          "GoodWords",  "TotalMessages",  "TrainingMessages",
                                                "ReportingMessages", "ReportedTo", "RatingThreshold"};

// Why an existing data file must not be used: damaged inside, or another program's database
// (tables, but not Brisko's). A file that cannot be opened for other reasons (busy, no
// permission) is left to the open, which says so. Nullopt for a sound file.
std::optional<std::pair<int, std::string>> Unsound(const std::filesystem::path& item,
                                                   const std::vector<const char*>& tables) {
  Unwatched probe;
  Database db(item);
  if (!db.Connect()) {
    if (db.ErrorKind() == platform::DbErrorKind::Damaged) return std::make_pair(db.ErrorCode(), db.ErrorMessage());
    return std::nullopt;
  }
  const std::string check = QuickCheck(db);
  if (check != "ok") return std::make_pair(platform::kDamagedFileCode, "damaged: " + check);
  auto rs = db.Query("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!rs) return std::nullopt;
  // A file without any table (an empty file) holds nothing to lose and is left to the upgrades.
  if (rs->AtEnd()) return std::nullopt;
  for (const char* table : tables) {
    bool held = false;
    for (rs->MoveFirst(); !rs->AtEnd() && !held; rs->MoveNext()) held = text::Equal(rs->IdxField(1).StringValue(), table);
    if (!held) return std::make_pair(platform::kNotADatabaseCode, std::string("it holds other tables than Brisko's, no table ") + table);
  }
  return std::nullopt;
}

// Whether `item` stands in the data folder while that is not this process's: nothing is made,
// replaced or read there (a restore may be being copied in).
bool InAnotherDataFolder(const std::filesystem::path& item) {
  const auto own = modPreferences::PreferencesFolderItemPath(item.filename().string());
  return own && *own == item && !DataFolderIsOurs();
}
}  // namespace

void PutReferenceFileInPlace(const std::filesystem::path& item, const std::string& fileName) {
  if (InAnotherDataFolder(item) || Intact(item)) return;
  // One copier at a time, in this process and in others; the copy takes the working copy's
  // name only when it is complete, so a reader never sees half a file.
  platform::NamedLockGuard lock("protectreferencefiles");
  if (Intact(item)) return;
  const std::filesystem::path delivered = platform::ApplicationFolder() / fileName;
  if (!Intact(delivered)) return;
  const std::filesystem::path copy = platform::TemporaryNameBeside(item);
  std::error_code ec;
  std::filesystem::copy_file(delivered, copy, std::filesystem::copy_options::overwrite_existing, ec);
  const bool written = !ec && platform::SyncFile(copy);
  if (!written || !LooksWhole(copy)) {
    modLog::Log("Error copying " + fileName + " into place.");
    std::filesystem::remove(copy, ec);
    return;
  }
  platform::MakeOwnerOnly(copy);
  if (std::filesystem::exists(item, ec)) modLog::Log("Replacing the damaged working copy of " + fileName + ".");
  std::filesystem::rename(copy, item, ec);
  if (ec) std::filesystem::remove(copy, ec);
}

namespace {

// The working copy is put in place from the application folder while it is missing or
// damaged. It is opened without the create flag, so a failed copy is retried next time
// instead of leaving an empty database behind.
std::unique_ptr<Database> OpenReferenceFile(const std::optional<std::filesystem::path>& item, const char* fileName,
                                            const char* failText) {
  // The working copy as last read serves on (a snapshot keeps it) until the folder is taken.
  if (!item || InAnotherDataFolder(*item)) return nullptr;
  PutReferenceFileInPlace(*item, fileName);
  auto db = std::make_unique<Database>(*item);
  // A reference file that cannot be had is the reader's loss, logged here; no write failed.
  const bool connected = [&] {
    Unwatched probe;
    return db->Connect();
  }();
  if (!connected) {
    modLog::Log(failText + db->ErrorMessage());
    return nullptr;
  }
  return db;
}

// The data files the start checks, with the tables each must hold.
struct DataFile {
  const char* name;
  const std::vector<const char*>& tables;
};
const DataFile kDataFiles[] = {{"preferences.data", kPreferencesTables}, {"brisko.data", kBriskoTables}};

}  // namespace

std::vector<WriteFailure> CheckDataFiles() {
  std::vector<WriteFailure> refused;
  for (const DataFile& file : kDataFiles) {
    const auto item = modPreferences::GetPreferencesFolderItem(file.name);
    std::error_code ec;
    if (!item || !std::filesystem::exists(*item, ec)) continue;
    const auto unsound = Unsound(*item, file.tables);
    if (!unsound) continue;
    Refuse(*item, unsound->first, unsound->second);
    refused.push_back({platform::KindOfError(unsound->first), *item, unsound->second});
    modLog::Log("Error, " + refused.back().Text() + " Brisko leaves it as it is.");
  }
  return refused;
}

std::string DataFilesNotWhole() {
  std::string why;
  for (const DataFile& file : kDataFiles) {
    const auto item = modPreferences::PreferencesFolderItemPath(file.name);
    if (!item) return "there is no data folder";
    std::string wrong = WhyNotWhole(*item);
    // Checked inside only without a journal: a connection would roll it back, a write into a
    // folder this process does not hold. The start's check after the lock looks at it then.
    if (wrong.empty() && !HasJournal(*item)) {
      if (const auto unsound = Unsound(*item, file.tables)) wrong = "cannot be used: " + unsound->second;
    }
    if (!wrong.empty()) why += (why.empty() ? "" : "; ") + item->string() + " " + wrong;
  }
  return why;
}

bool DataFolderIsOurs() {
  static std::atomic<bool> told{false};
  if (platform::ProcessLock::StillLocked()) {
    // Its lock taken again: what was read while the files were refused is read again.
    if (told.exchange(false)) platform::AllWatchedFilesMayHaveChanged();
    return true;
  }
  if (!told.exchange(true)) {
    modLog::Log("Error, the data folder was moved away, deleted or replaced while Brisko ran: nothing is written to "
                "it or sent until Brisko holds the lock of a folder in its place.");
    services::DataFolderReplaced();
  }
  return false;
}

std::unique_ptr<Database> OpenPreferencesDatabase() {
  return OpenDataFile("preferences.data", "Error getting preferences database file.",
                      "Error connecting to preferences database.", "Error creating preferences database file.",
                      PreferencesSchema());
}

std::unique_ptr<Database> OpenBriskoDatabase() {
  return OpenDataFile("brisko.data", "Error getting brisko database file.", "Error connecting to brisko database.",
                      "Error creating brisko database file.", BriskoSchema());
}

std::unique_ptr<Database> OpenCountryDatabase() {
  return OpenReferenceFile(modPreferences::GetPreferencesFolderItem("countries.data"), "countries.data",
                           "Error connecting to Countries database, ");
}

std::unique_ptr<Database> OpenGeoIPDatabase() {
  return OpenReferenceFile(modPreferences::GetApplicationSupportFolderItem("geoip.data"), "geoip.data",
                           "Error connecting to GeoIP database, ");
}

std::unique_ptr<Database> OpenDictionary() {
  return OpenReferenceFile(modPreferences::GetPreferencesFolderItem("dictionary.data"), "dictionary.data",
                           "Error connecting to Dictionary database, ");
}

namespace {

// An upgrade step: a statement that fails when a file holds its change already, what follows it
// once it succeeded, and the log lines of either.
struct UpgradeStep {
  bool brisko;
  std::string sql;
  std::optional<std::string> followUp;
  std::string upToDate;
  std::string done;
};
UpgradeStep AddColumn(bool brisko, const std::string& table, const std::string& column, const std::string& type,
                      std::optional<std::string> followUp = std::nullopt) {
  const std::string named = table + " table (" + column + ")";
  return {brisko, "ALTER TABLE " + table + " ADD " + column + " " + type, std::move(followUp),
          named + " already up to date.", named + " altered successfully."};
}
UpgradeStep AddTable(bool brisko, const std::string& table, std::string sql,
                     std::optional<std::string> followUp = std::nullopt) {
  return {brisko, std::move(sql), std::move(followUp), table + " table already up to date.",
          table + " table added successfully."};
}

}  // namespace

namespace {

// The queues whose sends are recorded by the file's identity (modFileRecords), with the statuses
// of a message still to be sent and those a recorded send is marked with.
struct SentQueue {
  modFileRecords::Queue queue;
  const char* table;
  const char* statusColumn;
  std::vector<int32_t> waiting;
  int32_t accepted;
  int32_t unanswered;
};
const SentQueue kSentQueues[] = {
    {modFileRecords::Queue::kForwarding, "ForwardQueue", "messagestatus", {Stored(ForwardStatus::kWaiting)},
     Stored(ForwardStatus::kForwarded), Stored(ForwardStatus::kUnanswered)},
    {modFileRecords::Queue::kReporting, "ReportingMessages", "status",
     {Stored(ReportingStatus::kWaiting), Stored(ReportingStatus::kSending)}, Stored(ReportingStatus::kReported),
     Stored(ReportingStatus::kUnanswered)},
};

std::string InList(const std::vector<int32_t>& statuses) {
  std::string list;
  for (const int32_t status : statuses) list += (list.empty() ? "" : ", ") + std::to_string(status);
  return "(" + list + ")";
}

// A file of a version before identities (a backup restored, say) gets one: that of the file whose
// records hold its rows, as it is a copy of that file, so that none of its messages goes again; a
// new one where none does. Its rows are known by what the file alone made (modFileRecords::RowKey),
// never by what the mail carries: two users' files that hold one message are not one file. The
// identity, or "" when it cannot be given.
std::string GiveIdentity(Database& db) {
  std::vector<std::string> rows;
  for (const SentQueue& queue : kSentQueues)
    db.ForEach(std::string("SELECT messagenumber, messagecontent FROM ") + queue.table, {},
               [&](const std::vector<platform::DbValue>& row) {
                 rows.push_back(modFileRecords::RowKey(queue.queue, row.at(0).IntegerValue(), row.at(1).StringValue()));
               });
  const std::string shared = modFileRecords::IdentityOfRows(rows);
  platform::NamedLockGuard lock("protectbrisko");
  if (std::string given = DataFileIdentity(db); !given.empty()) return given;  // another process gave it meanwhile
  const bool given = shared.empty() ? db.Execute(kGiveIdentity)
                                    : db.Execute("INSERT INTO DataFile VALUES (?)", {shared});
  if (!given || !db.Commit()) {
    modLog::Log("Error initializing DataFile values, (" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage());
    return "";
  }
  if (!shared.empty())
    modLog::Log(db.DatabaseFile().string() + " holds messages of the file " + shared +
                " as that file made them: it is a copy of that file and is given its identity.");
  return DataFileIdentity(db);
}

// The first time the records meet the file (a copy of it taken by any process), and whenever a
// copy of a version before identities takes the identity, what it marks sent itself is read into
// them: sends of a version that recorded none elsewhere, so that a copy made before them (a
// backup) does not send them again.
bool TakeFileSends(Database& db, const std::string& identity, bool identityGiven, WriteFailure& failure) {
  if (!identityGiven && modFileRecords::Known(identity)) return true;
  std::vector<modFileRecords::FileSend> sends;
  bool read = true;
  for (const SentQueue& queue : kSentQueues) {
    read = read && db.ForEach(std::string("SELECT messagenumber, messageguid, messagecontent, ") +
                                  queue.statusColumn + " FROM " + queue.table + " WHERE " + queue.statusColumn +
                                  " IN (?, ?)",
                              {queue.accepted, queue.unanswered}, [&](const std::vector<platform::DbValue>& row) {
                                sends.push_back({queue.queue, row.at(1).StringValue(),
                                                 modFileRecords::RowKey(queue.queue, row.at(0).IntegerValue(),
                                                                        row.at(2).StringValue()),
                                                 row.at(3).IntegerValue() == queue.accepted});
                              });
  }
  if (!read) {
    failure = FailureOf(db);
    return false;
  }
  if (!modFileRecords::TakeFileSends(identity, sends, failure)) return false;
  if (!sends.empty())
    modLog::Log("What " + db.DatabaseFile().string() + " marks sent (" + std::to_string(sends.size()) +
                " messages) is recorded by its identity " + identity + ", so that no copy of it sends them again.");
  return true;
}

// The messages the file still holds to be sent that a copy of it sent (recorded by its
// identity, whichever process sent them) are marked so, not sent again: each looked up by its
// key. A send that is under way, or a record left out, is met again by the send's own claim.
void MarkRecordedSends(Database& db, const std::string& identity) {
  for (const SentQueue& queue : kSentQueues) {
    std::vector<std::pair<int64_t, std::string>> waiting;
    db.ForEach(std::string("SELECT messagenumber, messageguid FROM ") + queue.table + " WHERE " + queue.statusColumn +
                   " IN " + InList(queue.waiting),
               {}, [&](const std::vector<platform::DbValue>& row) {
                 waiting.emplace_back(row.at(0).IntegerValue(), row.at(1).StringValue());
               });
    std::vector<std::string> keys;
    for (const auto& row : waiting) keys.push_back(row.second);
    const std::map<std::string, bool> recorded = modFileRecords::Recorded(identity, queue.queue, keys);
    std::vector<std::pair<int64_t, int32_t>> marks;
    for (const auto& [number, key] : waiting)
      if (const auto sent = recorded.find(key); sent != recorded.end())
        marks.emplace_back(number, sent->second ? queue.accepted : queue.unanswered);
    if (marks.empty()) continue;
    platform::NamedLockGuard lock("protectbrisko");
    bool done = db.Begin();
    for (const auto& [number, status] : marks)
      done = done && db.Execute(std::string("UPDATE ") + queue.table + " SET " + queue.statusColumn + " = ? WHERE " +
                                    "messagenumber = ? AND " + queue.statusColumn + " IN " + InList(queue.waiting),
                                {status, static_cast<long long>(number)});
    if (done && db.Commit()) {
      modLog::Log(std::to_string(marks.size()) + " messages of " + queue.table + " in " + db.DatabaseFile().string() +
                  " were sent by a copy of the file; they are marked so, not sent again.");
    } else {
      modLog::Log(std::string("Error marking the messages of ") + queue.table + " that a copy of the file sent: " +
                  db.ErrorMessage());
      db.Rollback();
    }
  }
}

}  // namespace

bool SettleSends(WriteFailure& failure) {
  // One at a time: the start's work and a forwarding turn may come together.
  static std::mutex settling;
  // The file in place last done, its identity and the records as they stood.
  struct Settled {
    Seen seen;
    std::string identity;
    int64_t records = -1;
  };
  static std::optional<Settled> settled;
  std::lock_guard lock(settling);
  auto db = OpenBriskoDatabase();
  // A file that cannot be used sends nothing: its own open says why.
  if (!db->Connected()) return true;
  const std::optional<Seen> seen = SeenNow(db->DatabaseFile());
  std::string identity = DataFileIdentity(*db);
  const int64_t records = modFileRecords::OthersWrites();
  // The same file as last done, unchanged since (a file put in its place may take the inode of
  // the one removed, never its identity, size and time too), and nothing recorded elsewhere since.
  if (seen && settled && settled->seen == *seen && !identity.empty() && settled->identity == identity &&
      settled->records == records)
    return true;
  const bool given = identity.empty();
  if (given) identity = GiveIdentity(*db);
  if (identity.empty()) {
    failure = FailureOf(*db);
    if (failure.kind == platform::DbErrorKind::None) failure.kind = platform::DbErrorKind::Other;
    return false;
  }
  if (!TakeFileSends(*db, identity, given, failure)) {
    modLog::Log("Error recording what " + db->DatabaseFile().string() + " marks sent: " + failure.Text());
    return false;
  }
  MarkRecordedSends(*db, identity);
  if (seen) settled = Settled{*seen, identity, records};
  return true;
}

bool ApplyNecessaryUpdates() {
  static const std::vector<UpgradeStep> steps = [] {
    namespace general = modGeneralSettings;
    std::vector<UpgradeStep> list;
    // The general settings' columns that later versions added, as their rows say.
    for (general::ColumnStep& c : general::ColumnSteps())
      list.push_back(AddColumn(false, c.table, c.column, c.type, std::move(c.fill)));
    list.push_back(AddTable(false, "Forwards", kForwards));
    for (int t = 0; t < general::kTableCount; ++t) {
      if (general::kTables[t].made != general::Made::kWithAnUpgrade) continue;
      const auto make = general::MakeTable(static_cast<general::Table>(t));
      list.push_back(AddTable(false, general::kTables[t].name, make[0],
                              make.size() > 1 ? std::optional(make[1]) : std::nullopt));
    }
    const UpgradeStep later[] = {
        AddColumn(true, "ReportingMessages", "messageguid", "text"),
        AddColumn(true, "TrainingMessages", "messageguid", "text"),
        // Its log line as earlier versions wrote it.
        {true,
         "CREATE TABLE ForwardQueue (messagenumber integer, messagestatus integer, messagesubject text, messageguid "
         "text, messagecontent text, PRIMARY KEY(messagenumber))",
         std::nullopt, "ForwardQueue table already up to date.", "ForwardQueue added successfully."},
        AddColumn(true, "ForwardQueue", "messageguid", "text"),
        // The forwarder's failed attempts and the time (seconds since 1970) of its next one.
        AddColumn(true, "ForwardQueue", "attempts", "integer"),
        AddColumn(true, "ForwardQueue", "nextattempt", "integer"),
        // The time of the forwarder's first counted attempt: a row is given up days after it.
        AddColumn(true, "ForwardQueue", "firstattempt", "integer"),
        // Every attempt made, answered or not: the forwarder's wait before the next grows with it.
        AddColumn(true, "ForwardQueue", "tries", "integer"),
        // Its identity is given below, once every step ran.
        AddTable(true, "DataFile", kDataFile),
        AddTable(true, "TrainingQueue", kTrainingQueue),
        // A queue an older version left holds row numbers only: each is tied to the message that
        // stands at its number now, the one that version would have trained.
        AddColumn(true, "TrainingQueue", "messageguid", "text",
                  "UPDATE TrainingQueue SET messageguid = (SELECT messageguid FROM TrainingMessages WHERE "
                  "TrainingMessages.messagenumber = TrainingQueue.messagenumber)"),
        // The messages trained before it are known by their rows as the next training meets them.
        AddTable(true, "TrainedMessages", kTrainedMessages),
    };
    list.insert(list.end(), std::begin(later), std::end(later));
    return list;
  }();

  auto prefs = OpenPreferencesDatabase();
  modAssert::Assert(prefs != nullptr, "Error opening Preferences database.");
  auto brisko = OpenBriskoDatabase();
  modAssert::Assert(brisko != nullptr, "Error opening Brisko database.");
  for (const auto& step : steps) {
    Database& db = step.brisko ? *brisko : *prefs;
    if (!db.Execute(step.sql)) {
      modLog::Log(step.upToDate);
      continue;
    }
    modLog::Log(step.done);
    if (step.followUp) db.Execute(*step.followUp);
    db.Commit();
  }
  prefs->Close();
  brisko->Close();
  return true;
}

std::string DataFileIdentity(Database& db) {
  Unwatched probe;  // a file without the table holds none: no write failed
  auto rs = db.Query("SELECT identity FROM DataFile");
  return rs && !rs->AtEnd() ? rs->Field("identity").StringValue() : std::string();
}

bool IsValidRSwRecord(const RecordSet* rs) { return platform::IsValidRecordSet(rs); }

void LogForwardingSwitch(bool on) {
  modLog::Log(on ? "Collecting forwarding messages ON" : "Collecting forwarding messages OFF");
}

std::optional<double> RatingThreshold() {
  auto settings = modSettings::CurrentBriskoSettings();
  if (!settings) return std::nullopt;
  if (!settings->hasThreshold) return 0.0;
  // The stored text's leading number, its fraction dropped.
  double v = text::Val(settings->threshold);
  if (!(v > -1e15 && v < 1e15)) v = 0.0;  // NaN, infinite or absurd texts
  return static_cast<double>(static_cast<int64_t>(v)) / 100.0;
}

}  // namespace modDatabase
