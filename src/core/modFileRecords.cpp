#include "core/modFileRecords.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "core/modLog.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modFileRecords {
namespace {

using platform::Database;

// A send's state, as stored.
enum class State : int32_t { kSending = 0, kAccepted = 1, kUnanswered = 2 };

constexpr const char* kFileName = "brisko.records";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string OwnToken() { return platform::ProcessToken(); }

// The tables, and what earlier versions kept: a send's row key came later, and the records stood
// in the user's state folder, where a copy started with another environment did not find them
// (what cannot be read of those stays there). Whether the tables are there.
bool GiveTables(Database& db, bool made) {
  static std::mutex mutex;
  // The files given them, by path, device and inode.
  static std::set<std::tuple<std::filesystem::path, uint64_t, uint64_t>> done;
  uint64_t device = 0, inode = 0;
  const bool known = platform::FileIdentity(db.DatabaseFile(), device, inode);
  std::lock_guard lock(mutex);
  if (!made && known && done.count({db.DatabaseFile(), device, inode}) != 0) return true;
  db.Execute("CREATE TABLE IF NOT EXISTS Sends (identity text, queue integer, messageguid text, state integer, "
             "owner text, since integer, rowkey text, PRIMARY KEY(identity, queue, messageguid))");
  if (!db.Query("SELECT rowkey FROM Sends LIMIT 0")) db.Execute("ALTER TABLE Sends ADD rowkey text");
  db.Execute("CREATE INDEX IF NOT EXISTS SendsByRow ON Sends (rowkey)");
  db.Execute("DROP INDEX IF EXISTS SendsByGuid");
  db.Execute("CREATE TABLE IF NOT EXISTS Files (identity text PRIMARY KEY, since integer)");
  const std::filesystem::path earlier = platform::StateFolder() / kFileName;
  std::error_code ec;
  if (made && std::filesystem::exists(earlier, ec) && !std::filesystem::equivalent(earlier, db.DatabaseFile(), ec) &&
      db.Execute("ATTACH DATABASE ? AS earlier", {earlier.string()})) {
    if (db.Execute("INSERT OR IGNORE INTO Sends (identity, queue, messageguid, state, owner, since) "
                   "SELECT identity, queue, messageguid, state, owner, since FROM earlier.Sends"))
      modLog::Log("The records of sends in " + earlier.string() + " are read into " + db.DatabaseFile().string() +
                  ", where every copy of Brisko on the data folder finds them.");
    db.Execute("DETACH DATABASE earlier");
  }
  const bool there = db.Query("SELECT rowkey FROM Sends LIMIT 0") && db.Query("SELECT since FROM Files LIMIT 0");
  if (known && there) done.insert({db.DatabaseFile(), device, inode});
  return there;
}

modDatabase::WriteFailure FailureOf(const Database& db, const std::filesystem::path& file) {
  modDatabase::WriteFailure failure = modDatabase::FailureOf(db);
  if (failure.file.empty()) failure.file = file;
  if (failure.kind == platform::DbErrorKind::None) failure.kind = platform::DbErrorKind::Unavailable;
  return failure;
}

// The records' connection, kept while the file at their path stays the same (its pages stay in
// its cache, so a look costs the same however large the file grows); the caller holds g_mutex.
struct Kept {
  std::optional<Database> db;
  std::filesystem::path file;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t process = 0;  // a connection is not carried across a fork
};
Kept g_kept;

// The records, made with their tables when missing; null with the failure when they cannot be
// had. Their failures are said by the callers, not counted as the data files'. The caller holds
// g_mutex.
Database* Open(modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File();
  if (file.empty()) {
    failure = {platform::DbErrorKind::Unavailable, "brisko.records", "there is no data folder"};
    return nullptr;
  }
  uint64_t device = 0, inode = 0;
  if (g_kept.db && g_kept.file == file && g_kept.process == platform::ProcessId() &&
      platform::FileIdentity(file, device, inode) && device == g_kept.device && inode == g_kept.inode)
    return &*g_kept.db;
  // One inherited across a fork is left as it is, never used nor closed (SQLite's rule).
  if (g_kept.db && g_kept.process != platform::ProcessId()) new Database(std::move(*g_kept.db));
  g_kept.db.reset();
  Database db(file);
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  const bool connected = platform::CreatePrivateFolder(file.parent_path()) &&
                         (exists ? db.Connect() : db.CreateDatabaseFile());
  if (connected && GiveTables(db, !exists)) {
    if (platform::FileIdentity(file, device, inode)) {
      g_kept = {std::move(db), file, device, inode, platform::ProcessId()};
      return &*g_kept.db;
    }
  }
  failure = FailureOf(db, file);
  if (failure.message.empty()) failure.message = "its folder cannot be written";
  return nullptr;
}

std::mutex g_mutex;

// A record's state as it stands, or why it is left out ("" for none of ours).
struct Read {
  std::optional<State> state;
  std::string owner;
  std::string odd;
};

Read ReadRecord(const platform::RecordSet& rs) {
  Read read;
  const std::string kind = rs.Field("kind").StringValue();
  if (kind == "null") {
    read.odd = "holds no state";
    return read;
  }
  if (kind != "integer") {
    read.odd = "holds a state that is not a number (\"" + rs.Field("state").StringValue() + "\")";
    return read;
  }
  const int64_t state = rs.Field("state").IntegerValue();
  if (state < 0 || state > 2) {
    read.odd = "holds an unknown state (" + std::to_string(state) + ")";
    return read;
  }
  read.state = static_cast<State>(state);
  read.owner = rs.Field("owner").StringValue();
  if (read.state == State::kSending && read.owner.empty()) {
    read.state.reset();
    read.odd = "holds a send under way that no process owns";
  }
  return read;
}

constexpr const char* kReadRecord =
    "SELECT typeof(state) AS kind, state, owner FROM Sends WHERE identity = ? AND queue = ? AND messageguid = ?";

}  // namespace

