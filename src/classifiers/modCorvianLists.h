#pragma once
// The data side of the Corvian settings pane: the word lists with their totals, the
// threshold, the training messages and the actions on them. The pane collects its edits
// and hands them here; every write of "brisko.data" takes the lock "protectbrisko".
#include <cstdint>
#include <functional>
#include <optional>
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
// for the good list, spam for the bad one, total = the other count + this one). Holds the
// lock across both.
std::vector<WordRow> LoadWordList(WordList list);

// The stored spam threshold in percent; nullopt without a row.
std::optional<int64_t> LoadThreshold();

// A whole number written in decimal digits, with an optional sign; nullopt for anything else.
std::optional<int64_t> WholeNumber(const std::string& text);

struct PaneEdits {
  std::vector<int32_t> deletedGood;  // -1 entries stand for rows never stored
  std::vector<int32_t> deletedBad;
  std::vector<WordRow> good;         // the list as it stands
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

// Writes the pane's edits in one transaction: deletes, then every row of the good list
// (insert for key -1, else an update by key), the same for the bad list, then the
// threshold. Keys, weights and the threshold go in as integers; a row whose key or weight
// is not a whole number is skipped, and so is a threshold that is not.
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
  bool ok = true;                 // false: nothing of the training was stored
  std::vector<int64_t> trained;  // the keys that had a row, in the order given
  bool reportingChanged = false;  // Train Good withdrew a collected spam
};

// Trains one filter with the messages of `keys` (kGood or kBad), sets their status, and,
// for good, marks the first collected spam of the same subject reported:
// the statuses, the word counts and the totals in one transaction. With `moveToReporting`
// (bad only) each message is then offered to the reporting collection.
TrainResult TrainMessages(const std::vector<int64_t>& keys, modDatabase::TrainingStatus kind, bool addToFriends,
                          bool moveToReporting);

// Trains a new filter with one message as the scripting commands do (kGood or kBad)
// and stores the message as a training message with that status (unless it is no message
// or already held): the message, the word counts and the totals in one transaction. False
// when it could not be stored; then nothing of it is.
bool TrainOne(const std::string& message, modDatabase::TrainingStatus kind, bool addSenderToFriends);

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

// Hooks an open settings window installs: `before` runs before a filter is trained outside
// the window (it saves the window's pending word edits), `after` once the filter has saved
// (it reloads the lists). Either may be empty.
void SetTrainingHooks(std::function<void()> before, std::function<void()> after);
void BeforeOutsideTraining();
void AfterOutsideTraining();

}  // namespace modCorvianLists
