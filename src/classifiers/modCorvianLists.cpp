#include "classifiers/modCorvianLists.h"

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "classifiers/clsCorvian.h"
#include "classifiers/clsSpellCheckResult.h"
#include "classifiers/clsSpellChecker.h"
#include "classifiers/modWordTables.h"
#include "core/App.h"
#include "core/SharedValue.h"
#include "core/WriteWatch.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modUIDL.h"
#include "parsing/clsMessageParser.h"
#include "platform/NamedLock.h"

namespace modCorvianLists {
using modDatabase::ReportingStatus;
using modDatabase::Stored;
using modDatabase::TrainingStatus;

namespace {

const char* Table(WordList list) { return list == WordList::Good ? "GoodWords" : "BadWords"; }

// Each non-ASCII character becomes '?', so words in ASCII letters pass unchanged and a
// punctuation-like mark is trimmed from a word's ends as the spell checker trims others.
std::string ToAscii(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      out += '?';  // the lead byte of a UTF-8 sequence (or a stray byte); followers are dropped
    }
  }
  return out;
}

struct TrainingHooks {
  std::function<std::optional<PaneEdits>()> before;
  std::function<void(bool, const std::string&)> stored;
  std::function<void()> after;
};
core::SharedValue<const TrainingHooks> g_hooks;

std::mutex g_outsideMutex;
OutsideTrainings g_outside;  // under g_outsideMutex

core::SharedValue<const std::function<void(WordList)>> g_pageProbe;

// One training from outside the window at a time: the edits one hands over are stored before any
// other save of the filter may give their rows new keys.
std::mutex g_outsideTraining;

// Statements whose failure is no failure of the caller's work (a read tried again under the lock,
// a write told apart) reach no watch of the thread.
using modDatabase::Unwatched;

// Rows per read of a word table: a writer of the file waits for no more than one such read.
constexpr int64_t kWordPage = 1000;

// The rows of a word table in stored order, read a page at a time; nullopt when the stop came.
// With `lockEachPage` each page is read under the lock, as the writers write, so that the read
// and the writers take turns instead of polling the file for each other; after each page the file
// is left free for as long as the page took, for a writer that waits to get it first.
std::optional<std::vector<WordRow>> ReadWordPages(platform::Database& db, WordList list, const std::stop_token& stop,
                                                  bool lockEachPage) {
  std::vector<WordRow> rows;
  const std::string sql = std::string("SELECT wordnumber, word, weight FROM ") + Table(list) +
                          " WHERE wordnumber > ? ORDER BY wordnumber LIMIT ?";
  int64_t after = INT64_MIN;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    int64_t got = 0;
    std::chrono::steady_clock::duration held{};
    {
      std::optional<platform::NamedLockGuard> guard;
      if (lockEachPage) guard.emplace("protectbrisko");
      const auto start = std::chrono::steady_clock::now();  // the wait for the lock is none of it
      db.ForEach(sql, {after, kWordPage}, [&](const std::vector<platform::DbValue>& row) {
        rows.push_back({row[0].IntegerValue(), row[1].StringValue(), row[2].StringValue()});
        after = rows.back().key;
        ++got;
      });
      held = std::chrono::steady_clock::now() - start;
    }
    if (const auto probe = g_pageProbe.load()) (*probe)(list);
    if (got < kWordPage) return rows;
    if (lockEachPage) std::this_thread::sleep_for(held);
  }
}