std::filesystem::path File() {
  const auto folder = platform::RecordsFolder();
  return folder ? *folder / kFileName : std::filesystem::path();
}

bool Usable(std::string& why) {
  const std::filesystem::path file = File();
  if (file.empty()) {
    why = "there is no data folder";
    return false;
  }
  const std::filesystem::path folder = file.parent_path();
  std::error_code ec;
  const std::filesystem::path used = std::filesystem::exists(file, ec) ? file : folder;
  if (!platform::CreatePrivateFolder(folder)) {
    why = folder.string() + " cannot be made";
    return false;
  }
  if (const std::string notWritable = platform::NotWritable(used); !notWritable.empty()) {
    why = used.string() + " cannot be written (" + notWritable + ")";
    return false;
  }
  return true;
}

std::string RowKey(Queue queue, int64_t number, std::string_view content) {
  return text::Digest(std::to_string(static_cast<int32_t>(queue)) + ":" + std::to_string(number) + ":" +
                      text::Digest(content));
}

Claim ClaimSend(const std::string& identity, Queue queue, const std::string& key, const std::string& rowKey,
                modDatabase::WriteFailure& failure, bool again) {
  if (identity.empty() || key.empty()) return Claim::kYours;  // nothing ties it to a file
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  Database* db = Open(failure);
  if (!db) return Claim::kFailed;
  const platform::DbParams where = {identity, static_cast<int32_t>(queue), key};
  // Each step a single statement, so that two processes never both take it.
  for (int round = 0; round < 3; ++round) {
    if (!db->Execute("INSERT INTO Sends (identity, queue, messageguid, state, owner, since, rowkey) VALUES "
                     "(?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                     {identity, static_cast<int32_t>(queue), key, static_cast<int32_t>(State::kSending), OwnToken(),
                      static_cast<long long>(Now()), rowKey}))
      break;
    if (db->Changes() == 1) return Claim::kYours;
    auto rs = db->Query(kReadRecord, where);
    if (!rs) break;
    if (rs->AtEnd()) continue;  // released meanwhile
    const Read read = ReadRecord(*rs);
    if (!read.odd.empty()) {
      failure = {platform::DbErrorKind::None, File(), read.odd};
      return Claim::kOdd;
    }
    if (read.state == State::kAccepted) return Claim::kSent;
    // Sent once more by the user's choice, the record stays as it is until the answer.
    if (read.state == State::kUnanswered) return again ? Claim::kYours : Claim::kUnanswered;
    if (read.owner == OwnToken()) return Claim::kYours;
    if (platform::ProcessRuns(read.owner)) return Claim::kOtherCopy;
    // Its sender ended before the peer's answer: it is free again.
    if (!db->Execute("UPDATE Sends SET owner = ?, since = ?, rowkey = IFNULL(rowkey, ?) WHERE identity = ? AND "
                     "queue = ? AND messageguid = ? AND state = ? AND owner = ?",
                     {OwnToken(), static_cast<long long>(Now()), rowKey, identity, static_cast<int32_t>(queue), key,
                      static_cast<int32_t>(State::kSending), read.owner}))
      break;
    if (db->Changes() == 1) {
      modLog::Log("The send of " + key + " begun by a copy of Brisko that ended before the answer is taken over.");
      return Claim::kYours;
    }
  }
  failure = FailureOf(*db, File());
  return Claim::kFailed;
}

