#pragma once
// The word-statistics tables of "brisko.data" (GoodWords, BadWords, TotalMessages) as
// loaded by a filter: one immutable snapshot shared by every filter built while they did not
// change. A commit by any connection to the file (SQLite's data_version) that changed
// the three tables, or any commit while the file counts no changes to them, or a replaced
// file makes the next filter read the tables again. The three tables are read in one read
// transaction, so a snapshot never mixes two saves.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Database.h"
#include "platform/Text.h"

namespace modWordTables {

using WordCounts = text::CIDict<int32_t>;
using WordChanges = text::CIDict<std::optional<int32_t>>;  // nullopt: the word was deleted

struct Snapshot {
  std::shared_ptr<const WordCounts> good = std::make_shared<WordCounts>();
  std::shared_ptr<const WordCounts> bad = std::make_shared<WordCounts>();
  // Words saved by filters of this process since the tables were read, on top of good and
  // bad: a save hands the next filter its few changes instead of a copy of a whole table.
  std::shared_ptr<const WordChanges> goodSaved = std::make_shared<WordChanges>();
  std::shared_ptr<const WordChanges> badSaved = std::make_shared<WordChanges>();
  int32_t totalMessages = 0;
  int32_t totalSpam = 0;
  int32_t totalHam = 0;
  bool hasStats = false;  // TotalMessages holds a row
  // A table whose query failed: the snapshot holds less than the file.
  bool goodFailed = false;
  bool badFailed = false;
  bool statsFailed = false;
  // Each row of the table stands in the snapshot as it is stored (no two rows of one word,
  // every weight a whole number that fits): a save may then write only the changed rows.
  bool goodExact = false;
  bool badExact = false;
  // The word tables' change count (WordTableChanges) when they were read; -1 when the file
  // keeps none.
  int64_t changes = -1;
};

// The tables as they stand in the file now. A commit that left the three tables alone (a
// collected message) keeps the snapshot: the file counts the changes to them.
std::shared_ptr<const Snapshot> Current();

// Makes the file count every change to the three tables (a table and triggers, kept when
// present); on a connection inside a write transaction, under the writers' lock.
bool CountChanges(platform::Database& db);
// Makes the file count the changes to the three tables, as a save does, when it does not yet
// (tables that no save of this program wrote), under the writers' lock: else every commit to
// it, such as a relay collecting a message, would have the next filter read them again.
// Whether the file counts them.
bool KeepCountingChanges();
// The file's count of changes to the three tables; -1 when it keeps none.
int64_t ChangeCount(platform::Database& db);
// The same after CountChanges succeeded in this transaction: only the count is read, since
// the triggers that keep it are known to stand.
int64_t CountedChanges(platform::Database& db);

// True when `snapshot` is what the file holds now (no commit since it was read or saved);
// never reads the tables.
bool IsCurrent(const std::shared_ptr<const Snapshot>& snapshot);
// The kept snapshot when it is what the file holds now, else null; never reads the tables.
std::shared_ptr<const Snapshot> Kept();

// After a save that wrote all three tables (the caller still holds the writers' lock):
// `after` holds what the file now holds and becomes the current snapshot without reading
// the file again.
void Saved(std::shared_ptr<const Snapshot> after);

// Adds a stored count to a word the way a load or a training does: a new word takes the
// count, a present one adds it with the sum capped at 65536.
void Store(WordCounts& counts, const std::string& word, int64_t count);
int32_t AddCapped(int32_t current, int64_t count);
// A stored count or total as a snapshot holds it: clamped to 32 bits.
int32_t ToInt32(int64_t v);

// Reads the tables from the file at every Current() instead of keeping a snapshot (the
// way to compare both in benchmarks and tests).
void ReadAfresh(bool afresh);

}  // namespace modWordTables