// Writes the count of a word table into TotalMessages, under the lock: `read` rows as read
// while the tables counted `changes`, else (a save came since, or the file counts no changes)
// as the table holds them now.
void WriteWordTotal(platform::Database& db, WordList list, int64_t read, int64_t changes) {
  platform::NamedLockGuard guard("protectbrisko");
  // Taken before this load writes the totals: the filters' snapshot then only needs them.
  const auto kept = modWordTables::Kept();
  db.Begin();
  int64_t n = read;
  if (changes < 0 || modWordTables::ChangeCount(db) != changes) {
    auto count = db.Query(std::string("SELECT count(*) FROM ") + Table(list));
    n = modDatabase::IsValidRSwRecord(count) ? count->IdxField(1).IntegerValue() : read;
  }
  const bool good = list == WordList::Good;
  int64_t total = n, spam = good ? 0 : n, ham = good ? n : 0;
  auto rs = db.Query("SELECT rowid, spam, ham, total FROM TotalMessages");
  bool written = false;
  if (modDatabase::IsValidRSwRecord(rs)) {
    spam = good ? rs->IdxField(2).IntegerValue() : n;
    ham = good ? n : rs->IdxField(3).IntegerValue();
    total = spam + ham;
    // Totals that stand as they are need no write (which would count as a change of the tables).
    const platform::DbValue& count = good ? rs->IdxField(3) : rs->IdxField(2);
    const platform::DbValue& stored = rs->IdxField(4);
    if (!count.IsNull() && count.IntegerValue() == n && !stored.IsNull() && stored.IntegerValue() == total) {
      db.Commit();
      return;
    }
    written = db.Execute(good ? "UPDATE TotalMessages SET ham = ?, total = ? WHERE rowid = ?"
                              : "UPDATE TotalMessages SET spam = ?, total = ? WHERE rowid = ?",
                         {n, total, rs->IdxField(1).IntegerValue()});
  } else {
    written = db.Execute("INSERT INTO TotalMessages (total, spam, ham) VALUES (?, ?, ?)", {total, spam, ham});
  }
  const int64_t after = modWordTables::ChangeCount(db);
  if (db.Commit() && written && kept) {
    auto snapshot = std::make_shared<modWordTables::Snapshot>(*kept);
    snapshot->changes = after;
    snapshot->hasStats = true;
    snapshot->totalMessages = modWordTables::ToInt32(total);
    snapshot->totalSpam = modWordTables::ToInt32(spam);
    snapshot->totalHam = modWordTables::ToInt32(ham);
    modWordTables::Saved(std::move(snapshot));
  }
}

}  // namespace

std::vector<WordRow> LoadWordList(WordList list, std::stop_token stop) {
  auto db = modDatabase::OpenBriskoDatabase();
  // The file's count of changes to the word tables tells whether a save came between two pages.
  std::optional<std::vector<WordRow>> rows;
  int64_t changes = -1;
  for (int tries = 0; !rows && tries < 3; ++tries) {
    changes = modWordTables::ChangeCount(*db);
    if (changes < 0) break;
    rows = ReadWordPages(*db, list, stop, true);
    if (stop.stop_requested()) return {};
    if (modWordTables::ChangeCount(*db) != changes) rows.reset();
  }
  if (!rows) {
    // Saves kept coming, or the file counts none (no filter has saved it): the pages in one read,
    // under the lock for all of them (a writer holding it would wait for the read's end).
    platform::NamedLockGuard guard("protectbrisko");
    db->Begin();
    changes = modWordTables::ChangeCount(*db);
    rows = ReadWordPages(*db, list, stop, false);
    db->Commit();
    if (!rows) return {};
  }
  WriteWordTotal(*db, list, static_cast<int64_t>(rows->size()), changes);
  return std::move(*rows);
}

std::optional<int64_t> LoadThreshold() {
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT threshold FROM RatingThreshold");
  if (!modDatabase::IsValidRSwRecord(rs)) return std::nullopt;
  return rs->IdxField(1).IntegerValue();
}

namespace {
// False when a statement failed: then nothing of the save may be committed.
bool SaveList(platform::Database& db, const char* table, const std::vector<int32_t>& deleted,
              const std::vector<WordRow>& rows, std::vector<int64_t>& keys) {
  const std::string name = table;
  platform::Statement remove = db.PrepareStatement("DELETE FROM " + name + " WHERE wordnumber = ?");
  platform::Statement insert = db.PrepareStatement("INSERT INTO " + name + " (word, weight) VALUES (?, ?)");
  platform::Statement update = db.PrepareStatement("UPDATE " + name + " SET word = ?, weight = ? WHERE wordnumber = ?");
  if (!remove.Valid() || !insert.Valid() || !update.Valid()) return false;
  for (int32_t key : deleted) {
    if (key != -1 && !remove.Run({key})) return false;
  }
  keys.reserve(rows.size());
  for (const WordRow& row : rows) {
    const auto weight = modHelpers::WholeNumber(row.weight);
    if (!weight || row.key < -1) {
      keys.push_back(row.key);
      continue;
    }
    if (row.key == -1) {
      if (!insert.Run({row.word, *weight})) return false;
      keys.push_back(db.LastRowID());
    } else {
      if (!update.Run({row.word, *weight, row.key})) return false;
      keys.push_back(row.key);
    }
  }
  return true;
}
}  // namespace

