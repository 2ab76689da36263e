#include "classifiers/modWordTables.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "classifiers/modDataFileCache.h"
#include "core/SharedValue.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "platform/FileChanges.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"

namespace modWordTables {
namespace {
constexpr int64_t kCountCap = 65536;

// The snapshot as it stood at a generation of the file's change notices.
struct Watched {
  std::shared_ptr<const platform::FileWatch> watch;
  uint64_t generation = 0;
  std::shared_ptr<const Snapshot> snapshot;
};

struct Cache {
  std::mutex mutex;
  modDataFileCache::CachedConnection conn;
  int64_t version = -1;
  std::shared_ptr<const Snapshot> snapshot;
  std::filesystem::path snapshotFile;  // the place of the file it was read from
  core::SharedValue<const Watched> watched;  // read without the lock
};
Cache& TheCache() {
  static Cache cache;
  return cache;
}
std::atomic<bool> g_afresh{false};

bool LoadWords(platform::Database& db, const char* sql, WordCounts& counts, bool& exact) {
  size_t rows = 0;
  exact = true;
  const bool ok = db.ForEach(sql, {}, [&](const std::vector<platform::DbValue>& row) {
    ++rows;
    const auto* whole = std::get_if<int64_t>(&row[1].Raw());
    if (whole == nullptr || *whole != ToInt32(*whole) || row[0].IsNull()) exact = false;
    Store(counts, row[0].StringValue(), row[1].IntegerValue());
  });
  exact = exact && ok && rows == counts.size();
  return ok;
}

std::shared_ptr<const Snapshot> Load(platform::Database& db) {
  auto snapshot = std::make_shared<Snapshot>();
  auto good = std::make_shared<WordCounts>();
  auto bad = std::make_shared<WordCounts>();
  db.Execute("BEGIN");  // one read transaction: no save can land between the tables
  snapshot->goodFailed = !LoadWords(db, "SELECT word, weight FROM GoodWords", *good, snapshot->goodExact);
  snapshot->badFailed = !LoadWords(db, "SELECT word, weight FROM BadWords", *bad, snapshot->badExact);
  auto rs = db.Query("SELECT total, spam, ham FROM TotalMessages");
  snapshot->statsFailed = rs == nullptr;
  if (modDatabase::IsValidRSwRecord(rs)) {
    snapshot->hasStats = true;
    snapshot->totalMessages = ToInt32(rs->IdxField(1).IntegerValue());
    snapshot->totalSpam = ToInt32(rs->IdxField(2).IntegerValue());
    snapshot->totalHam = ToInt32(rs->IdxField(3).IntegerValue());
  }
  snapshot->changes = ChangeCount(db);
  db.Execute("COMMIT");
  snapshot->good = std::move(good);
  snapshot->bad = std::move(bad);
  return snapshot;
}
}  // namespace

int32_t ToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

int32_t AddCapped(int32_t current, int64_t count) {
  return ToInt32(std::min<int64_t>(static_cast<int64_t>(current) + count, kCountCap));
}

void Store(WordCounts& counts, const std::string& word, int64_t count) {
  auto it = counts.try_emplace(word, 0).first;
  // A word at 0 counts as absent: it takes the count as it is, without the cap.
  it->second = it->second == 0 ? ToInt32(count) : AddCapped(it->second, count);
}

void ReadAfresh(bool afresh) { g_afresh = afresh; }

bool CountChanges(platform::Database& db) {
  if (ChangeCount(db) >= 0) return true;
  bool ok = db.Execute("CREATE TABLE IF NOT EXISTS WordTableChanges (n integer)") &&
            db.Execute("INSERT INTO WordTableChanges (n) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM WordTableChanges)");
  for (const char* table : {"GoodWords", "BadWords", "TotalMessages"}) {
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      if (!ok) break;
      ok = db.Execute(std::string("CREATE TRIGGER IF NOT EXISTS ") + table + "Changed" + event + " AFTER " + event +
                      " ON " + table + " BEGIN UPDATE WordTableChanges SET n = n + 1; END");
    }
  }
  return ok;
}

bool KeepCountingChanges() {
  auto db = modDatabase::OpenBriskoDatabase();
  if (!db || !db->Connected()) return false;
  if (ChangeCount(*db) >= 0) return true;
  platform::NamedLockGuard guard("protectbrisko");
  if (!db->Begin()) return false;
  if (CountChanges(*db) && db->Commit()) return true;
  db->Rollback();
  return false;
}