bool RecordSend(const std::string& identity, Queue queue, const std::string& key, bool accepted,
                modDatabase::WriteFailure& failure) {
  if (identity.empty() || key.empty()) return true;
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  Database* db = Open(failure);
  if (!db) return false;
  const auto state = static_cast<int32_t>(accepted ? State::kAccepted : State::kUnanswered);
  if (db->Execute("INSERT INTO Sends (identity, queue, messageguid, state, owner, since) VALUES (?, ?, ?, ?, ?, ?) "
                  "ON CONFLICT DO UPDATE SET state = excluded.state, owner = excluded.owner, since = excluded.since",
                  {identity, static_cast<int32_t>(queue), key, state, OwnToken(), static_cast<long long>(Now())}))
    return true;
  failure = FailureOf(*db, File());
  return false;
}

void ReleaseSend(const std::string& identity, Queue queue, const std::string& key) {
  if (identity.empty() || key.empty()) return;
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  modDatabase::WriteFailure failure;
  Database* db = Open(failure);
  // One left claimed is free once this process ends.
  if (db) {
    db->Execute("DELETE FROM Sends WHERE identity = ? AND queue = ? AND messageguid = ? AND state = ? AND owner = ?",
                {identity, static_cast<int32_t>(queue), key, static_cast<int32_t>(State::kSending), OwnToken()});
  }
}

std::map<std::string, bool> Recorded(const std::string& identity, Queue queue, const std::vector<std::string>& keys) {
  std::map<std::string, bool> recorded;
  if (identity.empty() || keys.empty()) return recorded;
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  modDatabase::WriteFailure failure;
  Database* db = Open(failure);
  if (!db) return recorded;
  for (const std::string& key : keys) {
    auto rs = db->Query(kReadRecord, {identity, static_cast<int32_t>(queue), key});
    if (!rs || rs->AtEnd()) continue;
    const Read read = ReadRecord(*rs);
    if (read.state == State::kAccepted || read.state == State::kUnanswered)
      recorded[key] = read.state == State::kAccepted;
  }
  return recorded;
}

int64_t OthersWrites() {
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  modDatabase::WriteFailure failure;
  Database* db = Open(failure);
  return db ? db->DataVersion() : -1;
}

std::string IdentityOfRows(const std::vector<std::string>& rowKeys) {
  if (rowKeys.empty()) return "";
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  modDatabase::WriteFailure failure;
  Database* db = Open(failure);
  if (!db) return "";
  std::map<std::string, size_t> shared;
  for (const std::string& rowKey : rowKeys) {
    if (rowKey.empty()) continue;
    // A send under way counts too: its message may go while the copy is taken.
    db->ForEach("SELECT identity FROM Sends WHERE rowkey = ? AND typeof(state) = 'integer' AND (state IN (?, ?) OR "
                "(state = ? AND IFNULL(owner, '') <> ''))",
                {rowKey, static_cast<int32_t>(State::kAccepted), static_cast<int32_t>(State::kUnanswered),
                 static_cast<int32_t>(State::kSending)},
                [&](const std::vector<platform::DbValue>& row) { ++shared[row.at(0).StringValue()]; });
  }
  std::string best;
  size_t most = 0;
  for (const auto& [identity, count] : shared)
    if (count > most) most = count, best = identity;
  return best;
}

bool Known(const std::string& identity) {
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  modDatabase::WriteFailure failure;
  Database* db = Open(failure);
  return db && platform::IsValidRecordSet(db->Query("SELECT since FROM Files WHERE identity = ?", {identity}).get());
}

bool TakeFileSends(const std::string& identity, const std::vector<FileSend>& sends,
                   modDatabase::WriteFailure& failure) {
  std::lock_guard lock(g_mutex);
  modDatabase::Unwatched unwatched;
  Database* db = Open(failure);
  if (!db) return false;
  const std::string owner = OwnToken();
  const long long now = Now();
  bool done = db->Begin();
  {
    // What the records hold already stands: a send under way, or recorded since. Such a record is
    // left unwritten unless it lacks its row's key: a rewrite would move its entry in the index by
    // row key, one page of its own at a random place in a large file, for every send read in.
    platform::Statement insert = db->PrepareStatement(
        "INSERT INTO Sends (identity, queue, messageguid, state, owner, since, rowkey) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO UPDATE SET rowkey = excluded.rowkey WHERE rowkey IS NULL");
    for (const FileSend& send : sends) {
      if (!done) break;
      if (send.key.empty()) continue;
      done = insert.Run({identity, static_cast<int32_t>(send.queue), send.key,
                         static_cast<int32_t>(send.accepted ? State::kAccepted : State::kUnanswered), owner, now,
                         send.rowKey});
    }
  }
  done = done && db->Execute("INSERT INTO Files VALUES (?, ?) ON CONFLICT DO NOTHING", {identity, now}) && db->Commit();
  if (done) return true;
  failure = FailureOf(*db, File());
  db->Rollback();
  return false;
}

}  // namespace modFileRecords