SavedKeys SaveWordEdits(const PaneEdits& edits) {
  SavedKeys saved;
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  bool ok = db->Begin() && SaveList(*db, "GoodWords", edits.deletedGood, edits.good, saved.good) &&
            SaveList(*db, "BadWords", edits.deletedBad, edits.bad, saved.bad);
  if (ok) {
    if (auto threshold = modHelpers::WholeNumber(edits.threshold)) {
      ok = db->Execute("UPDATE RatingThreshold SET threshold = ?", {*threshold});
    }
  }
  saved.ok = ok && db->Commit();
  if (!saved.ok) {
    modLog::Log("Error saving the Corvian word lists, " + db->ErrorMessage());
    db->Rollback();
    saved.good.clear();
    saved.bad.clear();
  }
  return saved;
}

std::vector<TrainingRow> LoadTrainingMessages() {
  std::vector<TrainingRow> rows;
  auto db = modDatabase::OpenBriskoDatabase();
  db->ForEach("SELECT messagenumber, status, messagesubject, messagefrom FROM TrainingMessages", {},
              [&](const std::vector<platform::DbValue>& row) {
                rows.push_back({row[0].IntegerValue(), row[1].IntegerValue(), row[2].StringValue(), row[3].StringValue()});
              });
  return rows;
}

std::optional<std::string> TrainingMessageContent(int64_t key) {
  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagecontent FROM TrainingMessages WHERE messagenumber = ?", {key});
  if (!modDatabase::IsValidRSwRecord(rs)) return std::nullopt;
  return rs->IdxField(1).StringValue();
}

namespace {

// A piece of a training: as many messages as this, or as are counted in this time, whichever
// comes first. Each piece is one commit; the time keeps the lock and the write short for the
// relays and readers waiting meanwhile, and a quit's wait short.
constexpr size_t kPieceMessages = 200;
constexpr auto kPieceTime = std::chrono::milliseconds(500);

// The messages of a training, queued with the status asked for, in one commit. Each is queued
// with its stored key: a removed row's number may be given to a message collected later, which
// the queue must not train.
bool Queue(const std::vector<int64_t>& keys, TrainingStatus status) {
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  bool ok = db->Begin();
  platform::Statement insert = db->PrepareStatement(
      "INSERT OR REPLACE INTO TrainingQueue (messagenumber, status, messageguid) "
      "SELECT messagenumber, ?, messageguid FROM TrainingMessages WHERE messagenumber = ?");
  ok = ok && insert.Valid();
  for (size_t i = 0; ok && i < keys.size(); ++i) ok = insert.Run({Stored(status), keys[i]});
  ok = ok && db->Commit();
  if (!ok) {
    modLog::Log("Error queueing the training, " + db->ErrorMessage());
    db->Rollback();
  }
  return ok;
}

// Takes keys out of the queue (a training that failed has said so already).
void Unqueue(const std::vector<int64_t>& keys) {
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  platform::Statement remove = db->PrepareStatement("DELETE FROM TrainingQueue WHERE messagenumber = ?");
  for (int64_t key : keys) remove.Run({key});
  db->Commit();
}

}  // namespace

