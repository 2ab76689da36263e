#pragma once
// The data side of the Corvian settings pane: the word lists with their totals, the
// threshold, the training messages and the actions on them. The pane collects its edits
// and hands them here; every write of "brisko.data" takes the lock "protectbrisko".
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/modDatabase.h"

namespace modCorvianLists {

enum class WordList { Good, Bad };

struct WordRow {
  int64_t key = -1;    // wordnumber; -1 for a row not stored yet, below -1 for a key that is no number
  std::string word;
  std::string weight;  // the stored weight as text ("" when it is empty)
};

// Reads one word table in stored order and writes its row count into TotalMessages (ham
// for the good list, spam for the bad one, total = the other count + this one). The table is
// read a page at a time, each page a short read of its own under the lock, so that no writer of
// the file waits for more than a page nor the read for a writer's retries (a page read while a
// save changed the tables starts the read again). A stop ends it between two pages: then it
// returns nothing and writes nothing. Never called under the lock.
std::vector<WordRow> LoadWordList(WordList list, std::stop_token stop = {});

// The stored spam threshold in percent; nullopt without a row.
std::optional<int64_t> LoadThreshold();

struct PaneEdits {
  std::vector<int32_t> deletedGood;  // -1 entries stand for rows never stored
  std::vector<int32_t> deletedBad;
  std::vector<WordRow> good;         // the rows added or changed, in list order
  std::vector<WordRow> bad;
  std::string threshold;             // the field's text
};

struct SavedKeys {
  bool ok = false;
  // The key of every row of `good` and `bad`, in list order: the stored key, or the one the
  // database gave an inserted row (-1 for a row that was skipped).
  std::vector<int64_t> good;
  std::vector<int64_t> bad;
};

// Writes the pane's edits in one transaction, under the lock: deletes, then each row given of the
// good list (insert for key -1, else an update by key), the same for the bad list, then the
// threshold. The pane gives the rows it added or changed, not the list. Keys, weights and the
// threshold go in as integers; a row whose key or weight is not a whole number is skipped, and
// so is a threshold that is not. When a statement fails, nothing is stored (ok false).
SavedKeys SaveWordEdits(const PaneEdits& edits);

// --- training messages -----------------------------------------------------------------

struct TrainingRow {
  int64_t key = 0;
  int64_t status = 0;
  std::string subject;
  std::string from;
};

std::vector<TrainingRow> LoadTrainingMessages();
// The raw text of one training message; nullopt when no row has that key.
std::optional<std::string> TrainingMessageContent(int64_t key);

struct TrainResult {
  bool ok = true;                 // false: a piece could not be stored; nothing of it was, the pieces before it were
  std::vector<int64_t> trained;  // the keys that had a row and were trained, in the order given
  bool reportingChanged = false;  // Train Good withdrew a collected spam
  size_t left = 0;                // keys not reached: the training stopped or failed before them
};

// Called on the training's thread after each stored piece with the keys it trained.
using PieceStored = std::function<void(const std::vector<int64_t>& keys)>;

// Trains one filter with the messages of `keys` (kGood or kBad) in pieces, each stored in one
// transaction: the pieces' statuses, the word counts and the totals, and for good the first
// collected spam of the same subject marked reported, and with `moveToReporting` (bad only)
// each message's copy in the reporting collection (unless it holds the message already). The
// messages are queued first (TrainingQueue, each by its row and stored key) and each piece
// takes its own out, so a training that ends early (a stop, a kill) keeps the pieces it stored
// and leaves the rest collected and queued, to be finished later (LeftToTrain) or let go
// (DropLeftTraining). `stop` ends it between two messages, the piece in hand being stored;
// `stored` hears of each piece.
TrainResult TrainMessages(const std::vector<int64_t>& keys, modDatabase::TrainingStatus kind, bool addToFriends,
                          bool moveToReporting, std::stop_token stop = {}, const PieceStored& stored = {});

// The messages that a training which ended early left untrained (queued, still collected), by
// kind. The queue keeps them until they are trained or the training is let go; messages
// trained, deleted or removed since leave it here, and a message collected later in a removed
// one's row is not taken for it.
struct LeftUntrained {
  int64_t good = 0;
  int64_t bad = 0;
};
LeftUntrained LeftUntrainedMessages();
// The keys left to train as `kind` (kGood or kBad), still collected, in key order.
std::vector<int64_t> LeftToTrain(modDatabase::TrainingStatus kind);
// Lets the training that was left go: the messages stay collected. False when it could not be
// written.
bool DropLeftTraining();

// How a message that a training was given counts in the filter afterwards. A message is known
// by its content (clsCorvian::TrainingDigest): counted already as the kind asked, it is not
// counted again; counted as the other kind, it moves (its words taken from that side and added
// to this one); else it is added.
enum class Counted { kAdded, kMoved, kAlready };

struct OneTrained {
  bool stored = false;        // false: nothing of the training was stored
  Counted counted = Counted::kAdded;
  std::string failure;        // why nothing was stored, naming the file
  std::string friendFailure;  // the training was stored, but its sender could not be added as a friend: why
};

// Trains a new filter with one message as the scripting commands do (kGood or kBad): the
// message, its word counts and the totals, in one transaction, and its training row (added
// unless one holds its key or it was trained before; the rows that hold it take the status).
// Then, for kGood with `addSenderToFriends`, its sender is added to the friends (and the ratings
// know it); a failure there is told apart, as the training was stored. No failure is told to a
// watch of the caller's: the result says what failed.
OneTrained TrainOne(const std::string& message, modDatabase::TrainingStatus kind, bool addSenderToFriends);

// TrainOne from outside the settings window (a script), with the sender of a message trained as
// good added to the friends when the stored switch says so, one such training at a time in the
// process: an open window's pending word-list edits are stored first (BeforeOutsideTraining)
// and, when they cannot be, nothing is trained, as its save might give their rows new keys;
// the window keeps them and says so. Its lists are read again after a training that ran.
OneTrained TrainFromOutside(const std::string& message, modDatabase::TrainingStatus kind);

// Sets the status of the messages of `keys` in one commit; the keys that had a row.
std::vector<int64_t> SetTrainingStatus(const std::vector<int64_t>& keys, modDatabase::TrainingStatus status);
// Deletes every message marked deleted.
void RemoveDeletedTrainingMessages();

// --- pasted words ----------------------------------------------------------------------

// The words of a pasted text that the filter counts: the dictionary's words that are no
// article, conjunction, pronoun, verb or preposition, each occurrence once, in text order.
std::vector<std::string> PasteWords(const std::string& text);
// Adds 1 per word of PasteWords(text) to the good or bad counts and saves the filter when
// a word was stored; the number of words stored (0 when the save failed).
size_t PasteIntoFilter(const std::string& text, WordList list);

// --- telling an open settings window ---------------------------------------------------

// Hooks an open settings window installs. `before` runs before a filter is trained outside the
// window: it hands over a copy of the window's pending word-list edits (none: nullopt) and closes
// its lists to edits, touching no file, so that the window's thread never waits for the file's
// lock or its busy time; the training's own thread stores them, and `stored` is told whether they
// were and, when not, why (the training then does not run and the window keeps them). `after`
// runs once the filter has saved (it reads the lists again). Any may be empty.
void SetTrainingHooks(std::function<std::optional<PaneEdits>()> before,
                      std::function<void(bool stored, const std::string& failure)> stored,
                      std::function<void()> after);
// The window's edits stored before a training from outside: true when they were or there were
// none, else `failure` says why.
bool BeforeOutsideTraining(std::string& failure);
// The training from outside has ended; with `readAgain` (it may have saved) the open window
// reads its lists again.
void AfterOutsideTraining(bool readAgain = true);

// The trainings from outside the window: how many run now (counted from BeforeOutsideTraining
// to AfterOutsideTraining, before each calls its hook) and how many have begun. Word lists read
// while one ran, or since one began, may show the rows as they stood before its save.
struct OutsideTrainings {
  int64_t running = 0;
  uint64_t begun = 0;
  bool operator==(const OutsideTrainings&) const = default;
};
OutsideTrainings OutsideTrainingsNow();

// Tests: called on the reading thread after each page of a word table that LoadWordList reads
// (a test holds a read there, between two pages). Empty: none.
void SetPageProbeForTesting(std::function<void(WordList)> probe);

}  // namespace modCorvianLists