int64_t ChangeCount(platform::Database& db) {
  // Only a count that all nine triggers keep tells of every change.
  auto kept = db.Query(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'WordTableChanges'), "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('GoodWordsChangedINSERT', "
      "'GoodWordsChangedUPDATE', 'GoodWordsChangedDELETE', 'BadWordsChangedINSERT', 'BadWordsChangedUPDATE', "
      "'BadWordsChangedDELETE', 'TotalMessagesChangedINSERT', 'TotalMessagesChangedUPDATE', "
      "'TotalMessagesChangedDELETE'))");
  if (!modDatabase::IsValidRSwRecord(kept) || kept->IdxField(1).IntegerValue() != 1 ||
      kept->IdxField(2).IntegerValue() != 9) {
    return -1;
  }
  return CountedChanges(db);
}

int64_t CountedChanges(platform::Database& db) {
  auto rs = db.Query("SELECT n FROM WordTableChanges");
  if (!modDatabase::IsValidRSwRecord(rs) || rs->IdxField(1).IsNull()) return -1;
  return rs->IdxField(1).IntegerValue();
}

std::shared_ptr<const Snapshot> Current() {
  if (g_afresh) {
    auto db = modDatabase::OpenBriskoDatabase();
    return Load(*db);
  }
  Cache& cache = TheCache();
  // While the kernel tells of no change to the file, the snapshot stands: no stat, no query.
  auto folder = platform::PreferencesFolder();
  std::shared_ptr<const platform::FileWatch> watch;
  uint64_t generation = 0;
  if (folder) {
    const auto file = *folder / "Brisko" / "brisko.data";
    std::shared_ptr<const Watched> watched = cache.watched.load();
    if (watched && watched->watch->File() == file) {
      generation = watched->watch->Generation();
      if (generation != 0 && generation == watched->generation && watched->snapshot) return watched->snapshot;
      watch = watched->watch;
    } else {
      watch = std::make_shared<const platform::FileWatch>(file);
      generation = watch->Generation();
    }
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto item = modPreferences::GetPreferencesFolderItem("brisko.data");
  if (!cache.conn.Fits(item)) {
    if (!cache.conn.Reopen(item, [] { return modDatabase::OpenBriskoDatabase(); })) {
      // No usable file (moved away, damaged): the tables as last read serve on. None read yet:
      // read as a filter always did, which yields empty, failed tables (the rating says it failed).
      if (cache.snapshot && item && cache.snapshotFile == *item) return cache.snapshot;
      auto db = modDatabase::OpenBriskoDatabase();
      return Load(*db);
    }
    cache.snapshot.reset();
  }
  int64_t version = cache.conn.Version();
  if (cache.snapshot && version >= 0 && version != cache.version && cache.snapshot->changes >= 0 &&
      ChangeCount(*cache.conn.DB()) == cache.snapshot->changes) {
    cache.version = version;  // another table changed: the snapshot stands
  }
  if (!(cache.snapshot && version >= 0 && version == cache.version)) {
    // data_version read inside the load's transaction would be the same: a commit after
    // the load raises it again, so at worst the next filter reads once more.
    auto loaded = Load(*cache.conn.DB());
    // Tables that could not be read leave those read before, and the next filter reads again.
    if (cache.snapshot && (loaded->goodFailed || loaded->badFailed || loaded->statsFailed)) return cache.snapshot;
    cache.snapshot = std::move(loaded);
    cache.snapshotFile = item.value_or(std::filesystem::path());
    cache.version = version;
  }
  // The generation was read before the version: a change since makes the next call look.
  if (watch) cache.watched.store(std::make_shared<const Watched>(Watched{watch, generation, cache.snapshot}));
  return cache.snapshot;
}

std::shared_ptr<const Snapshot> Kept() {
  if (g_afresh) return nullptr;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.snapshot || cache.version < 0) return nullptr;
  if (!cache.conn.Fits(modPreferences::GetPreferencesFolderItem("brisko.data"))) return nullptr;
  return cache.conn.Version() == cache.version ? cache.snapshot : nullptr;
}

bool IsCurrent(const std::shared_ptr<const Snapshot>& snapshot) { return snapshot && Kept() == snapshot; }

void Saved(std::shared_ptr<const Snapshot> after) {
  if (g_afresh) return;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto item = modPreferences::GetPreferencesFolderItem("brisko.data");
  if (!cache.conn.Ensure(item, [] { return modDatabase::OpenBriskoDatabase(); })) return;
  cache.snapshot = std::move(after);
  cache.snapshotFile = item.value_or(std::filesystem::path());
  cache.version = cache.conn.Version();
  // The save's own notices must not make the next filter read the file again.
  if (auto watched = cache.watched.load()) {
    cache.watched.store(std::make_shared<const Watched>(Watched{watched->watch, watched->watch->Generation(), cache.snapshot}));
  }
}

}  // namespace modWordTables