namespace {

// A message as a training reads it, and what it is known by.
struct TrainedMessage {
  clsMessageParser parser;
  std::string digest;
  explicit TrainedMessage(const std::string& raw) {
    parser.RawMessageSource(raw);
    parser.ParseEnvelope();
    digest = clsCorvian::TrainingDigest(parser);
  }
};

// Whether a training row's text is the message known by `digest`.
bool Holds(const std::string& rowText, const std::string& digest) { return TrainedMessage(rowText).digest == digest; }

const char* KindWord(TrainingStatus kind) { return kind == TrainingStatus::kBad ? "bad" : "good"; }

// How the filter counts a message: the kind (kGood or kBad; kCollected when it never counted it)
// and the row that last held it (-1 for none known).
struct Standing {
  TrainingStatus kind = TrainingStatus::kCollected;
  int64_t row = -1;
  bool recorded = false;  // by its content, as this version records it
};

// How the filter counts the message; nullopt when that could not be read. A file of an earlier
// version recorded it only by the status of the message's rows, found by its key: those rows,
// when they hold it, say it.
std::optional<Standing> CountedAs(platform::Database& db, const TrainedMessage& message) {
  Standing standing;
  std::optional<int64_t> status;
  if (!db.ForEach("SELECT status, messagenumber FROM TrainedMessages WHERE digest = ?", {message.digest},
                  [&](const std::vector<platform::DbValue>& row) {
                    status = row[0].IntegerValue();
                    if (!row[1].IsNull()) standing.row = row[1].IntegerValue();
                  }))
    return std::nullopt;
  standing.recorded = status.has_value();
  if (!status && !message.parser.MessageID().empty()) {
    const bool read = db.ForEach(
        "SELECT status, messagecontent, messagenumber FROM TrainingMessages WHERE messageguid = ? AND status IN "
        "(?, ?) ORDER BY messagenumber DESC",
        {modUIDL::GetUIDL(message.parser), Stored(TrainingStatus::kGood), Stored(TrainingStatus::kBad)},
        [&](const std::vector<platform::DbValue>& row) {
          if (status || !Holds(row[1].StringValue(), message.digest)) return;
          status = row[0].IntegerValue();
          standing.row = row[2].IntegerValue();
        });
    if (!read) return std::nullopt;
  }
  if (status) standing.kind = *status == Stored(TrainingStatus::kBad) ? TrainingStatus::kBad : TrainingStatus::kGood;
  return standing;
}

// Records how the filter counts the message now, and the row that holds it (-1: the one recorded).
bool Record(platform::Database& db, const std::string& digest, TrainingStatus kind, int64_t row) {
  return db.Execute(
      "INSERT INTO TrainedMessages (digest, status, messagenumber) VALUES (?, ?, ?) ON CONFLICT (digest) DO UPDATE "
      "SET status = excluded.status, messagenumber = coalesce(excluded.messagenumber, messagenumber)",
      {digest, Stored(kind), row < 0 ? platform::DbValue() : platform::DbValue(row)});
}

// Counts the message as `kind` (kGood or kBad) in the filter, inside the training's transaction,
// as Counted says, and records how the filter counts it, held in `row` when given; with
// `addToFriends` a sender trained as good becomes a friend. The row that held it before (-1 for
// none known) goes into `heldBefore`. nullopt when the record could not be read or written.
std::optional<Counted> CountMessage(platform::Database& db, clsCorvian& filter, const TrainedMessage& message,
                                    TrainingStatus kind, bool addToFriends, int64_t row, int64_t& heldBefore) {
  const std::optional<Standing> before = CountedAs(db, message);
  if (!before) return std::nullopt;
  heldBefore = before->row;
  if (kind == TrainingStatus::kGood && addToFriends) clsCorvian::AddSenderToFriends(message.parser);
  Counted counted = Counted::kAlready;
  if (before->kind == kind) {
    modLog::Log(std::string("The message was trained as ") + KindWord(kind) + " before; it is not counted again.");
  } else if (before->kind != TrainingStatus::kCollected) {
    filter.TakeFromFilter(message.parser, before->kind);
    filter.AddToFilter(message.parser, kind, false);
    counted = Counted::kMoved;
    modLog::Log(std::string("The message was trained as ") + KindWord(before->kind) +
                " before; its words now count as " + KindWord(kind) + ".");
  } else {
    filter.AddToFilter(message.parser, kind, false);
    counted = Counted::kAdded;
  }
  if (counted == Counted::kAlready && before->recorded && (row < 0 || row == before->row)) return counted;
  if (!Record(db, message.digest, kind, row)) return std::nullopt;
  return counted;
}

}  // namespace

