#include "core/modFileRecords.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "core/modLog.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace modFileRecords {
namespace {

using platform::Database;

// A send's state, as stored.
enum class State : int32_t { kSending = 0, kAccepted = 1, kUnanswered = 2 };

constexpr const char* kFileName = "brisko.records";

// Failures of this file are said by its callers, not counted as the data files'.
class Unwatched {
 public:
  Unwatched() : m_previous(platform::SetFileFailureObserver(nullptr)) {}
  ~Unwatched() { platform::SetFileFailureObserver(m_previous); }
  Unwatched(const Unwatched&) = delete;
  Unwatched& operator=(const Unwatched&) = delete;

 private:
  const platform::FileFailureObserver* m_previous;
};

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string OwnToken() { return platform::ProcessToken(); }

// The records, made with their table when missing; unconnected with the failure when they
// cannot be had.
std::optional<Database> Open(modDatabase::WriteFailure& failure) {
  const std::filesystem::path file = File();
  Database db(file);
  std::error_code ec;
  const bool made = platform::CreatePrivateFolder(file.parent_path()) &&
                    (std::filesystem::exists(file, ec) ? db.Connect() : db.CreateDatabaseFile());
  if (made && db.Execute("CREATE TABLE IF NOT EXISTS Sends (identity text, queue integer, messageguid text, "
                         "state integer, owner text, since integer, PRIMARY KEY(identity, queue, messageguid))") &&
      db.Execute("CREATE INDEX IF NOT EXISTS SendsByGuid ON Sends (messageguid)"))
    return db;
  failure = modDatabase::FailureOf(db);
  if (failure.file.empty()) failure.file = file;
  if (failure.kind == platform::DbErrorKind::None) failure.kind = platform::DbErrorKind::Unavailable;
  if (failure.message.empty()) failure.message = "the state folder cannot be written";
  return std::nullopt;
}

std::mutex g_mutex;

}  // namespace

std::filesystem::path File() { return platform::StateFolder() / kFileName; }

Claim ClaimSend(const std::string& identity, Queue queue, const std::string& key,
                modDatabase::WriteFailure& failure) {
  if (identity.empty() || key.empty()) return Claim::kYours;  // nothing ties it to a file
  std::lock_guard lock(g_mutex);
  Unwatched unwatched;
  auto db = Open(failure);
  if (!db) return Claim::kFailed;
  const platform::DbParams where = {identity, static_cast<int32_t>(queue), key};
  // Each step a single statement, so that two processes never both take it.
  for (int round = 0; round < 3; ++round) {
    if (!db->Execute("INSERT INTO Sends VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                     {identity, static_cast<int32_t>(queue), key, static_cast<int32_t>(State::kSending), OwnToken(),
                      static_cast<long long>(Now())}))
      break;
    if (db->Changes() == 1) return Claim::kYours;
    auto rs = db->Query("SELECT state, owner FROM Sends WHERE identity = ? AND queue = ? AND messageguid = ?", where);
    if (!rs) break;
    if (rs->AtEnd()) continue;  // released meanwhile
    const auto state = static_cast<State>(rs->Field("state").IntegerValue());
    const std::string owner = rs->Field("owner").StringValue();
    if (state == State::kAccepted) return Claim::kSent;
    if (state == State::kUnanswered) return Claim::kUnanswered;
    if (owner == OwnToken()) return Claim::kYours;
    if (platform::ProcessRuns(owner)) return Claim::kOtherCopy;
    // Its sender ended before the peer's answer: it is free again.
    if (!db->Execute("UPDATE Sends SET owner = ?, since = ? WHERE identity = ? AND queue = ? AND messageguid = ? AND "
                     "state = ? AND owner = ?",
                     {OwnToken(), static_cast<long long>(Now()), identity, static_cast<int32_t>(queue), key,
                      static_cast<int32_t>(State::kSending), owner}))
      break;
    if (db->Changes() == 1) {
      modLog::Log("The send of " + key + " begun by a copy of Brisko that ended before the answer is taken over.");
      return Claim::kYours;
    }
  }
  failure = modDatabase::FailureOf(*db);
  if (failure.file.empty()) failure.file = File();
  return Claim::kFailed;
}

bool RecordSend(const std::string& identity, Queue queue, const std::string& key, bool accepted,
                modDatabase::WriteFailure& failure) {
  if (identity.empty() || key.empty()) return true;
  std::lock_guard lock(g_mutex);
  Unwatched unwatched;
  auto db = Open(failure);
  if (!db) return false;
  const auto state = static_cast<int32_t>(accepted ? State::kAccepted : State::kUnanswered);
  if (db->Execute("INSERT INTO Sends VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET state = excluded.state, "
                  "owner = excluded.owner, since = excluded.since",
                  {identity, static_cast<int32_t>(queue), key, state, OwnToken(), static_cast<long long>(Now())}))
    return true;
  failure = modDatabase::FailureOf(*db);
  return false;
}

void ReleaseSend(const std::string& identity, Queue queue, const std::string& key) {
  if (identity.empty() || key.empty()) return;
  std::lock_guard lock(g_mutex);
  Unwatched unwatched;
  modDatabase::WriteFailure failure;
  auto db = Open(failure);
  // One left claimed is free once this process ends.
  if (db) {
    db->Execute("DELETE FROM Sends WHERE identity = ? AND queue = ? AND messageguid = ? AND state = ? AND owner = ?",
                {identity, static_cast<int32_t>(queue), key, static_cast<int32_t>(State::kSending), OwnToken()});
  }
}

std::map<std::string, bool> RecordedSends(const std::string& identity, Queue queue) {
  std::map<std::string, bool> sends;
  if (identity.empty()) return sends;
  std::lock_guard lock(g_mutex);
  Unwatched unwatched;
  modDatabase::WriteFailure failure;
  auto db = Open(failure);
  if (!db) return sends;
  db->ForEach("SELECT messageguid, state FROM Sends WHERE identity = ? AND queue = ? AND state IN (?, ?)",
              {identity, static_cast<int32_t>(queue), static_cast<int32_t>(State::kAccepted),
               static_cast<int32_t>(State::kUnanswered)},
              [&](const std::vector<platform::DbValue>& row) {
                sends[row.at(0).StringValue()] = row.at(1).IntegerValue() == static_cast<int32_t>(State::kAccepted);
              });
  return sends;
}

std::string IdentitySharing(const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  std::lock_guard lock(g_mutex);
  Unwatched unwatched;
  modDatabase::WriteFailure failure;
  auto db = Open(failure);
  if (!db) return "";
  std::map<std::string, size_t> shared;
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    // A send under way counts too: its message may go while the copy is taken.
    db->ForEach("SELECT identity FROM Sends WHERE messageguid = ?", {key},
                [&](const std::vector<platform::DbValue>& row) { ++shared[row.at(0).StringValue()]; });
  }
  std::string best;
  size_t most = 0;
  for (const auto& [identity, count] : shared)
    if (count > most) most = count, best = identity;
  return best;
}

}  // namespace modFileRecords