TrainResult TrainMessages(const std::vector<int64_t>& keys, TrainingStatus kind, bool addToFriends,
                          bool moveToReporting, std::stop_token stop, const PieceStored& stored) {
  const bool bad = kind == TrainingStatus::kBad;
  const TrainingStatus status = bad ? TrainingStatus::kBad : TrainingStatus::kGood;
  TrainResult result;
  if (keys.empty()) return result;
  if (!Queue(keys, status)) {
    result.ok = false;
    result.left = keys.size();
    return result;
  }
  clsCorvian filter;
  size_t next = 0;  // the first key not yet taken by a piece
  while (next < keys.size() && !stop.stop_requested()) {
    const size_t first = next;
    std::vector<int64_t> piece;
    bool withdrew = false;
    // A message is marked trained exactly when its words are counted, and one moved to
    // reporting has its copy exactly then: the statuses and the copies go in the transaction of
    // the filter's save, so that a kill leaves each message trained with its copy or untrained
    // and still queued.
    const bool ok = filter.SaveWith([&](platform::Database& db) {
      next = first;
      piece.clear();
      withdrew = false;
      std::vector<std::string> subjects;
      const auto until = std::chrono::steady_clock::now() + kPieceTime;
      while (next < keys.size() && piece.size() < kPieceMessages && !stop.stop_requested() &&
             (piece.empty() || std::chrono::steady_clock::now() < until)) {
        const int64_t key = keys[next++];
        auto rs = db.Query("SELECT messagecontent, messagesubject FROM TrainingMessages WHERE messagenumber = ?", {key});
        if (!modDatabase::IsValidRSwRecord(rs)) continue;
        const std::string content = rs->IdxField(1).StringValue();
        int64_t heldBefore = -1;
        if (!CountMessage(db, filter, TrainedMessage(content), status, addToFriends, key, heldBefore)) return false;
        piece.push_back(key);
        subjects.push_back(rs->IdxField(2).StringValue());
        if (bad && moveToReporting && !modDatabase::StoreReportingMessage(db, content, "USER_TRAINING")) return false;
      }
      platform::Statement mark = db.PrepareStatement("UPDATE TrainingMessages SET status = ? WHERE messagenumber = ?");
      platform::Statement unqueue = db.PrepareStatement("DELETE FROM TrainingQueue WHERE messagenumber = ?");
      if (!mark.Valid() || !unqueue.Valid()) return false;
      for (int64_t key : piece) {
        if (!mark.Run({Stored(status), key})) return false;
      }
      for (size_t i = first; i < next; ++i) {
        if (!unqueue.Run({keys[i]})) return false;
      }
      if (bad) return true;
      for (const std::string& subject : subjects) {
        auto spam = db.Query("SELECT messagenumber FROM ReportingMessages WHERE messagesubject = ?", {subject});
        if (!modDatabase::IsValidRSwRecord(spam)) continue;
        modLog::Log("Removing subject '" + subject + "' from ReportingMessages.");
        if (!db.Execute("UPDATE ReportingMessages SET status = ? WHERE messagenumber = ?",
                        {Stored(ReportingStatus::kReported), spam->IdxField(1).IntegerValue()})) {
          return false;
        }
        withdrew = true;
      }
      return true;
    });
    if (!ok) {  // none of this piece was stored
      result.ok = false;
      next = first;
      break;
    }
    result.trained.insert(result.trained.end(), piece.begin(), piece.end());
    result.reportingChanged = result.reportingChanged || withdrew;
    if (stored && !piece.empty()) stored(piece);
  }
  result.left = keys.size() - next;
  if (result.left == 0) return result;
  const std::string counts = std::to_string(next) + " of " + std::to_string(keys.size()) + " messages trained as " +
                             (bad ? "bad" : "good") + ", " + std::to_string(result.left) + " left untrained";
  if (!result.ok) {
    modLog::Log("Training failed: " + counts + ".");
    Unqueue({keys.begin() + static_cast<std::ptrdiff_t>(next), keys.end()});
  } else {
    modLog::Log("Training stopped as Brisko quits: " + counts + "; the next start offers to finish it.");
  }
  return result;
}

namespace {

// Takes out of the queue what no longer waits: messages trained or deleted since a training
// queued them, removed ones, and the messages collected since in a removed one's place.
void QueueOfLeft(platform::Database& db) {
  db.Execute(
      "DELETE FROM TrainingQueue WHERE NOT EXISTS (SELECT 1 FROM TrainingMessages t WHERE "
      "t.messagenumber = TrainingQueue.messagenumber AND t.messageguid IS TrainingQueue.messageguid AND "
      "t.status = ?)",
      {Stored(TrainingStatus::kCollected)});
}

}  // namespace

LeftUntrained LeftUntrainedMessages() {
  LeftUntrained left;
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  QueueOfLeft(*db);
  db->ForEach("SELECT status, count(*) FROM TrainingQueue GROUP BY status", {},
              [&](const std::vector<platform::DbValue>& row) {
                (row[0].IntegerValue() == Stored(TrainingStatus::kBad) ? left.bad : left.good) += row[1].IntegerValue();
              });
  return left;
}

std::vector<int64_t> LeftToTrain(TrainingStatus kind) {
  std::vector<int64_t> keys;
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  QueueOfLeft(*db);
  const bool bad = kind == TrainingStatus::kBad;
  db->ForEach(bad ? "SELECT messagenumber FROM TrainingQueue WHERE status = ? ORDER BY messagenumber"
                  : "SELECT messagenumber FROM TrainingQueue WHERE status <> ? ORDER BY messagenumber",
              {Stored(TrainingStatus::kBad)},
              [&](const std::vector<platform::DbValue>& row) { keys.push_back(row[0].IntegerValue()); });
  return keys;
}

bool DropLeftTraining() {
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  if (!db->Execute("DELETE FROM TrainingQueue")) {
    modLog::Log("Error letting the training that was left go, " + db->ErrorMessage());
    return false;
  }
  return true;
}

OneTrained TrainOne(const std::string& message, TrainingStatus kind, bool addSenderToFriends) {
  // What it answers is what it stored: no failure reaches a watch of the caller's; its
  // transaction and the friend it adds each have a watch of their own. (Tables that cannot be
  // read as the filter is built are read again under the lock as its save begins.)
  Unwatched apart;
  OneTrained result;
  const TrainingStatus status = kind == TrainingStatus::kBad ? TrainingStatus::kBad : TrainingStatus::kGood;
  const TrainedMessage trained(message);
  clsCorvian filter;
  {
    modDatabase::WriteWatch watch;
    // Counted under the lock, on the tables as the last save left them.
    result.stored = filter.SaveWith([&](platform::Database& db) {
      int64_t heldBefore = -1;
      const std::optional<Counted> counted = CountMessage(db, filter, trained, status, false, -1, heldBefore);
      if (!counted) return false;
      result.counted = *counted;
      std::vector<int64_t> holding;
      if (!modDatabase::StoreTrainingMessage(db, message, status, *counted == Counted::kAdded,
                                             [&](const std::string& row) { return Holds(row, trained.digest); },
                                             heldBefore, holding))
        return false;
      return holding.empty() || holding.back() == heldBefore || Record(db, trained.digest, status, holding.back());
    });
    if (!result.stored) {
      result.failure = watch.Failed() ? watch.Text() : "The word tables of brisko.data could not be read or written.";
      return result;
    }
  }
  // A friend is stored in another file, after the training: its failure is said apart.
  if (status == TrainingStatus::kGood && addSenderToFriends) {
    {
      modDatabase::WriteWatch friendWatch;
      clsCorvian::AddSenderToFriends(trained.parser);
      if (friendWatch.Failed()) result.friendFailure = friendWatch.Text();
    }
    // It counts from the next rating on.
    App::LoadFriends();
  }
  return result;
}

OneTrained TrainFromOutside(const std::string& message, TrainingStatus kind) {
  bool addSenderToFriends = false;
  if (kind == TrainingStatus::kGood) {
    // As stored; a read that fails is no failure of the training (the value stands as last read).
    Unwatched apart;
    addSenderToFriends = modGeneralSettings::Current()->On(modGeneralSettings::kAddTrainedAsGoodToFriends);
  }
  std::lock_guard one(g_outsideTraining);
  std::string failure;
  if (!BeforeOutsideTraining(failure)) {
    AfterOutsideTraining(false);
    OneTrained refused;
    refused.failure = "the word list edits of the open settings window could not be stored before it (they stay "
                      "in the window): " + failure;
    return refused;
  }
  OneTrained result = TrainOne(message, kind, addSenderToFriends);
  AfterOutsideTraining(true);
  return result;
}

std::vector<int64_t> SetTrainingStatus(const std::vector<int64_t>& keys, TrainingStatus status) {
  std::vector<int64_t> changed;
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  db->Begin();
  for (int64_t key : keys) {
    if (db->Execute("UPDATE TrainingMessages SET status = ? WHERE messagenumber = ?", {Stored(status), key}) &&
        db->Changes() > 0) {
      changed.push_back(key);
    }
  }
  db->Commit();
  return changed;
}

void RemoveDeletedTrainingMessages() {
  platform::NamedLockGuard guard("protectbrisko");
  auto db = modDatabase::OpenBriskoDatabase();
  db->Execute("DELETE FROM TrainingMessages WHERE status = ?", {Stored(TrainingStatus::kDeleted)});
  db->Commit();
}

std::vector<std::string> PasteWords(const std::string& text) {
  std::vector<std::string> words;
  auto shared = clsSpellChecker::Shared();
  if (!shared) return words;
  clsSpellChecker checker(*shared);
  clsSpellCheckResult result;
  checker.Content(ToAscii(text));
  checker.Run(result);
  for (int32_t i = 0; i <= result.GoodWords(); ++i) {
    std::string word = result.GoodWord(i);
    if (!checker.IsPartOfSpeech(word)) words.push_back(std::move(word));
  }
  return words;
}

size_t PasteIntoFilter(const std::string& text, WordList list) {
  const std::vector<std::string> words = PasteWords(text);
  if (words.empty()) return 0;
  clsCorvian filter;
  // Counted under the lock, on the tables as the last save left them.
  const bool stored = filter.SaveWith([&](platform::Database&) {
    for (const std::string& word : words) {
      if (list == WordList::Good) {
        filter.StoreGood(word, 1);
      } else {
        filter.StoreBad(word, 1);
      }
    }
    filter.Dirty(true);
    return true;
  });
  return stored ? words.size() : 0;
}

void SetTrainingHooks(std::function<std::optional<PaneEdits>()> before,
                      std::function<void(bool, const std::string&)> stored, std::function<void()> after) {
  g_hooks.store(std::make_shared<const TrainingHooks>(
      TrainingHooks{std::move(before), std::move(stored), std::move(after)}));
}

bool BeforeOutsideTraining(std::string& failure) {
  {
    std::lock_guard<std::mutex> lock(g_outsideMutex);
    ++g_outside.running;
    ++g_outside.begun;
  }
  const auto hooks = g_hooks.load();
  if (!hooks || !hooks->before) return true;
  const std::optional<PaneEdits> edits = hooks->before();
  if (!edits) return true;
  bool ok = false;
  {
    // Watched apart: the caller's watch sees only what its training stores.
    Unwatched apart;
    modDatabase::WriteWatch watch;
    ok = SaveWordEdits(*edits).ok;
    failure = watch.Text();
  }
  if (!ok && failure.empty()) failure = "brisko.data could not be written.";
  if (!ok) modLog::Log("Error, the word list edits of the settings window could not be stored before a training: " +
                       failure);
  if (hooks->stored) hooks->stored(ok, failure);
  return ok;
}

void AfterOutsideTraining(bool readAgain) {
  {
    std::lock_guard<std::mutex> lock(g_outsideMutex);
    if (g_outside.running > 0) --g_outside.running;
  }
  const auto hooks = g_hooks.load();
  if (readAgain && hooks && hooks->after) hooks->after();
}

OutsideTrainings OutsideTrainingsNow() {
  std::lock_guard<std::mutex> lock(g_outsideMutex);
  return g_outside;
}

void SetPageProbeForTesting(std::function<void(WordList)> probe) {
  g_pageProbe.store(probe ? std::make_shared<const std::function<void(WordList)>>(std::move(probe)) : nullptr);
}

}  // namespace modCorvianLists
